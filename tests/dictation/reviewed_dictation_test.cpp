// The recording review beside a speech-stream session, as the controller
// runs it, with stand-ins for the speech-stream session and the batch
// recovery: whether a review begins, the user's edits and the batch
// recovery, and the finish forms of a reviewed dictation on the virtual
// clock. The review's own rules (its callbacks, the server's phases, the
// hand-back after a batch recovery) are the review lane's
// (review_lane_test.cpp); a server-owned draft against the dictation service
// is reviewed_dictation_service_test.cpp.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dictation/DictationCompletion.h"
#include "dictation/DictationController.h"
#include "dictation/HybridAppleBridge.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/on_device_speech.h"
#include "recovery/RecoveryStorage.h"
#include "services/AppUpdateAdmission.h"
#include "speechstream/TranscriptAccumulator.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "support/silent_reviewer.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using Event = SpeechBubbleProcessingEvent;
using Kind = SpeechBubbleProcessingEvent::Kind;

constexpr const char* kSavedDraftText = "The last words aren’t final yet. Your draft is saved in History.";

using test::SilentReviewer;

// A speech-stream session whose finish answers as scripted.
class ScriptedSpeechSession final : public SpeechStreamSessionControlling {
 public:
  bool isRecoveryPending() const override { return recoveryPending; }
  platform::Task<std::string> finish() override {
    ++finishes;
    if (hangs) {
      std::function<void(std::function<void()>)> begin = [this](std::function<void()> resume) {
        held.push_back(std::move(resume));
      };
      co_await platform::awaitCallback(begin);
    }
    if (recoveryPendingAfterFinish) recoveryPending = true;
    if (fails) throw SpeechStreamSessionError::finalizationTimedOut();
    co_return transcript;
  }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  void startAudioBranchAfterUserEdit(int64_t position) override { branches.push_back(position); }
  void cancel() override {}

  std::string transcript;
  bool recoveryPending = false;
  bool recoveryPendingAfterFinish = false;
  bool fails = false;
  bool hangs = false;
  int finishes = 0;
  std::vector<int64_t> branches;
  std::vector<std::function<void()>> held;
};

class ScriptedRecovery final : public SupplementalDictationRecovering {
 public:
  std::shared_ptr<SupplementalRecoveryCapture> capture() const override { return capture_; }
  // A capture that keeps the whole recording: the recovery can take over.
  void keepsEverything() {
    capture_ = std::make_shared<SupplementalRecoveryCapture>();
    capture_->isAvailable = [] { return true; };
  }
  void takeOwnership() override {
    owns = true;
    ++takeovers;
  }
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override {}
  void cancel() override {}
  void prepareUserEdit(const std::string& source) override { calls.push_back("prepare '" + source + "'"); }
  std::optional<int64_t> userEditedDraft(const std::string& draft) override {
    calls.push_back("edited '" + draft + "'");
    return position;
  }
  bool owns = false;
  int takeovers = 0;
  std::optional<int64_t> position;
  std::vector<std::string> calls;

 private:
  std::shared_ptr<SupplementalRecoveryCapture> capture_;
};

// The recording's batch recovery is `recovery`, made by the recording start.
void recoveringWith(DictationController::Configuration& configuration, std::shared_ptr<ScriptedRecovery> recovery) {
  configuration.supplementalRecoveryFactory = [recovery](const SupplementalRecoveryContext&) { return recovery; };
}

SpeechStreamTurnCheckpoint turn(int64_t id, std::string transcript, std::string completed) {
  SpeechStreamTurnCheckpoint checkpoint;
  checkpoint.turnID = id;
  checkpoint.transcript = std::move(transcript);
  checkpoint.reviewableCompletedTranscript = std::move(completed);
  return checkpoint;
}

std::string describe(const Event& event) {
  switch (event.kind) {
    case Kind::started: return "started";
    case Kind::working: return "working " + std::to_string(event.revision);
    case Kind::refining: return "refining " + std::to_string(event.revision);
    case Kind::ready: return "ready " + std::to_string(event.revision) + (event.refined ? " refined" : "");
    case Kind::failed: return "failed " + std::to_string(event.revision);
    case Kind::ended: return "ended";
  }
  return "?";
}

