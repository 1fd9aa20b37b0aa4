/*
 * Tests the file helpers on real items in temporary folders: whole-file writes, appends, capped
 * reads, listings, locks, and folders held open by descriptor. Most tests act through the helpers
 * and then look at the disk by other means, so a helper is not checked by itself alone. Results
 * are mainly error codes, where false means success. Many cases plant a symbolic link and check
 * both that the call is refused and that whatever the link points to has not changed. Some tests
 * change the process's umask or its home and have to put them back.
 */
#include "platform/files.h"
#include "platform/folder_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/paths.h"
#include "support/faulty_file_system.h"
#include "support/temp_home.h"

namespace rz::platform::files {
namespace {

// Reads with plain streams rather than the helper under test, and in binary, so zero bytes
// survive. A missing file also gives an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses lstat, so a link is reported as itself and not as its target. The mask drops the file type
// and keeps the permission and special bits: 0100640 becomes 0640.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts the direct entries, hidden ones included, so a temporary file left behind raises the
// number.
size_t entriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::path target = dir.path() / "state.plist";
  ASSERT_FALSE(atomicWrite(target, "first version, longer"));
  // The length is given because the text holds a zero byte: 6 + 1 + 5 = 12, where a plain literal
  // would end after 6. It is also shorter than the 21 bytes before it, so leftovers of the old
  // content would show.
  ASSERT_FALSE(atomicWrite(target, std::string("second\0bytes", 12), 0640));
  EXPECT_EQ(readAll(target), std::string("second\0bytes", 12));
  EXPECT_EQ(modeOf(target), 0640u);
  EXPECT_EQ(entriesIn(dir.path()), 1u);

  // A failed rename (a folder in the way) leaves the folder and no temporary.
  fs::create_directory(dir.path() / "busy");
  fs::path inside = dir.path() / "busy" / "keep";
  std::ofstream(inside) << "kept";
  EXPECT_TRUE(atomicWrite(dir.path() / "busy", "x"));
  EXPECT_EQ(readAll(inside), "kept");
  // The two entries are state.plist and the folder that was in the way.
  EXPECT_EQ(entriesIn(dir.path()), 2u);

