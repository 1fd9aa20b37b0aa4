// The on-device analyzer's preparation steps and session over the simulated
// analyzer, on virtual time: the preparation's log lines and durations,
// the session's ready line, results accumulated into partials and logged,
// one finalisation however many finish, cancellation, the failures of the
// analyzer's start, results and finalisation, and back-pressure.

#include "providers/AppleSpeechAnalyzer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Case = AppleSpeechAnalyzerSessionError::Case;
using platform::AudioFormat;
using platform::OnDeviceSpeech;
using platform::OnDeviceSpeechFailure;
using platform::PCMBuffer;

// At 16000 frames a second on one channel, the default buffer of 1600 frames holds 100 ms of
// audio, which is where the millisecond values in the observation checks come from.
const AudioFormat kMicrophone = AudioFormat::float32NonInterleaved(16000, 1);

// The frame count serves as both the capacity and the filled length, so a buffer counts as full.
// No samples are written, as the tests depend on how many frames and buffers arrive and not on
// their content.
PCMBuffer microphoneBuffer(uint32_t frames = 1600) {
  auto buffer = PCMBuffer::make(kMicrophone, frames);
  buffer->frameLength = frames;
  return *buffer;
}

// Rethrows the error to read its case. A null error and an exception of another type both give
// nullopt, so nullopt alone does not prove success; callers also look at the returned object or at
// `isCancellation`.
std::optional<Case> caseOf(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AppleSpeechAnalyzerSessionError& e) {
    return e.errorCase();
  } catch (...) {
  }
  return std::nullopt;
}

// Tells a cancellation from the session's own errors, which carry a case. A null error is not a
// cancellation.
bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Durations are differences of wall-clock seconds since 2001 with the
// fraction dropped, so an interval can read one millisecond short; the
// line's `key=` values are replaced by "~" after checking each is within a
// millisecond below the expected one.
std::vector<std::string> withDurationsChecked(std::vector<std::string> lines, const std::string& key,
                                              const std::vector<int64_t>& expected) {
  // A wrong number of lines is recorded without stopping, so the loop below is bounded by both
  // sizes and still checks the pairs that exist.
  EXPECT_EQ(lines.size(), expected.size()) << key;
  for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    // The leading space and the trailing "=" make the whole key match, so a longer key that merely
    // ends in the same word is not taken for it.
    const auto at = lines[i].find(" " + key + "=");
    if (at == std::string::npos) {
      ADD_FAILURE() << lines[i] << " has no " << key;
      continue;
    }
    // Skips the key plus two characters, the space before it and the "=" after it.
    const auto from = at + key.size() + 2;
    // Gives npos when the value ends the line; the substring then runs to the end, and the
    // replacement below works out its length from the line's size.
    const auto to = lines[i].find(' ', from);
    const int64_t value = std::stoll(lines[i].substr(from, to - from));
    EXPECT_TRUE(value == expected[i] || value == expected[i] - 1) << lines[i];
    lines[i].replace(from, (to == std::string::npos ? lines[i].size() : to) - from, "~");
  }
  return lines;
}

// What a finish callback delivered. `answered` separates a finish still waiting from one that
// ended without a transcript.
struct Finished {
  bool answered = false;
  std::optional<std::string> transcript;
  std::exception_ptr error;
};

// Runs the provider against the simulated speech engine on the virtual clock. Nothing happens by
// itself: a test queues work, then drains the main loop or advances time. The handlers capture the
// fixture and collect partials, failures and observations in its vectors for the checks.
class AppleSpeechAnalyzerSessionTest : public testing::Test {
 protected:
  // Binds the main loop to the test's own thread, then configures the least a preparation needs to
  // succeed: an available transcriber and a locale.
  AppleSpeechAnalyzerSessionTest() {
    world.mainThread().bindToCurrentThread();
    settings.transcriberAvailable = true;
    settings.localeIdentifier = "de_DE";
    speech.configure(settings);
  }

