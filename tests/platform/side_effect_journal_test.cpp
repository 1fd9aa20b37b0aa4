/*
 * Checks how many entries a journal holds against how many it was given. Each table row gets its
 * own journal and temporary folder, records numbered steps, then reads them back from memory and,
 * where there is one, from the file. take() comes last because it empties the memory the other
 * checks read.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include "platform/side_effects.h"
#include "support/temp_home.h"

namespace rz::platform {
namespace {

// How many entries the journal keeps in memory, with and without a file
// beside it: the newest, in order, and the file every one of them.
TEST(SideEffectJournalTest, KeepsTheNewestEntriesInMemoryAndEveryOneInItsFile) {
  struct Case {
    const char* name;
    bool file;
    std::size_t recorded;
    std::size_t kept;
  };
  const std::vector<Case> cases = {
      {"no file, under the bound", false, 300, 300},
      {"no file, past the bound", false, SideEffectJournal::kMaxEntries + 5, SideEffectJournal::kMaxEntries},
      {"a file, under its bound", true, SideEffectJournal::kMaxEntriesBesideFile, SideEffectJournal::kMaxEntriesBesideFile},
      {"a file, past its bound", true, 1000, SideEffectJournal::kMaxEntriesBesideFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir folder{"rz-journal"};
    const auto path = folder.path() / "journal.jsonl";
    SideEffectJournal journal;
    std::string error;
    // Attached before the first record, so the file's line count can equal the number recorded.
    if (c.file) {
      ASSERT_TRUE(journal.writeTo(path.string(), error)) << error;
    }
    for (std::size_t i = 0; i < c.recorded; ++i) journal.record("step", {{"n", std::to_string(i)}});

    const auto kept = journal.entries();
    ASSERT_EQ(kept.size(), c.kept);
    // Numbering starts at 0, so the oldest survivor's number equals the count dropped: 5 past the
    // bound leaves "5" in front.
    EXPECT_EQ(kept.front().field("n"), std::to_string(c.recorded - c.kept));
    EXPECT_EQ(kept.back().field("n"), std::to_string(c.recorded - 1));
    if (c.file) {
      std::ifstream file(path);
      std::size_t lines = 0;
      for (std::string line; std::getline(file, line);) ++lines;
      EXPECT_EQ(lines, c.recorded);
    }
    EXPECT_EQ(journal.take().size(), c.kept);
    EXPECT_TRUE(journal.entries().empty());
  }
}

}  // namespace
}  // namespace rz::platform
