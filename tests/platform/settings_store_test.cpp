/*
 * Exercises the UserDefaults store through real property-list files, threads and forked child
 * processes. Tests usually write through one store object and judge the result through a second
 * object, a raw read of the file or a child process, so that values remembered in the first object
 * cannot stand in for what reached the file. A shared fixture collects the store's problem lines,
 * which tests count by substring or expect to be absent. Domain names differ from test to test,
 * since the domain decides the file name and two tests sharing one would read each other's values.
 */
#include "platform/settings_store.h"
#include "platform/settings_reading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bundle.h"
#include "platform/paths.h"
#include "support/bundle_fixture.h"
#include "support/nul_plists.h"
#include "support/renames_into.h"
#include "support/temp_home.h"

namespace rz::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Binary mode keeps NUL bytes and line endings as they are, so results can be compared byte for
// byte. A file that cannot be opened gives an empty string rather than an error.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes missing parent folders first, then truncates and rewrites an existing file in place
// instead of replacing it. The stream is a temporary, so it is closed, and its bytes handed over,
// before the function returns. A failed open passes silently.
void writeRaw(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Fixture that gathers problem lines for the length of one test. The reporter is set for the whole
// process, not per store, so stores created anywhere in a test report here without being told to.
class SettingsStore : public testing::Test {
 protected:
  void SetUp() override {
    UserDefaults::setProblemReporter([this](const std::string& line) {
      // A problem may be reported on whichever thread meets it, such as one of the writers in the
      // concurrent test, so appending takes the lock.
      std::lock_guard lock(mutex_);
      problems_.push_back(line);
    });
  }
  // The installed callback holds a pointer to this fixture. Replacing it with an empty function
  // keeps a later report from reaching a destroyed object.
  void TearDown() override { UserDefaults::setProblemReporter({}); }

  // Returns a copy made under the lock, so callers can loop over it without holding the mutex
  // while more lines arrive.
  std::vector<std::string> problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  // Counts lines, not occurrences: each comparison adds 0 or 1, so a line holding the text twice
  // still counts once.
  size_t problemsContaining(const std::string& text) {
    size_t n = 0;
    for (const auto& line : problems()) n += line.find(text) != std::string::npos;
    return n;
  }

  // Guards problems_ in the reporter and in problems(). Tests that clear the vector directly do so
  // with no thread of their own running.
  std::mutex mutex_;
  std::vector<std::string> problems_;
};

TEST_F(SettingsStore, RoundTripKeepsTypesAcrossStoreObjects) {
  // A whole number of seconds, because dates in an XML property list carry no fraction; anything
  // finer would not compare equal after the trip.
  const WallTime when = WallTime(seconds(1700000000));
  {
    // This store lives only inside the block, so the object opened after it has to get its values
    // from the file.
    UserDefaults store("com.example.roundtrip");
    EXPECT_EQ(store.filePath(), paths::preferences() / "com.example.roundtrip.plist");
    EXPECT_TRUE(store.set("flag", true));
    EXPECT_TRUE(store.set("text", "true"));
    EXPECT_TRUE(store.set("count", 42));
    EXPECT_TRUE(store.set("ratio", 0.25));
    // The zero byte in the middle would cut the value short if it were handled as a C string, and
    // 255 checks the top of the byte range.
    EXPECT_TRUE(store.set("blob", PlistData{1, 0, 255}));
    EXPECT_TRUE(store.set("when", PlistDate{when}));
    EXPECT_TRUE(store.set("gone", "soon"));
    EXPECT_TRUE(store.remove("gone"));
  }
  UserDefaults again("com.example.roundtrip");
  EXPECT_TRUE(again.boolean("flag"));
  EXPECT_EQ(again.string("text"), "true");
  EXPECT_EQ(again.integer("count"), 42);
  EXPECT_EQ(again.real("ratio"), 0.25);
  EXPECT_EQ(again.data("blob"), (PlistData{1, 0, 255}));
  EXPECT_EQ(again.date("when"), when);
  EXPECT_EQ(again.object("gone"), std::nullopt);
  // Another type reads as the default: the string "true" is not a Boolean.
  EXPECT_FALSE(again.boolean("text"));
  EXPECT_EQ(again.string("flag"), std::nullopt);
  EXPECT_EQ(again.integer("ratio"), 0);
  // A missing key gives 0, the same answer as a value of another type, so object() is what tells
  // an absent key from a stored 0.
  EXPECT_EQ(again.integer("missing"), 0);

  // The file is an owner-only XML property list.
  std::string xml = readAll(again.filePath());
  EXPECT_NE(xml.find("<?xml"), std::string::npos);
  // Parses the raw file apart from any store and expects the same dictionary, which shows that the
  // file holds neither more nor less than the store reports.
  EXPECT_EQ(*parsePlist(xml).get<PlistDictionary>(), again.dictionaryRepresentation());
  struct stat st {};
  // Asserted rather than expected, because the mode bits below mean nothing if stat failed.
  ASSERT_EQ(stat(again.filePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(problems().empty());
}

TEST_F(SettingsStore, AnotherProcessSeesWritesAndKeepsOurs) {
  UserDefaults store("com.example.shared");
  ASSERT_TRUE(store.set("parent", 1));
  // Reads the key as absent before the child writes it, so the later read has to notice a change
  // and not merely load the file for the first time.
  EXPECT_EQ(store.object("child"), std::nullopt);

  pid_t child = fork();
  if (child == 0) {
    UserDefaults other("com.example.shared");
    bool ok = other.integer("parent") == 1 && other.set("child", "written");
    // A failed expectation inside the child would not reach the parent's test run, so the result
    // travels as the exit code. _exit also skips the exit handlers inherited from the test
    // program.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // WEXITSTATUS has meaning only after a normal exit, so WIFEXITED is tested first. A child that
  // died from a signal fails here as well.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(store.string("child"), "written");
  // Our next write merges with what the other process wrote.
  ASSERT_TRUE(store.set("parent", 2));
  UserDefaults fresh("com.example.shared");
  EXPECT_EQ(fresh.integer("parent"), 2);
  EXPECT_EQ(fresh.string("child"), "written");
}

// Reads do not look the file up every time; whatever another writer does
// between two reads is still seen by the second.
TEST_F(SettingsStore, EveryKindOfOutsideChangeIsSeenByTheNextRead) {
  UserDefaults store("com.example.outside");
  const fs::path file = store.filePath();
  const fs::path folder = file.parent_path();
  const auto plistWith = [](int64_t n) { return serializePlistXML(PlistValue(PlistDictionary{{"n", n}})); };
  using Change = void (*)(const fs::path& file, const std::string& bytes);
  // The lambdas capture nothing, so they convert to plain function pointers and take the path and
  // bytes as arguments.
  const std::pair<const char*, Change> changes[] = {
      {"replaced by a rename",
       [](const fs::path& file, const std::string& bytes) {
         // Writing beside the file and renaming over it puts a different file at the same path,
         // whereas the next row keeps the file and changes its contents.
         writeRaw(fs::path(file.string() + ".new"), bytes);
         fs::rename(fs::path(file.string() + ".new"), file);
       }},
      {"rewritten in place", [](const fs::path& file, const std::string& bytes) { writeRaw(file, bytes); }},
      {"its folder removed and made again",
       [](const fs::path& file, const std::string& bytes) {
         fs::remove_all(file.parent_path());
         writeRaw(file, bytes);
       }},
      {"its folder moved away and another put in its place",
       [](const fs::path& file, const std::string& bytes) {
         const fs::path aside = file.parent_path().string() + ".aside";
         // Rounds after the first find the folder set aside earlier, and renaming onto a folder
         // that is not empty fails, so it is cleared first.
         fs::remove_all(aside);
         fs::rename(file.parent_path(), aside);
         writeRaw(file, bytes);
       }},
  };
  ASSERT_TRUE(store.set("n", 0));
  int64_t expected = 0;
  // Repeating the four changes also makes the first kind follow the last. The value rises by one
  // each time, so it runs from 1 to 12 and a stale answer cannot match the expected number.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(name);
      ASSERT_EQ(store.integer("n"), expected);  // a read right before the change
      change(file, plistWith(++expected));
      EXPECT_EQ(store.integer("n"), expected);
      EXPECT_EQ(store.dictionaryRepresentation(), (PlistDictionary{{"n", expected}}));
    }
  }
  // Gone altogether: read as empty at once.
  fs::remove_all(folder);
  EXPECT_EQ(store.object("n"), std::nullopt);
  EXPECT_TRUE(problems().empty());
}

// Values read together for one answer come from one moment; the next reading
// sees what another writer did meanwhile, in this store or another.
TEST_F(SettingsStore, OneReadingAnswersForOneMomentAndTheNextSeesLaterChanges) {
  UserDefaults first("com.example.reading.first");
  UserDefaults second("com.example.reading.second");
  const auto plistWith = [](int64_t n) { return serializePlistXML(PlistValue(PlistDictionary{{"n", n}})); };
  ASSERT_TRUE(first.set("n", 1));
  ASSERT_TRUE(second.set("n", 1));
  {
    // From its first read of a store, this thread keeps getting that moment's values until the
    // object is destroyed. Both files hold 2 after the raw writes, yet both stores go on answering
    // 1 until the block ends.
    SettingsReading reading;
    EXPECT_EQ(first.integer("n"), 1);
    EXPECT_EQ(second.integer("n"), 1);
    writeRaw(first.filePath(), plistWith(2));
    writeRaw(second.filePath(), plistWith(2));
    EXPECT_EQ(first.integer("n"), 1);
    {
      // Ending the inner reading must not end the outer one: after this block the second store
      // still answers 1.
      SettingsReading nested;
      EXPECT_EQ(second.integer("n"), 1);
    }
    EXPECT_EQ(second.integer("n"), 1);
  }
  EXPECT_EQ(first.integer("n"), 2);
  EXPECT_EQ(second.integer("n"), 2);
  // Another thread's reads are its own: a reading here holds nothing back there.
  SettingsReading reading;
  // Ties this thread's reading to the value 2 before the file changes to 3, so that the other
  // thread has something to differ from.
  EXPECT_EQ(first.integer("n"), 2);
  writeRaw(first.filePath(), plistWith(3));
  int64_t elsewhere = 0;
  // The join comes before elsewhere is read, so the plain variable needs no lock.
  std::thread([&] { elsewhere = first.integer("n"); }).join();
  EXPECT_EQ(elsewhere, 3);
}

// A reading held over several answers (a run of requests) must still show
// each answer what this thread wrote before it, through whichever store.
TEST_F(SettingsStore, AReadingSeesWritesThisThreadMadeThroughAnotherStoreOfTheSameFile) {
  UserDefaults reader("com.example.reading.shared");
  UserDefaults writer("com.example.reading.shared");
  ASSERT_TRUE(reader.set("n", 1));
  SettingsReading reading;
  EXPECT_EQ(reader.integer("n"), 1);
  // Unlike a raw change to the file, these writes must show through the open reading. Each round
  // goes from n to absent and back to n, so the next round again starts from a stored value.
  for (int64_t n : {2, 3}) {
    ASSERT_TRUE(writer.set("n", n));
    EXPECT_EQ(reader.integer("n"), n);
    ASSERT_TRUE(writer.remove("n"));
    EXPECT_EQ(reader.object("n"), std::nullopt);
    ASSERT_TRUE(writer.set("n", n));
  }
}

// A forked child watches for itself and never takes the events its parent
// is owed.
TEST_F(SettingsStore, AForkedChildLeavesItsParentsChangesToTheParent) {
  UserDefaults store("com.example.forked");
  ASSERT_TRUE(store.set("n", 1));
  // The parent reads before forking so that whatever it uses to notice changes is already in place
  // when the child inherits a copy of it.
  ASSERT_EQ(store.integer("n"), 1);
  pid_t child = fork();
  if (child == 0) {
    UserDefaults own("com.example.forked");
    // Reads in the child while another writer changes the file: the child
    // sees the change, and the parent must still see it afterwards.
    bool ok = own.integer("n") == 1;
    // Goes round the store and writes the file directly, so the child has to notice the change as
    // another writer's and not as its own.
    writeRaw(own.filePath(), serializePlistXML(PlistValue(PlistDictionary{{"n", int64_t{2}}})));
    ok = ok && own.integer("n") == 2;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(store.integer("n"), 2);
}

TEST_F(SettingsStore, TheChangeTokenMovesExactlyWhenAReadMayAnswerDifferently) {
  UserDefaults store("com.example.token");
  UserDefaults other("com.example.token-other");
  ASSERT_TRUE(store.set("n", 1));
  // A token is compared only for equality. The checks ask for a different one after a change, not
  // for a larger one.
  const uint64_t first = store.changeToken();
  EXPECT_EQ(store.changeToken(), first);
  EXPECT_EQ(store.integer("n"), 1);
  EXPECT_EQ(store.changeToken(), first) << "a read changes nothing";
  EXPECT_NE(other.changeToken(), first) << "two stores never share a token";

  // The rows run in order and build on each other: the removal needs the key that the write left.
  // ASSERT_TRUE inside a lambda leaves only that lambda, so the token checks below still run after
  // a failure.
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"a write", [&] { ASSERT_TRUE(store.set("n", 2)); }},
      {"a removal", [&] { ASSERT_TRUE(store.remove("n")); }},
      {"a volatile value", [&] { store.setVolatile("v", true); }},
      {"another writer", [&] { writeRaw(store.filePath(), serializePlistXML(PlistValue(PlistDictionary{{"n", 9}}))); }},
      {"another writer removing the file", [&] { fs::remove(store.filePath()); }},
  };
  uint64_t before = store.changeToken();
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    // Compared with the token left by the previous row, then asked for again: one change moves the
    // token once, and further calls with nothing new return the same one.
    const uint64_t after = store.changeToken();
    EXPECT_NE(after, before);
    EXPECT_EQ(store.changeToken(), after);
    before = after;
  }
}

