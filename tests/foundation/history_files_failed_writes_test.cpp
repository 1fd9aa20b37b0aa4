// The history files when the file layer fails on purpose: each write and
// flush of an append, each step of closing a batch, and each step of setting
// a damaged active file aside, fails in turn. The lines stored before stay
// whole and readable by the next owner, the damaged bytes are never lost,
// and the failure reaches the caller with the system's error.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/clock.h"
#include "support/faulty_file_system.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::FileOperation;

constexpr const char* kChannel = "development";

HistoryFileEntry entryNumber(int n) { return HistoryFileEntry{"1", "7", nlohmann::ordered_json{{"n", n}}}; }

// The entry numbers of every history file in the folder, the active one and
// the closed batches, in file order; every line must read back whole.
std::vector<int> storedEntries(const fs::path& folder) {
  std::vector<int> numbers;
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(folder)) {
    const std::string name = item.path().filename().string();
    if (name == RotatingHistoryFiles::kActiveFileName || name.ends_with(RotatingHistoryFiles::kClosedSuffix))
      files.push_back(item.path());
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    EXPECT_TRUE(!bytes.empty() && bytes.back() == '\n') << file << " ends in a torn line";
    std::istringstream lines(bytes);
    std::string line;
    bool header = true;
    while (std::getline(lines, line)) {
      if (header) {
        EXPECT_NO_THROW(HistoryFileHeader::decode(line)) << file;
        header = false;
        continue;
      }
      try {
        numbers.push_back(HistoryFileEntry::decode(line).event.at("n").get<int>());
      } catch (const std::exception& error) {
        ADD_FAILURE() << file << ": unreadable line \"" << line << "\": " << error.what();
      }
    }
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

struct Spool {
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  test::TempDir home{"rz-history-faults"};
  fs::path folder = home.path() / "spool";
  std::unique_ptr<RotatingHistoryFiles> store =
      std::make_unique<RotatingHistoryFiles>(folder, kChannel, RotatingHistoryFiles::kMaxThreshold,
                                             platform::systemClock(), files);

  void appendEarlier() {
    ASSERT_TRUE(store->available());
    for (int n = 1; n <= 3; ++n) store->append(entryNumber(n));
    faults.clear();
  }
  // What the next owner of the folder finds.
  std::vector<int> reopened() {
    store.reset();
    RotatingHistoryFiles next(folder, kChannel, RotatingHistoryFiles::kMaxThreshold, platform::systemClock());
    EXPECT_TRUE(next.available());
    return storedEntries(folder);
  }
};

// The counts of each kind of operation `step` makes on a spool with three
// lines, run once without a fault.
std::map<FileOperation, int> operationsOf(const std::function<void(RotatingHistoryFiles&)>& step) {
  Spool dry;
  dry.appendEarlier();
  step(*dry.store);
  std::map<FileOperation, int> counts;
  for (const auto kind : {FileOperation::open, FileOperation::write, FileOperation::sync, FileOperation::rename})
    counts[kind] = dry.faults.count(kind);
  return counts;
}

TEST(HistoryFilesFailedWrites, AFailedAppendTakesBackItsLineAndKeepsTheOthers) {
  const auto counts = operationsOf([](RotatingHistoryFiles& store) { store.append(entryNumber(4)); });
  ASSERT_EQ(counts.at(FileOperation::write), 1);
  ASSERT_EQ(counts.at(FileOperation::sync), 0);  // plain appends are not flushed

  for (const auto& point : test::everyFailurePoint(counts)) {
    SCOPED_TRACE(test::describe(point));
    Spool spool;
    spool.appendEarlier();
    spool.faults.failAt(point.kind, point.nth, point.error);
    try {
      spool.store->append(entryNumber(4));
      ADD_FAILURE() << "the append reported success";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), point.error);
    }
    EXPECT_EQ(spool.faults.failed(), 1);
    // The store goes on; the next line does not glue onto a partial one.
    spool.store->append(entryNumber(5));
    EXPECT_EQ(spool.reopened(), (std::vector<int>{1, 2, 3, 5}));
  }
}

