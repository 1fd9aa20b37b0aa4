// The encrypted recording log: events sealed, stored and read back page by
// page; admission against the in-memory budget; retention and the detail
// budget on the virtual clock; cut-offs and incomplete markers; and what a
// reader is told when evidence was lost or cannot be opened.
#include <gtest/gtest.h>

#include <fstream>

#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "recordinglog/RecordJSON.h"
#include "recordinglog/recording_log_fixture.h"
#include "support/handed_time.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::event;
using test::LogWorld;
using Kind = LocalRecordingLogFailure::Kind;

// Both identifiers have the form of a UUID, so each recording gets a marker file of its own, named
// incomplete- and the identifier. An identifier in another form is marked through incomplete-all
// and then affects every recording.
constexpr const char* kA = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e01";
constexpr const char* kB = "7a2c9d14-5e6f-4b3a-8c1d-2e9f0a7b6c02";
constexpr double kDay = 86400;

// A UUID's text is 36 characters, and the buffer holds one more for the terminator. The number is
// padded to the last twelve digits, so 7 ends in 000000000007 and each non-negative n gives a
// distinct, well-formed identifier.
std::string uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// Keeps the order of the page, so comparing the result checks the order of the events as well as
// which ones are present.
std::vector<int64_t> sequences(const std::vector<LocalRecordingLog::Entry>& entries) {
  std::vector<int64_t> out;
  for (const auto& entry : entries) out.push_back(entry.event.sequence);
  return out;
}

// Seconds since 2001 of a wall-clock instant.
double referenceSeconds(platform::WallTime at) {
  // Event timestamps count from 2001 while the wall clock counts from 1970, so the offset is taken
  // off. For the instant 1800000000 used below this gives 821692800.
  return std::chrono::duration<double>(at.time_since_epoch()).count() -
         static_cast<double>(platform::kReferenceDateOffsetSeconds);
}

TEST(RecordingLog, EventsAreSealedStoredInTheirRowsAndReadBack) {
  // Declared before the world, so it is destroyed after it: the log ends while the virtual clock
  // it runs on still stands.
  test::HandedVirtualTime time;
  // 100 seconds after the first event's own time (7.25e8 since 2001 is 1703307200 since 1970), so
  // the seven-day retention that runs with the first write has nothing to expire here.
  time.scheduler().setWallTime(std::chrono::system_clock::time_point(std::chrono::seconds(1703307300)));
  LogWorld world;
  const auto first = event(kA, 1, "display", {{"text", "private words"}, {"trace_status", "settled"}}, 7.25e8);
  const auto second = event(kA, 2, "completion", {{"text", "the whole dictation"}}, 7.25e8 + 1.5);
  const auto third = event(kA, 3, "delivery_outcome", {{"trace_status", "pending"}}, 7.25e8 + 2);
  for (const auto& e : {first, second, third}) world.log->append(e);
  world.log->flush();

  const auto entries = world.log->page(kA, 0, 64);
  ASSERT_EQ(entries.size(), 3u);
  // The whole entry is compared here, not only its event; the two after it compare the event
  // alone.
  EXPECT_EQ(entries[0], (LocalRecordingLog::Entry{first, false, std::nullopt}));
  EXPECT_EQ(entries[1].event, second);
  EXPECT_EQ(entries[2].event, third);
  EXPECT_FALSE(world.log->hasIncompleteEvidence(kA));
  EXPECT_TRUE(world.health->words().empty()) << "a stored event sends no word";

  auto raw = world.raw();
  // Times are stored since 1970, though the events carry them since 2001. A display row is not
  // final, a completion and a delivery outcome are. The settled row is not pending, while the
  // completion, which has no trace_status at all, is stored as pending. 28 bytes is the least a
  // payload may have: one cut to 27 is refused for its size further down.
  EXPECT_EQ(raw.rows("SELECT recording, sequence, time, final, pending, length(payload) >= 28 FROM events "
                     "ORDER BY sequence"),
            (std::vector<std::vector<std::string>>{{kA, "1", "1703307200.0", "0", "0", "1"},
                                                   {kA, "2", "1703307201.5", "1", "1", "1"},
                                                   {kA, "3", "1703307202.0", "1", "1", "1"}}));
  const auto payload = raw.blob("SELECT payload FROM events WHERE sequence=1");
  EXPECT_EQ(payload.find("private words"), std::string::npos) << "the text is sealed";
  // Opening the stored bytes with the fixture's key and decoding them gives the event back, so the
  // payload is the encoded event sealed under that key with nothing wrapped around it.
  EXPECT_EQ(decodeEvent(platform::aesGCMOpen(world.keys->key, payload)), first);
  EXPECT_EQ(raw.rows("SELECT id, failures, dropped FROM health"),
            (std::vector<std::vector<std::string>>{{"1", "0", "0"}}));
  EXPECT_TRUE(raw.rows("SELECT * FROM cutoffs").empty());
  // Only the owner may read or write the file.
  EXPECT_EQ(test::modeOf(world.database()), 0600u);
  EXPECT_FALSE(fs::exists(world.folder / (std::string("incomplete-") + kA))) << "the write's marker is cleared";
}

