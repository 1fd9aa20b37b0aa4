// Owner-only credential files: what is read back exactly, what is refused
// (and that a refused folder or file is neither read, written, nor removed),
// and how a save creates and replaces.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "services/OwnerOnlyFileCredentialStorage.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Kind = SecureCredentialStorageError::Kind;

// Another user's id; changing an owner needs the test to run as root.
constexpr uid_t kForeignUser = 4242;

// The inner scope closes the stream, so the bytes are written out before the mode changes. The
// mode is set with `chmod` because the mode of a newly created file depends on the process's
// umask.
void writeFile(const fs::path& path, const std::string& bytes, unsigned mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Follows symbolic links and gives an empty string for a file that cannot be opened, so callers
// that care about the kind of item must check it first.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `lstat` looks at the item itself and not at a link's target. The mask 07777 keeps the set-id and
// sticky bits too, so an unexpected one would show in a comparison with 0700 or 0600.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class OwnerOnlyStorageTest : public testing::Test {
 protected:
  // The mode is applied to the last folder of the path; parents that had to be created keep the
  // mode that the umask gave them.
  fs::path makeFolder(const std::string& name, unsigned mode = 0700) {
    auto folder = dir_.path() / name;
    fs::create_directories(folder);
    EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
    return folder;
  }
  // A private folder with a private "token" file, then given the modes.
  fs::path privateFile(const std::string& name, unsigned folderMode = 0700, unsigned fileMode = 0600,
                       const std::string& bytes = "kv_session_x") {
    // The folder starts private and gets its final mode after the file is in place, so the
    // requested mode cannot get in the way of writing the file.
    auto folder = makeFolder(name, 0700);
    writeFile(folder / "token", bytes, fileMode);
    EXPECT_EQ(::chmod(folder.c_str(), folderMode), 0);
    return folder;
  }
  test::TempDir dir_{"rz-owner-only"};
};

