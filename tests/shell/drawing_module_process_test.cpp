// The drawing module in the running helper: a copy of the helper's bundle
// without it still dictates (the text lands in the editor), without its
// panels, and says once, at error level, that it cannot draw.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "eventhistory/UnifiedHistoryPolicy.h"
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

std::string roadSoFar() {
  std::string road;
  for (const auto& message : test::readMessages(test::defaultLogFile()))
    for (const char* step : {"[DictationState]", "[SpeechStream]", "[TrackpadGesture]", "[PasteOutcome]", "[NSView]"})
      if (message.starts_with(step)) road += message + "\n";
  return road;
}

TEST(DrawingModuleProcess, ABundleWithoutTheDrawingModuleStillDictatesAndSaysSoOnce) {
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());
  test::AccountService account(authority);
  test::signInOnDisk(account.issueSession());
  test::LoopbackEvidenceArchive archive(authority);
  test::LoopbackDictationRelay relay(authority, test::fridaySpeech(), archive);

  platform::UserDefaults(kIdentifier)
      .set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(TaskTestRuntime::kCompletedOnboardingVersion));
  const auto wav = folder.path() / "tone.wav";
  test::writeDictationTone(wav);
  const auto journal = folder.path() / "journal.jsonl";
  const auto scenarioFile = folder.path() / "scenario.json";
  std::ofstream(scenarioFile) << test::doubleTapDictationScenario(wav, journal, 3000, 6000).dump();

  // A copy of the program itself, not a link to the built one: the bundle
  // it lies in has no Frameworks folder, so no drawing module.
  test::ScopedDictationHostRoute route(relay.service.origin());
  auto bundle = test::helperBundleWithCue(folder.path(),
                                          {{"CFBundleIdentifier", std::string(kIdentifier)},
                                           {"CFBundleShortVersionString", std::string("1.4.0")},
                                           {"CFBundleVersion", std::string("140")},
                                           {"RirerezuduBuildChannel", std::string("development")},
                                           {"RirerezuduServiceURL", account.baseURL()}});
  fs::remove(bundle.executablePath);
  fs::copy_file(test::kBuiltHelper, bundle.executablePath);
  ASSERT_FALSE(fs::exists(bundle.bundlePath / "Contents/Frameworks"));

  TestParent::Options options;
  options.environment[platform::scenario::kEnvironmentVariable] = scenarioFile.string();
  options.executable = bundle.executablePath;
  {
    TestParent parent(options);
    ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent.standardError();
    ASSERT_TRUE(test::waitForRecord(test::defaultLogFile(), "[PasteOutcome]", std::chrono::seconds(40)))
        << roadSoFar() << parent.standardError();
    parent.closePipe();
    EXPECT_EQ(parent.wait(std::chrono::seconds(20)), 0) << parent.standardError();
  }

  const auto records = test::readRecords(test::defaultLogFile());
  std::vector<DiagnosticEvent> told;
  for (const auto& record : records) {
    if (record.message.starts_with("[NSView] state=unavailable visible=false reason=missing error=") &&
        record.level == DiagnosticLevel::error) {
      told.push_back(record);
    }
  }
  ASSERT_EQ(told.size(), 1u) << roadSoFar();
  // With the event history on, the line keeps its reason there: a category
  // and fields the history's contract holds (the loader's own text, free
  // text the contract refuses, is what it leaves out).
  const std::string session = "6d7e8f90-a1b2-4c3d-8e4f-5a6b7c8d9e0f";
  auto history = UnifiedHistoryPolicy::event(told[0], session, 1, session, platform::Runtime::clock());
  history.fields.erase("writerID");
  EXPECT_EQ(history.category, "NSView");
  EXPECT_EQ(history.fields, (std::map<std::string, std::string>{
                                {"reason", "missing"}, {"state", "unavailable"}, {"visible", "false"}}));
  // The text landed: the helper read it back in the editor's field.
  const auto pasted = test::findRecord(test::defaultLogFile(), "[PasteOutcome]");
  ASSERT_TRUE(pasted);
  EXPECT_NE(pasted->message.find("evidence=verified_insertion"), std::string::npos) << pasted->message;
}

}  // namespace
}  // namespace rz