// The cursor is exclusive: a page starts at the first sequence above it. The limit is clamped to
// the range 1 to 64.
TEST(RecordingLog, PagesFollowTheCursorAndTheirLimitIsClamped) {
  LogWorld world;
  // 70 events are more than the largest page, so a limit above 64 can be seen to be cut down.
  for (int i = 1; i <= 70; ++i) world.log->append(event(kA, i));
  world.log->append(event(kB, 5));
  world.log->flush();
  struct Case {
    int64_t after;
    int64_t limit;
    std::vector<int64_t> expected;
  };
  // Limits of 0 and -3 both give one event. After 68 only two events are left for a limit of 10,
  // and after 70 there are none, which is an empty page and no error. The list beside the limit of
  // 500 is not compared; the loop checks that page by its size and its two ends.
  const std::vector<Case> cases = {
      {0, 0, {1}},       {0, -3, {1}},       {10, 3, {11, 12, 13}},
      {68, 10, {69, 70}}, {70, 10, {}},       {0, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.after << " limit " << c.limit);
    const auto page = world.log->page(kA, c.after, c.limit);
    if (c.limit == 500) {
      ASSERT_EQ(page.size(), 64u);
      EXPECT_EQ(page.front().event.sequence, 1);
      EXPECT_EQ(page.back().event.sequence, 64);
    } else {
      EXPECT_EQ(sequences(page), c.expected);
    }
  }
  EXPECT_EQ(sequences(world.log->page(kB, 0, 64)), std::vector<int64_t>{5}) << "recordings stay apart";
}

// Waits in real time for the log's queue to get somewhere on its own (a
// flush would commit the open batch itself).
bool eventually(const std::function<bool()>& done) {
  // The steady clock is used because the tests hold the scheduler's time still, and the log's
  // queue works in real time. The condition is tried before the deadline is looked at, so one that
  // already holds returns at once, and one that never comes true fails after 20 seconds instead of
  // hanging.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Counts rows by reading the database file directly rather than through the log. A page would
// commit the open batch and so change what is being measured. Until the first write there may be
// no file, which counts as no events.
int64_t storedEvents(const LogWorld& world) {
  if (!fs::exists(world.database())) return 0;
  const auto rows = world.raw().rows("SELECT COUNT(*) FROM events");
  return rows.empty() ? 0 : std::stoll(rows[0][0]);
}

TEST(RecordingLog, ABatchCommitsFiveSecondsAfterItsFirstEventOrWhenFull) {
  test::HandedVirtualTime time;
  LogWorld world;
  const auto markerOf = [&](const char* recording) { return world.folder / (std::string("incomplete-") + recording); };
  world.log->append(event(kA, 1));
  world.log->append(event(kA, 2));
  // An append only hands the event over, so the test waits until the queue has opened the batch
  // and armed its timer. Advancing the clock earlier would leave the timer to start from the later
  // time. One timer for two events shows that the second did not arm its own.
  ASSERT_TRUE(eventually([&] { return time.scheduler().pendingTimers() == 1; }));
  EXPECT_TRUE(fs::exists(markerOf(kA))) << "the marker stands while the batch is open";
  EXPECT_EQ(storedEvents(world), 0);
  // 4,999 and then 1 millisecond make exactly the five seconds, which pins the limit from both
  // sides.
  time.scheduler().advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(storedEvents(world), 0);
  time.scheduler().advance(std::chrono::milliseconds(1));
  // The timer fires in virtual time but the commit is done by the queue in real time, so its
  // result has to be waited for.
  ASSERT_TRUE(eventually([&] { return storedEvents(world) == 2 && !fs::exists(markerOf(kA)); }))
      << "both events commit together and the marker goes";

  // The virtual clock does not move here, so only the batch's size can commit it. The two rows of
  // the first recording and these 256 make 258.
  for (int i = 1; i <= 256; ++i) world.log->append(event(kB, i));
  ASSERT_TRUE(eventually([&] { return storedEvents(world) == 258 && !fs::exists(markerOf(kB)); }))
      << "256 events commit without waiting";
  // One event more starts a new batch, which stays open because neither its timer nor its size can
  // end it. The marker shows that the queue has taken the event, while the row count stays at 258
  // until a reader asks.
  world.log->append(event(kB, 257));
  ASSERT_TRUE(eventually([&] { return fs::exists(markerOf(kB)); }));
  EXPECT_EQ(storedEvents(world), 258);
  EXPECT_EQ(sequences(world.log->page(kB, 256, 64)), (std::vector<int64_t>{257})) << "a reader commits the batch";
  EXPECT_FALSE(fs::exists(markerOf(kB)));
  EXPECT_TRUE(world.health->words().empty());
}

// Once a recording's marker stands for the open batch, its next events wait
// for that batch's commit instead of waking the queue. Whatever ends the
// batch (a reader, a flush, its timer, the log's end), every event written
// before is stored, in the order written, the marker stands until then and
// goes with the commit, and the next event opens a batch of its own at once;
// events of other recordings written between keep their place.
TEST(RecordingLog, EventsWaitingForTheOpenBatchAreStoredInOrderByWhateverEndsIt) {
  // Each case ends the open batch in one way only. The callback gets both the clock and the world,
  // since the timer case needs the first and the others need the second.
  struct Case {
    const char* name;
    std::function<void(test::HandedVirtualTime&, LogWorld&)> end;
  };
  const std::vector<Case> cases = {
      {"a page", [](auto&, LogWorld& w) { EXPECT_EQ(w.log->page(kA, 0, 64).size(), 3u); }},
      {"the question of completeness", [](auto&, LogWorld& w) { EXPECT_FALSE(w.log->hasIncompleteEvidence(kA)); }},
      {"a flush", [](auto&, LogWorld& w) { w.log->flush(); }},
      {"the batch's timer", [](test::HandedVirtualTime& t, auto&) { t.scheduler().advance(std::chrono::seconds(5)); }},
      {"the log's end", [](auto&, LogWorld& w) { w.log.reset(); }},
  };
  using Rows = std::vector<std::vector<std::string>>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HandedVirtualTime time;
    LogWorld world;
    const auto markerOf = [&](const char* recording) {
      return world.folder / (std::string("incomplete-") + recording);
    };
    // The rowid grows with each insert, so this order is the order of writing. Ordering by
    // sequence would hide events that were stored out of turn.
    const auto stored = [&] { return world.raw().rows("SELECT recording, sequence FROM events ORDER BY rowid"); };
    world.log->append(event(kA, 1));
    // Waiting for the timer makes sure that the first event has opened the batch and set its
    // marker. Only then do the two appends below take the path of events that wait for an open
    // batch.
    ASSERT_TRUE(eventually([&] { return time.scheduler().pendingTimers() == 1; }));
    world.log->append(event(kA, 2));
    world.log->append(event(kA, 3));
    EXPECT_TRUE(fs::exists(markerOf(kA))) << "the marker stands while its events wait";
    EXPECT_EQ(storedEvents(world), 0);

    c.end(time, world);
    // The timer's commit may still be running when its callback returns, so all cases are waited
    // for in the same way. The rows are read from the file, which also works when the log itself
    // is gone.
    ASSERT_TRUE(eventually([&] { return storedEvents(world) == 3; }));
    EXPECT_EQ(stored(), (Rows{{kA, "1"}, {kA, "2"}, {kA, "3"}}));
    EXPECT_TRUE(eventually([&] { return !fs::exists(markerOf(kA)); }));
    // The case that ends the log has nothing left to append to, so the second half is skipped for
    // it.
    if (!world.log) continue;

    world.log->append(event(kA, 4));
    EXPECT_TRUE(eventually([&] { return fs::exists(markerOf(kA)); })) << "the next batch opens at once";
    for (const auto& [recording, sequence] :
         std::vector<std::pair<const char*, int>>{{kA, 5}, {kB, 1}, {kA, 6}, {kB, 2}, {kA, 7}})
      world.log->append(event(recording, sequence));
    // Asking for one recording commits the whole batch, the other recording's events included.
    // That is why the check below finds all nine rows, with the two recordings interleaved as they
    // were written.
    EXPECT_EQ(sequences(world.log->page(kA, 3, 64)), (std::vector<int64_t>{4, 5, 6, 7}));
    EXPECT_EQ(stored(), (Rows{{kA, "1"}, {kA, "2"}, {kA, "3"}, {kA, "4"}, {kA, "5"}, {kB, "1"}, {kA, "6"},
                              {kB, "2"}, {kA, "7"}}));
    EXPECT_EQ(world.log->failures(), 0);
    EXPECT_TRUE(world.health->words().empty());
  }
}

