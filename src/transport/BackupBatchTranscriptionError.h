#pragma once
// The closed set of failures of the backup batch upload, compared by value.
// They carry no user text: the recovery that uploads words them.
//
// A value; any thread.

#include <stdexcept>
#include <string>

namespace rz {

class BackupBatchTranscriptionError : public std::runtime_error {
 public:
  enum class Kind { service, notConfigured, invalidAudio, invalidResponse };

  static BackupBatchTranscriptionError service(int status) { return {Kind::service, status}; }
  static BackupBatchTranscriptionError notConfigured() { return {Kind::notConfigured, 0}; }
  static BackupBatchTranscriptionError invalidAudio() { return {Kind::invalidAudio, 0}; }
  static BackupBatchTranscriptionError invalidResponse() { return {Kind::invalidResponse, 0}; }

  Kind kind() const { return kind_; }
  // The HTTP status of `service`; 0 otherwise.
  int status() const { return status_; }
  // "not_configured", "invalid_audio", "invalid_response" or "http_<status>".
  std::string category() const;

  bool operator==(const BackupBatchTranscriptionError& other) const {
    return kind_ == other.kind_ && status_ == other.status_;
  }

 private:
  BackupBatchTranscriptionError(Kind kind, int status);
  Kind kind_;
  int status_;
};

}  // namespace rz
