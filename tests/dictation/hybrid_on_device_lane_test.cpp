// The on-device lane over a fake host: which analyzer partials are shown
// (provisional text beside the alternate provider, an opening word beside
// the speech stream), where the speech stream's evidence goes, what an
// analyzer failure does to the lane, and the
// finish on the analyzer's text when the server provider could not deliver:
// what it completes, when it cannot be had, and that one runs per dictation.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/HybridOnDeviceLane.h"
#include "dictation/HybridProviderAudioFanout.h"
#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "providers/AppleSpeechAnalyzerPreparation.h"
#include "support/fake_dictation_lanes.h"
#include "support/silent_reviewer.h"
#include "support/test_world.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationMirror.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Provider = DevelopmentTranscriptionProvider;
using Outcome = HybridAppleFallbackOutcome;

// The session as the lane sees it, and what the lane asked of it.
class RecordingOnDeviceHost final : public HybridOnDeviceLane::Host {
 public:
  // The session getters read the public fields below, so a test changes what the lane sees by
  // assigning a field between two calls on the lane.
  uint64_t currentSessionID() const override { return session; }
  Provider activeProvider() const override { return provider; }
  bool sessionInProgress() const override { return inProgress; }
  bool finishing() const override { return isFinishing; }
  bool serverAuthorityEstablished() const override { return authority; }
  // The closure captures this host rather than a copy of its fields. Tests reset the host by
  // assigning a new value to the same object, so the captured pointer stays good and later
  // publishes land in the fresh log.
  void describeSession(HybridProvisionalText::Context& context) override {
    context.review = review;
    context.recovery = recovery;
    context.recordingStartedAt = recordingStartedAt;
    context.publish = [this](const std::string& text, const std::string& reason) {
      calls.push_back("publish " + text + " (" + reason + ")");
    };
  }
  // Logged with provider, session and event in one string, for example "republish alternateSpeech
  // 1 apple_failed", so a test can check the arguments and the order against the publishes in a
  // single comparison.
  void republishServerTranscript(Provider provider, uint64_t sessionID, const std::string& eventType) override {
    calls.push_back("republish " + developmentTranscriptionProviderName(provider) + " " + std::to_string(sessionID) +
                    " " + eventType);
  }
  void stopSupplementalMonitoring() override { calls.push_back("stop monitoring"); }
  void cancelAlternateAppleFallback() override { calls.push_back("cancel fallback"); }
  void cancelFinishWatchdog() override { calls.push_back("cancel watchdog"); }
  // Recorded twice: in calls, where its order among the other requests shows, and in completed,
  // where a test can check the delivered text without spelling out its source.
  void complete(const std::string& transcript, const std::string& source) override {
    calls.push_back("complete " + transcript + " " + source);
    completed.push_back(transcript);
  }
  int operatingSystemMajorVersion() const override { return system; }

  // The defaults describe a running recording of session 1 on the alternate provider, not yet
  // finishing and without server authority. Table rows change only what differs from that.
  uint64_t session = 1;
  Provider provider = Provider::alternateSpeech;
  bool inProgress = true;
  bool authority = false;
  bool isFinishing = false;
  int system = 26;
  // Both pointers are borrowed. A test that sets them declares the objects before its lane, so the
  // lane is destroyed first and cannot reach a dead one.
  DictationRecordingReview* review = nullptr;
  SupplementalDictationRecovering* recovery = nullptr;
  std::optional<double> recordingStartedAt;
  std::vector<std::string> calls;
  std::vector<std::string> completed;
};

// Builds lanes whose analyzer never runs, so each test calls consumePartial, handleFailure or
// finishWithFallback itself and reads the effects from the host's log.
class HybridOnDeviceLaneTest : public ::testing::Test {
 protected:
  std::unique_ptr<HybridOnDeviceLane> make() {
    // No analyzer starts in these tests.
    HybridAppleBridge::Analyzer analyzer;
    // Both functions drop their completion without calling it, so preparing never reports back and
    // no analyzer session ever comes to exist. The test of the unavailable finish below depends on
    // that.
    analyzer.prepare = [](uint64_t, AppleSpeechAnalyzerPreparation::Completion) {};
    analyzer.start = [](const platform::AudioFormat&, uint64_t, std::shared_ptr<AppleSpeechAnalyzerPreparation>, bool,
                        AppleSpeechAnalyzerSession::Handlers, AppleSpeechAnalyzerSession::Completion) {};
    return std::make_unique<HybridOnDeviceLane>(host, owner, world.clock(), world.mainThread(),
                                                std::move(analyzer), nullptr);
  }

