// Google sign-in on virtual time: the browser hand-off, polls 0.75 s apart
// on the continuous clock until the session is stored, the hand-off's expiry
// as the only limit, cancellation during the wait, and failures passed on
// unchanged. The account client answers from a scripted transport (the
// exchanges themselves are shown against the loopback service in the
// client's tests), except in the last test, which signs in against it.
#include <gtest/gtest.h>

#include <deque>

#include "platform/coro.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceError.h"
#include "services/GoogleSignInCoordinator.h"
#include "services/InternetDateTime.h"
#include "speechstream/connection_test_support.h"
#include "support/account_service.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Kind = GoogleSignInError::Kind;

// Answers the client's requests from a script, at once, recording when each
// arrived on the continuous clock.
class ScriptedTransport final : public BetaServiceTransport {
 public:
  // Added to the wall clock when the start request arrives, to form `expires_at`. The default 300
  // s is far longer than the 30 s of virtual time that `driveToTheEnd` can cover, so a sign-in
  // times out only in a case that shortens the lifetime or moves the wall clock.
  std::chrono::seconds handoffLifetime{300};
  std::deque<BetaServiceReply> statusReplies;  // empty: 202

  // The body never suspends, so the guard is not held across a suspension. It covers both `seen_`
  // and the scripted replies, and `polls()` takes the same lock.
  platform::Task<BetaServiceReply> data(BetaServiceRequest request) override {
    const auto& clock = platform::Runtime::clock();
    std::lock_guard guard(lock_);
    // Recorded before a reply is chosen, so refused and pending polls count in `polls()` just as
    // the successful one does.
    seen_.emplace_back(request.url, clock.continuous());
    // URLs are matched by their ending, so the base URL does not matter here. A request that is
    // not the start request uses up one scripted status reply.
    if (request.url.ends_with("/v1/auth/google/start")) {
      co_return BetaServiceReply{
          201, R"({"authorization_url":"https://accounts.google.com/o/oauth2/v2/auth?state=s",)"
               R"("handoff_token":"kv_handoff_0123","expires_at":")" +
                   InternetDateTime::formatMilliseconds(clock.wallNow() + handoffLifetime) + "\"}"};
    }
    if (statusReplies.empty()) co_return BetaServiceReply{202, ""};
    auto reply = statusReplies.front();
    statusReplies.pop_front();
    co_return reply;
  }
  // When each status poll arrived.
  std::vector<platform::Duration> polls() {
    std::lock_guard guard(lock_);
    std::vector<platform::Duration> times;
    for (const auto& [url, at] : seen_) {
      if (url.ends_with("/v1/auth/google/status")) times.push_back(at);
    }
    return times;
  }

 private:
  std::mutex lock_;
  std::vector<std::pair<std::string, platform::Duration>> seen_;
};

BetaServiceReply signedInReply() {
  return {200, R"({"session_token":"kv_session_0123456789abcdef0123456789ab","expires_at":"2100-01-01T00:00:00Z",)"
               R"("account_id":"acct","provider":"google","display_name":"Ada","email":"ada@example.com"})"};
}

class GoogleSignInTest : public test::LoopbackTest {
 public:
  // The configuration is read through a callback, so a test that resets or replaces
  // `configuration_` changes what later calls see. The callbacks hold `this`, so the client must
  // not be used after the fixture is gone.
  std::shared_ptr<BetaServiceClient> client(std::shared_ptr<BetaServiceTransport> transport) {
    return BetaServiceClient::make(
        std::move(transport), [this] { return configuration_; }, [] { return platform::Runtime::clock().wallNow(); },
        std::make_shared<StoredBetaAccountCredentials>(store_), status_);
  }
  GoogleSignInCoordinator coordinator(std::shared_ptr<BetaServiceTransport> transport) {
    return GoogleSignInCoordinator(
        [this](const std::string& url) {
          // The URL is stored before `onOpen_` runs, because a hook may read `opened_.back()`. It
          // is also stored when `browserOpens_` is false, so a refused opening still counts as one
          // attempt.
          opened_.push_back(url);
          if (onOpen_) onOpen_();
          return browserOpens_;
        },
        client(std::move(transport)), platform::Runtime::scheduler());
  }
  // Runs the sign-in, moving virtual time 0.75 s whenever it waits between
  // polls, until it ends.
  template <typename O>
  void driveToTheEnd(const std::shared_ptr<O>& outcome) {
    // Forty turns of 0.75 s bound the drive to 30 s of virtual time, so a sign-in that never ends
    // fails the assertion below instead of hanging the test.
    for (int turns = 0; turns < 40 && !outcome->done; ++turns) {
      // One pending timer is the sign that the sign-in has handled a reply and is now waiting for
      // its next poll. Advancing before that point would move time while a request is still under
      // way and spoil the measured gaps.
      ASSERT_TRUE(loop().runUntil([&] { return outcome->done || vt.scheduler().pendingTimers() == 1; }));
      if (!outcome->done) advance(GoogleSignInCoordinator::kPollInterval);
    }
    ASSERT_TRUE(outcome->done);
  }
  // Answers nothing both when there is no error and when the error has another type, so a caller
  // that needs to tell these apart must look at `outcome.error` as well.
  template <typename O>
  std::optional<Kind> signInError(const O& outcome) {
    try {
      if (outcome.error) std::rethrow_exception(outcome.error);
    } catch (const GoogleSignInError& error) {
      return error.kind();
    } catch (...) {
    }
    return std::nullopt;
  }
  // Sets the wall clock without a matching wait, which lets a test pass the hand-off's wall-time
  // expiry before a poll timer has run.
  void moveWallClock(platform::Duration by) { vt.scheduler().setWallTime(platform::Runtime::clock().wallNow() + by); }
  std::vector<std::string> stages() { return diagnostics.messages("[GoogleSignIn]"); }

