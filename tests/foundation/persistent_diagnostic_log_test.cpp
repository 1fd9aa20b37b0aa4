#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "foundation/DiagnosticLogHold.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"
#include "foundation/log_lines.h"
#include "support/bundle_fixture.h"
#include "support/child_process.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::readLogEvents;
using test::readLogLines;
using test::readWholeFile;

DiagnosticEvent event(const std::string& message) {
  DiagnosticEvent e;
  e.schemaVersion = 1;
  e.timestamp = "2026-01-02T03:04:05.678Z";
  e.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.processID = 77;
  e.level = DiagnosticLevel::notice;
  e.category = "Test";
  e.message = message;
  return e;
}

uint64_t lineBytes(const DiagnosticEvent& e) { return encodeDiagnosticEvent(e).size() + 1; }

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

fs::path archive(const fs::path& live, int k) {
  fs::path path = live;
  path += "." + std::to_string(k);
  return path;
}

class PersistentDiagnosticLogTest : public testing::Test {
 protected:
  test::TempDir base_{"rz-log"};
  fs::path dir_ = base_.path() / "Logs" / "DezodUdividozor";
  fs::path live_ = dir_ / "DezodUdividozor.jsonl";
};

TEST_F(PersistentDiagnosticLogTest, DirectoryNames) {
  const std::pair<std::optional<std::string>, const char*> table[] = {
      {std::nullopt, "DezodUdividozor"},
      {"com.rirerezudu-app.Rirerezudu.DictationHelper", "DezodUdividozor"},
      {"com.rirerezudu-app.Rirerezudu.ReleaseTest.DictationHelper", "RirerezuduReleaseTest"},
      {"com.rirerezudu-app.Rirerezudu.UpdateCanary.DictationHelper", "RirerezuduUpdateCanary"},
      {"x.UpdateCanary.ReleaseTest", "RirerezuduReleaseTest"},
      {"com.rirerezudu-app.Rirerezudu.releasetest", "DezodUdividozor"},
      {"", "DezodUdividozor"},
  };
  for (const auto& [identifier, expected] : table) {
    EXPECT_EQ(PersistentDiagnosticLog::directoryName(identifier), expected)
        << identifier.value_or("(none)");
  }
}

TEST_F(PersistentDiagnosticLogTest, DefaultDirectoryIsUnderTheUsersLogsFolder) {
  // The test binary lies in no bundle: no identifier.
  EXPECT_EQ(PersistentDiagnosticLog::defaultDirectory(),
            test::currentHome() / "Library" / "Logs" / "DezodUdividozor");
}

TEST_F(PersistentDiagnosticLogTest, DefaultDirectoryFollowsTheMainBundle) {
  const fs::path named = base_.path() / "repo" / ".build" / "task-tests" /
                         "0123456789abcdef0123456789abcdef";
  fs::create_directories(named / "data");
  struct Case {
    const char* name;
    platform::PlistDictionary info;
    fs::path expected;
  };
  const Case cases[] = {
      {"release test",
       {{"CFBundleIdentifier", std::string("com.rirerezudu-app.Rirerezudu.ReleaseTest.DictationHelper")}},
       test::currentHome() / "Library" / "Logs" / "RirerezuduReleaseTest"},
      {"task test",
       {{"CFBundleIdentifier", std::string(TaskTestRuntime::kBundleIdentifier)},
        {TaskTestRuntime::kDirectoryKey, named.string()}},
       named / "data" / "logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = test::makeBundle(base_.path() / c.name, "Helper.app", c.info);
    platform::Bundle::overrideMainForTesting(platform::Bundle::forExecutable(layout.executablePath));
    TaskTestRuntime::resetForTesting();
    EXPECT_EQ(PersistentDiagnosticLog::defaultDirectory(), c.expected);
  }
  platform::Bundle::overrideMainForTesting(std::nullopt);
  TaskTestRuntime::resetForTesting();
}

TEST_F(PersistentDiagnosticLogTest, ConstructionTouchesNoFile) {
  PersistentDiagnosticLog log(dir_);
  EXPECT_EQ(log.fileURL(), live_);
  EXPECT_EQ(log.lockFileURL(), dir_ / "DezodUdividozor.lock");
  log.flush();
  EXPECT_FALSE(fs::exists(base_.path() / "Logs"));
}

TEST_F(PersistentDiagnosticLogTest, AppendsOneLinePerRecordInOrderWithPrivateModes) {
  PersistentDiagnosticLog log(dir_);
  std::vector<DiagnosticEvent> written;
  for (int i = 0; i < 50; ++i) {
    written.push_back(event("[Test] n=" + std::to_string(i)));
    written.back().metadata = {{"i", std::to_string(i)}};
    log.append(written.back());
  }
  log.flush();
  EXPECT_EQ(readLogEvents(live_), written);
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(live_), 0600u);
  EXPECT_EQ(modeOf(log.lockFileURL()), 0600u);
  EXPECT_EQ(fs::file_size(log.lockFileURL()), 0u);
}

