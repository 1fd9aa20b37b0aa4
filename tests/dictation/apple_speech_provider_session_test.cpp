// The on-device analyzer's session over a fake host: what a start reports
// and how often, a start or an analyzer called off that falls silent, and
// what the running analyzer's handlers reach.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dictation/AppleSpeechProviderSession.h"
#include "foundation/captured_diagnostics.h"
#include "support/scripted_on_device_analyzer.h"
#include "platform/cancellation.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {
namespace {

using Session = AppleSpeechProviderSession;
using Stage = Session::Stage;

constexpr const char* kAnalysisFailed = "Apple SpeechAnalyzer could not finish this transcription.";
constexpr const char* kStaleLine = "[AppleSpeechAnalyzer] session=1 phase=stale_startup_failure_ignored";

using FakeAnalyzerSession = test::ScriptedAnalyzerSession;
using FakeStarter = test::ScriptedAnalyzerStarter;

// What the session told its host, one line per report. Session 1 is the
// current one, in `currentStage`.
class RecordingHost final : public Session::Host {
 public:
  Stage stage(uint64_t sessionID) const override { return sessionID == 1 ? currentStage : Stage::gone; }
  bool runsOnAnalyzer() const override { return onAnalyzer; }
  bool analyzerAvailable() const override { return available; }
  std::optional<platform::AudioFormat> openMicrophone() override {
    reports.push_back("microphone");
    if (!microphone) return std::nullopt;
    return platform::AudioFormat{48000, 1, platform::AudioCommonFormat::float32, false};
  }
  void analyzerStarted(uint64_t sessionID, const platform::AudioFormat& format,
                       const std::shared_ptr<DictationAppleSpeechSession>& analyzer) override {
    reports.push_back("started " + std::to_string(sessionID) + " " + analyzer->localeIdentifier() + " " +
                      std::to_string(static_cast<int>(format.sampleRate)));
  }
  void partialTranscript(uint64_t sessionID, const std::string& text) override {
    reports.push_back("partial " + std::to_string(sessionID) + " " + text);
  }
  void failed(const std::string& message) override { reports.push_back("failed " + message); }

  Stage currentStage = Stage::starting;
  bool onAnalyzer = true;
  bool available = true;
  bool microphone = true;
  std::vector<std::string> reports;
};

class AppleSpeechProviderSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<Session> make() { return std::make_shared<Session>(host, owner, starter); }
  // A session whose analyzer for session 1 came up on a prepared analyzer
  // and now captures.
  std::shared_ptr<Session> running(const std::shared_ptr<FakeAnalyzerSession>& analyzer) {
    host.currentStage = Stage::starting;
    auto session = make();
    session->start(1, std::make_shared<int>(1));
    starter->starts.at(0).completion(analyzer, nullptr);
    host.currentStage = Stage::capturing;
    host.reports.clear();
    return session;
  }

  RecordingHost host;
  std::shared_ptr<FakeStarter> starter = std::make_shared<FakeStarter>();
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  test::CapturedDiagnostics diagnostics;
};

std::exception_ptr analyzerError(AppleSpeechAnalyzerSessionError::Case errorCase) {
  return std::make_exception_ptr(AppleSpeechAnalyzerSessionError(errorCase));
}