  test::TempDir dir_{"rz-google-sign-in"};
  BetaServiceStatusCache status_;
  BetaAccountProfileStore::ProfileCache profiles_;
  // Members are built in the order they are declared, so the folder, the status cache and the
  // profile cache must stay above the store that is constructed from them.
  BetaAccountSessionStore store_{{dir_.path() / "account", "production", std::nullopt}, status_, profiles_};
  std::optional<BetaServiceConfiguration> configuration_ =
      BetaServiceConfiguration{*BetaServiceConfiguration::validatedBaseURL("https://accounts.example.test", "production"),
                               "production"};
  std::vector<std::string> opened_;
  std::function<void()> onOpen_;
  bool browserOpens_ = true;
};

TEST_F(GoogleSignInTest, PollsEveryThreeQuartersOfASecondUntilTheSessionIsStored) {
  auto transport = std::make_shared<ScriptedTransport>();
  // Three pending replies and then the session give four polls and therefore three gaps to
  // measure.
  transport->statusReplies = {{202, ""}, {202, ""}, {202, ""}, signedInReply()};
  auto signIn = coordinator(transport);
  auto outcome = test::startOnMain(signIn.signIn());
  driveToTheEnd(outcome);
  ASSERT_FALSE(outcome->error) << signInError(*outcome).has_value();

  EXPECT_EQ(opened_, std::vector<std::string>{"https://accounts.google.com/o/oauth2/v2/auth?state=s"});
  const auto polls = transport->polls();
  ASSERT_EQ(polls.size(), 4u);
  for (std::size_t i = 1; i < polls.size(); ++i) EXPECT_EQ(polls[i] - polls[i - 1], 750ms) << i;
  // `poll_pending` appears once although three polls were answered with 202: the stage is logged
  // for the first pending reply and not repeated.
  EXPECT_EQ(stages(), (std::vector<std::string>{"[GoogleSignIn] stage=handoff_created",
                                                "[GoogleSignIn] stage=browser_opened callback=live_https",
                                                "[GoogleSignIn] stage=poll_pending",
                                                "[GoogleSignIn] stage=poll_succeeded"}));
  EXPECT_EQ(store_.cachedToken(), "kv_session_0123456789abcdef0123456789ab");
}