  // The parent folder is not made on the caller's behalf.
  EXPECT_EQ(atomicWrite(dir.path() / "missing" / "f", "x"), std::errc::no_such_file_or_directory);
}

// Flushes per write: the content always; the folder for a new file, and for
// a rewrite only when the replacement itself must outlast a power loss.
// A write that only has to outlive the process flushes nothing.
TEST(Files, AtomicWriteFlushesTheFolderOnlyWhenItsDurabilityAsks) {
  struct Case {
    Durability durability;
    bool fileExists;
    // 2 stands for one flush of the content and one of the folder, 1 for the content alone.
    int flushes;
  };
  for (const auto& c : {Case{Durability::replacement, false, 2}, Case{Durability::replacement, true, 2},
                        Case{Durability::wholeFile, false, 2}, Case{Durability::wholeFile, true, 1},
                        Case{Durability::processLife, false, 0}, Case{Durability::processLife, true, 0}}) {
    SCOPED_TRACE(testing::Message() << "durability " << static_cast<int>(c.durability) << ", exists "
                                    << c.fileExists);
    test::TempDir dir;
    const fs::path target = dir.path() / "entry.json";
    if (c.fileExists) {
      // Written before the counting file system exists, so the flushes of this first write are not
      // in the count.
      ASSERT_FALSE(atomicWrite(target, "old"));
    }
    test::FileFaults faults;
    test::FaultyFileSystem files(faults);
    ASSERT_FALSE(atomicWrite(files, target, "new", 0600, c.durability));
    EXPECT_EQ(faults.count(test::FileOperation::sync), c.flushes);
    EXPECT_EQ(readAll(target), "new");
    EXPECT_EQ(entriesIn(dir.path()), 1u);

    // Without a flush there is nothing that could be made to fail.
    if (c.flushes == 0) continue;
    // The content's flush failing leaves the file as it was, whatever the durability.
    faults.failAt(test::FileOperation::sync, 1, EIO);
    // The content is flushed before the new file takes the target's place, so a failure here still
    // finds "new" under the name, and the temporary is gone.
    EXPECT_EQ(atomicWrite(files, target, "newer", 0600, c.durability), std::errc::io_error);
    EXPECT_EQ(readAll(target), "new");
    EXPECT_EQ(entriesIn(dir.path()), 1u);
  }
}

TEST(Files, CreateDirectoriesGivesEachNewFolderItsMode) {
  test::TempDir dir;
  // This umask would cut 0750 down to 0700, so finding 0750 below shows that the folders' mode
  // does not depend on it.
  mode_t old = umask(077);
  auto ec = createDirectories(dir.path() / "a" / "b" / "c", 0750);
  // Put back before the assertion, which would leave the test at once on failure and let the
  // changed umask reach later tests.
  umask(old);
  ASSERT_FALSE(ec) << ec.message();
  for (auto p : {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"})
    EXPECT_EQ(modeOf(p), 0750u) << p;
  // Existing folders are left alone.
  ASSERT_FALSE(setMode(dir.path() / "a", 0700));
  // Asks for 0755 below a folder that now has 0700; only the new "d" may take the mode.
  EXPECT_FALSE(createDirectories(dir.path() / "a" / "d", 0755));
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(createDirectories(dir.path() / "file" / "sub"), std::errc::not_a_directory);
}

TEST(Files, AppendAddsAtTheEndAndRefusesALink) {
  test::TempDir dir;
  fs::path log = dir.path() / "log.jsonl";
  ASSERT_FALSE(append(log, "one\n", 0600));
  // The mode counts only when the file is created: this call passes 0644, yet the log keeps the
  // 0600 of the first.
  ASSERT_FALSE(append(log, "two\n", 0644));
  EXPECT_EQ(readAll(log), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0600u);

  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, dir.path() / "planted");
  // The link is reported as an error instead of being followed, so the text never reaches the file
  // behind it.
  EXPECT_EQ(append(dir.path() / "planted", "evil"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(readAll(victim), "untouched");
}

TEST(Files, ReadFileHonoursTheCap) {
  test::TempDir dir;
  fs::path f = dir.path() / "f";
  std::ofstream(f) << "0123456789";
  std::error_code ec;
  // The cap is inclusive: ten bytes pass with a cap of 10. With 9 the whole read is refused, and
  // no shortened content is returned.
  EXPECT_EQ(readFile(f, ec, 10), "0123456789");
  EXPECT_FALSE(ec);
  EXPECT_EQ(readFile(f, ec, 9), std::nullopt);
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_EQ(readFile(dir.path() / "none", ec), std::nullopt);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
  // A folder gets an error of its own, so callers can tell it from a missing file.
  EXPECT_EQ(readFile(dir.path(), ec), std::nullopt);
  EXPECT_EQ(ec, std::errc::is_a_directory);
  EXPECT_EQ(fileSize(f), 10u);
  EXPECT_EQ(fileSize(dir.path()), std::nullopt);
}

TEST(Files, MoveRemoveAndExists) {
  test::TempDir dir;
  fs::path a = dir.path() / "a", b = dir.path() / "b";
  std::ofstream(a) << "x";
  ASSERT_FALSE(moveItem(a, b));
  EXPECT_FALSE(files::exists(a));
  EXPECT_TRUE(files::exists(b));
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_TRUE(files::exists(dir.path() / "dangling"));  // the link itself counts
  // Takes away the link itself; its target never existed.
  EXPECT_FALSE(removeItem(dir.path() / "dangling"));
  EXPECT_FALSE(removeItem(b));
  fs::create_directory(dir.path() / "empty");
  EXPECT_FALSE(removeItem(dir.path() / "empty"));
  EXPECT_EQ(entriesIn(dir.path()), 0u);
  // Removing the same item twice is an error the second time, so a caller that does not mind has
  // to allow for it.
  EXPECT_EQ(removeItem(b), std::errc::no_such_file_or_directory);
  EXPECT_EQ(moveItem(a, b), std::errc::no_such_file_or_directory);
}

// A listing's size is what `fileSize` says of the same item: a plain file's
// length, and nothing for a folder or a link, whatever the link points to.
TEST(Files, AListingGivesTheSizeFileSizeWould) {
  test::TempDir dir;
  std::ofstream(dir.path() / "plain") << "12345";
  std::ofstream(dir.path() / "empty");
  fs::create_directory(dir.path() / "folder");
  fs::create_symlink(dir.path() / "plain", dir.path() / "link");
  std::error_code error;
  const auto entries = listDirectory(dir.path(), error);
  ASSERT_FALSE(error);
  // The plain file, the empty one, the folder and the link: the link is listed as an item too.
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    // Both sides are optional, so having no size must agree as well. The empty file has size 0,
    // which differs from the folder's and the link's lack of one.
    EXPECT_EQ(entry.size, fileSize(dir.path() / entry.name));
    EXPECT_TRUE(entry.modified.has_value());
  }
  const auto plain = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "plain"; });
  // Stops the test before the iterator is used if the name was not found.
  ASSERT_NE(plain, entries.end());
  EXPECT_EQ(plain->size, std::optional<uint64_t>(5));
}

TEST(Files, LockExcludesAnotherOpenFileDescription) {
  test::TempDir dir;
  fs::path path = dir.path() / "writer.lock";
  FileLock first(path, FileLock::Wait::tryOnce);
  ASSERT_TRUE(first.held()) << first.error().message();
  EXPECT_EQ(modeOf(path), 0600u);

  // A second open of the same file in this process is a separate open file
  // description, so flock excludes it as it would another process.
  FileLock second(path, FileLock::Wait::tryOnce);
  EXPECT_FALSE(second.held());
  EXPECT_EQ(second.error(), std::errc::resource_unavailable_try_again);

  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    // Sleeps inside the constructor until the lock is free, which is why it needs a thread of its
    // own.
    FileLock blocking(path, FileLock::Wait::block);
    acquired = blocking.held();
  });
  EXPECT_FALSE(acquired);  // cannot be true while `first` holds the lock
  // Moving hands the lock over without letting it go in between, so the waiter stays blocked until
  // the release below.
  FileLock moved = std::move(first);
  EXPECT_TRUE(moved.held());
  // Must come before the join: the waiter ends only once it has had the lock.
  moved.release();
  waiter.join();
  EXPECT_TRUE(acquired);
  // The waiter's lock ended with its scope, so a single try succeeds again.
  EXPECT_TRUE(FileLock(path, FileLock::Wait::tryOnce).held());
}

