// The on-device analyzer's text beside a server provider: the authority
// decision as a table; a speech-stream recording against the desktop's
// analyzer, where only the opening word shows and every partial is evidence
// for the batch recovery, the feedback trace and (against the loopback
// dictation service) the service's draft; the alternate provider,
// whose provisional text shows in full until its own transcript has
// authority; and analyzer failures by where the dictation stands.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridAppleBridge.h"
#include "dictation/HybridProviderAuthorityPolicy.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"
#include "support/fake_dictation_lanes.h"
#include "support/loopback_controller_fixture.h"
#include "support/loopback_draft_dictation.h"
#include "support/silent_reviewer.h"
#include "dictation/fake_alternate_connection.h"
#include "recovery/RecoveryRecording.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using State = DictationController::State;
using Provider = DevelopmentTranscriptionProvider;
using Decision = HybridProviderAuthorityDecision;
using test::CallLog;

// One rendered buffer, and the unit in which the tests schedule the analyzer's partials. A partial
// keyed to 3 * kFrames is due once the third buffer has been heard, so the number of buffers a
// test renders decides which texts have arrived.
constexpr uint32_t kFrames = platform::AudioEngine::kTapBufferFrames;

// The rows fix the order of the checks. A blank transcript is empty even when the provider already
// has authority; then authority settles the matter whatever the counts; only then are words
// compared. With three provisional words a two-word transcript is held, while with two provisional
// words the same transcript is promoted, so a tie goes to the server.
TEST(HybridProviderAuthorityPolicyTest, DecidesWhetherTheServerTranscriptReplacesTheProvisionalText) {
  struct Row {
    bool authoritative;
    const char* transcript;
    int64_t provisionalWords;
    Decision expected;
  };
  // Runs of spaces, line breaks and leading or trailing blanks add no words: the padded "two
  // words" row still counts as two and ties with its two provisional words.
  const Row rows[] = {
      {false, "", 3, Decision::empty},
      {false, " \n\t ", 0, Decision::empty},
      {true, "  ", 0, Decision::empty},
      {false, "two words", 3, Decision::holdAppleProvisional},
      {false, "two words", 2, Decision::promotePrimary},
      {false, "  two\n words  ", 2, Decision::promotePrimary},
      {false, "one", 0, Decision::promotePrimary},
      {false, "four words right here", 3, Decision::promotePrimary},
      {true, "one", 9, Decision::primaryAlreadyAuthoritative},
      {true, "several words of text", 0, Decision::primaryAlreadyAuthoritative},
      // Unicode white space separates words as a space does.
      {false, "a\u2003b\u00a0c", 3, Decision::promotePrimary},
      {false, "a\u2003b", 3, Decision::holdAppleProvisional},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("'") + row.transcript + "' words=" + std::to_string(row.provisionalWords));
    // The decisions are compared by name so that a mismatch prints readable words instead of a
    // bare enum value.
    EXPECT_EQ(hybridProviderAuthorityDecisionName(
                  HybridProviderAuthorityPolicy::decision(row.authoritative, row.transcript, row.provisionalWords)),
              hybridProviderAuthorityDecisionName(row.expected));
  }
}

