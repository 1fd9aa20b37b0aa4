// The account credential stores: the folder and file names per channel,
// what save, removal and refresh do to the files, the caches and the
// shared connection status, and what is left alone when something fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/TaskTestRuntime.h"
#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/paths.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaAccountStoragePolicy.h"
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
using Status = BetaServiceConnectionStatus;

// Prefix and 32 letters, 43 characters in all; a token of 31 is refused further down.
const std::string kToken = "kv_session_" + std::string(32, 't');

// A file that cannot be opened reads as empty text, so a comparison with a token fails instead of
// throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The modes are set after the folder and file exist, so the process's umask has no say. The folder
// becomes 0700 on each call; a test that wants it open must change it afterwards.
void writePrivate(const fs::path& file, const std::string& text, unsigned mode = 0600) {
  fs::create_directories(file.parent_path());
  ::chmod(file.parent_path().c_str(), 0700);
  std::ofstream(file, std::ios::binary) << text;
  ::chmod(file.c_str(), mode);
}

// All stores of a test share one folder, one connection status and one profile cache, while each
// store resolves its own token cache.
class AccountStoresTest : public testing::Test {
 protected:
  // Each call makes a new store over the same files, with nothing read yet. Earlier references
  // stay valid, because the vector holds pointers and may move only those.
  BetaAccountSessionStore& store(const std::string& channel = "production") {
    stores_.push_back(std::make_unique<BetaAccountSessionStore>(
        BetaAccountSessionStore::Location{folder_, channel, legacy_}, status_, profiles_));
    return *stores_.back();
  }
  // The value is copied while the lock is held, so the caller needs no lock.
  std::optional<BetaAccountProfile> cachedProfile() {
    std::lock_guard guard(profiles_.lock);
    return profiles_.value;
  }
  // Tells a cache that was settled as empty from one that nobody has filled yet; cachedToken()
  // alone shows no token in both cases.
  bool resolved(BetaAccountSessionStore& s) {
    std::lock_guard guard(s.credentialCache()->lock);
    return s.credentialCache()->wasResolved;
  }

  test::TempDir dir_{"rz-account"};
  fs::path folder_ = dir_.path() / "Rirerezudu";
  fs::path legacy_ = dir_.path() / "legacy" / "device-credential-v2";
  BetaServiceStatusCache status_;
  BetaAccountProfileStore::ProfileCache profiles_;
  // Declared last and so destroyed first, before the status and profile cache that the stores were
  // given.
  std::vector<std::unique_ptr<BetaAccountSessionStore>> stores_;
};