TEST(Files, LockRefusesALinkedLockFile) {
  test::TempDir dir;
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "x";
  fs::create_symlink(victim, dir.path() / "lock");
  // The lock file is opened without following a link, so nobody ends up holding a lock on some
  // other file.
  FileLock lock(dir.path() / "lock", FileLock::Wait::tryOnce);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), std::errc::too_many_symbolic_link_levels);
}

// A link planted where a folder or file is changed is refused; the item it
// points at keeps its mode and content.
TEST(Files, ChangesRefuseAPlantedLink) {
  test::TempDir dir;
  const fs::path victimFolder = dir.path() / "victim-folder";
  const fs::path victimFile = dir.path() / "victim-file";
  fs::create_directory(victimFolder);
  // Set explicitly, because the mode of a newly made folder depends on the umask and the checks
  // below need a known value.
  fs::permissions(victimFolder, fs::perms(0755));
  std::ofstream(victimFile) << "untouched";
  fs::permissions(victimFile, fs::perms(0644));
  const fs::path folderLink = dir.path() / "folder-link";
  const fs::path fileLink = dir.path() / "file-link";
  fs::create_directory_symlink(victimFolder, folderLink);
  fs::create_symlink(victimFile, fileLink);

  const auto loop = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  // Refused although the link leads to a folder that exists: a link as the last component does not
  // count as the folder.
  EXPECT_EQ(createDirectories(folderLink, 0700), loop);
  EXPECT_EQ(setMode(folderLink, 0700), loop);
  EXPECT_EQ(setMode(fileLink, 0600), loop);
  EXPECT_EQ(fileSize(fileLink), std::nullopt);
  std::error_code error;
  EXPECT_FALSE(Directory::open(folderLink, error).isOpen());
  EXPECT_EQ(error, loop);
  EXPECT_EQ(modeOf(victimFolder), 0755u);
  EXPECT_EQ(modeOf(victimFile), 0644u);
  EXPECT_EQ(readAll(victimFile), "untouched");

  // A link of this user on the way to a folder is part of how the folders
  // are laid out, and is followed.
  EXPECT_FALSE(createDirectories(folderLink / "inner", 0700));
  EXPECT_EQ(modeOf(victimFolder / "inner"), 0700u);
}

TEST(Files, SetModeChangesAnItemThisUserCannotRead) {
  test::TempDir dir;
  const fs::path f = dir.path() / "f";
  std::ofstream(f) << "x";
  // Write permission alone: opening the item for reading would be denied to an ordinary user, so
  // the mode has to be changed without that.
  fs::permissions(f, fs::perms(0200));
  EXPECT_FALSE(setMode(f, 0600));
  EXPECT_EQ(modeOf(f), 0600u);
}