class ReviewedDictationTest : public test::DictationControllerFixture {
 public:
  // A hanging session holds the finish waiting on it, and that finish holds
  // the session: letting go of the waiter ends the wait and frees both.
  void TearDown() override {
    for (const auto& stood : stoodSessions)
      if (auto session = stood.lock()) session->held.clear();
    drain();
    DictationControllerFixture::TearDown();
  }

  // A controller whose speech-stream connections never answer and whose
  // owner lets capture begin at once.
  std::shared_ptr<DictationController> make(std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                              DictationControllerConfiguration::PreparationCompletion done) {
      pendingPreparations.push_back(std::move(done));
    };
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onStateChange = [this](State state) { states.push_back(state); };
    observerOf(controller).onFailure = [this](const std::string& text) {
      failures.push_back(text);
      stateAtOutcome = states.empty() ? State::recording : states.back();
    };
    observerOf(controller).onTranscript = [this](const std::string& text) {
      transcripts.push_back(text);
      stateAtOutcome = states.empty() ? State::recording : states.back();
    };
    observerOf(controller).onRecoveryAvailable = [this](const std::string& text) { offers.push_back(text); };
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { partials.push_back(text); };
    observerOf(controller).onSpeechBubbleProcessingEvent = [this](const Event& event) { events.push_back(describe(event)); };
    return controller;
  }

  // Recording through the gesture: the review and its callbacks are the
  // controller's own; the speech-stream start-up never ends.
  std::shared_ptr<DictationController> recording(std::function<void(DictationController::Configuration&)> adjust) {
    auto controller = make(std::move(adjust));
    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    EXPECT_EQ(controller->state(), State::recording);
    return controller;
  }

  // Recording through the gesture on `session`, reviewed locally: what the
  // stream hears reaches the controller through `reports`, as a connected
  // stream's reports do. None: the start-up makes no stream.
  std::shared_ptr<DictationController> streaming(std::shared_ptr<ScriptedSpeechSession> session,
                                                 std::function<void(DictationController::Configuration&)> adjust = {}) {
    if (session) stoodSessions.push_back(session);
    auto controller = recording([&](auto& c) {
      c.dictationReviewer = std::make_shared<SilentReviewer>();
      c.speechStreamSessionFactory = [this, session](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                     DictationSpeechStreamReports made) {
        reports = std::move(made);
        return std::static_pointer_cast<SpeechStreamSessionControlling>(session);
      };
      if (adjust) adjust(c);
    });
    states.clear();
    events.clear();
    return controller;
  }

  // The stream hears `text`, and completes it as turn `id` when asked.
  void hears(const std::string& text, std::optional<int64_t> completedAs = std::nullopt) {
    reports.partial(text);
    if (completedAs) reports.checkpoint(turn(*completedAs, text, text));
    drain();
  }

  std::vector<std::string> linesSince(std::size_t mark, const std::string& prefix) {
    const auto all = diagnostics.messages(prefix);
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end());
  }


  std::shared_ptr<test::ControllerEngine> engine;
  DictationSpeechStreamReports reports;
  std::vector<DictationControllerConfiguration::PreparationCompletion> pendingPreparations;
  std::vector<std::weak_ptr<ScriptedSpeechSession>> stoodSessions;
  std::vector<State> states;
  std::vector<std::string> failures;
  std::vector<std::string> transcripts;
  std::vector<std::string> offers;
  std::vector<std::string> partials;
  std::vector<std::string> events;
  State stateAtOutcome = State::recording;
};

// ---- While the user speaks

