#pragma once
// Renewal of the account session once a day, at moments the user will not
// notice.
//
// `AccountSessionRenewal::perform` makes one renewal: it reads the receipt
// of the last renewal ("account-renewal-v1.json", an owner-only file in the
// account folder holding the token's SHA-256 fingerprint, never the token),
// and when one is due posts "v1/session/renew" with the session token and
// writes a new receipt. It never throws: every failure is an outcome, and
// nothing is logged inside it. Its request goes through an ephemeral
// session of its own that refuses redirects (a redirect is the reply, and
// yields `retry`) and reads at most 4,096 bytes of reply.
//
// `IdleAccountSessionRenewal` is the scheduler the coordinator ticks every
// 10 s: a renewal starts only after 30 s of system uptime during which every
// tick saw no work under way and at least 30 s without input, at most one
// runs at a time, failures back off (60 s doubling to an hour), a session
// the service refused is reported once on a later quiet tick and never
// renewed again until the token changes. Its lines: "[AccountSession]
// phase=renewal_started", "renewal_succeeded", "renewal_not_due",
// "renewal_sign_in_required", "renewal_retry", "renewal_stale".
//
// Threading: `perform` is a coroutine for any executor. The scheduler is
// main-thread only; its renewals run on a background queue and their
// results come back to the main thread, where a result for another token,
// or one that arrives after `stop`, is dropped as stale. A cancelled
// renewal never reaches the scheduler.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "platform/url.h"
#include "services/BetaServiceClient.h"

namespace rz {

struct AccountSessionRenewal {
  static constexpr platform::Duration kInterval = std::chrono::seconds(86'400);
  static constexpr std::size_t kMaximumReplyBytes = 4'096;
  static constexpr platform::Duration kTimeout = std::chrono::seconds(8);
  static constexpr const char* kRenewPath = "v1/session/renew";
  static constexpr const char* kReceiptFileName = "account-renewal-v1.json";

  struct Outcome {
    enum class Kind { renewed, notDue, signInRequired, retry };
    Kind kind = Kind::retry;
    // renewed, notDue: when the next renewal is due.
    std::optional<platform::WallTime> next;

    static Outcome renewed(platform::WallTime next) { return {Kind::renewed, next}; }
    static Outcome notDue(platform::WallTime next) { return {Kind::notDue, next}; }
    static Outcome signInRequired() { return {Kind::signInRequired, std::nullopt}; }
    static Outcome retry() { return {Kind::retry, std::nullopt}; }
    bool operator==(const Outcome&) const = default;
  };

  // The receipt file: compact JSON, dates as seconds since 2001.
  struct Receipt {
    std::string sessionFingerprint;
    platform::WallTime renewedAt;
    platform::WallTime expiresAt;
    std::string encoded() const;
    static std::optional<Receipt> decoded(const std::string& text);
  };

  // The lower-case hexadecimal SHA-256 of the token's bytes.
  static std::string fingerprint(const std::string& token);

  // The HTTPS transport of renewals (ephemeral, redirects refused, at most
  // 4,096 bytes of reply).
  static std::shared_ptr<BetaServiceTransport> defaultTransport();

  static platform::Task<Outcome> perform(std::string token, platform::ParsedURL origin,
                                         std::filesystem::path receiptURL, platform::WallTime now,
                                         std::shared_ptr<BetaServiceTransport> transport);
};

class IdleAccountSessionRenewal : public std::enable_shared_from_this<IdleAccountSessionRenewal> {
 public:
  static constexpr double kInputIdleThresholdSeconds = 30;
  static constexpr double kQuietPeriodSeconds = 30;
  static constexpr int kMaximumFailures = 7;

  // The renewal itself: a coroutine for a token and the renewal's time.
  using Work = std::function<platform::Task<AccountSessionRenewal::Outcome>(std::string token, platform::WallTime now)>;
  // A session the service refused.
  using SignInRequired = std::function<void(const std::string& token)>;
  // The log sink.
  using Record = std::function<void(const std::string& line)>;

  // Outcomes come back on `mainThread`, which outlives the renewal.
  static std::shared_ptr<IdleAccountSessionRenewal> make(Work work, SignInRequired signInRequired, Record record,
                                                         platform::TaskRunner& mainThread);

  // One tick of the driving timer.
  void tick(const std::optional<std::string>& token, platform::WallTime now, double uptime, double inputIdleSeconds,
            bool busy);
  // Termination: nothing more starts, the renewal in flight is called off
  // and never reports.
  void stop();

  // The start of the current quiet period (seconds of system uptime). The
  // owner clears it on activity, which restarts the wait for quiet.
  std::optional<double> quietSince;

  const std::optional<std::string>& session() const { return session_; }
  platform::WallTime nextAttempt() const { return nextAttempt_; }
  int failures() const { return failures_; }
  const std::optional<std::string>& pendingSignIn() const { return pendingSignIn_; }
  bool renewalInFlight() const { return inFlight_.has_value(); }
  bool stopped() const { return stopped_; }

 private:
  IdleAccountSessionRenewal(Work work, SignInRequired signInRequired, Record record, platform::TaskRunner& mainThread);
  void finished(const AccountSessionRenewal::Outcome& outcome, const std::string& token, platform::WallTime now);

  std::optional<std::string> session_;
  platform::WallTime nextAttempt_ = platform::WallTime::min();
  int failures_ = 0;
  std::optional<std::string> pendingSignIn_;
  std::optional<platform::CancellationSource> inFlight_;
  bool stopped_ = false;
  const Work work_;
  const SignInRequired signInRequired_;
  const Record record_;
  platform::TaskRunner& mainThread_;
};

}  // namespace rz
