#pragma once
// The alternate speech provider's batch transcription and connection
// credentials, as the dictation controllers are given them. This build
// configures no network side for the alternate provider: a batch request
// fails with the speech-stream error `notConfigured`, and the credential
// provider has no credential to give.
//
// Thread safety: the transcriber may be used from any thread; completions
// run on the calling thread.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace rz {

// Credentials for an alternate-speech connection.
class AlternateSpeechConnectionCredentialProviding {
 public:
  virtual ~AlternateSpeechConnectionCredentialProviding() = default;
  // The credential to open a connection with, or none.
  virtual std::optional<std::string> connectionCredential() = 0;
};

// The account service's credential provider of the three controllers. The
// account session is the account subsystem's; until it hands one over this
// answers none.
class BetaServiceConnectionCredentialProvider final
    : public AlternateSpeechConnectionCredentialProviding {
 public:
  std::optional<std::string> connectionCredential() override;
};

class AlternateSpeechBatchTranscribing {
 public:
  using Completion = std::function<void(std::optional<std::string> text, std::exception_ptr error)>;
  virtual ~AlternateSpeechBatchTranscribing() = default;
  // Transcribes one recording (16-bit mono PCM bytes) in one upload.
  virtual void transcribe(std::vector<uint8_t> audio, Completion completion) = 0;
};

// The HTTP transport of batch uploads, each with an ephemeral session of its
// own (no cookies, no cache).
class URLSessionAlternateSpeechBatchTransport {
 public:
  URLSessionAlternateSpeechBatchTransport();
  // No endpoint of the alternate provider is configured in this build.
  bool isConfigured() const { return false; }
};

class AlternateSpeechBatchTranscriber final : public AlternateSpeechBatchTranscribing {
 public:
  explicit AlternateSpeechBatchTranscriber(
      std::shared_ptr<URLSessionAlternateSpeechBatchTransport> transport);
  // Fails with SpeechStreamSessionError notConfigured: no endpoint.
  void transcribe(std::vector<uint8_t> audio, Completion completion) override;
  const std::shared_ptr<URLSessionAlternateSpeechBatchTransport>& transport() const {
    return transport_;
  }

 private:
  std::shared_ptr<URLSessionAlternateSpeechBatchTransport> transport_;
};

}  // namespace rz

namespace rz {

// A live connection to the alternate speech provider. No endpoint of that
// provider is configured in this build, so none is ever opened.
//
// Threading: main thread; completions are called on the main thread.
class AlternateSpeechStreamingConnection {
 public:
  // The answer to one ping: the round trip, or why there was none.
  struct PingResult {
    std::optional<int64_t> roundTripMilliseconds;
    bool cancelled = false;
    std::string errorDomain;
    int64_t errorCode = 0;
  };

  virtual ~AlternateSpeechStreamingConnection() = default;
  virtual void cancel() = 0;
  // Pings the peer; `completion` runs once, with the round trip in whole
  // milliseconds or a failure (time-out included) of any error domain.
  virtual void sendPing(std::chrono::milliseconds timeout, std::function<void(PingResult)> completion) = 0;

  // The audio and event lanes. They may be called from any thread and
  // complete on any thread, exactly once; a connection that cannot carry
  // them answers with an error.
  // Sends one binary message; `completion` gets the failure or nothing.
  virtual void sendBinary(std::vector<uint8_t> data, std::function<void(std::exception_ptr)> completion) {
    completion(std::make_exception_ptr(std::runtime_error("the connection carries no audio")));
  }
  // Sends one text message (a command to the provider); `completion` gets
  // the failure or nothing once the send completed.
  virtual void sendCommand(std::string text, std::function<void(std::exception_ptr)> completion) {
    (void)text;
    completion(std::make_exception_ptr(std::runtime_error("the connection carries no commands")));
  }
  // The next text message; a binary message or a closed socket is an error
  // (after the socket opened, an AlternateSpeechWebSocketReceiveFailure
  // with the peer's close code when it sent one).
  virtual void receiveText(std::function<void(std::optional<std::string>, std::exception_ptr)> completion) {
    completion(std::nullopt, std::make_exception_ptr(std::runtime_error("the connection carries no events")));
  }
};

}  // namespace rz
