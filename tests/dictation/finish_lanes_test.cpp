// The end of a stopped dictation on its own, over a scripted session: each
// provider's final transcript, the analyzer's watchdog, the speech stream's
// wait for its start-up, and finishes whose session moved on meanwhile.
// What the lanes ask of the session is written into one list, in order.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/DictationFinishLanes.h"
#include "dictation/DictationProviderSession.h"
#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamSession.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Provider = DevelopmentTranscriptionProvider;

// The lanes hand their message to the host as it is, so these tests compare the plain text without
// the approval step for user-facing wording.
constexpr const char* kAnalyzerCouldNotFinish = "Apple SpeechAnalyzer could not finish this transcription.";
constexpr const char* kAnalyzerTimedOut = "Apple SpeechAnalyzer did not finish the transcription in time.";

// An analyzer whose final transcript comes when the test says so.
class Analyzer final : public DictationAppleSpeechSession {
 public:
  std::string localeIdentifier() const override { return "en-US"; }
  double analyzerSampleRate() const override { return 16000; }
  void append(const platform::PCMBuffer&) override {}
  void cancel() override { ++cancels; }
  void finish(uint64_t, TranscriptCompletion completion) override { pending = std::move(completion); }
  // The completion is taken out before it runs, so each finish is answered at most once and a
  // later answer does nothing. The explicit null is needed because a moved-from std::function may
  // still hold something.
  void answer(std::optional<std::string> text, std::exception_ptr error = nullptr) {
    auto completion = std::move(pending);
    pending = nullptr;
    if (completion) completion(std::move(text), error);
  }
  TranscriptCompletion pending;
  int cancels = 0;
};

// A speech session whose end comes when the test says so.
class Stream final : public SpeechStreamSessionControlling {
 public:
  // Suspends until end supplies a result. The failure is looked at first after resumption, so a
  // text given along with it is never returned.
  platform::Task<std::string> finish() override {
    ++finishes;
    std::function<void(std::function<void()>)> begin = [this](std::function<void()> resume) {
      pending = std::move(resume);
    };
    co_await platform::awaitCallback(begin);
    if (failure) throw *failure;
    co_return text;
  }
  platform::Task<std::string> retryRetainedAudio() override { co_return ""; }
  void cancel() override {}
  // Text and failure are stored before resuming because the coroutine reads them as soon as it
  // continues. With no finish pending nothing is resumed, so a test may call this on a stream that
  // was never asked.
  void end(std::string transcript, std::optional<SpeechStreamSessionError> error = std::nullopt) {
    text = std::move(transcript);
    failure = std::move(error);
    auto resume = std::move(pending);
    pending = nullptr;
    if (resume) resume();
  }
  std::function<void()> pending;
  std::string text;
  std::optional<SpeechStreamSessionError> failure;
  int finishes = 0;
};

// The speech stream's provider: the input is sent at once unless a start-up
// runs, then when the test ends the start-up.
class StreamProvider final : public DictationProviderSession {
 public:
  // A callback is either run inside this call or kept until endStartup; it is never dropped.
  void awaitInputSent(std::function<void()> resume) override {
    if (starting) {
      waiting.push_back(std::move(resume));
      return;
    }
    resume();
  }
  void cancel() override {}
  // The flag is cleared and the list emptied before any callback runs. A callback that asks again
  // is then answered at once and cannot grow the list being walked.
  void endStartup() {
    starting = false;
    for (auto& resume : std::exchange(waiting, {})) resume();
  }
  bool starting = false;
  std::vector<std::function<void()>> waiting;
};

