/*
 * Checks when the readiness record may be written to disk, and what is left there afterwards. Each
 * test builds a Layout of real folders and links, hands its destination to writeIfAuthorized
 * through an environment map made by pointingAt, and passes the permitted root and the flush
 * result as the other two arguments. The boolean answer is then compared with the disk itself: the
 * file's bytes, its mode and whether a link still stands there. The process's own environment is
 * not changed.
 */
#include "shell/UpdateCanaryTelemetryReadiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/log_lines.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
namespace Readiness = UpdateCanaryTelemetryReadiness;

const std::string kRecord =
    R"({"nativeSentryFlushed":true,"postHogAccepted":true,"schemaVersion":1})";

// Uses lstat, so a link left at the path would report its own mode instead of its target's. The
// mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits. If lstat
// fails, the zeroed struct makes the result 0, which also fails a comparison with 0600.
unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::map<std::string, std::string> pointingAt(const std::string& destination) {
  return {{Readiness::kPathVariable, destination}, {"HOME", "/elsewhere"}};
}

// The temporary directory of the test (root) and a sibling folder outside it
// whose name merely begins with the root's name.
struct Layout {
  // Must stay the first member: the three paths below are initialised from it in declaration
  // order.
  test::TempDir base{"rz-readiness"};
  fs::path root = base.path() / "tmp";
  fs::path sibling = base.path() / "tmp-sibling";
  fs::path outside = base.path() / "outside";
  Layout() {
    fs::create_directories(root / "sub");
    fs::create_directories(sibling);
    fs::create_directories(outside);
    fs::create_directory_symlink(root / "sub", base.path() / "link-in");   // outside -> inside
    fs::create_directory_symlink(outside, root / "link-out");              // inside -> outside
  }
};

TEST(ReadinessRecord, TheRecordIsCompactSortedAndConstant) {
  EXPECT_EQ(Readiness::encodedRecord(), kRecord);
  EXPECT_EQ(Readiness::encodedRecord(), Readiness::encodedRecord());
}

