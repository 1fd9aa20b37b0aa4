// The account in the running helper, against the loopback account service:
// "sign in" from the parent link opens the browser hand-off, the user's
// finishing in the browser completes it, the next dictation streams to the
// loopback dictation service with the account's session token, and
// signing out removes the credential file and revokes the session.
#include <gtest/gtest.h>

#include "support/build_paths.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/TaskTestRuntime.h"
#include "platform/scenario.h"
#include "platform/settings_store.h"
#include "shell/dictation_process_world.h"
#include "support/account_service.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_host_route.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/test_parent.h"
#include "support/test_tls.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TestParent;

constexpr const char* kIdentifier = "com.rirerezudu-app.Rirerezudu.DictationHelper";

// The journal's entries of one kind, as they are when asked.
std::vector<json> journalEntries(const fs::path& file, const std::string& kind) {
  std::ifstream in(file);
  std::vector<json> entries;
  for (std::string line; std::getline(in, line);) {
    auto entry = json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("kind", "") == kind) entries.push_back(entry);
  }
  return entries;
}

std::optional<std::string> waitForOpenedURL(const fs::path& journal) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto opened = journalEntries(journal, "openURL");
    if (!opened.empty()) return opened.front()["fields"].value("url", "");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(AccountProcess, SignInFromTheParentLinkGivesTheNextDictationTheAccountsToken) {
  test::TempHome home;
  test::TempDir folder;
  const test::TestCertificateAuthority authority(test::currentTmp() / "tls");
  const test::ScopedCertificateFile trust(authority.caCertificateFile());

  test::AccountService account(authority);
  test::DictationSpeechScript speech;
  speech.keepAudio = false;
  test::DictationSpeechSessions sessions(speech);
  test::DictationServiceScript script;
  sessions.install(script);
  auto draft = std::make_shared<test::DictationDraftService>();
  draft->install(script);
  test::DictationService dictation(&authority, script);

  // A user past onboarding, so the helper watches the trackpad from launch.
  platform::UserDefaults::suite(kIdentifier)
      .set(TaskTestRuntime::kOnboardingVersionKey, platform::PlistValue(TaskTestRuntime::kCompletedOnboardingVersion));
  const auto wav = folder.path() / "tone.wav";
  test::writeDictationTone(wav);
  const auto journal = folder.path() / "journal.jsonl";
  // Long enough after launch for the sign-in to be done.
  const json scenario = test::doubleTapDictationScenario(wav, journal, 9000, 12000);
  const auto scenarioFile = folder.path() / "scenario.json";
  std::ofstream(scenarioFile) << scenario.dump();

  TestParent::Options options;
  options.environment[platform::scenario::kEnvironmentVariable] = scenarioFile.string();
  test::ScopedDictationHostRoute route(dictation.origin());
  const auto helperBundle = test::helperBundleWithCue(folder.path(),
                                                      {{"CFBundleIdentifier", std::string(kIdentifier)},
                                                       {"RirerezuduBuildChannel", std::string("development")},
                                                       {"RirerezuduServiceURL", account.baseURL()}});
  options.executable = helperBundle.executablePath;
  TestParent parent(options);
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  ASSERT_TRUE(test::waitForLogMessage("[BetaService] initialization=finished status=signInRequired"))
      << parent.standardError();

  // Sign-in from the onboarding page: the browser opens Google's page.
  parent.sendRequest("onboarding", TestParent::actionEnvelope("signInWithGoogle", "sign-in"));
  ASSERT_TRUE(parent.waitForResult("sign-in"));
  const auto opened = waitForOpenedURL(journal);
  ASSERT_TRUE(opened) << parent.standardError();
  EXPECT_TRUE(opened->starts_with("https://accounts.google.com/"));
  // The user finishes in the browser.
  ASSERT_TRUE(account.completeHandoff(*opened));
  ASSERT_TRUE(test::waitForLogMessage("[AccountSession] signIn=succeeded provider=google")) << parent.standardError();
  ASSERT_EQ(account.sessionTokens().size(), 1u);
  const std::string token = account.sessionTokens()[0];
  const auto sessionFile = test::currentHome() / "Library/Application Support/Rirerezudu Development" /
                           "account-session-development-v2";
  {
    std::ifstream in(sessionFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), token);
  }
  EXPECT_EQ(journalEntries(journal, "openURL").size(), 1u) << "one hand-off";

  // The double taps dictate: the audio reaches the dictation service over a
  // connection that carries the account's session.
  ASSERT_TRUE(dictation.waitForRequestEvents(
      [](const std::vector<test::DictationRequestEvent>& events) {
        return std::any_of(events.begin(), events.end(),
                           [](const auto& event) { return event.kind == test::DictationRequestEvent::Kind::audio; });
      },
      std::chrono::seconds(30)))
      << parent.standardError();
  const auto attempts = dictation.attempts();
  ASSERT_FALSE(attempts.empty());
  std::size_t audioConnection = 0;
  for (const auto& event : dictation.requestEvents()) {
    if (event.kind == test::DictationRequestEvent::Kind::audio) audioConnection = event.connection;
  }
  bool carried = false;
  for (const auto& attempt : attempts) {
    if (attempt.connection != audioConnection) continue;
    carried = true;
    EXPECT_EQ(attempt.sessionToken, token);
    EXPECT_TRUE(attempt.proofVerified) << attempt.proofFailure;
  }
  EXPECT_TRUE(carried);

  // Sign-out: confirmed, the credential file goes and the service revokes the session.
  parent.sendRequest("settings", TestParent::actionEnvelope("signOut", "sign-out"));
  ASSERT_TRUE(parent.waitForResult("sign-out"));
  ASSERT_TRUE(test::waitForLogMessage("[AccountSession] signOut=succeeded storage=owner_only_file"))
      << parent.standardError();
  EXPECT_FALSE(fs::exists(sessionFile));
  ASSERT_TRUE(account.waitForRequests("v1/session/revoke", 1));
  EXPECT_EQ(account.revokedSessions(), std::vector<std::string>{token});
  EXPECT_FALSE(account.sessionActive(token));

  parent.closePipe();
  EXPECT_EQ(parent.wait(std::chrono::seconds(20)), 0) << parent.standardError();
}

}  // namespace
}  // namespace rz