TEST_F(SettingsStore, ConcurrentWritersLoseNothing) {
  UserDefaults store("com.example.threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. It makes
    // keys such as k2-7 unique to one thread.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(store.set(key, i));
        // Reads back at once, while other threads are writing, so a write that dropped this
        // thread's key would show here as well as in the final count.
        EXPECT_EQ(store.integer(key), i);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 20 distinct keys each make 80. A key lost when two writes overlapped would
  // leave the file with fewer.
  EXPECT_EQ(UserDefaults("com.example.threads").dictionaryRepresentation().size(), 80u);
}

TEST_F(SettingsStore, MalformedFileIsReportedOnceAndKeptAsideOnWrite) {
  // Three ways to be unusable: not a property list at all, cut off inside a string, and well
  // formed but with an array at the top where a dictionary is needed.
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "this is not a property list"},
      {"truncated", "<plist version=\"1.0\"><dict><key>a</key><string>b"},
      {"array", "<plist version=\"1.0\"><array><integer>1</integer></array></plist>"},
  };
  for (const auto& [name, raw] : cases) {
    std::string domain = std::string("com.example.bad-") + name;
    fs::path file = paths::preferences() / (domain + ".plist");
    writeRaw(file, raw);
    // Starts the count afresh, so the expected figure of 1 applies to each case alone.
    problems_.clear();

    UserDefaults store(domain);
    EXPECT_EQ(store.object("a"), std::nullopt) << name;
    EXPECT_TRUE(store.dictionaryRepresentation().empty()) << name;
    EXPECT_EQ(store.integer("a"), 0) << name;
    // Three reads came before this, yet the failure is reported once, not per read.
    EXPECT_EQ(problemsContaining("source=settings action=load outcome=failed"), 1u) << name;
    EXPECT_EQ(readAll(file), raw) << name << ": reading must leave the file alone";

    // The first write, not the load, moves the bad file aside. The new file then holds only the
    // key written here.
    ASSERT_TRUE(store.set("fresh", true)) << name;
    EXPECT_EQ(readAll(fs::path(file.string() + ".corrupt")), raw) << name;
    EXPECT_EQ(problemsContaining("source=settings action=quarantined domain="), 1u) << name;
    UserDefaults reread(domain);
    EXPECT_EQ(reread.dictionaryRepresentation(), (PlistDictionary{{"fresh", true}})) << name;
    // Still 1 after a second store has loaded the domain, because that store found the good
    // replacement file.
    EXPECT_EQ(problemsContaining("source=settings action=load outcome=failed"), 1u) << name;
  }
}