  // Declared first and therefore destroyed last, after the world and the host.
  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  RecordingOnDeviceHost host;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
};

// The first two rows are the positive cases; each later row breaks a single condition and expects
// an empty log. They share one partial, so a difference in the log comes from the row's condition
// alone.
TEST_F(HybridOnDeviceLaneTest, APartialIsShownOnlyForTheCurrentSessionOfAServerProviderBeforeItsOwnText) {
  struct Row {
    const char* name;
    std::function<void(RecordingOnDeviceHost&, HybridOnDeviceLane&)> setUp;
    // The host stays on session 1 in every row, so a partial marked 7 belongs to some other
    // session and must be dropped.
    uint64_t partialSession;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {"alternate provider", {}, 1, {"publish hello there (source_update)"}},
      {"speech stream: the opening word", [](auto& h, auto&) { h.provider = Provider::speechStreamTranscribe; }, 1,
       {"publish hello (opening_word)"}},
      {"a stale session", {}, 7, {}},
      {"the server's own text took over", [](auto& h, auto&) { h.authority = true; }, 1, {}},
      {"a recording on the analyzer itself", [](auto& h, auto&) { h.provider = Provider::appleSpeechAnalyzer; }, 1,
       {}},
      {"the analyzer did not start", [](auto&, auto& lane) { lane.markStartupFailed(); }, 1, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Assigning over the fixture's host clears the log and the flags of the previous row. That
    // row's lane is already gone, destroyed at the end of its iteration.
    host = RecordingOnDeviceHost{};
    auto lane = make();
    // Arming comes before the row's change, so authority, provider or a failed start-up is met by
    // a lane that is already armed.
    lane->armForRecording(false);
    if (row.setUp) row.setUp(host, *lane);
    // The padding is deliberate: the alternate provider's row expects the trimmed "hello there",
    // and the speech stream's row only the first word, "hello".
    lane->consumePartial("  hello there ", row.partialSession);
    EXPECT_EQ(host.calls, row.calls);
  }
}

// Each row shows one partial, reports one failure, then sends another partial. The lane acts on
// the failure only when it concerns the current session, that session is still in progress, and a
// server provider is recording; otherwise it stays as it was.
TEST_F(HybridOnDeviceLaneTest, AnAnalyzerFailureGivesTheLaneUpAndLetsTheServerTranscriptShow) {
  struct Row {
    const char* name;
    bool inProgress;
    Provider provider;
    std::vector<std::string> calls;
    bool givenUp;
    // Comes last with a default, so just the stale row has to name it: its 7 does not match the
    // host's session 1.
    uint64_t failedSession = 1;
  };
  const Row rows[] = {
      {"alternate provider recording", true, Provider::alternateSpeech,
       {"publish hello (source_update)", "republish alternateSpeech 1 apple_failed"}, true},
      {"speech stream recording", true, Provider::speechStreamTranscribe,
       {"publish hello (opening_word)", "republish speechStreamTranscribe 1 apple_failed"}, true},
      {"the session already ended", false, Provider::alternateSpeech, {"publish hello (source_update)"}, false},
      {"a stale session's analyzer", true, Provider::alternateSpeech, {"publish hello (source_update)"}, false, 7},
      // Its own failure is the recording's, not the lane's.
      {"a recording on the analyzer itself", true, Provider::appleSpeechAnalyzer, {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host = RecordingOnDeviceHost{};
    host.provider = row.provider;
    auto lane = make();
    lane->armForRecording(false);
    // This single word is what the failure later abandons, hence one word and five characters in
    // the expected diagnostic line.
    lane->consumePartial("hello", 1);
    // Changed only after the partial, so in the ended-session row the text is still shown while
    // recording and the failure alone arrives too late.
    host.inProgress = row.inProgress;
    // The captured diagnostics outlive a row, so the lines already there are counted now and cut
    // off below; what is left was logged by this failure.
    const std::size_t linesBefore = diagnostics.messages("[HybridTranscription]").size();
    lane->handleFailure(AppleSpeechAnalyzerSessionError(AppleSpeechAnalyzerSessionError::Case::audioBackpressure),
                        row.failedSession);
    EXPECT_EQ(host.calls, row.calls);
    EXPECT_EQ(lane->startupFailed(), row.givenUp);
    // Only a failure the lane acts on is reported, with what it abandoned.
    auto lines = diagnostics.messages("[HybridTranscription]");
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(linesBefore));
    std::vector<std::string> reported;
    // For a failure the lane ignores, the expected list stays empty, so a stray report from a
    // stale or ended session fails the comparison.
    if (row.givenUp)
      reported.push_back("[HybridTranscription] session=1 phase=apple_failed category=audioBackpressure primaryProvider=" +
                         developmentTranscriptionProviderName(row.provider) +
                         " abandonedAppleWords=1 abandonedAppleCharacters=5 providerContinues=true");
    EXPECT_EQ(lines, reported);
    // The alternate provider's provisional text goes with the lane; the
    // speech stream's opening word stays counted.
    const bool nothingProvisional =
        row.provider == Provider::appleSpeechAnalyzer || (row.givenUp && row.provider == Provider::alternateSpeech);
    EXPECT_EQ(lane->provisional()->latestProvisionalTranscript().empty(), nothingProvisional);
    // The count follows the text: the one word "hello" gives 1 where it was kept, and 0 where it
    // was dropped or never shown.
    EXPECT_EQ(lane->provisional()->provisionalWordsShown(), nothingProvisional ? 0 : 1);
    // A given-up lane shows nothing more.
    host.inProgress = true;
    // The session is put back in progress first, so an ended session cannot be what blocks this
    // partial. Rows that kept the lane log exactly one more call; a given-up lane, or a recording
    // on the analyzer itself, logs none.
    const auto before = host.calls;
    lane->consumePartial("later words", 1);
    EXPECT_EQ(host.calls.size(), before.size() + (row.givenUp || row.provider == Provider::appleSpeechAnalyzer ? 0 : 1));
  }
}

// Follows the same partials to three places: the screen, which gets only the opening word, the
// recovery, which gets every partial that is not blank, and the service's draft, which offers only
// the latest.
TEST_F(HybridOnDeviceLaneTest, BesideTheSpeechStreamEveryPartialIsEvidenceForTheServiceDraftAndTheRecovery) {
  host.provider = Provider::speechStreamTranscribe;
  auto review = DictationRecordingReview::make(std::make_shared<test::SilentReviewer>(), /*serverOwned=*/true, 1,
                                               nullptr, {}, world.scheduler(), world.mainThread());
  // The remote side receives the evidence and is bound to a link further down, so without it the
  // test cannot go on.
  ASSERT_NE(review->remote(), nullptr);
  test::CallLog recoveryLog;
  test::FakeBatchRecovery recovery(recoveryLog);
  host.review = review.get();
  host.recovery = &recovery;
  // Taken before the clock is advanced. The partials then arrive 1500 ms into the recording, which
  // is the audio_ms the draft must report.
  host.recordingStartedAt = world.clock().referenceDateSeconds();
  auto lane = make();
  lane->armForRecording(false);
  world.scheduler().advance(1500ms);
  for (const char* text : {"hello", "  ", "hello there", "hello there friend"}) lane->consumePartial(text, 1);

  // Three partials carried words, yet there is a single publish: beside the speech stream the
  // later ones add nothing to the screen.
  EXPECT_EQ(host.calls, std::vector<std::string>{"publish hello (opening_word)"});
  // The blank partial reached nobody.
  EXPECT_EQ(recoveryLog, (test::CallLog{"observe apple='hello' meta=''", "observe apple='hello there' meta=''",
                                        "observe apple='hello there friend' meta=''"}));

  // After the analyzer failed its late partial is evidence for nobody.
  lane->handleFailure(AppleSpeechAnalyzerSessionError(AppleSpeechAnalyzerSessionError::Case::analysisFailed), 1);
  lane->consumePartial("late words", 1);
  // Still the three observations from before the failure.
  EXPECT_EQ(recoveryLog.size(), 3u);

  // The service's draft holds the latest with the time into the recording,
  // and offers it once a connection announces its epoch.
  test::MirrorLink link;
  // Bound only now, long after the partials, so the evidence has to have been held until the
  // snapshot frame arrives and the queued work is drained.
  review->remote()->bind(link.connection);
  review->remote()->receive(test::snapshotFrame(test::SnapshotSpec{}));
  world.drain();
  const auto offered = link.controlsOfType("draft.evidence");
  // One control for three pieces of evidence: a newer text replaces the held one instead of
  // queueing behind it.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0]["text"], "hello there friend");
  EXPECT_EQ(offered[0]["audio_ms"], 1500);
  review->cancel();
  link.connection->cancelImmediately();
  world.drain();
}

// The start function of this fixture does nothing, so even the row that changes nothing has no
// session to finish. Every row must answer unavailable, so that the caller is not left waiting.
TEST_F(HybridOnDeviceLaneTest, TheFinishOnTheAnalyzersTextIsUnavailableWithoutARunningAnalyzer) {
  struct Row {
    const char* name;
    std::function<void(RecordingOnDeviceHost&, HybridOnDeviceLane&)> setUp;
  };
  const Row rows[] = {
      {"no analyzer session", {}},
      {"the server's own text took over", [](auto& h, auto&) { h.authority = true; }},
      {"a recording on the analyzer itself", [](auto& h, auto&) { h.provider = Provider::appleSpeechAnalyzer; }},
      {"the analyzer did not start", [](auto&, auto& lane) { lane.markStartupFailed(); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host = RecordingOnDeviceHost{};
    auto lane = make();
    lane->armForRecording(false);
    if (row.setUp) row.setUp(host, *lane);
    // A vector rather than a flag, so a completion that ran twice would show up as a second entry.
    std::vector<Outcome> outcomes;
    lane->finishWithFallback(1, "pending_transport_failure", false, [&](Outcome o) { outcomes.push_back(o); });
    // Runs what is queued on the main thread before the check, so an outcome or a host call posted
    // there is counted as well.
    world.drain();
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::unavailable});
    EXPECT_TRUE(host.calls.empty()) << "nothing completes and no watchdog is touched";
  }
}

// ---- The finish on the analyzer's text, with the simulated analyzer running
// beside the provider on a fan-out.

class HybridOnDeviceFallbackTest : public ::testing::Test {
 protected:
  // The row's change is applied after the defaults, so it can override them. The default rate of
  // 48000 equals that of the fixture's audio format.
  void configureAnalyzer(const std::function<void(platform::OnDeviceSpeech::Settings&)>& change = {}) {
    platform::OnDeviceSpeech::Settings settings;
    settings.transcriberAvailable = true;
    settings.analyzerSampleRate = 48000;
    if (change) change(settings);
    speech.configure(settings);
  }
  // None for `finisher`: the analyzer's own finish.
  std::unique_ptr<HybridOnDeviceLane> make(HybridAppleFallback::Finisher finisher) {
    return std::make_unique<HybridOnDeviceLane>(
        host, owner, world.clock(), world.mainThread(),
        HybridAppleBridge::Analyzer::over({speech, world.mainThread(), world.clock()}),
        std::move(finisher));
  }
  // Arms the lane for the host's session and starts its analyzer beside the
  // host's provider.
  void start(HybridOnDeviceLane& lane) {
    HybridProviderAudioFanout::Options options;
    options.inputFormat = format;
    // Without this the fan-out refuses an analyzer sink, and the analyzer could not be attached to
    // the audio.
    options.awaitsAppleSink = true;
    options.primaryProviderSink = [](const platform::PCMBuffer&) {};
    fanout = HybridProviderAudioFanout::make(std::move(options));
    lane.armForRecording(false);
    lane.bridge()->arm(fanout);
    lane.bridge()->start(host.session, format, fanout, host.provider);
    // With no start latency configured this carries the start-up to its end. With one, the
    // start-up stays pending until the scheduler is advanced.
    drain();
  }
  // A finisher the test answers.
  HybridAppleFallback::Finisher heldFinisher() {
    // Nothing is answered here. The completion is parked in held, so a test decides when the
    // analyzer's text or error arrives and can change the host's state before it does.
    return [this](uint64_t sessionID, HybridAppleFallback::TextCompletion completion) {
      finishes.push_back(sessionID);
      held.push_back(std::move(completion));
    };
  }
  // The outcome is appended to the caller's vector by reference, so the vector has to live until
  // the finish is answered. An empty vector after this call means the finish is still pending.
  void fallback(HybridOnDeviceLane& lane, std::vector<std::string>& outcomes, bool wait = true) {
    lane.finishWithFallback(host.session, "finish_timeout", wait, [&outcomes](Outcome outcome) {
      outcomes.push_back(hybridAppleFallbackOutcomeName(outcome));
    });
    drain();
  }
  void drain() { world.drain(); }
  // Lines before index from belong to the start-up or to earlier rows. The prefix is cut off by
  // its length and not compared, so host.session must still be the session that was logged.
  std::vector<std::string> fallbackLines(std::size_t from) {
    const std::string prefix = "[HybridTranscription] session=" + std::to_string(host.session) + " ";
    const auto all = diagnostics.messages("[HybridTranscription]");
    std::vector<std::string> lines;
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].find("apple_fallback") != std::string::npos) lines.push_back(all[i].substr(prefix.size()));
    return lines;
  }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  platform::OnDeviceSpeech speech;
  const platform::AudioFormat format = platform::AudioFormat::float32NonInterleaved(48000, 1);
  // Replaced by each start(), so a test cancels the current one before it starts the next row.
  std::shared_ptr<HybridProviderAudioFanout> fanout;
  RecordingOnDeviceHost host;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::vector<uint64_t> finishes;
  std::vector<HybridAppleFallback::TextCompletion> held;
};

