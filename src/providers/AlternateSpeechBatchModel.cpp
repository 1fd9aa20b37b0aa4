/*
 * Gives batch transcription failures their two texts, maps log words back to stages and signals
 * the end of an upload. The factories build every error through one private constructor, which
 * picks the user text for `what()` from the case and status, while `diagnosticDescription` derives
 * the log text from the stored fields. The progress delegate stands apart and shares no state with
 * the errors.
 */
#include "providers/AlternateSpeechBatchModel.h"

#include <utility>

namespace rz {

namespace {

// Takes its inputs as arguments because it runs while the base class is initialised, before the
// error's own fields are set.
std::string userText(AlternateSpeechBatchTranscriptionError::Case errorCase, int64_t statusCode) {
  using Case = AlternateSpeechBatchTranscriptionError::Case;
  switch (errorCase) {
    case Case::service:
      return statusCode == 401 ? "Beta transcription access expired."
                               : "The transcription service could not process the saved recording.";
    case Case::emptyAudio: return "The saved recording did not contain audio.";
    // Shares its wording with `invalidResponse`; only the diagnostic text tells the two apart.
    case Case::invalidEndpoint: return "The transcription service returned an invalid response.";
    case Case::invalidCredential: return "Beta transcription access is unavailable.";
    case Case::invalidResponse: return "The transcription service returned an invalid response.";
  }
  // Reached only by a value outside the enumerators. Leaving out a `default` lets compilers warn
  // when a new case is not handled.
  return "The transcription service returned an invalid response.";
}

}  // namespace

// Compares with the names the stages are written under, so the words are not repeated here. The
// match is exact, including upper and lower case.
std::optional<AlternateSpeechBatchTranscriptionStage> alternateSpeechBatchTranscriptionStage(const std::string& text) {
  for (auto stage : {AlternateSpeechBatchTranscriptionStage::preparing, AlternateSpeechBatchTranscriptionStage::uploading,
                     AlternateSpeechBatchTranscriptionStage::transcribing})
    if (alternateSpeechBatchTranscriptionStageName(stage) == text) return stage;
  return std::nullopt;
}

AlternateSpeechBatchTranscriptionError::AlternateSpeechBatchTranscriptionError(Case errorCase, int64_t statusCode,
                                                                               std::optional<std::string> requestID)
    : std::runtime_error(userText(errorCase, statusCode)),
      case_(errorCase),
      statusCode_(statusCode),
      requestID_(std::move(requestID)) {}

AlternateSpeechBatchTranscriptionError AlternateSpeechBatchTranscriptionError::service(
    int64_t statusCode, std::optional<std::string> requestID) {
  return {Case::service, statusCode, std::move(requestID)};
}
AlternateSpeechBatchTranscriptionError AlternateSpeechBatchTranscriptionError::emptyAudio() {
  return {Case::emptyAudio, 0, std::nullopt};
}
AlternateSpeechBatchTranscriptionError AlternateSpeechBatchTranscriptionError::invalidEndpoint() {
  return {Case::invalidEndpoint, 0, std::nullopt};
}
AlternateSpeechBatchTranscriptionError AlternateSpeechBatchTranscriptionError::invalidCredential() {
  return {Case::invalidCredential, 0, std::nullopt};
}
AlternateSpeechBatchTranscriptionError AlternateSpeechBatchTranscriptionError::invalidResponse() {
  return {Case::invalidResponse, 0, std::nullopt};
}

std::string AlternateSpeechBatchTranscriptionError::diagnosticDescription() const {
  switch (case_) {
    case Case::service:
      // Logs whether a request ID exists, not its value: status 503 with an ID gives
      // "http_status=503 requestIDPresent=true".
      return "http_status=" + std::to_string(statusCode_) +
             " requestIDPresent=" + (requestID_ ? std::string("true") : std::string("false"));
    case Case::emptyAudio: return "empty_audio";
    case Case::invalidEndpoint: return "invalid_endpoint";
    case Case::invalidCredential: return "invalid_credential";
    case Case::invalidResponse: return "invalid_response";
  }
  return "invalid_response";
}

bool AlternateSpeechBatchTranscriptionError::operator==(const AlternateSpeechBatchTranscriptionError& other) const {
  if (case_ != other.case_) return false;
  // Status and request ID count only for service errors, so two 500 errors with different IDs are
  // unequal.
  return case_ != Case::service || (statusCode_ == other.statusCode_ && requestID_ == other.requestID_);
}

AlternateSpeechBatchUploadProgressDelegate::AlternateSpeechBatchUploadProgressDelegate(
    std::function<void()> onUploadComplete)
    : onUploadComplete_(std::move(onUploadComplete)) {}

void AlternateSpeechBatchUploadProgressDelegate::didSendBodyData(int64_t totalBytesSent,
                                                                 int64_t totalBytesExpectedToSend) {
  // With 1000 bytes expected, 999 sent returns here and 1000 goes on.
  if (totalBytesExpectedToSend < 1 || totalBytesSent < totalBytesExpectedToSend) return;
  {
    std::lock_guard guard(lock_);
    if (reportedCompletion_) return;
    // Set under the lock before the callback, so two threads that both see the full total produce
    // one call.
    reportedCompletion_ = true;
  }
  // Called without the lock, so the callback may report progress again; that call stops at the
  // flag.
  if (onUploadComplete_) onUploadComplete_();
}

}  // namespace rz