// Whether the review exists shows in the bubble: the user's speech is the
// review's activity. Which review (a mirror of the service's draft or a
// local one) is the review lane's choice (review_lane_test.cpp).
TEST_F(ReviewedDictationTest, AReviewBeginsOnlyForAServerOwnedDraftOrAConfiguredReviewer) {
  struct Case {
    const char* name;
    bool serverOwned;
    bool reviewer;
    bool review;
  };
  const std::vector<Case> cases = {
      {"neither", false, false, false},
      {"a reviewer", false, true, true},
      {"server-owned", true, false, true},
      {"server-owned with a reviewer", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    auto controller = recording([&](auto& configuration) {
      configuration.serverOwnedDictation = c.serverOwned;
      if (c.reviewer) configuration.dictationReviewer = std::make_shared<SilentReviewer>();
      configuration.speechStreamSessionFactory = [this](uint64_t, std::shared_ptr<SpeechStreamAudioInput>,
                                                        DictationSpeechStreamReports made) {
        reports = std::move(made);
        return std::static_pointer_cast<SpeechStreamSessionControlling>(std::make_shared<ScriptedSpeechSession>());
      };
    });
    ASSERT_EQ(events, std::vector<std::string>{"started"});
    // The user starts to speak.
    SpeechStreamTranscriptObservation speech;
    speech.eventType = "speechStart";
    reports.observation(speech);
    hears("hello there");
    // Without a review the events change nothing beyond the bubble's start.
    if (c.review) {
      EXPECT_EQ(events.at(1), "working 0");
    } else {
      EXPECT_EQ(events, std::vector<std::string>{"started"});
    }
    controller->cleanUp();
  }
}

// ---- The finish

TEST_F(ReviewedDictationTest, ANormalStopWaitsForTheFinalTranscriptOrFailsWithTheSavedDraftOnce) {
  struct Case {
    const char* name;
    bool session;
    bool fails;
    bool recoveryPendingAfter;
    std::string transcript;
    std::optional<std::string> deferredReason;  // none: delivered
  };
  const std::vector<Case> cases = {
      {"the final transcript", true, false, false, "hello there", std::nullopt},
      {"the session's finish fails", true, true, false, "", "provider_failure"},
      {"no session", false, false, false, "", "provider_failure"},
      {"a reconnect is still pending", true, false, true, "hello there", "unsettled_draft"},
      {"an empty final transcript", true, false, false, "  ", "unsettled_draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures.clear();
    transcripts.clear();
    auto session = std::make_shared<ScriptedSpeechSession>();
    session->fails = c.fails;
    session->recoveryPendingAfterFinish = c.recoveryPendingAfter;
    session->transcript = c.transcript;
    auto controller = streaming(c.session ? session : nullptr);
    if (c.session) hears("hello");
    const std::string id = std::to_string(controller->currentSessionID());
    const auto mark = diagnostics.messages("[SpeechFinish]").size();

    controller->start(DictationAttempt::startedWithoutGesture());
    EXPECT_EQ(controller->state(), State::finishing);
    drain();

    std::vector<std::string> expected{"[SpeechFinish] phase=waiting session=" + id +
                                      " reason=finish_waiting_for_coverage newReview=false"};
    if (c.deferredReason) {
      expected.push_back("[SpeechFinish] phase=deferred session=" + id + " reason=" + *c.deferredReason +
                         " partialDelivered=false");
      EXPECT_EQ(failures, std::vector<std::string>{kSavedDraftText});
      EXPECT_TRUE(transcripts.empty());
    } else {
      expected.push_back("[SpeechFinish] phase=recognized session=" + id +
                         " reason=terminal_receipt elapsedMs=0 newReview=false");
      EXPECT_EQ(transcripts, std::vector<std::string>{"hello there"});
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(diagnostics.messages("[TranscriptCleanup]").back().find("source=dictation_recognition_complete") !=
                    std::string::npos,
                true);
    }
    EXPECT_EQ(linesSince(mark, "[SpeechFinish]"), expected);
    EXPECT_EQ(stateAtOutcome, State::idle) << "the owner sees idle before the outcome";
    EXPECT_EQ(controller->state(), State::idle);
  }
}

TEST_F(ReviewedDictationTest, ANormalStopThatCannotSettleKeepsAWholeRecordingForRetryInsteadOfFailing) {
  struct Case {
    const char* name;
    bool fails;
    bool recoveryPendingAfter;
    std::string deferredReason;
  };
  const Case cases[] = {
      {"the service is lost during the finish", true, false, "provider_failure"},
      {"a reconnect is still pending", false, true, "unsettled_draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failures.clear();
    transcripts.clear();
    offers.clear();
    auto session = std::make_shared<ScriptedSpeechSession>();
    session->fails = c.fails;
    session->recoveryPendingAfterFinish = c.recoveryPendingAfter;
    session->transcript = "hello there";
    auto recovery = std::make_shared<ScriptedRecovery>();
    recovery->keepsEverything();
    auto controller = streaming(session, [&](auto& configuration) { recoveringWith(configuration, recovery); });
    hears("hello");
    const std::string id = std::to_string(controller->currentSessionID());

    controller->start(DictationAttempt::startedWithoutGesture());
    drain();

    EXPECT_EQ(diagnostics.messages("[SpeechFinish] phase=deferred session=" + id + " reason=" + c.deferredReason +
                                   " partialDelivered=false")
                  .size(),
              1u);
    EXPECT_TRUE(failures.empty()) << failures.front();
    EXPECT_TRUE(transcripts.empty());
    EXPECT_EQ(recovery->takeovers, 1);
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    EXPECT_EQ(offers, std::vector<std::string>{"Your recording is saved. Try again when you\u2019re ready, or choose "
                                               "Discard."});
    controller->cleanUp();
    drain();
  }
}

TEST_F(ReviewedDictationTest, ASessionThatFailsDuringANormalStopEndsItWithTheSavedDraftOnce) {
  struct Case {
    const char* name;
    // The stream the recording runs on; none: its connection, still
    // starting at the stop, fails and so does every retry.
    bool stream;
    // What the stream reports while the stop waits.
    SpeechStreamSessionError (*reported)() = SpeechStreamSessionError::notConfigured;
  };
  for (const auto& c : std::vector<Case>{{"the start-up fails", false},
                                         {"the stream fails", true},
                                         // The stop ends as failed first; the update gate is not touched.
                                         {"the stream says an update is required", true,
                                          SpeechStreamSessionError::updateRequired}}) {
    SCOPED_TRACE(c.name);
    AppUpdateAdmission::shared().requiresUpdate = false;
    failures.clear();
    transcripts.clear();
    pendingPreparations.clear();
    std::shared_ptr<ScriptedSpeechSession> session;
    std::shared_ptr<DictationController> controller;
    if (c.stream) {
      session = std::make_shared<ScriptedSpeechSession>();
      session->hangs = true;  // the stream's own end never comes
      controller = streaming(session);
      hears("hello there");
    } else {
      controller = recording([](auto& configuration) {
        configuration.dictationReviewer = std::make_shared<SilentReviewer>();
      });
    }
    const std::string id = std::to_string(controller->currentSessionID());
    controller->start(DictationAttempt::startedWithoutGesture());
    ASSERT_EQ(controller->state(), State::finishing);
    const auto mark = diagnostics.messages("[SpeechFinish]").size();
    if (c.stream) {
      // The stream reports its failure while the stop waits for its end, and
      // once more.
      for (int i = 0; i < 2; ++i) reports.failure(c.reported());
      drain();
      session->fails = true;
      for (auto& resume : std::exchange(session->held, {})) resume();
      drain();
    } else {
      // The session's connection fails while the stop waits for its start-up.
      ASSERT_FALSE(pendingPreparations.empty());
      auto done = std::move(pendingPreparations.front());
      pendingPreparations.clear();
      done(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
      drain();
      for (int i = 0; i < 10 && !pendingPreparations.empty(); ++i) {
        // A retry of the recovering session fails the same way.
        auto again = std::move(pendingPreparations.front());
        pendingPreparations.erase(pendingPreparations.begin());
        again(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
        advance(1s);
      }
    }
    EXPECT_EQ(failures, std::vector<std::string>{kSavedDraftText});
    EXPECT_EQ(linesSince(mark, "[SpeechFinish]"),
              std::vector<std::string>{"[SpeechFinish] phase=deferred session=" + id +
                                       " reason=provider_failure partialDelivered=false"});
    EXPECT_EQ(controller->state(), State::idle);
    EXPECT_TRUE(transcripts.empty());
    EXPECT_FALSE(AppUpdateAdmission::shared().requiresUpdate);
    EXPECT_TRUE(diagnostics.messages("[AppUpdateRequired]").empty());
    controller->cleanUp();
    drain();
  }
}

TEST_F(ReviewedDictationTest, AStreamThatFailsWhileRecordingHandsTheRecordingToTheBatchRecoveryOnce) {
  struct Case {
    const char* name;
    SpeechStreamSessionError error;
    std::size_t attempts;  // the first and each reconnect
  };
  const Case cases[] = {
      // Refused at once: the first attempt gives up inside the start-up.
      {"refused", SpeechStreamSessionError::notConfigured(), 1},
      // A lost connection is retried twice before the session gives up.
      {"lost", SpeechStreamSessionError::handshakeTimedOut(), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pendingPreparations.clear();
    auto recovery = std::make_shared<ScriptedRecovery>();
    recovery->keepsEverything();
    auto controller = recording([&](auto& configuration) {
      configuration.dictationReviewer = std::make_shared<SilentReviewer>();
      recoveringWith(configuration, recovery);
    });
    const auto mark = diagnostics.messages("[PrimarySpeechRecovery]").size();
    std::size_t attempts = 0;
    for (int i = 0; i < 10 && !pendingPreparations.empty(); ++i) {
      auto done = std::move(pendingPreparations.front());
      pendingPreparations.erase(pendingPreparations.begin());
      ++attempts;
      done(nullptr, std::make_exception_ptr(c.error));
      advance(1s);
    }
    EXPECT_EQ(attempts, c.attempts);
    std::vector<std::string> takeoverLines;
    for (const auto& line : linesSince(mark, "[PrimarySpeechRecovery]"))
      if (line.find(" phase=takeover ") != std::string::npos) takeoverLines.push_back(line);
    EXPECT_EQ(takeoverLines, std::vector<std::string>{"[PrimarySpeechRecovery] session=" +
                                                      std::to_string(controller->currentSessionID()) +
                                                      " phase=takeover preserved=true isRecording=true "
                                                      "partialDelivered=false"});
    EXPECT_EQ(recovery->takeovers, 1);
    EXPECT_EQ(controller->state(), State::recording) << "the user keeps dictating";
    EXPECT_TRUE(failures.empty());
    controller->cleanUp();
    drain();
  }
}

TEST_F(ReviewedDictationTest, AHistoryOnlyStopDeliversTheReviewsTextAtItsShortDeadline) {
  auto session = std::make_shared<ScriptedSpeechSession>();
  session->hangs = true;  // the stream never ends: the deadline decides
  auto controller = streaming(session);
  hears("hello there", 1);
  const std::string shown = "hello there";

  controller->finishRecording(true);
  advance(199ms);
  EXPECT_TRUE(transcripts.empty());
  EXPECT_EQ(session->finishes, 1) << "the drain ends the stream beside the wait";
  advance(1ms);
  EXPECT_EQ(transcripts, std::vector<std::string>{shown});
  EXPECT_EQ(stateAtOutcome, State::idle);
  EXPECT_NE(diagnostics.messages("[TranscriptCleanup]").back().find("source=dictation_history_snapshot"),
            std::string::npos);
}

// The user closes into the history while the words on screen are still a
// partial the review has not taken (or the backup's, while the service is
// away): the close keeps those words, and never ends as "no speech".
TEST_F(ReviewedDictationTest, AHistoryOnlyStopKeepsTheWordsShownWhenTheReviewHoldsNoneYet) {
  struct Case {
    const char* name;
    std::string shown;  // the partial on screen at the stop
    std::vector<std::string> transcripts;
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases{
      {"a partial on screen", "hello team", {"hello team"}, {}},
      // Nothing was on screen: nothing to keep, and nothing was heard.
      {"nothing on screen", "", {}, {DictationCompletion::kNoSpeechText}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts.clear();
    failures.clear();
    auto session = std::make_shared<ScriptedSpeechSession>();
    session->hangs = true;
    auto controller = streaming(session);
    if (!c.shown.empty()) hears(c.shown);

    controller->finishRecording(true);
    advance(200ms);
    EXPECT_EQ(transcripts, c.transcripts);
    EXPECT_EQ(failures, c.failures);
    EXPECT_EQ(controller->state(), State::idle);
    controller->cleanUp();
    drain();
  }
}

TEST_F(ReviewedDictationTest, AFeedbackStopWaitsForCoverageThenKeepsTheRecordingForRetry) {
  for (const bool transcriber : {false, true}) {
    SCOPED_TRACE(transcriber ? "with an interrupted-recording transcriber" : "without one");
    offers.clear();
    auto session = std::make_shared<ScriptedSpeechSession>();
    session->recoveryPending = true;  // a reconnect that never catches up
    session->hangs = true;
    // A draft that has nothing to hand over while the stream's own recovery
    // is still pending.
    auto controller = streaming(session, [&](auto& c) {
      if (transcriber)
        c.interruptedBatchTranscribe = [](std::vector<uint8_t>, DictationControllerConfiguration::TextCompletion) {};
    });
    hears("hello");
    const auto mark = diagnostics.messages("[DictationCorrection]").size();

    controller->beginFinishForFeedback();
    ASSERT_EQ(controller->state(), State::finishing);
    advance(9400ms);
    EXPECT_EQ(controller->state(), State::finishing);
    EXPECT_EQ(linesSince(mark, "[DictationCorrection]"),
              std::vector<std::string>{"[DictationCorrection] phase=finish_waiting_for_coverage newReview=false"})
        << "written once, not on every check";
    advance(100ms);
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    // With a transcriber the offer becomes the terminal failure, which a
    // feedback finish holds back with its audio.
    EXPECT_EQ(offers.size(), transcriber ? 0u : 1u);
    EXPECT_TRUE(transcripts.empty());
    EXPECT_EQ(linesSince(mark, "[DictationCorrection]"),
              (std::vector<std::string>{
                  "[DictationCorrection] phase=finish_waiting_for_coverage newReview=false",
                  std::string("[DictationCorrection] phase=delivery_deferred recoveryPending=true "
                              "manualRecoveryOffered=") +
                      (transcriber ? "false" : "true")}));
    // The finish no longer waits on the stream: its late answer changes
    // nothing.
    ASSERT_EQ(session->held.size(), 1u);
    session->transcript = "hello there";
    const auto finished = diagnostics.messages("[SpeechStream]").size();
    for (auto& resume : std::exchange(session->held, {})) resume();
    drain();
    for (const auto& line : linesSince(finished, "[SpeechStream]"))
      EXPECT_EQ(line.find("phase=finalized"), std::string::npos) << line;
    EXPECT_TRUE(transcripts.empty());
    EXPECT_EQ(controller->state(), State::recoveryAvailable);
    EXPECT_EQ(offers.size(), transcriber ? 0u : 1u);
    controller->cleanUp();
  }
}

TEST_F(ReviewedDictationTest, AFeedbackStopDeliversTheReviewedTextOnceTheStreamEnded) {
  auto session = std::make_shared<ScriptedSpeechSession>();
  session->transcript = "hello there";
  auto controller = streaming(session);
  hears("hello there", 1);
  const auto mark = diagnostics.messages("[DictationCorrection]").size();
  controller->beginFinishForFeedback();
  advance(399ms);
  EXPECT_TRUE(transcripts.empty());
  advance(1ms);
  EXPECT_EQ(linesSince(mark, "[DictationCorrection]"),
            std::vector<std::string>{"[DictationCorrection] phase=delivery_selected recoveryPending=false newReview=false"});
  EXPECT_EQ(transcripts.size(), 1u);
  EXPECT_NE(diagnostics.messages("[TranscriptCleanup]").back().find("source=dictation_reviewed_best_ready"),
            std::string::npos);
  EXPECT_EQ(stateAtOutcome, State::idle);
}

TEST_F(ReviewedDictationTest, TheFinishWaitsAreTimedOnTheClockTheControllerIsGiven) {
  struct Case {
    const char* name;
    bool hangs;  // the stream never ends: the deadline decides
    std::function<void(DictationController&)> stop;
    platform::Duration due;
  };
  for (const auto& c : std::vector<Case>{
           {"history only", true, [](DictationController& controller) { controller.finishRecording(true); }, 200ms},
           {"feedback", false, [](DictationController& controller) { controller.beginFinishForFeedback(); }, 400ms},
       }) {
    SCOPED_TRACE(c.name);
    transcripts.clear();
    onOtherTime = true;
    auto session = std::make_shared<ScriptedSpeechSession>();
    session->hangs = c.hangs;
    session->transcript = "hello there";
    auto controller = streaming(session);
    hears("hello there", 1);
    c.stop(*controller);
    advance(10s);  // the process's time
    EXPECT_TRUE(transcripts.empty());
    otherTime.advance(c.due - 1ms, [this] { drain(); });
    EXPECT_TRUE(transcripts.empty());
    otherTime.advance(1ms, [this] { drain(); });
    EXPECT_EQ(transcripts.size(), 1u);
    controller->cleanUp();
    drain();
  }
}

TEST_F(ReviewedDictationTest, AStopClosesEmptyOnlyWhenTheOnDeviceLaneListenedAndHeardNothing) {
  struct Case {
    const char* name;
    bool analyzerAvailable;
    std::optional<platform::OnDeviceSpeechFailure> startFailure;
    std::optional<std::string> heard;  // an on-device partial before the stop
    bool closesEmpty;
  };
  const std::vector<Case> cases = {
      {"the on-device lane ran and heard nothing", true, std::nullopt, std::nullopt, true},
      // Silence of a lane that never listened proves nothing: the stop waits
      // for the session's final transcript.
      {"no on-device lane", false, std::nullopt, std::nullopt, false},
      {"the on-device lane failed to start", true, platform::OnDeviceSpeechFailure::localeUnavailable, std::nullopt,
       false},
      {"the on-device lane heard a word", true, std::nullopt, std::string("hello"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transcripts.clear();
    failures.clear();
    platform::OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = c.analyzerAvailable;
    settings.analyzerSampleRate = 48000;
    settings.startFailure = c.startFailure;
    if (c.heard) settings.partials = {{0, *c.heard, false}};
    desktop.onDeviceSpeech().configure(settings);
    const auto earlier = desktop.onDeviceSpeech().latestAnalysis();
    auto controller = recording([&](auto& configuration) {
      configuration.dictationReviewer = std::make_shared<SilentReviewer>();
      configuration.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
      configuration.appleSpeechPreparationFactory = appleSpeechPreparation({desktop.onDeviceSpeech(), platform::MainLoop::shared(), platform::Runtime::clock()});
      configuration.onDeviceSpeech = &desktop.onDeviceSpeech();
    });
    advance(10ms);
    const auto analysis = desktop.onDeviceSpeech().latestAnalysis();
    ASSERT_EQ(analysis != earlier, c.analyzerAvailable && !c.startFailure) << "the recording's own analyzer runs";
    if (c.heard) {
      // The microphone's audio reaches the analyzer, which hears the word.
      ASSERT_GT(engine->render(4), 0u);
      ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return analysis->receivedBuffers() > 0; },
                                                        std::chrono::seconds(5)));
      analysis->drain();
      drain();
    }
    const std::string id = std::to_string(controller->currentSessionID());
    const auto mark = diagnostics.messages("[SpeechFinish]").size();
    states.clear();

    controller->start(DictationAttempt::startedWithoutGesture());
    drain();
    if (c.closesEmpty) {
      EXPECT_EQ(linesSince(mark, "[SpeechFinish]"),
                std::vector<std::string>{"[SpeechFinish] phase=closed_empty session=" + id +
                                         " reason=no_apple_word newReview=false"});
      EXPECT_EQ(states, (std::vector<State>{State::finishing, State::idle}));
      EXPECT_EQ(transcripts, std::vector<std::string>{""});
      EXPECT_EQ(stateAtOutcome, State::idle);
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_EQ(linesSince(mark, "[SpeechFinish]"),
                std::vector<std::string>{"[SpeechFinish] phase=waiting session=" + id +
                                         " reason=finish_waiting_for_coverage newReview=false"});
      EXPECT_EQ(controller->state(), State::finishing);
      EXPECT_TRUE(transcripts.empty());
      controller->cleanUp();
    }
  }
}

TEST_F(ReviewedDictationTest, UserEditsReachTheBatchRecoveryAndOneAudioPositionStartsOneBranch) {
  auto session = std::make_shared<ScriptedSpeechSession>();
  auto recovery = std::make_shared<ScriptedRecovery>();
  std::optional<uint64_t> undoID;
  std::optional<std::string> redoID;
  auto controller = streaming(session, [&](auto& c) { recoveringWith(c, recovery); });
  observerOf(controller).onCorrectionUndoOffer = [&](const CorrectionUndoOffer* offer) {
    if (offer) undoID = offer->correction.id;
    return true;
  };
  observerOf(controller).onRedoOffer = [&](const DraftRedoOffer* offer) {
    redoID = offer ? std::optional<std::string>(offer->id) : std::nullopt;
    return true;
  };
  const std::string id = std::to_string(controller->currentSessionID());
  // A local draft with an undo step: the edit the user makes.
  hears("hello there", 1);
  reports.partial("hello there friend");
  reports.checkpoint(turn(2, "friend", "hello there friend"));
  drain();
  ASSERT_TRUE(undoID);

  // Not owning the presentation: the recovery hears of the edit, no branch.
  ASSERT_TRUE(controller->draftEdits().undoCorrection(*undoID, 0));
  ASSERT_EQ(recovery->calls.size(), 2u);
  EXPECT_EQ(recovery->calls[0], "prepare 'hello there friend'");
  EXPECT_EQ(recovery->calls[1], "edited 'hello there'");
  EXPECT_TRUE(session->branches.empty());

  // Owning it, with a position: the transcripts heard so far no longer
  // count and the session hears the audio again from there; the same
  // position a second time starts nothing.
  recovery->owns = true;
  recovery->position = 9600;
  ASSERT_TRUE(redoID);
  ASSERT_TRUE(controller->draftEdits().redoLastChange(*redoID));
  EXPECT_EQ(session->branches, std::vector<int64_t>{9600});
  // The audio heard again completes a turn of its own: it advances from
  // nothing, where the text heard before the branch would have held it back.
  const auto mark = diagnostics.messages("[").size();
  reports.checkpoint(turn(3, "friend", "friend"));
  drain();
  const auto lines = linesSince(mark, "[");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[DictationBackupRecovery] session=" + id +
                           " phase=primary_completion_deferred reason=primary_turn_pending"),
            1);
  for (const auto& line : lines) EXPECT_EQ(line.find("phase=checkpoint_deferred"), std::string::npos) << line;
  ASSERT_TRUE(controller->draftEdits().undoCorrection(*undoID, 0));
  EXPECT_EQ(session->branches, std::vector<int64_t>{9600});
  recovery->position = 12800;
  ASSERT_TRUE(redoID);
  ASSERT_TRUE(controller->draftEdits().redoLastChange(*redoID));
  EXPECT_EQ(session->branches, (std::vector<int64_t>{9600, 12800}));
  controller->cleanUp();
}

}  // namespace
}  // namespace rz