// Records handed over by move take the place of records of earlier batches:
// each batch writes exactly its own records, whole and in order, whether
// they came moved or copied, and however their sizes differ from what the
// place held before.
TEST_F(PersistentDiagnosticLogTest, MovedAndCopiedRecordsKeepTheirPlaceAcrossBatches) {
  PersistentDiagnosticLog log(dir_);
  std::vector<DiagnosticEvent> written;
  const auto make = [&](int i) {
    auto record = event("[Test] n=" + std::to_string(i) + " " + std::string(i % 3 == 0 ? 300 : 1, 'x'));
    record.metadata = {{"i", std::to_string(i)}};
    if (i % 2) record.metadata["odd"] = "yes";
    written.push_back(record);
    return record;
  };
  for (const int batch : {40, 3, 25}) {
    for (int i = 0; i < batch; ++i) {
      const int n = static_cast<int>(written.size());
      if (n % 4 == 1) {
        const auto copied = make(n);
        log.append(copied);
        EXPECT_EQ(copied, written.back()) << "a copied record is left as it was";
      } else {
        log.append(make(n));
      }
    }
    log.flush();
    EXPECT_EQ(readLogEvents(live_), written);
  }
}

// Held records wait for the last hold to end (or a flush, or the log's end)
// and then arrive whole and in order, including ones other threads added.
TEST_F(PersistentDiagnosticLogTest, HeldRecordsAreWrittenInOrderOnceTheLastHoldEnds) {
  const auto records = [](int from, int to) {
    std::vector<DiagnosticEvent> made;
    for (int i = from; i < to; ++i) made.push_back(event("[Test] n=" + std::to_string(i)));
    return made;
  };
  const auto appendAll = [](PersistentDiagnosticLog& log, const std::vector<DiagnosticEvent>& events) {
    for (const auto& e : events) log.append(e);
  };
  {
    // Draining the log's queue runs every write it was handed, so what is
    // still missing afterwards was held back, not merely late.
    auto queue = std::make_shared<platform::SerialQueue>("diagnostics-file-under-test");
    PersistentDiagnosticLog log(queue, dir_);
    auto outer = std::make_optional<DiagnosticLogHold>();
    {
      DiagnosticLogHold inner;
      appendAll(log, records(0, 20));
      std::thread([&] { appendAll(log, records(20, 30)); }).join();
    }
    queue->drain();
    EXPECT_FALSE(fs::exists(live_)) << "written while still held";
    EXPECT_EQ(log.backlogCounter()->load(), 30u);
    outer.reset();
    // Handed over without a flush.
    queue->drain();
    EXPECT_EQ(readLogEvents(live_), records(0, 30));
    EXPECT_EQ(log.backlogCounter()->load(), 0u);
  }
  {
    DiagnosticLogHold outlivingTheLog;
    PersistentDiagnosticLog log(dir_);
    appendAll(log, records(30, 35));
    log.flush();
    EXPECT_EQ(readLogEvents(live_), records(0, 35)) << "a flush writes what is held";
    appendAll(log, records(35, 40));
  }
  EXPECT_EQ(readLogEvents(live_), records(0, 40)) << "the log's end writes what is held";
}