TEST(ReadinessRecord, OnlyDestinationsWhoseFolderLiesInsideTheTemporaryDirectoryAreWritten) {
  struct Case {
    const char* name;
    std::string destination;  // relative to the layout's base
    bool written;
    std::string landsAt;      // where the record appears (relative to the base)
  };
  // The folder decides, not the spelling of the path. "tmp-sibling" begins with "tmp" as text yet
  // is another folder, and "tmp/../outside" starts inside but resolves to "outside". For "tmp"
  // itself the containing folder is the base, which is outside the root.
  const Case cases[] = {
      {"directly inside", "tmp/ready.json", true, "tmp/ready.json"},
      {"existing subfolder", "tmp/sub/ready.json", true, "tmp/sub/ready.json"},
      {"dot-dot that stays inside", "tmp/sub/../ready.json", true, "tmp/ready.json"},
      {"sibling sharing the name's prefix", "tmp-sibling/ready.json", false, ""},
      {"dot-dot escaping the root", "tmp/../outside/ready.json", false, ""},
      {"through a link that resolves inside", "link-in/ready.json", true, "tmp/sub/ready.json"},
      {"through a link inside that leads out", "tmp/link-out/ready.json", false, ""},
      {"missing subfolder", "tmp/missing/ready.json", false, ""},
      {"the root itself as the file", "tmp", false, ""},
      {"a folder path", "tmp/sub/", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh layout for each case holds only folders and links, so the file count below starts
    // from zero.
    Layout layout;
    // Joining does not normalise, so dot-dot parts and a trailing slash reach the function as
    // written.
    fs::path destination = layout.base.path() / c.destination;
    bool written = Readiness::writeIfAuthorized(pointingAt(destination.string()), layout.root, true);
    EXPECT_EQ(written, c.written);
    if (c.written) {
      fs::path file = layout.base.path() / c.landsAt;
      EXPECT_EQ(test::readWholeFile(file), kRecord);
      EXPECT_EQ(modeOf(file), 0600u);
    }
    // Nothing was written anywhere else.
    std::size_t files = 0;
    // The iterator does not descend into linked folders, so a record written through "link-in" is
    // counted once, under "tmp/sub".
    for (const auto& entry : fs::recursive_directory_iterator(layout.base.path())) {
      if (entry.is_regular_file()) ++files;
    }
    EXPECT_EQ(files, c.written ? 1u : 0u);
  }
}

TEST(ReadinessRecord, TheRootIsComparedWithItsLinksResolved) {
  // TMPDIR itself may be a link (as /tmp is on some systems): a destination
  // named through the real folder is inside all the same.
  Layout layout;
  fs::path linkedRoot = layout.base.path() / "tmp-link";
  fs::create_directory_symlink(layout.root, linkedRoot);
  EXPECT_TRUE(Readiness::writeIfAuthorized(pointingAt((layout.root / "a.json").string()),
                                           linkedRoot, true));
  EXPECT_TRUE(Readiness::writeIfAuthorized(pointingAt((linkedRoot / "b.json").string()),
                                           layout.root, true));
  // The destination's folder exists here, but a root that cannot be resolved authorises nothing.
  EXPECT_FALSE(Readiness::writeIfAuthorized(pointingAt((layout.root / "c.json").string()),
                                            layout.base.path() / "no-such-root", true));
}

TEST(ReadinessRecord, MissingVariableEmptyVariableOrUnflushedReportsWriteNothing) {
  Layout layout;
  const fs::path destination = layout.root / "ready.json";
  EXPECT_FALSE(Readiness::writeIfAuthorized({}, layout.root, true));
  EXPECT_FALSE(Readiness::writeIfAuthorized(pointingAt(""), layout.root, true));
  // A record that claims a flush must not appear when the flush did not end.
  EXPECT_FALSE(Readiness::writeIfAuthorized(pointingAt(destination.string()), layout.root, false));
  EXPECT_FALSE(fs::exists(destination));
}

TEST(ReadinessRecord, ALinkAtTheDestinationIsReplacedNeverWrittenThrough) {
  Layout layout;
  const fs::path victim = layout.outside / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path destination = layout.root / "ready.json";
  // The destination's folder is the root itself, so the folder check passes; only the last path
  // component leads outside.
  fs::create_symlink(victim, destination);

  EXPECT_TRUE(Readiness::writeIfAuthorized(pointingAt(destination.string()), layout.root, true));
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(test::readWholeFile(destination), kRecord);
  // Writing through the link would have overwritten this text.
  EXPECT_EQ(test::readWholeFile(victim), "keep me");
  EXPECT_EQ(modeOf(destination), 0600u);
}

TEST(ReadinessRecord, AnEarlierRecordIsReplacedWholeAndAFolderInTheWayIsLeftAlone) {
  Layout layout;
  const fs::path destination = layout.root / "ready.json";
  // The temporary stream closes at the end of this statement, so the old text is on disk before
  // the call. Being longer than the record, it would show a tail if it were overwritten in place
  // without truncation.
  std::ofstream(destination) << "an older, much longer record that must not leave a tail behind";
  ::chmod(destination.c_str(), 0644);
  EXPECT_TRUE(Readiness::writeIfAuthorized(pointingAt(destination.string()), layout.root, true));
  EXPECT_EQ(test::readWholeFile(destination), kRecord);
  // The earlier file's 0644 must not carry over to the new record.
  EXPECT_EQ(modeOf(destination), 0600u);

  // This folder's parent is the root, so its location is allowed; the refusal comes from a folder
  // already standing at the destination.
  const fs::path folder = layout.root / "sub";
  std::ofstream(folder / "kept.txt") << "x";
  EXPECT_FALSE(Readiness::writeIfAuthorized(pointingAt(folder.string()), layout.root, true));
  EXPECT_EQ(test::readWholeFile(folder / "kept.txt"), "x");
}

}  // namespace
}  // namespace rz
