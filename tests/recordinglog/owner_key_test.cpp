// The recording folder and its owner key: the layout and modes a fresh data
// root gets, the one key per folder (also between processes racing to make
// it), and every item the key and the folders refuse, with nothing written
// through the refused item.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/recording_log_fixture.h"
#include "support/child_process.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using Kind = LocalRecordingLogFailure::Kind;
using test::modeOf;
using test::readBytes;

// The race test sets these two variables for its children. The child test skips itself unless both
// are set, so an ordinary run of this binary passes over it.
constexpr const char* kRaceFolderVariable = "RZ_OWNER_KEY_RACE_FOLDER";
constexpr const char* kRaceStartVariable = "RZ_OWNER_KEY_RACE_START";

std::string hex(const LocalRecordingLog::Key& key) { return platform::lowerHex(key); }

// Sorted because directory_iterator yields entries in no specified order, and the tests compare
// the result with a literal list. It lists one level only: the contents of a subfolder don't show.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The failure an operation throws, as kind and reason.
template <typename Operation>
std::optional<std::pair<Kind, std::string>> failureOf(Operation operation) {
  // Only the log's own failure type is turned into a value. Any other exception escapes and fails
  // the test. An empty result means the operation succeeded, so callers assert on it before
  // reading kind or reason.
  try {
    operation();
  } catch (const LocalRecordingLogFailure& failure) {
    return std::make_pair(failure.kind(), failure.reason());
  }
  return std::nullopt;
}

// Only the temporary root exists once this is built; the other members are plain paths, so each
// test decides what stands on disk beforehand. Each path is derived from the one above it, so the
// members must stay in this order.
struct KeyFolder {
  test::TempDir root{"rz-owner-key"};
  fs::path dataRoot = root.path() / "Rirerezudu";
  fs::path folder = dataRoot / "LocalRecordings" / "Current";
  fs::path key = folder / "recording.key";
};

TEST(RecordingOwnerKey, AFreshDataRootGetsItsLayoutModesAndOneKey) {
  KeyFolder place;
  const auto key = LocalRecordingLog::ownerKey(true, place.folder);

  EXPECT_EQ(modeOf(place.dataRoot / "LocalRecordings"), 0700u);
  EXPECT_EQ(modeOf(place.folder), 0700u);
  EXPECT_EQ(modeOf(place.key), 0600u);
  EXPECT_EQ(modeOf(place.folder / "key-established"), 0700u);
  // The file holds the raw key bytes with no encoding or header, so it must equal the returned key
  // byte for byte.
  EXPECT_EQ(readBytes(place.key), std::string(reinterpret_cast<const char*>(key.data()), key.size()));
  EXPECT_EQ(namesIn(place.folder), (std::vector<std::string>{"key-established", "recording.key"}))
      << "no temporary key file remains";

  // The flag only permits creation: with a key already present, true must return that key and not
  // make a new one.
  EXPECT_EQ(hex(LocalRecordingLog::ownerKey(true, place.folder)), hex(key));
  EXPECT_EQ(hex(LocalRecordingLog::ownerKey(false, place.folder)), hex(key)) << "reading needs no permission to create";
}