// Plays the dictation's side of the lanes. Requests are appended to `calls`, while the plain
// fields can be changed between steps to imitate a session that was discarded, replaced or lost
// its stream.
class ScriptedSession final : public DictationFinishLanes::Host {
 public:
  // Both parts must hold. Changing the state or the number is enough to make a finish already
  // under way stale.
  bool finishing(uint64_t sessionID) const override { return state == "finishing" && sessionID == session; }
  Provider provider() const override { return active; }
  void endCapture() override { calls.push_back("end capture"); }
  // Gives the start away once; a second call returns nothing, so one recording cannot be timed
  // twice.
  std::optional<double> takeRecordingStart() override { return std::exchange(recordingStart, std::nullopt); }
  bool analyzerCanFinish() const override { return systemMajor >= 26; }
  std::shared_ptr<DictationAppleSpeechSession> analyzerSession() const override { return analyzer; }
  // Drops only the host's reference. A test that wants to look at the analyzer afterwards keeps
  // its own.
  void releaseAnalyzerSession() override {
    calls.push_back("release analyzer");
    analyzer.reset();
  }
  std::shared_ptr<SpeechStreamSessionControlling> speechSession() const override { return stream; }
  void endSpeechInput() override { calls.push_back("end speech input"); }
  DictationProviderSession& speechStreamProvider() override { return streamProvider; }
  void speechStreamFailed(const SpeechStreamSessionError& error, uint64_t sessionID) override {
    calls.push_back("speech stream failed " + std::to_string(sessionID) + " " + error.what());
  }
  void finishAlternate(uint64_t sessionID, int64_t durationMilliseconds) override {
    calls.push_back("alternate finish " + std::to_string(sessionID) + " " + std::to_string(durationMilliseconds));
  }
  // Leaves the finishing state, as fail does, so anything that checks `finishing` afterwards sees
  // the dictation as over.
  void complete(const std::string& text, const std::string& source) override {
    state = "idle";
    calls.push_back("complete '" + text + "' " + source);
  }
  void fail(const std::string& message) override {
    state = "idle";
    calls.push_back("fail '" + message + "'");
  }

  std::string state = "finishing";
  uint64_t session = 7;
  Provider active = Provider::appleSpeechAnalyzer;
  std::optional<double> recordingStart;
  int systemMajor = 26;
  std::shared_ptr<Analyzer> analyzer = std::make_shared<Analyzer>();
  std::shared_ptr<Stream> stream = std::make_shared<Stream>();
  StreamProvider streamProvider;
  std::vector<std::string> calls;
};

class FinishLanesTest : public ::testing::Test {
 public:
  void drain() { world.drain(); }
  void advance(platform::Duration by) { world.advance(by); }
  // Each set of lanes gets a new owner object, and the fixture lets go of the one before. The
  // lanes are returned to the test and end with it, before the world and session they refer to.
  std::unique_ptr<DictationFinishLanes> makeLanes() {
    owner = std::make_shared<int>(0);
    return std::make_unique<DictationFinishLanes>(session, owner, world.scheduler(), world.mainThread());
  }

  test::CapturedDiagnostics diagnostics;
  test::TestWorld world;
  std::shared_ptr<int> owner;
  ScriptedSession session;
};

