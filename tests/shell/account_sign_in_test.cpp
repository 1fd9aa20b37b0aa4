// Sign-in and sign-out over scripted account operations: one sign-in at a
// time, the connection status kept in step, the failure's category and the
// sentence the user sees, a called-off sign-in that stays silent, and the
// sign-out confirmation with its two pushes.
#include "shell/AccountSignIn.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "foundation/captured_diagnostics.h"
#include "platform/alerts.h"
#include "platform/main_loop.h"
#include "platform/side_effects.h"
#include "services/BetaServiceError.h"
#include "services/BetaServiceStatusCache.h"
#include "services/GoogleSignInCoordinator.h"

namespace rz {
namespace {

using Status = BetaServiceConnectionStatus;

// An error as handed to presentError. The sign-out confirmation is not recorded here; the test
// reads it from the side-effect journal. The defaulted comparison lets whole vectors of alerts be
// compared.
struct Alert {
  std::string title;
  std::string message;
  bool operator==(const Alert&) const = default;
};

// The fixture plays both collaborators of AccountSignIn: the host, whose calls it records in
// order, and the account operations, whose outcomes the test scripts. A test drives the sign-in,
// then compares the recorded lists.
class AccountSignInTest : public testing::Test, public AccountSignInHost, public AccountSessionOperations {
 protected:
  // The scripted answers and the status cache are shared beyond one test, so both are set before
  // and after each test to keep one from leaking into the next.
  void SetUp() override {
    platform::alerts::clearScriptedAnswers();
    BetaServiceStatusCache::shared().set(Status::signInRequired);
  }
  void TearDown() override {
    platform::alerts::clearScriptedAnswers();
    BetaServiceStatusCache::shared().set(Status::unconfigured);
  }

  // Passes the fixture as both the operations and the host, so the returned object must not be
  // used after the fixture is gone.
  std::shared_ptr<AccountSignIn> make() { return AccountSignIn::make(*this, *this); }

  // The helper, as the sign-in reaches it.
  void cancelPreparation(const std::string& reason) override { cancelled_.push_back(reason); }
  void refreshWebInterfaceState(const std::string& reason) override { pushes_.push_back(reason); }
  void prefetchAccessToken(const std::string& reason) override { prefetches_.push_back(reason); }
  void recordNotice(const std::string& text) override { notices_.push_back(text); }
  void presentError(const std::string& title, const std::string& message) override {
    alerts_.push_back({title, message});
  }

  // Scripted account operations: a sign-in waits for the test to finish it.
  bool signedIn() override { return signedIn_; }
  // Only stores the completion, leaving the sign-in in progress until the test calls it. That gap
  // is where a second press, a cancel or an outside status change can be tried.
  void signIn(const TaskHandle&, AccountSignIn::Completion completion) override {
    ++signIns_;
    pendingSignIn_ = std::move(completion);
  }
  // Runs to the end before returning. The local deletion and the final result are scripted
  // separately, so a sign-out can delete locally and still fail; deleted must come before
  // completion for the two pushes to have their expected order.
  void signOut(std::function<void()> deleted, AccountSignIn::Completion completion) override {
    ++signOuts_;
    if (signOutDeletesLocally_) deleted();
    completion(signOutFailure_);
  }

