// The session transcript history kept between launches: the one load per
// process and what it restores or fails with, the rows saved per channel, a
// load that completes after new entries were remembered, the recording
// store's refusals with their reasons, and the history controls the control
// bubble receives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "coordination/TranscriptPresentation.h"
#include "foundation/captured_diagnostics.h"
#include "platform/main_loop.h"
#include "support/temp_home.h"
#include "ui/controls/BubbleController.h"

namespace rz {
namespace {

using Snapshot = LocalRecordingLog::HistorySnapshot;
using Reason = DevelopmentTranscriptHistoryCaptureReason;
using Disposition = DevelopmentTranscriptHistoryDisposition;
using Controls = BubbleController::HistoryControls;

// A store that keeps rows per channel (newest first, the newest 15) and
// answers a load, with the rows the channel held when the load began, only
// when the test says so.
class FakeHistoryStore final : public TranscriptHistoryStore {
 public:
  // Reading a channel with operator[] also creates it, so a check that the map is empty has to
  // come before any such read.
  std::map<std::string, std::vector<Snapshot>> rows;
  // Each entry pairs the rows as they stood when the load began with the completion that awaits
  // them. Tests may replace the rows to imitate a store that read later.
  std::vector<std::pair<std::vector<Snapshot>, Completion>> pendingLoads;
  std::vector<std::string> savedChannels;

  void loadHistory(const std::string& channel, Completion completion) override {
    // Copies the rows now rather than at the answer, so rows saved in between are absent from it,
    // as with a store that had already read its file.
    pendingLoads.emplace_back(rows[channel], std::move(completion));
  }
  void saveHistory(const Snapshot& snapshot, const std::string& channel) override {
    savedChannels.push_back(channel);
    auto& channelRows = rows[channel];
    // Inserting at the front keeps the newest first, so cutting the list at 15 drops the oldest.
    channelRows.insert(channelRows.begin(), snapshot);
    if (channelRows.size() > 15) channelRows.resize(15);
  }
  // Answers the oldest waiting load and needs at least one to be pending. The entry is moved out
  // and erased before the completion runs, so a completion that began another load would find the
  // queue in order.
  void answer() {
    auto [loaded, completion] = std::move(pendingLoads.front());
    pendingLoads.erase(pendingLoads.begin());
    completion(loaded, nullptr);
  }
  // Takes the oldest load off the queue as answer() does, but completes it with no rows and an
  // exception. A null exception pointer is what marks success.
  void fail() {
    auto [loaded, completion] = std::move(pendingLoads.front());
    pendingLoads.erase(pendingLoads.begin());
    completion({}, std::make_exception_ptr(
                       LocalRecordingLogFailure(LocalRecordingLogFailure::Kind::storage, "database_corrupt")));
  }
};

struct HistoryWorld {
  test::CapturedDiagnostics diagnostics;
  std::shared_ptr<BubbleController> bubble = std::make_shared<BubbleController>(true, std::chrono::seconds(10), platform::systemScheduler(),
                                                                                platform::MainLoop::shared());
  // Initialised through make(), which reads bubble, so bubble must stay declared above it. Being
  // last, the presentation is also destroyed before the bubble and the captured diagnostics.
  std::unique_ptr<TranscriptPresentation> presentation = make();