// Producers write whole bursts while the queue is busy; each burst reaches
// the batch in the order it was written, none is lost, a burst crossing the
// batch's 256 items commits as it fills, and a reader asking right after the
// last write sees it.
TEST(RecordingLog, EventsWrittenInBurstsFromManyThreadsKeepTheirOrder) {
  const struct {
    std::string name;
    bool queueHeld;  // the first write waits for the key while the bursts pile up
  } cases[] = {{"the queue free", false}, {"the queue held", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWorld world;
    // Holding the first key request stalls the queue, so in that case the producers' events gather
    // behind it.
    world.keys->holdFirst = c.queueHeld;
    // 360 events in all cross the batch limit of 256 once, and 90 per producer are more than one
    // page of 64, so reading a producer back needs the cursor too.
    constexpr int kProducers = 4, kEach = 90;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kEach; ++i) world.log->append(event(uuid(p), i));
      });
    }
    for (auto& producer : producers) producer.join();
    // Released only after all producers are joined, so in the held case all 360 events have been
    // appended before the key arrives.
    world.keys->released.release();
    for (int p = 0; p < kProducers; ++p) {
      std::vector<int64_t> expected(kEach);
      std::iota(expected.begin(), expected.end(), 1);
      std::vector<int64_t> read;
      // Reads until a page comes back empty, each time from the last sequence seen: 64 events,
      // then 26, then none.
      for (int64_t after = 0;;) {
        const auto page = sequences(world.log->page(uuid(p), after, 64));
        if (page.empty()) break;
        read.insert(read.end(), page.begin(), page.end());
        after = page.back();
      }
      EXPECT_EQ(read, expected) << "producer " << p;
      std::vector<int64_t> stored;
      // The order is checked per producer only. How the threads interleave is not determined, but
      // each thread's own events must lie in the order it wrote them.
      for (const auto& row : world.raw().rows("SELECT sequence FROM events WHERE recording='" + uuid(p) +
                                              "' ORDER BY rowid"))
        stored.push_back(std::stoll(row[0]));
      EXPECT_EQ(stored, expected) << "stored in the order written, producer " << p;
    }
    EXPECT_EQ(world.log->dropped(), 0);
    EXPECT_EQ(world.log->failures(), 0);
    EXPECT_TRUE(world.health->words().empty());
  }
}

