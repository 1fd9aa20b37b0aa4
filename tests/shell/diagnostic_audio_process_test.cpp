// A speech-stream dictation in the running helper, a process that collects
// evidence, against the loopback account service (signed in) and the
// dictation service (which answers the evidence archive's routes): the
// helper keeps a diagnostic copy of the audio it streams while the user
// speaks, and once the dictation is over and the helper idle, the archive
// receives that copy as one WAV, byte for byte the audio the service heard,
// and the helper's spool is left empty.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/TaskTestRuntime.h"
#include "platform/scenario.h"
#include "platform/settings_store.h"
#include "shell/dictation_process_world.h"
#include "support/account_service.h"
#include "support/dictation_host_route.h"
#include "support/evidence_archive.h"
#include "support/test_parent.h"
#include "support/test_tls.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kIdentifier = "com.rirerezudu-app.Rirerezudu.DictationHelper";

uint32_t littleEndian(const std::string& bytes, std::size_t offset, int width) {
  uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

// The helper's log lines of the dictation and its archive, for a failure's message.
std::string roadSoFar() {
  std::string road;
  for (const auto& message : test::readMessages(test::defaultLogFile()))
    for (const char* step : {"[DictationState]", "[SpeechStream]", "[EvidenceUpload]", "[TrackpadGesture]"})
      if (message.starts_with(step)) road += message + "\n";
  return road;
}

// The files a capture leaves in the spool (its lock aside).
std::vector<std::string> spooled(const fs::path& spool) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(spool, error))
    if (entry.path().filename() != "writer.lock") names.push_back(entry.path().filename().string());
  return names;
}

TEST(DiagnosticAudioProcess, ADictationsStreamedAudioReachesTheArchiveOnceTheHelperIsIdle) {
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());

  // Signed in already: the account service knows the session on disk.
  test::AccountService account(authority);
  const std::string token = account.issueSession();
  test::signInOnDisk(token);

  test::LoopbackEvidenceArchive archive(authority);
  test::LoopbackDictationRelay relay(authority, test::fridaySpeech(), archive);
  auto& dictation = relay.service;

  // A user past onboarding, so the helper watches the trackpad from launch.
  platform::UserDefaults(kIdentifier)
      .set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(TaskTestRuntime::kCompletedOnboardingVersion));
  const auto wav = folder.path() / "tone.wav";
  test::writeDictationTone(wav);
  const json scenario = test::doubleTapDictationScenario(wav, folder.path() / "journal.jsonl", 3000, 6000);
  const auto scenarioFile = folder.path() / "scenario.json";
  std::ofstream(scenarioFile) << scenario.dump();

  TestParent::Options options;
  options.environment[platform::scenario::kEnvironmentVariable] = scenarioFile.string();
  test::ScopedDictationHostRoute route(dictation.origin());
  const auto helperBundle = test::helperBundleWithCue(folder.path(),
                                                      {{"CFBundleIdentifier", std::string(kIdentifier)},
                                                       {"CFBundleShortVersionString", std::string("1.4.0")},
                                                       {"CFBundleVersion", std::string("140")},
                                                       {"RirerezuduBuildChannel", std::string("development")},
                                                       {"RirerezuduServiceURL", account.baseURL()}});
  options.executable = helperBundle.executablePath;
  const fs::path spool =
      test::currentHome() / "Library/Application Support/Rirerezudu/DiagnosticAudioPending/development";

  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent.standardError();
    ASSERT_TRUE(test::waitUntil([&] { return !archive.storedAudio().empty(); }, std::chrono::seconds(40)))
        << roadSoFar() << parent.standardError();
    // The dictation's evidence goes out beside it, on a schedule of its own.
    EXPECT_TRUE(test::waitUntil([&] { return !archive.requests("checkpoint").empty(); }, std::chrono::seconds(20)))
        << roadSoFar();
    // Deleted once the archive echoed it.
    EXPECT_TRUE(test::waitUntil([&] { return spooled(spool).empty(); }, std::chrono::seconds(10)))
        << ::testing::PrintToString(spooled(spool));
    parent.closePipe();
    EXPECT_EQ(parent.wait(std::chrono::seconds(20)), 0) << parent.standardError();
  }
  EXPECT_TRUE(test::findRecord(test::defaultLogFile(), "[PasteOutcome]")) << "the dictation's text was pasted";

  // One capture, sent once, as a 24 kHz 16-bit mono WAV.
  const auto stored = archive.storedAudio();
  ASSERT_EQ(stored.size(), 1u);
  const std::string& body = stored[0];
  ASSERT_GT(body.size(), 44u);
  EXPECT_EQ(body.substr(0, 4), "RIFF");
  EXPECT_EQ(littleEndian(body, 22, 2), 1u) << "mono";
  EXPECT_EQ(littleEndian(body, 24, 4), 24000u);
  EXPECT_EQ(littleEndian(body, 34, 2), 16u);
  const std::string pcm = body.substr(44);
  EXPECT_EQ(littleEndian(body, 40, 4), pcm.size());

  // Byte for byte what the one request that carried audio streamed.
  std::set<std::string> requests;
  for (const auto& event : dictation.requestEvents())
    if (event.kind == test::DictationRequestEvent::Kind::audio) requests.insert(event.requestID);
  ASSERT_EQ(requests.size(), 1u);
  const std::string streamed = relay.sessions.audio(*requests.begin());
  ASSERT_FALSE(streamed.empty());
  EXPECT_EQ(pcm.size(), streamed.size());
  EXPECT_TRUE(pcm == streamed) << "the copy is the audio the service heard";

  // Filed under the dictation whose evidence the archive holds, by the account.
  const auto uploads = archive.requests("audio");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].request.header("authorization"), "Bearer " + token);
  const auto checkpoints = archive.requests("checkpoint");
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(uploads[0].request.header("x-rirerezudu-dictation-id"),
            checkpoints[0].request.header("x-rirerezudu-dictation-id"));
}

}  // namespace
}  // namespace rz
