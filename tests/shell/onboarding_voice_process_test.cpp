// The onboarding voice test in the running helper, asked for over the parent
// link by a signed-in user whose microphone hears a tone: the page is told
// the attempt is ready, gets the microphone's levels as they rise, and the
// helper notes the signal once; the stop finishes the recording and the
// audio has reached the loopback dictation service.
#include <gtest/gtest.h>

#include "support/build_paths.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/scenario.h"
#include "shell/Onboarding.h"
#include "shell/process_harness.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_host_route.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/test_parent.h"
#include "support/test_tls.h"
// After the gtest-based support: its namespace rz::testing would shadow ::testing there.
#include "support/audio_signal.h"
#include "support/wav_writer.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kAttempt = "5a0c8f4e-2b7d-4e1a-9c36-81f0d2b4a6e7";
constexpr const char* kToken = "kv_session_0123456789abcdef0123456789abcdef";

TEST(OnboardingVoiceProcess, ATonesLevelsReachThePageAndTheSignalIsNotedOnce) {
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());

  test::DictationSpeechScript speech;
  speech.keepAudio = false;
  test::DictationSpeechSessions sessions(speech);
  test::DictationServiceScript script;
  sessions.install(script);
  auto draft = std::make_shared<test::DictationDraftService>();
  draft->install(script);
  test::DictationService dictation(&authority, script);

  // A signed-in user who has not finished onboarding.
  const fs::path accountFolder = home.home() / "Library/Application Support/Rirerezudu Development";
  fs::create_directories(accountFolder);
  fs::permissions(accountFolder, fs::perms::owner_all, fs::perm_options::replace);
  {
    std::ofstream out(accountFolder / "account-session-development-v2");
    out << kToken;
  }
  fs::permissions(accountFolder / "account-session-development-v2", fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);

  const auto wav = folder.path() / "tone.wav";
  testing::writeWAV(wav, testing::toneBuffer(platform::AudioFormat::int16Interleaved(48000, 2), 48000 * 12, 440, 0.5, 0));
  const json scenario = {{"accessibility", {{"trusted", true}}},
                         {"microphone", {{"authorization", "authorized"}, {"wav", wav.string()}}},
                         {"networkPath", {{"status", "satisfied"}, {"interfaces", {"loopback"}}}}};
  const auto scenarioFile = folder.path() / "scenario.json";
  std::ofstream(scenarioFile) << scenario.dump();

  TestParent::Options options;
  options.environment[platform::scenario::kEnvironmentVariable] = scenarioFile.string();
  test::ScopedDictationHostRoute route(dictation.origin());
  const auto helperBundle = test::makeBundle(folder.path(), "Helper.app",
                                             {{"CFBundleIdentifier", std::string("com.rirerezudu-app.Rirerezudu.DictationHelper")},
                                              {"RirerezuduBuildChannel", std::string("development")}},
                                             test::kBuiltHelper);
  // Capture begins only after the bundle's listening cue has sounded.
  fs::create_directories(helperBundle.bundlePath / "Contents/Resources");
  fs::copy_file(test::builtBundle() / "Contents/Resources/ListeningCue.wav",
                helperBundle.bundlePath / "Contents/Resources/ListeningCue.wav");
  options.executable = helperBundle.executablePath;
  TestParent parent(options);
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();

  // The account is read in the background; until it is, the page is asked
  // to sign in.
  json result;
  for (int i = 0; i < 200; ++i) {
    parent.sendRequest("onboarding", TestParent::actionEnvelope("startOnboardingSpeechTest", kAttempt));
    auto answer = parent.waitForResult(kAttempt);
    ASSERT_TRUE(answer) << parent.standardError();
    result = (*answer)["message"];
    if (result.value("ok", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(result.value("ok", false), true) << result.dump();

  const auto ready = parent.waitFor(
      [](const json& o) { return TestParent::isNativeMessage(o, "onboardingSpeechReady"); }, std::chrono::seconds(30));
  ASSERT_TRUE(ready) << parent.standardError();
  EXPECT_EQ((*ready)["message"].value("requestID", ""), kAttempt);

  // The tone's levels rise past the threshold the page shows as a signal.
  const auto loud = parent.waitFor(
      [](const json& o) {
        return TestParent::isNativeMessage(o, "microphoneLevel") &&
               o["message"].value("level", 0.0) >= Onboarding::kSignalThreshold;
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(loud) << parent.standardError();
  ASSERT_TRUE(test::waitForLogMessage("[OnboardingVoice] phase=audio_signal_detected")) << parent.standardError();

  // The recording's audio reached the service.
  ASSERT_TRUE(dictation.waitForRequestEvents(
      [](const std::vector<test::DictationRequestEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const auto& event) { return event.kind == test::DictationRequestEvent::Kind::audio; });
      },
      std::chrono::seconds(30)))
      << parent.standardError();

  // A stop after a signal finishes the recording; it is not discarded as silence.
  parent.sendRequest("onboarding", TestParent::actionEnvelope("stopOnboardingSpeechTest", "stop-1"));
  ASSERT_TRUE(parent.waitForResult("stop-1"));
  // The attempt ends (its final text, or at the latest its time-out) under
  // the id the page asked with.
  ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(),
                                  "[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=ended",
                                  std::chrono::seconds(40)))
      << parent.standardError();
  parent.closePipe();
  EXPECT_EQ(parent.wait(std::chrono::seconds(20)), 0) << parent.standardError();

  const auto messages = test::readMessages(test::defaultLogFile());
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[OnboardingVoice] phase=audio_signal_detected"); }),
            1);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[OnboardingVoice] phase=no_signal"); }),
            0);
  // One recording, one id from the page's request to its end: the request
  // begins the only workflow, the recording's start-up lines name it, and
  // the recording's lines carry it.
  std::vector<std::string> workflows;
  std::vector<std::string> latency;
  for (const auto& record : test::readRecords(test::defaultLogFile())) {
    if (record.message.starts_with("[DiagnosticWorkflow]")) workflows.push_back(record.message);
    if (record.message.starts_with("[DictationLatency]")) latency.push_back(record.message);
    if (record.message.starts_with("[OnboardingVoice]")) {
      const auto workflow = record.metadata.find("workflowID");
      EXPECT_EQ(workflow == record.metadata.end() ? "none" : workflow->second, kAttempt) << record.message;
    }
  }
  ASSERT_EQ(workflows.size(), 2u) << ::testing::PrintToString(workflows);
  EXPECT_EQ(workflows[0], "[DiagnosticWorkflow] id=" + std::string(kAttempt) +
                              " action=began destinationApplicationBundle=unknown");
  EXPECT_TRUE(workflows[1].starts_with("[DiagnosticWorkflow] id=" + std::string(kAttempt) + " action=ended outcome="))
      << workflows[1];
  ASSERT_FALSE(latency.empty());
  for (const auto& line : latency) {
    EXPECT_TRUE(line.starts_with("[DictationLatency] attempt=" + std::string(kAttempt) + " ")) << line;
  }
}

}  // namespace
}  // namespace rz