  std::unique_ptr<TranscriptPresentation> make() {
    return std::make_unique<TranscriptPresentation>(
        DictationController::make(platform::Runtime::scheduler(), platform::MainLoop::shared(), {}), DevelopmentStreamingBubbleLabConfiguration::startConfiguration(),
        platform::systemClock(), bubble);
  }
  // Gives the texts in the order of the history, newest first, which lets a test compare content
  // and order at once.
  std::vector<std::string> transcripts() const {
    std::vector<std::string> texts;
    for (const auto& entry : presentation->history().entries) texts.push_back(entry.transcript);
    return texts;
  }
  std::vector<std::string> historyLines() { return diagnostics.messages("[TranscriptHistory]"); }
};

// The defaults are words the history accepts, so a test spells out only the field it wants to be
// odd.
Snapshot row(const std::string& id, const std::string& text, const std::string& reason = "completed",
             const std::string& disposition = "insertable") {
  return {id, text, reason, disposition};
}

TEST(TranscriptHistoryPersistence, RestoresValidRowsAndLogsTheCount) {
  struct Case {
    const char* name;
    std::vector<Snapshot> stored;
    std::vector<std::string> restored;
    Controls controls;
  };
  // The last case stores six rows and keeps two. "exploded" and "maybe" are unknown words, the
  // text of d is blank, and the second a repeats an id already taken, so the first row with an id
  // wins.
  const std::vector<Case> cases = {
      {"empty history", {}, {}, {0, std::nullopt, false, false}},
      {"rows newest first", {row("a", "newest"), row("b", "older", "closed", "incomplete_recording")},
       {"newest", "older"}, {2, std::nullopt, true, false}},
      {"unknown words, blank texts and repeated ids are skipped",
       {row("a", "kept"), row("b", "odd reason", "exploded"), row("c", "odd disposition", "completed", "maybe"),
        row("d", "   "), row("a", "same id again"), row("e", "also kept", "outside_interaction",
                                                        "quarantined_feedback_continuation")},
       {"kept", "also kept"}, {2, std::nullopt, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryWorld world;
    FakeHistoryStore store;
    store.rows["beta"] = c.stored;
    world.presentation->startHistoryPersistence(store, "beta");
    EXPECT_TRUE(world.transcripts().empty()) << "nothing arrives before the store answers";
    store.answer();
    EXPECT_EQ(world.transcripts(), c.restored);
    EXPECT_EQ(world.bubble->developmentTranscriptHistory(), c.controls);
    // The count is of the rows restored, not of those stored: the last case logs 2 although the
    // store returned 6.
    EXPECT_EQ(world.historyLines(),
              std::vector<std::string>{"[TranscriptHistory] action=restored count=" +
                                       std::to_string(c.restored.size()) + " storage=encrypted_local"});
  }
}

TEST(TranscriptHistoryPersistence, AFailedLoadKeepsTheSessionsEntriesAndIsNotRetried) {
  HistoryWorld world;
  FakeHistoryStore store;
  const auto task = world.presentation->startHistoryPersistence(store, "beta");
  // Remembered while the load is still pending, so the failure that follows has something it could
  // wrongly clear.
  ASSERT_TRUE(world.presentation->rememberHistoryEntry("said during the load", Reason::completed,
                                                       Disposition::insertable));
  store.fail();
  EXPECT_EQ(world.transcripts(), std::vector<std::string>{"said during the load"});
  const auto events = world.diagnostics.events("[TranscriptHistory]");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[TranscriptHistory] action=restore_failed storage=encrypted_local");
  EXPECT_EQ(events[0].level, DiagnosticLevel::error);

  // A repeated start hands back the first task even after its failure. fail() emptied the queue,
  // so a second load would show up there.
  EXPECT_EQ(world.presentation->startHistoryPersistence(store, "beta"), task);
  EXPECT_TRUE(store.pendingLoads.empty()) << "one load per process";
}

// The recording log's folder owner key, as the running helper uses it.
class FolderKey final : public LocalRecordingLog::KeyProvider {
 public:
  // Looks the folder up when the key is asked for, not when the provider is made, so it follows
  // the home folder in force at that time.
  LocalRecordingLog::Key ownerKey() override { return LocalRecordingLog::ownerKey(true, LocalRecordingLog::directory()); }
};

// Drops the reports, for tests that judge the log only by the rows it gives back.
class NoHealth final : public LocalRecordingLog::HealthSink {
 public:
  void health(std::string_view) override {}
  void failed(std::string_view, const std::exception&) override {}
};

// What the store reports of its refusals, with the words it gives them.
class RecordedHealth final : public LocalRecordingLog::HealthSink {
 public:
  void health(std::string_view) override {}
  void failed(std::string_view operation, const std::exception& error) override {
    // The lock, shared with recorded(), lets a report arrive on another thread while the test
    // reads the list.
    std::lock_guard guard(mutex);
    // Stores the words taken from the error instead of the error itself, whose reference need not
    // outlive this call.
    failures.emplace_back(std::string(operation), failureMetadata(error));
  }
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> recorded() {
    // The copy is made while the lock is held, so the caller can go through it without one.
    std::lock_guard guard(mutex);
    return failures;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> failures;
};

// Two logs on one folder stand for two launches. The first is flushed and destroyed before the
// second opens, so whatever the second returns has come from disk and not from memory.
TEST(TranscriptHistoryPersistence, TheRecordingLogKeepsTheNewestRowsAcrossARestart) {
  std::vector<std::string> said;
  {
    // A log of this test's own: the process's shared one may belong to the
    // home folder of a test that ran before.
    LocalRecordingLog first(LocalRecordingLog::directory(), LocalRecordingLog::kMaximumPending,
                            LocalRecordingLog::kMaximumDetail, LocalRecordingLog::kRetentionSeconds,
                            std::make_shared<FolderKey>(), std::make_shared<NoHealth>());
    // Declared after the log, so it is destroyed before it: the presentation keeps a pointer to
    // its store and must not outlive it.
    HistoryWorld world;
    world.presentation->startHistoryPersistence(first, "beta");
    platform::MainLoop::shared().runUntilIdle();
    // Flushing finishes the log's own work, and the run of the main loop after it delivers what
    // that work posted there. Both are needed before the result can be checked.
    first.flush();
    platform::MainLoop::shared().runUntilIdle();
    EXPECT_EQ(world.historyLines(),
              std::vector<std::string>{"[TranscriptHistory] action=restored count=0 storage=encrypted_local"});
    // Seventeen entries are two more than a channel keeps. The reasons alternate, odd numbers
    // being closed, so a restored row can be matched to its own reason.
    for (int i = 0; i < 17; ++i) {
      said.push_back("dictation " + std::to_string(i));
      ASSERT_TRUE(world.presentation->rememberHistoryEntry(said.back(), i % 2 ? Reason::closed : Reason::completed,
                                                           Disposition::insertable));
    }
    // Makes sure the rows are written before the scope ends and the next log opens the folder.
    first.flush();
  }
  // The next launch: a new log on the same folder, a new presentation.
  LocalRecordingLog relaunched(LocalRecordingLog::directory(), LocalRecordingLog::kMaximumPending,
                               LocalRecordingLog::kMaximumDetail, LocalRecordingLog::kRetentionSeconds,
                               std::make_shared<FolderKey>(), std::make_shared<NoHealth>());
  HistoryWorld world;
  world.presentation->startHistoryPersistence(relaunched, "beta");
  relaunched.flush();
  platform::MainLoop::shared().runUntilIdle();
  // Read backwards, the fifteen run from "dictation 16" down to "dictation 2", so the two oldest,
  // 0 and 1, are gone.
  std::vector<std::string> expected(said.rbegin(), said.rbegin() + 15);
  ASSERT_EQ(world.transcripts(), expected) << "the newest 15, newest first";
  // Entry 1 is "dictation 15", an odd one and so closed, which shows that the reason survives
  // along with the text.
  EXPECT_EQ(world.presentation->history().entries[1].reason, Reason::closed);
  EXPECT_EQ(world.historyLines(),
            std::vector<std::string>{"[TranscriptHistory] action=restored count=15 storage=encrypted_local"});

  // Uses the same log and folder as before, so only the channel name can account for the empty
  // result.
  HistoryWorld otherChannel;
  otherChannel.presentation->startHistoryPersistence(relaunched, "release");
  relaunched.flush();
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(otherChannel.transcripts().empty());
}

// The owner key of one folder.
class KeyOf final : public LocalRecordingLog::KeyProvider {
 public:
  // Bound to the folder given here, since every case below has a recording folder of its own
  // instead of the shared directory.
  explicit KeyOf(std::filesystem::path folder) : folder_(std::move(folder)) {}
  LocalRecordingLog::Key ownerKey() override { return LocalRecordingLog::ownerKey(true, folder_); }

 private:
  std::filesystem::path folder_;
};

// Each case plants one obstacle before the log is made, then expects two reports: a plain failure
// from the presentation, and one with the precise reason from the store's health sink.
TEST(TranscriptHistoryPersistence, EachRefusalOfTheRecordingStoreIsLoggedWithItsReason) {
  namespace fs = std::filesystem;
  auto makeFile = [](const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    // Zero bytes still creates an empty file.
    std::ofstream(path) << std::string(bytes, 'k');
  };
  const struct {
    const char* name;
    // Lays out `folder` (the recording folder) and what stands around it.
    std::function<void(const fs::path& base, const fs::path& folder)> plant;
    const char* reason;
    bool needsRoot;
  } rows[] = {
      {"the recording folder a link",
       [](const fs::path& base, const fs::path& folder) {
         fs::create_directories(base / "elsewhere");
         // Only the parent is created, because the folder's own name must stay free for the link.
         fs::create_directories(folder.parent_path());
         fs::create_directory_symlink(base / "elsewhere", folder);
       },
       "directory_unsafe", false},
      {"a folder on the way a link",
       [](const fs::path& base, const fs::path& folder) {
         // The target holds a real folder of the same final name, so the whole path resolves and
         // its last part is no link. Only looking at the parents reveals this case.
         fs::create_directories(base / "elsewhere" / folder.filename());
         fs::create_directories(folder.parent_path().parent_path());
         fs::create_directory_symlink(base / "elsewhere", folder.parent_path());
       },
       "directory_unsafe", false},
      {"the key a link",
       [&](const fs::path& base, const fs::path& folder) {
         fs::create_directories(folder);
         // The link leads to a file that exists and has 32 bytes, so the refusal is about the link
         // and not about a missing key.
         makeFile(base / "elsewhere" / "key", 32);
         fs::create_symlink(base / "elsewhere" / "key", folder / "recording.key");
       },
       "key_link", false},
      {"the database a link",
       [&](const fs::path& base, const fs::path& folder) {
         (void)LocalRecordingLog::ownerKey(true, folder);
         // An empty file counts as a valid new database for SQLite, so its content gives no reason
         // to refuse it; the link has to.
         makeFile(base / "elsewhere" / "db", 0);
         fs::create_symlink(base / "elsewhere" / "db", folder / "recordings.sqlite3");
       },
       "database_unopenable", false},
      {"another user's folder",
       [](const fs::path&, const fs::path& folder) {
         fs::create_directories(folder);
         // A failed assertion here leaves only this lambda. The test is marked as failed, but the
         // case goes on.
         ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
       },
       "directory_foreign_owner", true},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needsRoot && ::geteuid() != 0) continue;  // only root can give a folder away
    // The counter gives each case a fresh base folder, so nothing planted for one is seen by
    // another.
    const fs::path base = test::currentHome() / ("case" + std::to_string(n++));
    // Two levels below the base, so a case can turn either the folder itself or its parent into a
    // link.
    const fs::path folder = base / "LocalRecordings" / "Current";
    // Must come before the log is constructed, so that the log meets the obstacle from the start.
    row.plant(base, folder);
    auto health = std::make_shared<RecordedHealth>();
    LocalRecordingLog log(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                          LocalRecordingLog::kRetentionSeconds, std::make_shared<KeyOf>(folder), health);
    HistoryWorld world;
    world.presentation->startHistoryPersistence(log, "beta");
    log.flush();
    platform::MainLoop::shared().runUntilIdle();
    const auto events = world.diagnostics.events("[TranscriptHistory]");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "[TranscriptHistory] action=restore_failed storage=encrypted_local");
    EXPECT_EQ(events[0].level, DiagnosticLevel::error);
    // The presentation's event carries no detail; the reason is found only in the health report
    // checked below.
    EXPECT_TRUE(events[0].metadata.empty());
    // Why is the store's to tell, in its own words.
    const auto failures = health->recorded();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].first, "history_load");
    // The five cases agree on the failure and error words, so the reason alone tells them apart.
    EXPECT_EQ(failures[0].second, (std::map<std::string, std::string>{
                                      {"failure", "unsafePath"}, {"reason", row.reason}, {"error", "rejected"}}));
    // Nothing was made behind a link.
    if (fs::exists(base / "elsewhere")) {
      for (const auto& entry : fs::recursive_directory_iterator(base / "elsewhere")) {
        const auto name = entry.path().filename().string();
        // These are the names the cases plant themselves. A key or database created through a link
        // would be called recording.key or recordings.sqlite3 and fail here.
        EXPECT_TRUE(name == "key" || name == "db" || name == "Current") << entry.path();
      }
    }
  }
}

TEST(TranscriptHistoryPersistence, ALoadRacingNewEntriesMergesThem) {
  HistoryWorld world;
  FakeHistoryStore store;
  // Filled newest first, so "stored 0" is the newest row and "stored 14" the oldest.
  for (int i = 0; i < 15; ++i) store.rows["beta"].push_back(row("stored-" + std::to_string(i), "stored " + std::to_string(i)));
  world.presentation->startHistoryPersistence(store, "beta");

  ASSERT_TRUE(world.presentation->rememberHistoryEntry("first new", Reason::completed, Disposition::insertable));
  ASSERT_TRUE(world.presentation->rememberHistoryEntry("second new", Reason::closed, Disposition::incompleteRecording));
  // The load read the store before the new rows were saved.
  store.answer();
  ASSERT_EQ(store.rows["beta"].size(), 15u);

  const auto texts = world.transcripts();
  ASSERT_EQ(texts.size(), DevelopmentTranscriptHistory::kMaximumEntries);
  EXPECT_EQ(texts[0], "second new");
  EXPECT_EQ(texts[1], "first new");
  EXPECT_EQ(texts[2], "stored 0");
  // The two new entries take the first places and leave 13 of the 15, filled by "stored 0" to
  // "stored 12". Rows 13 and 14 are dropped.
  EXPECT_EQ(texts[14], "stored 12") << "the oldest stored rows fall off";
  EXPECT_EQ(world.historyLines().back(), "[TranscriptHistory] action=restored count=15 storage=encrypted_local");
}

TEST(TranscriptHistoryPersistence, AnEntryBothRememberedAndLoadedAppearsOnce) {
  HistoryWorld world;
  FakeHistoryStore store;
  store.rows["beta"] = {row("old", "stored before launch")};
  world.presentation->startHistoryPersistence(store, "beta");
  ASSERT_TRUE(world.presentation->rememberHistoryEntry("new", Reason::completed, Disposition::insertable));
  // The store's answer already holds the new row.
  store.pendingLoads.front().first = store.rows["beta"];
  store.answer();
  EXPECT_EQ(world.transcripts(), (std::vector<std::string>{"new", "stored before launch"}));
}

TEST(TranscriptHistoryPersistence, SavedRowsAndChannelsStayApart) {
  HistoryWorld world;
  FakeHistoryStore store;
  // This entry is not saved later either: once a store is attached, the channel holds only what
  // was remembered afterwards.
  ASSERT_TRUE(world.presentation->rememberHistoryEntry("before any store", Reason::completed, Disposition::insertable));
  EXPECT_TRUE(store.rows.empty()) << "without a store entries live in memory only";

  world.presentation->startHistoryPersistence(store, "beta");
  store.answer();
  ASSERT_TRUE(world.presentation->rememberHistoryEntry("closed early", Reason::closed, Disposition::incompleteRecording));
  // Blank text is refused with false, and persisting an absent entry does nothing. The single row
  // and single saved channel checked below confirm that neither reached the store.
  EXPECT_FALSE(world.presentation->rememberHistoryEntry("  ", Reason::closed, Disposition::insertable));
  world.presentation->persistHistoryEntry(std::nullopt);
  ASSERT_EQ(store.rows["beta"].size(), 1u);
  const auto& saved = store.rows["beta"][0];
  // The id is made by the presentation, so it is read back from the newest entry. The reason and
  // disposition are stored as words, the same ones a load has to recognise.
  EXPECT_EQ(saved, row(world.presentation->history().entries.front().id, "closed early", "closed",
                       "incomplete_recording"));
  EXPECT_EQ(store.savedChannels, std::vector<std::string>{"beta"});

  // A later process on another channel sees none of it; one on the same
  // channel gets it back.
  HistoryWorld other;
  other.presentation->startHistoryPersistence(store, "release");
  // The earlier load has been answered, so the one at the front of the queue is this
  // presentation's.
  store.answer();
  EXPECT_TRUE(other.transcripts().empty());
  HistoryWorld same;
  same.presentation->startHistoryPersistence(store, "beta");
  store.answer();
  EXPECT_EQ(same.transcripts(), std::vector<std::string>{"closed early"});
}

TEST(TranscriptHistoryPersistence, ASecondStartKeepsTheFirstStoreAndChannel) {
  HistoryWorld world;
  FakeHistoryStore first, second;
  const auto task = world.presentation->startHistoryPersistence(first, "beta");
  // The second store and channel are ignored without an error: the caller gets the first task
  // back, and the second store is never asked to load.
  EXPECT_EQ(world.presentation->startHistoryPersistence(second, "release"), task);
  EXPECT_EQ(world.presentation->historyStore(), &first);
  EXPECT_EQ(world.presentation->historyChannel(), "beta");
  EXPECT_TRUE(second.pendingLoads.empty());
}

TEST(TranscriptHistoryPersistence, APresentationGoneBeforeTheAnswerDropsTheRows) {
  HistoryWorld world;
  FakeHistoryStore store;
  store.rows["beta"] = {row("a", "stored")};
  world.presentation->startHistoryPersistence(store, "beta");
  // Destroys the presentation while the store still holds its completion. Running that completion
  // must then neither touch the lost object nor log a restore.
  world.presentation.reset();
  store.answer();
  EXPECT_TRUE(world.historyLines().empty());
}

TEST(TranscriptHistoryPersistence, ControlsByPageAndVisibility) {
  struct Case {
    const char* name;
    int olderSteps;  // from the live page
    bool visible;
    Controls controls;
  };
  // Controls hold the entry count, the position, and whether an older and a newer page exist. With
  // three entries, position 0 is the live page, 1 is "three" and 3 is "one", where nothing older
  // remains. While hidden, the position is absent but the two directions still follow the
  // selection.
  const std::vector<Case> cases = {
      {"live page, hidden", 0, false, {3, std::nullopt, true, false}},
      {"live page, shown", 0, true, {3, 0, true, false}},
      {"newest entry, shown", 1, true, {3, 1, true, true}},
      {"oldest entry, shown", 3, true, {3, 3, false, true}},
      {"entry selected while hidden gives no position", 2, false, {3, std::nullopt, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryWorld world;
    for (const char* text : {"one", "two", "three"}) {
      ASSERT_TRUE(world.presentation->rememberHistoryEntry(text, Reason::completed, Disposition::insertable));
    }
    for (int i = 0; i < c.olderSteps; ++i) {
      // Moves the history directly and not through the presentation, so the controls are brought
      // up to date by the explicit refresh below.
      world.presentation->history().navigate(DevelopmentTranscriptHistoryNavigationDirection::older);
    }
    world.presentation->setHistoryVisible(c.visible);
    world.presentation->refreshHistoryPresentation();
    EXPECT_EQ(world.bubble->developmentTranscriptHistory(), c.controls);
  }
}

}  // namespace
}  // namespace rz
