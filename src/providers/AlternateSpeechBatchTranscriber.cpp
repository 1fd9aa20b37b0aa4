/*
 * Answers the alternate provider's credential and batch requests without any network access: no
 * credential, and an error for whatever audio is passed.
 */
#include "providers/AlternateSpeechBatchTranscriber.h"

#include "speechstream/SpeechStreamErrors.h"

namespace rz {

std::optional<std::string> BetaServiceConnectionCredentialProvider::connectionCredential() {
  return std::nullopt;
}

URLSessionAlternateSpeechBatchTransport::URLSessionAlternateSpeechBatchTransport() = default;

AlternateSpeechBatchTranscriber::AlternateSpeechBatchTranscriber(
    std::shared_ptr<URLSessionAlternateSpeechBatchTransport> transport)
    : transport_(std::move(transport)) {}

void AlternateSpeechBatchTranscriber::transcribe(std::vector<uint8_t>, Completion completion) {
  // Runs before `transcribe` returns, so a caller must not hold a lock its completion needs.
  if (completion)
    completion(std::nullopt, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
}

}  // namespace rz
