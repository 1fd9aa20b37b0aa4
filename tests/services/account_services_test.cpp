// Account service configuration, the client and sign-in without a
// configured service, product analytics that never leave the machine, and
// the update supervisor's refusal of bad requests.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceError.h"
#include "services/GoogleSignInCoordinator.h"
#include "services/ProductUsageAnalytics.h"
#include "services/UpdateRestartSupervisor.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"

namespace rz {
namespace {

TEST(BetaServiceConfiguration, ValidatedBaseURL) {
  struct Case {
    const char* text;
    const char* channel;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.example.com", "production", true},
      {"https://api.example.com/base/", "production", true},
      {"https://api.example.com:8443", "development", true},
      {"http://api.example.com", "production", false},
      {"HTTPS://api.example.com", "production", false},  // the scheme compares exactly
      {"https://", "production", false},
      {"https:///path", "production", false},
      {"https://user@api.example.com", "production", false},
      {"https://user:secret@api.example.com", "production", false},
      {"https://api.example.com?x=1", "production", false},
      {"https://api.example.com#top", "production", false},
      {"not a url", "production", false},
      {"", "production", false},
      {"https://account.rirerezudu.com", "production", true},
      {"https://account.rirerezudu.com", "release-test", true},
      {"https://account.rirerezudu.com", "update-canary-qa", true},
      {"https://account.rirerezudu.com", "development", false},
      {"https://ACCOUNT.Rirerezudu.com.", "development", false},
      {"https://account.rirerezudu.com", "electron-qa", false},
      {"https://account.rirerezudu.com", "electron-ci", false},
      {"https://account.rirerezudu.com", "task-test", false},
      {"https://account.rirerezudu.com", "Development", true},  // channels compare verbatim
      {"https://staging.account.rirerezudu.com", "development", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " on " + c.channel);
    auto url = BetaServiceConfiguration::validatedBaseURL(c.text, c.channel);
    EXPECT_EQ(url.has_value(), c.accepted);
    if (url) EXPECT_EQ(url->text, c.text);  // returned as parsed, not lower-cased
  }
}

TEST(BetaServiceConfiguration, BundledNeedsAStringURLThatValidates) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string extraKeys;
    bool configured;
  };
  const Case cases[] = {
      {"absent", "", false},
      {"not a string", "<key>RirerezuduServiceURL</key><true/>", false},
      {"refused", "<key>RirerezuduServiceURL</key><string>http://x.example</string>", false},
      {"valid", "<key>RirerezuduServiceURL</key><string>https://x.example/v</string>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".app");
    std::filesystem::create_directories(path / "Contents");
    std::ofstream(path / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>RirerezuduBuildChannel</key><string>development</string>"
        << c.extraKeys << "</dict></plist>";
    auto configuration = BetaServiceConfiguration::bundled(platform::Bundle::at(path));
    EXPECT_EQ(configuration.has_value(), c.configured);
    if (configuration) EXPECT_EQ(configuration->buildChannel, "development");
  }
}

class UnconfiguredAccount : public ::testing::Test {
 protected:
  void SetUp() override { platform::MainLoop::shared().bindToCurrentThread(); }
  test::CapturedDiagnostics diagnostics;
  test::TempDir accountDir{"rz-account"};
  BetaServiceStatusCache statusCache;
  BetaAccountSessionStore store{accountDir.path() / "account", statusCache};
  BetaServiceClient client{[] { return std::optional<BetaServiceConfiguration>(); },
                           [this]() -> BetaAccountSessionStore& { return store; }, statusCache};
};

TEST_F(UnconfiguredAccount, StatusIsUnconfigured) {
  statusCache.set(BetaServiceConnectionStatus::active);
  std::optional<BetaServiceConnectionStatus> answered;
  client.refreshStatus([&](BetaServiceConnectionStatus status) { answered = status; });
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_EQ(answered, BetaServiceConnectionStatus::unconfigured);
  EXPECT_EQ(statusCache.status(), BetaServiceConnectionStatus::unconfigured);
}

TEST_F(UnconfiguredAccount, NoAccessTokenIsIssuedOnTheFirstPartyRouteEvenWithAStoredSession) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "a stored session" : "no session");
    if (stored) store.save("kv_session_0123456789abcdefghijkl");
    const auto before = diagnostics.messages("[BetaService]").size();
    int answers = 0;
    std::optional<std::string> token;
    std::exception_ptr error;
    client.accessToken(60, [&](std::optional<std::string> issued, std::exception_ptr failure) {
      ++answers;
      token = std::move(issued);
      error = failure;
    });
    EXPECT_EQ(answers, 0) << "answers on a later turn of the main loop";
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(token);
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const BetaServiceError& failure) {
      EXPECT_EQ(failure.kind(), BetaServiceError::Kind::unconfigured);
    }
    const auto lines = diagnostics.messages("[BetaService]");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
              std::vector<std::string>{"[BetaService] token=not_required route=first_party"});
  }
}