  test::CapturedDiagnostics diagnostics_;
  std::vector<std::string> cancelled_, pushes_, prefetches_, notices_;
  std::vector<Alert> alerts_;
  int signIns_ = 0;
  int signOuts_ = 0;
  AccountSignIn::Completion pendingSignIn_;
  bool signedIn_ = true;
  bool signOutDeletesLocally_ = true;
  // Null means the sign-out succeeds.
  std::exception_ptr signOutFailure_;
};

// Every failure shows the user the same alert; the cause appears only as the category in the log
// line. Success instead prefetches a token and records a notice.
TEST_F(AccountSignInTest, EachSignInOutcomeLogsShowsAndPushesAsTheUserNeeds) {
  const Alert general{"Couldn’t sign in", "We couldn’t sign you in. Please try again."};
  struct Case {
    const char* name;
    std::exception_ptr failure;
    std::optional<std::string> category;  // none: no failure line
    // Must be set whenever category is, because the failure branch dereferences it without
    // checking.
    std::optional<Alert> alert;
    // The status once the completion has run. A failure returns it to signInRequired, but success
    // leaves it at signingIn: finishing the sign-in does not by itself mark the connection active.
    Status status;
  } cases[] = {
      {"success", nullptr, std::nullopt, std::nullopt, Status::signingIn},
      {"browser unavailable", std::make_exception_ptr(GoogleSignInError(GoogleSignInError::Kind::browserUnavailable)),
       "browser_unavailable", general, Status::signInRequired},
      {"timed out", std::make_exception_ptr(GoogleSignInError(GoogleSignInError::Kind::timedOut)), "timed_out",
       general, Status::signInRequired},
      {"rate limited", std::make_exception_ptr(BetaServiceError::signInRateLimited()), "sign_in_rate_limited",
       general, Status::signInRequired},
      {"account disabled", std::make_exception_ptr(BetaServiceError::accountDisabled()), "account_disabled",
       general, Status::signInRequired},
      {"service unreachable", std::make_exception_ptr(BetaServiceError::unavailable("down", std::nullopt)),
       "unavailable", general, Status::signInRequired},
      {"anything else", std::make_exception_ptr(std::runtime_error("boom")), "unexpected", general,
       Status::signInRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each row, hiding nothing of the fixture's own, so that the count of one
    // failure line refers to this row.
    test::CapturedDiagnostics diagnostics;
    pushes_.clear();
    prefetches_.clear();
    notices_.clear();
    alerts_.clear();
    cancelled_.clear();
    // Needed in each row, since the success row leaves the shared status at signingIn.
    BetaServiceStatusCache::shared().set(Status::signInRequired);
    auto signIn = make();

    signIn->signInWithGoogle();
    // Checked before the completion runs: the status change and the cancelled preparation belong
    // to the press, not to the answer.
    EXPECT_EQ(BetaServiceStatusCache::shared().status(), Status::signingIn);
    EXPECT_EQ(cancelled_, std::vector<std::string>{"account sign-in started"});
    ASSERT_TRUE(pendingSignIn_);
    // Empties the member before calling the completion, so the next row's check for a pending
    // sign-in can pass only if signIn was called again.
    std::exchange(pendingSignIn_, nullptr)(c.failure);

    EXPECT_EQ(BetaServiceStatusCache::shared().status(), c.status);
    // Success and failure push the same pair, so the interface is refreshed at the start and at
    // the end either way.
    EXPECT_EQ(pushes_, (std::vector<std::string>{"googleSignInStarted", "googleSignInFinished"}));
    EXPECT_FALSE(signIn->signInTask());
    if (c.category) {
      const auto events = diagnostics.events("[AccountSession] signIn=failed");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, "[AccountSession] signIn=failed provider=google category=" + *c.category);
      EXPECT_EQ(events[0].level, DiagnosticLevel::warning);
      EXPECT_EQ(alerts_, std::vector<Alert>{*c.alert});
      EXPECT_TRUE(prefetches_.empty());
      EXPECT_TRUE(notices_.empty());
    } else {
      EXPECT_TRUE(alerts_.empty());
      EXPECT_EQ(prefetches_, std::vector<std::string>{"account_sign_in"});
      EXPECT_EQ(notices_, std::vector<std::string>{"You’re signed in to Rirerezudu."});
    }
  }
}

TEST_F(AccountSignInTest, ASecondPressWhileSigningInStartsNothing) {
  auto signIn = make();
  signIn->signInWithGoogle();
  // The first completion is still pending, so this press must not reach signIn, log a request or
  // push; a second call would also overwrite the stored completion.
  signIn->signInWithGoogle();
  EXPECT_EQ(signIns_, 1);
  EXPECT_EQ(diagnostics_.messages("[AccountSession] signIn=requested"),
            std::vector<std::string>{"[AccountSession] signIn=requested provider=google"});
  EXPECT_EQ(pushes_, std::vector<std::string>{"googleSignInStarted"});

  // Once it has finished, a new press signs in again.
  std::exchange(pendingSignIn_, nullptr)(nullptr);
  signIn->signInWithGoogle();
  EXPECT_EQ(signIns_, 2);
}

TEST_F(AccountSignInTest, ACalledOffSignInIsSilentAndItsLateAnswerChangesNothing) {
  auto signIn = make();
  signIn->signInWithGoogle();
  // The cancel restores the status, pushes the finish and drops the task by itself, without
  // waiting for the stored completion.
  signIn->cancelSignIn();
  EXPECT_EQ(BetaServiceStatusCache::shared().status(), Status::signInRequired);
  EXPECT_EQ(pushes_, (std::vector<std::string>{"googleSignInStarted", "googleSignInFinished"}));
  EXPECT_FALSE(signIn->signInTask());

  // The sign-in answers after all: neither its success nor a failure counts.
  BetaServiceStatusCache::shared().set(Status::active);
  // The status was moved to active first so that a late failure resetting it to signInRequired
  // would show. The push count must also stay at two.
  pendingSignIn_(std::make_exception_ptr(BetaServiceError::signInRejected()));
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(diagnostics_.messages("[AccountSession] signIn=failed").empty());
  EXPECT_EQ(BetaServiceStatusCache::shared().status(), Status::active);
  EXPECT_EQ(pushes_.size(), 2u);
}

// A failure resets the status only while it is still signingIn. Here it became revoked in the
// meantime and must stay so, though the failure is still logged with its category.
TEST_F(AccountSignInTest, AFailureLeavesAStatusSomeoneElseMovedOn) {
  auto signIn = make();
  signIn->signInWithGoogle();
  BetaServiceStatusCache::shared().set(Status::revoked);
  std::exchange(pendingSignIn_, nullptr)(std::make_exception_ptr(BetaServiceError::revoked()));
  EXPECT_EQ(BetaServiceStatusCache::shared().status(), Status::revoked);
  EXPECT_EQ(diagnostics_.messages("[AccountSession] signIn=failed"),
            std::vector<std::string>{"[AccountSession] signIn=failed provider=google category=revoked"});
}

// Without a signed-in account no question is asked. Otherwise the answer decides whether the
// operation runs, and the local push depends on the deletion while the final push follows success
// and failure alike.
TEST_F(AccountSignInTest, SignOutAsksFirstThenPushesLocallyAndFinished) {
  struct Case {
    const char* name;
    bool signedIn;
    int answer;  // 0 Sign Out, 1 Cancel
    bool deletesLocally;
    std::exception_ptr failure;
    // Also decides the expected cancellation: preparation is cancelled only in rows where the
    // sign-out really runs.
    int signOuts;
    std::vector<std::string> pushes;
    std::vector<std::string> lines;
    std::vector<std::string> notices;
    std::vector<Alert> alerts;
  } cases[] = {
      {"not signed in", false, 0, true, nullptr, 0, {}, {}, {}, {}},
      {"cancel", true, 1, true, nullptr, 0, {}, {}, {}, {}},
      {"signed out", true, 0, true, nullptr, 1, {"accountSignedOutLocally", "accountSignedOut"},
       {"[AccountSession] signOut=succeeded storage=owner_only_file"}, {"You’re signed out of Rirerezudu."}, {}},
      {"revocation failed after the local deletion", true, 0, true,
       std::make_exception_ptr(BetaServiceError::unavailable(std::nullopt, std::nullopt)), 1,
       {"accountSignedOutLocally", "accountSignedOut"}, {"[AccountSession] signOut=failed"}, {},
       {{"Couldn’t sign out", "We couldn’t sign you out. Please try again."}}},
      {"local deletion failed", true, 0, false, std::make_exception_ptr(std::runtime_error("unwritable")), 1,
       {"accountSignedOut"}, {"[AccountSession] signOut=failed"}, {},
       {{"Couldn’t sign out", "We couldn’t sign you out. Please try again."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    // The journal is shared, so an earlier row's confirmation would otherwise be counted in this
    // one.
    platform::SideEffectJournal::shared().clear();
    signOuts_ = 0;
    pushes_.clear();
    notices_.clear();
    alerts_.clear();
    cancelled_.clear();
    signedIn_ = c.signedIn;
    signOutDeletesLocally_ = c.deletesLocally;
    signOutFailure_ = c.failure;
    // The answer is an index into the buttons in the order checked below: 0 picks Sign Out and 1
    // picks Cancel. It must be scripted before signOut asks.
    platform::alerts::scriptAnswers({c.answer});
    auto signIn = make();

    signIn->signOut();
    // The row that is not signed in never uses its answer, so it is dropped here.
    platform::alerts::clearScriptedAnswers();

    const auto confirmations = platform::SideEffectJournal::shared().entries("alert");
    // An assertion rather than an expectation, because the checks below index the first entry.
    ASSERT_EQ(confirmations.size(), c.signedIn ? 1u : 0u);
    if (c.signedIn) {
      EXPECT_EQ(confirmations[0].field("messageText"), "Sign out of Rirerezudu?");
      EXPECT_EQ(confirmations[0].field("informativeText"),
                "Dictation will stop working on this Mac until you sign in again.");
      EXPECT_EQ(confirmations[0].field("buttons"), "Sign Out\nCancel");
    }
    EXPECT_EQ(signOuts_, c.signOuts);
    EXPECT_EQ(cancelled_, c.signOuts ? std::vector<std::string>{"account signed out"} : std::vector<std::string>{});
    // With a failed revocation both pushes still appear, since the local deletion had happened;
    // with a failed deletion only accountSignedOut does.
    EXPECT_EQ(pushes_, c.pushes);
    EXPECT_EQ(diagnostics.messages("[AccountSession] signOut="), c.lines);
    EXPECT_EQ(notices_, c.notices);
    EXPECT_EQ(alerts_, c.alerts);
  }
}

}  // namespace
}  // namespace rz
