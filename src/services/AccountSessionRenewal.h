#pragma once
// Renewal of the account session while the user is idle. The coordinator
// builds the scheduler only for a configured account service; the renewal
// request and the scheduling rules (quiet period, back-off) come with the
// account client, and until then a tick never starts a renewal.
//
// Thread safety: main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "services/BetaServiceConfiguration.h"

namespace rz {

struct AccountSessionRenewal {
  enum class Outcome { renewed, notDue, signInRequired, unavailable, unconfigured };
  static const char* rawText(Outcome outcome);
  // The renewal request; writes the receipt on success. Until the account
  // client's renewal request exists it answers `unconfigured` without a
  // configuration and `unavailable` with one, writing nothing.
  static void perform(const std::string& token, const std::optional<platform::ParsedURL>& origin,
                      const std::filesystem::path& receiptURL, platform::WallTime now,
                      std::function<void(Outcome)> completion);
};

class IdleAccountSessionRenewal {
 public:
  using Work = std::function<void(const std::string& token, std::function<void(AccountSessionRenewal::Outcome)>)>;

  IdleAccountSessionRenewal(Work work, std::function<void(const std::string& token)> signInRequired,
                            std::function<void(const std::string&)> record);

  // Start of the current quiet period (uptime seconds); clearing it restarts
  // the wait for quiet.
  std::optional<double> quietSince;
  bool stopped = false;
  // The renewal in flight; cancelled at termination.
  std::optional<platform::CancellationSource> inFlight;

  // Whether a renewal starts now (never while stopped or one is in flight).
  bool tick(const std::optional<std::string>& token, platform::WallTime now, double uptime,
            double inputIdleSeconds, bool busy);

 private:
  Work work_;
  std::function<void(const std::string&)> signInRequired_;
  std::function<void(const std::string&)> record_;
};

}  // namespace rz