// The bridge needs both a server provider and an available analyzer. The analyzer as the provider
// itself gets no bridge beside it, nor does the retired provider, even though the analyzer is
// available in both of those rows.
TEST(HybridProviderAuthorityPolicyTest, TheBridgeRunsBesideServerProvidersOnlyWhenTheAnalyzerIsAvailable) {
  struct Row {
    Provider provider;
    bool analyzerAvailable;
    bool bridged;
  };
  const Row rows[] = {
      {Provider::alternateSpeech, true, true},           {Provider::speechStreamTranscribe, true, true},
      {Provider::appleSpeechAnalyzer, true, false},      {Provider::retiredSpeechV2Realtime, true, false},
      {Provider::alternateSpeech, false, false},         {Provider::speechStreamTranscribe, false, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(DictationProviderPreparation::usesAppleProvisionalBridge(row.provider, row.analyzerAvailable),
              row.bridged)
        << developmentTranscriptionProviderName(row.provider) << " available=" << row.analyzerAvailable;
}

// A speech-stream (or alternate) recording whose server side never answers,
// with the desktop's analyzer beside it.
class HybridRecordingTest : public test::DictationControllerFixture {
 protected:

  // Sets working defaults first and applies the test's change last, so a change can override any
  // of them as well as add partials. Each test calls it before its controller is made, so the
  // script is in place when the recording opens its analysis.
  void configureAnalyzer(const std::function<void(platform::OnDeviceSpeech::Settings&)>& change = {}) {
    platform::OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    settings.analyzerSampleRate = 48000;  // frames heard equal frames captured
    if (change) change(settings);
    desktop.onDeviceSpeech().configure(settings);
  }

  std::shared_ptr<DictationController> make(
      Provider provider = Provider::speechStreamTranscribe,
      DictationControllerConfiguration::HybridAppleFallbackFinisher finisher = {},
      const std::function<void(DictationController::Configuration&)>& adjust = {}) {
    DictationController::Configuration c;
    c.transcriptionProvider = provider;
    // The completion is stored rather than called, so the preparation stays open for the whole
    // recording.
    c.speechStreamPreparationFactory = [this](uint64_t, SpeechStreamMode,
                                              DictationControllerConfiguration::PreparationCompletion done) {
      pending.push_back(std::move(done));
    };
    c.alternateSpeechAccessToken = [this](double, DictationControllerConfiguration::AccessTokenCompletion done) {
      tokens.push_back(std::move(done));
    };
    c.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
    c.appleSpeechPreparationFactory = appleSpeechPreparation({desktop.onDeviceSpeech(), platform::MainLoop::shared(), platform::Runtime::clock()});
    c.onDeviceSpeech = &desktop.onDeviceSpeech();
    c.hybridAppleFallbackFinisher = std::move(finisher);
    // Runs after the defaults are filled in and before the configuration is moved into the
    // controller; a later change to it would have no effect on this controller.
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    // The engine is kept as a member because speak() renders through it; each call to make()
    // replaces it with one tied to the new controller.
    engine = std::make_shared<test::ControllerEngine>(controller);
    observerOf(controller).onPartialTranscript = [this](const std::string& text) { shown.push_back(text); };
    // The weak pointer lets the callback read the controller's state without keeping the
    // controller alive. The suffix records whether the controller was already idle at the moment
    // the transcript was delivered.
    observerOf(controller).onTranscript = [this, weak = std::weak_ptr<DictationController>(controller)](const std::string& text) {
      auto self = weak.lock();
      delivered.push_back(text + (self && self->state() == State::idle ? " (idle)" : " (busy)"));
    };
    observerOf(controller).onFailure = [this](const std::string& text) { failures.push_back(text); };
    // Capture is allowed at once, so start() can go straight on to recording. A test that needs
    // the controller to wait at this point replaces the callback before starting.
    observerOf(controller).onPrepareAudioCapture = [](std::function<void(bool)> answer) { answer(true); };
    return controller;
  }

  // Starts recording and lets the analyzer come up.
  void record(DictationController& controller, platform::Duration settle = 0ms) {
    // Starts, lets the queued main-loop work run, and requires the recording state. The assertion
    // returns from this helper only, so the calling test goes on to its own checks after a failure
    // here.
    controller.start(DictationAttempt::startedWithoutGesture());
    drain();
    ASSERT_EQ(controller.state(), State::recording);
    world.scheduler().advance(settle, [this] { drain(); });
  }
  // Renders buffers and waits until the analyzer has heard them (or, when
  // it should hear nothing, gives it a moment to) and its partials reached
  // the main loop.
  void speak(DictationController&, std::size_t buffers, bool heard = true) {
    // The analysis counts buffers over its whole life, so the count is read before rendering and
    // the wait looks for an increase by the number rendered. With four buffers heard before and
    // one rendered now, it waits for five. Without an analysis the base is zero.
    auto analysis = desktop.onDeviceSpeech().latestAnalysis();
    const int64_t before = analysis ? analysis->receivedBuffers() : 0;
    ASSERT_EQ(engine->render(buffers), buffers);
    // The latest analysis is looked up anew on each poll because it may only appear while the loop
    // runs. Draining it pushes its queued work along, so the count can move.
    const auto allHeard = [&] {
      auto latest = desktop.onDeviceSpeech().latestAnalysis();
      if (latest) latest->drain();
      return latest && latest->receivedBuffers() >= before + static_cast<int64_t>(buffers);
    };
    // Absence can only be shown by waiting, so the unheard case sits out its full 200
    // milliseconds. The heard case returns as soon as the count is reached and allows five seconds
    // at most.
    if (heard)
      ASSERT_TRUE(platform::MainLoop::shared().runUntil(allHeard, std::chrono::seconds(5)));
    else
      EXPECT_FALSE(platform::MainLoop::shared().runUntil(allHeard, std::chrono::milliseconds(200)));
    // The order matters: the analyzer's own queue is emptied first, which posts its partials to
    // the main loop, and then the main loop is drained to deliver them. The other way round, a
    // partial could still be waiting when the caller checks.
    if (auto latest = desktop.onDeviceSpeech().latestAnalysis()) latest->drain();
    drain();
  }
  // The speech stream a recording runs on, stood in for its connection: the
  // test speaks as the service through the reports the controller gave it.
  // Its finish and its replay of the retained audio never answer.
  class StandInStream final : public SpeechStreamSessionControlling {
   public:
    explicit StandInStream(bool retainsAudio) : retainsAudio_(retainsAudio) {}
    // The value given at construction stands for audio kept after a failure; the failure table
    // relies on it to reach the state that offers Retry.
    bool hasRetainedAudioForRetry() const override { return retainsAudio_; }
    // Suspends until someone calls the held callback. No test here does, so the coroutine stays
    // where it is, the empty result is not delivered, and a stopped dictation remains in its
    // finishing state.
    platform::Task<std::string> finish() override {
      co_await platform::awaitCallback(hold());
      co_return "";
    }
    // Waits in the same way, which keeps a retry in the recovering state for as long as the test
    // needs it.
    platform::Task<std::string> retryRetainedAudio() override {
      co_await platform::awaitCallback(hold());
      co_return "";
    }
    platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> detachRecordingForFeedback() override {
      co_return nullptr;
    }
    void cancel() override {}
    // The resume callback of the latest wait. A second wait overwrites the first, so only one
    // suspended call can be resumed through it.
    std::function<void()> held;

   private:
    std::function<void(std::function<void()>)> hold() {
      return [this](std::function<void()> resume) { held = std::move(resume); };
    }
    const bool retainsAudio_;
  };
  // `retainsAudio`: a failed stream keeps its audio for a retry.
  DictationControllerConfiguration::SpeechStreamSessionFactory standInStream(bool retainsAudio = false) {
    return [this, retainsAudio](uint64_t, std::shared_ptr<SpeechStreamAudioInput>, DictationSpeechStreamReports made) {
      reports.push_back(std::move(made));
      return std::make_shared<StandInStream>(retainsAudio);
    };
  }
  // The alternate provider's connection, prewarmed and connected, taken by
  // the next start.
  std::function<std::optional<DictationPreparedConnection>()> connected(
      std::shared_ptr<test::FakeAlternateConnection> connection) {
    DictationPreparedConnection prepared;
    prepared.id = "p1";
    prepared.connection = std::move(connection);
    prepared.handshake = std::make_shared<DictationPendingOutcome>();
    // The handshake is settled before the controller sees it, so the start that takes this
    // connection has nothing to wait for.
    prepared.handshake->succeed();
    prepared.startedAt = platform::Runtime::clock().referenceDateSeconds();
    prepared.source = "prewarmed_connection";
    // The connection is handed out once: the exchange leaves nullopt behind, and any later call
    // gets nothing. The lambda is mutable because it changes its own captured copy.
    return [once = std::optional(prepared)]() mutable { return std::exchange(once, std::nullopt); };
  }
  // Each recording's supplemental recovery logs into `log`.
  static DictationControllerConfiguration::SupplementalRecoveryFactory recoveryInto(CallLog& log) {
    // The log is captured by reference, so it must outlive every recovery made by this factory.
    // The tests declare it ahead of the controller for that reason.
    return [&log](const SupplementalRecoveryContext&) { return std::make_shared<test::FakeBatchRecovery>(log); };
  }
  // Lines pile up across sessions and rows. Callers either note the size beforehand and cut off
  // that many, or look only at the last line or at one phase.
  std::vector<std::string> hybridLines() { return diagnostics.messages("[HybridTranscription]"); }

  std::shared_ptr<test::ControllerEngine> engine;
  // These completions and the tokens below are held so that the requests stay unanswered without
  // being dropped.
  std::vector<DictationControllerConfiguration::PreparationCompletion> pending;
  std::vector<DictationControllerConfiguration::AccessTokenCompletion> tokens;
  std::vector<DictationSpeechStreamReports> reports;
  // Every text published as a partial, in order, whether it came from the analyzer or from the
  // provider. The tests compare the whole list, so an extra publication fails as surely as a
  // missing one.
  std::vector<std::string> shown;
  std::vector<std::string> delivered;
  std::vector<std::string> failures;
};

// Follows one script through its outlets: the visible text, the diagnostic lines, the batch
// recovery and the feedback trace. Then the analyzer fails in mid-recording, and the service's
// first text arrives after that, to show which counts survive the failure.
TEST_F(HybridRecordingTest, WithTheSpeechStreamOnlyTheOpeningWordShowsAndEveryPartialIsEvidence) {
  configureAnalyzer([](auto& s) {
    s.partials = {{1 * kFrames, "hello"}, {2 * kFrames, "  "}, {3 * kFrames, "hello there"},
                  {4 * kFrames, "hello there friend"}};
  });
  CallLog recoveryLog;
  auto controller = make(Provider::speechStreamTranscribe, {},
                         [&](auto& c) {
                           c.supplementalRecoveryFactory = recoveryInto(recoveryLog);
                           c.speechStreamSessionFactory = standInStream();
                         });
  record(*controller);
  const uint64_t session = controller->currentSessionID();
  const std::string id = std::to_string(session);
  // Lines logged while the recording and its analyzer came up are not under test; this size is
  // used below to cut them off.
  const std::size_t linesBefore = hybridLines().size();

  world.scheduler().advance(1500ms, [this] { drain(); });
  speak(*controller, 4);

  // The lines count what is visible: the opening word alone.
  EXPECT_EQ(shown, std::vector<std::string>{"hello"}) << "only the opening word is shown";
  auto lines = hybridLines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
  // Words and characters describe the whole partial, while visibleWords describes what was
  // published. So "hello there friend" counts 3 words and 18 characters but still 1 visible word.
  // The blank second partial leaves no line, which makes three lines for four buffers.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[HybridTranscription] session=" + id +
                           " phase=apple_first_word words=1 characters=5 visibleWords=1 textPublished=true "
                           "backgroundTranscription=true dictationAuthoritative=false",
                       "[HybridTranscription] session=" + id +
                           " phase=apple_gpt_context words=2 characters=11 visibleWords=1 textPublished=false "
                           "backgroundTranscription=true dictationAuthoritative=false",
                       "[HybridTranscription] session=" + id +
                           " phase=apple_gpt_context words=3 characters=18 visibleWords=1 textPublished=false "
                           "backgroundTranscription=true dictationAuthoritative=false"}));
  // The blank partial reached nobody; the others are evidence everywhere.
  EXPECT_EQ(recoveryLog, (CallLog{"observe apple='hello' meta=''", "observe apple='hello there' meta=''",
                                  "observe apple='hello there friend' meta=''"}));
  // Both kinds of event go into one list so that their interleaving is checked too: each piece of
  // evidence must be followed by the decision made about it.
  std::vector<std::string> trace;
  for (const auto& event : controller->feedbackTrace()->snapshot().events) {
    if (event.kind == "recognition_evidence") trace.push_back("evidence " + event.fields.at("text"));
    if (event.kind == "source_decision") trace.push_back("decision " + event.fields.at("decision") + "/" +
                                                         event.fields.at("reason"));
  }
  EXPECT_EQ(trace, (std::vector<std::string>{"evidence hello", "decision selected/opening_word",
                                             "evidence hello there", "decision supporting_only/supporting_only",
                                             "evidence hello there friend",
                                             "decision supporting_only/supporting_only"}));

  // The analyzer fails: the speech stream goes on, the opening word's counts
  // are reported and kept, and the analyzer hears nothing more.
  auto analysis = desktop.onDeviceSpeech().latestAnalysis();
  // Kept so that the buffers rendered after the failure can be shown not to have moved the count.
  const int64_t heard = analysis->receivedBuffers();
  analysis->fail(platform::OnDeviceSpeechFailure::analysisFailed);
  // The failure travels from the analyzer's queue to the main loop, so its line is awaited rather
  // than expected at once.
  ASSERT_TRUE(platform::MainLoop::shared().runUntil(
      [&] { return hybridLines().back().find("phase=apple_failed") != std::string::npos; }, std::chrono::seconds(5)));
  // The abandoned counts are those of the visible text, 1 word and 5 characters for "hello", not
  // the 3 words of the last partial.
  EXPECT_EQ(hybridLines().back(), "[HybridTranscription] session=" + id +
                                      " phase=apple_failed category=analysisFailed primaryProvider=speechStreamTranscribe "
                                      "abandonedAppleWords=1 abandonedAppleCharacters=5 providerContinues=true");
  // The analyzer is cancelled from its own queue, which may come after the
  // failure reached the main thread.
  EXPECT_TRUE(platform::MainLoop::shared().runUntil([&] { return analysis->cancelled(); }, std::chrono::seconds(5)));
  EXPECT_EQ(controller->state(), State::recording);
  speak(*controller, 3, /*heard=*/false);
  // An exact comparison: of the three buffers just rendered, not even one may have reached the
  // failed analysis.
  EXPECT_EQ(analysis->receivedBuffers(), heard);
  EXPECT_EQ(recoveryLog.size(), 3u) << "nothing reaches the recovery after the failure";
  // The service's first text takes over from the opening word it kept.
  ASSERT_EQ(reports.size(), 1u);
  // Here appleWords=1 proves that the opening word outlived the analyzer's failure, and
  // dictationWords=2 counts "there friend". The two are reported as a replacement because a
  // visible word gives way to the service's text.
  reports[0].partial("there friend");
  drain();
  EXPECT_EQ(hybridLines().back(), "[HybridTranscription] session=" + id +
                                      " phase=dictation_authoritative event=transcript "
                                      "authorityReason=first_nonempty_dictation_partial replacement=true appleWords=1 "
                                      "dictationWords=2 appleStopped=false appleHidden=true appleGPTContext=true "
                                      "turnAuthority=primary");
  controller->discard("test");
}

