#include "foundation/RotatingHistoryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/clock.h"
#include "platform/files.h"
#include "support/gzip_bytes.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;
using namespace std::chrono_literals;

constexpr const char* kChannel = "development";

std::string readAll(const fs::path& path) {
  std::error_code error;
  auto bytes = files::readFile(path, error);
  EXPECT_FALSE(error) << path << ": " << error.message();
  return bytes.value_or("");
}

void writeRaw(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A sparse file of `size` bytes: large sizes without writing them.
void makeSized(const fs::path& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void setModified(const fs::path& path, platform::WallTime when) {
  auto since = when.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.count();
  times[0].tv_nsec = times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string headerLine(const std::string& batchID, const std::string& channel = kChannel, int schema = 2) {
  return HistoryFileHeader{schema, batchID, channel}.encoded() + "\n";
}

// An entry whose line, line feed included, is exactly `lineBytes` long.
HistoryFileEntry entryOfLineLength(std::size_t lineBytes) {
  HistoryFileEntry entry{"1", "7", nlohmann::json::object()};
  std::size_t base = entry.encoded().size() + 1;
  EXPECT_GE(lineBytes, base);
  entry.version += std::string(lineBytes - base, '0');
  EXPECT_EQ(entry.encoded().size() + 1, lineBytes);
  return entry;
}

std::string lineOf(const HistoryFileEntry& entry) { return entry.encoded() + "\n"; }

class RotatingHistoryFilesTest : public ::testing::Test {
 protected:
  fs::path dir() const { return home_.path() / "spool"; }
  fs::path active() const { return dir() / "active.jsonl"; }
  fs::path closedPath(const std::string& batch) const { return dir() / (batch + ".closed.jsonl"); }

  // A closed batch file with real content and a chosen modification date.
  fs::path makeClosed(const std::string& batch, platform::WallTime modified, int entries = 2) {
    std::string text = headerLine(batch);
    for (int i = 0; i < entries; ++i) text += lineOf(entryOfLineLength(50 + i));
    writeRaw(closedPath(batch), text);
    setModified(closedPath(batch), modified);
    return closedPath(batch);
  }

  rz::test::TempDir home_{"rz-history"};
};

std::string uuidNumber(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

TEST_F(RotatingHistoryFilesTest, FreshFolderGetsLockHeaderAndPermissions) {
  RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  ASSERT_TRUE(store.header().has_value());
  EXPECT_TRUE(isUUIDText(store.header()->batchID));
  EXPECT_EQ(store.header()->batchID, [&] {
    std::string lower = store.header()->batchID;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  EXPECT_EQ(readAll(active()), headerLine(store.header()->batchID));
  EXPECT_EQ(store.bytes(), store.headerBytes());
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(active()), 0600u);
  EXPECT_EQ(modeOf(dir() / "writer.lock"), 0600u);
}

TEST_F(RotatingHistoryFilesTest, ExistingLooseFolderIsTightened) {
  fs::create_directories(dir());
  ::chmod(dir().c_str(), 0755);
  RotatingHistoryFiles store(dir(), kChannel, 1000, platform::Runtime::clock());
  EXPECT_TRUE(store.available());
  EXPECT_EQ(modeOf(dir()), 0700u);
}

TEST_F(RotatingHistoryFilesTest, RotatesWhenTheThresholdIsReached) {
  std::string firstBatch;
  uint64_t header = 0;
  {
    // Learn the header length, then reopen with the threshold it implies.
    RotatingHistoryFiles probe(dir(), kChannel, 1000, platform::Runtime::clock());
    ASSERT_TRUE(probe.available());
    header = probe.headerBytes();
    firstBatch = probe.header()->batchID;
  }
  RotatingHistoryFiles store(dir(), kChannel, header + 100, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  auto entry = entryOfLineLength(40);

  store.append(entry);
  store.append(entry);
  EXPECT_EQ(store.rotations(), 0);
  EXPECT_EQ(store.bytes(), header + 80);
  EXPECT_FALSE(fs::exists(closedPath(firstBatch)));

  store.append(entry);
  EXPECT_EQ(store.rotations(), 1);
  EXPECT_EQ(readAll(closedPath(firstBatch)), headerLine(firstBatch) + lineOf(entry) + lineOf(entry) + lineOf(entry));
  EXPECT_EQ(modeOf(closedPath(firstBatch)), 0600u);
  ASSERT_TRUE(store.header().has_value());
  std::string secondBatch = store.header()->batchID;
  EXPECT_NE(secondBatch, firstBatch);
  EXPECT_EQ(readAll(active()), headerLine(secondBatch));
  EXPECT_EQ(store.bytes(), store.headerBytes());
  EXPECT_EQ(store.closedFiles(), std::vector<fs::path>{closedPath(firstBatch)});
}

// Staged lines land exactly as the same lines appended one by one would:
// the line that reaches the threshold closes the batch with the lines
// before it, a refused line leaves the others staged, and nothing staged
// is visible in the file before it is written.
TEST_F(RotatingHistoryFilesTest, StagedLinesLandAsAppendedLinesWould) {
  uint64_t header = 0;
  {
    RotatingHistoryFiles probe(dir(), kChannel, 1000, platform::Runtime::clock());
    ASSERT_TRUE(probe.available());
    header = probe.headerBytes();
  }
  const auto a = entryOfLineLength(40), b = entryOfLineLength(41), c = entryOfLineLength(42);
  const auto tooLong = entryOfLineLength(65'537);
  struct Case {
    const char* name;
    std::vector<const HistoryFileEntry*> staged;  // nullptr: the refused line
    std::string closed;                           // the closed batch's lines, if one closes
    std::string active;                           // the active file's lines after writing
  };
  const Case cases[] = {
      {"below the threshold", {&a, &b}, "", lineOf(a) + lineOf(b)},
      {"reaching it in the middle", {&a, &b, &c, &a}, lineOf(a) + lineOf(b) + lineOf(c), lineOf(a)},
      {"a refused line among them", {&a, nullptr, &b}, "", lineOf(a) + lineOf(b)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(dir());
    RotatingHistoryFiles store(dir(), kChannel, header + 100, platform::Runtime::clock());
    ASSERT_TRUE(store.available());
    const std::string firstBatch = store.header()->batchID;
    std::size_t staged = 0;
    for (const auto* entry : test.staged) {
      if (!entry) {
        EXPECT_THROW(store.stage(tooLong), HistoryGzip::Failure);
        continue;
      }
      store.stage(*entry);
      ++staged;
    }
    if (test.closed.empty()) {
      EXPECT_EQ(store.staged(), staged);
      EXPECT_EQ(readAll(active()), headerLine(firstBatch)) << "nothing written before writeStaged";
    }
    store.writeStaged();
    EXPECT_EQ(store.staged(), 0u);
    if (!test.closed.empty()) {
      EXPECT_EQ(store.rotations(), 1);
      EXPECT_EQ(readAll(closedPath(firstBatch)), headerLine(firstBatch) + test.closed);
    }
    EXPECT_EQ(readAll(active()), headerLine(store.header()->batchID) + test.active);
    EXPECT_EQ(store.bytes(), store.headerBytes() + test.active.size());
  }
}

TEST_F(RotatingHistoryFilesTest, ReopeningAFileAtTheThresholdRotatesIt) {
  std::string batch;
  {
    RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
    batch = store.header()->batchID;
    store.append(entryOfLineLength(300));
  }
  RotatingHistoryFiles smaller(dir(), kChannel, 200, platform::Runtime::clock());
  ASSERT_TRUE(smaller.available());
  EXPECT_EQ(smaller.rotations(), 1);
  EXPECT_TRUE(fs::exists(closedPath(batch)));
  EXPECT_NE(smaller.header()->batchID, batch);
}

TEST_F(RotatingHistoryFilesTest, LineSizeLimitIncludesTheLineFeed) {
  RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  store.append(entryOfLineLength(65'536));
  std::string before = readAll(active());
  EXPECT_THROW(store.append(entryOfLineLength(65'537)), HistoryGzip::Failure);
  EXPECT_EQ(readAll(active()), before);
  EXPECT_EQ(store.bytes(), before.size());
}

TEST_F(RotatingHistoryFilesTest, TornLastLineIsCutOnReopenAndAppendingContinues) {
  std::string batch;
  auto entry = entryOfLineLength(60);
  {
    RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
    batch = store.header()->batchID;
    store.append(entry);
  }
  std::string intact = headerLine(batch) + lineOf(entry);
  files::append(active(), R"({"version":"1.0","build":"7","ev)");

  RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  EXPECT_EQ(store.header()->batchID, batch);
  EXPECT_EQ(readAll(active()), intact);
  EXPECT_EQ(store.bytes(), intact.size());
  store.append(entry);
  std::string text = readAll(active());
  EXPECT_EQ(text, intact + lineOf(entry));
  // Every line still parses.
  std::istringstream lines(text.substr(store.headerBytes()));
  for (std::string line; std::getline(lines, line);) EXPECT_NO_THROW(HistoryFileEntry::decode(line));
}

TEST_F(RotatingHistoryFilesTest, ASecondOwnerIsRefusedWhileTheFirstHoldsTheLock) {
  std::string batch;
  {
    RotatingHistoryFiles first(dir(), kChannel, 10'000, platform::Runtime::clock());
    ASSERT_TRUE(first.available());
    batch = first.header()->batchID;
    first.append(entryOfLineLength(80));

    // Same process, second open file description.
    RotatingHistoryFiles second(dir(), kChannel, 10'000, platform::Runtime::clock());
    EXPECT_FALSE(second.available());
    EXPECT_THROW(second.append(entryOfLineLength(80)), HistoryGzip::Failure);
    EXPECT_THROW(second.rotate(), HistoryGzip::Failure);
    EXPECT_FALSE(second.nextUpload().has_value());

    // Another process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      RotatingHistoryFiles other(dir(), kChannel, 10'000, platform::Runtime::clock());
      ::_exit(other.available() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a second process took the lock";
  }
  RotatingHistoryFiles next(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(next.available());
  EXPECT_EQ(next.header()->batchID, batch);
  EXPECT_EQ(next.bytes(), next.headerBytes() + 80);
}

const std::string kBatch = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

struct DamagedActiveCase {
  const char* name;
  std::function<void(const fs::path& active)> damage;
};

class DamagedActiveFile : public RotatingHistoryFilesTest,
                          public ::testing::WithParamInterface<DamagedActiveCase> {};

// A damaged active file is never rewritten and never kept in the way: it is
// set aside byte for byte, a new batch begins at once, and a later opening
// finds nothing more to set aside.
TEST_P(DamagedActiveFile, IsSetAsideWholeAndANewBatchBegins) {
  fs::create_directories(dir());
  const std::string keptBatch = uuidNumber(1);
  makeClosed(keptBatch, platform::Runtime::clock().wallNow() - 1h);
  GetParam().damage(active());
  const uint64_t sizeBefore = files::fileSize(active()).value_or(0);
  const auto kind = fs::symlink_status(active()).type();
  const bool plainFile = kind == fs::file_type::regular;
  const std::string before = plainFile && sizeBefore <= (1u << 20) ? readAll(active()) : "";

  std::optional<fs::path> aside;
  {
    RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
    ASSERT_TRUE(store.available());
    ASSERT_TRUE(store.setAside().has_value());
    aside = store.setAside();
    EXPECT_EQ(aside->parent_path(), dir());
    const std::string name = aside->filename().string();
    const std::string prefix = "active.jsonl.invalid-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    const std::string uuid = name.substr(prefix.size());
    EXPECT_TRUE(isUUIDText(uuid)) << name;
    EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << "upper-case UUID text";
    EXPECT_EQ(files::fileSize(*aside).value_or(0), sizeBefore);
    EXPECT_EQ(fs::symlink_status(*aside).type(), kind) << "moved as it stands, never followed";
    if (!before.empty()) {
      EXPECT_EQ(readAll(*aside), before);
    }

    // A fresh batch of this channel, taking lines at once.
    ASSERT_TRUE(store.header().has_value());
    EXPECT_NE(store.header()->batchID, kBatch);
    EXPECT_EQ(readAll(active()), headerLine(store.header()->batchID));
    store.append(entryOfLineLength(60));
    EXPECT_EQ(store.bytes(), store.headerBytes() + 60);
    EXPECT_EQ(store.nextUpload().value().batchID, keptBatch);
    EXPECT_EQ(store.closedFiles(), std::vector<fs::path>{closedPath(keptBatch)}) << "the set-aside file is no batch";
  }
  RotatingHistoryFiles again(dir(), kChannel, 10'000, platform::Runtime::clock());
  EXPECT_TRUE(again.available());
  EXPECT_FALSE(again.setAside().has_value());
  EXPECT_EQ(again.bytes(), again.headerBytes() + 60);
  EXPECT_TRUE(fs::exists(*aside));
}


INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedActiveFile,
    ::testing::Values(
        DamagedActiveCase{"NoLineFeedInFirst64KiB",
                          [](const fs::path& p) { writeRaw(p, std::string(70'000, 'x') + "\n"); }},
        DamagedActiveCase{"MalformedJSON", [](const fs::path& p) { writeRaw(p, "{\"schema\":2,\n"); }},
        DamagedActiveCase{"NotAnObject", [](const fs::path& p) { writeRaw(p, "[2]\n"); }},
        DamagedActiveCase{"SchemaOne", [](const fs::path& p) { writeRaw(p, headerLine(kBatch, kChannel, 1)); }},
        DamagedActiveCase{"SchemaAsText",
                          [](const fs::path& p) {
                            writeRaw(p, R"({"schema":"2","batchID":")" + kBatch + R"(","channel":"development"})" "\n");
                          }},
        DamagedActiveCase{"SchemaTwoPlusTwoToThe32",
                          [](const fs::path& p) {
                            writeRaw(p, R"({"schema":4294967298,"batchID":")" + kBatch +
                                            R"(","channel":"development"})" "\n");
                          }},
        DamagedActiveCase{"SchemaNegativeWrappingToTwo",
                          [](const fs::path& p) {
                            writeRaw(p, R"({"schema":-4294967294,"batchID":")" + kBatch +
                                            R"(","channel":"development"})" "\n");
                          }},
        DamagedActiveCase{"OtherChannel", [](const fs::path& p) { writeRaw(p, headerLine(kBatch, "production")); }},
        DamagedActiveCase{"BatchIDNotAUUID",
                          [](const fs::path& p) { writeRaw(p, headerLine("../../etc/passwd")); }},
        DamagedActiveCase{"ChannelMissing",
                          [](const fs::path& p) { writeRaw(p, R"({"schema":2,"batchID":")" + kBatch + "\"}\n"); }},
        DamagedActiveCase{"LargerThanTheCap",
                          [](const fs::path& p) {
                            writeRaw(p, headerLine(kBatch));
                            ASSERT_EQ(::truncate(p.c_str(), RotatingHistoryFiles::kMaxActiveBytes + 1), 0);
                          }},
        DamagedActiveCase{"NoLineFeedInLast64KiB",
                          [](const fs::path& p) { writeRaw(p, headerLine(kBatch) + std::string(70'000, 'x')); }},
        // What cannot even be opened as a file stands in the way the same.
        DamagedActiveCase{"AFolderInItsPlace",
                          [](const fs::path& p) {
                            fs::create_directories(p);
                            writeRaw(p / "left.txt", "whatever it held");
                          }},
        DamagedActiveCase{"ALinkInItsPlace",
                          [](const fs::path& p) {
                            writeRaw(p.parent_path().parent_path() / "elsewhere.jsonl", headerLine(kBatch));
                            fs::create_symlink(p.parent_path().parent_path() / "elsewhere.jsonl", p);
                          }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RotatingHistoryFilesTest, AFileAtTheSizeCapStillOpens) {
  fs::create_directories(dir());
  std::string text = headerLine(kBatch);
  const std::string longest = lineOf(entryOfLineLength(RotatingHistoryFiles::kMaxLineBytes));
  while (RotatingHistoryFiles::kMaxActiveBytes - text.size() >= 2 * longest.size()) text += longest;
  text += lineOf(entryOfLineLength((RotatingHistoryFiles::kMaxActiveBytes - text.size()) / 2));
  text += lineOf(entryOfLineLength(RotatingHistoryFiles::kMaxActiveBytes - text.size()));
  ASSERT_EQ(text.size(), RotatingHistoryFiles::kMaxActiveBytes);
  writeRaw(active(), text);
  RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
  EXPECT_TRUE(store.available());
  // It is past the threshold, so opening sealed it.
  EXPECT_EQ(store.rotations(), 1);
  EXPECT_EQ(files::fileSize(closedPath(kBatch)).value_or(0), RotatingHistoryFiles::kMaxActiveBytes);
}

// Bytes this thread has read through read(2) and pread(2) so far.
uint64_t bytesReadByThisThread() {
  std::ifstream in("/proc/thread-self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no read count for this thread";
  return 0;
}

// Opening reads the active file's first and last 64 KiB and nothing between:
// a large file whose middle no reader could take for lines opens, is kept
// byte for byte and sealed as it stands. Only a bad head or a bad end (no
// line end in the last 64 KiB) keeps the store from using it, and such a
// file is set aside whole so that a new batch can begin; a torn last line is
// cut off.
TEST_F(RotatingHistoryFilesTest, OpeningReadsOnlyTheHeadAndTheEnd) {
  const uint64_t chunk = RotatingHistoryFiles::kMaxLineBytes;
  const std::string a = lineOf(entryOfLineLength(60)), b = lineOf(entryOfLineLength(61));
  // 4 MiB no reader could split into entries: no line feed, NUL bytes, a
  // gzip magic, a half JSON object.
  std::string middle(4 << 20, 'x');
  middle.replace(1'000, 3, std::string("\x1f\x8b\0", 3));
  middle.replace(2 << 20, 11, "{\"event\":[\0");
  const struct {
    const char* name;
    std::string text;
    bool kept;            // opened as it stands; otherwise set aside
    std::string restored; // what the kept file holds after opening
  } cases[] = {
      {"an unreadable middle", headerLine(kBatch) + a + middle + "\n" + b, true,
       headerLine(kBatch) + a + middle + "\n" + b},
      {"an unreadable middle and a torn last line", headerLine(kBatch) + a + middle + "\n" + b + "{\"vers", true,
       headerLine(kBatch) + a + middle + "\n" + b},
      {"a bad head", "{\"schema\":2,\"batchID\"" + std::string(10, '\0') + "\n" + a + middle + "\n" + b, false, ""},
      {"no line end in the last 64 KiB", headerLine(kBatch) + a + middle + "\n" + b + std::string(chunk, 'y'), false,
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fs::remove_all(dir());
    fs::create_directories(dir());
    writeRaw(active(), test.text);
    std::optional<fs::path> aside;
    std::string batch;
    {
      const uint64_t readBefore = bytesReadByThisThread();
      RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
      EXPECT_LE(bytesReadByThisThread() - readBefore, 4 * chunk) << "the head and the end, never the whole file";
      ASSERT_TRUE(store.available());
      aside = store.setAside();
      batch = store.header()->batchID;
      if (test.kept) {
        EXPECT_FALSE(aside.has_value());
        EXPECT_EQ(batch, kBatch);
        EXPECT_EQ(store.headerBytes(), headerLine(kBatch).size());
        EXPECT_EQ(store.bytes(), test.restored.size());
        EXPECT_EQ(files::fileSize(active()).value_or(0), test.restored.size());
      } else {
        ASSERT_TRUE(aside.has_value());
        EXPECT_NE(batch, kBatch);
        EXPECT_EQ(readAll(*aside), test.text) << "set aside byte for byte";
      }
      store.append(entryOfLineLength(63));
      store.sealActive();
    }
    const std::string sealed = readAll(closedPath(batch));
    EXPECT_EQ(sealed, (test.kept ? test.restored : headerLine(batch)) + lineOf(entryOfLineLength(63)));
    RotatingHistoryFiles again(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
    EXPECT_TRUE(again.available());
    EXPECT_FALSE(again.setAside().has_value()) << "what was set aside stays aside";
  }
}

// A crash while a new active file is written leaves its hidden temporary
// beside it; the next opening removes those, and an earlier build's
// rewrite leftover, and nothing else: not a name that only looks alike,
// not what the user or another program put there, not a folder, not a
// closed batch.
TEST_F(RotatingHistoryFilesTest, OpeningRemovesOnlyItsOwnLeftoverTemporaries) {
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".active.jsonl.tmp-0a1b2c3d", true},
      {".active.jsonl.tmp-DEADBEEF", true},
      {"active.jsonl.tmp", true},
      {".active.jsonl.tmp-0a1b2c3", false},    // one digit short
      {".active.jsonl.tmp-0a1b2c3d4", false},  // one digit more
      {".active.jsonl.tmp-0a1b2c3g", false},   // not a hex digit
      {".other.jsonl.tmp-0a1b2c3d", false},
      {"active.jsonl.tmp-0a1b2c3d", false},    // not hidden
      {"notes.txt", false},
      {uuidNumber(4) + ".closed.jsonl", false},
  };
  fs::create_directories(dir());
  for (const auto& c : cases) writeRaw(dir() / c.name, "left behind");
  fs::create_directories(dir() / ".active.jsonl.tmp-abcdef01");  // a folder by that name is not ours
  writeRaw(active(), headerLine(kBatch) + lineOf(entryOfLineLength(60)));
  {
    RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
    ASSERT_TRUE(store.available());
    EXPECT_EQ(store.header()->batchID, kBatch);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir() / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(dir() / ".active.jsonl.tmp-abcdef01"));
    // Its own new active files leave nothing behind.
    store.append(entryOfLineLength(60));
    store.sealActive();
  }
  for (const auto& entry : fs::directory_iterator(dir())) {
    const std::string name = entry.path().filename().string();
    const bool laidOut = std::any_of(std::begin(cases), std::end(cases), [&](const auto& c) { return c.name == name; });
    if (name.starts_with(".active.jsonl.tmp-") && !entry.is_directory() && !laidOut) ADD_FAILURE() << name;
  }
  // A folder another owner holds is not touched at all: what lies there may
  // be that owner's file in the making.
  RotatingHistoryFiles owner(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
  ASSERT_TRUE(owner.available());
  writeRaw(dir() / ".active.jsonl.tmp-0a1b2c3d", "being written");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RotatingHistoryFiles other(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
    ::_exit(other.available() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(dir() / ".active.jsonl.tmp-0a1b2c3d"));
}

// A power loss between a new active file's move into place and its flush
// can leave it empty: it holds no line and is made again, the closed
// batches beside it kept for upload.
TEST_F(RotatingHistoryFilesTest, AnEmptyActiveFileIsMadeAgain) {
  fs::create_directories(dir());
  const std::string keptBatch = uuidNumber(1);
  makeClosed(keptBatch, platform::Runtime::clock().wallNow() - 1h);
  writeRaw(active(), "");
  RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  ASSERT_TRUE(store.header().has_value());
  EXPECT_EQ(readAll(active()), headerLine(store.header()->batchID));
  store.append(entryOfLineLength(60));
  EXPECT_EQ(store.bytes(), store.headerBytes() + 60);
  EXPECT_EQ(store.nextUpload().value().batchID, keptBatch);
}

TEST_F(RotatingHistoryFilesTest, AFailedMoveIsThrownButTheLineStaysStored) {
  RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  std::string batch = store.header()->batchID;
  // A non-empty folder in the way of the closed name makes the rename fail.
  fs::create_directories(closedPath(batch) / "blocker");

  auto entry = entryOfLineLength(10'000);
  EXPECT_THROW(store.append(entry), std::system_error);
  EXPECT_TRUE(store.available());
  EXPECT_EQ(store.rotations(), 0);
  EXPECT_EQ(store.header()->batchID, batch);
  EXPECT_EQ(readAll(active()), headerLine(batch) + lineOf(entry));

  fs::remove_all(closedPath(batch));
  store.rotate();
  EXPECT_EQ(store.rotations(), 1);
  EXPECT_EQ(readAll(closedPath(batch)), headerLine(batch) + lineOf(entry));
}

TEST_F(RotatingHistoryFilesTest, SealActiveClosesOnlyABatchWithEntries) {
  RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  std::string batch = store.header()->batchID;
  store.sealActive();
  EXPECT_EQ(store.rotations(), 0);
  EXPECT_TRUE(store.closedFiles().empty());

  store.append(entryOfLineLength(70));
  store.sealActive();
  EXPECT_EQ(store.rotations(), 1);
  EXPECT_EQ(store.closedFiles(), std::vector<fs::path>{closedPath(batch)});
  EXPECT_NO_THROW(store.synchronize());
}

TEST_F(RotatingHistoryFilesTest, UploadsOldestFirstAsGzipThatGzipReads) {
  RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  auto now = platform::Runtime::clock().wallNow();
  // Listed out of date order on purpose.
  const std::string middle = uuidNumber(2), oldest = uuidNumber(3), newest = uuidNumber(1);
  makeClosed(middle, now - 2h, 40);
  makeClosed(oldest, now - 3h, 300);
  makeClosed(newest, now - 1h, 5);
  EXPECT_EQ(store.closedFiles(), (std::vector<fs::path>{closedPath(oldest), closedPath(middle), closedPath(newest)}));

  auto first = store.nextUpload();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->batchID, oldest);
  EXPECT_EQ(first->file, dir() / (oldest + ".closed.jsonl.gz"));
  EXPECT_EQ(modeOf(first->file), 0600u);
  EXPECT_FALSE(fs::exists(dir() / (oldest + ".closed.jsonl.gz.tmp")));

  std::string test = "gzip -t '" + first->file.string() + "'";
  EXPECT_EQ(std::system(test.c_str()), 0);
  fs::path decompressed = home_.path() / "out.jsonl";
  std::string unzip = "gzip -dc '" + first->file.string() + "' > '" + decompressed.string() + "'";
  ASSERT_EQ(std::system(unzip.c_str()), 0);
  EXPECT_EQ(readAll(decompressed), readAll(closedPath(oldest)));

  // A second call hands back the same file without compressing again.
  writeRaw(first->file, "already-made");
  auto again = store.nextUpload();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->file, first->file);
  EXPECT_EQ(readAll(first->file), "already-made");

  store.acknowledge(first->file);
  EXPECT_FALSE(fs::exists(closedPath(oldest)));
  EXPECT_FALSE(fs::exists(first->file));
  auto next = store.nextUpload();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->batchID, middle);

  // A named batch keeps the caller's spelling of its id.
  auto named = store.upload(newest);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->batchID, newest);
  EXPECT_EQ(std::system(("gzip -t '" + named->file.string() + "'").c_str()), 0);
}

TEST_F(RotatingHistoryFilesTest, UploadRefusesBadIdsAndAnswersNothingForMissingBatches) {
  RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  for (std::string bad : {"", "not-a-uuid", "../active", "00000000-0000-4000-8000-00000000000g",
                          "000000000000-4000-8000-0000-00000000"}) {
    EXPECT_THROW(store.upload(bad), HistoryGzip::Failure) << bad;
  }
  EXPECT_FALSE(store.upload(uuidNumber(9)).has_value());
  EXPECT_FALSE(store.nextUpload().has_value());
}

TEST_F(RotatingHistoryFilesTest, AcknowledgeRefusesAnythingButAnUploadFile) {
  RotatingHistoryFiles store(dir(), kChannel, 10'000, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  std::string before = readAll(active());
  EXPECT_THROW(store.acknowledge(dir() / "active.jsonl.gz"), HistoryGzip::Failure);
  EXPECT_EQ(readAll(active()), before);

  // A closed file that is already gone: the error reaches the caller and the
  // ".gz" file waits for pruning.
  fs::path orphan = dir() / (uuidNumber(4) + ".closed.jsonl.gz");
  writeRaw(orphan, "x");
  EXPECT_THROW(store.acknowledge(orphan), std::system_error);
  EXPECT_TRUE(fs::exists(orphan));
}

TEST_F(RotatingHistoryFilesTest, FailedCompressionLeavesNoFilesBehind) {
  fs::create_directories(dir());
  fs::path big = dir() / (uuidNumber(5) + ".closed.jsonl");
  makeSized(big, RotatingHistoryFiles::kMaxActiveBytes + 1);
  fs::path gz = big;
  gz += ".gz";
  EXPECT_THROW(RotatingHistoryFiles::compressFile(big, gz), HistoryGzip::Failure);
  EXPECT_FALSE(fs::exists(gz));
  EXPECT_FALSE(fs::exists(dir() / (big.filename().string() + ".gz.tmp")));
  EXPECT_TRUE(fs::exists(big));

  fs::path missing = dir() / "missing.closed.jsonl";
  EXPECT_THROW(RotatingHistoryFiles::compressFile(missing, dir() / "missing.closed.jsonl.gz"), std::system_error);
  EXPECT_FALSE(fs::exists(dir() / "missing.closed.jsonl.gz.tmp"));
  EXPECT_FALSE(fs::exists(dir() / "missing.closed.jsonl.gz"));
}

TEST_F(RotatingHistoryFilesTest, CompressionReplacesALeftoverTemporaryFile) {
  fs::create_directories(dir());
  fs::path closed = makeClosed(uuidNumber(6), platform::Runtime::clock().wallNow(), 3);
  fs::path gz = closed;
  gz += ".gz";
  fs::path tmp = gz;
  tmp += ".tmp";
  writeRaw(tmp, std::string(200'000, 'j'));
  RotatingHistoryFiles::compressFile(closed, gz);
  EXPECT_FALSE(fs::exists(tmp));
  ASSERT_EQ(std::system(("gzip -dc '" + gz.string() + "' > '" + (home_.path() / "o").string() + "'").c_str()), 0);
  EXPECT_EQ(readAll(home_.path() / "o"), readAll(closed));
}

// The closed file is read and deflated a chunk at a time; the upload file
// must be the very stream one deflate call over the whole file makes (level
// 5, gzip wrapper), for a file within one chunk and one of many.
TEST_F(RotatingHistoryFilesTest, TheUploadFileIsTheOneCallGzipOfTheClosedFile) {
  fs::create_directories(dir());
  for (const int entries : {3, 4000}) {
    SCOPED_TRACE(entries);
    fs::path closed = makeClosed(uuidNumber(7), platform::Runtime::clock().wallNow(), entries);
    ASSERT_EQ(entries > 100, fs::file_size(closed) > 3 * RotatingHistoryFiles::kChunkBytes);
    fs::path gz = closed;
    gz += ".gz";
    fs::remove(gz);
    RotatingHistoryFiles::compressFile(closed, gz);
    const auto content = readAll(closed);
    EXPECT_EQ(readAll(gz), test::gzipBytes(content));
    EXPECT_EQ(test::gunzipBytes(readAll(gz)), content);
  }
}

// The store's uploads compress one file after another through one deflate
// state: each upload file is still the one-call gzip of its own closed file,
// whatever came before it: a larger file, a smaller one, or a compression
// given up halfway.
TEST_F(RotatingHistoryFilesTest, SuccessiveUploadsAreEachTheOneCallGzipOfTheirFile) {
  RotatingHistoryFiles store(dir(), kChannel, RotatingHistoryFiles::kMaxThreshold, platform::Runtime::clock());
  ASSERT_TRUE(store.available());
  const struct {
    int entries;     // 0: a closed file past the size cap, which fails halfway
  } cases[] = {{4000}, {3}, {0}, {1}, {4000}, {250}};
  int number = 10;
  for (const auto& c : cases) {
    const std::string batch = uuidNumber(number++);
    SCOPED_TRACE(batch);
    if (c.entries == 0) {
      makeSized(closedPath(batch), RotatingHistoryFiles::kMaxActiveBytes + 1);
      EXPECT_THROW(store.upload(batch), HistoryGzip::Failure);
      EXPECT_FALSE(fs::exists(closedPath(batch).string() + ".gz"));
      fs::remove(closedPath(batch));
      continue;
    }
    makeClosed(batch, platform::Runtime::clock().wallNow(), c.entries);
    const auto upload = store.upload(batch);
    ASSERT_TRUE(upload.has_value());
    const auto content = readAll(closedPath(batch));
    EXPECT_EQ(readAll(upload->file), test::gzipBytes(content));
  }
}

struct PruneCase {
  const char* name;
  // Closed files to lay out: count, size each, age of the oldest, step between them.
  int count;
  uint64_t size;
  std::chrono::seconds ageOfOldest;
  std::map<std::string, int> expected;
  int expectedSurvivors;
};

class Pruning : public RotatingHistoryFilesTest, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(Pruning, RemovesExactlyWhatTheLimitsSay) {
  test::TestWorld world;
  const auto& c = GetParam();
  fs::create_directories(dir());
  auto now = world.clock().wallNow();
  std::vector<fs::path> laidOut;  // oldest first
  for (int i = 0; i < c.count; ++i) {
    fs::path file = closedPath(uuidNumber(i));
    makeSized(file, c.size);
    setModified(file, now - c.ageOfOldest + std::chrono::seconds(i));
    laidOut.push_back(file);
  }
  RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
  ASSERT_TRUE(store.available());

  EXPECT_EQ(store.prune(), c.expected);
  auto survivors = store.closedFiles();
  EXPECT_EQ(static_cast<int>(survivors.size()), c.expectedSurvivors);
  // Always the newest ones survive.
  std::vector<fs::path> newest(laidOut.end() - c.expectedSurvivors, laidOut.end());
  EXPECT_EQ(survivors, newest);
  EXPECT_TRUE(fs::exists(active()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Pruning,
    ::testing::Values(
        PruneCase{"NothingToDo", 10, 1024, 3600s, {}, 10},
        PruneCase{"NewestFiveHundredTwelveKept", 600, 1024, 3600s, {{"file_count_limit", 88}}, 512},
        PruneCase{"ExactlySevenDaysIsKept", 1, 1024, 604'800s, {}, 1},
        PruneCase{"StorageAtTheLimitIsKept", 16, 4u << 20, 3600s, {}, 16},
        // 14 x 5 MiB = 70 MiB: two go to bring the total to 60 MiB.
        PruneCase{"OldestGoUntilSixtyFourMiB", 14, 5u << 20, 3600s, {{"storage_limit", 2}}, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RotatingHistoryFilesTest, PruningByAgeAppliesWhateverThePosition) {
  test::TestWorld world;
  RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
  ASSERT_TRUE(store.available());
  auto now = world.clock().wallNow();
  // Size and count limits apply too: the expired file is also the biggest
  // and the oldest, yet age is the reason given first.
  makeSized(closedPath(uuidNumber(1)), 70u << 20);
  setModified(closedPath(uuidNumber(1)), now - 8 * 24h);
  fs::path kept = makeClosed(uuidNumber(2), now - 6 * 24h);
  fs::path fresh = makeClosed(uuidNumber(3), now - 1min);

  EXPECT_EQ(store.prune(now), (std::map<std::string, int>{{"backlog_expired", 1}}));
  EXPECT_EQ(store.closedFiles(), (std::vector<fs::path>{kept, fresh}));

  // Two days later the six-day-old batch has expired too.
  world.scheduler().advance(48h);
  EXPECT_EQ(store.prune(), (std::map<std::string, int>{{"backlog_expired", 1}}));
  EXPECT_EQ(store.closedFiles(), std::vector<fs::path>{fresh});
}

// The upload step chooses from what pruning just listed and left rather than
// listing again; whatever changes the folder in between (the store's own
// rotation or acknowledgement, the caller's own rename) is seen all the same.
TEST_F(RotatingHistoryFilesTest, TheChoiceAfterPruningSeesEveryChangeSinceTheListing) {
  const struct {
    const char* name;
    std::function<void(RotatingHistoryFiles&)> between;
    std::optional<int> chosen;  // the batch number, or nothing
  } cases[] = {
      {"nothing", [](RotatingHistoryFiles&) {}, 2},
      {"the oldest acknowledged",
       [](RotatingHistoryFiles& store) { store.acknowledge(store.upload(uuidNumber(2))->file); }, 3},
      {"the oldest set aside by the caller",
       [&](RotatingHistoryFiles& store) {
         fs::rename(closedPath(uuidNumber(2)), closedPath(uuidNumber(2)).string() + ".invalid-X");
         store.folderChanged();
       },
       3},
      {"every batch gone, then one sealed",
       [&](RotatingHistoryFiles& store) {
         fs::remove(closedPath(uuidNumber(2)));
         fs::remove(closedPath(uuidNumber(3)));
         store.append(entryOfLineLength(60));
         store.sealActive();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    test::TestWorld world;
    RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
    ASSERT_TRUE(store.available());
    const std::string sealing = store.header()->batchID;
    const auto now = world.clock().wallNow();
    makeClosed(uuidNumber(1), now - 8 * 24h);
    makeClosed(uuidNumber(2), now - 2h);
    makeClosed(uuidNumber(3), now - 1h);
    EXPECT_EQ(store.prune(now), (std::map<std::string, int>{{"backlog_expired", 1}}));
    c.between(store);
    const auto upload = store.nextUpload();
    ASSERT_TRUE(upload.has_value());
    EXPECT_EQ(upload->batchID, c.chosen ? uuidNumber(*c.chosen) : sealing);
    EXPECT_TRUE(fs::exists(upload->file));
  }
}

TEST_F(RotatingHistoryFilesTest, PruningClearsOrphansAndCompanionsUncounted) {
  test::TestWorld world;
  RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
  ASSERT_TRUE(store.available());
  auto now = world.clock().wallNow();

  fs::path expired = makeClosed(uuidNumber(1), now - 30 * 24h);
  fs::path kept = makeClosed(uuidNumber(2), now - 1h);
  RotatingHistoryFiles::compressFile(expired, dir() / (uuidNumber(1) + ".closed.jsonl.gz"));
  RotatingHistoryFiles::compressFile(kept, dir() / (uuidNumber(2) + ".closed.jsonl.gz"));
  fs::path orphan = dir() / (uuidNumber(3) + ".closed.jsonl.gz");
  fs::path leftover = dir() / (uuidNumber(2) + ".closed.jsonl.gz.tmp");
  writeRaw(orphan, "gz");
  writeRaw(leftover, "tmp");

  EXPECT_EQ(store.prune(), (std::map<std::string, int>{{"backlog_expired", 1}}));
  EXPECT_FALSE(fs::exists(expired));
  EXPECT_FALSE(fs::exists(dir() / (uuidNumber(1) + ".closed.jsonl.gz")));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(dir() / (uuidNumber(2) + ".closed.jsonl.gz")));
  EXPECT_TRUE(fs::exists(dir() / "writer.lock"));
  EXPECT_TRUE(fs::exists(active()));
}

TEST_F(RotatingHistoryFilesTest, BatchesSetAsideForGoodExpireWithoutASecondCount) {
  test::TestWorld world;
  RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
  ASSERT_TRUE(store.available());
  auto now = world.clock().wallNow();
  const std::string uuid = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D";
  const struct {
    std::string name;
    std::chrono::hours age;
    bool stays;
  } rows[] = {
      {uuidNumber(1) + ".closed.jsonl.invalid-" + uuid, 8 * 24h, false},
      {uuidNumber(2) + ".closed.jsonl.invalid-" + uuid, 6 * 24h, true},
      // A damaged active file set aside at an opening.
      {"active.jsonl.invalid-" + uuid, 8 * 24h, false},
      // The legacy layout's files set aside at start are never deleted.
      {"pending.jsonl.invalid-" + uuid, 30 * 24h, true},
      {"1700000000000-" + uuidNumber(3) + ".json.gz.invalid-" + uuid, 30 * 24h, true},
  };
  for (const auto& row : rows) {
    writeRaw(dir() / row.name, "set aside");
    setModified(dir() / row.name, now - row.age);
  }
  fs::path waiting = makeClosed(uuidNumber(4), now - 1h);

  EXPECT_EQ(store.prune(now), (std::map<std::string, int>{}));
  for (const auto& row : rows) EXPECT_EQ(fs::exists(dir() / row.name), row.stays) << row.name;
  EXPECT_EQ(store.closedFiles(), std::vector<fs::path>{waiting});

  // Two days later the six-day-old one has gone too.
  world.scheduler().advance(48h);
  store.prune();
  EXPECT_FALSE(fs::exists(dir() / rows[1].name));
}

// What stood in the active file's place is set aside as it stands: a folder
// expires like a file, with everything in it, and a link goes by itself.
// Nothing a link names is touched, inside the folder or in its place.
TEST_F(RotatingHistoryFilesTest, AFolderOrLinkSetAsideGoesByTheSameLimitsWithoutReachingThroughALink) {
  test::TestWorld world;
  RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
  ASSERT_TRUE(store.available());
  const auto now = world.clock().wallNow();
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside / "kept");
  writeRaw(outside / "kept" / "file.txt", "not the history's");
  writeRaw(outside / "note.txt", "nor this");
  auto aside = [&](int n) { return dir() / ("active.jsonl.invalid-0A1B2C3D-4E5F-4A6B-8C7D-" + uuidNumber(n).substr(24)); };

  const fs::path oldFolder = aside(1);
  fs::create_directories(oldFolder / "inner" / "deeper");
  writeRaw(oldFolder / "left.txt", "whatever it held");
  writeRaw(oldFolder / "inner" / "deeper" / "more.txt", "more");
  fs::create_directory_symlink(outside / "kept", oldFolder / "inner" / "toFolder");
  fs::create_symlink(outside / "note.txt", oldFolder / "toFile");
  const fs::path oldLink = aside(2);
  fs::create_directory_symlink(outside, oldLink);
  const fs::path youngFolder = aside(3);
  fs::create_directories(youngFolder);
  writeRaw(youngFolder / "left.txt", "recent");
  setModified(oldFolder, now - 8 * 24h);
  setModified(oldLink, now - 8 * 24h);
  setModified(youngFolder, now - 6 * 24h);

  EXPECT_EQ(store.prune(now), (std::map<std::string, int>{})) << "set-aside items are no batches to count";
  EXPECT_FALSE(fs::exists(fs::symlink_status(oldFolder)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(oldLink)));
  EXPECT_EQ(readAll(youngFolder / "left.txt"), "recent");
  EXPECT_EQ(readAll(outside / "kept" / "file.txt"), "not the history's");
  EXPECT_EQ(readAll(outside / "note.txt"), "nor this");
  EXPECT_TRUE(fs::exists(active()));

  // A folder's size is what it holds: beyond 64 MiB of set-aside items it
  // goes before its age would take it.
  makeSized(youngFolder / "large.bin", 65u << 20);
  setModified(youngFolder, now - 6 * 24h);
  store.prune(now);
  EXPECT_FALSE(fs::exists(fs::symlink_status(youngFolder)));
  EXPECT_TRUE(fs::exists(outside / "kept" / "file.txt"));
}

TEST_F(RotatingHistoryFilesTest, BatchesSetAsideForGoodAreBoundedInSizeAndCount) {
  const struct {
    const char* name;
    int count;
    uint64_t size;
    int survivors;
  } rows[] = {
      {"within the limits", 20, 1024, 20},
      {"70 MiB", 14, 5u << 20, 12},
      {"520 files", 520, 16, 512},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestWorld world;
    fs::remove_all(dir());
    fs::create_directories(dir());
    auto now = world.clock().wallNow();
    std::vector<fs::path> laidOut;  // oldest first
    for (int i = 0; i < row.count; ++i) {
      fs::path file = dir() / (uuidNumber(i) + ".closed.jsonl.invalid-0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D");
      makeSized(file, row.size);
      setModified(file, now - 1h + std::chrono::seconds(i));
      laidOut.push_back(file);
    }
    RotatingHistoryFiles store(dir(), kChannel, 10'000, world.clock());
    ASSERT_TRUE(store.available());
    EXPECT_EQ(store.prune(), (std::map<std::string, int>{}));
    for (int i = 0; i < row.count; ++i)
      EXPECT_EQ(fs::exists(laidOut[i]), i >= row.count - row.survivors) << i;
  }
}

TEST(RotatingHistoryFilesDeathTest, ThresholdOutsideItsRangeIsAProgrammingError) {
  rz::test::TempDir dir("rz-history");
  EXPECT_DEATH(RotatingHistoryFiles(dir.path() / "a", kChannel, 0, platform::Runtime::clock()), "threshold");
  EXPECT_DEATH(RotatingHistoryFiles(dir.path() / "b", kChannel, RotatingHistoryFiles::kMaxThreshold + 1,
                                    platform::Runtime::clock()),
               "threshold");
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
}

TEST(HistoryFileRecords, ReadingRequiresEveryKey) {
  EXPECT_NO_THROW(HistoryFileEntry::decode(R"({"version":"1","build":"2","event":{"id":"x"}})"));
  for (const char* bad : {R"({"build":"2","event":{}})", R"({"version":"1","event":{}})",
                          R"({"version":"1","build":"2"})", R"({"version":"1","build":"2","event":3})",
                          R"({"version":1,"build":"2","event":{}})", "not json"}) {
    EXPECT_THROW(HistoryFileEntry::decode(bad), HistoryGzip::Failure) << bad;
  }
}

// A header's schema is the JSON number as written: one that only narrows to
// a schema of ours is refused, not read as that schema.
TEST(HistoryFileRecords, HeaderSchemaIsReadAsTheNumberItIs) {
  struct Case {
    const char* schema;
    std::optional<int> read;  // nothing: the header is refused
  } cases[] = {
      {"2", 2},
      {"1", 1},
      {"-1", -1},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"4294967298", std::nullopt},            // 2^32 + 2
      {"-4294967294", std::nullopt},           // -2^32 + 2
      {"18446744069414584322", std::nullopt},  // 2^64 - 2^32 + 2, unsigned
      {"9223372036854775810", std::nullopt},   // past int64, still unsigned
      {"2.0", std::nullopt},
      {"1e1", std::nullopt},
      {"\"2\"", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string line = std::string(R"({"schema":)") + c.schema + R"(,"batchID":")" + kBatch +
                             R"(","channel":"development"})";
    if (c.read) {
      EXPECT_EQ(HistoryFileHeader::decode(line).schema, *c.read) << c.schema;
    } else {
      EXPECT_THROW(HistoryFileHeader::decode(line), HistoryGzip::Failure) << c.schema;
    }
  }
}

}  // namespace
}  // namespace rz