// Two log objects of one process for one folder (the diagnostics and the
// event history each make one) write as one: their records land in the
// order they were appended, each object's backlog counts its own records
// only, and one object's end leaves the other writing.
TEST_F(PersistentDiagnosticLogTest, TwoLogsOfOneFolderWriteTheirRecordsInAppendOrder) {
  std::vector<DiagnosticEvent> expected;
  auto first = std::make_optional<PersistentDiagnosticLog>(dir_);
  PersistentDiagnosticLog second(dir_);
  {
    // Held, so that nothing is written before both have appended.
    DiagnosticLogHold hold;
    for (int i = 0; i < 6; ++i) {
      expected.push_back(event("[Test] n=" + std::to_string(i)));
      (i % 3 == 0 ? *first : second).append(expected.back());
    }
    EXPECT_EQ(first->backlogCounter()->load(), 2u);
    EXPECT_EQ(second.backlogCounter()->load(), 4u);
  }
  first->flush();
  EXPECT_EQ(readLogEvents(live_), expected) << "one flush writes both objects' records, in order";
  EXPECT_EQ(first->backlogCounter()->load(), 0u);
  EXPECT_EQ(second.backlogCounter()->load(), 0u);

  expected.push_back(event("[Test] last of the first"));
  first->append(expected.back());
  first.reset();
  EXPECT_EQ(readLogEvents(live_), expected) << "an object's end writes what it appended";
  expected.push_back(event("[Test] after the first went"));
  second.append(expected.back());
  second.flush();
  EXPECT_EQ(readLogEvents(live_), expected);
}

TEST_F(PersistentDiagnosticLogTest, RestoresChangedModesAndARemovedFolder) {
  PersistentDiagnosticLog log(dir_);
  log.append(event("[Test] first"));
  log.flush();

  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(live_, fs::perms(0644));
  log.append(event("[Test] second"));
  log.flush();
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(live_), 0600u);
  EXPECT_EQ(readLogLines(live_).size(), 2u);

  fs::remove_all(dir_);
  log.append(event("[Test] third"));
  log.flush();
  EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>{event("[Test] third")});
  EXPECT_EQ(modeOf(dir_), 0700u);
  EXPECT_EQ(modeOf(live_), 0600u);
}

TEST_F(PersistentDiagnosticLogTest, RotatesOnlyWhenTheIncomingLineWouldPassTheLimit) {
  const DiagnosticEvent a = event("[Test] n=1");
  const DiagnosticEvent b = event("[Test] n=2");
  const uint64_t line = lineBytes(a);
  ASSERT_EQ(line, lineBytes(b));

  struct Case {
    const char* name;
    uint64_t maxBytes;
    std::vector<DiagnosticEvent> live;
    std::vector<DiagnosticEvent> first;
  };
  const Case cases[] = {
      {"second line ends exactly at the limit", 2 * line, {a, b}, {}},
      {"second line one byte over the limit", 2 * line - 1, {b}, {a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    PersistentDiagnosticLog log(dir_, c.maxBytes, 3);
    log.append(a);
    log.append(b);
    log.flush();
    EXPECT_EQ(readLogEvents(live_), c.live);
    EXPECT_EQ(fs::exists(archive(live_, 1)), !c.first.empty());
    if (!c.first.empty()) {
      EXPECT_EQ(readLogEvents(archive(live_, 1)), c.first);
    }
    EXPECT_LE(fs::file_size(live_), c.maxBytes);
  }
}

// A burst of records is written together, yet each file ends where it
// would have ended record by record: a file is rotated only when the next
// record would take it past the limit, and only a record larger than the
// limit is alone in a file that passes it.
TEST_F(PersistentDiagnosticLogTest, ABurstRotatesWhereRecordByRecordWould) {
  constexpr uint64_t kLimit = 700;
  std::vector<DiagnosticEvent> burst;
  for (int i = 0; i < 60; ++i) {
    // Lengths that vary, and now and then one over the limit by itself.
    const std::size_t extra = i % 17 == 5 ? 800 : static_cast<std::size_t>((i * 37) % 150);
    burst.push_back(event("[Test] n=" + std::to_string(i) + " " + std::string(extra, 'x')));
  }
  PersistentDiagnosticLog log(dir_, kLimit, 100);
  for (const auto& record : burst) log.append(record);
  log.flush();
  EXPECT_EQ(log.backlogCounter()->load(), 0u);

  // Oldest first: the highest archive down to the live file.
  std::vector<fs::path> files;
  for (int k = 100; k >= 1; --k) {
    if (fs::exists(archive(live_, k))) files.push_back(archive(live_, k));
  }
  files.push_back(live_);
  ASSERT_GT(files.size(), 5u);

  std::vector<DiagnosticEvent> written;
  for (std::size_t f = 0; f < files.size(); ++f) {
    SCOPED_TRACE(files[f].filename().string());
    const auto events = readLogEvents(files[f]);
    ASSERT_FALSE(events.empty());
    const uint64_t size = fs::file_size(files[f]);
    if (events.size() > 1) {
      EXPECT_LE(size, kLimit);
    }
    if (f + 1 < files.size()) {
      const auto next = readLogEvents(files[f + 1]);
      ASSERT_FALSE(next.empty());
      EXPECT_GT(size + lineBytes(next.front()), kLimit) << "rotated although the next record fitted";
    }
    written.insert(written.end(), events.begin(), events.end());
  }
  EXPECT_EQ(written, burst);
}

TEST_F(PersistentDiagnosticLogTest, ALineLargerThanTheLimitRotatesAndIsWrittenWhole) {
  const DiagnosticEvent big = event("[Test] " + std::string(300, 'x'));
  struct Case {
    const char* name;
    std::optional<std::string> live;  // nothing: no live file
  };
  const Case cases[] = {{"missing live file", std::nullopt}, {"empty live file", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.live) writeFile(live_, *c.live);
    writeFile(archive(live_, 1), "one\n");
    writeFile(archive(live_, 2), "two\n");

    PersistentDiagnosticLog log(dir_, 100, 2);
    log.append(big);
    log.flush();

    EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>{big});
    EXPECT_EQ(readWholeFile(archive(live_, 2)), "one\n");  // ".2" was the oldest: deleted
    EXPECT_EQ(fs::exists(archive(live_, 1)), c.live.has_value());
    EXPECT_FALSE(fs::exists(archive(live_, 3)));
  }
}

TEST_F(PersistentDiagnosticLogTest, ArchivesShiftAcrossGapsAndTheOldestIsDeleted) {
  struct Case {
    const char* name;
    std::vector<int> present;
    std::map<int, std::string> expected;  // archive number -> content; others absent
  };
  std::map<int, std::string> full;
  for (int k = 2; k <= 15; ++k) full[k] = "archive " + std::to_string(k - 1) + "\n";
  full[1] = "live\n";
  std::vector<int> all;
  for (int k = 1; k <= 15; ++k) all.push_back(k);

  const Case cases[] = {
      {"gaps", {1, 3}, {{1, "live\n"}, {2, "archive 1\n"}, {4, "archive 3\n"}}},
      {"fifteen archives", all, full},
      {"no archives", {}, {{1, "live\n"}}},
  };
  const DiagnosticEvent next = event("[Test] next");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeFile(live_, "live\n");
    for (int k : c.present) writeFile(archive(live_, k), "archive " + std::to_string(k) + "\n");

    PersistentDiagnosticLog log(dir_, lineBytes(next) + 2, 15);
    log.append(next);
    log.flush();

    EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>{next});
    for (int k = 1; k <= 16; ++k) {
      auto it = c.expected.find(k);
      if (it == c.expected.end()) {
        EXPECT_FALSE(fs::exists(archive(live_, k))) << k;
      } else {
        EXPECT_EQ(readWholeFile(archive(live_, k)), it->second) << k;
      }
    }
  }
}