TEST_F(GoogleSignInTest, EndsWithoutASessionForEachReason) {
  struct Case {
    const char* name;
    std::function<void(GoogleSignInTest&, ScriptedTransport&)> arrange;
    std::optional<Kind> error;  // none: an account error, checked below
    // The first poll is sent without a wait. With a hand-off of 2 s the polls fall at 0, 0.75 and
    // 1.5 s, and the next would fall at 2.25 s, after the expiry, which gives the count of 3.
    std::size_t polls;
    std::vector<std::string> stages;
  } cases[] = {
      {"the browser cannot open", [](GoogleSignInTest& t, ScriptedTransport&) { t.browserOpens_ = false; },
       Kind::browserUnavailable, 0, {"[GoogleSignIn] stage=handoff_created"}},
      {"the hand-off expired before the first poll",
       [](GoogleSignInTest& t, ScriptedTransport&) {
         // Ten minutes is past the 300 s lifetime, and the jump happens while the browser is being
         // opened. The hand-off already exists by then, but no poll is sent.
         t.onOpen_ = [&t] { t.moveWallClock(std::chrono::minutes(10)); };
       },
       Kind::timedOut, 0,
       {"[GoogleSignIn] stage=handoff_created", "[GoogleSignIn] stage=browser_opened callback=live_https",
        "[GoogleSignIn] stage=poll_timed_out"}},
      {"the hand-off expires while pending",
       [](GoogleSignInTest&, ScriptedTransport& transport) { transport.handoffLifetime = std::chrono::seconds(2); },
       Kind::timedOut, 3,
       {"[GoogleSignIn] stage=handoff_created", "[GoogleSignIn] stage=browser_opened callback=live_https",
        "[GoogleSignIn] stage=poll_pending", "[GoogleSignIn] stage=poll_timed_out"}},
      {"a poll is refused",
       [](GoogleSignInTest&, ScriptedTransport& transport) {
         // The first 202 keeps the sign-in waiting; the 429 then ends it at the second poll. The
         // account error comes out as it is, not as a `GoogleSignInError`, and no further stage is
         // logged.
         transport.statusReplies = {{202, ""}, {429, R"({"error":"rate_limited","message":"m"})"}};
       },
       std::nullopt, 2,
       {"[GoogleSignIn] stage=handoff_created", "[GoogleSignIn] stage=browser_opened callback=live_https",
        "[GoogleSignIn] stage=poll_pending"}},
      {"the service is not configured", [](GoogleSignInTest& t, ScriptedTransport&) { t.configuration_.reset(); },
       Kind::unconfigured, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the stage lines of earlier cases out of the exact
    // comparison below.
    test::CapturedDiagnostics log;
    browserOpens_ = true;
    onOpen_ = nullptr;
    opened_.clear();
    auto transport = std::make_shared<ScriptedTransport>();
    // Must come after the resets above and before the sign-in starts. A wall clock moved by one
    // case stays moved, which does not disturb the next, since the transport computes `expires_at`
    // from the current wall time.
    c.arrange(*this, *transport);
    auto signIn = coordinator(transport);
    auto outcome = test::startOnMain(signIn.signIn());
    driveToTheEnd(outcome);
    ASSERT_TRUE(outcome->error);
    if (c.error) {
      EXPECT_EQ(signInError(*outcome), c.error);
    } else {
      EXPECT_THROW(std::rethrow_exception(outcome->error), BetaServiceError);
    }
    EXPECT_EQ(transport->polls().size(), c.polls);
    EXPECT_EQ(log.messages("[GoogleSignIn]"), c.stages);
    // The unconfigured case fails before the opener is called. The case where the browser cannot
    // open still records one URL.
    EXPECT_EQ(opened_.size(), c.error == Kind::unconfigured ? 0u : 1u);
    const auto timedOut = log.events("[GoogleSignIn] stage=poll_timed_out");
    if (!timedOut.empty()) {
      EXPECT_EQ(timedOut[0].level, DiagnosticLevel::warning);
    }
    // Undoes a case that reset the configuration, so that the order of the table does not matter.
    configuration_ = BetaServiceConfiguration{
        *BetaServiceConfiguration::validatedBaseURL("https://accounts.example.test", "production"), "production"};
  }
  EXPECT_FALSE(store_.cachedToken());
}

TEST_F(GoogleSignInTest, CancellingDuringTheWaitEndsAtOnce) {
  auto transport = std::make_shared<ScriptedTransport>();
  auto signIn = coordinator(transport);
  platform::CancellationSource cancel;
  auto outcome = test::startOnMain(signIn.signIn(cancel.token()));
  // The script is empty, so the first poll gets 202 and the sign-in settles into its wait.
  // Cancelling earlier would test a request under way instead of the wait.
  ASSERT_TRUE(loop().runUntil([&] { return vt.scheduler().pendingTimers() == 1; }));
  cancel.cancel();
  ASSERT_TRUE(finish(outcome));
  EXPECT_EQ(signInError(*outcome), Kind::cancelled);
  EXPECT_EQ(transport->polls().size(), 1u);
  // The wait's timer must be withdrawn by the cancellation, not left to fire later into a sign-in
  // that has ended.
  EXPECT_EQ(vt.scheduler().pendingTimers(), 0u);
}

TEST_F(GoogleSignInTest, SignsInAgainstTheLoopbackServiceOnceTheBrowserSideFinishes) {
  test::AccountService service(authority);
  configuration_ = BetaServiceConfiguration{*BetaServiceConfiguration::validatedBaseURL(service.baseURL(), "production"),
                                            "production"};
  // The user finishes in the browser as soon as it opens.
  onOpen_ = [&] { service.completeHandoff(opened_.back()); };
  auto signIn = coordinator(std::make_shared<HTTPSBetaServiceTransport>());
  auto outcome = test::startOnMain(signIn.signIn());
  ASSERT_TRUE(finish(outcome));
  ASSERT_FALSE(outcome->error);
  ASSERT_EQ(service.sessionTokens().size(), 1u);
  EXPECT_EQ(store_.cachedToken(), service.sessionTokens()[0]);
  // The hand-off is completed inside the opener, before the first poll, so that poll already finds
  // the session and no virtual time has to pass.
  EXPECT_EQ(service.requests("v1/auth/google/status").size(), 1u);
}

}  // namespace
}  // namespace rz