TEST(Files, DirectoryWorksOnItsOwnItemsWithoutFollowingLinks) {
  test::TempDir dir;
  std::error_code error;
  const fs::path folder = dir.path() / "a" / "b";
  // Makes the missing levels "a" and "b" and holds the last one open; the calls below name items
  // relative to it.
  Directory opened = Directory::create(folder, 0700, error);
  ASSERT_TRUE(opened.isOpen()) << error.message();
  ItemStatus status;
  ASSERT_FALSE(opened.status(status));
  EXPECT_EQ(status.type, ItemStatus::Type::directory);
  EXPECT_TRUE(status.ownedByThisUser());

  File written = opened.openFile("log", File::Access::append, error, File::Create{0600, false});
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(written.writeAll("one\n"));
  ASSERT_FALSE(written.writeAll("two\n"));
  EXPECT_EQ(readAll(folder / "log"), "one\ntwo\n");
  ASSERT_FALSE(opened.statusOf("log", status));
  // Both writes went through one open file: 4 + 4 = 8 bytes.
  EXPECT_EQ(status.size, 8u);
  ItemStatus same;
  ASSERT_FALSE(written.status(same));
  // The status from the open file and the status by name describe one and the same item, which is
  // how a caller can tell that a name still leads to the file it has open.
  EXPECT_TRUE(same.sameItem(status));

  ASSERT_FALSE(opened.rename("log", "log.1"));
  EXPECT_EQ(opened.statusOf("log", status), std::errc::no_such_file_or_directory);
  // The folder renamed away still holds its items through the descriptor.
  fs::rename(folder, dir.path() / "moved");
  EXPECT_FALSE(opened.remove("log.1"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "moved"));

  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "moved" / "planted");
  opened.openFile("planted", File::Access::append, error, File::Create{0600, false});
  EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
  // Creating through a dangling link would have made the file it names, so its absence shows that
  // nothing was followed.
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  ::mkfifo((dir.path() / "moved" / "fifo").c_str(), 0600);
  // A plain read-only open of a FIFO waits for a writer, and there is none here.
  File fifo = opened.openFile("fifo", File::Access::read, error);  // does not block
  EXPECT_TRUE(fifo.isOpen()) << error.message();
}

TEST(Files, AStrictWalkFollowsNoLinkAndSaysWhichStepFailed) {
  test::TempDir dir;
  using Step = Directory::WalkStep;
  std::error_code error;
  Step failed = Step::none;
  // Makes the missing folders on the way and reports through two values: the error, and the step
  // at which the walk stopped.
  auto made = Directory::openStrict(dir.path() / "a" / "b", 0700, error, failed);
  ASSERT_TRUE(made.isOpen()) << error.message();
  EXPECT_EQ(failed, Step::none);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);

  fs::create_directory(dir.path() / "target");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  struct Case {
    const char* name;
    fs::path path;
    Step step;
  };
  // A path of the wrong shape (relative, or with a dot component) stops at the path step; a link
  // stops the walk at the open step, whether it is last or on the way.
  const std::vector<Case> cases = {
      {"a link of this user's on the way", dir.path() / "link" / "inner", Step::open},
      {"a link as the last component", dir.path() / "link", Step::open},
      {"relative", "a/b", Step::path},
      {"dot-dot", dir.path() / "a" / ".." / "b", Step::path},
      {"dot", dir.path() / "." / "a", Step::path},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = Directory::openStrict(c.path, 0700, error, failed);
    EXPECT_FALSE(opened.isOpen());
    EXPECT_EQ(failed, c.step);
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "target")) << "nothing is made behind a link";
}