TEST_F(PersistentDiagnosticLogTest, NoRetainedArchivesDeletesTheLiveFile) {
  const DiagnosticEvent a = event("[Test] a");
  const DiagnosticEvent b = event("[Test] b");
  PersistentDiagnosticLog log(dir_, lineBytes(a) + 1, 0);
  log.append(a);
  log.append(b);
  log.flush();
  EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>{b});
  EXPECT_FALSE(fs::exists(archive(live_, 1)));
  EXPECT_FALSE(fs::exists(archive(live_, 0)));
}

// A place the log cannot write drops records without a crash, keeps what was
// already written, and the log writes again once the place is mended.
TEST_F(PersistentDiagnosticLogTest, AnUnwritablePlaceDropsRecordsAndKeepsWhatWasWritten) {
  const fs::path lock = dir_ / "DezodUdividozor.lock";
  const fs::path outside = base_.path() / "outside";
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    bool needsUnprivileged = false;
  };
  const Case cases[] = {
      {"lock file is a folder",
       [&] {
         fs::remove(lock);
         fs::create_directory(lock);
       },
       [&] { fs::remove(lock); }},
      {"lock file is a symbolic link",
       [&] {
         fs::remove(lock);
         fs::create_symlink(outside, lock);
       },
       [&] { fs::remove(lock); }},
      {"live file is a folder",
       [&] {
         fs::rename(live_, base_.path() / "saved");
         fs::create_directory(live_);
       },
       [&] {
         fs::remove(live_);
         fs::rename(base_.path() / "saved", live_);
       }},
      {"enclosing folder cannot be searched",
       [&] { fs::permissions(dir_.parent_path(), fs::perms::none); },
       [&] { fs::permissions(dir_.parent_path(), fs::perms(0700)); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsUnprivileged && ::geteuid() == 0) continue;  // root passes every permission
    fs::remove_all(dir_);
    fs::remove_all(outside);
    PersistentDiagnosticLog log(dir_, 1'000'000, 3);
    const DiagnosticEvent a = event("[Test] a"), b = event("[Test] b"), e = event("[Test] e");
    log.append(a);
    log.append(b);
    log.flush();

    c.breakIt();
    log.append(event("[Test] dropped 1"));
    log.append(event("[Test] dropped 2"));
    log.flush();
    EXPECT_FALSE(fs::exists(outside));
    c.mendIt();
    EXPECT_EQ(readLogEvents(live_), (std::vector<DiagnosticEvent>{a, b}));

    log.append(e);
    log.flush();
    EXPECT_EQ(readLogEvents(live_), (std::vector<DiagnosticEvent>{a, b, e}));
  }
}

