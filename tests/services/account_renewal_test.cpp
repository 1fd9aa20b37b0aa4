// Account session renewal: one renewal against the loopback account service
// (its request, its receipt, every reply it must not trust), and the idle
// scheduler's decisions from scripted idle time, uptime, clock and busy
// verdicts (quiet period, one renewal at a time, back-off, a refused
// session reported once, stale results, stop).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coro.h"
#include "services/AccountSessionRenewal.h"
#include "services/InternetDateTime.h"
#include "speechstream/connection_test_support.h"
#include "support/account_service.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Outcome = AccountSessionRenewal::Outcome;
using platform::WallTime;
using test::HTTPSTestReply;
using test::HTTPSTestRequest;

// 43 characters in all: the 11 of the prefix and 32 more. The loopback service does not issue this
// token, so tests that let it reach the service script the reply.
const std::string kToken = "kv_session_" + std::string(32, 'r');

// The parse result is used unchecked, so the text must be a well-formed date and time.
WallTime at(const char* text) { return *InternetDateTime::parse(text); }

class RenewalTest : public test::LoopbackTest {
 protected:
  // The default member values below are set before this body runs, so now_ already holds noon
  // here.
  RenewalTest() { vt.scheduler().setWallTime(now_); }

  // Runs one whole renewal on the main loop and waits for its end. The time is passed in, so a
  // test can ask again "an hour later" without moving a clock. Without an origin the request goes
  // to the loopback service.
  Outcome renew(const std::string& token, WallTime now, std::optional<std::string> origin = std::nullopt) {
    auto outcome = test::startOnMain(AccountSessionRenewal::perform(
        token, *platform::parseURL(origin.value_or(service_.baseURL())), receipt_, now,
        AccountSessionRenewal::defaultTransport()));
    EXPECT_TRUE(finish(outcome));
    // A renewal that did not finish has already failed the expectation above; the fallback keeps
    // the empty value from being read.
    return outcome->value.value_or(Outcome{Outcome::Kind::retry, WallTime{}});
  }
  // Puts a receipt in place as an earlier renewal would have left it. The mode is a parameter
  // because a receipt that others may read is refused whatever it says.
  void writeReceipt(const std::string& token, WallTime renewedAt, WallTime expiresAt, unsigned mode = 0600) {
    fs::create_directories(receipt_.parent_path());
    ::chmod(receipt_.parent_path().c_str(), 0700);
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the mode is set.
    std::ofstream(receipt_) << AccountSessionRenewal::Receipt{AccountSessionRenewal::fingerprint(token), renewedAt,
                                                              expiresAt}
                                   .encoded();
    ::chmod(receipt_.c_str(), mode);
  }
  // The count runs over the whole test, so callers compare it with the count taken before a step.
  std::size_t renewals() { return service_.requests("v1/session/renew").size(); }

  test::AccountService service_{authority};
  const WallTime now_ = at("2030-03-01T12:00:00Z");
  fs::path receipt_ = test::currentHome() / "account" / "account-renewal-v1.json";
};

