/*
 * Renews a signed-in session at quiet moments and decides when to try next. tick, called on the
 * main thread, starts one background attempt once a session has been quiet long enough; the result
 * comes back to finished on the main thread, which sets the time of the next. perform does one
 * renewal: it looks at the stored receipt, asks the service if that one no longer holds, and
 * stores a new receipt on success. The scheduler gets its work handed in and knows only the
 * Outcome.
 */
#include "services/AccountSessionRenewal.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "platform/crypto.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "services/BetaServiceConfiguration.h"
#include "services/InternetDateTime.h"
#include "services/OwnerOnlyFileCredentialStorage.h"

namespace rz {

namespace {

using Outcome = AccountSessionRenewal::Outcome;
using platform::WallTime;

// The bearer token is sent to this origin, so it must be https and carry no user info, query or
// fragment. A port or a path is not looked at.
bool acceptableOrigin(const platform::ParsedURL& origin) {
  return origin.scheme == "https" && origin.host && !origin.user && !origin.password && !origin.query &&
         !origin.fragment;
}

struct RenewReply {
  std::string status;
  std::string expiresAt;
};

std::optional<RenewReply> decodeReply(const std::string& body) {
  const auto object = nlohmann::json::parse(body, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto status = object.find("status");
  const auto expiresAt = object.find("expires_at");
  if (status == object.end() || !status->is_string() || expiresAt == object.end() || !expiresAt->is_string()) {
    return std::nullopt;
  }
  return RenewReply{status->get<std::string>(), expiresAt->get<std::string>()};
}

// Renewals run here, one at a time, off the main thread. Never destroyed: a
// renewal may still be on it as the process ends.
platform::SerialQueue& renewalQueue() {
  static auto* const queue = new platform::SerialQueue("com.rirerezudu.account-renewal",
                                                       platform::QualityOfService::background);
  return *queue;
}

}  // namespace

std::string AccountSessionRenewal::Receipt::encoded() const {
  const nlohmann::json object = {{"sessionFingerprint", sessionFingerprint},
                                 {"renewedAt", InternetDateTime::referenceDateSeconds(renewedAt)},
                                 {"expiresAt", InternetDateTime::referenceDateSeconds(expiresAt)}};
  return object.dump();
}

// Malformed text gives none, which perform treats like a missing receipt: it goes on to ask the
// service and, on success, overwrites it.
std::optional<AccountSessionRenewal::Receipt> AccountSessionRenewal::Receipt::decoded(const std::string& text) {
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto fingerprint = object.find("sessionFingerprint");
  const auto renewedAt = object.find("renewedAt");
  const auto expiresAt = object.find("expiresAt");
  if (fingerprint == object.end() || !fingerprint->is_string() || renewedAt == object.end() ||
      !renewedAt->is_number() || expiresAt == object.end() || !expiresAt->is_number()) {
    return std::nullopt;
  }
  const double renewed = renewedAt->get<double>();
  const double expires = expiresAt->get<double>();
  if (!std::isfinite(renewed) || !std::isfinite(expires)) return std::nullopt;
  return Receipt{fingerprint->get<std::string>(), InternetDateTime::fromReferenceDateSeconds(renewed),
                 InternetDateTime::fromReferenceDateSeconds(expires)};
}

std::string AccountSessionRenewal::fingerprint(const std::string& token) {
  const auto digest = platform::sha256(token);
  return platform::lowerHexPrefix(digest, digest.size());
}

std::shared_ptr<BetaServiceTransport> AccountSessionRenewal::defaultTransport() {
  return std::make_shared<HTTPSBetaServiceTransport>(kMaximumReplyBytes);
}

platform::Task<Outcome> AccountSessionRenewal::perform(std::string token, platform::ParsedURL origin,
                                                       std::filesystem::path receiptURL, WallTime now,
                                                       std::shared_ptr<BetaServiceTransport> transport) {
  const std::string print = fingerprint(token);
  const OwnerOnlyFileCredentialStorage storage(receiptURL);
  std::optional<std::string> stored;
  try {
    stored = storage.load();
  } catch (const std::exception&) {
    // A receipt that is not private blocks renewal until it is fixed.
    co_return Outcome::retry();
  }
  if (stored) {
    if (const auto receipt = Receipt::decoded(*stored)) {
      // A receipt counts only for the same token, before its expiry and within its interval. One
      // dated after now, as when the clock was set back, is ignored. For a renewal at 09:00
      // checked at 09:30, the next time is 09:00 plus the interval, not 09:30 plus it.
      if (receipt->sessionFingerprint == print && receipt->renewedAt <= now && receipt->expiresAt > now &&
          receipt->renewedAt + kInterval > now) {
        co_return Outcome::notDue(receipt->renewedAt + kInterval);
      }
    }
  }
  if (!acceptableOrigin(origin)) co_return Outcome::retry();

  BetaServiceRequest request;
  request.method = "POST";
  request.url = BetaServiceConfiguration{origin, {}}.endpoint(kRenewPath);
  request.headers = {{"Authorization", "Bearer " + token}, {"Cache-Control", "no-store"}};
  request.timeout = kTimeout;
  std::optional<BetaServiceReply> reply;
  try {
    reply = co_await transport->data(std::move(request));
  } catch (...) {
  }
  if (!reply) co_return Outcome::retry();
  // Only a 401 asks for a new sign-in; every other status but 200 is retried. The size is checked
  // here too, since a transport handed in need not keep to the limit defaultTransport sets.
  if (reply->status == 401) co_return Outcome::signInRequired();
  if (reply->status != 200 || reply->body.size() > kMaximumReplyBytes) co_return Outcome::retry();
  const auto renewed = decodeReply(reply->body);
  if (!renewed || renewed->status != "active") co_return Outcome::retry();
  const auto expiry = InternetDateTime::parse(renewed->expiresAt);
  if (!expiry || *expiry <= now) co_return Outcome::retry();
  // Success is reported only once the receipt is stored, as the receipt is what holds back the
  // next request after a restart.
  try {
    storage.save(Receipt{print, now, *expiry}.encoded());
  } catch (const std::exception&) {
    co_return Outcome::retry();
  }
  co_return Outcome::renewed(now + kInterval);
}

// ---- The scheduler.

std::shared_ptr<IdleAccountSessionRenewal> IdleAccountSessionRenewal::make(Work work, SignInRequired signInRequired,
                                                                           Record record,
                                                                           platform::TaskRunner& mainThread) {
  return std::shared_ptr<IdleAccountSessionRenewal>(
      new IdleAccountSessionRenewal(std::move(work), std::move(signInRequired), std::move(record), mainThread));
}

IdleAccountSessionRenewal::IdleAccountSessionRenewal(Work work, SignInRequired signInRequired, Record record,
                                                     platform::TaskRunner& mainThread)
    : work_(std::move(work)),
      signInRequired_(std::move(signInRequired)),
      record_(std::move(record)),
      mainThread_(mainThread) {
  if (!work_ || !signInRequired_ || !record_) {
    throw std::invalid_argument("the renewal needs its work, its sign-in report and its log");
  }
}

namespace {

// Holds the scheduler weakly, so a slow request does not keep it alive. mainThread is a reference
// held across the wait and must outlive the renewal.
platform::Task<void> runRenewal(std::weak_ptr<IdleAccountSessionRenewal> scheduler,
                                IdleAccountSessionRenewal::Work work, std::string token, WallTime now,
                                platform::CancellationToken cancel, platform::TaskRunner& mainThread,
                                std::function<void(Outcome)> deliver) {
  const Outcome outcome = co_await work(token, now);
  // Spares a useless post; deliver checks again, as a stop can come between the post and its run.
  if (cancel.isCancelled() || scheduler.expired()) co_return;
  mainThread.post([deliver = std::move(deliver), outcome] { deliver(outcome); });
}

}  // namespace

void IdleAccountSessionRenewal::tick(const std::optional<std::string>& token, WallTime now, double uptime,
                                     double inputIdleSeconds, bool busy) {
  RZ_ASSERT_MAIN_THREAD();
  if (stopped_) return;
  if (!token && !session_) {
    quietSince.reset();
    return;
  }
  // A new token, or signing out, starts afresh: the minimum time makes a new session due as soon
  // as it has been quiet long enough. An attempt for the old token is left running and blocks a
  // second one until finished drops it as stale.
  if (token != session_) {
    session_ = token;
    nextAttempt_ = WallTime::min();
    failures_ = 0;
    pendingSignIn_.reset();
    quietSince.reset();
  }
  // The negated comparison makes a NaN idle time count as not idle.
  if (busy || !(inputIdleSeconds >= kInputIdleThresholdSeconds) || !token) {
    quietSince.reset();
    return;
  }
  // The first quiet tick starts the count: from uptime 500, nothing happens before 500 plus
  // kQuietPeriodSeconds. An attempt does not reset it, so a later one in the same stretch needs no
  // new wait.
  if (!quietSince) quietSince = uptime;
  if (uptime - *quietSince < kQuietPeriodSeconds) return;
  // Cleared before the call, so one sign-in outcome is reported once even if the callback leads to
  // another tick.
  if (pendingSignIn_ == token) {
    pendingSignIn_.reset();
    signInRequired_(*token);
  }
  if (inFlight_ || now < nextAttempt_) return;
  record_("[AccountSession] phase=renewal_started");
  platform::CancellationSource source;
  inFlight_ = source;
  std::weak_ptr<IdleAccountSessionRenewal> weak = weak_from_this();
  // now is the time of this tick, not of the reply, so the waits set in finished count from the
  // start of the attempt.
  auto deliver = [weak, cancel = source.token(), token = *token, now](Outcome outcome) {
    auto self = weak.lock();
    if (!self || cancel.isCancelled()) return;
    self->finished(outcome, token, now);
  };
  boost::asio::co_spawn(platform::executorOf(renewalQueue()),
                        runRenewal(weak, work_, *token, now, source.token(), mainThread_, std::move(deliver)),
                        boost::asio::detached);
}

void IdleAccountSessionRenewal::finished(const Outcome& outcome, const std::string& token, WallTime now) {
  RZ_ASSERT_MAIN_THREAD();
  // Freed before the stale check, since a result for an old token must still let the next attempt
  // start.
  inFlight_.reset();
  if (stopped_ || !session_ || *session_ != token) {
    record_("[AccountSession] phase=renewal_stale");
    return;
  }
  switch (outcome.kind) {
    case Outcome::Kind::renewed:
    case Outcome::Kind::notDue:
      nextAttempt_ = outcome.next.value_or(now + AccountSessionRenewal::kInterval);
      failures_ = 0;
      record_(outcome.kind == Outcome::Kind::renewed ? "[AccountSession] phase=renewal_succeeded"
                                                     : "[AccountSession] phase=renewal_not_due");
      return;
    case Outcome::Kind::signInRequired:
      // No attempt is due again until the token changes, when tick sets the time back.
      nextAttempt_ = WallTime::max();
      pendingSignIn_ = token;
      // Reported on the next quiet, idle tick.
      record_("[AccountSession] phase=renewal_sign_in_required");
      return;
    case Outcome::Kind::retry: {
      failures_ = std::min(failures_ + 1, kMaximumFailures);
      // Doubles from one minute: the first failure waits 60 seconds, the third 60 << 2 = 240, and
      // a seventh, if kMaximumFailures lets the count get there, is cut from 3,840 to 3,600. That
      // cap on the count also bounds the shift.
      const int64_t wait = std::min<int64_t>(int64_t{60} << (failures_ - 1), 3'600);
      nextAttempt_ = now + std::chrono::seconds(wait);
      record_("[AccountSession] phase=renewal_retry");
      return;
    }
  }
}

// Final, as nothing here clears stopped_. The running work is not interrupted; cancelling before
// the source is dropped makes its result be discarded.
void IdleAccountSessionRenewal::stop() {
  RZ_ASSERT_MAIN_THREAD();
  stopped_ = true;
  if (inFlight_) inFlight_->cancel();
  inFlight_.reset();
}

}  // namespace rz