TEST_F(PersistentDiagnosticLogTest, AFolderPathThatIsAFileDropsRecords) {
  fs::create_directories(dir_.parent_path());
  writeFile(dir_, "not a folder");
  PersistentDiagnosticLog log(dir_);
  log.append(event("[Test] dropped"));
  log.flush();
  EXPECT_EQ(readWholeFile(dir_), "not a folder");

  fs::remove(dir_);
  log.append(event("[Test] kept"));
  log.flush();
  EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>{event("[Test] kept")});
}

// A write cut short by a full disk or a crash leaves a line without its line
// feed. Whatever byte the cut falls on, the next run's records start on a line
// of their own and every record that was whole before the cut reads back.
TEST_F(PersistentDiagnosticLogTest, EveryRecordSurvivesALogCutAtAnyByte) {
  std::vector<DiagnosticEvent> before;
  for (int i = 0; i < 3; ++i) {
    before.push_back(event("[Test] before=" + std::to_string(i)));
    before.back().metadata = {{"note", "é \"quoted\""}};
  }
  std::string whole;
  std::vector<std::size_t> recordEnds;  // offset just past each record's JSON text
  for (const auto& e : before) {
    whole += encodeDiagnosticEvent(e);
    recordEnds.push_back(whole.size());
    whole += '\n';
  }
  const std::vector<DiagnosticEvent> next = {event("[Test] after=0"), event("[Test] after=1")};

  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    writeFile(live_, whole.substr(0, cut));
    {
      PersistentDiagnosticLog log(dir_);
      for (const auto& e : next) log.append(e);
      log.flush();
    }
    std::vector<DiagnosticEvent> expected;
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (recordEnds[i] <= cut) expected.push_back(before[i]);
    }
    expected.insert(expected.end(), next.begin(), next.end());

    std::vector<DiagnosticEvent> readBack;
    int unreadable = 0;
    const auto lines = readLogLines(live_);
    for (const auto& line : lines) {
      if (auto decoded = decodeDiagnosticEvent(line)) {
        readBack.push_back(*decoded);
      } else {
        ++unreadable;
      }
    }
    ASSERT_EQ(readBack, expected);
    EXPECT_LE(unreadable, 1);  // the torn piece itself, on a line of its own
    if (::testing::Test::HasFailure()) break;
  }
}