// Covers the whole path of a success: the request as sent, the receipt as stored, and a second
// call which that receipt answers without the network.
TEST_F(RenewalTest, RenewsWithTheTokenAndKeepsAPrivateReceiptOfItsFingerprint) {
  const auto token = service_.issueSession();
  // The time in the outcome is when the next renewal is due: noon on 1 March gives noon on 2
  // March.
  EXPECT_EQ(renew(token, now_), Outcome::renewed(now_ + 24h));

  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/session/renew");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + token);
  EXPECT_EQ(requests[0].header("cache-control"), "no-store");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_FALSE(requests[0].header("cookie"));

  // Parsed as plain JSON and not through Receipt::decoded, so the key names and number format on
  // disk are pinned too.
  std::ifstream in(receipt_);
  const auto receipt = nlohmann::json::parse(in);
  EXPECT_EQ(receipt["sessionFingerprint"], AccountSessionRenewal::fingerprint(token));
  EXPECT_EQ(receipt["sessionFingerprint"].get<std::string>().size(), 64u);
  EXPECT_DOUBLE_EQ(receipt["renewedAt"].get<double>(), InternetDateTime::referenceDateSeconds(now_));
  EXPECT_GT(receipt["expiresAt"].get<double>(), InternetDateTime::referenceDateSeconds(now_));
  // The raw text is searched, so the token would be found under any key, not just the three that
  // are known.
  std::ifstream raw(receipt_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(raw), {}).find(token), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(receipt_.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same token an hour later: not due, and nothing is sent.
  EXPECT_EQ(renew(token, now_ + 1h), Outcome::notDue(now_ + 24h));
  // The due time above still counts from the first renewal: asked at 13:00, the answer is noon the
  // next day and not 13:00.
  EXPECT_EQ(renewals(), 1u);
}

// A receipt spares the request when its fingerprint matches, its renewal lies in the past but less
// than 24 hours back, and its session has not expired. Renewed two hours ago, it is due in 24 - 2
// = 22 hours. Both limits are exact: a renewal 24 hours old is due, and an expiry equal to the
// current time has passed.
TEST_F(RenewalTest, AReceiptOnlySparesARequestForTheSameTokenInItsDay) {
  struct Case {
    const char* name;
    std::string token;
    WallTime renewedAt;
    WallTime expiresAt;
    Outcome outcome;
  } cases[] = {
      {"two hours ago", kToken, now_ - 2h, now_ + 30 * 24h, Outcome::notDue(now_ + 22h)},
      {"another token's", "kv_session_" + std::string(32, 'o'), now_ - 2h, now_ + 30 * 24h,
       Outcome::renewed(now_ + 24h)},
      {"renewed in the future", kToken, now_ + 1h, now_ + 30 * 24h, Outcome::renewed(now_ + 24h)},
      {"a day ago", kToken, now_ - 24h, now_ + 30 * 24h, Outcome::renewed(now_ + 24h)},
      {"an expired session", kToken, now_ - 2h, now_, Outcome::renewed(now_ + 24h)},
  };
  // The expiry lies more than a year after now_, so the reply itself is acceptable in each case
  // and the receipt alone decides.
  service_.script([](const HTTPSTestRequest&, const std::string&) {
    return std::optional(HTTPSTestReply::with(200, R"({"status":"active","expires_at":"2031-05-01T10:00:00Z"})"));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh for each case, because a renewal in the case before has replaced it.
    writeReceipt(c.token, c.renewedAt, c.expiresAt);
    const auto before = renewals();
    EXPECT_EQ(renew(kToken, now_), c.outcome);
    // A renewed case must add one request, a case that is not due none.
    EXPECT_EQ(renewals(), before + (c.outcome.kind == Outcome::Kind::renewed ? 1 : 0));
  }
}

// A receipt cut short or of the wrong shape says nothing: the session is
// renewed, and the receipt is written whole again.
TEST_F(RenewalTest, AReceiptCutShortOrOfAnotherShapeIsIgnoredAndWrittenAnew) {
  service_.script([](const HTTPSTestRequest&, const std::string&) {
    return std::optional(HTTPSTestReply::with(200, R"({"status":"active","expires_at":"2031-05-01T10:00:00Z"})"));
  });
  const std::string print = AccountSessionRenewal::fingerprint(kToken);
  // Whole, this receipt would be two hours old and spare the request. If its first half were
  // believed, the outcome would be "not due" and not "renewed".
  const std::string whole = AccountSessionRenewal::Receipt{print, now_ - 2h, now_ + 30 * 24h}.encoded();
  // Decimal text, placed in the cases below with quotes as a JSON string or bare as a number.
  const std::string stamps = std::to_string(InternetDateTime::referenceDateSeconds(now_ - 2h));
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"dates as text", R"({"sessionFingerprint":")" + print + R"(","renewedAt":")" + stamps +
                            R"(","expiresAt":")" + stamps + R"("})"},
      {"no fingerprint", R"({"renewedAt":)" + stamps + R"(,"expiresAt":)" + stamps + "}"},
      {"not an object", "[\"" + print + "\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder and file are made private on purpose: a receipt open to others ends in a retry with
    // no request, and the text would not be what is tested.
    fs::create_directories(receipt_.parent_path());
    ::chmod(receipt_.parent_path().c_str(), 0700);
    std::ofstream(receipt_, std::ios::trunc) << c.text;
    ::chmod(receipt_.c_str(), 0600);
    const auto before = renewals();
    EXPECT_EQ(renew(kToken, now_), Outcome::renewed(now_ + 24h));
    EXPECT_EQ(renewals(), before + 1);
    // Read back through the decoder, to show that the new receipt can be used next time. Its
    // renewal time is the one passed in, its expiry the one in the reply.
    std::ifstream in(receipt_);
    const auto stored = AccountSessionRenewal::Receipt::decoded(std::string(std::istreambuf_iterator<char>(in), {}));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->sessionFingerprint, print);
    EXPECT_EQ(stored->renewedAt, now_);
    EXPECT_EQ(stored->expiresAt, at("2031-05-01T10:00:00Z"));
  }
}

