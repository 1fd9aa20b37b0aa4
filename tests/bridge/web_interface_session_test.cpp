/*
 * Checks how a web interface session answers page requests and what it writes to the diagnostic
 * log. A test builds a request with envelopeFor, hands it to a session from the fixture's make,
 * then reads the outcome from two places: the published messages, which are what the page would
 * get, and the captured log, which holds detail the page is not given. Sessions of one test share
 * the published vector, the refusal gate and a virtual clock, so results are cleared before a
 * batch is counted and time moves only when a test advances it.
 */
#include "bridge/WebInterfaceSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "bridge/WebNativeAppState.h"
#include "foundation/DiagnosticRateGate.h"
#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "support/test_world.h"

namespace rz {
namespace {

using nlohmann::json;
using Action = WebInterfaceAction;
using Surface = WebInterfaceSurface;
// Expected for a refused action and for a failure whose own text is not approved for the page. It
// is compared as a whole string, so a wording change in the session must be matched here.
constexpr const char* kFallback = "Something went wrong. Please try again.";

// Fills in the argument that goes with the action, so that a failed result comes from the policy
// or the handler and not from an incomplete payload. A new action with its own argument needs its
// own line here; one that only carries the enabled flag is picked up through carriesEnabled.
WebInterfaceActionEnvelope envelopeFor(Action action, std::string requestID = "r1") {
  WebInterfaceActionEnvelope envelope;
  envelope.requestID = std::move(requestID);
  envelope.payload.action = action;
  if (WebInterfaceBridgePolicy::carriesEnabled(action)) envelope.payload.enabled = true;
  if (action == Action::setOnboardingPracticeActive) envelope.payload.exercise = OnboardingPracticeExercise::normal;
  if (action == Action::setMicrophoneInput) envelope.payload.microphoneUID = "";
  if (action == Action::setActionHotkeys) envelope.payload.actionHotkeys = ActionHotkeys();
  if (action == Action::setDevelopmentBubbleLabConfiguration) {
    envelope.payload.developmentBubbleLabConfiguration = DevelopmentStreamingBubbleLabConfiguration();
  }
  return envelope;
}

// Every slot filled, counting its calls.
WebInterfaceActionHandlers allHandlers(int& calls) {
  WebInterfaceActionHandlers h;
  // Holds the caller's counter by reference, so that counter must outlive the handlers and any
  // session they are moved into.
  auto count = [&calls] { ++calls; };
  // Chained assignment gives each of these argument-free slots a copy of the same lambda, and the
  // copies all add to the one counter.
  h.refresh = h.requestAccessibility = h.openAccessibilitySettings = h.requestMicrophone = h.revealPermissionApp =
      h.stopOnboardingSpeechTest = h.openSoundInputSettings = h.signInWithGoogle = h.signOut =
          h.startDevelopmentBubbleLabScriptedPreview = h.stopDevelopmentBubbleLabScriptedPreview = h.openPrivacy =
              h.openSupport = h.openAbout = h.checkForUpdates = h.updateCheckFinished = h.updateHandoffFailed =
                  h.updateAvailable = h.updateDownloaded = h.requestUpdateRestart = h.completeOnboarding = count;
  h.startOnboardingSpeechTest = [&calls](const std::string&) { ++calls; };
  h.setOnboardingPracticeActive = [&calls](bool, OnboardingPracticeExercise) { ++calls; };
  h.setMicrophoneInput = [&calls](const std::string&) { ++calls; };
  h.setActionHotkeys = [&calls](const ActionHotkeys&) { ++calls; };
  // An empty optional means the change succeeded. A returned string counts as a failure, which
  // HandlerTextsReachThePageOnlyWhenApproved relies on.
  h.setLaunchAtLogin = [&calls](bool) -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  };
  h.setProductAnalytics = [&calls](bool) { ++calls; };
  // The result is the verdict: true accepts the configuration, false makes the action fail.
  h.setDevelopmentBubbleLabConfiguration = [&calls](const DevelopmentStreamingBubbleLabConfiguration&) {
    ++calls;
    return true;
  };
  return h;
}

// Member order matters. The gate is built from the world's scheduler and main thread and reports
// into rejectionCounts, so it is declared after both.
class WebInterfaceSessionTest : public testing::Test {
 protected:
  // The publish callback captures the fixture, so sessions made by one test append to the same
  // vector in the order they answer. They also share one gate, which makes the refusal limit
  // common to them and not one limit per surface.
  std::unique_ptr<WebInterfaceSession> make(Surface surface, WebInterfaceActionHandlers handlers,
                                            WebInterfaceStateSource source = {}) {
    return std::make_unique<WebInterfaceSession>(surface, std::move(source), std::move(handlers),
                                                 [this](const WebInterfaceNativeMessage& m) { published.push_back(m); },
                                                 world_.clock(), rejections_);
  }