// Planted links and items of another user are never written through or
// changed; each is reported once, however many records meet it, and the log
// writes again once it is mended (an archive does not stop the log at all).
TEST(PersistentDiagnosticLogRefusal, LinksAndForeignItemsAreRefusedWithOneWarning) {
  constexpr uint32_t kOtherUser = 65534;
  enum class Plant { folderLink, liveLink, lockLink, archiveLink, foreignFolder, foreignLive };
  struct Case {
    const char* name;
    Plant plant;
    bool logging;  // records still reach the live file
  };
  const Case cases[] = {
      {"folder is a link", Plant::folderLink, false},
      {"live file is a link", Plant::liveLink, false},
      {"lock file is a link", Plant::lockLink, false},
      {"an archive is a link", Plant::archiveLink, true},
      {"folder of another user", Plant::foreignFolder, false},
      {"live file of another user", Plant::foreignLive, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needsRoot = c.plant == Plant::foreignFolder || c.plant == Plant::foreignLive;
    if (needsRoot && ::geteuid() != 0) continue;  // only root can give a file away
    test::TempDir base("rz-log-refusal");
    const fs::path dir = base.path() / "Logs" / "DezodUdividozor";
    const fs::path live = dir / "DezodUdividozor.jsonl";
    const fs::path victimFolder = base.path() / "victim-folder";
    const fs::path victim = base.path() / "victim";
    fs::create_directories(dir);
    fs::create_directory(victimFolder);
    fs::permissions(victimFolder, fs::perms(0755));
    writeFile(victim, "victim\n");
    fs::permissions(victim, fs::perms(0644));

    fs::path refused;
    switch (c.plant) {
      case Plant::folderLink:
        fs::remove(dir);
        fs::create_directory_symlink(victimFolder, dir);
        refused = dir;
        break;
      case Plant::liveLink:
        fs::create_symlink(victim, live);
        refused = live;
        break;
      case Plant::lockLink:
        fs::create_symlink(victim, dir / "DezodUdividozor.lock");
        refused = dir / "DezodUdividozor.lock";
        break;
      case Plant::archiveLink:
        fs::create_symlink(victim, archive(live, 1));
        refused = archive(live, 1);
        break;
      case Plant::foreignFolder:
        fs::permissions(dir, fs::perms(0755));
        ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
        refused = dir;
        break;
      case Plant::foreignLive:
        writeFile(live, "theirs\n");
        fs::permissions(live, fs::perms(0644));
        ASSERT_EQ(::chown(live.c_str(), kOtherUser, kOtherUser), 0);
        refused = live;
        break;
    }

    std::vector<std::string> systemLog;
    platform::SystemLog::setCaptureForTesting(
        [&](const std::string&, const std::string&, platform::SystemLogType type, const std::string& message) {
          if (type == platform::SystemLogType::error) systemLog.push_back(message);
        });
    testing::internal::CaptureStderr();
    const std::vector<DiagnosticEvent> records = {event("[Test] one"), event("[Test] two"), event("[Test] three")};
    {
      PersistentDiagnosticLog log(dir);
      for (const auto& e : records) log.append(e);
      log.flush();
    }
    const std::string standardError = testing::internal::GetCapturedStderr();
    platform::SystemLog::setCaptureForTesting({});

    ASSERT_EQ(systemLog.size(), 1u);
    EXPECT_NE(systemLog[0].find(refused.string()), std::string::npos) << systemLog[0];
    EXPECT_EQ(standardError, systemLog[0] + "\n");

    // Nothing reached through a link or of another user was written or changed.
    EXPECT_EQ(readWholeFile(victim), "victim\n");
    EXPECT_EQ(modeOf(victim), 0644u);
    EXPECT_EQ(modeOf(victimFolder), 0755u);
    EXPECT_TRUE(fs::is_empty(victimFolder));
    if (c.plant == Plant::foreignFolder) {
      EXPECT_EQ(modeOf(dir), 0755u);
    }
    if (c.plant == Plant::foreignLive) {
      EXPECT_EQ(readWholeFile(live), "theirs\n");
      EXPECT_EQ(modeOf(live), 0644u);
    }
    if (c.logging) {
      EXPECT_EQ(readLogEvents(live), records);
    } else if (c.plant != Plant::foreignLive && c.plant != Plant::liveLink) {
      EXPECT_FALSE(fs::exists(live));
    }
  }
}

TEST_F(PersistentDiagnosticLogTest, OldArchivesAreMadeOwnerOnly) {
  fs::create_directories(dir_);
  writeFile(live_, "live\n");
  for (int k : {1, 2, 15}) {
    writeFile(archive(live_, k), "archive\n");
    fs::permissions(archive(live_, k), fs::perms(0644));
  }
  PersistentDiagnosticLog log(dir_);
  log.append(event("[Test] opens the folder"));
  log.flush();
  for (int k : {1, 2, 15}) EXPECT_EQ(modeOf(archive(live_, k)), 0600u) << k;
  EXPECT_EQ(readWholeFile(archive(live_, 1)), "archive\n");
}

// Records gather for the window before the queue writes them; a flush does
// not wait for it, and a log that ends leaves no timer behind to fire into it.
TEST_F(PersistentDiagnosticLogTest, RecordsGatherForTheWindowAndAFlushDoesNotWait) {
  constexpr auto kWindow = std::chrono::milliseconds(25);
  platform::VirtualScheduler scheduler;
  auto queue = std::make_shared<platform::SerialQueue>("diagnostics-file-under-test");
  const std::vector<DiagnosticEvent> records = {event("[Test] a"), event("[Test] b"), event("[Test] c"),
                                                event("[Test] d"), event("[Test] e")};
  {
    PersistentDiagnosticLog log(queue, scheduler, kWindow, dir_);
    log.append(records[0]);
    log.append(records[1]);
    scheduler.advance(kWindow - std::chrono::milliseconds(1));
    queue->drain();
    EXPECT_FALSE(fs::exists(live_)) << "written before the window passed";
    EXPECT_EQ(log.backlogCounter()->load(), 2u);
    scheduler.advance(std::chrono::milliseconds(1));
    queue->drain();
    EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>(records.begin(), records.begin() + 2));
    EXPECT_EQ(log.backlogCounter()->load(), 0u);

    // A flush writes at once; the window it cut short fires no second write
    // of its own, and the next record waits for a window of its own.
    log.append(records[2]);
    log.flush();
    EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>(records.begin(), records.begin() + 3));
    log.append(records[3]);
    scheduler.advance(kWindow / 2);
    queue->drain();
    EXPECT_EQ(readLogEvents(live_).size(), 3u);
    EXPECT_EQ(scheduler.pendingTimers(), 1u) << "the window a flush served is called off";
    scheduler.advance(kWindow);
    queue->drain();
    EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>(records.begin(), records.begin() + 4));

    // Ended inside a window: its end writes the record.
    log.append(records[4]);
  }
  EXPECT_EQ(readLogEvents(live_), records);
  EXPECT_EQ(scheduler.pendingTimers(), 0u) << "a timer outlives the log";
  scheduler.advance(std::chrono::seconds(1));
  queue->drain();
  EXPECT_EQ(readLogEvents(live_), records);
}

