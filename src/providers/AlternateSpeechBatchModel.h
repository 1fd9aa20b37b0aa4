#pragma once
// The alternate provider's batch re-transcription as the rest of the system
// sees it: its failures with their diagnostic and user texts, its stage
// read back from its log word, and the upload progress that says, once,
// when the recording's body has gone out.
//
// Values; the progress delegate may be called from any thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "providers/AlternateSpeechBatchTranscriptionStage.h"

namespace rz {

// The stage of its log word; none for any other text.
std::optional<AlternateSpeechBatchTranscriptionStage> alternateSpeechBatchTranscriptionStage(const std::string& text);

// `what()` is the user text.
class AlternateSpeechBatchTranscriptionError : public std::runtime_error {
 public:
  enum class Case { service, emptyAudio, invalidEndpoint, invalidCredential, invalidResponse };

  static AlternateSpeechBatchTranscriptionError service(int64_t statusCode, std::optional<std::string> requestID);
  static AlternateSpeechBatchTranscriptionError emptyAudio();
  static AlternateSpeechBatchTranscriptionError invalidEndpoint();
  static AlternateSpeechBatchTranscriptionError invalidCredential();
  static AlternateSpeechBatchTranscriptionError invalidResponse();

  Case errorCase() const { return case_; }
  int64_t statusCode() const { return statusCode_; }
  const std::optional<std::string>& requestID() const { return requestID_; }
  std::string diagnosticDescription() const;
  bool operator==(const AlternateSpeechBatchTranscriptionError& other) const;

 private:
  AlternateSpeechBatchTranscriptionError(Case errorCase, int64_t statusCode, std::optional<std::string> requestID);
  Case case_;
  int64_t statusCode_ = 0;
  std::optional<std::string> requestID_;
};

// Calls `onUploadComplete` once, when the body progress first reaches a
// known total; progress with an unknown or zero total never completes.
class AlternateSpeechBatchUploadProgressDelegate {
 public:
  explicit AlternateSpeechBatchUploadProgressDelegate(std::function<void()> onUploadComplete);
  AlternateSpeechBatchUploadProgressDelegate(const AlternateSpeechBatchUploadProgressDelegate&) = delete;
  AlternateSpeechBatchUploadProgressDelegate& operator=(const AlternateSpeechBatchUploadProgressDelegate&) = delete;

  void didSendBodyData(int64_t totalBytesSent, int64_t totalBytesExpectedToSend);

 private:
  std::mutex lock_;
  bool reportedCompletion_ = false;
  const std::function<void()> onUploadComplete_;
};

}  // namespace rz
