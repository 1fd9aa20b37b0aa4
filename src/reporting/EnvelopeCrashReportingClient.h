#pragma once
// The helper's crash and issue reporting client: each captured event or
// structured log passes the options' hook on a pool thread and then goes,
// alone, as one envelope to the service key's envelope endpoint over HTTPS
// (redirects refused, nothing kept between requests). The start checks the
// service key's destination and makes the cache folder (owner-only); a start
// that cannot do either answers false and the client sends nothing.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "reporting/CrashReportingClient.h"

namespace rz {

class EnvelopeCrashReportingClient final : public CrashReportingClient {
 public:
  static constexpr const char* kSDKName = "rirerezudu.native";
  static constexpr const char* kSDKVersion = "1.0.0";

  EnvelopeCrashReportingClient();
  ~EnvelopeCrashReportingClient() override;

  bool start(const CrashReportingOptions& options) override;
  std::string captureEvent(CrashReportEvent event) override;
  void captureLog(CrashReportLog log) override;
  void flush(double timeoutSeconds) override;

 private:
  struct State;
  static void send(const std::shared_ptr<State>& state, std::string itemType, std::string contentType,
                   std::string payload, std::string eventID);

  std::shared_ptr<State> state_;
};

}  // namespace rz