  // Snapshot durations are measured on the world's clock; virtual time keeps
  // them exact however loaded the machine is.
  test::TestWorld world_;
  test::CapturedDiagnostics log;
  std::vector<WebInterfaceNativeMessage> published;
  // Refusals logged in full, a few a minute, as the link bounds them.
  static constexpr int64_t kRejectionsLogged = 3;
  // One entry for each ended window that held refusals back, giving how many were not logged.
  std::vector<int64_t> rejectionCounts;
  // The minute is measured on the world's scheduler, so a window ends only when a test advances
  // virtual time.
  DiagnosticRateGate rejections_{kRejectionsLogged, std::chrono::minutes(1), world_.sharedScheduler(),
                                 world_.mainThread(), [this](int64_t count) { rejectionCounts.push_back(count); }};
};

TEST_F(WebInterfaceSessionTest, EveryActionOnEverySurfaceGetsExactlyOneResult) {
  for (auto surface : kAllWebInterfaceSurfaces) {
    for (bool filled : {true, false}) {
      int calls = 0;
      // One session serves the whole list of actions, so each answer must also be right after the
      // ones before it.
      auto session = make(surface, filled ? allHandlers(calls) : WebInterfaceActionHandlers{});
      for (auto action : allWebInterfaceActions()) {
        SCOPED_TRACE(std::string(rawText(surface)) + " " + rawText(action) + (filled ? " filled" : " empty"));
        // Without this the size check below would count answers to earlier actions.
        published.clear();
        session->receive(envelopeFor(action, std::string("id-") + rawText(action)));
        // Stops the test here on an empty vector, since front() below needs an element.
        ASSERT_EQ(published.size(), 1u);
        const auto& result = published.front();
        EXPECT_EQ(result.kind, WebInterfaceNativeMessage::Kind::actionResult);
        EXPECT_EQ(result.requestID, std::string("id-") + rawText(action));
        ASSERT_TRUE(result.state);
        EXPECT_EQ(result.state->surface, surface);

        const bool allowed = WebInterfaceBridgePolicy::allows(action, surface);
        // These two succeed with an empty handler set, because the session can answer them with
        // its state alone.
        const bool needsNoSlot = action == Action::ready || action == Action::refresh;
        // Three conditions must hold together. With no handlers on settings, ready gives true,
        // while checkForUpdates gives false although it is allowed there. From onboarding, signOut
        // gives false even with its slot filled. restartDevelopmentApp is expected to fail in both
        // passes, as allHandlers has no slot for it.
        const bool expectOK = allowed && action != Action::restartDevelopmentApp && (filled || needsNoSlot);
        EXPECT_EQ(result.ok, expectOK);
        if (expectOK) {
          EXPECT_FALSE(result.message);
        } else {
          EXPECT_EQ(result.message, kFallback);
        }
      }
    }
  }
}

// Separates two ways to fail: signOut is refused by the policy for onboarding, while
// checkForUpdates is allowed on settings but finds no handler. Each has its own log line, and both
// name the cause that the page's general message hides.
TEST_F(WebInterfaceSessionTest, RefusalsAndFailuresAreLoggedWithTheirDiagnosticText) {
  auto onboarding = make(Surface::onboarding, {});
  onboarding->receive(envelopeFor(Action::signOut));
  auto settings = make(Surface::settings, {});
  settings->receive(envelopeFor(Action::checkForUpdates));
  settings->receive(envelopeFor(Action::ready));
  settings->receive(envelopeFor(Action::refresh));

  auto errors = log.messages("[WebInterface] request rejected");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            "[WebInterface] request rejected surface=onboarding error=The action signOut is not allowed from onboarding.");
  auto failed = log.messages("[WebInterface] action failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0],
            "[WebInterface] action failed surface=settings name=checkForUpdates error=The native action "
            "checkForUpdates is unavailable.");
  // The refused signOut is absent from this list too: an action line is written only for a request
  // that passed the policy, and it is written even when the handler then turns out to be missing.
  auto actions = log.messages("[WebInterface] action surface=");
  // refresh is not logged as an action.
  EXPECT_EQ(actions, (std::vector<std::string>{"[WebInterface] action surface=settings name=checkForUpdates",
                                               "[WebInterface] action surface=settings name=ready"}));
  auto snapshots = log.messages("[WebInterfacePerformance]");
  // Guards the index below.
  ASSERT_FALSE(snapshots.empty());
  // The refusal comes first because a refused request is also answered with a state, which takes a
  // snapshot. The duration is 0 since nothing moves the virtual clock, and the launch-at-login
  // query is skipped on onboarding.
  EXPECT_EQ(snapshots[0],
            "[WebInterfacePerformance] snapshot surface=onboarding reason=rejectedAction durationMs=0 "
            "launchAtLoginQueried=false");
  // Looks for one matching line among all of them, because the onboarding session logs its state
  // as well. checkForUpdates is the first request to the settings session, so its snapshot is the
  // first to report there, with the action's name after the colon.
  bool sawFailedReason = false;
  for (const auto& line : log.messages("[WebInterface] onboarding state")) {
    sawFailedReason |= line.find("reason=failedAction:checkForUpdates") != std::string::npos;
  }
  EXPECT_TRUE(sawFailedReason);
}