TEST_F(OwnerOnlyStorageTest, AbsentFolderOrFileReadsAsNothingAndRemovesWithoutError) {
  for (const auto& folder : {dir_.path() / "missing", makeFolder("empty")}) {
    SCOPED_TRACE(folder);
    OwnerOnlyFileCredentialStorage storage(folder / "token");
    EXPECT_FALSE(storage.load());
    EXPECT_NO_THROW(storage.remove());
  }
  // Neither loading nor removing may create the folder as a side effect.
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(OwnerOnlyStorageTest, ReadsPrivateUTF8TextExactly) {
  auto folder = makeFolder("account");
  // Holds a line break, a four-byte character and a two-byte character, so trimming or re-encoding
  // would show as a difference.
  const std::string text = "kv_session_abc\n\xF0\x9F\x8E\x99 caf\xC3\xA9";
  writeFile(folder / "token", text);
  EXPECT_EQ(OwnerOnlyFileCredentialStorage(folder, "token").load(), text);
  writeFile(folder / "empty", "");
  // An empty file reads as an empty string, which differs from the absent value that a missing
  // file gives.
  EXPECT_EQ(OwnerOnlyFileCredentialStorage(folder, "empty").load(), std::string());
}

// Every operation refuses an item that is not private, and touches nothing.
TEST_F(OwnerOnlyStorageTest, RefusesWhatIsNotPrivateForEveryOperation) {
  struct Row {
    const char* name;
    // Run inside the loop, so a layout is created just before it is used. The rows share one
    // temporary folder and therefore need different names.
    std::function<fs::path()> arrange;  // answers the folder; the file is "token"
    Kind kind;
  };
  const Row rows[] = {
      {"folder readable by group", [&] { return privateFile("g", 0750); }, Kind::insecureContainer},
      {"folder searchable by others", [&] { return privateFile("o", 0701); }, Kind::insecureContainer},
      {"file readable by others (0644)", [&] { return privateFile("f644", 0700, 0644); },
       Kind::insecureCredentialFile},
      {"file writable by group", [&] { return privateFile("fg", 0700, 0620); }, Kind::insecureCredentialFile},
      {"folder is a symbolic link",
       [&] {
         // The target folder and its file are private, so the link is the one thing left to
         // refuse. The same holds for the row below, where the link is a parent of the folder.
         auto real = privateFile("real");
         fs::create_directory_symlink(real, dir_.path() / "linked");
         return dir_.path() / "linked";
       },
       Kind::insecureContainer},
      {"a folder above it is a symbolic link",
       [&] {
         const auto real = dir_.path() / "elsewhere";
         fs::create_directories(real / "account");
         ::chmod((real / "account").c_str(), 0700);
         writeFile(real / "account" / "token", "kv_session_x");
         fs::create_directory_symlink(real, dir_.path() / "parent-link");
         return dir_.path() / "parent-link" / "account";
       },
       Kind::insecureContainer},
      {"folder is a file",
       [&] {
         writeFile(dir_.path() / "plain", "x");
         return dir_.path() / "plain";
       },
       Kind::insecureContainer},
      {"file is a link to a private file",
       [&] {
         auto folder = makeFolder("sym");
         writeFile(folder / "target", "kv_session_x");
         fs::create_symlink(folder / "target", folder / "token");
         return folder;
       },
       Kind::insecureCredentialFile},
      {"file is a folder",
       [&] {
         auto folder = makeFolder("dirfile");
         fs::create_directory(folder / "token");
         ::chmod((folder / "token").c_str(), 0700);
         return folder;
       },
       Kind::insecureCredentialFile},
      {"file is a FIFO",
       [&] {
         // Opening a FIFO for reading normally blocks until a writer appears, so an implementation
         // that opened the file plainly before checking its type would hang here.
         auto folder = makeFolder("fifo");
         ::mkfifo((folder / "token").c_str(), 0600);
         return folder;
       },
       Kind::insecureCredentialFile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto folder = row.arrange();
    const OwnerOnlyFileCredentialStorage storage(folder / "token");
    // `symlink_status` does not follow a link at `token`, and the content is read for regular
    // files alone. That keeps the test itself from blocking on the FIFO or reading through a link.
    const auto before = fs::is_regular_file(fs::symlink_status(folder / "token")) ? readFile(folder / "token") : "";
    // The three operations run one after another on the same layout, with no reset between them.
    // An operation that altered the layout would show in the kind the next one reports or in the
    // final content.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"load", [&] { (void)storage.load(); }},
        {"save", [&] { storage.save("kv_session_replacement"); }},
        {"remove", [&] { storage.remove(); }},
    };
    for (const auto& [operation, call] : operations) {
      try {
        call();
        // A non-fatal failure, so the remaining operations still run and are reported by name.
        ADD_FAILURE() << operation << " went through";
      } catch (const SecureCredentialStorageError& error) {
        EXPECT_EQ(error.kind(), row.kind) << operation << ": " << error.what();
      }
    }
    if (fs::is_regular_file(fs::symlink_status(folder / "token"))) { EXPECT_EQ(readFile(folder / "token"), before); }
  }
}

TEST_F(OwnerOnlyStorageTest, RefusesAFolderOrFileOfAnotherUser) {
  auto foreignFolder = privateFile("foreign-folder");
  auto foreignFile = privateFile("foreign-file");
  // Changing an owner normally needs root, so the test is skipped for an ordinary user. In the
  // second layout the file alone changes hands, which makes the expected kind differ from the
  // first.
  if (::chown(foreignFolder.c_str(), kForeignUser, kForeignUser) != 0 ||
      ::chown((foreignFile / "token").c_str(), kForeignUser, kForeignUser) != 0) {
    GTEST_SKIP() << "changing an owner needs root";
  }
  struct Row {
    fs::path folder;
    Kind kind;
  } rows[] = {{foreignFolder, Kind::insecureContainer}, {foreignFile, Kind::insecureCredentialFile}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const OwnerOnlyFileCredentialStorage storage(row.folder / "token");
    for (const auto& call : std::vector<std::function<void()>>{[&] { (void)storage.load(); },
                                                               [&] { storage.save("x"); },
                                                               [&] { storage.remove(); }}) {
      try {
        call();
        ADD_FAILURE() << "went through";
      } catch (const SecureCredentialStorageError& error) {
        EXPECT_EQ(error.kind(), row.kind);
      }
    }
    // One check after the three calls is enough: a save would have changed the text and a removal
    // would have left an empty result.
    EXPECT_EQ(readFile(row.folder / "token"), "kv_session_x");
  }
}

TEST_F(OwnerOnlyStorageTest, BytesThatAreNotUTF8AreUnreadable) {
  // Four different ways to be invalid: a byte that UTF-8 never uses, an overlong form of `/`, an
  // encoded surrogate (U+D800), and a three-byte character cut off after two bytes.
  for (const std::string& bytes : {std::string("abc\xFF"), std::string("\xC0\xAF"), std::string("\xED\xA0\x80"),
                                  std::string("ok\xE2\x82")}) {
    // Size and last byte keep the folder names apart: the first and last samples are both 4 bytes
    // long but end in 255 and 130. The cast avoids a negative number where `char` is signed.
    auto folder = privateFile("utf8-" + std::to_string(bytes.size()) + std::to_string(uint8_t(bytes.back())), 0700,
                              0600, bytes);
    try {
      (void)OwnerOnlyFileCredentialStorage(folder / "token").load();
      ADD_FAILURE() << "read";
    } catch (const SecureCredentialStorageError& error) {
      EXPECT_EQ(error.kind(), Kind::invalidCredentialEncoding);
      EXPECT_STREQ(error.description(), "The sign-in file is unreadable.");
    }
  }
}

TEST_F(OwnerOnlyStorageTest, RefusesFilesLargerThanTheLimit) {
  // Eleven bytes sit right on the boundary: a limit of 11 accepts the file and a limit of 10
  // refuses it, so the limit is inclusive.
  auto folder = privateFile("big", 0700, 0600, std::string(11, 'a'));
  OwnerOnlyFileCredentialStorage storage(folder / "token");
  EXPECT_EQ(storage.load(11), std::string(11, 'a'));
  try {
    (void)storage.load(10);
    ADD_FAILURE() << "read";
  } catch (const CredentialStorageError& error) {
    // A file that is too large is reported through `CredentialStorageError` with a system error
    // code, not through the kinds used for items that are not private.
    EXPECT_EQ(error.code(), std::errc::file_too_large);
  }
}

TEST_F(OwnerOnlyStorageTest, SaveCreatesPrivateFoldersAndReplacesWholeWithoutANewline) {
  const auto folder = dir_.path() / "a" / "b" / "account";
  OwnerOnlyFileCredentialStorage storage(folder / "account-session-v1");
  // With an empty mask nothing strips permission bits, so the modes checked below must come from
  // the storage itself. The mask belongs to the whole process, hence the restore right after the
  // save.
  const auto oldMask = ::umask(0);
  storage.save("first token value");
  ::umask(oldMask);
  EXPECT_EQ(modeOf(dir_.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder / "account-session-v1"), 0600u);
  // Shorter than the first value, 6 bytes against 17, so writing over the old file without
  // truncating or replacing it would leave a visible tail.
  storage.save("second");
  EXPECT_EQ(readFile(folder / "account-session-v1"), "second");
  EXPECT_EQ(storage.load(), "second");
  EXPECT_EQ(fs::directory_iterator(folder)->path().filename(), "account-session-v1")
      << "no temporary file left behind";

  storage.remove();
  EXPECT_FALSE(fs::exists(folder / "account-session-v1"));
  EXPECT_TRUE(fs::is_directory(folder)) << "the folder stays";
}

}  // namespace
}  // namespace rz
