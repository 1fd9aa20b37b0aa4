// Components that answer "later, on the main thread" answer through the
// runner their owner handed them, never through the process's loop: a test
// that holds the runner holds the answer, however long the loop runs.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/HybridAppleBridge.h"
#include "dictation/LaunchMicrophone.h"
#include "dictation/ListeningCuePreparation.h"
#include "platform/main_loop.h"
#include "platform/on_device_speech.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "recovery/RecoveryStorage.h"
#include "support/held_runner.h"

namespace rz::test {
namespace {

// A recovery that keeps the default finish: nothing to transcribe.
class EmptyRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return false; }
  void stopMonitoring() override {}
  void cancel() override {}
};

// Each row asks its component for an answer, then the process's loop is run dry before the handed
// runner is touched. That order gives the empty check its force: an answer given inline or posted
// to the process's loop would already be in `answers` by then. Only after that is the runner
// emptied and the answer compared.
TEST(HandedRunner, EachComponentAnswersThroughTheRunnerItWasGiven) {
  // Ties the process's loop to the test's own thread, which is the one that runs it dry below.
  platform::MainLoop::shared().bindToCurrentThread();
  platform::VirtualScheduler time;
  platform::OnDeviceSpeech speech;
  struct Row {
    const char* name;
    // Asks the component for an answer; `answered` is called with what the
    // answer says (empty when it carries nothing to check).
    std::function<void(HeldRunner& runner, std::function<void(std::string)> answered)> ask;
    // The text the row's callback must report, exactly once, after the handed runner has run.
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the listening cue without a load",
       [](HeldRunner& runner, auto answered) {
         // The null argument stands for the missing load, so the value handed on is a null cue and
         // the row reports "none". The callback captures `cue` because the row's own pointer is
         // gone once this lambda returns, while the answer is still waiting in the runner.
         auto cue = std::make_shared<ListeningCuePreparation>(nullptr, platform::systemClock(), runner);
         cue->value([cue, answered](std::shared_ptr<const PreparedListeningCue> value) {
           answered(value ? "cue" : "none");
         });
       },
       "none"},
      {"the launch microphone taken without a warm-up",
       [](HeldRunner& runner, auto answered) {
         auto warmup = std::make_shared<LaunchMicrophoneWarmup>(runner);
         warmup->take([warmup, answered](std::shared_ptr<const PreparedLaunchMicrophone> value) {
           answered(value ? "engine" : "none");
         });
       },
       "none"},
      {"the on-device bridge with no start-up in flight",
       [](HeldRunner& runner, auto answered) {
         // An empty host and analyzer are enough, as the row never calls `start` and only waits
         // for a start-up that was not begun.
         auto bridge = HybridAppleBridge::make({}, {}, runner);
         bridge->whenStartupEnds([bridge, answered] { answered("resumed"); });
       },
       "resumed"},
      {"an analyzer session started without a preparation",
       [&](HeldRunner& runner, auto answered) {
         AppleSpeechAnalyzerSession::start(
             {speech, runner, time.clock()}, platform::AudioFormat::float32NonInterleaved(48000, 1), 1, nullptr, false,
             {}, [answered](std::shared_ptr<AppleSpeechAnalyzerSession> session, std::exception_ptr error) {
               try {
                 // Rethrowing is how the typed error is got back out of the exception_ptr, so that
                 // its case can be compared. Without an error the session pointer alone decides
                 // the text.
                 if (error) std::rethrow_exception(error);
                 answered(session ? "session" : "nothing");
               } catch (const AppleSpeechAnalyzerSessionError& failure) {
                 answered(failure.errorCase() == AppleSpeechAnalyzerSessionError::Case::unavailable ? "unavailable"
                                                                                                    : "other");
               }
             });
       },
       "unavailable"},
      {"a recovery with nothing to transcribe",
       [](HeldRunner& runner, auto answered) {
         auto recovery = std::make_shared<EmptyRecovery>();
         // Unlike the other rows, the runner goes to the call and not to the constructor. The
         // inherited finish must give an error and no text for this to read "failed"; neither
         // would read "nothing".
         recovery->finish(
             [recovery, answered](std::optional<std::string> text, std::exception_ptr error) {
               answered(text ? "text" : error ? "failed" : "nothing");
             },
             runner);
       },
       "failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh runner and list per row keep a task or answer left by one component from counting
    // for the next.
    HeldRunner runner;
    std::vector<std::string> answers;
    // The callback refers to `answers` on the stack, so the answer has to arrive before this pass
    // of the loop ends; running the runner below sees to that.
    row.ask(runner, [&answers](std::string answer) { answers.push_back(std::move(answer)); });
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_TRUE(answers.empty()) << "answered inline or through the process's loop";
    ASSERT_FALSE(runner.tasks.empty());
    runner.runAll();
    // Comparing the whole list also catches a component that answers twice.
    EXPECT_EQ(answers, std::vector<std::string>{row.expected});
  }
}

}  // namespace
}  // namespace rz::test