// A page that loops on an action its surface refuses: each request is
// answered, but only a few refusals a minute are logged and the rest are
// counted, whichever surface they come from.
TEST_F(WebInterfaceSessionTest, AFloodOfRefusedRequestsIsAnsweredInFullAndLoggedAFewAMinute) {
  // Pairs a session for each surface with the first action that surface refuses. The vector owns
  // the sessions, which keeps them alive through all the steps.
  std::vector<std::pair<std::unique_ptr<WebInterfaceSession>, Action>> refusing;
  for (auto surface : kAllWebInterfaceSurfaces) {
    for (auto action : allWebInterfaceActions()) {
      if (WebInterfaceBridgePolicy::allows(action, surface)) continue;
      refusing.emplace_back(make(surface, {}), action);
      break;
    }
  }
  // Must hold before the loop below, which takes a remainder by this size.
  ASSERT_EQ(refusing.size(), 2u) << "each surface refuses some action";
  // The last two columns are running totals, not amounts per step. The first step logs 2 refusals
  // and the flood logs 1 more, leaving 998 - 1 = 997 held back. At 59 seconds the window is still
  // open; the next second ends it and reports 997. The last step then logs 3 of 500, for 6 in all,
  // and reports 497.
  const struct {
    const char* name;
    int requests;
    std::chrono::seconds thenAdvance;
    int loggedSoFar;
    std::vector<int64_t> countsSoFar;
  } steps[] = {
      {"within the limit", 2, std::chrono::seconds(0), 2, {}},
      {"a flood in the same minute", 998, std::chrono::seconds(59), 3, {}},
      {"its count once the minute ends", 0, std::chrono::seconds(1), 3, {997}},
      {"a later flood logs a few again", 500, std::chrono::seconds(60), 6, {997, 497}},
  };
  // Runs on across the steps, so request ids stay unique and the two surfaces keep taking turns.
  int sent = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    published.clear();
    for (int i = 0; i < step.requests; ++i, ++sent) {
      auto& [session, action] = refusing[static_cast<std::size_t>(sent) % refusing.size()];
      session->receive(envelopeFor(action, "flood-" + std::to_string(sent)));
    }
    // Comes after the requests, so they fall inside the window that this advance may end.
    world_.advance(step.thenAdvance);
    // Holding back a log line must not hold back the answer: the flood step still expects 998
    // results.
    ASSERT_EQ(published.size(), static_cast<std::size_t>(step.requests));
    for (const auto& result : published) {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.message, kFallback);
    }
    EXPECT_EQ(log.messages("[WebInterface] request rejected surface=").size(),
              static_cast<std::size_t>(step.loggedSoFar));
    EXPECT_EQ(rejectionCounts, step.countsSoFar);
  }
}