  // A test edits `settings` and then calls this before its next prepare or start, since the edit
  // alone does not hand them to the simulated engine.
  void configure() { speech.configure(settings); }
  AppleSpeechAnalyzerPlatform analyzer() { return {speech, world.mainThread(), world.clock()}; }

  // Passes a drain of the main loop along with the time step, so that work falling due on the way
  // is run as well as scheduled.
  void advance(platform::Duration by) { world.scheduler().advance(by, [this] { world.drain(); }); }
  // The analysis goes first and the main loop second, because the loop delivers to the handlers
  // what the analysis has just produced. The session may have no analysis, hence the check.
  void drainAnalysis(AppleSpeechAnalyzerSession& session) {
    if (session.analysis()) session.analysis()->drain();
    world.drain();
  }

  // Prepares and returns the result at once. The callback writes to locals by reference, so it
  // must answer before this returns: `wait` has to cover the configured latencies, and the default
  // of 0 ms suits only settings without any. On failure the result is null and `error` receives
  // the exception.
  std::shared_ptr<AppleSpeechAnalyzerPreparation> prepare(uint64_t id, std::exception_ptr* error = nullptr,
                                                          platform::Duration wait = 0ms) {
    std::shared_ptr<AppleSpeechAnalyzerPreparation> result;
    bool answered = false;
    AppleSpeechAnalyzerPreparation::prepare(analyzer(), id, [&](auto preparation, std::exception_ptr failure) {
      answered = true;
      result = preparation;
      if (error) *error = failure;
    });
    world.drain();
    if (wait > 0ms) advance(wait);
    EXPECT_TRUE(answered);
    return result;
  }

  // Failures are reduced to their case so that a test can compare the whole list, which shows
  // duplicates as well as missing reports.
  AppleSpeechAnalyzerSession::Handlers handlers() {
    AppleSpeechAnalyzerSession::Handlers h;
    h.onPartial = [this](const std::string& text) { partials.push_back(text); };
    h.onFailure = [this](const AppleSpeechAnalyzerSessionError& error) { failures.push_back(error.errorCase()); };
    h.onObservation = [this](const AppleSpeechObservation& observation) { observations.push_back(observation); };
    return h;
  }

  // Starts session 9, the id the log queries filter on. As in `prepare`, `wait` must cover the
  // start latency, because the callback writes to locals. `prewarmHit` is the caller's claim and
  // is passed on unchanged.
  std::shared_ptr<AppleSpeechAnalyzerSession> start(std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                                    std::exception_ptr* error = nullptr, bool prewarmHit = true,
                                                    platform::Duration wait = 0ms) {
    std::shared_ptr<AppleSpeechAnalyzerSession> result;
    bool answered = false;
    AppleSpeechAnalyzerSession::start(analyzer(), kMicrophone, 9, std::move(preparation), prewarmHit, handlers(),
                                      [&](auto session, std::exception_ptr failure) {
                                        answered = true;
                                        result = session;
                                        if (error) *error = failure;
                                      });
    world.drain();
    if (wait > 0ms) advance(wait);
    EXPECT_TRUE(answered);
    return result;
  }

  // Begins a finish without waiting for it, so a test can start a second one or cancel in between.
  // The callback shares ownership of the result and may therefore run long after this has
  // returned.
  std::shared_ptr<Finished> finish(AppleSpeechAnalyzerSession& session) {
    auto finished = std::make_shared<Finished>();
    session.finish(9, [finished](std::optional<std::string> transcript, std::exception_ptr error) {
      finished->answered = true;
      finished->transcript = std::move(transcript);
      finished->error = error;
    });
    return finished;
  }

  // Runs the world until the finish has answered; false means it did not, which callers treat as
  // fatal before reading the result.
  bool waitFor(const std::shared_ptr<Finished>& finished) {
    return world.eventually([&] { return finished->answered; });
  }

  test::TestWorld world;
  test::CapturedDiagnostics log;
  OnDeviceSpeech::Settings settings;
  OnDeviceSpeech speech;
  std::vector<std::string> partials;
  std::vector<Case> failures;
  std::vector<AppleSpeechObservation> observations;
};