// The file is changed between two flushed writes. The log must notice this at the second write and
// must not go on through a connection to a file that its path no longer names, or that has a
// second name.
TEST(RecordingLog, ADatabaseFileChangedUnderTheLogIsVerifiedAgain) {
  struct Case {
    const char* name;
    std::function<void(LogWorld&)> change;
    std::vector<int64_t> stored;     // of kA, read through the log
    std::vector<std::string> failures;
  };
  const std::vector<Case> cases = {
      // What the removed file held is gone: told as lost, the log goes on
      // in a file of its own.
      {"removed", [](LogWorld& world) { fs::remove(world.database()); }, {2}, {"lost_database:database_emptied"}},
      {"replaced by a link",
       [](LogWorld& world) {
         // The real file moves away and the path becomes a link to it. The content is still
         // reachable through the path, yet the log refuses to open it.
         fs::rename(world.database(), world.root.path() / "elsewhere.sqlite3");
         fs::create_symlink(world.root.path() / "elsewhere.sqlite3", world.database());
       },
       {}, {"write:database_unopenable"}},
      {"given a second name",
       [](LogWorld& world) { fs::create_hard_link(world.database(), world.root.path() / "second-name.sqlite3"); },
       {}, {"write:database_unsafe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWorld world;
    world.log->append(event(kA, 1));
    // The first event must be in the file before the change, since the checks below tell old from
    // new content by the rows 1 and 2.
    world.log->flush();
    c.change(world);
    world.log->append(event(kA, 2));
    world.log->flush();
    EXPECT_EQ(world.health->failures(), c.failures);
    // The expected list decides the branch: the removed file is replaced and the log goes on,
    // while in the other two cases reading fails as well as writing.
    if (c.stored == std::vector<int64_t>{2}) {
      EXPECT_EQ(sequences(world.log->page(kA, 0, 64)), c.stored);
      EXPECT_EQ(world.raw().rows("SELECT sequence FROM events"), (std::vector<std::vector<std::string>>{{"2"}}))
          << "the new file holds the event, not a removed one";
    } else {
      EXPECT_THROW(world.log->page(kA, 0, 64), LocalRecordingLogFailure);
      for (const char* name : {"elsewhere.sqlite3", "second-name.sqlite3"}) {
        const auto other = world.root.path() / name;
        // Each case creates only one of the two names. The file behind it is the original
        // database, so a second write that had gone through would show up as row 2.
        if (fs::exists(other)) {
          EXPECT_EQ(test::RawDatabase(other).rows("SELECT sequence FROM events"),
                    (std::vector<std::vector<std::string>>{{"1"}}))
              << "nothing is written through the changed name";
        }
      }
    }
  }
}

TEST(RecordingLog, ADamagedPayloadFailsItsOwnRecordingsPagesOnly) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    platform::CryptoBoxError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"one flipped byte",
       [](std::string payload) {
         // Flips a single bit in the middle and leaves the length alone, so the size check passes
         // and the authentication has to catch it.
         payload[payload.size() / 2] ^= 0x01;
         return payload;
       },
       platform::CryptoBoxError::Kind::authenticationFailure},
      {"a flipped tag byte",
       [](std::string payload) {
         payload.back() ^= 0x80;
         return payload;
       },
       platform::CryptoBoxError::Kind::authenticationFailure},
      {"cut to 27 bytes", [](std::string payload) { return payload.substr(0, 27); },
       platform::CryptoBoxError::Kind::invalidSize},
      {"emptied", [](std::string) { return std::string(); }, platform::CryptoBoxError::Kind::invalidSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWorld world;
    world.log->append(event(kA, 1));
    world.log->append(event(kA, 2));
    world.log->append(event(kB, 1));
    world.log->flush();
    {
      auto raw = world.raw();
      // Only the second event of one recording is damaged, which leaves one good event before it
      // and another recording untouched.
      const auto payload = raw.blob(std::string("SELECT payload FROM events WHERE recording='") + kA + "' AND sequence=2");
      ASSERT_TRUE(raw.setBlob(std::string("UPDATE events SET payload=? WHERE recording='") + kA + "' AND sequence=2",
                              c.damage(payload)));
    }
    try {
      // One unreadable event fails the whole page; the good event before it is not returned as a
      // partial result.
      world.log->page(kA, 0, 64);
      ADD_FAILURE() << "the page opened";
    } catch (const platform::CryptoBoxError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
    // A limit of 1 ends the page before the damaged row, so that payload is not opened.
    EXPECT_EQ(sequences(world.log->page(kA, 0, 1)), std::vector<int64_t>{1}) << "the events before it still read";
    EXPECT_EQ(sequences(world.log->page(kB, 0, 64)), std::vector<int64_t>{1}) << "other recordings still read";
  }
}

// The log's connection lives as long as the helper, and the database grows
// by every dictation's events: the pages SQLite keeps of it must stop at a
// bound well under its own default of 2 MB, or a helper's memory climbs
// with each of its first dozen dictations before it levels.
TEST(RecordingLog, ThePagesKeptOfAGrowingDatabaseStayUnderTheirBound) {
  // The virtual clock stands still, so the batches here commit by reaching 256 events and not by
  // their timer.
  test::HandedVirtualTime time;
  LogWorld world;
  std::string text;
  // 7919 leaves 15 when divided by 26, so the letters step by 15 (a, p, e, and so on) and run
  // through the whole alphabet before they repeat.
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + (i * 7919) % 26);
  for (int recording = 1; recording <= 12; ++recording) {
    for (int i = 1; i <= 256; ++i) world.log->append(event(uuid(recording), i, "display", {{"text", text}}));
    // Waits for each recording's batch to be stored before the next is written, so the database
    // grows step by step and the queue does not fill up.
    ASSERT_TRUE(eventually([&] { return storedEvents(world) == 256 * recording; }));
  }
  // 12 recordings of 256 events with at least 1,000 bytes of text each make more than 3,072,000
  // bytes, so the file is far larger than the memory allowed below.
  EXPECT_GT(fs::file_size(world.database()), std::uintmax_t{3'000'000}) << "more than the old bound of pages";
  EXPECT_EQ(sequences(world.log->page(uuid(1), 0, 2)), (std::vector<int64_t>{1, 2}));
  // SQLite counts this figure for the whole process. A raw connection kept open in this test would
  // count too and could push it over the bound.
  EXPECT_LT(sqlite3_memory_used(), 1'400'000) << "SQLite's memory with the log's connection open";
  EXPECT_TRUE(world.health->failures().empty());
}