TEST_F(FinishLanesTest, TheAnalyzerGivesItsTranscriptOrFailsByItsErrorOrItsWatchdog) {
  struct Case {
    const char* name;
    int systemMajor;
    // Runs 11 seconds after the finish was asked for, one second before the end of the observed
    // time.
    std::function<void(FinishLanesTest&)> meanwhile;
    std::vector<std::string> calls;  // after "end capture"
    int cancels;
  };
  // A missing text completes as an empty one; turning that into a failure is left to the host. A
  // CancellationError is not reported as an analyzer error: by the twelfth second the dictation
  // ends with the timeout message and one cancel, just like the silent row.
  const std::vector<Case> cases{
      {"a transcript", 26, [](auto& t) { t.session.analyzer->answer("hello"); },
       {"release analyzer", "complete 'hello' apple_speech_analyzer"}, 0},
      {"no text at all", 26, [](auto& t) { t.session.analyzer->answer(std::nullopt); },
       {"release analyzer", "complete '' apple_speech_analyzer"}, 0},
      {"the analyzer's own error", 26,
       [](auto& t) {
         t.session.analyzer->answer(std::nullopt, std::make_exception_ptr(AppleSpeechAnalyzerSessionError(
                                                      AppleSpeechAnalyzerSessionError::Case::analysisFailed)));
       },
       {"fail '" + AppleSpeechAnalyzerSessionError::userText(AppleSpeechAnalyzerSessionError::Case::analysisFailed) +
        "'"},
       0},
      {"another error", 26,
       [](auto& t) { t.session.analyzer->answer(std::nullopt, std::make_exception_ptr(std::runtime_error("x"))); },
       {"fail '" + std::string(kAnalyzerCouldNotFinish) + "'"}, 0},
      {"called off", 26,
       [](auto& t) {
         t.session.analyzer->answer(std::nullopt, std::make_exception_ptr(platform::CancellationError()));
       },
       {"fail '" + std::string(kAnalyzerTimedOut) + "'"}, 1},
      {"silent past its watchdog", 26, [](auto&) {}, {"fail '" + std::string(kAnalyzerTimedOut) + "'"}, 1},
      {"an answer after the session moved on", 26,
       [](auto& t) {
         // The lanes were started for session 7. With 8 current, neither this answer nor the
         // watchdog may touch the host, and the analyzer is not cancelled.
         t.session.session = 8;
         t.session.analyzer->answer("late");
       },
       {}, 0},
      {"a system before 26", 25, [](auto&) {}, {"fail '" + std::string(kAnalyzerCouldNotFinish) + "'"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, so the object that the fixture hands to the lanes keeps its address from
    // row to row.
    session = ScriptedSession();
    session.systemMajor = c.systemMajor;
    // On success the host releases its analyzer, and the count of cancels and the late answer
    // below still need the object.
    auto analyzer = session.analyzer;
    auto lanes = makeLanes();
    lanes->finalize(7);
    // On a system before 26 the finish fails at once, so no watchdog is started.
    EXPECT_EQ(lanes->hasWatchdog(), c.systemMajor >= 26);
    advance(11s);
    c.meanwhile(*this);
    // An answer at 11 s is still accepted, and a silent analyzer has failed once 11 + 1 = 12 s are
    // over.
    advance(1s);
    std::vector<std::string> expected{"end capture"};
    expected.insert(expected.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(session.calls, expected);
    EXPECT_EQ(analyzer->cancels, c.cancels);
    // Whatever the analyzer says later is dropped.
    session.calls.clear();
    analyzer->answer("later");
    // Also long enough to expose a watchdog that was left running after an answer.
    advance(20s);
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST_F(FinishLanesTest, TheSpeechStreamFinishesOnceItsStartUpHasEnded) {
  struct Case {
    const char* name;
    std::function<void(FinishLanesTest&, DictationFinishLanes&)> meanwhile;
    std::optional<SpeechStreamSessionError> failure;
    std::vector<std::string> calls;  // after the stream ends
    bool stillHeld;  // a finish nobody ended holds its task until the clean-up
  };
  const auto lost = SpeechStreamSessionError::transportFailed("NSPOSIXErrorDomain", 54);
  // Only the first two rows reach the host. Calling the finish off releases it, but when the
  // session was discarded or its stream replaced, the lanes stay silent and the finish remains
  // held for the clean-up.
  const std::vector<Case> cases{
      {"a transcript", [](auto&, auto&) {}, std::nullopt, {"complete 'hello world' primary_voice_transcribe"},
       false},
      {"the stream failed", [](auto&, auto&) {}, lost, {"speech stream failed 7 " + std::string(lost.what())},
       false},
      {"the finish was called off", [](auto&, auto& lanes) { lanes.cancelSpeechStreamFinish(); }, std::nullopt, {},
       false},
      {"the session was discarded", [](auto& t, auto&) { t.session.state = "idle"; }, std::nullopt, {}, true},
      {"a failure of a replaced stream", [](auto& t, auto&) { t.session.stream = std::make_shared<Stream>(); }, lost,
       {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.active = Provider::speechStreamTranscribe;
    // The start-up is running when the dictation stops, so the wait for the sent input has to park
    // its callback.
    session.streamProvider.starting = true;
    // One row replaces the session's stream, and it is this original whose end has to arrive late.
    auto stream = session.stream;
    auto lanes = makeLanes();
    lanes->finalize(7);
    drain();
    // Capture and speech input end right away; only the stream's finish waits for the start-up.
    EXPECT_EQ(session.calls, (std::vector<std::string>{"end capture", "end speech input"}));
    EXPECT_EQ(stream->finishes, 0) << "the stream is ended only after its start-up";
    EXPECT_TRUE(lanes->hasSpeechStreamFinish());
    session.streamProvider.endStartup();
    drain();
    EXPECT_EQ(stream->finishes, 1);
    // From here on the list holds only what the stream's end brings about.
    session.calls.clear();
    c.meanwhile(*this, *lanes);
    // The text is passed in the failing rows too, where the error is thrown before it could be
    // returned.
    stream->end("hello world", c.failure);
    drain();
    EXPECT_EQ(session.calls, c.calls);
    EXPECT_EQ(lanes->hasSpeechStreamFinish(), c.stillHeld);
  }
}

TEST_F(FinishLanesTest, TheSpeechStreamFinishesAtOnceWithoutAStartUpAndNotAtAllWithoutAStream) {
  struct Case {
    const char* name;
    bool starting;       // a start-up runs at the stop and then ends
    // False removes the stream after finalize has been called but before the start-up ends.
    bool streamStarted;  // the start-up (if any) left a stream
    int finishes;
  };
  const std::vector<Case> cases{
      {"no start-up runs", false, true, 1},
      {"the start-up failed or was called off", true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = ScriptedSession();
    session.active = Provider::speechStreamTranscribe;
    session.streamProvider.starting = c.starting;
    auto stream = session.stream;
    auto lanes = makeLanes();
    lanes->finalize(7);
    // The order matters: the lanes look for the stream once the wait is over and not when finalize
    // is called, so they find none here and finish nothing.
    if (!c.streamStarted) session.stream.reset();
    // Without a start-up nothing is waiting, and this call has no effect.
    session.streamProvider.endStartup();
    drain();
    EXPECT_EQ(stream->finishes, c.finishes);
    EXPECT_TRUE(session.streamProvider.waiting.empty());
    // The stream's end, if asked for, completes the dictation once; without
    // a stream the lanes stay quiet and the session's failure ends it.
    stream->end("hello");
    // In the row without a finish nothing is suspended in the stream, so its end must leave the
    // list as it was.
    drain();
    std::vector<std::string> expected{"end capture", "end speech input"};
    if (c.finishes) expected.push_back("complete 'hello' primary_voice_transcribe");
    EXPECT_EQ(session.calls, expected);
  }
}

// This provider runs its own finish; the lanes only end the capture and pass on the session and
// the length of the recording.
TEST_F(FinishLanesTest, AnotherProvidersFinishTakesTheRecordingsLengthAndOnlyACurrentSessionFinishes) {
  session.active = Provider::alternateSpeech;
  // The recording began 1.25 s before the world's present time, and the clock does not move in
  // this test, so the length is 1250 ms.
  session.recordingStart = world.clock().referenceDateSeconds() - 1.25;
  auto lanes = makeLanes();
  // A stale number must not even take the recording's start. The next call for session 7 still
  // finds it and can compute the length.
  lanes->finalize(6);
  EXPECT_TRUE(session.calls.empty()) << "not the current session";
  lanes->finalize(7);
  EXPECT_EQ(session.calls, (std::vector<std::string>{"end capture", "alternate finish 7 1250"}));
  // The start was taken by the finish, so it cannot be used for a second one.
  EXPECT_FALSE(session.recordingStart);
}

TEST_F(FinishLanesTest, EachFinishTaskIsHeldOnceAndCalledOffWhenReplaced) {
  auto lanes = makeLanes();
  auto first = lanes->holdSpeechStreamFinish();
  auto second = lanes->holdSpeechStreamFinish();
  EXPECT_TRUE(first->isCancelled()) << "holding a new finish calls off the old";
  // Unlike holdSpeechStreamFinish, this puts a new task in the slot without cancelling the one it
  // displaces.
  auto replay = lanes->replaceSpeechStreamFinish();
  EXPECT_FALSE(second->isCancelled()) << "a replay's finish leaves the old one running";
  // `second` is no longer the task in the slot, so a late release by the old finish must not clear
  // the replay's.
  lanes->releaseSpeechStreamFinish(second);
  EXPECT_TRUE(lanes->hasSpeechStreamFinish()) << "only the one held is let go";
  lanes->releaseSpeechStreamFinish(replay);
  EXPECT_FALSE(lanes->hasSpeechStreamFinish());

  auto watchdog = lanes->holdWatchdog();
  // Destroying the lanes cancels the watchdog they hold. The test's own handle keeps the task
  // object alive, so its state can still be asked for.
  lanes.reset();
  EXPECT_TRUE(watchdog->isCancelled()) << "a finish that outlives the lanes stops at its next step";
}

}  // namespace
}  // namespace rz