TEST_F(AppleSpeechAnalyzerSessionTest, APreparationLogsItsStepsWithTheirDurations) {
  // One scripted preparation: the asset state and injected failure going in, the error case and
  // exact log lines coming out. Lines are given without their common prefix, which depends on the
  // row's id.
  struct Row {
    const char* name;
    bool assetsInstalled;
    std::optional<OnDeviceSpeechFailure> failure;
    std::optional<Case> expected;
    std::vector<std::string> lines;
  };
  // The code is taken from the simulated error itself, so the expected lines follow the mapping
  // instead of repeating a number.
  const std::string code = [] {
    return std::string("domain=rz.simulated-speech code=") +
           std::to_string(platform::speechErrorOf(OnDeviceSpeechFailure::assetInstallationFailed).code);
  }();
  const std::string prepareCode =
      "domain=rz.simulated-speech code=" + std::to_string(platform::speechErrorOf(OnDeviceSpeechFailure::analysisFailed).code);
  // With 300 ms to install and 200 ms to prepare, an installed model is ready after 200 ms and a
  // downloaded one after 300 + 200 = 500 ms, with its assets ready at 300. The last two rows
  // expect no lines, as an unsupported language or missing transcriber ends the preparation before
  // the asset check is logged.
  const Row rows[] = {
      {"installed model", true, std::nullopt, std::nullopt,
       {"phase=asset_check_started locale=de_DE microphoneStarted=false onDevice=true",
        "phase=asset_ready locale=de_DE durationMilliseconds=0 microphoneStarted=false",
        "phase=ready locale=de_DE analyzerRate=22050 durationMilliseconds=200 microphoneStarted=false"}},
      {"model downloaded first", false, std::nullopt, std::nullopt,
       {"phase=asset_check_started locale=de_DE microphoneStarted=false onDevice=true",
        "phase=asset_install_started locale=de_DE microphoneStarted=false",
        "phase=asset_ready locale=de_DE durationMilliseconds=300 microphoneStarted=false",
        "phase=ready locale=de_DE analyzerRate=22050 durationMilliseconds=500 microphoneStarted=false"}},
      {"download fails", false, OnDeviceSpeechFailure::assetInstallationFailed, Case::assetInstallationFailed,
       {"phase=asset_check_started locale=de_DE microphoneStarted=false onDevice=true",
        "phase=asset_install_started locale=de_DE microphoneStarted=false",
        "phase=asset_install_failed " + code + " microphoneStarted=false"}},
      {"request fails", true, OnDeviceSpeechFailure::assetInstallationFailed, Case::assetInstallationFailed,
       {"phase=asset_check_started locale=de_DE microphoneStarted=false onDevice=true",
        "phase=asset_install_failed " + code + " microphoneStarted=false"}},
      {"no analyzer format", true, OnDeviceSpeechFailure::audioFormatUnavailable, Case::audioFormatUnavailable,
       {"phase=asset_check_started locale=de_DE microphoneStarted=false onDevice=true",
        "phase=asset_ready locale=de_DE durationMilliseconds=0 microphoneStarted=false"}},
      {"the analyzer's preparation fails", true, OnDeviceSpeechFailure::analysisFailed, Case::analysisFailed,
       {"phase=asset_check_started locale=de_DE microphoneStarted=false onDevice=true",
        "phase=asset_ready locale=de_DE durationMilliseconds=0 microphoneStarted=false",
        "phase=prepare_failed " + prepareCode + " microphoneStarted=false"}},
      {"language unsupported", true, OnDeviceSpeechFailure::localeUnavailable, Case::localeUnavailable, {}},
      {"transcriber unavailable", true, OnDeviceSpeechFailure::unavailable, Case::unavailable, {}},
  };
  // Incremented before use, so the rows run as preparations 41 to 48 and each row's lines carry an
  // id of their own.
  uint64_t id = 40;
  for (const auto& row : rows) {
    // The settings carry over from row to row, so both scripted fields are assigned every time,
    // including an empty failure that clears the previous one.
    settings.assetsInstalled = row.assetsInstalled;
    settings.preparationFailure = row.failure;
    // Differs from the microphone's 16000, so the checks can tell the analyzer's rate from the
    // input's.
    settings.analyzerSampleRate = 22050;
    settings.assetInstallLatency = 300ms;
    settings.preparationLatency = 200ms;
    configure();
    // The log keeps growing across rows; this count marks where the current row's lines begin.
    const auto before = log.messages("[AppleSpeechPrewarm]").size();
    std::exception_ptr error;
    // 600 ms covers the slowest row, which needs 500.
    auto preparation = prepare(++id, &error, 600ms);
    EXPECT_EQ(caseOf(error), row.expected) << row.name;
    // A preparation is handed over exactly when no error is expected, never together with one.
    EXPECT_EQ(preparation != nullptr, !row.expected) << row.name;
    auto messages = log.messages("[AppleSpeechPrewarm]");
    std::vector<std::string> lines(messages.begin() + before, messages.end());
    std::vector<std::string> expected;
    for (const auto& line : row.lines) expected.push_back("[AppleSpeechPrewarm] preparation=" + std::to_string(id) + " " + line);
    EXPECT_EQ(lines, expected) << row.name;
    if (preparation) {
      EXPECT_EQ(preparation->analyzerSampleRate(), 22050) << row.name;
      EXPECT_EQ(preparation->localeIdentifier(), "de_DE");
      // Preparing does not spend it; only a start does.
      EXPECT_FALSE(preparation->consumed());
    }
  }
  // Checks the levels over all rows together: `asset_install_failed` and `prepare_failed` are
  // warnings, every other step is a notice.
  for (const auto& event : log.events("[AppleSpeechPrewarm]")) {
    const bool failed = event.message.find("_failed") != std::string::npos;
    EXPECT_EQ(event.level, failed ? DiagnosticLevel::warning : DiagnosticLevel::notice) << event.message;
  }
}