TEST(RecordingLog, AdmissionHoldsEachEventAndTheQueueToTheirBudgets) {
  // An event costs 256 plus the bytes of its field keys and values.
  const std::string key = "k";
  // 1,048,320 is 1 MiB less the fixed 256. With the one-byte key and this text the item costs 256
  // + 1 + 1,048,319 = 1,048,576 bytes, and one more character takes it over the limit.
  const std::string atLimit(1048320 - key.size(), 'x');
  {
    LogWorld world;
    world.log->append(event(kA, 1, "display", {{key, atLimit}}));
    world.log->append(event(kB, 1, "display", {{key, atLimit + "x"}}));
    world.log->flush();
    EXPECT_EQ(sequences(world.log->page(kA, 0, 64)), std::vector<int64_t>{1}) << "an item of exactly 1 MiB is admitted";
    EXPECT_TRUE(world.log->page(kB, 0, 64).empty());
    EXPECT_EQ(world.log->dropped(), 1);
    EXPECT_EQ(world.health->words(), std::vector<std::string>{"incomplete_queue_cutoff"});
    EXPECT_TRUE(world.log->hasIncompleteEvidence(kB)) << "its marker file tells readers at once";
    EXPECT_FALSE(world.log->hasIncompleteEvidence(kA));
  }
  {
    // Eight items of 1 MiB fill the queue's 8 MiB while the first write waits.
    LogWorld world;
    world.keys->holdFirst = true;
    // Eight times 1,048,576 is 8,388,608 bytes, exactly the budget. The events held behind the
    // waiting key still count against it, so even the two small ones that follow are refused.
    for (int i = 1; i <= 8; ++i) world.log->append(event(kA, i, "display", {{key, atLimit}}));
    world.log->append(event(kA, 9));
    world.log->append(event(kB, 1));
    // Checked before the key is released: a refusal is counted and reported at the append itself,
    // without waiting for the queue. Each refused event sends its own word.
    EXPECT_EQ(world.log->dropped(), 2);
    EXPECT_EQ(world.health->words(),
              (std::vector<std::string>{"incomplete_queue_cutoff", "incomplete_queue_cutoff"}));
    world.keys->released.release();
    world.log->flush();
    for (const char* recording : {kA, kB}) {
      EXPECT_TRUE(fs::exists(world.folder / (std::string("incomplete-") + recording)))
          << "one marker job marks every damaged recording";
    }
    world.log->append(event(kA, 10));
    world.log->flush();
    // Sequence 9 was refused and is not tried again, so the page after 8 holds only 10.
    EXPECT_EQ(sequences(world.log->page(kA, 8, 64)), std::vector<int64_t>{10}) << "once the queue drained, events are admitted again";
    EXPECT_EQ(world.log->damaged(), (std::set<std::string>{kA, kB}));
    auto raw = world.raw();
    EXPECT_EQ(raw.rows("SELECT recording, reason FROM cutoffs ORDER BY recording"),
              (std::vector<std::vector<std::string>>{{kA, "write_or_queue_cutoff"}, {kB, "write_or_queue_cutoff"}}));
    // A refused event counts as dropped and not as a failure; failures are for writes that were
    // tried.
    EXPECT_EQ(raw.rows("SELECT failures, dropped FROM health"), (std::vector<std::vector<std::string>>{{"0", "2"}}));
  }
}