// The service speaks before any audio is rendered, so authority has already passed when the
// analyzer's first partial comes. That partial must still be kept as evidence, while nothing new
// is shown.
TEST_F(HybridRecordingTest, AnAcceptedReviewedRewriteKeepsTheOpeningWordHidden) {
  configureAnalyzer([](auto& s) { s.partials = {{1 * kFrames, "hello there"}}; });
  auto controller = make(Provider::speechStreamTranscribe, {}, [this](auto& c) {
    c.dictationReviewer = std::make_shared<test::SilentReviewer>();
    c.speechStreamSessionFactory = standInStream();
  });
  record(*controller);
  const uint64_t session = controller->currentSessionID();
  ASSERT_EQ(reports.size(), 1u);
  // Authority already passed to the service: evidence only, never shown.
  reports[0].partial("transcript");
  drain();
  // Copied after the service's own partial was handled, so the comparison below concerns the
  // analyzer's text alone.
  const auto shownBefore = shown;
  speak(*controller, 1);
  EXPECT_EQ(shown, shownBefore);
  std::vector<std::string> evidence;
  for (const auto& event : controller->feedbackTrace()->snapshot().events)
    if (event.kind == "recognition_evidence") evidence.push_back(event.fields.at("text"));
  EXPECT_EQ(evidence, std::vector<std::string>{"hello there"});
  // visibleWords=0 although the partial has two words: none of the analyzer's text was published
  // in this session, not even an opening word.
  EXPECT_EQ(hybridLines().back(), "[HybridTranscription] session=" + std::to_string(session) +
                                      " phase=apple_gpt_context words=2 characters=11 visibleWords=0 "
                                      "textPublished=false backgroundTranscription=true dictationAuthoritative=true");
  controller->discard("test");
}