TEST_F(AppleSpeechAnalyzerSessionTest, TheReadyLineTellsAPrewarmHitAndTheAgesOfItsPreparation) {
  settings.startLatency = 40ms;
  configure();
  auto preparation = prepare(1);
  ASSERT_TRUE(preparation);
  // Lets the preparation age before it is used. The expected age is 1500 and not 1540, so it is
  // measured up to the start of the activation and leaves out the 40 ms the start itself takes.
  advance(1500ms);
  auto session = start(preparation, nullptr, true, 40ms);
  ASSERT_TRUE(session);
  // Starting marks the preparation as used, so it cannot serve a second session.
  EXPECT_TRUE(preparation->consumed());

  // Without a preparation the session prepares one with its own id.
  std::shared_ptr<AppleSpeechAnalyzerSession> fresh;
  AppleSpeechAnalyzerSession::start(analyzer(), kMicrophone, 9, handlers(), [&](auto s, std::exception_ptr) { fresh = s; });
  world.drain();
  advance(40ms);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->prewarmHit());

  // A preparation whose time lies after the activation start (the wall
  // clock was set back) is 0 ms old.
  auto later = prepare(2);
  // Moved after the preparation and before the start: the plain difference would be about -10000
  // ms, while the start's own 40 ms lie wholly after the change and are measured as usual.
  world.scheduler().setWallTime(world.clock().wallNow() - 10s);
  ASSERT_TRUE(start(later, nullptr, false, 40ms));

  // The three values belong to the prewarmed, the fresh and the set-back start, in the order they
  // were logged.
  auto lines = withDurationsChecked(log.messages("[AppleSpeechAnalyzer] session=9 phase=ready"),
                                    "activationPreparationMilliseconds", {40, 40, 40});
  lines = withDurationsChecked(lines, "preparationAgeMilliseconds", {1500, 0, 0});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[AppleSpeechAnalyzer] session=9 phase=ready locale=de_DE inputRate=16000 analyzerRate=16000 "
                       "onDevice=true prewarm=hit activationPreparationMilliseconds=~ preparationAgeMilliseconds=~",
                       "[AppleSpeechAnalyzer] session=9 phase=ready locale=de_DE inputRate=16000 analyzerRate=16000 "
                       "onDevice=true prewarm=miss activationPreparationMilliseconds=~ preparationAgeMilliseconds=~",
                       "[AppleSpeechAnalyzer] session=9 phase=ready locale=de_DE inputRate=16000 analyzerRate=16000 "
                       "onDevice=true prewarm=miss activationPreparationMilliseconds=~ preparationAgeMilliseconds=~"}));
  // The 9 in the middle is the session that had to prepare for itself, under its session id.
  EXPECT_EQ(speech.preparationRequests(), (std::vector<uint64_t>{1, 9, 2}));
}