TEST(RecordingOwnerKey, AKeyIsMadeOnlyInAFolderThatNeverHadOne) {
  struct Case {
    const char* name;
    std::function<void(const KeyFolder&)> prepare;
    // Passed to the call under test only. A prepare step may still create a key itself, as the
    // deleted-key case does.
    bool createIfMissing;
  };
  const std::vector<Case> cases = {
      {"creation not allowed", [](const KeyFolder&) {}, false},
      {"key deleted after it was established",
       [](const KeyFolder& place) {
         LocalRecordingLog::ownerKey(true, place.folder);
         // Only the key goes. The key-established folder stays behind and is all that
         // distinguishes this folder from one that never had a key.
         fs::remove(place.key);
       },
       true},
      {"a database without its key",
       [](const KeyFolder& place) {
         fs::create_directories(place.folder);
         // A zero-byte file is enough: its presence under this name must block a new key, whatever
         // it contains.
         std::ofstream(place.folder / "recordings.sqlite3") << "";
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFolder place;
    c.prepare(place);
    const auto failure = failureOf([&] { LocalRecordingLog::ownerKey(c.createIfMissing, place.folder); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, Kind::keyUnavailable);
    EXPECT_TRUE(fs::is_directory(place.folder)) << "the folders themselves are made";
    EXPECT_FALSE(fs::exists(place.key)) << "no key appears";
  }
}

// Each case starts from a valid key made by ownerKey and then spoils it, so the expected reason
// can be traced to that one change.
TEST(RecordingOwnerKey, AnUnsafeKeyFileIsRefusedAndNeverRepaired) {
  struct Case {
    const char* name;
    std::function<void(const KeyFolder&)> plant;
    Kind kind;
    const char* reason;
    // Giving a file to another user needs root, so these cases are passed over for other users.
    bool rootOnly = false;
  };
  const std::vector<Case> cases = {
      {"31 bytes", [](const KeyFolder& p) { fs::resize_file(p.key, 31); }, Kind::unsafePath, "key_size"},
      {"33 bytes", [](const KeyFolder& p) { fs::resize_file(p.key, 33); }, Kind::unsafePath, "key_size"},
      {"mode 0644", [](const KeyFolder& p) { ::chmod(p.key.c_str(), 0644); }, Kind::unsafePath, "key_mode"},
      {"mode 0640", [](const KeyFolder& p) { ::chmod(p.key.c_str(), 0640); }, Kind::unsafePath, "key_mode"},
      {"a second hard link", [](const KeyFolder& p) { fs::create_hard_link(p.key, p.root.path() / "copy"); },
       Kind::unsafePath, "key_extra_links"},
      {"a symbolic link to a good key",
       [](const KeyFolder& p) {
         // Renaming keeps the bytes, mode and link count, so the target would pass every check by
         // itself and the link is the only thing left to refuse.
         fs::rename(p.key, p.root.path() / "moved.key");
         fs::create_symlink(p.root.path() / "moved.key", p.key);
       },
       Kind::unsafePath, "key_link"},
      {"a folder in its place",
       [](const KeyFolder& p) {
         fs::remove(p.key);
         fs::create_directory(p.key);
         ::chmod(p.key.c_str(), 0700);
       },
       Kind::unsafePath, "key_not_regular"},
      {"a foreign owner", [](const KeyFolder& p) { ASSERT_EQ(::chown(p.key.c_str(), 12345, 12345), 0); },
       Kind::unsafePath, "key_foreign_owner", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    KeyFolder place;
    LocalRecordingLog::ownerKey(true, place.folder);
    c.plant(place);
    // Taken after the damage is planted: the comparison below is with the spoiled state, not with
    // the original key.
    const auto before = readBytes(place.key);
    const auto modeBefore = modeOf(place.key);
    // Permission to create must not turn a refusal into a replacement. The second pass also shows
    // that the first attempt left the item just as unacceptable.
    for (bool create : {true, false}) {
      const auto failure = failureOf([&] { LocalRecordingLog::ownerKey(create, place.folder); });
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->first, c.kind);
      EXPECT_EQ(failure->second, c.reason);
    }
    EXPECT_EQ(readBytes(place.key), before) << "the file is left as it was";
    EXPECT_EQ(modeOf(place.key), modeBefore) << "its mode is never repaired";
  }
}

TEST(RecordingOwnerKey, ALinkAtAnyLevelOfTheFolderPathIsRefusedAndNothingIsWrittenThroughIt) {
  for (const char* level : {"Rirerezudu", "LocalRecordings", "Current"}) {
    SCOPED_TRACE(level);
    KeyFolder place;
    fs::path linked = place.root.path();
    // Makes real folders above the tested level and stops with the path at that level still free
    // for the link. For "LocalRecordings", Rirerezudu becomes a real folder,
    // Rirerezudu/LocalRecordings becomes the link, and Current isn't made.
    for (const char* component : {"Rirerezudu", "LocalRecordings", "Current"}) {
      linked /= component;
      if (std::string(component) == level) break;
      fs::create_directory(linked);
    }
    const auto elsewhere = place.root.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::create_symlink(elsewhere, linked);

    const auto failure = failureOf([&] { LocalRecordingLog::ownerKey(true, place.folder); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, Kind::unsafePath);
    EXPECT_EQ(failure->second, "directory_unsafe");
    // The link's target is an existing folder, so a call that followed the link could have created
    // its folders there. An empty target shows that it stopped at the link.
    EXPECT_TRUE(namesIn(elsewhere).empty()) << "nothing is made behind the link";
  }
}

TEST(RecordingOwnerKey, FolderPathsAndFoldersThatFailTheirChecks) {
  struct Case {
    const char* name;
    // Returns the path to ask for, because the first two cases test the path's form and not what
    // stands at place.folder.
    std::function<fs::path(const KeyFolder&)> prepare;
    Kind kind;
    const char* reason;
    bool rootOnly = false;
  };
  const std::vector<Case> cases = {
      {"relative path", [](const KeyFolder&) { return fs::path("LocalRecordings/Current"); }, Kind::unsafePath,
       "relative_path"},
      {"a dot-dot component",
       [](const KeyFolder& p) { return p.root.path() / "LocalRecordings" / ".." / "Current"; }, Kind::unsafePath,
       "relative_path"},
      {"a file where a folder belongs",
       [](const KeyFolder& p) {
         fs::create_directories(p.folder.parent_path());
         std::ofstream(p.folder) << "x";
         return p.folder;
       },
       Kind::unsafePath, "directory_unsafe"},
      {"a foreign owner of the folder",
       [](const KeyFolder& p) {
         fs::create_directories(p.folder);
         // EXPECT and not ASSERT: a fatal assertion returns void, which doesn't compile in a
         // lambda that returns a path.
         EXPECT_EQ(::chown(p.folder.c_str(), 12345, 12345), 0);
         return p.folder;
       },
       Kind::unsafePath, "directory_foreign_owner", true},
      {"a marker open to others",
       [](const KeyFolder& p) {
         LocalRecordingLog::ownerKey(true, p.folder);
         ::chmod((p.folder / "key-established").c_str(), 0755);
         return p.folder;
       },
       Kind::unsafePath, "marker_unsafe"},
      {"a marker made a file once a key was handed out",
       [](const KeyFolder& p) {
         // This call succeeds first, so the case covers a later request in the same process. The
         // key itself stays valid, and the changed marker alone must cause the refusal.
         LocalRecordingLog::ownerKey(true, p.folder);
         fs::remove(p.folder / "key-established");
         std::ofstream(p.folder / "key-established") << "x";
         return p.folder;
       },
       Kind::unsafePath, "marker_unopenable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rootOnly && ::geteuid() != 0) continue;
    KeyFolder place;
    const auto path = c.prepare(place);
    const auto failure = failureOf([&] { LocalRecordingLog::ownerKey(true, path); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->first, c.kind);
    EXPECT_EQ(failure->second, c.reason);
  }
}

TEST(RecordingOwnerKey, EveryRequestKeepsTheMarkerStanding) {
  // Asked again and again in one process, as every user of the key does:
  // a marker removed in between is made again before the key is handed out.
  KeyFolder place;
  const auto key = LocalRecordingLog::ownerKey(true, place.folder);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Round 0 runs with the marker in place, round 1 without it, and round 2 shows that the remade
    // marker is accepted. The plain remove works only while the marker is an empty folder.
    if (round == 1) fs::remove(place.folder / "key-established");
    // Creation isn't allowed here, so putting the marker back must not depend on that permission.
    EXPECT_EQ(LocalRecordingLog::ownerKey(false, place.folder), key);
    EXPECT_TRUE(fs::is_directory(place.folder / "key-established"));
    EXPECT_EQ(modeOf(place.folder / "key-established"), 0700u);
  }
}

TEST(RecordingOwnerKey, TheFolderModeIsResetToOwnerOnly) {
  KeyFolder place;
  // These folders get modes that depend on the umask, so the chmod below fixes the starting mode
  // at 0755. Unlike the key's mode, the folder's is corrected and not refused.
  fs::create_directories(place.folder);
  ::chmod(place.folder.c_str(), 0755);
  LocalRecordingLog::ownerKey(true, place.folder);
  EXPECT_EQ(modeOf(place.folder), 0700u);
}

// Run as a child of the race below: waits for the common instant, then asks
// for the key and prints it.
TEST(RecordingOwnerKeyRaceChild, CreatesTheKeyAtTheGivenInstant) {
  const char* folder = std::getenv(kRaceFolderVariable);
  const char* start = std::getenv(kRaceStartVariable);
  if (!folder || !start) GTEST_SKIP() << "runs as a child only";
  // The start is a count of nanoseconds since the system clock's epoch, which parent and children
  // share. This conversion compiles only where system_clock itself ticks in nanoseconds.
  const auto at = std::chrono::system_clock::time_point(std::chrono::nanoseconds(std::stoll(start)));
  // Spins instead of sleeping, since sleeping processes could wake at different times and spread
  // the calls apart.
  while (std::chrono::system_clock::now() < at) {
  }
  std::printf("\nKEY=%s\n", hex(LocalRecordingLog::ownerKey(true, folder)).c_str());
  std::fflush(stdout);
}

TEST(RecordingOwnerKey, ProcessesCreatingAtTheSameInstantEndWithOneKey) {
  constexpr int kRounds = 6;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    KeyFolder place;
    // The 400 ms give the children time to start. One that starts later doesn't wait at all: the
    // checks still hold, but that round races less closely.
    const auto at = std::chrono::system_clock::now() + std::chrono::milliseconds(400);
    const auto atText = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
    std::vector<std::unique_ptr<test::ChildProcess>> children;
    for (int i = 0; i < kProcesses; ++i) {
      // Runs this same executable again, filtered down to the child test.
      children.push_back(std::make_unique<test::ChildProcess>(
          fs::read_symlink("/proc/self/exe"), std::vector<std::string>{"--gtest_filter=RecordingOwnerKeyRaceChild.*"},
          std::map<std::string, std::optional<std::string>>{{kRaceFolderVariable, place.folder.string()},
                                                            {kRaceStartVariable, atText}}));
    }
    std::set<std::string> keys;
    for (auto& child : children) {
      // A missing exit status becomes -1 and fails. Status 0 isn't enough, because a skipped child
      // also exits with 0, so the KEY= line is required as well.
      ASSERT_EQ(child->wait().value_or(-1), 0) << child->standardError();
      const auto& out = child->standardOutput();
      const auto found = out.find("KEY=");
      ASSERT_NE(found, std::string::npos) << out;
      // Skips the four characters of "KEY=" and takes 64 hex digits, two for each of the key's 32
      // bytes.
      keys.insert(out.substr(found + 4, 64));
    }
    EXPECT_EQ(keys.size(), 1u) << "every process returns the key on disk";
    // Agreement among the children isn't enough: the shared key must also be the one stored. The
    // temporary string from readBytes lives until the end of this full expression, so the pointer
    // into it stays valid for lowerHex.
    EXPECT_EQ(*keys.begin(), platform::lowerHex(std::span<const uint8_t>(
                                 reinterpret_cast<const uint8_t*>(readBytes(place.key).data()), 32)));
    // Processes that lost the race must leave no file of their own behind.
    EXPECT_EQ(namesIn(place.folder), (std::vector<std::string>{"key-established", "recording.key"}));
  }
}

}  // namespace
}  // namespace rz