TEST_F(AppleSpeechProviderSessionTest, AStartReportsItsAnalyzerOrItsFailureOnce) {
  const std::string unavailable = AppleSpeechAnalyzerSessionError::unavailable().what();
  const std::string locale =
      AppleSpeechAnalyzerSessionError(AppleSpeechAnalyzerSessionError::Case::localeUnavailable).what();
  struct Case {
    const char* name;
    bool prepared;
    // How the test answers: the preparation's error, else the start's
    // error, else an analyzer comes up.
    std::exception_ptr prepareError;
    std::exception_ptr startError;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      {"on a prepared analyzer", true, nullptr, nullptr, {"microphone", "started 1 en_US 48000"}},
      {"on a fresh preparation", false, nullptr, nullptr, {"microphone", "started 1 en_US 48000"}},
      {"the preparation fails", false, analyzerError(AppleSpeechAnalyzerSessionError::Case::localeUnavailable),
       nullptr, {"microphone", "failed " + locale}},
      // A failure of no analyzer kind is told as an analysis failure.
      {"the start fails", true, nullptr, std::make_exception_ptr(std::runtime_error("no model")),
       {"microphone", std::string("failed ") + kAnalysisFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reports.clear();
    starter = std::make_shared<FakeStarter>();
    auto session = make();
    session->start(1, c.prepared ? std::make_shared<int>(7) : nullptr);
    if (!c.prepared) {
      ASSERT_EQ(starter->prepares.size(), 1u);
      EXPECT_EQ(starter->prepares[0].first, 1u);
      starter->prepares[0].second(c.prepareError ? nullptr : std::make_shared<int>(8), c.prepareError);
    }
    if (c.prepareError) {
      EXPECT_TRUE(starter->starts.empty());
    } else {
      ASSERT_EQ(starter->starts.size(), 1u);
      EXPECT_EQ(starter->starts[0].prewarmHit, c.prepared);
      EXPECT_EQ(*std::static_pointer_cast<int>(starter->starts[0].preparation), c.prepared ? 7 : 8);
    }
    auto analyzer = std::make_shared<FakeAnalyzerSession>();
    if (!starter->starts.empty()) starter->starts[0].completion(c.startError ? nullptr : analyzer, c.startError);
    EXPECT_EQ(host.reports, c.reports);
    EXPECT_EQ(session->analyzer() == analyzer, !c.prepareError && !c.startError);

    // A second answer to the same start is no news: a failure is not told
    // again and an analyzer it brings is cancelled.
    auto second = std::make_shared<FakeAnalyzerSession>();
    if (c.prepareError) {
      starter->prepares[0].second(nullptr, c.prepareError);
    } else {
      starter->starts[0].completion(second, nullptr);
      starter->starts[0].completion(nullptr, std::make_exception_ptr(std::runtime_error("again")));
      EXPECT_EQ(second->cancels, 1);
    }
    EXPECT_EQ(host.reports, c.reports);
    EXPECT_EQ(analyzer->cancels, 0);
  }
}

TEST_F(AppleSpeechProviderSessionTest, AStartThatCannotBeginFailsBeforeTheAnalyzerIsAsked) {
  const std::string unavailable = AppleSpeechAnalyzerSessionError::unavailable().what();
  struct Case {
    const char* name;
    bool available;
    bool microphone;
    bool starter;
    std::vector<std::string> reports;
  };
  const std::vector<Case> cases = {
      // The microphone is not touched on a system without the analyzer.
      {"no analyzer on this system", false, true, true, {"failed " + unavailable}},
      // The host ended the session itself.
      {"the microphone fails", true, false, true, {"microphone"}},
      {"no starter", true, true, false, {"microphone", std::string("failed ") + kAnalysisFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reports.clear();
    host.available = c.available;
    host.microphone = c.microphone;
    starter = std::make_shared<FakeStarter>();
    auto session = std::make_shared<Session>(host, owner, c.starter ? starter : nullptr);
    session->start(1, std::make_shared<int>(1));
    EXPECT_EQ(host.reports, c.reports);
    EXPECT_TRUE(starter->prepares.empty());
    EXPECT_TRUE(starter->starts.empty());
  }
}

TEST_F(AppleSpeechProviderSessionTest, AStartCalledOffReportsNothingHoweverItEnds) {
  // The host still takes session 1 as starting: only the session's own
  // cancel keeps these answers away.
  struct Case {
    const char* name;
    // Answered before the cancel: the preparation (the start is then in
    // flight); else the preparation is in flight.
    bool preparedBeforeCancel;
    std::exception_ptr error;
    bool staleLine;
  };
  const std::vector<Case> cases = {
      {"the preparation is cancelled", false, std::make_exception_ptr(platform::CancellationError()), true},
      {"the preparation comes late", false, nullptr, false},
      {"the start is cancelled", true, std::make_exception_ptr(platform::CancellationError()), true},
      {"the analyzer comes up late", true, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.reports.clear();
    const auto staleBefore = diagnostics.messages(kStaleLine).size();
    starter = std::make_shared<FakeStarter>();
    auto session = make();
    session->start(1, nullptr);
    if (c.preparedBeforeCancel) starter->prepares.at(0).second(std::make_shared<int>(1), nullptr);
    session->cancel();
    auto analyzer = std::make_shared<FakeAnalyzerSession>();
    if (!c.preparedBeforeCancel) {
      starter->prepares.at(0).second(c.error ? nullptr : std::make_shared<int>(1), c.error);
      if (!c.error) starter->starts.at(0).completion(analyzer, nullptr);
    } else {
      starter->starts.at(0).completion(c.error ? nullptr : analyzer, c.error);
    }
    EXPECT_EQ(host.reports, std::vector<std::string>{"microphone"});
    EXPECT_EQ(analyzer->cancels, c.error ? 0 : 1);
    EXPECT_EQ(session->analyzer(), nullptr);
    EXPECT_EQ(diagnostics.messages(kStaleLine).size() - staleBefore, c.staleLine ? 1u : 0u);
  }
}

TEST_F(AppleSpeechProviderSessionTest, TheAnalyzersHandlersReachTheHostOnlyWhileItsRecordingRuns) {
  auto analyzer = std::make_shared<FakeAnalyzerSession>();
  auto session = running(analyzer);
  const auto handlers = starter->starts.at(0).handlers;
  const auto fails = [](const char* text) { return std::make_exception_ptr(std::runtime_error(text)); };

  // Before capture runs a failure is the start's to report, not the
  // analyzer's; a partial is heard.
  host.currentStage = Stage::starting;
  handlers.onFailure(fails("early"));
  handlers.onPartial("hello");
  host.currentStage = Stage::capturing;
  host.onAnalyzer = false;
  handlers.onPartial("other provider");
  handlers.onFailure(fails("other provider"));
  host.onAnalyzer = true;
  EXPECT_EQ(host.reports, std::vector<std::string>{"partial 1 hello"});

  // The first failure while capturing ends the recording; nothing after it
  // is heard.
  handlers.onFailure(fails("stopped"));
  handlers.onFailure(fails("stopped again"));
  handlers.onPartial("late");
  EXPECT_EQ(host.reports, (std::vector<std::string>{"partial 1 hello", std::string("failed ") + kAnalysisFailed}));
  session->cancel();
  EXPECT_EQ(analyzer->cancels, 1);
}

TEST_F(AppleSpeechProviderSessionTest, ACancelledAnalyzerFallsSilentAndAReleasedOneKeepsReporting) {
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "released");
    starter = std::make_shared<FakeStarter>();
    auto analyzer = std::make_shared<FakeAnalyzerSession>();
    auto session = running(analyzer);
    const auto handlers = starter->starts.at(0).handlers;
    // The finish lets go of the analyzer once it has its text; an analyzer
    // failure then still ends the recording.
    if (cancelled) {
      session->cancel();
    } else {
      session->releaseAnalyzer(false);
    }
    EXPECT_EQ(session->analyzer(), nullptr);
    EXPECT_EQ(analyzer->cancels, cancelled ? 1 : 0);
    handlers.onPartial("late");
    handlers.onFailure(std::make_exception_ptr(std::runtime_error("late")));
    const std::vector<std::string> heard = {"partial 1 late", std::string("failed ") + kAnalysisFailed};
    EXPECT_EQ(host.reports, cancelled ? std::vector<std::string>() : heard);
    host.reports.clear();
  }
}

TEST_F(AppleSpeechProviderSessionTest, NothingReachesTheHostOnceTheOwnerIsGone) {
  auto session = make();
  session->start(1, nullptr);
  starter->prepares.at(0).second(std::make_shared<int>(1), nullptr);
  host.reports.clear();
  owner.reset();
  // An analyzer that comes up for nobody is cancelled.
  auto analyzer = std::make_shared<FakeAnalyzerSession>();
  starter->starts.at(0).completion(analyzer, nullptr);
  starter->starts.at(0).handlers.onPartial("hello");
  EXPECT_TRUE(host.reports.empty());
  EXPECT_EQ(analyzer->cancels, 1);
}

TEST_F(AppleSpeechProviderSessionTest, TheFinishResumesAtOnceSinceTheTapFeedsTheAnalyzerDirectly) {
  auto session = make();
  int resumed = 0;
  session->awaitInputSent([&] { ++resumed; });
  EXPECT_EQ(resumed, 1);
  auto analyzer = std::make_shared<FakeAnalyzerSession>();
  session = running(analyzer);
  session->awaitInputSent([&] { ++resumed; });
  EXPECT_EQ(resumed, 2);
}

}  // namespace
}  // namespace rz