TEST_F(AppleSpeechAnalyzerSessionTest, ResultsBecomePartialsInOrderAndTheFinishHandsOverTheTranscriptOnce) {
  // Holds the audio back so that time can pass between the first buffer and the first result.
  settings.consumesAudio = false;
  // Each entry is due once that many frames are consumed, so the four buffers of 1600 release one
  // result each. The third is final, so "how" is added after it where the earlier results replaced
  // one another.
  settings.partials = {{1600, "hello"}, {3200, "  hello   wor "}, {4800, "hello world", true}, {6400, "how"}};
  settings.finalTranscript = "how are you";
  configure();
  auto session = start(prepare(1));
  ASSERT_TRUE(session);
  for (int i = 0; i < 4; ++i) session->audioInput()->append(microphoneBuffer());
  // This is the 250 ms later expected as `firstResultMillisecondsFromAudio`.
  advance(250ms);
  session->analysis()->setConsumesAudio(true);
  drainAnalysis(*session);
  // Outer blanks are trimmed from a partial while the inner run of spaces stays.
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello   wor", "hello world", "hello world how"}));

  // Two finishes at once finalise once; a third after the end gets the
  // same transcript without another finalisation.
  auto first = finish(*session);
  auto second = finish(*session);
  ASSERT_TRUE(waitFor(first));
  ASSERT_TRUE(waitFor(second));
  EXPECT_EQ(first->transcript, "hello world how are you");
  EXPECT_EQ(second->transcript, "hello world how are you");
  auto third = finish(*session);
  ASSERT_TRUE(waitFor(third));
  EXPECT_EQ(third->transcript, "hello world how are you");
  EXPECT_FALSE(first->error || second->error || third->error);
  // The final result replaces the pending "how" instead of following it, so the word does not
  // appear twice.
  EXPECT_EQ(partials.back(), "hello world how are you");
  EXPECT_TRUE(session->audioInput()->finished());
  EXPECT_TRUE(failures.empty());

  auto results = log.messages("[AppleSpeechAnalyzer] session=9 phase=result");
  ASSERT_FALSE(results.empty());
  results.front() = withDurationsChecked({results.front()}, "firstResultMillisecondsFromAudio", {250}).front();
  // The counts describe each result as received: index 2 has 14 characters with its outer blanks
  // although its partial has 11, and index 4 counts just "how". Only the first line carries the
  // delay from the audio.
  EXPECT_EQ(results,
            (std::vector<std::string>{
                "[AppleSpeechAnalyzer] session=9 phase=result index=1 final=false characters=5 words=1 "
                "firstResultMillisecondsFromAudio=~",
                "[AppleSpeechAnalyzer] session=9 phase=result index=2 final=false characters=14 words=2",
                "[AppleSpeechAnalyzer] session=9 phase=result index=3 final=true characters=11 words=2",
                "[AppleSpeechAnalyzer] session=9 phase=result index=4 final=false characters=3 words=1",
                "[AppleSpeechAnalyzer] session=9 phase=result index=5 final=true characters=11 words=3"}));
  // A single line after three finishes shows a single finalisation. Its 23 characters are the two
  // final texts of 11 each and the space joining them.
  EXPECT_EQ(log.messages("[AppleSpeechAnalyzer] session=9 phase=finished"),
            std::vector<std::string>{
                "[AppleSpeechAnalyzer] session=9 phase=finished results=5 finalResults=2 characters=23"});

  // Each result's stretch of audio, in order; a final one closes it.
  ASSERT_EQ(observations.size(), 5u);
  // The first 1600 frames at 16000 a second span 0 to 100 ms. Results that are not final leave the
  // stretch open, so the third still starts at 0, and the fourth starts where that final one
  // ended.
  EXPECT_EQ(observations[0], (AppleSpeechObservation{0, 100, false, {{0, 100}}}));
  EXPECT_EQ(observations[2].isFinal, true);
  EXPECT_EQ(observations[2].startMilliseconds, 0);
  EXPECT_EQ(observations[3].startMilliseconds, observations[2].endMilliseconds);
}

