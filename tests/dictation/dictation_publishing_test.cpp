// What the dictation controller observes and publishes: every state
// assignment, start-up latency lines, the speech bubble's processing
// session, and the feedback trace with the event history's dictated text.

#include <gtest/gtest.h>

#include <cmath>

#include "dictation/DictationController.h"
#include "foundation/DictationLatencyTrace.h"
#include "foundation/captured_diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "support/dictation_controller_fixture.h"
#include "services/AppUpdateAdmission.h"
#include "support/dictation_controller_access.h"

namespace rz {
namespace {

using State = DictationController::State;

std::vector<std::string> kinds(DictationFeedbackTrace& trace) {
  std::vector<std::string> names;
  for (const auto& event : trace.snapshot().events) names.push_back(event.kind);
  return names;
}

std::vector<DictationFeedbackTraceEvent> eventsOf(DictationFeedbackTrace& trace, const std::string& kind) {
  std::vector<DictationFeedbackTraceEvent> matching;
  for (auto& event : trace.snapshot().events)
    if (event.kind == kind) matching.push_back({event.kind, event.fields});  // when is not compared
  return matching;
}

class DictationPublishingTest : public test::DictationControllerFixture {
 protected:
  std::shared_ptr<DictationController> make(DevelopmentTranscriptionProvider provider =
                                                DevelopmentTranscriptionProvider::speechStreamTranscribe) {
    DictationController::Configuration configuration;
    configuration.transcriptionProvider = provider;
    auto controller = makeController(std::move(configuration));
    observerOf(controller).onSpeechBubbleProcessingEvent = [this](const SpeechBubbleProcessingEvent& event) {
      bubble.push_back(event);
    };
    return controller;
  }

  std::vector<SpeechBubbleProcessingEvent> bubble;
};

TEST_F(DictationPublishingTest, TheObserverRunsForEveryAssignmentInItsOrder) {
  auto controller = make();
  std::vector<std::string> seen;
  observerOf(controller).onStateChange = [&](State state) {
    // By the callback the trace entry, the line and any end of processing
    // are done, and a start of processing is still to come.
    const auto trace = eventsOf(*controller->feedbackTrace(), "recording_state");
    seen.push_back(DictationController::stateName(state) + " trace=" + trace.back().fields.at("state") +
                   " lines=" + std::to_string(diagnostics.messages("[DictationState]").size()) +
                   " bubble=" + std::to_string(bubble.size()));
  };
  controller->setState(State::idle);
  controller->setState(State::recording);
  controller->setState(State::recording);
  controller->setState(State::finishing);
  EXPECT_EQ(seen, (std::vector<std::string>{"idle trace=idle lines=1 bubble=0",
                                            "recording trace=recording lines=2 bubble=0",
                                            "recording trace=recording lines=3 bubble=1",
                                            "finishing trace=finishing lines=4 bubble=2"}));
  EXPECT_EQ(diagnostics.messages("[DictationState]"),
            (std::vector<std::string>{"[DictationState] previous=idle next=idle",
                                      "[DictationState] previous=idle next=recording",
                                      "[DictationState] previous=recording next=recording",
                                      "[DictationState] previous=recording next=finishing"}));
  const uint64_t session = controller->currentSessionID();
  EXPECT_EQ(bubble, (std::vector<SpeechBubbleProcessingEvent>{SpeechBubbleProcessingEvent::started(session),
                                                               SpeechBubbleProcessingEvent::ended(session)}));
}

TEST_F(DictationPublishingTest, ProcessingIsOpenedOnlyForTheSpeechStreamAndEndedOnce) {
  struct Case {
    DevelopmentTranscriptionProvider provider;
    std::size_t events;
  };
  for (const auto& c : std::vector<Case>{{DevelopmentTranscriptionProvider::speechStreamTranscribe, 2},
                                         {DevelopmentTranscriptionProvider::alternateSpeech, 0},
                                         {DevelopmentTranscriptionProvider::appleSpeechAnalyzer, 0}}) {
    bubble.clear();
    auto controller = make(c.provider);
    controller->setState(State::recording);
    DictationControllerTestAccess::beginSpeechBubbleProcessingIfNeeded(*controller);  // already open: nothing
    const uint64_t session = controller->currentSessionID();
    controller->cleanUp();
    DictationControllerTestAccess::endSpeechBubbleProcessing(*controller);  // nothing open: nothing sent
    ASSERT_EQ(bubble.size(), c.events) << developmentTranscriptionProviderName(c.provider);
    if (c.events) {
      EXPECT_EQ(bubble[0], SpeechBubbleProcessingEvent::started(session));
      EXPECT_EQ(bubble[1], SpeechBubbleProcessingEvent::ended(session));
    }
    EXPECT_FALSE(DictationControllerTestAccess::speechBubbleProcessing(*controller).session());
  }
}

class OwningRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return owns; }
  void stopMonitoring() override {}
  void cancel() override {}
  bool owns = true;
};

