#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/temp_home.h"

namespace rz::platform::files {
namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

size_t entriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(Files, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::path target = dir.path() / "state.plist";
  ASSERT_FALSE(atomicWrite(target, "first version, longer"));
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
  EXPECT_EQ(entriesIn(dir.path()), 2u);

  EXPECT_EQ(atomicWrite(dir.path() / "missing" / "f", "x"), std::errc::no_such_file_or_directory);
}

TEST(Files, CreateDirectoriesGivesEachNewFolderItsMode) {
  test::TempDir dir;
  mode_t old = umask(077);
  auto ec = createDirectories(dir.path() / "a" / "b" / "c", 0750);
  umask(old);
  ASSERT_FALSE(ec) << ec.message();
  for (auto p : {dir.path() / "a", dir.path() / "a" / "b", dir.path() / "a" / "b" / "c"})
    EXPECT_EQ(modeOf(p), 0750u) << p;
  // Existing folders are left alone.
  ASSERT_FALSE(setMode(dir.path() / "a", 0700));
  EXPECT_FALSE(createDirectories(dir.path() / "a" / "d", 0755));
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);

  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(createDirectories(dir.path() / "file" / "sub"), std::errc::not_a_directory);
}

TEST(Files, AppendAddsAtTheEndAndRefusesALink) {
  test::TempDir dir;
  fs::path log = dir.path() / "log.jsonl";
  ASSERT_FALSE(append(log, "one\n", 0600));
  ASSERT_FALSE(append(log, "two\n", 0644));
  EXPECT_EQ(readAll(log), "one\ntwo\n");
  EXPECT_EQ(modeOf(log), 0600u);

  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "untouched";
  fs::create_symlink(victim, dir.path() / "planted");
  EXPECT_EQ(append(dir.path() / "planted", "evil"), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(readAll(victim), "untouched");
}

TEST(Files, ReadFileHonoursTheCap) {
  test::TempDir dir;
  fs::path f = dir.path() / "f";
  std::ofstream(f) << "0123456789";
  std::error_code ec;
  EXPECT_EQ(readFile(f, ec, 10), "0123456789");
  EXPECT_FALSE(ec);
  EXPECT_EQ(readFile(f, ec, 9), std::nullopt);
  EXPECT_EQ(ec, std::errc::file_too_large);
  EXPECT_EQ(readFile(dir.path() / "none", ec), std::nullopt);
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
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
  EXPECT_FALSE(removeItem(dir.path() / "dangling"));
  EXPECT_FALSE(removeItem(b));
  fs::create_directory(dir.path() / "empty");
  EXPECT_FALSE(removeItem(dir.path() / "empty"));
  EXPECT_EQ(entriesIn(dir.path()), 0u);
  EXPECT_EQ(removeItem(b), std::errc::no_such_file_or_directory);
  EXPECT_EQ(moveItem(a, b), std::errc::no_such_file_or_directory);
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
    FileLock blocking(path, FileLock::Wait::block);
    acquired = blocking.held();
  });
  EXPECT_FALSE(acquired);  // cannot be true while `first` holds the lock
  FileLock moved = std::move(first);
  EXPECT_TRUE(moved.held());
  moved.release();
  waiter.join();
  EXPECT_TRUE(acquired);
  EXPECT_TRUE(FileLock(path, FileLock::Wait::tryOnce).held());
}

TEST(Files, LockRefusesALinkedLockFile) {
  test::TempDir dir;
  fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "x";
  fs::create_symlink(victim, dir.path() / "lock");
  FileLock lock(dir.path() / "lock", FileLock::Wait::tryOnce);
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.error(), std::errc::too_many_symbolic_link_levels);
}

}  // namespace
}  // namespace rz::platform::files