TEST(HistoryFilesFailedWrites, AFullDiskOrShortWritesLoseNoWholeLine) {
  const struct {
    std::string name;
    std::function<void(test::FileFaults&)> arrange;
    bool fourthStored;
  } cases[] = {
      {"every write goes three bytes at a time", [](auto& f) { f.cutWritesTo(3); }, true},
      {"the disk is full", [](auto& f) { f.limitSpace(0); }, false},
      {"the disk fills inside the line", [](auto& f) { f.limitSpace(10); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Spool spool;
    spool.appendEarlier();
    c.arrange(spool.faults);
    bool stored = true;
    try {
      spool.store->append(entryNumber(4));
    } catch (const std::system_error& error) {
      stored = false;
      EXPECT_EQ(error.code(), std::errc::no_space_on_device);
    }
    EXPECT_EQ(stored, c.fourthStored);
    EXPECT_EQ(spool.reopened(), c.fourthStored ? (std::vector<int>{1, 2, 3, 4}) : (std::vector<int>{1, 2, 3}));
  }
}

TEST(HistoryFilesFailedWrites, EveryStepOfClosingABatchKeepsItsLines) {
  const auto counts = operationsOf([](RotatingHistoryFiles& store) { store.sealActive(); });
  // The flush of the batch, its rename, and the new active file: written
  // under a temporary name, moved into place, flushed, the folder flushed.
  ASSERT_EQ(counts.at(FileOperation::rename), 2);
  ASSERT_GE(counts.at(FileOperation::sync), 3);
  ASSERT_EQ(counts.at(FileOperation::write), 1);

  for (const auto& point : test::everyFailurePoint(counts)) {
    SCOPED_TRACE(test::describe(point));
    Spool spool;
    spool.appendEarlier();
    spool.faults.failAt(point.kind, point.nth, point.error);
    EXPECT_ANY_THROW(spool.store->sealActive());
    EXPECT_EQ(spool.faults.failed(), 1);
    // The batch's own flush or rename failing leaves the store as it was;
    // once the batch is closed, a new active file that cannot be made (or
    // made to last) ends the store until the next start.
    const bool beforeClosing = (point.kind == FileOperation::sync || point.kind == FileOperation::rename) &&
                               point.nth == 1;
    EXPECT_EQ(spool.store->available(), beforeClosing);
    // No stray temporary is left for the next owner to trip over.
    for (const auto& item : fs::directory_iterator(spool.folder))
      EXPECT_EQ(item.path().filename().string().find(".tmp-"), std::string::npos) << item.path();
    EXPECT_EQ(spool.reopened(), (std::vector<int>{1, 2, 3}));
  }
}

// Opening a folder whose active file is damaged: it is moved aside, then a
// new one is written under a temporary name, moved into place, flushed,
// and its folder flushed. Whichever step fails, the
// damaged bytes are kept (in place or set aside), the store is unavailable
// rather than half made, and the next opening starts a fresh batch.
TEST(HistoryFilesFailedWrites, EveryStepOfSettingADamagedFileAsideKeepsItsBytes) {
  const std::string damaged = "{\"schema\":1}\nnot a history line\n";
  const auto layOut = [&](const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / RotatingHistoryFiles::kActiveFileName, std::ios::binary) << damaged;
  };
  const auto keptBytes = [&](const fs::path& folder) {
    int kept = 0;
    for (const auto& item : fs::directory_iterator(folder)) {
      const std::string name = item.path().filename().string();
      if (name != RotatingHistoryFiles::kActiveFileName && !name.starts_with(RotatingHistoryFiles::kSetAsideActivePrefix))
        continue;
      std::ifstream in(item.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      kept += text.str() == damaged ? 1 : 0;
    }
    return kept;
  };
  std::map<FileOperation, int> counts;
  {
    test::FileFaults faults;
    test::FaultyFileSystem files{faults};
    test::TempDir home{"rz-history-faults"};
    layOut(home.path() / "spool");
    RotatingHistoryFiles dry(home.path() / "spool", kChannel, RotatingHistoryFiles::kMaxThreshold,
                             platform::systemClock(), files);
    ASSERT_TRUE(dry.available());
    ASSERT_TRUE(dry.setAside().has_value());
    for (const auto kind : {FileOperation::open, FileOperation::write, FileOperation::sync, FileOperation::rename})
      counts[kind] = faults.count(kind);
  }
  ASSERT_EQ(counts.at(FileOperation::rename), 2);  // the damaged file aside, the new one into place
  ASSERT_GE(counts.at(FileOperation::sync), 2);    // the new file, the folder

  for (const auto& point : test::everyFailurePoint(counts)) {
    SCOPED_TRACE(test::describe(point));
    test::FileFaults faults;
    test::FaultyFileSystem files{faults};
    test::TempDir home{"rz-history-faults"};
    const fs::path folder = home.path() / "spool";
    layOut(folder);
    faults.failAt(point.kind, point.nth, point.error);
    // The damaged file's own opening failing makes it a file that cannot be
    // opened, which is set aside all the same; a full disk is no fault of
    // the file and leaves it in place.
    const bool setAsideAnyway = point.kind == FileOperation::open && point.nth == 1 && point.error != ENOSPC;
    {
      RotatingHistoryFiles store(folder, kChannel, RotatingHistoryFiles::kMaxThreshold, platform::systemClock(),
                                 files);
      EXPECT_EQ(faults.failed(), 1);
      EXPECT_EQ(store.available(), setAsideAnyway);
      if (!setAsideAnyway) {
        EXPECT_THROW(store.append(entryNumber(1)), HistoryGzip::Failure);
        ASSERT_TRUE(store.outage().has_value()) << "the caller is told why";
        EXPECT_EQ(store.outage()->place, RotatingHistoryFiles::Outage::Place::activeFile);
      }
    }
    EXPECT_EQ(keptBytes(folder), 1);
    RotatingHistoryFiles next(folder, kChannel, RotatingHistoryFiles::kMaxThreshold, platform::systemClock());
    ASSERT_TRUE(next.available());
    next.append(entryNumber(2));
    EXPECT_EQ(storedEntries(folder), (std::vector<int>{2}));
    EXPECT_EQ(keptBytes(folder), 1);
  }
}

// Opening an active file of its own reads it and at most cuts a torn last
// line: nothing is written, moved or flushed, so no failure of a write can
// touch a line of it, whatever lies between its head and its end.
TEST(HistoryFilesFailedWrites, OpeningAWholeFileWritesNothing) {
  const std::string header = HistoryFileHeader{2, "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b", kChannel}.encoded() + "\n";
  const std::string original = header + entryNumber(1).encoded() + "\nnot an entry\n" + entryNumber(2).encoded() + "\n";
  test::FileFaults faults;
  test::FaultyFileSystem files{faults};
  test::TempDir home{"rz-history-faults"};
  const fs::path folder = home.path() / "spool";
  fs::create_directories(folder);
  std::ofstream(folder / RotatingHistoryFiles::kActiveFileName, std::ios::binary) << original;
  {
    RotatingHistoryFiles store(folder, kChannel, RotatingHistoryFiles::kMaxThreshold, platform::systemClock(), files);
    ASSERT_TRUE(store.available());
    EXPECT_FALSE(store.setAside().has_value());
    for (const auto kind : {FileOperation::write, FileOperation::sync, FileOperation::rename, FileOperation::truncate})
      EXPECT_EQ(faults.count(kind), 0) << test::nameOf(kind);
  }
  std::ifstream in(folder / RotatingHistoryFiles::kActiveFileName, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), original);
}

// What stands in the active file's place and cannot be opened is set aside
// like a damaged file and a fresh batch begins; where it cannot be moved
// either, or the process runs short, the store is off and says where and
// with which error, and the thing in the place is left as it was.
TEST(HistoryFilesFailedWrites, WhatCannotBeOpenedInTheActiveFilesPlace) {
  const std::string bytes = "{\"schema\":2}\nkept as it was\n";
  const struct {
    const char* name;
    std::vector<test::FailurePoint> faults;
    bool available;
    std::optional<int> outage;  // the error told when off
  } cases[] = {
      {"a file the helper may not open", {{FileOperation::open, 1, EACCES}}, true, std::nullopt},
      {"a file that cannot be read", {{FileOperation::open, 1, EIO}}, true, std::nullopt},
      {"and a folder that refuses the move",
       {{FileOperation::open, 1, EACCES}, {FileOperation::rename, 1, EPERM}},
       false,
       EPERM},
      {"no descriptor left to open it", {{FileOperation::open, 1, EMFILE}}, false, EMFILE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FileFaults faults;
    test::FaultyFileSystem files{faults};
    test::TempDir home{"rz-history-faults"};
    const fs::path folder = home.path() / "spool";
    fs::create_directories(folder);
    std::ofstream(folder / RotatingHistoryFiles::kActiveFileName, std::ios::binary) << bytes;
    for (const auto& fault : c.faults) faults.failAt(fault.kind, fault.nth, fault.error);
    RotatingHistoryFiles store(folder, kChannel, RotatingHistoryFiles::kMaxThreshold, platform::systemClock(), files);
    EXPECT_EQ(store.available(), c.available);
    std::ifstream in(c.available ? store.setAside().value_or(fs::path()) : folder / RotatingHistoryFiles::kActiveFileName,
                     std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), bytes);
    if (c.available) {
      EXPECT_FALSE(store.outage().has_value());
      store.append(entryNumber(1));
      EXPECT_EQ(storedEntries(folder), (std::vector<int>{1}));
    } else {
      ASSERT_TRUE(store.outage().has_value());
      EXPECT_EQ(store.outage()->place, RotatingHistoryFiles::Outage::Place::activeFile);
      EXPECT_EQ(store.outage()->error.value(), *c.outage);
      EXPECT_FALSE(store.setAside().has_value());
    }
  }
}

// The other places the store needs: a folder it cannot make, a lock file it
// cannot open. A lock held by another owner is no outage: the folder is in
// use, not broken.
TEST(HistoryFilesFailedWrites, AFolderOrLockFileThatCannotBeUsedIsNamedAsTheOutage) {
  using Place = RotatingHistoryFiles::Outage::Place;
  test::TempDir home{"rz-history-faults"};
  const fs::path blocked = home.path() / "blocked";
  std::ofstream(blocked) << "a file where the folder goes";
  RotatingHistoryFiles noFolder(blocked / "spool", kChannel, 1000, platform::systemClock());
  EXPECT_FALSE(noFolder.available());
  ASSERT_TRUE(noFolder.outage().has_value());
  EXPECT_EQ(noFolder.outage()->place, Place::folder);
  EXPECT_EQ(noFolder.outage()->error, std::errc::not_a_directory);

  const fs::path locked = home.path() / "locked";
  fs::create_directories(locked / RotatingHistoryFiles::kLockFileName);
  RotatingHistoryFiles noLock(locked, kChannel, 1000, platform::systemClock());
  EXPECT_FALSE(noLock.available());
  ASSERT_TRUE(noLock.outage().has_value());
  EXPECT_EQ(noLock.outage()->place, Place::lockFile);
  EXPECT_EQ(noLock.outage()->error, std::errc::is_a_directory);

  RotatingHistoryFiles owner(home.path() / "owned", kChannel, 1000, platform::systemClock());
  RotatingHistoryFiles second(home.path() / "owned", kChannel, 1000, platform::systemClock());
  ASSERT_TRUE(owner.available());
  EXPECT_FALSE(second.available());
  EXPECT_FALSE(second.outage().has_value());
}

}  // namespace
}  // namespace rz