TEST(RecordingLog, AFailedWriteLeavesItsMarkerAndTheNextWriteStoresTheCutOff) {
  struct Case {
    const char* name;
    std::string recording;
    const char* marker;
  };
  const std::vector<Case> cases = {
      {"a UUID recording", kA, "incomplete-0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e01"},
      {"an identifier that is no UUID", "practice-run", "incomplete-all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWorld world;
    world.log->append(event(c.recording, 1));
    // A recording and its sequence identify an event, so this insert is refused. It carries
    // another text so that the check below can tell which of the two was kept.
    world.log->append(event(c.recording, 1, "display", {{"text", "the same sequence again"}}));
    world.log->append(event(c.recording, 2));
    world.log->flush();
    EXPECT_EQ(world.log->failures(), 1);
    EXPECT_EQ(world.health->words(), std::vector<std::string>{"write_failed"});
    EXPECT_EQ(world.health->failures(), std::vector<std::string>{"write:event_insert"});
    EXPECT_TRUE(fs::exists(world.folder / c.marker));
    EXPECT_TRUE(world.log->hasIncompleteEvidence(c.recording)) << "incomplete at once, through the marker";
    // An event made without fields carries the text hello, which sets the first event apart from
    // the refused one.
    EXPECT_EQ(world.log->page(c.recording, 0, 64).front().event.fields.at("text"), "hello") << "the first is kept";
    EXPECT_EQ(sequences(world.log->page(c.recording, 0, 64)), (std::vector<int64_t>{1, 2}))
        << "the rest of the batch commits";

    // The write for another recording succeeds, and with it the cut-off of the damaged one is
    // stored in the database. Until then only the marker file told of it.
    world.log->append(event(kB, 1));
    world.log->flush();
    auto raw = world.raw();
    EXPECT_EQ(raw.rows("SELECT recording, reason FROM cutoffs"),
              (std::vector<std::vector<std::string>>{{c.recording, "write_or_queue_cutoff"}}));
    EXPECT_EQ(raw.rows("SELECT failures, dropped FROM health"), (std::vector<std::vector<std::string>>{{"1", "0"}}));
    // An identifier that is no UUID can only be marked through the shared file, so a recording
    // that lost nothing reads as incomplete too. With a UUID the damage stays with its own
    // recording.
    const bool allMarker = std::string(c.marker) == "incomplete-all";
    EXPECT_EQ(world.log->hasIncompleteEvidence(kB), allMarker)
        << "the all-marker makes every recording read as incomplete";
    EXPECT_EQ(world.log->page(kB, 0, 64).front().incomplete, allMarker);
  }
}

TEST(RecordingLog, AKeyThatCannotBeObtainedIsAskedForAgainWithTheNextEvent) {
  LogWorld world;
  world.keys->failing = true;
  world.log->append(event(kA, 1));
  world.log->flush();
  EXPECT_EQ(world.health->failures(), std::vector<std::string>{"write:key_missing"});
  EXPECT_EQ(world.log->damaged(), std::set<std::string>{kA}) << "the lost event's own recording";
  world.keys->failing = false;
  // A failed key request is not remembered: this write asks again and succeeds. The event lost
  // before is not written afterwards, so the page holds only sequence 2.
  world.log->append(event(kA, 2));
  world.log->flush();
  const auto page = world.log->page(kA, 0, 64);
  ASSERT_EQ(sequences(page), std::vector<int64_t>{2});
  EXPECT_TRUE(page.front().incomplete) << "the lost event's recording is cut off";
}

TEST(RecordingLog, PastAThousandDamagedRecordingsEveryRecordingReadsAsIncomplete) {
  // A queue that holds one small event lets every further event be refused
  // cheaply while the first write waits for its key.
  LogWorld world(300);
  // The first event stays pending while its key is held. Any event costs at least 256 bytes, so a
  // second never fits into the 300, and all 1,025 that follow are refused.
  world.keys->holdFirst = true;
  world.log->append(event(uuid(0), 1));
  for (int i = 1; i <= 1025; ++i) world.log->append(event(uuid(i), 1));
  world.keys->released.release();
  world.log->flush();
  const auto damaged = world.log->damaged();
  // 1,024 recordings are kept by name and the entry * takes the place of all further ones, which
  // makes 1,025. The first recording is not among them, as its event was admitted.
  EXPECT_EQ(damaged.size(), 1025u);
  EXPECT_TRUE(damaged.count("*")) << "the 1,025th stands for all";

  world.log->append(event(kA, 1));
  world.log->flush();
  // A successful commit otherwise clears the marker it set. This one has to stay, because the
  // damage it stands for is not tied to the recording being written.
  EXPECT_TRUE(fs::exists(world.folder / "incomplete-all")) << "a write then leaves the all-marker in place";
  EXPECT_EQ(world.raw().rows("SELECT reason FROM cutoffs WHERE recording='*'"),
            (std::vector<std::vector<std::string>>{{"write_or_queue_cutoff"}}));
  // This recording was never written to, yet it reads as incomplete, since the stored * applies to
  // every identifier.
  EXPECT_TRUE(world.log->hasIncompleteEvidence(kB));
  EXPECT_TRUE(world.log->page(kA, 0, 1).front().incomplete);
}

TEST(RecordingLog, DetailOlderThanSevenDaysExpiresAndFinalRowsStay) {
  test::HandedVirtualTime time;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  // The clock is held at this instant, so the margins of one second on either side of the seven
  // days below are exact.
  time.scheduler().setWallTime(now);
  const double today = referenceSeconds(now);
  LogWorld world;
  // The first write of a process runs retention.
  world.log->append(event(kA, 1, "display", {{"text", "old detail"}}, today - 7 * kDay - 1));
  // A completion is final, so its age of 30 days does not matter, while the display event one
  // second past seven days goes.
  world.log->append(event(kA, 2, "completion", {{"text", "old final"}}, today - 30 * kDay));
  world.log->append(event(kA, 3, "display", {{"text", "just inside"}}, today - 7 * kDay + 1));
  world.log->flush();
  EXPECT_EQ(sequences(world.log->page(kA, 0, 64)), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(world.log->page(kA, 0, 64).front().incomplete);
  // One expired event leaves one row naming the reason. The recording's remaining pages read as
  // incomplete because of it.
  EXPECT_EQ(world.raw().rows("SELECT recording, reason FROM cutoffs"),
            (std::vector<std::vector<std::string>>{{kA, "detail_expired"}}));

  // Retention runs again only after 30 seconds (or 1 MiB sealed).
  world.log->append(event(kB, 1, "display", {}, today - 8 * kDay));
  // At 29 seconds after the last run retention is not due, so the eight-day-old event is stored
  // and still read. One second later the next write runs it, and the event goes.
  time.scheduler().advance(std::chrono::seconds(29));
  world.log->append(event(kB, 2));
  world.log->flush();
  EXPECT_EQ(sequences(world.log->page(kB, 0, 64)), (std::vector<int64_t>{1, 2}));
  time.scheduler().advance(std::chrono::seconds(1));
  world.log->append(event(kB, 3));
  world.log->flush();
  EXPECT_EQ(sequences(world.log->page(kB, 0, 64)), (std::vector<int64_t>{2, 3}));
  EXPECT_TRUE(world.log->hasIncompleteEvidence(kB));
}

// The detail budget, filled twice over: detail is summed from the newest and
// the oldest beyond the budget goes, its recording cut off; the final rows
// (completion, cancellation, delivery) neither count nor go, however old
// or large.
TEST(RecordingLog, TheDetailBudgetDropsTheOldestDetailAndKeepsEveryFinalRow) {
  test::HandedVirtualTime time;
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  time.scheduler().setWallTime(start);
  // Each sealed event is about 1,080 bytes: three fit the budget, four do not.
  const std::string text(900, 'w');
  constexpr const char* kC = "3c5e7a90-1b2d-4f6e-8a0c-9d1e2f3a4b03";
  // The budget of 3,500 bytes is set so that three sealed events of about 1,080 (3,240) stay below
  // it and four (4,320) exceed it.
  LogWorld world(LocalRecordingLog::kMaximumPending, 3500);
  const double today = referenceSeconds(start);
  // Counted from the newest, the display rows are C 3, C 1 and B 3, which fill the budget; B 1 and
  // A 2 lie beyond it and go. No row is older than six days, so the seven-day limit plays no part
  // and every loss comes from the budget.
  const struct Row {
    const char* recording;
    int64_t sequence;
    const char* kind;
    double age;  // seconds before the last row
    bool survives;
  } rows[] = {
      {kA, 1, "completion", 6 * kDay, true},
      {kA, 2, "display", 5 * kDay, false},
      {kA, 3, "delivery_outcome", 4 * kDay, true},
      {kB, 1, "display", 3 * kDay, false},
      {kB, 2, "delivery_requested", 2 * kDay, true},
      {kB, 3, "display", 9, true},
      {kC, 1, "display", 8, true},
      {kC, 2, "cancel", 7, true},
      {kC, 3, "display", 6, true},
      {kC, 4, "completion", 5, true},
  };
  // One batch, whose commit (the process's first) runs retention.
  for (const auto& row : rows)
    world.log->append(event(row.recording, row.sequence, row.kind, {{"text", text}}, today - row.age));
  world.log->flush();
  EXPECT_EQ(world.health->failures(), std::vector<std::string>{});
  // Below, the recordings are compared as pointers, not as text. That works because this list and
  // the table use the same constants; a row with a literal of its own would need a comparison by
  // content.
  for (const auto* recording : {kA, kB, kC}) {
    SCOPED_TRACE(recording);
    std::vector<int64_t> surviving;
    for (const auto& row : rows)
      if (row.recording == recording && row.survives) surviving.push_back(row.sequence);
    EXPECT_EQ(sequences(world.log->page(recording, 0, 64)), surviving);
  }
  // The third recording lost nothing and so has no row here, although it holds detail that counted
  // against the budget.
  EXPECT_EQ(world.raw().rows("SELECT recording, reason FROM cutoffs ORDER BY recording"),
            (std::vector<std::vector<std::string>>{{kA, "detail_budget"}, {kB, "detail_budget"}}));
  EXPECT_TRUE(world.log->hasIncompleteEvidence(kA));
  EXPECT_TRUE(world.log->hasIncompleteEvidence(kB));
  EXPECT_FALSE(world.log->hasIncompleteEvidence(kC));

  // More detail later: the budget holds the newest three detail rows again
  // (B's last goes), and the final rows are all still there.
  time.scheduler().advance(std::chrono::seconds(30));
  // The new display event moves the newest three to C 5, C 3 and C 1, so B 3 falls out. Retention
  // is due again because 30 seconds have passed since the first run.
  world.log->append(event(kC, 5, "display", {{"text", text}}, today + 1));
  world.log->flush();
  EXPECT_EQ(sequences(world.log->page(kA, 0, 64)), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(sequences(world.log->page(kB, 0, 64)), (std::vector<int64_t>{2}));
  EXPECT_EQ(sequences(world.log->page(kC, 0, 64)), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  // The five are A 1, A 3, B 2, C 2 and C 4.
  EXPECT_EQ(world.raw().rows("SELECT COUNT(*) FROM events WHERE final=1"),
            (std::vector<std::vector<std::string>>{{"5"}}));
  EXPECT_FALSE(world.log->hasIncompleteEvidence(kC));
}

TEST(RecordingLog, ACutOffQueryThatFailsNeverReadsAsComplete) {
  LogWorld world;
  world.log->append(event(kA, 1));
  world.log->flush();
  // Ends the log before its file is altered, so no connection is left that could answer from pages
  // it already holds.
  world.log.reset();
  // The cut-off table's pages and its key's damaged on disk, read by a reader
  // that must change nothing: every read of the cut-offs fails at run time,
  // the events still read.
  std::vector<int64_t> pages;
  // The schema lists the table and the index of its key under the same table name, each with the
  // page its tree starts at, hence the two pages expected below.
  for (const auto& row : world.raw().rows("SELECT rootpage FROM sqlite_master WHERE tbl_name='cutoffs'"))
    pages.push_back(std::stoll(row[0]));
  ASSERT_EQ(pages.size(), 2u);
  const int64_t pageSize = std::stoll(world.raw().rows("PRAGMA page_size")[0][0]);
  {
    std::fstream file(world.database(), std::ios::in | std::ios::out | std::ios::binary);
    for (const auto page : pages) {
      // SQLite numbers its pages from 1, so page n starts at (n - 1) times the page size; with
      // pages of 4,096 bytes, page 3 would start at 8,192.
      file.seekp(static_cast<std::streamoff>(pageSize * (page - 1)));
      file << std::string(static_cast<std::size_t>(pageSize), '\xAB');
    }
  }
  // The same settings as a usual log apart from the last, which makes it refuse a damaged
  // database.
  world.log = std::make_unique<LocalRecordingLog>(world.folder, LocalRecordingLog::kMaximumPending,
                                                  LocalRecordingLog::kMaximumDetail,
                                                  LocalRecordingLog::kRetentionSeconds, world.keys, world.health,
                                                  platform::posixFileSystem(), LocalRecordingLog::Damaged::refuse);
  const auto page = world.log->page(kA, 0, 64);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_TRUE(page.front().incomplete) << "evidence that cannot be told complete is incomplete";
  try {
    // The same failed query has two outcomes. A page still returns its events and marks them
    // incomplete, while the direct question has no events to give and throws, so neither can be
    // taken for complete.
    world.log->hasIncompleteEvidence(kA);
    ADD_FAILURE() << "the question was answered";
  } catch (const LocalRecordingLogFailure& failure) {
    EXPECT_EQ(failure.kind(), Kind::storage);
  }
}

// A stored event is the JSON library's compact sorted document of its
// members, byte for byte, whatever its text holds; text that is not UTF-8
// is refused as the library refuses it.
TEST(RecordingLog, AnEventIsStoredAsTheSortedCompactDocumentOfItsMembers) {
  // Builds the expected text with the library alone. Its objects keep their keys sorted, and dump
  // without an indent writes no spaces, so this is the form that encodeEvent has to match.
  const auto document = [](const LocalRecordingLog::Event& e) {
    nlohmann::json fields = nlohmann::json::object();
    for (const auto& [key, value] : e.fields) fields[key] = value;
    return nlohmann::json{{"schemaVersion", e.schemaVersion}, {"recording", e.recording},
                          {"sequence", e.sequence},           {"timestamp", e.timestamp},
                          {"elapsedMilliseconds", e.elapsedMilliseconds}, {"kind", e.kind},
                          {"fields", fields}}
        .dump();
  };
  struct Case {
    const char* name;
    LocalRecordingLog::Event event;
  };
  // Covers the short escapes, control characters without one, and characters that JSON leaves as
  // they are, such as the slash and 0x7F. The last key needs escaping itself, since field names go
  // through the same rules as values.
  auto escapes = event(kA, 2, "completion",
                       {{"text", "quote \" backslash \\ slash / tab \t line\n\r\b\f \x01\x1f\x7f end"},
                        {"controls", "tab\tline\n\x01\x1f"},
                        {"delete", "\x7f"},
                        {"z\"key\n", "value"}});
  auto unicode = event(kA, 3, "display", {{"text", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \xF0\x9F\x98\x80"}});
  auto empty = event(kA, 4, "cancel", {}, 0.0);
  empty.recording = "";
  empty.kind = "";
  // The largest 64-bit integer cannot be held exactly by a double, so this case fails if a number
  // passes through one on its way in or out.
  auto bounds = event(kB, std::numeric_limits<int64_t>::max(), "display", {{"", ""}}, -0.0);
  bounds.elapsedMilliseconds = std::numeric_limits<int64_t>::min();
  bounds.schemaVersion = -7;
  const std::vector<Case> cases = {
      {"plain, a fractional date", event(kA, 1, "display", {{"text", "hello"}, {"trace_status", "pending"}}, 7.25e8 + 0.123)},
      {"every escape", escapes},
      {"text beyond ASCII", unicode},
      {"empty members and a zero date", empty},
      {"extreme numbers and a negative zero", bounds},
      {"a whole date", event(kA, 5, "display", {}, 7.25e8)},
      {"a date written with an exponent", event(kA, 6, "display", {}, 1e16)},
      {"a tiny date", event(kA, 7, "display", {}, -1.5e-7)},
      {"no date at all", event(kA, 8, "display", {}, std::nan(""))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeEvent(c.event), document(c.event));
    // The event without a date is written with a null timestamp, which the strict reader refuses,
    // and NaN would not equal itself either. So only its encoding is compared.
    if (std::isfinite(c.event.timestamp)) {
      EXPECT_EQ(decodeEvent(encodeEvent(c.event)), c.event);
    }
  }
  // In turn: a sequence cut off after its first byte, a byte that never occurs in UTF-8, an
  // encoded surrogate, and an overlong form of the slash. Each is tried as a value and as a key.
  for (const char* broken : {"\xC3", "a\xFF", "\xED\xA0\x80", "\xC0\xAF"}) {
    SCOPED_TRACE(testing::PrintToString(broken));
    EXPECT_THROW(encodeEvent(event(kA, 9, "display", {{"text", broken}})), nlohmann::json::type_error);
    EXPECT_THROW(encodeEvent(event(kA, 9, "display", {{broken, "v"}})), nlohmann::json::type_error);
  }
}

// A stored record is read strictly: every member present, not null and of
// its type, the fields all texts; a member given twice counts as its last.
TEST(RecordingLog, AStoredEventIsReadStrictly) {
  // The members that most cases share, without braces and ending in a comma, so a case adds only
  // its kind and fields. Used with an opening brace alone it makes the text that is no JSON.
  const std::string head = R"("schemaVersion":1,"recording":"r","sequence":2,"timestamp":3.5,"elapsedMilliseconds":4,)";
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::string> error;  // none: reads as `read`
  };
  // The first three read as the same event: order does not matter, unknown members are skipped,
  // and of two values the later counts, also within fields. A sequence of 2.0 is refused although
  // its value is whole, and a wrong value inside fields is reported under the name fields, not
  // under its own key.
  const std::vector<Case> cases = {
      {"whole", "{" + head + R"("kind":"k","fields":{"b":"2","a":"1"}})", std::nullopt},
      {"a member given twice", "{" + head + R"("kind":"x","kind":"k","fields":{"a":"0","b":"2","a":"1"}})",
       std::nullopt},
      {"a member beyond the record", "{" + head + R"("kind":"k","extra":[{"x":1}],"fields":{"a":"1","b":"2"}})",
       std::nullopt},
      {"not an object", "[1]", "not a JSON object"},
      {"no JSON", "{" + head, "not a JSON object"},
      {"a member missing", "{" + head + R"("fields":{}})", "missing kind"},
      {"a member null", "{" + head + R"("kind":null,"fields":{}})", "missing kind"},
      {"a text that is a number", "{" + head + R"("kind":7,"fields":{}})", "kind is not a string"},
      {"a fractional sequence", R"({"schemaVersion":1,"recording":"r","sequence":2.0,"timestamp":3,)"
                                R"("elapsedMilliseconds":4,"kind":"k","fields":{}})",
       "sequence is not an integer"},
      {"fields that are a list", "{" + head + R"("kind":"k","fields":["a"]})", "fields is not an object"},
      {"a field that is no text", "{" + head + R"("kind":"k","fields":{"a":"1","b":2}})", "fields is not a string"},
  };
  // Matches what the accepted cases hold; the timestamp passed as 0 is replaced just below.
  auto read = event("r", 2, "k", {{"a", "1"}, {"b", "2"}}, 0);
  read.timestamp = 3.5;
  read.elapsedMilliseconds = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.error) {
      EXPECT_EQ(decodeEvent(c.json), read);
      continue;
    }
    // Only a DecodingError is caught, so an exception of the JSON library's own that got out of
    // decodeEvent would fail the test.
    try {
      decodeEvent(c.json);
      ADD_FAILURE() << "read";
    } catch (const recordjson::DecodingError& error) {
      EXPECT_EQ(std::string(error.what()), "stored record: " + *c.error);
    }
  }
}

}  // namespace
}  // namespace rz
