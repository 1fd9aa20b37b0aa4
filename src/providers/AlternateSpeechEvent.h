#pragma once
// What the alternate speech provider sends and how its socket fails: one
// JSON event per text message, the protocol's own errors, and the receive
// failure of an open socket with the close code the peer gave.
//
// Values and pure functions; any thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace rz {

struct AlternateSpeechSTTEvent {
  std::string type;
  std::optional<std::string> requestID;
  std::optional<bool> isFinal;
  std::optional<std::string> text;
  std::optional<std::string> transcript;
  std::optional<std::string> message;
  std::optional<std::string> errorCode;
  std::optional<int64_t> statusCode;
  std::optional<double> activeTurnLikelihood;
  std::optional<double> continuationConfidence;
  std::optional<double> endOfTurnConfidence;
  std::optional<double> turnEndConfidence;

  bool operator==(const AlternateSpeechSTTEvent&) const = default;

  // One text message as an event; throws AlternateSpeechProtocolError
  // (malformedEvent) for text that is not UTF-8, not a JSON object with a
  // string "type", or carries a known key with a value of the wrong type.
  static AlternateSpeechSTTEvent decode(const std::string& text);
};

// `what()` is the error's description.
class AlternateSpeechProtocolError : public std::runtime_error {
 public:
  enum class Case { invalidEndpoint, invalidStreamingConfiguration, unexpectedBinaryResponse, malformedEvent };
  explicit AlternateSpeechProtocolError(Case errorCase);
  Case errorCase() const { return case_; }
  static const char* caseName(Case errorCase);
  static const char* description(Case errorCase);
  bool operator==(const AlternateSpeechProtocolError& other) const { return case_ == other.case_; }

 private:
  Case case_;
};

// The socket's receive failed after it opened; `postOpenCloseCode` is the
// WebSocket close code the peer sent, when it sent one.
class AlternateSpeechWebSocketReceiveFailure : public std::runtime_error {
 public:
  AlternateSpeechWebSocketReceiveFailure(std::optional<int> postOpenCloseCode, std::exception_ptr underlyingError);
  const std::optional<int>& postOpenCloseCode() const { return closeCode_; }
  const std::exception_ptr& underlyingError() const { return underlying_; }

 private:
  std::optional<int> closeCode_;
  std::exception_ptr underlying_;
};

// How opening the provider's socket, or its health ping, failed; `what()`
// is the description.
class AlternateSpeechWebSocketConnectionError : public std::runtime_error {
 public:
  enum class Case { closedBeforeOpening, handshakeFailed, handshakeTimedOut, pingTimedOut };

  static AlternateSpeechWebSocketConnectionError closedBeforeOpening(int code);
  static AlternateSpeechWebSocketConnectionError handshakeFailed(std::string domain, int64_t code);
  static AlternateSpeechWebSocketConnectionError handshakeTimedOut();
  static AlternateSpeechWebSocketConnectionError pingTimedOut();

  Case errorCase() const { return case_; }
  // The close code (closedBeforeOpening) or the error's code (handshakeFailed).
  int64_t code() const { return code_; }
  const std::string& domain() const { return domain_; }
  bool operator==(const AlternateSpeechWebSocketConnectionError& other) const {
    return case_ == other.case_ && code_ == other.code_ && domain_ == other.domain_;
  }

 private:
  AlternateSpeechWebSocketConnectionError(Case errorCase, std::string domain, int64_t code, const std::string& text);
  Case case_;
  std::string domain_;
  int64_t code_ = 0;
};

}  // namespace rz