// Records whose caller has gathered them already are written on its own
// thread when it asks, with whatever the log gathered before them: neither
// the window nor the log's queue is waited for, a hold's end then arms no
// window, and a window already open is called off rather than writing again.
TEST_F(PersistentDiagnosticLogTest, GatheredRecordsAreWrittenOnTheCallersThreadWhenAsked) {
  constexpr auto kWindow = std::chrono::milliseconds(25);
  platform::VirtualScheduler scheduler;
  auto queue = std::make_shared<platform::SerialQueue>("diagnostics-file-under-test");
  const std::vector<DiagnosticEvent> records = {event("[Test] a"), event("[Test] b"), event("[Test] c"),
                                                event("[Test] d")};
  PersistentDiagnosticLog log(queue, scheduler, kWindow, dir_);
  std::promise<void> release;
  queue->post([gate = release.get_future().share()] { gate.wait(); });

  log.writeGathered();
  EXPECT_FALSE(fs::exists(live_)) << "nothing gathered, nothing written";
  log.append(records[0]);
  EXPECT_EQ(scheduler.pendingTimers(), 1u);
  {
    DiagnosticLogHold hold;
    log.append(records[1]);
    log.append(records[2]);
    log.writeGathered();
    EXPECT_EQ(readLogEvents(live_), std::vector<DiagnosticEvent>(records.begin(), records.begin() + 3))
        << "written while the log's queue is blocked";
    EXPECT_EQ(log.backlogCounter()->load(), 0u);
  }
  EXPECT_EQ(scheduler.pendingTimers(), 0u) << "the open window is called off and the hold's end arms none";

  release.set_value();
  log.append(records[3]);
  scheduler.advance(kWindow);
  queue->drain();
  EXPECT_EQ(readLogEvents(live_), records) << "a later record waits for a window of its own";
}

// A batch that fills up is written at once, without the rest of its window;
// so is one a hold gathered past that size.
TEST_F(PersistentDiagnosticLogTest, AFullBatchDoesNotWaitForItsWindow) {
  platform::VirtualScheduler scheduler;
  auto queue = std::make_shared<platform::SerialQueue>("diagnostics-file-under-test");
  PersistentDiagnosticLog log(queue, scheduler, std::chrono::seconds(1), dir_);
  std::vector<DiagnosticEvent> records;
  const auto appendNext = [&] {
    records.push_back(event("[Test] n=" + std::to_string(records.size())));
    log.append(records.back());
  };
  for (std::size_t i = 0; i + 1 < PersistentDiagnosticLog::kMostRecordsPerWindow; ++i) appendNext();
  queue->drain();
  EXPECT_FALSE(fs::exists(live_)) << "a batch short of full waits for its window";
  appendNext();
  queue->drain();
  EXPECT_EQ(readLogEvents(live_), records);

  {
    DiagnosticLogHold hold;
    for (std::size_t i = 0; i < PersistentDiagnosticLog::kMostRecordsPerWindow + 10; ++i) appendNext();
  }
  queue->drain();
  EXPECT_EQ(readLogEvents(live_), records);
  EXPECT_EQ(scheduler.pendingTimers(), 0u);
}

