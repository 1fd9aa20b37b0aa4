#pragma once
// The evidence archive's HTTPS exchanges with the dictation service: the
// checkpoint POST and the owner check ("v3/dictation/archive/owner") in the
// uploader's form (a refusal answers false, anything unproven throws) and
// the audio archive's (anything but a 200 object of booleans answers false).
// Each exchange runs on a session of its own, follows no redirect and reads
// at most 4,096 bytes of reply.
//
// Threading: any thread; the coroutines resume on the caller's executor.
// Pulls in Asio: include only where the exchange is used.

#include <string>

#include "platform/cancellation.h"
#include "platform/coro.h"
#include "recordinglog/CentralEvidenceEnvironment.h"
#include "recordinglog/DiagnosticAudioArchive.h"

namespace rz {

class EvidenceArchiveExchange {
 public:
  static constexpr std::size_t kMaximumReplyBytes = 4096;
  static constexpr const char* kOwnerPath = "v3/dictation/archive/owner";
  static constexpr const char* kAudioPath = "v3/dictation/archive/audio";

  explicit EvidenceArchiveExchange(std::string origin) : origin_(std::move(origin)) {}
  const std::string& origin() const { return origin_; }

  // The request's build failure or the exchange's is thrown; a 429 with a
  // usable "Retry-After" throws EvidenceUploadFailure::retryAfter; any other
  // reply is answered.
  platform::Task<EvidenceReply> checkpoint(std::string body, std::string token,
                                           platform::CancellationToken cancel) const;
  // The same for a body written with `heading`'s members, which its headers
  // take from `heading` instead of reading the body again.
  platform::Task<EvidenceReply> checkpoint(std::string body, ArchiveWire::CheckpointHeading heading,
                                           std::string token, platform::CancellationToken cancel) const;
  platform::Task<bool> authorizeSession(std::string captureSessionHash, std::string token,
                                        platform::CancellationToken cancel) const;
  platform::Task<bool> authorizeCapture(std::string captureSessionHash, std::string token,
                                        platform::CancellationToken cancel) const;
  // POSTs a capture's WAV ("v3/dictation/archive/audio", 120 s): true only
  // on 200 with an object echoing the recording, file and digest exactly;
  // false on any other status or shape; a 200 that is no JSON throws. The
  // HTTPS client takes its body in memory, so the WAV is read whole.
  platform::Task<bool> uploadAudio(std::filesystem::path wav, DiagnosticAudioMetadata metadata, std::string digest,
                                   std::string token, platform::CancellationToken cancel) const;

 private:
  std::string origin_;
};

// The archive half of the uploader's environment over HTTPS; the account,
// the history links and the reports are the deriving environment's.
class HTTPSEvidenceEnvironment : public CentralEvidenceEnvironment {
 public:
  explicit HTTPSEvidenceEnvironment(std::string origin) : exchange_(std::move(origin)) {}
  platform::Task<EvidenceReply> checkpoint(std::string body, ArchiveWire::CheckpointHeading heading,
                                           std::string token, platform::CancellationToken cancel) override {
    co_return co_await exchange_.checkpoint(std::move(body), std::move(heading), std::move(token), cancel);
  }
  platform::Task<bool> authorizeSession(std::string hash, std::string token,
                                        platform::CancellationToken cancel) override {
    co_return co_await exchange_.authorizeSession(std::move(hash), std::move(token), cancel);
  }

 private:
  EvidenceArchiveExchange exchange_;
};

// The archive half of the audio archive's environment over HTTPS.
class HTTPSAudioEnvironment : public DiagnosticAudioEnvironment {
 public:
  explicit HTTPSAudioEnvironment(std::string origin) : exchange_(std::move(origin)) {}
  platform::Task<bool> authorize(std::string hash, std::string token, platform::CancellationToken cancel) override {
    co_return co_await exchange_.authorizeCapture(std::move(hash), std::move(token), cancel);
  }
  platform::Task<bool> upload(std::filesystem::path wav, DiagnosticAudioMetadata metadata, std::string digest,
                              std::string token, platform::CancellationToken cancel) override {
    co_return co_await exchange_.uploadAudio(std::move(wav), std::move(metadata), std::move(digest),
                                             std::move(token), cancel);
  }

 private:
  EvidenceArchiveExchange exchange_;
};

}  // namespace rz