TEST_F(DictationPublishingTest, ARecoveryThatOwnsThePresentationKeepsProcessingClosed) {
  auto controller = make();
  auto recovery = std::make_shared<OwningRecovery>();
  DictationControllerTestAccess::setSupplementalRecovery(*controller, recovery);
  controller->setState(State::recording);
  EXPECT_TRUE(bubble.empty());
  recovery->owns = false;
  DictationControllerTestAccess::beginSpeechBubbleProcessingIfNeeded(*controller);
  EXPECT_EQ(bubble, std::vector<SpeechBubbleProcessingEvent>{
                        SpeechBubbleProcessingEvent::started(controller->currentSessionID())});
}

TEST_F(DictationPublishingTest, LatencyLinesOnlyBetweenAStartAndItsCleanUp) {
  auto controller = make();
  auto trace = std::make_shared<DictationLatencyTrace>(platform::Runtime::clock());
  std::vector<DictationLatencyTrace::Stage> marks;
  // No trace, no start: nothing
  DictationControllerTestAccess::recordStartupPhase(*controller, "audio_capture_started");
  controller->recordStartupUIApplied(State::recording);
  EXPECT_TRUE(diagnostics.messages("[DictationLatency]").empty());

  const double requestedAt = platform::Runtime::clock().referenceDateSeconds();
  controller->toggle(requestedAt, std::string("abcd1234"), trace);
  time->advance(std::chrono::microseconds(42'600));  // truncated to 42
  for (State state : {State::idle, State::requestingPermission, State::recording, State::finishing,
                      State::recovering, State::recoveryAvailable})
    controller->recordStartupUIApplied(state);
  DictationControllerTestAccess::recordStartupPhase(*controller, "audio_capture_started",
                                                    std::string("route=built_in"));
  controller->cleanUp();
  DictationControllerTestAccess::recordStartupPhase(*controller, "after_clean_up");

  EXPECT_EQ(diagnostics.messages("[DictationLatency]"),
            (std::vector<std::string>{
                "[DictationLatency] attempt=abcd1234 phase=state_changed elapsedMilliseconds=0 state=requestingPermission",
                "[DictationLatency] attempt=abcd1234 phase=ui_applied elapsedMilliseconds=42 state=requestingPermission",
                "[DictationLatency] attempt=abcd1234 phase=ui_applied elapsedMilliseconds=42 state=recording",
                "[DictationLatency] attempt=abcd1234 phase=audio_capture_started elapsedMilliseconds=42 route=built_in",
                "[DictationLatency] attempt=abcd1234 phase=state_changed elapsedMilliseconds=42 state=idle"}));
  for (const auto& event : diagnostics.events("[DictationLatency]")) EXPECT_EQ(event.metadata.at("trace"), trace->id());
  EXPECT_EQ(diagnostics.events("[DictationLatency]")[1].metadata.at("elapsedMilliseconds"), "42");
}

TEST_F(DictationPublishingTest, SpeechEvidenceIsWrittenOncePerTraceFromTheThreshold) {
  auto controller = make();
  std::vector<double> levels;
  observerOf(controller).onAudioLevel = [&](double level) { levels.push_back(level); };
  const uint64_t session = controller->currentSessionID();
  for (double level : {0.0, 0.179, -1.0, std::nan("")})
    DictationControllerTestAccess::publishFeedbackAudioLevel(*controller, level, session);
  EXPECT_TRUE(eventsOf(*controller->feedbackTrace(), "speech_evidence").empty());
  for (double level : {0.18, 0.9, 1.0})
    DictationControllerTestAccess::publishFeedbackAudioLevel(*controller, level, session);
  // A stale session: dropped, no callback
  DictationControllerTestAccess::publishFeedbackAudioLevel(*controller, 1.0, session + 1);
  EXPECT_EQ(eventsOf(*controller->feedbackTrace(), "speech_evidence").size(), 1u);
  EXPECT_EQ(eventsOf(*controller->feedbackTrace(), "speech_evidence")[0].fields,
            (std::map<std::string, std::string>{{"above_threshold", "true"}}));
  EXPECT_EQ(levels.size(), 7u);
  EXPECT_EQ(levels[1], 0.179);

  // The trace that heard speech becomes the previous one; a quiet one does not.
  auto loud = controller->feedbackTrace();
  DictationControllerTestAccess::beginFeedbackRecordingTrace(*controller);
  EXPECT_EQ(DictationControllerTestAccess::previousFeedbackTrace(*controller), loud);
  EXPECT_NE(controller->feedbackTrace(), loud);
  DictationControllerTestAccess::beginFeedbackRecordingTrace(*controller);
  EXPECT_EQ(DictationControllerTestAccess::previousFeedbackTrace(*controller), loud);
}

TEST_F(DictationPublishingTest, AResumedOriginalTraceIsAdoptedAndNeverMadePrevious) {
  auto controller = make();
  auto original = std::make_shared<DictationFeedbackTrace>(DictationFeedbackPublisher::kTraceMaximumBytes, nullptr);
  controller->setFeedbackTraceForResumedOriginal(original);
  DictationControllerTestAccess::beginFeedbackRecordingTrace(*controller);
  EXPECT_EQ(controller->feedbackTrace(), original);
  EXPECT_FALSE(DictationControllerTestAccess::feedbackTraceForResumedOriginal(*controller));
  DictationControllerTestAccess::publishFeedbackAudioLevel(*controller, 0.5, controller->currentSessionID());
  // Assigning the same trace again keeps it out of the previous slot.
  DictationControllerTestAccess::setFeedbackTrace(*controller, original);
  EXPECT_FALSE(DictationControllerTestAccess::previousFeedbackTrace(*controller));
  DictationControllerTestAccess::beginFeedbackRecordingTrace(*controller);
  EXPECT_EQ(DictationControllerTestAccess::previousFeedbackTrace(*controller), original);
}

TEST_F(DictationPublishingTest, TextIsPresentedForItsDestination) {
  struct Case {
    TranscriptDestination destination;
    std::string text;
    std::string presented;
    std::optional<std::string> removed;
  };
  for (const auto& c : std::vector<Case>{
           {TranscriptDestination::search, "weather today?", "weather today", "1"},
           {TranscriptDestination::search, "  what is this?!… \n", "what is this", "7"},
           {TranscriptDestination::search, "plain words", "plain words", std::nullopt},
           {TranscriptDestination::search, "caf\xC3\xA9.", "caf\xC3\xA9", "1"},
           {TranscriptDestination::search, "bad \xFF\xFE.", "bad \xFF\xFE", "1"},
           {TranscriptDestination::prose, "Hello there.", "Hello there.", std::nullopt},
       }) {
    auto controller = make();
    controller->toggle(std::nullopt, std::nullopt, nullptr, c.destination);
    std::vector<std::string> partials;
    observerOf(controller).onPartialTranscript = [&](const std::string& text) { partials.push_back(text); };
    DictationControllerTestAccess::publishFeedbackObservedPartial(*controller, c.text, LocalRecordingSource::unknown,
                                                                  "provider_partial");
    EXPECT_EQ(partials, std::vector<std::string>{c.presented}) << c.text;
    auto& trace = *controller->feedbackTrace();
    std::vector<std::string> expectedKinds;
    for (const auto& kind : kinds(trace))
      if (kind != "recording_state") expectedKinds.push_back(kind);
    if (c.removed) {
      EXPECT_EQ(expectedKinds, (std::vector<std::string>{"destination_formatting", "presentation"})) << c.text;
      EXPECT_EQ(eventsOf(trace, "destination_formatting")[0].fields,
                (std::map<std::string, std::string>{{"action", "removed_search_suffix"},
                                                    {"destination", "search"},
                                                    {"phase", "partial"},
                                                    {"removed", *c.removed}}));
    } else {
      EXPECT_EQ(expectedKinds, std::vector<std::string>{"presentation"}) << c.text;
    }
    EXPECT_EQ(eventsOf(trace, "presentation")[0].fields.at("text"), c.presented);
  }
  EXPECT_EQ(diagnostics.messages("[TranscriptPunctuation]").size(), 4u);
  EXPECT_EQ(diagnostics.messages("[TranscriptPunctuation]")[0],
            "[TranscriptPunctuation] destination=search phase=partial action=removed_search_suffix removed=1");
}

TEST_F(DictationPublishingTest, AFullTraceDropsAndCountsWhatNoLongerFits) {
  auto controller = make();
  // Room for one small entry (compressed, plus its overhead) only.
  DictationControllerTestAccess::setFeedbackTrace(*controller, std::make_shared<DictationFeedbackTrace>(256, nullptr));
  std::vector<std::string> partials;
  observerOf(controller).onPartialTranscript = [&](const std::string& text) { partials.push_back(text); };
  const std::string huge(1 << 20, 'a');
  DictationControllerTestAccess::publishFeedbackObservedPartial(*controller, "ok", std::nullopt, "provider_partial");
  DictationControllerTestAccess::publishFeedbackObservedPartial(*controller, huge + ".", std::nullopt,
                                                                "provider_partial");
  DictationControllerTestAccess::publishFeedbackObservedFinal(*controller, huge);
  // The owner still hears every text in full.
  ASSERT_EQ(partials.size(), 2u);
  EXPECT_EQ(partials[1].size(), huge.size() + 1);
  const auto snapshot = controller->feedbackTrace()->snapshot();
  ASSERT_EQ(snapshot.events.size(), 1u);
  EXPECT_EQ(snapshot.events[0].fields.at("text"), "ok");
  EXPECT_EQ(snapshot.droppedEventCount, 2);
}

TEST_F(DictationPublishingTest, APartialWithASourceIsPresentedInsideItsOrigin) {
  using Origin = LocalRecordingTrace::PresentationOrigin;
  auto controller = make();
  std::vector<std::optional<Origin>> seen;
  observerOf(controller).onPartialTranscript = [&](const std::string&) { seen.push_back(LocalRecordingTrace::presentationOrigin()); };
  const Origin outer{LocalRecordingSource::user, "outer", std::string("r1")};
  {
    LocalRecordingTrace::PresentationOriginScope scope(outer);
    DictationControllerTestAccess::publishFeedbackObservedPartial(
        *controller, "one", LocalRecordingSource::primaryRecognizer, "provider_partial");
    DictationControllerTestAccess::publishFeedbackObservedPartial(*controller, "two", std::nullopt, "provider_partial");
    EXPECT_EQ(LocalRecordingTrace::presentationOrigin(), std::optional<Origin>(outer));
  }
  DictationControllerTestAccess::publishFeedbackObservedPartial(*controller, "three", std::nullopt, "provider_partial");
  EXPECT_EQ(seen, (std::vector<std::optional<Origin>>{
                      Origin{LocalRecordingSource::primaryRecognizer, "provider_partial", std::nullopt}, outer,
                      std::nullopt}));
}

// A history that keeps the dictated text it is handed.
class FakeHistory final : public DiagnosticHistorySink {
 public:
  bool unavailableLocked() const override { return false; }
  std::string appSessionID() const override { return "app-session"; }
  void append(const DiagnosticEvent&, PersistentDiagnosticLog&) override {}
  void appendExternal(const DiagnosticEvent&) override {}
  void enqueueText(const DiagnosticEvent& source, PersistentDiagnosticLog&,
                   std::function<HistoryTextValues()> values) override {
    const HistoryTextValues value = values();
    texts.push_back(source.metadata.at("phase") + ":" + value.text);
    textKinds.push_back(value.kind);
  }
  void checkpoint(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::vector<std::string> texts;
  std::vector<HistoryTextKind> textKinds;
};

TEST_F(DictationPublishingTest, PartialsAndFinalsReachTheEventHistoryAsDictatedText) {
  auto history = std::make_shared<FakeHistory>();
  test::TempDir dir{"rz-publishing-history"};
  Diagnostics withHistory(std::make_shared<PersistentDiagnosticLog>(dir.path() / "logs"),
                          [history] { return std::shared_ptr<DiagnosticHistorySink>(history); }, [] { return false; });
  Diagnostics::setSharedForTesting(&withHistory);
  auto controller = make();
  std::vector<std::string> finals;
  observerOf(controller).onTranscript = [&](const std::string& text) { finals.push_back(text); };
  controller->toggle(std::nullopt, std::nullopt, nullptr, TranscriptDestination::search);
  DictationControllerTestAccess::publishFeedbackObservedPartial(*controller, "find flights",
                                                                LocalRecordingSource::unknown, "provider_partial");
  DictationControllerTestAccess::publishFeedbackObservedFinal(*controller, "find flights to Oslo.");
  Diagnostics::setSharedForTesting(nullptr);

  EXPECT_EQ(history->texts, (std::vector<std::string>{"partial:find flights", "final:find flights to Oslo"}));
  EXPECT_EQ(history->textKinds, (std::vector<HistoryTextKind>{HistoryTextKind::partial, HistoryTextKind::final}));
  EXPECT_EQ(finals, std::vector<std::string>{"find flights to Oslo"});
  const auto terminal = eventsOf(*controller->feedbackTrace(), "terminal_callback");
  ASSERT_EQ(terminal.size(), 1u);
  EXPECT_EQ(terminal[0].fields.at("text"), "find flights to Oslo");
}

}  // namespace
}  // namespace rz