TEST_F(UnconfiguredAccount, SignOutDeletesTheLocalSessionAndReportsSuccess) {
  store.save("kv_session_0123456789abcdefghijkl");
  bool deleted = false;
  std::optional<std::exception_ptr> result;
  client.signOut([&] { deleted = true; }, [&](std::exception_ptr failure) { result = failure; });
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(deleted);
  ASSERT_TRUE(result);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(store.cachedToken());
  EXPECT_FALSE(std::filesystem::exists(store.storage().fileURL()));
  EXPECT_EQ(statusCache.status(), BetaServiceConnectionStatus::signInRequired);
}

TEST_F(UnconfiguredAccount, SignOutThatCannotDeleteFailsWithoutClaimingTheCredentialsGone) {
  store.save("kv_session_0123456789abcdefghijkl");
  // A folder where the profile file belongs cannot be removed as a file.
  std::filesystem::create_directories(accountDir.path() / "account" / BetaAccountSessionStore::kProfileFileName / "x");
  bool deleted = false;
  std::optional<std::exception_ptr> result;
  client.signOut([&] { deleted = true; }, [&](std::exception_ptr failure) { result = failure; });
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_FALSE(deleted);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(statusCache.status(), BetaServiceConnectionStatus::unavailable);
}

TEST_F(UnconfiguredAccount, RefreshReadsTheStoredSessionAndSurvivesAHostileFile) {
  store.save("kv_session_0123456789abcdefghijkl");
  BetaAccountSessionStore reopened{accountDir.path() / "account", statusCache};
  reopened.refresh("development");
  EXPECT_EQ(reopened.cachedToken(), "kv_session_0123456789abcdefghijkl");
  EXPECT_EQ(statusCache.status(), BetaServiceConnectionStatus::active);

  // A session file that is a symbolic link is refused: signed out, profile gone.
  const auto file = reopened.storage().fileURL();
  std::ofstream(accountDir.path() / "elsewhere") << "kv_session_planted_by_someone_else";
  std::filesystem::remove(file);
  std::filesystem::create_symlink(accountDir.path() / "elsewhere", file);
  std::ofstream(accountDir.path() / "account" / BetaAccountSessionStore::kProfileFileName) << "{}";
  reopened.refresh("development");
  EXPECT_FALSE(reopened.cachedToken());
  EXPECT_EQ(statusCache.status(), BetaServiceConnectionStatus::unavailable);
  EXPECT_FALSE(std::filesystem::exists(accountDir.path() / "account" / BetaAccountSessionStore::kProfileFileName));
  EXPECT_TRUE(std::filesystem::exists(accountDir.path() / "elsewhere"));
}

TEST_F(UnconfiguredAccount, RefreshOnProductionDeletesTheLegacyDeviceCredential) {
  std::filesystem::create_directories(accountDir.path() / "account");
  const auto legacy = accountDir.path() / "account" / BetaAccountSessionStore::kLegacyDeviceCredentialFileName;
  for (const char* channel : {"development", "production"}) {
    std::ofstream(legacy) << "old";
    store.refresh(channel);
    EXPECT_EQ(std::filesystem::exists(legacy), std::string(channel) != "production") << channel;
  }
}

TEST(GoogleSignIn, WithoutAConfiguredServiceFailsUnconfiguredAndOpensNothing) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::TempDir dir;
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(dir.path() / "None.app"));
  std::vector<std::string> opened;
  GoogleSignInCoordinator coordinator([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  std::exception_ptr failure;
  coordinator.signIn([&](std::exception_ptr error) { failure = error; });
  platform::MainLoop::shared().runUntilIdle();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const GoogleSignInError& error) {
    EXPECT_EQ(error.kind(), GoogleSignInError::Kind::unconfigured);
  }
  EXPECT_TRUE(opened.empty());
  platform::Bundle::overrideMainForTesting(std::nullopt);
}