TEST_F(AppleSpeechAnalyzerSessionTest, FailuresAndCancellationEndTheFinishAsTheyShould) {
  struct Row {
    const char* name;
    std::function<void(OnDeviceSpeech::Settings&)> script;
    // Runs after the audio and before the finish; true: cancel while the
    // finish waits.
    bool cancelWhileFinishing;
    std::optional<Case> finishCase;
    bool cancelled;
    std::vector<Case> reported;
    std::string warning;
  };
  const std::string code =
      "domain=rz.simulated-speech code=" + std::to_string(platform::speechErrorOf(OnDeviceSpeechFailure::analysisFailed).code);
  // A failed finalisation reaches only the caller of the finish, while failing results also go to
  // `onFailure`. The cancelled row expects neither a report nor a `_failed` or `finished` line.
  const Row rows[] = {
      {"the finalisation fails", [](auto& s) { s.finishFails = true; }, false, Case::analysisFailed, false, {},
       "phase=finish_failed " + code},
      {"the results fail", [](auto& s) { s.analysisFailsAfterFrames = 1600; }, false, Case::analysisFailed, false,
       {Case::analysisFailed}, "phase=result_failed " + code},
      {"cancelled while finishing", [](auto& s) { s.consumesAudio = false; }, true, std::nullopt, true, {}, ""},
  };
  for (const auto& row : rows) {
    failures.clear();
    // Drops the previous row's script, and with it the values the fixture's constructor set, which
    // is why those are assigned again.
    settings = {};
    settings.transcriberAvailable = true;
    settings.localeIdentifier = "de_DE";
    settings.finalTranscript = "never";
    row.script(settings);
    configure();
    const auto warningsBefore = log.messages("[AppleSpeechAnalyzer] session=9 phase=").size();
    auto session = start(prepare(1));
    ASSERT_TRUE(session) << row.name;
    // Two buffers make 3200 frames, enough to pass the 1600 after which the second row's analysis
    // fails.
    session->audioInput()->append(microphoneBuffer());
    session->audioInput()->append(microphoneBuffer());
    drainAnalysis(*session);
    auto finished = finish(*session);
    if (row.cancelWhileFinishing) {
      drainAnalysis(*session);
      EXPECT_FALSE(finished->answered) << row.name << ": the stalled analyzer still has input";
      // Cancelling twice must end the waiting finish just as cancelling once does.
      session->cancel();
      session->cancel();
    }
    ASSERT_TRUE(waitFor(finished)) << row.name;
    EXPECT_FALSE(finished->transcript) << row.name;
    EXPECT_EQ(caseOf(finished->error), row.finishCase) << row.name;
    EXPECT_EQ(isCancellation(finished->error), row.cancelled) << row.name;
    // Drains again so that a report arriving after the finish would still show up in `failures`.
    drainAnalysis(*session);
    EXPECT_EQ(failures, row.reported) << row.name;

    auto messages = log.messages("[AppleSpeechAnalyzer] session=9 phase=");
    std::vector<std::string> lines(messages.begin() + warningsBefore, messages.end());
    std::vector<std::string> notable;
    // Keeps failure lines and the `finished` line, so the comparison also proves that no row logs
    // a normal end.
    for (const auto& line : lines) {
      if (line.find("_failed") != std::string::npos || line.find("phase=finished") != std::string::npos) {
        notable.push_back(line);
      }
    }
    EXPECT_EQ(notable, row.warning.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{"[AppleSpeechAnalyzer] session=9 " + row.warning})
        << row.name;

    // Once cancelling, every finish ends as a cancellation at once.
    session->cancel();
    // This holds for the first two rows as well: their earlier finish ended with `analysisFailed`,
    // but after the cancel a new one reports the cancellation.
    auto later = finish(*session);
    ASSERT_TRUE(waitFor(later)) << row.name;
    EXPECT_TRUE(isCancellation(later->error)) << row.name;
  }
}