TEST_F(SettingsStore, ANulInAStringOrKeyIsReadAsAMalformedFile) {
  int index = 0;
  for (const auto& [name, raw] : test::nulPlists()) {
    SCOPED_TRACE(name);
    // Numbers the domains from 1, so each sample has its own file and its own kept-aside copy.
    std::string domain = "com.example.nul-" + std::to_string(++index);
    fs::path file = paths::preferences() / (domain + ".plist");
    writeRaw(file, raw);
    problems_.clear();

    UserDefaults store(domain);
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
    EXPECT_EQ(store.string("a"), std::nullopt);
    EXPECT_EQ(problemsContaining("source=settings action=load outcome=failed"), 1u);
    EXPECT_EQ(readAll(file), raw);

    ASSERT_TRUE(store.set("fresh", true));
    EXPECT_EQ(readAll(fs::path(file.string() + ".corrupt")), raw);
    EXPECT_EQ(UserDefaults(domain).dictionaryRepresentation(), (PlistDictionary{{"fresh", true}}));
    EXPECT_EQ(problemsContaining("source=settings action=load outcome=failed"), 1u);
  }
}

TEST_F(SettingsStore, AnEarlierKeptAsideFileIsNotReplaced) {
  fs::path file = paths::preferences() / "com.example.twice.plist";
  // Takes the usual name for a kept-aside file in advance. The store must then pick the next one,
  // ending in -2, and leave these bytes alone.
  writeRaw(fs::path(file.string() + ".corrupt"), "first");
  writeRaw(file, "second");
  UserDefaults store("com.example.twice");
  ASSERT_TRUE(store.set("k", 1));
  EXPECT_EQ(readAll(fs::path(file.string() + ".corrupt")), "first");
  EXPECT_EQ(readAll(fs::path(file.string() + ".corrupt-2")), "second");
}