// A reply counts when it has status 200, at most 4,096 bytes, "active" as its status and an expiry
// still to come. A 401 asks for a new sign-in; the other failures here ask for a retry.
TEST_F(RenewalTest, EveryReplyButAFreshActiveSessionIsNotTrusted) {
  const auto renewed = Outcome::renewed(now_ + 24h);
  // The extra key shows that members the client does not know are let through.
  auto active = [](const std::string& expiry) {
    return HTTPSTestReply::with(200, R"({"status":"active","expires_at":")" + expiry + R"(","extra":1})");
  };
  // A body of exactly 4,096 bytes, and one byte more.
  std::string body4096 = R"({"status":"active","expires_at":"2031-05-01T10:00:00Z"})";
  // JSON allows spaces after the value, so the padding changes the length and nothing else. The
  // object has 55 characters, so 4,041 spaces are added; the case with one more space is refused
  // for its size alone.
  body4096 += std::string(4096 - body4096.size(), ' ');
  struct Case {
    const char* name;
    HTTPSTestReply reply;
    Outcome outcome;
  } cases[] = {
      {"expiry with a fraction", active("2031-05-01T10:00:00.250Z"), renewed},
      {"expiry without", active("2031-05-01T10:00:00Z"), renewed},
      {"a body of 4,096 bytes", HTTPSTestReply::with(200, body4096), renewed},
      {"a body of 4,097 bytes", HTTPSTestReply::with(200, body4096 + " "), Outcome::retry()},
      {"status other than active", HTTPSTestReply::with(200, R"({"status":"renewed","expires_at":"2031-05-01T10:00:00Z"})"),
       Outcome::retry()},
      {"expiry in the past", active("2030-03-01T11:59:59Z"), Outcome::retry()},
      {"expiry unparsable", active("next year"), Outcome::retry()},
      {"no status", HTTPSTestReply::with(200, R"({"expires_at":"2031-05-01T10:00:00Z"})"), Outcome::retry()},
      {"not JSON", HTTPSTestReply::with(200, "ok"), Outcome::retry()},
      {"401", HTTPSTestReply::with(401, R"({"error":"session_expired","message":"m"})"), Outcome::signInRequired()},
      {"500", HTTPSTestReply::with(500), Outcome::retry()},
      {"a redirect", HTTPSTestReply::with(302, "", {{"Location", "https://127.0.0.1:1/v1/session/renew"}}),
       Outcome::retry()},
      {"a dropped connection", HTTPSTestReply::drop(), Outcome::retry()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A receipt left by a renewed case would make the next one "not due", and its reply would
    // never be asked for.
    fs::remove(receipt_);
    service_.script([&](const HTTPSTestRequest&, const std::string&) { return std::optional(c.reply); });
    // All requests are counted, whatever their path. The dropped connection also adds just one, so
    // a failure is not tried again within the same renewal.
    const auto before = service_.requests().size();
    EXPECT_EQ(renew(kToken, now_), c.outcome);
    EXPECT_EQ(service_.requests().size(), before + 1) << "one request, a redirect not followed";
    // Only a trusted reply leaves a receipt; after a failure nothing on disk holds back the next
    // attempt.
    EXPECT_EQ(fs::exists(receipt_), c.outcome.kind == Outcome::Kind::renewed);
  }
}

TEST_F(RenewalTest, ABadReceiptFileOrOriginBlocksTheRequest) {
  // By its contents this receipt would give "not due". The retry shows that the file's mode is
  // judged before its dates count.
  writeReceipt(kToken, now_ - 2h, now_ + 24h, 0644);
  EXPECT_EQ(renew(kToken, now_), Outcome::retry());
  fs::remove(receipt_);
  // Plain HTTP, a query and a user name with password are each refused in an origin. The receipt
  // is removed first, so that it cannot be the cause.
  for (const std::string origin : {"http://127.0.0.1:1", "https://127.0.0.1:1/?q=1", "https://u:p@127.0.0.1:1"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(renew(kToken, now_, origin), Outcome::retry());
  }
  EXPECT_TRUE(service_.requests().empty());
}

// ---- The scheduler.

// A renewal that waits until the test answers it.
struct PendingRenewal {
  // Empty until the renewal is suspended, which is what the tests poll for. Whoever calls it must
  // empty it first, or the next wait would find the old one.
  std::function<void()> resume;
  // Read after the renewal resumes, so it must be set before resume is called.
  Outcome outcome = Outcome::retry();
  std::vector<std::pair<std::string, WallTime>> calls;
};

// Suspends until a test calls resume, then returns the outcome set by that time. The coroutine
// holds its own share of the record, so the record lives as long as the renewal does.
platform::Task<Outcome> waitForAnswer(std::shared_ptr<PendingRenewal> pending) {
  std::function<void(std::function<void()>)> begin = [pending](std::function<void()> done) {
    // The scheduler may call its work off the main thread; posting makes resume appear on the main
    // loop, where the tests look at it.
    platform::MainLoop::shared().post([pending, done = std::move(done)] { pending->resume = done; });
  };
  co_await platform::awaitCallback(begin);
  co_return pending->outcome;
}

// Drives the scheduler by hand: tick() plays the timer, answer() plays the network, and the
// refused tokens and log lines are collected for the checks.
class IdleRenewalTest : public test::LoopbackTest {
 protected:
  IdleRenewalTest() {
    scheduler_ = IdleAccountSessionRenewal::make(
        [pending = pending_](std::string token, WallTime now) {
          // Recorded off the main thread; read once the renewal is answered.
          pending->calls.emplace_back(token, now);
          // All renewals share one record, which works because the scheduler runs one at a time.
          return waitForAnswer(pending);
        },
        [this](const std::string& token) { refused_.push_back(token); },
        [this](const std::string& line) { lines_.push_back(line.substr(line.find("phase=") + 6)); },
        platform::MainLoop::shared());
  }
  // One tick of the 10 s timer: the clocks move on first.
  void tick(const std::optional<std::string>& token, double idle = 60, bool busy = false) {
    uptime_ += 10;
    now_ += 10s;
    // Idle time is handed over as given and does not grow with the clocks. A test can so report a
    // pause or typing on any tick.
    scheduler_->tick(token, now_, uptime_, idle, busy);
  }
  // Waits until the renewal in flight has called its work.
  void awaitWork() { ASSERT_TRUE(loop().runUntil([&] { return pending_->resume != nullptr; })); }
  // Answers the renewal in flight and lets the scheduler hear it.
  void answer(Outcome outcome) {
    awaitWork();
    pending_->outcome = outcome;
    // Emptied before the call, so that a later awaitWork waits for the next renewal and not for
    // this one.
    std::exchange(pending_->resume, nullptr)();
    // Once nothing is in flight the result has been handled, and the log, failure count and next
    // attempt can be checked.
    ASSERT_TRUE(loop().runUntil([&] { return !scheduler_->renewalInFlight(); }));
  }
  std::size_t started() { return std::count(lines_.begin(), lines_.end(), "renewal_started"); }

  std::shared_ptr<PendingRenewal> pending_ = std::make_shared<PendingRenewal>();
  std::shared_ptr<IdleAccountSessionRenewal> scheduler_;
  std::vector<std::string> refused_;
  // Each line without all that stands up to and including "phase=", whose length is the 6 added
  // above.
  std::vector<std::string> lines_;
  // The quiet period is measured on this clock, the next attempt on now_. The first tick comes at
  // 1010 and 12:00:10.
  double uptime_ = 1000;
  WallTime now_ = at("2030-03-01T12:00:00Z");
};

TEST_F(IdleRenewalTest, ARenewalWaitsForThirtySecondsOfQuietIdleTime) {
  // Idle for 29 s, or busy, on every tick: the quiet period never begins.
  for (int i = 0; i < 20; ++i) tick(kToken, 29.9);
  // Long idle time does not help while the app is busy.
  for (int i = 0; i < 20; ++i) tick(kToken, 600, true);
  EXPECT_FALSE(scheduler_->quietSince);
  EXPECT_EQ(started(), 0u);

  tick(kToken);  // the quiet period begins here
  // The 40 ticks before have brought uptime to 1400, so the period begins at 1410. The busy tick
  // at 1430 clears it, the tick at 1440 begins a new one, and the renewal starts at 1470.
  EXPECT_EQ(scheduler_->quietSince, uptime_);
  tick(kToken);
  tick(kToken, 45, true);  // work starts: the wait begins again
  EXPECT_FALSE(scheduler_->quietSince);
  tick(kToken);
  tick(kToken);
  tick(kToken);
  EXPECT_EQ(started(), 0u);
  tick(kToken);  // 30 s of uptime after the quiet period began
  EXPECT_EQ(started(), 1u);
  EXPECT_TRUE(scheduler_->renewalInFlight());
  tick(kToken);
  EXPECT_EQ(started(), 1u) << "one renewal at a time";

  // One more tick has passed since the start, so the start lies 10 s back. Both the work and the
  // next attempt use that time, not the time of the answer.
  const auto startedAt = now_ - 10s;
  answer(Outcome::renewed(startedAt + 24h));
  EXPECT_EQ(pending_->calls, (std::vector<std::pair<std::string, WallTime>>{{kToken, startedAt}}));
  EXPECT_EQ(scheduler_->nextAttempt(), startedAt + 24h);
  for (int i = 0; i < 10; ++i) tick(kToken);
  EXPECT_EQ(started(), 1u) << "nothing before the next attempt";
  EXPECT_EQ(lines_.back(), "renewal_succeeded");
}

TEST_F(IdleRenewalTest, FailuresBackOffFromTheStartOfTheFailedAttempt) {
  // The first tick begins the quiet period; the fourth comes 30 s later and starts the renewal.
  for (int i = 0; i < 4; ++i) tick(kToken);
  // Each wait is twice the last, up to an hour: the seventh would be 3,840 s and is held at 3,600.
  // The failure count stops at 7 as well.
  const std::vector<int64_t> waits = {60, 120, 240, 480, 960, 1920, 3600, 3600, 3600};
  for (std::size_t n = 0; n < waits.size(); ++n) {
    SCOPED_TRACE(n + 1);
    ASSERT_TRUE(scheduler_->renewalInFlight());
    awaitWork();
    const auto attemptStarted = pending_->calls.back().second;
    answer(Outcome::retry());
    EXPECT_EQ(scheduler_->failures(), std::min<int>(static_cast<int>(n) + 1, 7));
    EXPECT_EQ(scheduler_->nextAttempt(), attemptStarted + std::chrono::seconds(waits[n]));
    // 400 ticks are 4,000 s, enough to outlast the longest wait.
    for (int ticks = 0; ticks < 400 && !scheduler_->renewalInFlight(); ++ticks) tick(kToken);
    ASSERT_TRUE(scheduler_->renewalInFlight());
    awaitWork();
    EXPECT_GE(pending_->calls.back().second, scheduler_->nextAttempt());
    // The attempt must start on the first tick at or after its time, hence less than one tick
    // late.
    EXPECT_LT(pending_->calls.back().second, scheduler_->nextAttempt() + 10s);
  }
  // A renewal that succeeds clears the failures.
  answer(Outcome::notDue(now_ + 3h));
  // The loop ends with a tenth renewal in flight, which the "not due" answer completes. It clears
  // the count just as a renewal would.
  EXPECT_EQ(scheduler_->failures(), 0);
  EXPECT_EQ(lines_.back(), "renewal_not_due");
}

TEST_F(IdleRenewalTest, ARefusedSessionIsReportedOnceOnALaterQuietTickAndNeverRenewed) {
  for (int i = 0; i < 4; ++i) tick(kToken);
  answer(Outcome::signInRequired());
  EXPECT_TRUE(refused_.empty()) << "the report waits for a quiet tick";
  EXPECT_EQ(lines_.back(), "renewal_sign_in_required");
  tick(kToken, 5);  // typing: not reported yet
  EXPECT_TRUE(refused_.empty());
  for (int i = 0; i < 40; ++i) tick(kToken);
  // The 40 quiet ticks last 400 s, yet bring one report and no second renewal for the refused
  // token.
  EXPECT_EQ(refused_, std::vector<std::string>{kToken});
  EXPECT_EQ(started(), 1u);

  // A new sign-in starts over.
  const std::string next = "kv_session_" + std::string(32, 'n');
  for (int i = 0; i < 4; ++i) tick(next);
  EXPECT_EQ(started(), 2u);
  EXPECT_EQ(scheduler_->failures(), 0);
}

TEST_F(IdleRenewalTest, AResultForAnotherTokenOrAfterStopIsStale) {
  for (int i = 0; i < 4; ++i) tick(kToken);
  // The renewal is left to run; only its result is dropped when it comes in.
  tick(std::nullopt);  // signed out during the renewal
  answer(Outcome::renewed(now_ + 24h));
  EXPECT_EQ(lines_.back(), "renewal_stale");
  EXPECT_FALSE(scheduler_->session());
  // The time in the dropped result was not taken over, so it cannot hold back the sign-in that
  // follows.
  EXPECT_EQ(scheduler_->nextAttempt(), WallTime::min());

  for (int i = 0; i < 4; ++i) tick(kToken);
  ASSERT_TRUE(scheduler_->renewalInFlight());
  scheduler_->stop();
  // Counted after stop(), so a line written by stop() itself would not matter.
  const auto lineCount = lines_.size();
  ASSERT_TRUE(loop().runUntil([&] { return pending_->resume != nullptr; }));
  std::exchange(pending_->resume, nullptr)();
  // The condition is never true: the loop simply runs for 50 ms, to give a late report the chance
  // to show up.
  loop().runUntil([] { return false; }, 50ms);
  EXPECT_EQ(lines_.size(), lineCount) << "a cancelled renewal never reports";
  tick(kToken);
  EXPECT_EQ(started(), 2u);
}

}  // namespace
}  // namespace rz