TEST(Files, TheHelpersFoldersAreReachedThroughNoLinkBelowTheHome) {
  const std::vector<std::string> levels = {"Library", "Application Support", "Rirerezudu", "CentralEvidencePending",
                                           "beta"};
  for (std::size_t at = 0; at < levels.size(); ++at) {
    SCOPED_TRACE("a link in place of " + levels[at]);
    test::TempHome home;
    test::TempDir elsewhere;
    fs::path path = home.home();
    for (std::size_t i = 0; i < levels.size(); ++i) {
      // With `at` at 2, "Library" and "Application Support" are real folders, "Rirerezudu" is the
      // link, and the two names after it would lie behind it. In the last round the link is the
      // final component.
      if (i == at) {
        fs::create_directories(path);
        fs::create_directory_symlink(elsewhere.path(), path / levels[i]);
      }
      path /= levels[i];
    }
    // Making and merely looking up must refuse the same link, wherever on the way it stands.
    EXPECT_EQ(createDirectoriesWithoutLinks(path), std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(folderReachedWithoutLinks(path), std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing is made behind the link";
    // The lenient walk follows this user's link on the way, which is what
    // the helper's own folders must not do.
    if (at + 1 < levels.size()) {
      // Left out for the last level, where the link would be the final component and the lenient
      // walk refuses it as well.
      EXPECT_FALSE(createDirectories(path));
      EXPECT_FALSE(fs::is_empty(elsewhere.path()));
    }
  }

  // Without links: every folder made, private, and found again.
  test::TempHome home;
  const fs::path path = home.home() / "Library" / "Caches" / "Rirerezudu" / "Recovery";
  // Under this umask a folder asked for with 0777 comes out as 0755, so the 0700 found below is
  // the call's own choice.
  const mode_t old = umask(022);
  EXPECT_FALSE(createDirectoriesWithoutLinks(path));
  umask(old);
  // Climbs from "Recovery" up to "Library" and stops before the home, whose mode is not this
  // call's business.
  for (fs::path p = path; p != home.home(); p = p.parent_path()) EXPECT_EQ(modeOf(p), 0700u) << p;
  EXPECT_FALSE(folderReachedWithoutLinks(path));
  // The lookup reports a missing folder and does not make it.
  EXPECT_EQ(folderReachedWithoutLinks(path / "missing"), std::errc::no_such_file_or_directory);
  std::ofstream(path / "file") << "x";
  EXPECT_EQ(createDirectoriesWithoutLinks(path / "file" / "sub"), std::errc::not_a_directory);
  EXPECT_EQ(createDirectoriesWithoutLinks("relative/path"), std::errc::invalid_argument);

  // The home itself is taken as the system finds it, a link on the way included.
  test::TempDir real;
  // The link lies beside the temporary folder, not in it, so it has to be removed by hand at the
  // end.
  fs::create_directory_symlink(real.path(), real.path().parent_path() / (real.path().filename().string() + "-link"));
  const fs::path linkedHome = real.path().parent_path() / (real.path().filename().string() + "-link");
  // Swaps the home that the helpers work from and keeps the earlier places, which must be put back
  // for the tests that follow.
  const auto previous = paths::installPlaces(paths::Places{linkedHome, home.tmp()});
  // Here the link is the home itself. The ban on links starts below it, so the folders are made in
  // the real folder behind.
  EXPECT_FALSE(createDirectoriesWithoutLinks(linkedHome / "Library" / "Logs"));
  EXPECT_TRUE(fs::is_directory(real.path() / "Library" / "Logs"));
  paths::installPlaces(previous);
  // Removes the link and leaves the folder it points to.
  fs::remove(linkedHome);
}

TEST(Files, AnExclusiveRenameNeverReplaces) {
  test::TempDir dir;
  std::error_code error;
  auto folder = Directory::open(dir.path(), error);
  std::ofstream(dir.path() / "first") << "first";
  std::ofstream(dir.path() / "second") << "second";
  // An ordinary rename would silently replace "first"; this one fails and leaves both files in
  // place, so "second" can still be moved to a free name below.
  EXPECT_EQ(folder.renameExclusive("second", "first"), std::errc::file_exists);
  EXPECT_EQ(readAll(dir.path() / "first"), "first");
  EXPECT_FALSE(folder.renameExclusive("second", "third"));
  EXPECT_EQ(readAll(dir.path() / "third"), "second");
  EXPECT_FALSE(fs::exists(dir.path() / "second"));

  EXPECT_FALSE(folder.createDirectory("sub", 0700));
  // Unlike createDirectories, making a single folder reports one that already exists, so the
  // caller learns whether it made the folder itself.
  EXPECT_EQ(folder.createDirectory("sub", 0700), std::errc::file_exists);
  auto sub = folder.openDirectory("sub", error);
  EXPECT_TRUE(sub.isOpen());
  EXPECT_FALSE(sub.sync());
  fs::create_symlink(dir.path() / "sub", dir.path() / "sublink");
  // Refused even though the link leads to a folder inside the same parent that was opened by its
  // own name just before.
  EXPECT_FALSE(folder.openDirectory("sublink", error).isOpen());
}

}  // namespace
}  // namespace rz::platform::files