TEST_F(SettingsStore, HostileDomainsStayInMemoryAndReportOnce) {
  const std::string domains[] = {"", ".", "..", "../escape", "a/b", "/etc/passwd",
                                 std::string("nul\0byte", 8)};
  for (const auto& domain : domains) {
    problems_.clear();
    UserDefaults store(domain);
    // An empty path marks a store with no file. Its writes return false, yet the values can be
    // read and removed in this process.
    EXPECT_EQ(store.filePath(), fs::path()) << domain;
    EXPECT_FALSE(store.set("k", "v")) << domain;
    EXPECT_EQ(store.string("k"), "v") << domain;
    EXPECT_FALSE(store.remove("k")) << domain;
    EXPECT_EQ(store.object("k"), std::nullopt) << domain;
    EXPECT_EQ(problemsContaining("action=load outcome=failed reason=rejected"), 1u) << domain;
    for (const auto& line : problems()) EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  // Where "../escape" would land if it were joined to the Preferences folder, one level up. The
  // next line looks for the subfolder that "a/b" would need.
  EXPECT_FALSE(fs::exists(paths::library() / "escape.plist"));
  EXPECT_FALSE(fs::exists(paths::preferences() / "a"));
  // Holds only if the folder was missing or empty when the test began, so nothing may write a
  // valid domain before this point.
  EXPECT_TRUE(!fs::exists(paths::preferences()) || fs::is_empty(paths::preferences()));
}

TEST_F(SettingsStore, VolatileValuesWinAndAreNeverWritten) {
  UserDefaults store("com.example.volatile");
  store.setVolatile("ApplePersistenceIgnoreState", "YES");
  ASSERT_TRUE(store.set("ApplePersistenceIgnoreState", "NO"));
  EXPECT_EQ(store.string("ApplePersistenceIgnoreState"), "YES");
  // The merged dictionary follows the same precedence as a single read: YES covers the stored NO.
  // A store without the volatile value finds NO in the file.
  EXPECT_EQ(store.dictionaryRepresentation().at("ApplePersistenceIgnoreState"), PlistValue("YES"));
  EXPECT_EQ(UserDefaults("com.example.volatile").string("ApplePersistenceIgnoreState"), "NO");
}

TEST_F(SettingsStore, FailedWriteKeepsValueAndRetriesWithNextWrite) {
  // The Preferences folder's place is taken by a file: writes cannot succeed.
  writeRaw(paths::library() / "Preferences", "in the way");
  UserDefaults store("com.example.unwritable");
  EXPECT_FALSE(store.set("first", 1));
  EXPECT_EQ(store.integer("first"), 1);
  EXPECT_EQ(problemsContaining("source=settings action=write_failed"), 1u);

  fs::remove(paths::library() / "Preferences");
  // Only the second key is set here, but the file must receive both, since the store still owes it
  // the first.
  EXPECT_TRUE(store.set("second", 2));
  UserDefaults reread("com.example.unwritable");
  EXPECT_EQ(reread.integer("first"), 1);
  EXPECT_EQ(reread.integer("second"), 2);
}

TEST_F(SettingsStore, UnrepresentableValueStaysInThisProcessOnly) {
  UserDefaults store("com.example.nan");
  EXPECT_FALSE(store.set("bad", std::nan("")));
  // Checks for presence, not equality, because NaN does not compare equal even to itself.
  EXPECT_TRUE(store.real("bad").has_value());
  EXPECT_TRUE(store.set("good", 1));  // the bad value does not block later writes
  EXPECT_EQ(UserDefaults("com.example.nan").dictionaryRepresentation(),
            (PlistDictionary{{"good", 1}}));
}

// A change set lands as one write of the file, what it sets and removes
// together, beside the keys it leaves alone; a set that changes nothing
// writes nothing, and one with an unrepresentable value still writes the rest.
TEST_F(SettingsStore, AChangeSetIsOneWriteOfTheFile) {
  UserDefaults store("com.example.changeset");
  ASSERT_TRUE(store.set("kept", "as it was"));
  ASSERT_TRUE(store.set("dropped", 1));
  // Created after the two set-up writes so that their renames are not counted. A write of the file
  // shows up as one rename into the folder.
  test::RenamesInto renames(paths::preferences());

  std::vector<UserDefaults::Change> changes;
  changes.emplace_back("first", PlistValue(1));
  changes.emplace_back("second", PlistValue("two"));
  changes.emplace_back("dropped", std::nullopt);
  ASSERT_TRUE(store.apply(std::move(changes)));
  // Counting starts over with each call, as the expected figures 1, 0 and 1 in this test show; a
  // running total would give 1, 1 and 2.
  EXPECT_EQ(renames.count(), 1);
  EXPECT_EQ(UserDefaults("com.example.changeset").dictionaryRepresentation(),
            (PlistDictionary{{"kept", "as it was"}, {"first", 1}, {"second", "two"}}));

  std::vector<UserDefaults::Change> same;
  same.emplace_back("first", PlistValue(1));
  // Removing a key that is not there is no change, and the other entry sets the value already
  // stored, so the whole set leaves the file untouched.
  same.emplace_back("absent", std::nullopt);
  EXPECT_TRUE(store.apply(std::move(same)));
  EXPECT_EQ(renames.count(), 0);

  std::vector<UserDefaults::Change> partly;
  partly.emplace_back("bad", PlistValue(std::nan("")));
  partly.emplace_back("third", PlistValue(3));
  // The result is false because of the one bad value, though the third key was written. False
  // therefore does not mean that nothing reached the file.
  EXPECT_FALSE(store.apply(std::move(partly)));
  EXPECT_EQ(renames.count(), 1);
  EXPECT_TRUE(store.real("bad").has_value());
  EXPECT_EQ(UserDefaults("com.example.changeset").integer("third"), 3);
  EXPECT_FALSE(UserDefaults("com.example.changeset").real("bad").has_value());
}

// Writes that only have to outlive the process are still whole files that
// another process reads back.
TEST_F(SettingsStore, AStoreThatOutlivesOnlyItsProcessStillWritesWholeFiles) {
  UserDefaults store("com.example.process-life");
  store.setWritesOutliveProcessOnly();
  ASSERT_TRUE(store.set("snapshot", PlistData{1, 2, 3}));
  pid_t child = fork();
  if (child == 0) {
    UserDefaults other("com.example.process-life");
    _exit(other.data("snapshot") == PlistData{1, 2, 3} ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(store.remove("snapshot"));
  EXPECT_EQ(UserDefaults("com.example.process-life").object("snapshot"), std::nullopt);
  EXPECT_TRUE(problems().empty());
}

// A coalescing store: what the file holds, read by a store object of its
// own (another process's view).
PlistDictionary onDisk(const std::string& domain) { return UserDefaults(domain).dictionaryRepresentation(); }

// Changes in quick succession are one write of the file, made when the
// window ends, when told, or when the store goes; this process reads each
// change at once, and another writer's key written meanwhile is kept.
TEST_F(SettingsStore, CoalescedChangesAreOneWriteOfTheFile) {
  // The rename counter needs the folder to exist, and the coalescing store has written nothing yet
  // that would have made it.
  fs::create_directories(paths::preferences());
  const std::string domain = "com.example.coalesced";
  {
    UserDefaults store(domain);
    // Far longer than these steps take, so the window does not end by itself and only the flush or
    // the store's destruction writes.
    store.setWritesCoalesced(seconds(30));
    test::RenamesInto renames(paths::preferences());
    ASSERT_TRUE(store.set("first", 1));
    ASSERT_TRUE(store.set("second", "two"));
    std::vector<UserDefaults::Change> changes;
    changes.emplace_back("first", PlistValue(11));
    changes.emplace_back("third", PlistValue(3));
    ASSERT_TRUE(store.apply(std::move(changes)));
    ASSERT_TRUE(UserDefaults(domain).set("other", "theirs"));  // another writer, not coalescing
    EXPECT_EQ(store.integer("first"), 11);
    EXPECT_EQ(store.string("other"), "theirs");
    // The three calls before the other writer's are still held, so the file has that writer's key
    // alone and the one rename counted next is theirs.
    EXPECT_EQ(onDisk(domain), (PlistDictionary{{"other", "theirs"}}));
    EXPECT_EQ(renames.count(), 1);

    UserDefaults::flushHeldWrites();
    EXPECT_EQ(renames.count(), 1);
    // One write carries the final state of the three held calls: first appears as 11, not 1,
    // beside the other writer's key.
    EXPECT_EQ(onDisk(domain), (PlistDictionary{{"other", "theirs"}, {"first", 11}, {"second", "two"}, {"third", 3}}));
    UserDefaults::flushHeldWrites();
    EXPECT_EQ(renames.count(), 0) << "nothing held, nothing written";

    ASSERT_TRUE(store.remove("second"));
    EXPECT_FALSE(store.string("second"));
    // The removal is held like any other change: gone for this process, still in the file until
    // the block ends and destroys the store.
    EXPECT_EQ(onDisk(domain).count("second"), 1u);
  }
  EXPECT_EQ(onDisk(domain), (PlistDictionary{{"other", "theirs"}, {"first", 11}, {"third", 3}}))
      << "written when the store went";

  // The window's end writes without being told.
  UserDefaults store(domain);
  store.setWritesCoalesced(milliseconds(50));
  ASSERT_TRUE(store.set("late", true));
  // Limits the polling, so a write that fails to come ends in a failed expectation and not in an
  // endless loop.
  const auto deadline = steady_clock::now() + seconds(10);
  while (!onDisk(domain).count("late") && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(onDisk(domain).count("late"), 1u);
  EXPECT_TRUE(problems().empty());
}

// A clean end writes what was held; a killed process loses only that, and
// the file keeps everything written before it, whole.
TEST_F(SettingsStore, HeldChangesReachTheFileAtExitAndAKillLosesOnlyThem) {
  const std::string domain = "com.example.held-at-exit";
  ASSERT_TRUE(UserDefaults(domain).set("kept", "before"));
  const struct {
    const char* key;
    bool killed;
  } rows[] = {{"exited", false}, {"killed", true}};
  for (const auto& row : rows) {
    pid_t child = fork();
    if (child == 0) {
      UserDefaults store(domain);
      store.setWritesCoalesced(seconds(30));
      store.set(row.key, 1);
      // SIGKILL cannot be caught, so the child ends here with its change still held and does not
      // reach the flush below.
      if (row.killed) raise(SIGKILL);
      // The clean end's step, then _exit as the helper leaves (an exit()
      // here would run this test program's own exit work in the child).
      UserDefaults::flushHeldWrites();
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Confirms that each child ended in the intended way, so the file check below compares a clean
    // end with a real kill.
    EXPECT_EQ(WIFSIGNALED(status), row.killed) << row.key;
  }
  // The first child flushed its key and the second died holding its own, so "exited" is there,
  // "killed" is not, and "kept" survived both.
  EXPECT_EQ(onDisk(domain), (PlistDictionary{{"kept", "before"}, {"exited", 1}}));
  EXPECT_TRUE(problems().empty());
}

// A held write that fails is reported when it is made, and the change stays
// in this process until a later write takes it along.
TEST_F(SettingsStore, AHeldWriteThatFailsIsReportedAndWrittenWithTheNext) {
  writeRaw(paths::library() / "Preferences", "in the way");
  UserDefaults store("com.example.held-unwritable");
  store.setWritesCoalesced(seconds(30));
  // With coalescing on, true means the change was taken in, not that it was written. Failure shows
  // only in the problem lines, and only once the flush tries the write.
  EXPECT_TRUE(store.set("first", 1)) << "accepted; the write comes later";
  EXPECT_EQ(problemsContaining("source=settings action=write_failed"), 0u);
  UserDefaults::flushHeldWrites();
  EXPECT_EQ(problemsContaining("source=settings action=write_failed"), 1u);
  EXPECT_EQ(store.integer("first"), 1);

  fs::remove(paths::library() / "Preferences");
  // A new change makes the store write again, and that write takes the first key along, so the
  // file ends with both.
  ASSERT_TRUE(store.set("second", 2));
  UserDefaults::flushHeldWrites();
  EXPECT_EQ(onDisk("com.example.held-unwritable"), (PlistDictionary{{"first", 1}, {"second", 2}}));
}

TEST_F(SettingsStore, SuiteReturnsOneObjectPerDomain) {
  // Compares addresses: callers naming the same domain share one object, and with it its volatile
  // values and held writes.
  EXPECT_EQ(&UserDefaults::suite("com.example.suite"), &UserDefaults::suite("com.example.suite"));
  EXPECT_NE(&UserDefaults::suite("com.example.suite"), &UserDefaults::suite("com.example.other"));
}

// The standard store is decided once per process, so each case runs in a child.
TEST_F(SettingsStore, StandardDomainIsBundleIdentifierElseExecutableName) {
  test::TempDir dir;
  auto app = test::makeBundle(dir.path(), "Std.app", {{"CFBundleIdentifier", "com.example.std"}});
  // The first executable lies in a bundle that has an identifier. The second is a bare path that
  // this test only names, so the domain falls back to its last component.
  const std::pair<fs::path, std::string> cases[] = {
      {app.executablePath, "com.example.std"},
      {dir.path() / "bin" / "plain-tool", "plain-tool"},
  };
  for (const auto& [exe, expected] : cases) {
    pid_t child = fork();
    if (child == 0) {
      // Must come before the first call to standard(), which settles the domain for the rest of
      // the child's life.
      Bundle::overrideMainForTesting(Bundle::forExecutable(exe));
      auto& standard = UserDefaults::standard();
      // The addresses must match too, so code that asks for the standard store and code that names
      // its domain work on the same object.
      bool ok = standard.domain() == expected && &standard == &UserDefaults::suite(expected) &&
                standard.set("k", 1);
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << expected;
    // The parent checks for the file by name, which shows that the child's write reached the path
    // derived from the expected domain.
    EXPECT_TRUE(fs::exists(paths::preferences() / (expected + ".plist"))) << expected;
  }
}

}  // namespace
}  // namespace rz::platform