TEST(ProductAnalytics, AppOpenedIsSkippedWithItsReasonAndNothingIsSent) {
  test::CapturedDiagnostics diagnostics;
  auto& defaults = platform::UserDefaults::suite("com.rirerezudu.test.analytics");
  ProductUsageAnalyticsReporter reporter(defaults, nullptr, std::nullopt, "production");
  reporter.captureAppOpened(std::nullopt);
  reporter.captureAppOpened("shell-session-0001");
  reporter.captureAppOpened("shell-session-0001");
  reporter.setEnabled(false);
  reporter.capture(ProductUsageEvent::onboardingCompleted);
  ProductUsageAnalyticsReporter(defaults, nullptr, std::nullopt, "development")
      .capture(ProductUsageEvent::dictationStarted);
  EXPECT_EQ(diagnostics.messages("[ProductAnalytics]"),
            (std::vector<std::string>{
                "[ProductAnalytics] event=app_opened outcome=skipped reason=missing_shell_session",
                "[ProductAnalytics] event=app_opened outcome=skipped reason=not_configured",
                "[ProductAnalytics] event=app_opened outcome=skipped reason=helper_restart",
                "[ProductAnalytics] event=onboarding_completed outcome=skipped reason=disabled",
                "[ProductAnalytics] event=dictation_started outcome=skipped reason=channel_not_allowed",
            }));
  EXPECT_FALSE(ProductUsageAnalyticsPreference::isEnabled(defaults));
  EXPECT_EQ(ProductUsageAnalyticsPolicy::allowedChannels(), (std::set<std::string>{"production", "update-canary-qa"}));
}

TEST(UpdateRestartSupervisor, RefusesEveryBadRequestWithStatusOne) {
  test::TempDir dir;
  const std::string valid =
      R"({"id":"6F1C2B0E-7A55-4D5B-9A1C-2A8E2E3C4D5F","parentPID":4242,"targetVersion":"1.2.3",)"
      R"("bundlePath":"/Applications/Rirerezudu.app","installerLog":"/tmp/i.log","logOffset":0,)"
      R"("readyPath":"/tmp/ready","receiptPath":"/tmp/receipt.jsonl"})";
  auto withField = [&](const std::string& key, const std::string& value) {
    auto json = nlohmann::json::parse(valid);
    json[key] = nlohmann::json::parse(value);
    return json.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file at all
    int status;
  };
  const Case cases[] = {
      {"valid", valid, 0},
      {"missing file", std::nullopt, 1},
      {"not json", std::string("{\"id\":"), 1},
      {"not an object", std::string("[1,2]"), 1},
      {"parent pid 1", withField("parentPID", "1"), 1},
      {"parent pid 2", withField("parentPID", "2"), 0},
      {"parent pid as text", withField("parentPID", "\"4242\""), 1},
      {"parent pid beyond 32 bits", withField("parentPID", "4294967296"), 1},
      {"bundle not an app", withField("bundlePath", "\"/Applications/Rirerezudu\""), 1},
      {"id of 64", withField("id", "\"" + std::string(64, 'a') + "\""), 0},
      {"id of 65", withField("id", "\"" + std::string(65, 'a') + "\""), 1},
      {"version of 65", withField("targetVersion", "\"" + std::string(65, '1') + "\""), 1},
      {"negative offset", withField("logOffset", "-1"), 1},
      {"automatic launch as text", withField("automaticLaunch", "\"yes\""), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / (std::string(c.name) + ".json");
    if (c.contents) std::ofstream(file) << *c.contents;
    EXPECT_EQ(UpdateRestartSupervisor::statusForArguments({"helper", "--update-supervisor", file.string()}), c.status);
  }
  // A file far larger than any request is not read.
  const auto huge = dir.path() / "huge.json";
  std::ofstream(huge) << std::string(UpdateRestartSupervisor::kMaxRequestBytes + 1, ' ');
  EXPECT_EQ(UpdateRestartSupervisor::statusForArguments({"helper", "--update-supervisor", huge.string()}), 1);
  // A folder where the request belongs.
  EXPECT_EQ(UpdateRestartSupervisor::statusForArguments({"helper", "--update-supervisor", dir.path().string()}), 1);
}

TEST(UpdateRestartSupervisor, OtherArgumentsAreAnOrdinaryLaunch) {
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"helper"},
           {"helper", "--update-supervisor"},
           {"helper", "--update-supervisor", "a", "b"},
           {"helper", "--electron-helper", "x"},
       }) {
    EXPECT_FALSE(UpdateRestartSupervisor::statusForArguments(arguments));
  }
}

}  // namespace
}  // namespace rz
