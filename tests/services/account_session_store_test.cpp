#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/paths.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceError.h"
#include "services/BetaServiceStatusCache.h"
#include "services/TaskTestBootstrap.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using platform::PlistDictionary;
using platform::PlistValue;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AccountSessionStoreTest : public testing::Test {
 protected:
  test::TempDir dir_{"rz-account"};
  BetaServiceStatusCache status_;
};

TEST_F(AccountSessionStoreTest, SaveWritesPrivatelyAndUpdatesCacheAndStatus) {
  const auto folder = dir_.path() / "Rirerezudu Development";
  BetaAccountSessionStore store(folder, status_);
  const std::string token = "kv_session_" + std::string(30, 'x');
  store.save(token);

  EXPECT_EQ(readFile(folder / "account-session-v1"), token);
  struct stat st {};
  ASSERT_EQ(::stat((folder / "account-session-v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(store.cachedToken(), token);
  {
    std::lock_guard guard(store.credentialCache()->lock);
    EXPECT_TRUE(store.credentialCache()->wasResolved);
  }
  EXPECT_EQ(status_.status(), BetaServiceConnectionStatus::active);

  store.save("kv_session_second");
  EXPECT_EQ(store.cachedToken(), "kv_session_second");
  EXPECT_EQ(store.storage().load(), "kv_session_second");
}

TEST_F(AccountSessionStoreTest, RefusedOrFailedSaveKeepsCacheStatusAndFile) {
  const auto folder = dir_.path() / "account";
  BetaAccountSessionStore store(folder, status_);
  store.save("kv_session_original");
  status_.set(BetaServiceConnectionStatus::revoked);

  for (const std::string bad : {"", "kv_sessio", "KV_SESSION_abc", " kv_session_abc", "session_abc"}) {
    try {
      store.save(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const BetaServiceError& error) {
      EXPECT_EQ(error.kind(), BetaServiceError::Kind::invalidResponse);
    }
  }
  EXPECT_EQ(store.cachedToken(), "kv_session_original");
  EXPECT_EQ(readFile(folder / "account-session-v1"), "kv_session_original");
  EXPECT_EQ(status_.status(), BetaServiceConnectionStatus::revoked);

  // A store whose folder cannot exist: the write error comes through.
  { std::ofstream(dir_.path() / "blocked") << "file"; }
  BetaAccountSessionStore blocked(dir_.path() / "blocked" / "account", status_);
  EXPECT_THROW(blocked.save("kv_session_new"), CredentialStorageError);
  EXPECT_FALSE(blocked.cachedToken());
  EXPECT_EQ(status_.status(), BetaServiceConnectionStatus::revoked);
}

class SharedAccountStoreTest : public testing::Test {
 protected:
  void TearDown() override {
    platform::Bundle::overrideMainForTesting(std::nullopt);
    TaskTestBootstrap::resetForTesting();
  }
  void launch(const PlistDictionary& info) {
    auto layout = test::makeBundle(dir_.path() / std::to_string(bundles_++), "Helper.app", info);
    platform::Bundle::overrideMainForTesting(platform::Bundle::at(layout.bundlePath));
    TaskTestBootstrap::resetForTesting();
  }
  test::TempDir dir_{"rz-shared-account"};
  int bundles_ = 0;
};

TEST_F(SharedAccountStoreTest, FolderFollowsChannelOrTaskTestRun) {
  const auto support = platform::paths::applicationSupport();
  launch({{"RirerezuduBuildChannel", PlistValue("production")}});
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().directory(), support / "Rirerezudu");
  launch({{"RirerezuduBuildChannel", PlistValue("Production")}});
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().directory(),
            support / "Rirerezudu Development");

  const auto named = dir_.path() / ".build" / "task-tests" / "00112233445566778899aabbccddeeff";
  launch({{"CFBundleIdentifier", PlistValue(TaskTestRuntime::kBundleIdentifier)},
          {"RirerezuduBuildChannel", PlistValue("task-test")},
          {"RirerezuduTaskTestDirectory", PlistValue(named.string())}});
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().directory(), named / "data" / "account");
}

}  // namespace
}  // namespace rz
