// The on-device lane over a fake host: which analyzer partials are shown
// (provisional text beside the alternate provider, an opening word beside
// the speech stream), what an analyzer failure does to the lane, and when
// the finish on the analyzer's text cannot be had.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/HybridOnDeviceLane.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "providers/AppleSpeechAnalyzer.h"

namespace rz {
namespace {

using Provider = DevelopmentTranscriptionProvider;
using Outcome = HybridAppleFallbackOutcome;

// The session as the lane sees it, and what the lane asked of it.
class RecordingOnDeviceHost final : public HybridOnDeviceLane::Host {
 public:
  uint64_t currentSessionID() const override { return session; }
  Provider activeProvider() const override { return provider; }
  bool sessionInProgress() const override { return inProgress; }
  bool finishing() const override { return false; }
  bool serverAuthorityEstablished() const override { return authority; }
  void describeSession(HybridProvisionalText::Context& context) override {
    context.publish = [this](const std::string& text, const std::string& reason) {
      calls.push_back("publish " + text + " (" + reason + ")");
    };
  }
  void republishServerTranscript(Provider provider, uint64_t sessionID, const std::string& eventType) override {
    calls.push_back("republish " + developmentTranscriptionProviderName(provider) + " " + std::to_string(sessionID) +
                    " " + eventType);
  }
  void stopSupplementalMonitoring() override { calls.push_back("stop monitoring"); }
  void cancelFinishWatchdog() override { calls.push_back("cancel watchdog"); }
  void complete(const std::string& transcript, const std::string& source) override {
    calls.push_back("complete " + transcript + " " + source);
  }
  int operatingSystemMajorVersion() const override { return 26; }

  uint64_t session = 1;
  Provider provider = Provider::alternateSpeech;
  bool inProgress = true;
  bool authority = false;
  std::vector<std::string> calls;
};

class HybridOnDeviceLaneTest : public ::testing::Test {
 protected:
  std::unique_ptr<HybridOnDeviceLane> make() {
    // No analyzer starts in these tests.
    HybridAppleBridge::Analyzer analyzer;
    analyzer.prepare = [](uint64_t, AppleSpeechAnalyzerPreparation::Completion) {};
    analyzer.start = [](const platform::AudioFormat&, uint64_t, std::shared_ptr<AppleSpeechAnalyzerPreparation>, bool,
                        AppleSpeechAnalyzerSession::Handlers, AppleSpeechAnalyzerSession::Completion) {};
    return std::make_unique<HybridOnDeviceLane>(host, owner, scheduler.clock(), platform::MainLoop::shared(),
                                                std::move(analyzer), nullptr);
  }

  test::CapturedDiagnostics diagnostics;
  platform::VirtualScheduler scheduler;
  RecordingOnDeviceHost host;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
};

TEST_F(HybridOnDeviceLaneTest, APartialIsShownOnlyForTheCurrentSessionOfAServerProviderBeforeItsOwnText) {
  struct Row {
    const char* name;
    std::function<void(RecordingOnDeviceHost&, HybridOnDeviceLane&)> setUp;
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
    host = RecordingOnDeviceHost{};
    auto lane = make();
    lane->armForRecording(false);
    if (row.setUp) row.setUp(host, *lane);
    lane->consumePartial("  hello there ", row.partialSession);
    EXPECT_EQ(host.calls, row.calls);
  }
}

TEST_F(HybridOnDeviceLaneTest, AnAnalyzerFailureGivesTheLaneUpAndLetsTheServerTranscriptShow) {
  struct Row {
    const char* name;
    bool inProgress;
    Provider provider;
    std::vector<std::string> calls;
    bool givenUp;
  };
  const Row rows[] = {
      {"alternate provider recording", true, Provider::alternateSpeech,
       {"publish hello (source_update)", "republish alternateSpeech 1 apple_failed"}, true},
      {"speech stream recording", true, Provider::speechStreamTranscribe,
       {"publish hello (opening_word)", "republish speechStreamTranscribe 1 apple_failed"}, true},
      {"the session already ended", false, Provider::alternateSpeech, {"publish hello (source_update)"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    host = RecordingOnDeviceHost{};
    host.provider = row.provider;
    auto lane = make();
    lane->armForRecording(false);
    lane->consumePartial("hello", 1);
    host.inProgress = row.inProgress;
    lane->handleFailure(AppleSpeechAnalyzerSessionError(AppleSpeechAnalyzerSessionError::Case::analysisFailed), 1);
    EXPECT_EQ(host.calls, row.calls);
    EXPECT_EQ(lane->startupFailed(), row.givenUp);
    // The alternate provider's provisional text goes with the lane.
    EXPECT_EQ(lane->provisional()->latestProvisionalTranscript().empty(),
              row.givenUp && row.provider == Provider::alternateSpeech);
    // A given-up lane shows nothing more.
    host.inProgress = true;
    const auto before = host.calls;
    lane->consumePartial("later words", 1);
    EXPECT_EQ(host.calls.size(), before.size() + (row.givenUp ? 0 : 1));
  }
}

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
    std::vector<Outcome> outcomes;
    lane->finishWithFallback(1, "pending_transport_failure", false, [&](Outcome o) { outcomes.push_back(o); });
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_EQ(outcomes, std::vector<Outcome>{Outcome::unavailable});
    EXPECT_TRUE(host.calls.empty()) << "nothing completes and no watchdog is touched";
  }
}

}  // namespace
}  // namespace rz