// Folder and file name are chosen separately. "qa" and "development" share a folder, and only the
// different file names keep their sessions apart.
TEST_F(AccountStoresTest, FileNamesFollowTheDevelopmentGroupOfChannels) {
  struct Case {
    const char* channel;
    const char* folder;
    const char* session;
    const char* profile;
  } cases[] = {
      {"production", "Rirerezudu", "account-session-v1", "account-profile-v1.json"},
      {"release-test", "Rirerezudu Release Test", "account-session-v1", "account-profile-v1.json"},
      {"update-canary-qa", "Rirerezudu Update Canary", "account-session-v1", "account-profile-v1.json"},
      {"qa", "Rirerezudu Development", "account-session-v1", "account-profile-v1.json"},
      {"electron-ci", "Rirerezudu CI", "account-session-development-v2", "account-profile-development-v2.json"},
      {"electron-qa", "Rirerezudu Electron QA", "account-session-development-v2",
       "account-profile-development-v2.json"},
      {"development", "Rirerezudu Development", "account-session-development-v2",
       "account-profile-development-v2.json"},
      {"task-test", "Rirerezudu Development", "account-session-development-v2",
       "account-profile-development-v2.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(BetaAccountStoragePolicy::directoryName(c.channel), c.folder);
    auto& s = store(c.channel);
    // The store is given its folder here, so this checks the file name alone; the folder's name is
    // checked on the policy above.
    EXPECT_EQ(s.storage().fileURL(), folder_ / c.session);
    EXPECT_EQ(s.profiles().storage().fileURL(), folder_ / c.profile);
  }
}

TEST_F(AccountStoresTest, SaveWritesTheTrimmedTokenPrivatelyAndRemovalEmptiesTheCache) {
  auto& s = store();
  EXPECT_FALSE(resolved(s));
  // The spaces and the newline must be gone both from the file and from the cache.
  s.save("  " + kToken + "\n");
  EXPECT_EQ(readFile(folder_ / "account-session-v1"), kToken);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "account-session-v1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s.cachedToken(), kToken);
  EXPECT_TRUE(resolved(s));
  EXPECT_EQ(status_.status(), Status::active);

  s.remove();
  EXPECT_FALSE(fs::exists(folder_ / "account-session-v1"));
  EXPECT_FALSE(s.cachedToken());
  // Removal reports a needed sign-in at once, without a refresh.
  EXPECT_EQ(status_.status(), Status::signInRequired);

  // Removing a token that was never saved still resolves the cache.
  auto& fresh = store();
  // The file is already gone, and removing it again is no error.
  fresh.remove();
  EXPECT_TRUE(resolved(fresh));
  EXPECT_EQ(status_.status(), Status::signInRequired);
}

TEST_F(AccountStoresTest, RefusedOrFailedWritesChangeNothing) {
  auto& s = store();
  s.save(kToken);
  // A successful save sets "active" and a removal "signInRequired". Starting from "revoked",
  // either change would show.
  status_.set(Status::revoked);
  // One token with the right prefix but too short, one with the prefix itself cut off, and one
  // long enough with another prefix.
  for (const std::string& bad : std::vector<std::string>{"kv_session_short", "kv_sessio", "session_" + std::string(30, 'a')}) {
    try {
      // Caught by hand and not with EXPECT_THROW, because the kind of the error is checked as
      // well.
      s.save(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const BetaServiceError& error) {
      EXPECT_EQ(error.kind(), BetaServiceError::Kind::invalidResponse);
    }
  }
  EXPECT_EQ(s.cachedToken(), kToken);
  EXPECT_EQ(readFile(folder_ / "account-session-v1"), kToken);
  EXPECT_EQ(status_.status(), Status::revoked);

  // A session file gone public: neither replaced nor removed, and the cache stays.
  ::chmod((folder_ / "account-session-v1").c_str(), 0644);
  // This token is well formed, so the error comes from the file's mode and not from the text.
  EXPECT_THROW(s.save("kv_session_" + std::string(30, 'n')), SecureCredentialStorageError);
  EXPECT_THROW(s.remove(), SecureCredentialStorageError);
  // The cache changes only when the file does; otherwise the app would go on with a token that is
  // gone after the next start.
  EXPECT_EQ(s.cachedToken(), kToken);
  EXPECT_EQ(status_.status(), Status::revoked);
  EXPECT_EQ(readFile(folder_ / "account-session-v1"), kToken);
}

// The token decides first. Without a usable one the profile is dropped from cache and disk; with
// one, a profile that is refused is merely not cached and its file stays. A token file that cannot
// be trusted gives "unavailable", a missing or malformed token "signInRequired".
TEST_F(AccountStoresTest, RefreshReadsTokenAndProfileAndReportsTheStatus) {
  const std::string profile = R"({"displayName":"Ada","email":"ada@example.com","provider":"google"})";
  struct Case {
    const char* name;
    std::optional<std::string> token;  // the session file's text; none: no file
    unsigned tokenMode;
    std::optional<std::string> profileText;
    std::optional<std::string> cachedToken;
    bool profileCached;
    bool profileFileKept;
    Status status;
  } cases[] = {
      {"fresh installation", std::nullopt, 0600, std::nullopt, std::nullopt, false, false, Status::signInRequired},
      {"token with a newline", kToken + "\n", 0600, profile, kToken, true, true, Status::active},
      {"profile without a display name", kToken, 0600, std::string(R"({"email":"a@b.c","provider":"google"})"),
       kToken, true, true, Status::active},
      {"profile of another provider: not cached, kept on disk", kToken, 0600,
       std::string(R"({"email":"a@b.c","provider":"apple"})"), kToken, false, true, Status::active},
      {"undecodable profile kept on disk", kToken, 0600, std::string("{"), kToken, false, true, Status::active},
      {"token of 31 characters: no token, the profile goes", "kv_session_" + std::string(20, 'a'), 0600, profile,
       std::nullopt, false, false, Status::signInRequired},
      {"unreadable token file: unavailable, the profile goes", kToken, 0644, profile, std::nullopt, false, false,
       Status::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a folder, which is also all that the fresh installation needs.
    fs::remove_all(folder_);
    if (c.token) writePrivate(folder_ / "account-session-v1", *c.token, c.tokenMode);
    if (c.profileText) writePrivate(folder_ / "account-profile-v1.json", *c.profileText);
    {
      std::lock_guard guard(profiles_.lock);
      // The profile cache is shared by the stores and outlives each case. This old entry must be
      // cleared whenever no profile is accepted.
      profiles_.value = BetaAccountProfile{std::nullopt, "stale@example.com", "google"};
    }
    auto& s = store();
    s.refresh();
    EXPECT_TRUE(resolved(s));
    EXPECT_EQ(s.cachedToken(), c.cachedToken);
    EXPECT_EQ(cachedProfile().has_value(), c.profileCached);
    EXPECT_EQ(fs::exists(folder_ / "account-profile-v1.json"), c.profileFileKept);
    EXPECT_EQ(status_.status(), c.status);
    // Unlike the profile, the token file is left in place even when its text or mode is refused.
    if (c.token) {
      EXPECT_TRUE(fs::exists(folder_ / "account-session-v1")) << "a refused token file stays";
    }
  }
}

// A refused folder or file leaves every dictation without a session; the
// log says so once, with why, however often the session is refreshed.
TEST_F(AccountStoresTest, ARefusedSessionFolderOrFileIsLoggedOnceWithItsCause) {
  // Each case spoils one thing and leaves the rest in order, so the reason in the log is certain.
  // The byte FF occurs nowhere in valid UTF-8.
  struct Case {
    const char* name;
    unsigned folderMode;
    unsigned fileMode;
    std::string text;
    const char* reason;
  } cases[] = {
      {"folder open to others", 0755, 0600, kToken, "insecureContainer"},
      {"file open to the group", 0700, 0640, kToken, "insecureCredentialFile"},
      {"text that is not UTF-8", 0700, 0600, "kv_session_\xFF", "invalidCredentialEncoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedDiagnostics diagnostics;
    fs::remove_all(folder_);
    writePrivate(folder_ / "account-session-v1", c.text, c.fileMode);
    ::chmod(folder_.c_str(), c.folderMode);
    auto& s = store();
    // The same store refreshes three times, and the one event expected below shows that repeats
    // are held back.
    for (int i = 0; i < 3; ++i) s.refresh();
    const auto events = diagnostics.events("[AccountSession] phase=rejected");
    ASSERT_EQ(events.size(), 1u);
    // Position 0 means the message starts with this text. What follows "error=" is left open.
    EXPECT_EQ(events[0].message.rfind(
                  std::string("[AccountSession] phase=rejected source=credential reason=") + c.reason + " error=", 0),
              0u)
        << events[0].message;
    EXPECT_EQ(events[0].level, DiagnosticLevel::error);
    EXPECT_EQ(s.cachedToken(), std::nullopt);
    EXPECT_EQ(status_.status(), Status::unavailable);
    // Mended, the session reads again; a later refusal is news again.
    ::chmod(folder_.c_str(), 0700);
    writePrivate(folder_ / "account-session-v1", kToken);
    // A successful read ends the silence, so the same refusal is logged again afterwards.
    s.refresh();
    EXPECT_EQ(s.cachedToken(), kToken);
    ::chmod(folder_.c_str(), c.folderMode);
    // Writing makes the folder private again, so its mode has to be set once more before the
    // refresh.
    writePrivate(folder_ / "account-session-v1", c.text, c.fileMode);
    ::chmod(folder_.c_str(), c.folderMode);
    s.refresh();
    // Five refreshes in all: three refused with one event, one that reads, and one refused with
    // the second event.
    EXPECT_EQ(diagnostics.events("[AccountSession] phase=rejected").size(), 2u);
  }
}

TEST_F(AccountStoresTest, RefreshRemovesTheLegacyDeviceCredentialOnProductionOnly) {
  // The channel is compared exactly, so "Production" with a capital does not count. The real one
  // comes last, and the file is written anew for each.
  for (const char* channel : {"development", "Production", "production"}) {
    SCOPED_TRACE(channel);
    writePrivate(legacy_, "old");
    store(channel).refresh();
    EXPECT_EQ(fs::exists(legacy_), std::string(channel) != "production");
  }
  // A legacy file that is not private is left, and the refresh goes on.
  writePrivate(legacy_, "old", 0644);
  // With a good session in place, the token read below shows that a legacy file which cannot be
  // removed does not stop the refresh.
  writePrivate(folder_ / "account-session-v1", kToken);
  auto& s = store("production");
  s.refresh();
  EXPECT_TRUE(fs::exists(legacy_));
  EXPECT_EQ(s.cachedToken(), kToken);
}

TEST_F(AccountStoresTest, ProfileSaveValidatesAndRemovalEmptiesTheCache) {
  auto& s = store("development");
  // Name and address are trimmed before the check, and file and cache receive the same trimmed
  // values.
  s.profiles().save({std::string("  Ada "), "ada@example.com ", "google"});
  EXPECT_EQ(readFile(folder_ / "account-profile-development-v2.json"),
            R"({"displayName":"Ada","email":"ada@example.com","provider":"google"})");
  EXPECT_EQ(cachedProfile(), (BetaAccountProfile{std::string("Ada"), "ada@example.com", "google"}));
  EXPECT_THROW(s.profiles().save({std::nullopt, "not an address", "google"}), BetaServiceError);
  // The refused address has not replaced the profile saved before.
  EXPECT_EQ(cachedProfile()->email, "ada@example.com");
  s.profiles().remove();
  EXPECT_FALSE(cachedProfile());
  EXPECT_FALSE(fs::exists(folder_ / "account-profile-development-v2.json"));
}

// The shared store takes its place from the main bundle and the task test bootstrap, both global
// to the process. They are put back after each test, so that the next one does not inherit this
// bundle.
class SharedAccountStoreTest : public testing::Test {
 protected:
  void TearDown() override {
    platform::Bundle::overrideMainForTesting(std::nullopt);
    TaskTestBootstrap::resetForTesting();
  }
  // Stands in for a start of the app with this Info.plist. Each launch gets a numbered folder of
  // its own. The bootstrap is reset after the bundle is swapped, so that nothing settled under the
  // old bundle carries over.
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
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().fileURL(), support / "Rirerezudu" / "account-session-v1");
  // An unknown channel name falls back to the development folder but keeps the plain file name.
  launch({{"RirerezuduBuildChannel", PlistValue("Production")}});
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().fileURL(),
            support / "Rirerezudu Development" / "account-session-v1");
  launch({{"RirerezuduBuildChannel", PlistValue("electron-ci")}});
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().fileURL(),
            support / "Rirerezudu CI" / "account-session-development-v2");

  const auto named = dir_.path() / ".build" / "task-tests" / "00112233445566778899aabbccddeeff";
  // A task test run is described by three entries together: its bundle identifier, its channel and
  // the folder of the run.
  launch({{"CFBundleIdentifier", PlistValue(TaskTestRuntime::kBundleIdentifier)},
          {"RirerezuduBuildChannel", PlistValue("task-test")},
          {"RirerezuduTaskTestDirectory", PlistValue(named.string())}});
  // The account files lie inside the run's own folder and not under application support, away from
  // the sessions of installed builds.
  EXPECT_EQ(BetaAccountSessionStore::shared().storage().directory(), named / "data" / "account");
  // The path of the legacy file does not follow the run's folder. Refresh acts on it on the
  // production channel alone.
  EXPECT_EQ(BetaAccountSessionStore::shared().location().legacyDeviceCredential,
            support / "Rirerezudu" / "device-credential-v2");
}

}  // namespace
}  // namespace rz