// Covers the ways a handler can fail: a thrown failure with text, a typed exception, a returned
// string, a false result, a standard exception and a thrown value that is no exception object. The
// detail reaches the page only for approved texts.
TEST_F(WebInterfaceSessionTest, HandlerTextsReachThePageOnlyWhenApproved) {
  struct Case {
    std::function<void(WebInterfaceActionHandlers&)> install;
    Action action;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](auto& h) {
         // Being a WebInterfaceActionFailure is not enough to pass its text on. This one is
         // replaced by the fallback, while the onboarding text thrown further down goes through.
         h.setMicrophoneInput = [](const std::string&) {
           throw WebInterfaceActionFailure("Finish recording before changing microphones.");
         };
       },
       Action::setMicrophoneInput, kFallback},
      {[](auto& h) { h.setMicrophoneInput = [](const std::string&) { throw MicrophoneInput::Unavailable(); }; },
       Action::setMicrophoneInput, MicrophoneInput::Unavailable::kUserText},
      {[](auto& h) { h.setLaunchAtLogin = [](bool) { return std::optional<std::string>("secret path /Users/x"); }; },
       Action::setLaunchAtLogin, kFallback},
      {[](auto& h) {
         h.setDevelopmentBubbleLabConfiguration = [](const DevelopmentStreamingBubbleLabConfiguration&) {
           return false;
         };
       },
       Action::setDevelopmentBubbleLabConfiguration, kFallback},
      {[](auto& h) { h.signOut = [] { throw std::runtime_error("boom"); }; }, Action::signOut, kFallback},
      {[](auto& h) { h.signOut = [] { throw 42; }; }, Action::signOut, kFallback},
  };
  for (const auto& entry : cases) {
    WebInterfaceActionHandlers handlers;
    // Must run before make, which takes the handlers by value; a later change to this copy would
    // not reach the session.
    entry.install(handlers);
    auto session = make(Surface::settings, handlers);
    published.clear();
    session->receive(envelopeFor(entry.action));
    ASSERT_EQ(published.size(), 1u);
    EXPECT_FALSE(published[0].ok);
    EXPECT_EQ(published[0].message, entry.expected);
  }
  // An approved text from the onboarding test passes unchanged; the request
  // id becomes the attempt id.
  std::string attempt;
  WebInterfaceActionHandlers handlers;
  // Stores the id before throwing, so the check on it also proves that the handler ran.
  handlers.startOnboardingSpeechTest = [&](const std::string& id) {
    attempt = id;
    throw WebInterfaceActionFailure("Finish the current dictation before testing your microphone.");
  };
  auto session = make(Surface::onboarding, handlers);
  published.clear();
  session->receive(envelopeFor(Action::startOnboardingSpeechTest, "attempt-7"));
  EXPECT_EQ(attempt, "attempt-7");
  EXPECT_EQ(published.at(0).message, "Finish the current dictation before testing your microphone.");
  // The text withheld from the page in the first case is still in the log, where a maintainer can
  // find it.
  EXPECT_NE(log.rawLog().find("Finish recording before changing microphones."), std::string::npos);
}