// A dictation completes only when a finish yields text that is not blank. Each other road ends in
// unavailable with nothing completed, which leaves the recording to the caller. The log lines tell
// the roads apart.
TEST_F(HybridOnDeviceFallbackTest, TheAnalyzerTextCompletesTheDictationOrTheCallerKeepsTheRecording) {
  struct Row {
    const char* name;
    Provider provider = Provider::speechStreamTranscribe;
    std::function<void(platform::OnDeviceSpeech::Settings&)> analyzer;
    bool authority = false;  // the server transcript took over before the finish
    // False passes no finisher, so the analyzer's own finish is used, or none can be had on the
    // old system.
    bool injected = true;
    // Answers the held finisher; none: left unanswered.
    std::function<void(HybridAppleFallback::TextCompletion&)> answer;
    std::vector<std::string> outcomes;
    std::vector<std::string> completed;
    std::vector<std::string> lines;  // after "session=<id> "
    int operatingSystem = 26;
  };
  // The value is captured by copy because the lambda is stored in a row and runs much later. A
  // result is passed with a null error; the helper below passes no text and an error.
  const auto text = [](std::string value) {
    return [value](HybridAppleFallback::TextCompletion& done) { done(value, nullptr); };
  };
  const auto error = [](std::exception_ptr failure) {
    return [failure](HybridAppleFallback::TextCompletion& done) { done(std::nullopt, failure); };
  };
  // Logged once a finish has really begun, before its answer. Rows that are refused beforehand,
  // such as a failed start or server authority, expect no line at all.
  const std::string finalizing =
      "phase=apple_fallback_finalizing reason=finish_timeout primaryProvider=speechStreamTranscribe "
      "primaryAuthoritative=false";
  // Two rows are easy to misread. The blank result " \n " still logs a completion, with 0 words
  // and 3 characters, although its outcome is unavailable. The cancelled finish logs no failure
  // line: only the finalizing line remains.
  const Row rows[] = {
      {"delivered beside the speech stream", Provider::speechStreamTranscribe, {}, false, true,
       text("hello world"), {"handled"}, {"hello world"},
       {finalizing, "phase=apple_fallback_completed primaryProvider=speechStreamTranscribe words=2 characters=11"}},
      {"delivered beside the alternate provider", Provider::alternateSpeech, {}, false, true, text("hello world"),
       {"handled"}, {"hello world"},
       {"phase=apple_fallback_finalizing reason=finish_timeout primaryProvider=alternateSpeech "
        "primaryAuthoritative=false",
        "phase=apple_fallback_completed primaryProvider=alternateSpeech words=2 characters=11"}},
      {"a blank result", Provider::speechStreamTranscribe, {}, false, true, text(" \n "), {"unavailable"}, {},
       {finalizing, "phase=apple_fallback_completed primaryProvider=speechStreamTranscribe words=0 characters=3"}},
      {"the analyzer fails to finish", Provider::speechStreamTranscribe, {}, false, true,
       error(std::make_exception_ptr(
           AppleSpeechAnalyzerSessionError(AppleSpeechAnalyzerSessionError::Case::analysisFailed))),
       {"unavailable"}, {}, {finalizing, "phase=apple_fallback_failed category=analysisFailed"}},
      {"the caller's timer cancelled it while still finishing", Provider::speechStreamTranscribe, {}, false, true,
       error(std::make_exception_ptr(platform::CancellationError())), {"unavailable"}, {}, {finalizing}},
      {"the analyzer did not start", Provider::speechStreamTranscribe,
       [](auto& s) { s.startFailure = platform::OnDeviceSpeechFailure::audioFormatUnavailable; }, false, true, {},
       {"unavailable"}, {}, {}},
      {"the server transcript already has authority", Provider::speechStreamTranscribe, {}, true, true, {},
       {"unavailable"}, {}, {}},
      {"an old system without a finisher", Provider::speechStreamTranscribe, {}, false, false, {}, {"unavailable"},
       {}, {}, 15},
      {"the analyzer's own finish", Provider::speechStreamTranscribe,
       [](auto& s) { s.finalTranscript = "hello there"; }, false, false, {}, {"handled"}, {"hello there"},
       {finalizing, "phase=apple_fallback_completed primaryProvider=speechStreamTranscribe words=2 characters=11"}},
      {"the analyzer's own finish fails", Provider::speechStreamTranscribe, [](auto& s) { s.finishFails = true; },
       false, false, {}, {"unavailable"}, {}, {finalizing, "phase=apple_fallback_failed category=analysisFailed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    finishes.clear();
    held.clear();
    host = RecordingOnDeviceHost{};
    host.provider = row.provider;
    host.system = row.operatingSystem;
    // Has to precede start(), where a configured start failure takes effect.
    configureAnalyzer(row.analyzer);
    auto lane = make(row.injected ? heldFinisher() : nullptr);
    start(*lane);
    const std::size_t before = diagnostics.messages("[HybridTranscription]").size();
    host.isFinishing = true;
    // Set after the start, so the analyzer is already running when the server's text takes over
    // and the refusal comes from authority alone.
    host.authority = row.authority;
    std::vector<std::string> outcomes;
    fallback(*lane, outcomes);
    // Without an injected finisher the answer may need work on another thread, so one drain is not
    // enough; the main loop is drained repeatedly until an outcome appears.
    if (!row.injected && !row.outcomes.empty()) {
      // The analyzer's own finish closes its input off the main thread first.
      EXPECT_TRUE(world.eventually([&] {
        drain();
        return !outcomes.empty();
      }));
    }
    if (row.answer) {
      // The finisher must have been asked exactly once, and for the host's session, before the row
      // answers it.
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(finishes, std::vector<uint64_t>{host.session});
      auto done = held[0];
      row.answer(done);
      drain();
    }
    EXPECT_EQ(outcomes, row.outcomes);
    EXPECT_EQ(host.completed, row.completed);
    EXPECT_EQ(fallbackLines(before), row.lines);
    // Releases the bridge, cancels the fan-out and drains while the lane still exists, so no
    // queued work from this row reaches the next.
    lane->releaseBridge();
    fanout->cancel();
    drain();
  }
}

// Walks one lane through two dictations, each with an answer that comes after the dictation ended.
// Both times the outcome is handled rather than unavailable, and no text is delivered.
TEST_F(HybridOnDeviceFallbackTest, OneFinishRunsPerDictationAndALateAnswerDeliversNothing) {
  configureAnalyzer();
  auto lane = make(heldFinisher());
  start(*lane);
  host.isFinishing = true;
  std::vector<std::string> outcomes;
  fallback(*lane, outcomes);
  // The first finish is still held, so this second request is answered at once with
  // alreadyFinalizing and does not call the finisher; the first caller's outcome stays open.
  fallback(*lane, outcomes);
  EXPECT_EQ(outcomes, std::vector<std::string>{"alreadyFinalizing"});
  ASSERT_EQ(held.size(), 1u);

  // The caller's timer won: the recording was kept and the dictation ended
  // before the analyzer answered.
  host.isFinishing = false;
  host.inProgress = false;
  held[0]("too late", nullptr);
  drain();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"alreadyFinalizing", "handled"}));
  EXPECT_TRUE(host.completed.empty());

  // A cancellation after the session moved on is handled too.
  outcomes.clear();
  held.clear();
  // The same lane serves the next dictation, so the first one's bridge is released and its marks
  // cleared before start() arms it again for session 2.
  lane->releaseBridge();
  lane->clearMarks();
  host.session = 2;
  host.inProgress = true;
  start(*lane);
  host.isFinishing = true;
  fallback(*lane, outcomes);
  ASSERT_EQ(held.size(), 1u);
  host.isFinishing = false;
  host.inProgress = false;
  // The pending finish belongs to session 2 while the host is now on 3. In the table above, the
  // same cancellation during a session that was still finishing gives unavailable instead.
  host.session = 3;
  held[0](std::nullopt, std::make_exception_ptr(platform::CancellationError()));
  drain();
  EXPECT_EQ(outcomes, std::vector<std::string>{"handled"});
  EXPECT_TRUE(host.completed.empty());
  lane->releaseBridge();
  fanout->cancel();
  drain();
}

