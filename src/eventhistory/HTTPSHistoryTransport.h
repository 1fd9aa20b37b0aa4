#pragma once
// The ordinary history uploader: POSTs a gzip body or a gzip file to the
// diagnostics collector over HTTPS and hands back the reply's bytes and
// status without judging them. It never retries and never logs; the
// scheduler above it reads the receipt and decides what a reply means.
//
// Requests carry only "Content-Type" and "Content-Encoding": no
// credentials, no cookies. Redirects are not followed (a 3xx is returned
// like any status). A reply body over 4,096 bytes fails as a bad server
// response, whatever the status.
//
// Failures are thrown as platform::NativeErrorException in the URL loading
// system's form: -1000 for an endpoint that is not plain "https" or that
// carries user information, -999 when cancelled or suspended, -1011 for an
// over-long reply, the transport's own errors otherwise.
//
// Threading: the sends may be awaited from any executor; `cancel` and
// `setSuspended` may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>

#include "eventhistory/HistoryUploadTransport.h"
#include "platform/cancellation.h"

namespace rz {

class HTTPSHistoryTransport final : public HistoryUploadTransport {
 public:
  static constexpr std::size_t kMaxReplyBytes = 4'096;

  [[nodiscard]] platform::Task<HistoryUploadReply> send(std::string body, std::string destination) override;
  [[nodiscard]] platform::Task<HistoryUploadReply> sendFile(std::filesystem::path file,
                                                            std::string destination) override;
  void cancel() override;
  void setSuspended(bool suspended) override;

 private:
  struct Prepared;
  platform::Task<HistoryUploadReply> post(std::string destination, std::string body, const char* contentType,
                                          std::chrono::seconds limit);

  std::mutex lock_;
  // The latest upload started; replaced by each start.
  std::optional<platform::CancellationSource> active_;  // guarded by lock_
  bool suspended_ = false;                              // guarded by lock_
};

}  // namespace rz