// Many threads appending through the machine's own window: every record is
// written once, each thread's in the order it made them, and a flush sees
// every record appended before it.
TEST_F(PersistentDiagnosticLogTest, ManyThreadsKeepTheirOrderAndAFlushSeesEveryRecord) {
  constexpr int kThreads = 8;
  constexpr int kEach = 400;
  PersistentDiagnosticLog log(dir_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kEach; ++i) {
        DiagnosticEvent e = event("[Test] thread=" + std::to_string(t) + " seq=" + std::to_string(i));
        e.metadata = {{"thread", std::to_string(t)}, {"seq", std::to_string(i)}};
        log.append(e);
        // Some records cross a window's end, some a flush by another thread.
        if (i % 97 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (t == 0 && i % 150 == 0) log.flush();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  log.flush();
  EXPECT_EQ(log.backlogCounter()->load(), 0u);
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const auto& e : readLogEvents(live_)) {
    const int t = std::stoi(e.metadata.at("thread"));
    EXPECT_EQ(std::stoi(e.metadata.at("seq")), next[t]) << "thread " << t;
    next[t] = std::stoi(e.metadata.at("seq")) + 1;
    ++total;
  }
  EXPECT_EQ(total, kThreads * kEach);
}

// Child side of the two-process test below: appends when the parent asks.
constexpr const char* kWorkerDirectory = "RZ_LOG_WORKER_DIRECTORY";
constexpr const char* kWorkerTag = "RZ_LOG_WORKER_TAG";
constexpr int kWorkerRecords = 1500;
constexpr uint64_t kWorkerMaxBytes = 8192;

TEST(PersistentDiagnosticLogWorker, AppendWhenAsked) {
  const char* directory = std::getenv(kWorkerDirectory);
  const char* tag = std::getenv(kWorkerTag);
  if (!directory || !tag) GTEST_SKIP() << "run by the two-process test";
  fs::path dir(directory);
  // Both writers start together so that their appends and rotations overlap.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir / "go") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  PersistentDiagnosticLog log(dir, kWorkerMaxBytes, 1000);
  for (int i = 0; i < kWorkerRecords; ++i) {
    DiagnosticEvent e = event("[Worker] tag=" + std::string(tag) + " seq=" + std::to_string(i) +
                              " pad=" + std::string(40 + i % 60, 'p'));
    e.metadata = {{"tag", tag}, {"seq", std::to_string(i)}};
    log.append(e);
  }
  log.flush();
}

TEST_F(PersistentDiagnosticLogTest, TwoProcessesNeverSplitInterleaveOrLoseALine) {
  fs::create_directories(dir_);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  std::vector<std::unique_ptr<test::ChildProcess>> children;
  for (const char* tag : {"a", "b"}) {
    children.push_back(std::make_unique<test::ChildProcess>(
        self, std::vector<std::string>{"--gtest_filter=PersistentDiagnosticLogWorker.AppendWhenAsked"},
        std::map<std::string, std::optional<std::string>>{{kWorkerDirectory, dir_.string()},
                                                          {kWorkerTag, std::string(tag)}}));
  }
  writeFile(dir_ / "go", "");
  for (auto& child : children) {
    auto status = child->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << child->standardOutput() << child->standardError();
  }

  std::set<std::pair<std::string, int>> seen;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("DezodUdividozor.jsonl", 0) != 0) continue;
    ++files;
    EXPECT_LE(fs::file_size(entry.path()), kWorkerMaxBytes) << name;
    for (const auto& e : readLogEvents(entry.path())) {
      bool fresh = seen.insert({e.metadata.at("tag"), std::stoi(e.metadata.at("seq"))}).second;
      EXPECT_TRUE(fresh) << "duplicate " << e.message;
    }
  }
  EXPECT_GT(files, 2);  // the writers did rotate
  EXPECT_EQ(seen.size(), 2u * kWorkerRecords);
}

}  // namespace
}  // namespace rz
