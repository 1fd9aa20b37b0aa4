/*
 * Checks which folders the program uses for its own files and for temporary ones. The home and
 * temporary folder come from installed places while there are some, otherwise from HOME and
 * TMPDIR. Since a test that replaces the places would change what later tests see, it puts them
 * back. The other tests call the routine that makes the private temporary folder, which either
 * returns that folder with mode 0700 or gives it up for the fallback.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_home.h"

namespace rz::platform::paths {
namespace {

namespace fs = std::filesystem;

TEST(Paths, FoldersLiveUnderHome) {
  fs::path home = test::currentHome();
  EXPECT_EQ(paths::home(), home);
  EXPECT_EQ(library(), home / "Library");
  EXPECT_EQ(logs(), home / "Library" / "Logs");
  EXPECT_EQ(applicationSupport(), home / "Library" / "Application Support");
  EXPECT_EQ(caches(), home / "Library" / "Caches");
  EXPECT_EQ(preferences(), home / "Library" / "Preferences");
}

TEST(Paths, InstalledPlacesStandInForTheEnvironmentUntilRemoved) {
  // The test main sets HOME and TMPDIR once, to folders of its own.
  const fs::path environmentHome = std::getenv("HOME");
  const fs::path environmentTmp = std::getenv("TMPDIR");
  // Were the two homes equal, the checks below could not tell which source an answer came from.
  ASSERT_NE(environmentHome, test::currentHome());
  const auto testPlaces = installedPlaces();
  ASSERT_TRUE(testPlaces);
  EXPECT_EQ(home(), testPlaces->home);
  EXPECT_EQ(userTemporaryDirectory(), testPlaces->temporary);
  {
    test::TempHome nested;
    EXPECT_EQ(home(), nested.home());
    EXPECT_EQ(logs(), nested.home() / "Library" / "Logs");
    EXPECT_EQ(userTemporaryDirectory(), nested.tmp());
  }
  EXPECT_EQ(home(), testPlaces->home) << "the places before are back";

  // The call returns the places it removed, and handing them to the second call restores them.
  const auto previous = installPlaces(std::nullopt);
  EXPECT_EQ(home(), environmentHome);
  EXPECT_EQ(userTemporaryDirectory(), environmentTmp);
  installPlaces(previous);
  EXPECT_EQ(home(), testPlaces->home);
}

// Each failure leaves the child with its own exit code: 10 for the wrong parent, 11 for no real
// folder, 12 for another owner or permissions for group or others. An ordinary expectation failing
// in the child would not be counted in the parent.
TEST(PathsDeathTest, AnEmptyTMPDIRMeansAPrivateFolderUnderTmp) {
  // In a child of its own: the environment changes there, where no other
  // thread can be reading it.
  EXPECT_EXIT(
      {
        installPlaces(std::nullopt);
        setenv("TMPDIR", "", 1);
        const fs::path fallback = userTemporaryDirectory();
        struct stat st {};
        if (fallback.parent_path() != "/tmp") std::exit(10);
        if (lstat(fallback.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::exit(11);
        if (st.st_uid != getuid() || (st.st_mode & 077) != 0) std::exit(12);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(Paths, PrivateTemporaryDirectoryIsCreatedOwnerOnly) {
  test::TempDir shared;
  fs::path expected = shared.path() / ("rirerezudu-" + std::to_string(getuid()));
  fs::path fallback = shared.path() / "fallback";
  EXPECT_EQ(detail::privateTemporaryDirectory(shared.path(), fallback), expected);
  struct stat st {};
  // lstat does not follow a link, so the mode is that of the entry itself.
  ASSERT_EQ(lstat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The same folder is accepted on the next call.
  EXPECT_EQ(detail::privateTemporaryDirectory(shared.path(), fallback), expected);
  EXPECT_FALSE(fs::exists(fallback));
}

TEST(Paths, PlantedOrOpenTemporaryFolderIsRefused) {
  const char* kinds[] = {"symlink", "open folder", "file"};
  for (const char* kind : kinds) {
    test::TempDir shared;
    test::TempDir attacker;
    fs::path planted = shared.path() / ("rirerezudu-" + std::to_string(getuid()));
    std::string k = kind;
    if (k == "symlink") {
      // The link's target is private and has the right owner, so a check that followed the link
      // would accept it.
      fs::permissions(attacker.path(), fs::perms::owner_all);
      fs::create_directory_symlink(attacker.path(), planted);
    } else if (k == "open folder") {
      fs::create_directory(planted);
      // Set in a second step because the umask trims the mode on creation: with 022 the folder
      // would be 0755.
      fs::permissions(planted, fs::perms(0777));
    } else {
      std::ofstream(planted) << "x";
    }
    fs::path fallback = shared.path() / "home-fallback";
    EXPECT_EQ(detail::privateTemporaryDirectory(shared.path(), fallback), fallback) << kind;
    struct stat st {};
    ASSERT_EQ(lstat(fallback.c_str(), &st), 0) << kind;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << kind;
    // For the link this shows that nothing was written through it.
    EXPECT_TRUE(fs::is_empty(attacker.path())) << kind;
  }
}

}  // namespace
}  // namespace rz::platform::paths