TEST_F(AppleSpeechAnalyzerSessionTest, AnAnalyzerThatDoesNotStartSpendsItsPreparation) {
  settings.startFailure = OnDeviceSpeechFailure::analysisFailed;
  configure();
  auto preparation = prepare(1);
  ASSERT_TRUE(preparation);
  std::exception_ptr error;
  EXPECT_EQ(start(preparation, &error), nullptr);
  EXPECT_EQ(caseOf(error), Case::analysisFailed);
  // A failed start uses the preparation up too, so a retry needs a new one.
  EXPECT_TRUE(preparation->consumed());
  EXPECT_EQ(log.messages("[AppleSpeechAnalyzer] session=9 phase=start_failed"),
            std::vector<std::string>{"[AppleSpeechAnalyzer] session=9 phase=start_failed domain=rz.simulated-speech "
                                     "code=" +
                                     std::to_string(platform::speechErrorOf(OnDeviceSpeechFailure::analysisFailed).code)});

  // With the scripted failure removed, the next refusal can only come from the preparation being
  // spent.
  settings.startFailure.reset();
  configure();
  error = nullptr;
  EXPECT_EQ(start(preparation, &error), nullptr) << "a spent preparation starts nothing";
  EXPECT_EQ(caseOf(error), Case::analysisFailed);
  EXPECT_TRUE(speech.analyses().empty());
  // Still the one line from the first attempt: refusing a spent preparation gives the same error
  // case but logs no further `start_failed`.
  EXPECT_EQ(log.messages("[AppleSpeechAnalyzer] session=9 phase=start_failed").size(), 1u);
}

TEST_F(AppleSpeechAnalyzerSessionTest, TheBufferPastAFullInputIsReportedOnceAndTheQueuedOnesStillArrive) {
  // The stalled analyzer takes nothing, so every appended buffer stays queued and the limit is
  // reached by count alone.
  settings.consumesAudio = false;
  configure();
  auto session = start(prepare(1));
  ASSERT_TRUE(session);
  for (std::size_t i = 0; i < AppleSpeechAudioInputStream::kBufferedLimit; ++i) {
    session->audioInput()->append(microphoneBuffer());
  }
  world.drain();
  EXPECT_TRUE(failures.empty()) << "250 buffers may wait";
  EXPECT_FALSE(session->audioInput()->finished());
  // The 251st buffer is the first that does not fit. It ends the input, but the failure waits for
  // the next drain.
  session->audioInput()->append(microphoneBuffer());
  EXPECT_TRUE(failures.empty()) << "reported from the main loop, not from within the append";
  // Appended before the main loop has run, so a second report would be queued here if each
  // rejected buffer caused one.
  session->audioInput()->append(microphoneBuffer());
  world.drain();
  EXPECT_EQ(failures, std::vector<Case>{Case::audioBackpressure});
  EXPECT_TRUE(session->audioInput()->finished());

  // Once the analyzer consumes again it gets the 250 queued buffers and then the end of the input.
  // The two rejected ones are not among them, and draining adds no second report.
  session->analysis()->setConsumesAudio(true);
  drainAnalysis(*session);
  EXPECT_EQ(session->analysis()->receivedBuffers(), int64_t(AppleSpeechAudioInputStream::kBufferedLimit));
  EXPECT_TRUE(session->analysis()->inputFinished());
  EXPECT_EQ(failures, std::vector<Case>{Case::audioBackpressure});
}

}  // namespace
}  // namespace rz
