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
  // Audio longer than one upload may carry: `invalidAudio`, told apart so that
  // the user is not told the recording could not be verified.
  static BackupBatchTranscriptionError tooLongForUpload() { return {Kind::invalidAudio, 0, true}; }
  // A service answer that cannot be used (larger than a reply may be, not
  // the reply's shape): `invalidResponse`, told apart so that the user is
  // told the service failed, not that the recording could not be verified.
  static BackupBatchTranscriptionError unusableReply() { return {Kind::invalidResponse, 0, false, true}; }

  Kind kind() const { return kind_; }
  // The HTTP status of `service`; 0 otherwise.
  int status() const { return status_; }
  // `invalidAudio` because the audio is longer than one upload may carry.
  bool tooLong() const { return tooLong_; }
  // `invalidResponse` because the service's answer could not be used.
  bool replyUnusable() const { return unusableReply_; }
  // "not_configured", "invalid_audio", "invalid_response" or "http_<status>".
  std::string category() const;

  bool operator==(const BackupBatchTranscriptionError& other) const {
    return kind_ == other.kind_ && status_ == other.status_;
  }

 private:
  BackupBatchTranscriptionError(Kind kind, int status, bool tooLong = false, bool unusableReply = false);
  Kind kind_;
  int status_;
  bool tooLong_;
  bool unusableReply_;
};

}  // namespace rz