TEST_F(WebInterfaceSessionTest, SnapshotTimingAndChangeLogs) {
  std::chrono::milliseconds delay{1};
  WebPermissionStatus accessibility = WebPermissionStatus::notGranted;
  WebInterfaceStateSource source;
  // Advancing the clock inside the read makes a snapshot last exactly the current delay. The
  // captures are by reference, so later changes to delay and accessibility take effect although
  // the source itself was copied into the session.
  source.accessibilityPermission = [&] {
    world_.scheduler().advance(delay);
    return WebPermissionState{accessibility, "Not allowed yet"};
  };
  auto session = make(Surface::settings, {}, source);
  auto perf = [&] { return log.messages("[WebInterfacePerformance]").size(); };
  auto permissions = [&] { return log.messages("[WebInterface] permission state").size(); };

  session->observedState("first");  // 1 ms, logged as the first
  EXPECT_EQ(perf(), 1u);
  // One below the limit: after the first snapshot, 99 ms is not logged and 100 ms is, so the bound
  // is inclusive.
  delay = std::chrono::milliseconds(99);
  session->observedState("second");
  EXPECT_EQ(perf(), 1u);
  delay = std::chrono::milliseconds(100);
  session->observedState("third");
  EXPECT_EQ(perf(), 2u);
  EXPECT_EQ(log.messages("[WebInterfacePerformance]").back(),
            "[WebInterfacePerformance] snapshot surface=settings reason=third durationMs=100 launchAtLoginQueried=true");

  // Three snapshots with the same permissions gave one line. Of the next two only the first
  // changes anything, so the total becomes 2 and the last line keeps the reason "granted".
  EXPECT_EQ(permissions(), 1u);
  accessibility = WebPermissionStatus::granted;
  session->observedState("granted");
  session->observedState("again");
  EXPECT_EQ(permissions(), 2u);
  EXPECT_EQ(log.messages("[WebInterface] permission state").back(),
            "[WebInterface] permission state surface=settings reason=granted accessibility=granted "
            "accessibilityLabel=Not allowed yet microphone=notDetermined");

  // Onboarding state is logged on change as well, so five snapshots have left a single line.
  // Storing version 8, equal to the current one, turns completed to true and brings the next.
  EXPECT_EQ(log.messages("[WebInterface] onboarding state").size(), 1u);
  TaskTestRuntime::defaults().set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(int64_t{8}));
  session->observedState("completed");
  EXPECT_EQ(log.messages("[WebInterface] onboarding state").back(),
            "[WebInterface] onboarding state surface=settings reason=completed storedVersion=8 currentVersion=8 "
            "completed=true");
  // The defaults are reached through a static accessor, so the key is taken out again to keep it
  // from later tests.
  TaskTestRuntime::defaults().remove(TaskTestRuntime::kOnboardingVersionKey);
}

// A lab state carried in the pushed app state: its whole record round-trips
// through the app state's JSON, and a bubble refresh logs its snapshot.
TEST_F(WebInterfaceSessionTest, ABubbleLabStateTravelsWholeAndItsRefreshIsLogged) {
  DevelopmentStreamingBubbleLabState lab;
  lab.phase = "listening";
  lab.transcriptWordCount = 12;
  lab.visibleLineCount = 2;
  lab.placement = "ne";
  lab.room = {1, 2, 3, 4};
  lab.nativePanelVisible = true;
  lab.nativeRenderRevision = 9;
  lab.activeTranscriptProviders = {"speechStreamTranscribe"};
  // The second entry sets only its first two members, so the round trip also covers one left
  // mostly at its defaults.
  lab.providerTrace = {{1, "partial", "live", 3, 120, "ne", "rendered"}, {2, "final"}};
  WebInterfaceStateSource source;
  source.developmentBubbleLab = [&] { return std::optional(lab); };
  auto session = make(Surface::settings, {}, source);

  const auto state = session->observedSharedState("developmentBubbleLabRefresh");
  ASSERT_TRUE(state->developmentBubbleLab);
  const json object = *state;
  EXPECT_EQ(object["developmentBubbleLab"]["providerTrace"].size(), 2u);
  // An optional score that was not set leaves no key, in contrast to required members, which are
  // written even at their defaults.
  EXPECT_FALSE(object["developmentBubbleLab"].contains("latestFastContinuationScore"));
  EXPECT_EQ(object.get<WebNativeAppState>(), *state);
  EXPECT_EQ(log.messages("[DevelopmentBubbleBridge]"),
            (std::vector<std::string>{"[DevelopmentBubbleBridge] stage=native_snapshot "
                                      "reason=developmentBubbleLabRefresh phase=listening words=12 lines=2 "
                                      "panelVisible=true renderRevision=9 trace=2"}));
  // The same lab state under another reason adds no line, so the reason decides and not the
  // presence of a lab.
  session->observedSharedState("refresh");
  EXPECT_EQ(log.messages("[DevelopmentBubbleBridge]").size(), 1u) << "only bubble refreshes are logged";

  // A lab state missing a required member fails the app state's read.
  json broken = object;
  broken["developmentBubbleLab"].erase("correctionRoute");
  // The type matters: the JSON library's own exceptions do not derive from std::invalid_argument,
  // so the reader has to report the missing member itself.
  EXPECT_THROW(broken.get<WebNativeAppState>(), std::invalid_argument);
}

}  // namespace
}  // namespace rz