// Shows that the bar for the provider moves with the visible text. The analyzer goes from one word
// to four and then shortens to two, and it is the last count, two, that the provider's transcript
// has to reach.
TEST_F(HybridRecordingTest, WithTheAlternateProviderTheWholeTextShowsUntilItsTranscriptHasAuthority) {
  configureAnalyzer([](auto& s) {
    s.partials = {{1 * kFrames, "hello"},       {2 * kFrames, "hello there my friend"}, {3 * kFrames, " \n "},
                  {4 * kFrames, "hello there"}, {5 * kFrames, "hello there again"}};
  });
  auto connection = std::make_shared<test::FakeAlternateConnection>();
  auto controller = make(Provider::alternateSpeech, {},
                         [&](auto& c) { c.preparedAlternateSpeechConnection = connected(connection); });
  record(*controller);
  const std::string id = std::to_string(controller->currentSessionID());
  // After one more buffer, the complete list of texts shown so far. The blank step repeats the
  // previous list, since a blank partial must neither clear nor republish the text.
  struct Step {
    const char* text;
    std::vector<std::string> shown;
  };
  const Step steps[] = {
      {"hello", {"hello"}},
      {"hello there my friend", {"hello", "hello there my friend"}},
      {"(blank)", {"hello", "hello there my friend"}},
      {"hello there", {"hello", "hello there my friend", "hello there"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    speak(*controller, 1);
    EXPECT_EQ(shown, step.shown);
  }
  // Each line counts the words the provider's transcript must catch up with.
  std::vector<std::string> provisional;
  for (const auto& line : hybridLines())
    if (line.find(" phase=apple_provisional ") != std::string::npos) provisional.push_back(line);
  // Four buffers give three lines because the blank partial is not logged. The last line has fewer
  // words than the one before it: a shorter partial replaces a longer one instead of being
  // ignored.
  EXPECT_EQ(provisional, (std::vector<std::string>{
                               "[HybridTranscription] session=" + id +
                                   " phase=apple_provisional primaryProvider=alternateSpeech words=1 characters=5",
                               "[HybridTranscription] session=" + id +
                                   " phase=apple_provisional primaryProvider=alternateSpeech words=4 characters=21",
                               "[HybridTranscription] session=" + id +
                                   " phase=apple_provisional primaryProvider=alternateSpeech words=2 characters=11"}));
  // Each answer uses up one pending receive of the connection. The helper waits until the
  // connection has listened again before it answers the next index, so no event is sent to a
  // receive that does not exist yet.
  std::size_t receiver = 0;
  const auto providerSays = [&](const std::string& event) {
    ASSERT_TRUE(eventually([&] { return connection->receiverCount() > receiver; }));
    connection->answer(receiver++, event);
    drain();
  };
  // A one-word transcript of the provider is held behind two shown words.
  providerSays(R"({"type":"transcript","is_final":true,"text":"hello"})");
  EXPECT_EQ(shown.size(), 3u);
  // One provider word against two visible ones: the transcript is kept but not published, and the
  // analyzer's text remains on show.
  EXPECT_EQ(hybridLines().back(), "[HybridTranscription] session=" + id +
                                      " phase=transcription_catch_up_held event=transcript appleWords=2 "
                                      "appleCharacters=11 alternateSpeechWords=1 alternateSpeechCharacters=5 "
                                      "visibleAuthority=apple");
  // Once the provider's transcript caught up it has authority: the analyzer
  // stops and its text shows no more.
  providerSays(R"({"type":"transcript","is_final":true,"text":" there you"})");
  // Final segments are joined as they come, so the leading space matters: "hello" and " there you"
  // make "hello there you". Three words pass the two on show, and the joined text, not just the
  // new segment, is published.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown.back(), "hello there you");
  const std::size_t lines = hybridLines().size();
  // The script's fifth partial, "hello there again", would be due with this buffer. Neither a new
  // text nor a new line may appear, so the analysis has really stopped and is not merely hidden.
  speak(*controller, 1, /*heard=*/false);
  EXPECT_EQ(shown.size(), 4u);
  EXPECT_EQ(hybridLines().size(), lines);
  controller->discard("test");
}

// A server-owned speech-stream dictation against the loopback dictation
// service, with the desktop's analyzer beside its stream.
class HybridServerDraftTest : public test::LoopbackControllerFixture {
 protected:
  // The base fixture comes first, because the service is started on top of what it sets up.
  void SetUp() override {
    LoopbackControllerFixture::SetUp();
    dictation.serve();
  }
  void TearDown() override {
    // Taken down in reverse: the controller lets go of its session while the service is still
    // there, then the service ends, then the base fixture. A test that failed before making its
    // controller leaves the pointer null, hence the check.
    if (controller) controller->cleanUp();
    dictation.end();
    LoopbackControllerFixture::TearDown();
  }

  // Declared before the controller so that it is destroyed after it; the controller's preparation
  // runs over this object's transport.
  test::LoopbackDraftDictation dictation{authority};
  std::shared_ptr<DictationController> controller;
};

// Checks the evidence as the service received it, rather than at the controller's own seams. The
// stream runs over a real exchange with the loopback service, so each stage is awaited.
TEST_F(HybridServerDraftTest, EveryAnalyzerPartialReachesTheServicesDraftAsEvidenceWithItsTimeIntoTheRecording) {
  platform::OnDeviceSpeech::Settings settings;
  settings.transcriberAvailable = true;
  settings.analyzerSampleRate = 48000;
  settings.partials = {{1 * kFrames, "hello"}, {2 * kFrames, "  "}, {3 * kFrames, "hello there"},
                       {4 * kFrames, "hello there friend"}};
  desktop.onDeviceSpeech().configure(settings);
  DictationController::Configuration c;
  c.transcriptionProvider = Provider::speechStreamTranscribe;
  c.serverOwnedDictation = true;
  c.speechStreamPreparationFactory = test::preparingOver(dictation.transport);
  c.appleSpeechAvailabilityProvider = appleSpeechAvailability(desktop.onDeviceSpeech());
  c.appleSpeechPreparationFactory =
      appleSpeechPreparation({desktop.onDeviceSpeech(), platform::MainLoop::shared(), platform::Runtime::clock()});
  c.onDeviceSpeech = &desktop.onDeviceSpeech();
  controller = makeController(std::move(c));
  test::ControllerEngine engine(controller);
  std::vector<std::string> shown;
  observerOf(controller).onPartialTranscript = [&](const std::string& text) { shown.push_back(text); };

  controller->start(DictationAttempt::startedWithoutGesture());
  std::string requestID;
  // No audio may be rendered until all of this holds: the controller records, the service has seen
  // the prepare request, its draft has a first revision, and the analyzer's bridge is ready. The
  // request identifier is tested before the revision because the revision is looked up by it.
  ASSERT_TRUE(loop().runUntil([&] {
    for (const auto& event : dictation.service->requestEvents())
      if (event.kind == test::DictationRequestEvent::Kind::prepare) requestID = event.requestID;
    return controller->state() == State::recording && !requestID.empty() &&
           dictation.draft->revision(requestID) >= 1 &&
           !diagnostics.messages("[HybridTranscription] session=" + std::to_string(controller->currentSessionID()) +
                                 " phase=apple_bridge_ready")
                .empty();
  })) << "the recording's draft began with the service and the analyzer runs";

  // Moves the clock between the start of the recording and its first buffer. It is not advanced
  // again, so all three pieces of evidence carry 1500, although they come from different buffers:
  // the stamp follows the clock and not the amount of audio rendered.
  advance(1500ms);
  // Reads the draft's controls afresh on each call and keeps only the evidence. The default of -1
  // makes a missing time show up as "@-1" in the comparison instead of ending the test with an
  // exception.
  const auto evidence = [&] {
    std::vector<std::string> frames;
    for (const auto& control : dictation.draft->controls(requestID))
      if (control.value("type", "") == "draft.evidence")
        frames.push_back(control.value("text", "") + " @" + std::to_string(control.value("audio_ms", -1)));
    return frames;
  };
  // The first evidence may wait for the mirror to take the service's first
  // draft; later ones go as they come.
  for (const auto& [buffers, frames] : {std::pair{1u, 1u}, std::pair{2u, 2u}, std::pair{1u, 3u}}) {
    // Each pair holds the buffers to render and the total evidence expected afterwards. The second
    // pair renders two buffers for one new frame, since one of them brings the blank partial.
    // Waiting for the total each time keeps a later partial from overtaking an earlier one.
    ASSERT_EQ(engine.render(buffers), buffers);
    ASSERT_TRUE(loop().runUntil([&] { return evidence().size() >= frames; }))
        << testing::PrintToString(evidence());
  }
  // The blank partial is no evidence; the owner sees only the opening word.
  EXPECT_EQ(evidence(), (std::vector<std::string>{"hello @1500", "hello there @1500", "hello there friend @1500"}));
  EXPECT_EQ(shown, std::vector<std::string>{"hello"});
  EXPECT_TRUE(dictation.draft->problems().empty());
}

// Where the dictation stands when its analyzer fails.
enum class Stand {
  // The order follows the life of a dictation; the table below pairs each stand with the
  // controller state that goes with it.
  startingCapture,    // the owner has not yet let capture begin
  recording,
  finishing,          // the stop's tail, its provider not yet answered
  recovering,         // the saved recording is being transcribed again
  recoveryAvailable,  // the failed stream's audio is offered for Retry
  ended,              // discarded while the failure was on its way
};

// Each row brings a new controller to its stand, fails the analyzer, and checks either that
// nothing at all happens or that the failure is logged and the provider carries on. Handling ends
// once a recovery is offered or running, or the dictation is discarded; until then even a
// recording not yet begun or already stopped must handle it.
TEST_F(HybridRecordingTest, AnAnalyzerFailureIsHandledOnlyWhileTheSessionIsOpen) {
  struct Row {
    Provider provider;
    Stand stand;
    State state;  // the controller's when the failure arrives
    bool handled;
  };
  const Row rows[] = {
      {Provider::alternateSpeech, Stand::startingCapture, State::requestingPermission, true},
      {Provider::alternateSpeech, Stand::recording, State::recording, true},
      {Provider::alternateSpeech, Stand::finishing, State::finishing, true},
      {Provider::alternateSpeech, Stand::recovering, State::recovering, false},
      {Provider::alternateSpeech, Stand::ended, State::idle, false},
      {Provider::speechStreamTranscribe, Stand::startingCapture, State::requestingPermission, true},
      {Provider::speechStreamTranscribe, Stand::recording, State::recording, true},
      {Provider::speechStreamTranscribe, Stand::finishing, State::finishing, true},
      {Provider::speechStreamTranscribe, Stand::recoveryAvailable, State::recoveryAvailable, false},
      {Provider::speechStreamTranscribe, Stand::recovering, State::recovering, false},
      {Provider::speechStreamTranscribe, Stand::ended, State::idle, false},
  };
  // The desktop goes on returning the last row's analysis until the new one opens, so the rows
  // tell them apart by pointer. Holding the old one here also keeps its address from being reused
  // by the new one.
  std::shared_ptr<platform::OnDeviceSpeech::Analysis> previous;
  for (const auto& row : rows) {
    SCOPED_TRACE(developmentTranscriptionProviderName(row.provider) + " " + DictationController::stateName(row.state));
    const bool alternate = row.provider == Provider::alternateSpeech;
    const bool capturing = row.stand != Stand::startingCapture;
    configureAnalyzer([&](auto& s) {
      // The texts are chosen to give different counts. The alternate provider shows all of "three
      // shown words", 3 words and 17 characters; the speech stream shows only "opening", 1 word
      // and 7 characters.
      s.partials = {{1 * kFrames, alternate ? "three shown words" : "opening words"}};
      // Its own text would end the dictation where the alternate provider's
      // connection failed; without it the recording is kept.
      s.finishFails = alternate && row.stand == Stand::recovering;
    });
    // The fixture's vectors outlive a row. Clearing them lets the checks compare whole lists and
    // makes reports[0] this row's stream.
    shown.clear();
    reports.clear();
    CallLog recoveryLog;
    auto connection = std::make_shared<test::FakeAlternateConnection>();
    auto controller = make(row.provider, {}, [&](auto& c) {
      c.preparedAlternateSpeechConnection = connected(connection);
      c.alternateSpeechRecoveryRecordingFactory = [](int64_t limit, std::function<void(const std::string&)> onFailure) {
        // Keeps the captured audio in memory, so the row whose connection fails has a recording to
        // transcribe again.
        return std::make_shared<InMemoryRecoveryRecording>(limit, std::move(onFailure), platform::MainLoop::shared());
      };
      c.speechStreamSessionFactory = standInStream(/*retainsAudio=*/true);
      c.supplementalRecoveryFactory = recoveryInto(recoveryLog);
    });
    std::size_t receiver = 0;
    // The text is put into the JSON without escaping, so it must be free of quotes and
    // backslashes.
    const auto providerSays = [&](const std::string& text) {
      ASSERT_TRUE(eventually([&] { return connection->receiverCount() > receiver; }));
      connection->answer(receiver++, R"({"type":"transcript","is_final":true,"text":")" + text + R"("})");
      drain();
    };
    std::function<void(bool)> heldCapture;
    if (capturing) {
      record(*controller);
    } else {
      // Stores the answer instead of giving it, which leaves the controller at
      // requestingPermission until the row releases it further down.
      observerOf(controller).onPrepareAudioCapture = [&](std::function<void(bool)> answer) {
        heldCapture = std::move(answer);
      };
      controller->start(DictationAttempt::startedWithoutGesture());
      drain();
      ASSERT_TRUE(heldCapture);
    }
    const std::string id = std::to_string(controller->currentSessionID());
    // The analyzer comes up even while capture is still withheld, so this wait serves every row.
    // Failing an analysis before its bridge is ready would test a different moment.
    ASSERT_TRUE(eventually([&] {
      auto latest = desktop.onDeviceSpeech().latestAnalysis();
      return latest && latest != previous && !diagnostics.messages("[HybridTranscription] session=" + id +
                                                                   " phase=apple_bridge_ready").empty();
    })) << "the analyzer runs beside the provider";
    auto analysis = desktop.onDeviceSpeech().latestAnalysis();
    previous = analysis;
    if (capturing) {
      speak(*controller, 1);
      // Fixes the starting point for the later counts. The provider's single word that follows is
      // fewer than the three shown, so it is held and the list keeps its one entry.
      ASSERT_EQ(shown, std::vector<std::string>{alternate ? "three shown words" : "opening"});
      // One word of the provider's is held back behind three shown ones.
      if (alternate) providerSays("hello");
      EXPECT_EQ(shown.size(), 1u);
    }

    // Brings the controller to the row's stand before the failure. The ended row does nothing yet,
    // because its discard has to come after the failure was raised.
    switch (row.stand) {
      case Stand::startingCapture:
      case Stand::recording:
      case Stand::ended:
        break;
      case Stand::finishing:
        // A second start() while recording is the stop. Nothing has completed the finish, so the
        // controller stays there.
        controller->start(DictationAttempt::startedWithoutGesture());
        break;
      case Stand::recovering:
        if (alternate) {
          // The connection fails during the stop's tail: the recording is
          // kept and transcribed again.
          controller->start(DictationAttempt::startedWithoutGesture());
          // Set only after the stop, so the recording itself ran on a working connection. The
          // buffers rendered next give the connection something to send, and that send fails
          // during the tail.
          connection->failSends = true;
          ASSERT_EQ(engine->render(10), 10u);
          ASSERT_TRUE(eventually([&] {
            return !diagnostics.messages("[EncryptedRecovery] session=" + id + " phase=transport_failed").empty();
          }));
          // At the tail's end the analyzer's own text is tried first.
          advance(300ms);
          EXPECT_TRUE(eventually([&] { return controller->state() == State::recovering; }));
          break;
        }
        reports[0].failure(SpeechStreamSessionError::connectionClosed());
        drain();
        ASSERT_EQ(controller->state(), State::recoveryAvailable);
        controller->start(DictationAttempt::startedWithoutGesture());  // Retry
        break;
      case Stand::recoveryAvailable:
        reports[0].failure(SpeechStreamSessionError::connectionClosed());
        drain();
        break;
    }
    if (row.stand != Stand::ended) {
      ASSERT_EQ(controller->state(), row.state);
    }

    // Taken once the stand is reached, so the lines and recovery calls made on the way there are
    // not mistaken for effects of the failure.
    const std::size_t before = hybridLines().size();
    const auto recoveryBefore = recoveryLog;
    analysis->fail(platform::OnDeviceSpeechFailure::analysisFailed);
    // The discard comes after the failure was raised but before the main loop is drained, so the
    // report arrives at a controller that is already idle and must be ignored.
    if (row.stand == Stand::ended) {
      controller->discard("test");
      ASSERT_EQ(controller->state(), row.state);
    }
    // The analyzer reports from its own queue.
    analysis->drain();
    drain();
    auto lines = hybridLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
    // Losing the analyzer drops its three visible words from the comparison, so the one word held
    // until now is enough and is published by the failure itself, without another event from the
    // provider.
    const bool providerTextShown = !shown.empty() && shown.back() == "hello";
    EXPECT_EQ(providerTextShown, row.handled && alternate && capturing)
        << "the provider's held text shows once the analyzer's is gone";
    // In a closed session the late failure must leave no trace: no line and no new text. The
    // controller is cleaned up before the next row, and the checks below, which need a live
    // recording, are skipped.
    if (!row.handled) {
      EXPECT_TRUE(lines.empty());
      EXPECT_EQ(shown.size(), capturing ? 1u : 0u);
      controller->cleanUp();
      continue;
    }
    // Nothing was heard before capture began, hence zeros. Otherwise these are the counts of the
    // visible text, which is the whole partial beside the alternate provider and the opening word
    // alone beside the speech stream.
    const std::string words = !capturing ? "0" : alternate ? "3" : "1";
    const std::string characters = !capturing ? "0" : alternate ? "17" : "7";
    std::vector<std::string> expected{"[HybridTranscription] session=" + id +
                                      " phase=apple_failed category=analysisFailed primaryProvider=" +
                                      developmentTranscriptionProviderName(row.provider) +
                                      " abandonedAppleWords=" + words + " abandonedAppleCharacters=" + characters +
                                      " providerContinues=true"};
    // The provider's held word is republished and takes authority.
    if (alternate && capturing)
      expected.push_back("[HybridTranscription] session=" + id +
                         " phase=transcription_authoritative event=apple_failed authorityReason=coverage_catch_up "
                         "elapsedMilliseconds=0 replacement=true appleWords=0 appleCharacters=0 "
                         "alternateSpeechWords=1 alternateSpeechCharacters=5 appleStopped=true "
                         "turnAuthority=alternateSpeech");
    // The whole list is compared, so the order counts: the failure is logged first, then the held
    // word's authority. That second line reports appleWords=0 because the abandoned words no
    // longer count by then. A row with no held word must have the first line only.
    EXPECT_EQ(lines, expected);

    // The analyzer is let go and hears nothing more, wherever capture goes on.
    EXPECT_TRUE(eventually([&] { return analysis->cancelled(); }));
    if (!capturing) {
      // Capture is let go only now, after the failure was handled, to show that losing the
      // analyzer beforehand does not keep the recording from starting.
      heldCapture(true);
      drain();
      ASSERT_EQ(controller->state(), State::recording);
    }
    const auto shownBefore = shown;
    // Buffers still flow through the engine here, but the cancelled analysis must not take them,
    // and so neither the visible text nor the recovery log may change.
    speak(*controller, 1, /*heard=*/false);
    EXPECT_EQ(shown, shownBefore);
    EXPECT_EQ(recoveryLog, recoveryBefore) << "nothing more reaches the recovery";
    if (alternate) {
      // The provider's next words are no longer held back.
      providerSays(capturing ? " again" : "again");
      // Where "hello" was already accepted, the new segment is joined to it, with its leading
      // space as the separator. In the row that failed before capture there is nothing to join, so
      // the segment stands alone.
      EXPECT_EQ(shown.back(), capturing ? "hello again" : "again");
    } else {
      // The opening word stays counted against the service's first text.
      reports[0].partial("opening words");
      drain();
      // The failure does not reset the opening word's count: 1 where it was shown, 0 where capture
      // had not begun. The space after the number keeps 1 from matching a longer figure such as
      // 10.
      EXPECT_NE(hybridLines().back().find(std::string(" appleWords=") + words + " "), std::string::npos)
          << hybridLines().back();
    }
    // Ends this row's session, so its stream, connection and analysis do not reach into the next
    // row.
    controller->cleanUp();
  }
}

}  // namespace
}  // namespace rz
