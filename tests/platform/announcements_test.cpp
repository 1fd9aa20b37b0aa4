// The desktop's accessibility announcements: each one kept in order with its
// priority and element, journalled in the desktop's journal (and so in a
// whole-process run's journal file), the newest kept when there are many.

#include "platform/announcements.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/desktop.h"
#include "support/temp_home.h"

namespace rz::platform {
namespace {

TEST(AnnouncementsTest, ADesktopKeepsAndJournalsWhatWasPostedInOrder) {
  test::TempDir folder{"rz-announcements"};
  // The desktop is given a pointer to this journal, so the journal is declared first and destroyed
  // after it.
  SideEffectJournal journal;
  std::string error;
  // The file is set before anything is posted, so both announcements can be looked for in it
  // later.
  ASSERT_TRUE(journal.writeTo((folder.path() / "journal.jsonl").string(), error)) << error;
  SimulatedDesktop desktop(SimulatedDesktop::Options{.journal = &journal});

  desktop.announcements().post({"Ready to send.", AnnouncementPriority::medium, "content"});
  desktop.announcements().post({"Reconnecting.", AnnouncementPriority::high, Announcements::kApplicationElement});

  EXPECT_EQ(desktop.announcements().posted(),
            (std::vector<Announcement>{{"Ready to send.", AnnouncementPriority::medium, "content"},
                                       {"Reconnecting.", AnnouncementPriority::high, "application"}}));
  const auto entries = journal.entries(Announcements::kJournalKind);
  ASSERT_EQ(entries.size(), 2u);
  // Journal fields are text, so the priority appears as a number in a string: medium as "50" here,
  // high as "90" below.
  EXPECT_EQ(entries[0].fields, (std::map<std::string, std::string>{
                                   {"element", "content"}, {"priority", "50"}, {"text", "Ready to send."}}));
  EXPECT_EQ(entries[1].field("priority"), "90");

  // Read while the journal is still alive, so the lines must reach the file without waiting for
  // the journal to be destroyed.
  std::ifstream file(folder.path() / "journal.jsonl");
  std::string line;
  std::vector<std::string> lines;
  // Keeps only lines that name this kind, so an entry of another kind would not upset the count.
  while (std::getline(file, line))
    if (line.find("\"accessibilityAnnouncement\"") != std::string::npos) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << "a whole-process run reads them from its journal file";
  EXPECT_NE(lines[1].find("\"Reconnecting.\""), std::string::npos) << lines[1];
}

TEST(AnnouncementsTest, OnlyTheNewestAreKeptWhileTheJournalGetsEveryOne) {
  SideEffectJournal journal;
  Announcements announcements(journal);
  // The `<=` posts one more than the limit, numbered from 0 to kMaxKept. Number 0 is pushed out,
  // which leaves "1" at the front and kMaxKept at the back.
  for (std::size_t i = 0; i <= Announcements::kMaxKept; ++i)
    announcements.post({std::to_string(i), AnnouncementPriority::low, "view"});
  const auto kept = announcements.posted();
  ASSERT_EQ(kept.size(), Announcements::kMaxKept);
  EXPECT_EQ(kept.front().text, "1") << "the oldest went";
  EXPECT_EQ(kept.back().text, std::to_string(Announcements::kMaxKept));
  // The limit bounds what `posted` returns, not the journal, which holds the dropped announcement
  // too.
  EXPECT_EQ(journal.entries(Announcements::kJournalKind).size(), Announcements::kMaxKept + 1);

  // One made on its own journals apart from every desktop's.
  Announcements alone;
  // Leaves the first journal's count at kMaxKept + 1, as the last check confirms.
  alone.post({"x", AnnouncementPriority::medium, "view"});
  EXPECT_EQ(alone.texts(), std::vector<std::string>{"x"});
  EXPECT_EQ(journal.entries(Announcements::kJournalKind).size(), Announcements::kMaxKept + 1);
}

}  // namespace
}  // namespace rz::platform
