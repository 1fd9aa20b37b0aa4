#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "services/OwnerOnlyFileCredentialStorage.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& bytes, unsigned mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class OwnerOnlyStorageTest : public testing::Test {
 protected:
  fs::path makeFolder(const std::string& name, unsigned mode = 0700) {
    auto folder = dir_.path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }
  test::TempDir dir_{"rz-owner-only"};
};

TEST_F(OwnerOnlyStorageTest, AbsentFolderOrFileReadsAsNothing) {
  EXPECT_FALSE(OwnerOnlyFileCredentialStorage(dir_.path() / "missing", "token").load());
  EXPECT_FALSE(OwnerOnlyFileCredentialStorage(makeFolder("empty"), "token").load());
}

TEST_F(OwnerOnlyStorageTest, ReadsPrivateUTF8TextExactly) {
  auto folder = makeFolder("account");
  const std::string text = "kv_session_abc\n\xF0\x9F\x8E\x99 caf\xC3\xA9";
  writeFile(folder / "token", text);
  EXPECT_EQ(OwnerOnlyFileCredentialStorage(folder, "token").load(), text);
  writeFile(folder / "empty", "");
  EXPECT_EQ(OwnerOnlyFileCredentialStorage(folder, "empty").load(), "");
}

TEST_F(OwnerOnlyStorageTest, RefusesAnythingNotPrivateRegularAndUTF8) {
  struct Row {
    const char* name;
    std::function<fs::path()> arrange;  // returns the folder; the file is "token"
    int expectedErrno;
  };
  auto privateFile = [this](const std::string& name, unsigned folderMode, unsigned fileMode,
                            const std::string& bytes = "kv_session_x") {
    auto folder = makeFolder(name, 0700);
    writeFile(folder / "token", bytes, fileMode);
    EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0);
    return folder;
  };
  const Row rows[] = {
      {"folder readable by group", [&] { return privateFile("g", 0750, 0600); }, EPERM},
      {"folder searchable by others", [&] { return privateFile("o", 0701, 0600); }, EPERM},
      {"file readable by group", [&] { return privateFile("fg", 0700, 0640); }, EPERM},
      {"file writable by others", [&] { return privateFile("fo", 0700, 0602); }, EPERM},
      {"folder is a symbolic link",
       [&] {
         auto real = privateFile("real", 0700, 0600);
         fs::create_directory_symlink(real, dir_.path() / "linked");
         return dir_.path() / "linked";
       },
       ENOTDIR},
      {"folder is a file",
       [&] {
         writeFile(dir_.path() / "plain", "x");
         return dir_.path() / "plain";
       },
       ENOTDIR},
      {"file is a symbolic link",
       [&] {
         auto folder = makeFolder("sym");
         writeFile(dir_.path() / "target", "kv_session_x");
         fs::create_symlink(dir_.path() / "target", folder / "token");
         return folder;
       },
       EINVAL},
      {"file is a folder",
       [&] {
         auto folder = makeFolder("dirfile");
         fs::create_directory(folder / "token");
         ::chmod((folder / "token").c_str(), 0700);
         return folder;
       },
       EINVAL},
      {"file is a FIFO",
       [&] {
         auto folder = makeFolder("fifo");
         ::mkfifo((folder / "token").c_str(), 0600);
         return folder;
       },
       EINVAL},
      {"invalid byte", [&] { return privateFile("u1", 0700, 0600, "abc\xFF"); }, EILSEQ},
      {"overlong form", [&] { return privateFile("u2", 0700, 0600, "\xC0\xAF"); }, EILSEQ},
      {"encoded surrogate", [&] { return privateFile("u3", 0700, 0600, "\xED\xA0\x80"); }, EILSEQ},
      {"truncated sequence", [&] { return privateFile("u4", 0700, 0600, "ok\xE2\x82"); }, EILSEQ},
  };
  for (const auto& row : rows) {
    auto folder = row.arrange();
    try {
      OwnerOnlyFileCredentialStorage(folder, "token").load();
      ADD_FAILURE() << row.name << ": read";
    } catch (const CredentialStorageError& error) {
      EXPECT_EQ(error.code().value(), row.expectedErrno) << row.name << ": " << error.what();
    }
  }
}

TEST_F(OwnerOnlyStorageTest, RefusesFilesLargerThanTheLimit) {
  auto folder = makeFolder("big");
  writeFile(folder / "token", std::string(11, 'a'));
  OwnerOnlyFileCredentialStorage storage(folder, "token");
  EXPECT_EQ(storage.load(11), std::string(11, 'a'));
  try {
    storage.load(10);
    ADD_FAILURE() << "read";
  } catch (const CredentialStorageError& error) {
    EXPECT_EQ(error.code(), std::errc::file_too_large);
  }
}

TEST_F(OwnerOnlyStorageTest, SaveMakesFolderAndFilePrivateAndReplacesWhole) {
  const auto folder = dir_.path() / "a" / "b" / "account";
  OwnerOnlyFileCredentialStorage storage(folder, "account-session-v1");
  const auto oldMask = ::umask(0);
  storage.save("first token value");
  ::umask(oldMask);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "account-session-v1"), 0600u);
  storage.save("second");
  EXPECT_EQ(storage.load(), "second");
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "account-session-v1")
      << "no temporary file left behind";

  // An existing folder of ours that is too open is tightened before writing.
  auto open = makeFolder("open", 0755);
  OwnerOnlyFileCredentialStorage(open, "t").save("x");
  EXPECT_EQ(modeOf(open), 0700u);
  EXPECT_EQ(OwnerOnlyFileCredentialStorage(open, "t").load(), "x");
}

TEST_F(OwnerOnlyStorageTest, SaveRefusesToWriteThroughALinkedFolder) {
  auto real = makeFolder("elsewhere", 0755);
  fs::create_directory_symlink(real, dir_.path() / "account");
  EXPECT_THROW(OwnerOnlyFileCredentialStorage(dir_.path() / "account", "t").save("secret"),
               CredentialStorageError);
  EXPECT_TRUE(fs::is_empty(real));
  EXPECT_EQ(modeOf(real), 0755u);
}

}  // namespace
}  // namespace rz