// The wait argument decides what happens while the analyzer is still starting: false gives an
// immediate unavailable, true holds the request until the start-up succeeds or fails.
TEST_F(HybridOnDeviceFallbackTest, AFinishAskedWhileTheAnalyzerStartsWaitsForItsStartUp) {
  for (const bool startFails : {false, true}) {
    SCOPED_TRACE(startFails ? "the start-up fails" : "the start-up succeeds");
    held.clear();
    host = RecordingOnDeviceHost{};
    host.provider = Provider::speechStreamTranscribe;
    configureAnalyzer([startFails](auto& s) {
      s.startLatency = 400ms;
      if (startFails) s.startFailure = platform::OnDeviceSpeechFailure::localeUnavailable;
    });
    auto lane = make(heldFinisher());
    start(*lane);
    // Time moves only when the scheduler is advanced, so after start() has drained the main loop
    // the 400 ms start-up is still running.
    ASSERT_TRUE(lane->bridge()->hasStartupTask());
    host.isFinishing = true;
    std::vector<std::string> outcomes;
    fallback(*lane, outcomes, /*wait=*/false);
    EXPECT_EQ(outcomes, std::vector<std::string>{"unavailable"}) << "without waiting there is no session yet";
    outcomes.clear();
    fallback(*lane, outcomes);
    EXPECT_TRUE(outcomes.empty());
    // Passes exactly the start latency, draining the main loop along the way so that the
    // start-up's result reaches the waiting finish.
    world.scheduler().advance(400ms, [this] { drain(); });
    if (startFails) {
      // The waiting caller is answered even though no session came up, and the finisher is never
      // asked.
      EXPECT_EQ(outcomes, std::vector<std::string>{"unavailable"});
      EXPECT_TRUE(held.empty());
    } else {
      // Two finishes were requested but only one reaches the finisher: the one that would not wait
      // ended with its unavailable answer and did not block the second.
      ASSERT_EQ(held.size(), 1u);
      held[0]("on device", nullptr);
      drain();
      EXPECT_EQ(outcomes, std::vector<std::string>{"handled"});
      EXPECT_EQ(host.completed, std::vector<std::string>{"on device"});
    }
    lane->releaseBridge();
    fanout->cancel();
    drain();
  }
}

}  // namespace
}  // namespace rz
