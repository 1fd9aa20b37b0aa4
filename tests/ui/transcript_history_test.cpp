// The session's transcription history: recording, restoring, paging,
// presentation text, continuation join, failure capture, token receipts and
// the raw values that are stored or sent.

#include <gtest/gtest.h>

#include <set>

#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {
namespace {

using Reason = DevelopmentTranscriptHistoryCaptureReason;
using Disposition = DevelopmentTranscriptHistoryDisposition;
using Direction = DevelopmentTranscriptHistoryNavigationDirection;
using Live = DevelopmentTranscriptHistoryLivePage;
using Selection = DevelopmentTranscriptHistorySelection;
using Page = DevelopmentTranscriptHistoryPage;

// Reason and disposition are raw strings here, so a case can hold text that matches no enumerator,
// such as "finished". Because restore() accepts this local type, it must be generic over its
// element type.
struct Snapshot {
  std::string id, transcript, reason, disposition;
};

// Entries come out in the order given: record() puts a new one in front, so the list is recorded
// from its end. Ids derive from the text, "kept" becoming "id-kept", so equal texts would share an
// id.
DevelopmentTranscriptHistory historyOf(std::vector<std::string> newestFirst) {
  DevelopmentTranscriptHistory history;
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it)
    EXPECT_TRUE(history.record(*it, Reason::completed, Disposition::insertable, "id-" + *it, 1));
  return history;
}

TEST(TranscriptHistoryTest, RecordingTrimsKeepsFifteenAndReturnsToTheLivePage) {
  DevelopmentTranscriptHistory history;
  EXPECT_FALSE(history.record(" \n\t", Reason::completed, Disposition::insertable, platform::systemClock()));
  EXPECT_TRUE(history.entries.empty());
  // One more than the history holds: "text 1" falls off the back, leaving "text 16" in front and
  // "text 2" last, with the padding around them trimmed.
  for (int i = 1; i <= 16; ++i)
    ASSERT_TRUE(history.record("  text " + std::to_string(i) + "\n", Reason::closed, Disposition::incompleteRecording, platform::systemClock()));
  ASSERT_EQ(history.entries.size(), 15u);
  EXPECT_EQ(history.entries.front().transcript, "text 16");
  EXPECT_EQ(history.entries.back().transcript, "text 2");
  EXPECT_EQ(history.entries.front().reason, Reason::closed);
  EXPECT_EQ(history.entries.front().disposition, Disposition::incompleteRecording);
  // No id is passed to this overload, so the history makes them. A set drops duplicates, so
  // fifteen members mean no two are equal.
  std::set<std::string> ids;
  for (const auto& entry : history.entries) ids.insert(entry.id);
  EXPECT_EQ(ids.size(), 15u) << "every entry has an id of its own";

  // Selecting an entry first matters: on the live page selectedIndex is already empty, and the
  // check would pass even if record() left it alone.
  ASSERT_TRUE(history.navigate(Direction::older));
  ASSERT_TRUE(history.record("new", Reason::completed, Disposition::insertable, platform::systemClock()));
  EXPECT_FALSE(history.selectedIndex);
}

// Recorded entries stay in front and snapshots follow in their own order until both together reach
// fifteen, so s15 to s19 are dropped.
TEST(TranscriptHistoryTest, RestoreTakesTheValidSnapshotsInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> recorded;  // already in the history
    std::vector<Snapshot> snapshots;
    std::vector<std::string> expectedIDs;
  };
  std::vector<Snapshot> twenty;
  std::vector<std::string> firstFifteen;
  for (int i = 0; i < 20; ++i) {
    twenty.push_back({"s" + std::to_string(i), "text", "completed", "insertable"});
    if (i < 15) firstFifteen.push_back("s" + std::to_string(i));
  }
  std::vector<std::string> fifteen;
  for (int i = 0; i < 15; ++i) fifteen.push_back("r" + std::to_string(i));
  std::vector<std::string> fifteenIDs;
  for (const auto& text : fifteen) fifteenIDs.push_back("id-" + text);
  // In the skipping case, a is blank, b has an unknown reason and c an unknown disposition. The
  // first d wins over the second, and id-kept collides with a recorded entry, which leaves
  // id-kept, d and e. Ids match regardless of case, but the spelling that came first is kept.
  const std::vector<Case> cases = {
      {"twenty into empty", {}, twenty, firstFifteen},
      {"into a full history", fifteen, {{"x", "text", "completed", "insertable"}}, fifteenIDs},
      {"blank, unknown texts and repeated ids skipped",
       {"kept"},
       {{"a", " \n ", "completed", "insertable"},
        {"b", "text", "finished", "insertable"},
        {"c", "text", "completed", "insertable_now"},
        {"d", "text", "outside_interaction", "quarantined_feedback_continuation"},
        {"d", "again", "completed", "insertable"},
        {"id-kept", "text", "completed", "insertable"},
        {"e", "text", "continued", "incomplete_recording"}},
       {"id-kept", "d", "e"}},
      // The history makes lower-case ids; the recording log hands them back
      // in upper case.
      {"an id recorded in lower case and stored in upper case",
       {"kept"},
       {{"ID-KEPT", "text", "completed", "insertable"}, {"Id-Kept", "text", "completed", "insertable"},
        {"f", "text", "completed", "insertable"}},
       {"id-kept", "f"}},
      {"ids differing only in case among the snapshots",
       {},
       {{"9B2E6F0A-1C3D-4E5F-8A7B-6C5D4E3F2A1B", "first", "completed", "insertable"},
        {"9b2e6f0a-1c3d-4e5f-8a7b-6c5d4e3f2a1b", "second", "completed", "insertable"}},
       {"9B2E6F0A-1C3D-4E5F-8A7B-6C5D4E3F2A1B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto history = historyOf(c.recorded);
    history.restore(c.snapshots);
    std::vector<std::string> ids;
    for (const auto& entry : history.entries) ids.push_back(entry.id);
    EXPECT_EQ(ids, c.expectedIDs);
    EXPECT_LE(history.entries.size(), 15u);
  }
  // Restored text keeps its padding, whereas record() trims. Snapshot has no member for the
  // entry's third field, which ends up as 0.
  DevelopmentTranscriptHistory history;
  history.restore(std::vector<Snapshot>{{"a", "  spaced \n", "outside_interaction", "quarantined_feedback_continuation"}});
  EXPECT_EQ(history.entries, (std::vector<DevelopmentTranscriptHistoryEntry>{
                                 {"a", "  spaced \n", 0, Reason::outsideInteraction,
                                  Disposition::quarantinedFeedbackContinuation}}));
}

TEST(TranscriptHistoryTest, NavigationThroughThreeEntriesAndBack) {
  auto history = historyOf({"newest", "middle", "oldest"});
  struct Step {
    Direction direction;
    std::optional<Page> page;
  };
  // Positions count from 1 at the newest entry. The older flag is false just at position 3 of 3,
  // where nothing lies behind; the flag after it stays true, since even position 1 can step back
  // to the live page.
  const auto retained = [](std::string text, int position, bool older) {
    return Page(Selection{std::move(text), position, 3, older, true, Disposition::insertable});
  };
  // The two ends behave differently: going older at the oldest entry returns that same page again,
  // while going newer on the live page returns nothing.
  const std::vector<Step> steps = {
      {Direction::newer, std::nullopt},
      {Direction::older, retained("newest", 1, true)},
      {Direction::older, retained("middle", 2, true)},
      {Direction::older, retained("oldest", 3, false)},
      {Direction::older, retained("oldest", 3, false)},
      {Direction::newer, retained("middle", 2, true)},
      {Direction::newer, retained("newest", 1, true)},
      {Direction::newer, Page(Live{3, true})},
      {Direction::newer, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The copy lets the whole history be compared, so a move that returns nothing must leave both
    // entries and selection as they were.
    const auto before = history;
    EXPECT_EQ(history.navigate(steps[i].direction), steps[i].page);
    if (!steps[i].page) {
      EXPECT_EQ(history, before);
    } else {
      EXPECT_EQ(history.currentPage(), *steps[i].page);
    }
  }
  DevelopmentTranscriptHistory empty;
  EXPECT_EQ(empty.navigate(Direction::older), std::nullopt);
  EXPECT_EQ(empty.currentPage(), Page(Live{0, false}));
  EXPECT_STREQ(rawText(Direction::older), "older");
  EXPECT_STREQ(rawText(Direction::newer), "newer");
}

// The text goes in as "secret words" and must not come out: the description consists of the
// source, position, count and two inclusion flags.
TEST(TranscriptHistoryTest, PresentationDescriptionNamesNoWords) {
  using Presentation = DevelopmentTranscriptHistoryPagePresentation;
  EXPECT_EQ((Presentation{"secret words", 0, 4, true, false, Presentation::Source::live}).diagnosticDescription(),
            "pageSource=live position=0 count=4 liveTranscriptIncluded=true retainedTranscriptIncluded=false");
  EXPECT_EQ((Presentation{"secret words", 2, 4, true, true, Presentation::Source::retained}).diagnosticDescription(),
            "pageSource=retained position=2 count=4 liveTranscriptIncluded=false retainedTranscriptIncluded=true");
}

TEST(TranscriptHistoryTest, JoinAndFailureCapture) {
  struct Case {
    std::string prefix, latest;
    bool historyOnly;
    ProductTranscriptFailureHistoryCapture expected;
  };
  // Both parts are trimmed and joined by one space, and a blank part adds none, so " \n " and "
  // next " give "next". The reason is closed when historyOnly is set, even with a prefix;
  // otherwise it is continued if the prefix has text and completed if not.
  const std::vector<Case> cases = {
      {"  first part  ", "\nsecond part", false, {"first part second part", Reason::continued}},
      {" \n ", " next ", false, {"next", Reason::completed}},
      {"", "", false, {"", Reason::completed}},
      {"earlier", "", false, {"earlier", Reason::continued}},
      {"earlier", "later", true, {"earlier later", Reason::closed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + "|" + c.latest);
    EXPECT_EQ(DevelopmentTranscriptContinuationPolicy::join(c.prefix, c.latest), c.expected.transcript);
    EXPECT_EQ(ProductTranscriptFailureHistoryPolicy::capture(c.prefix, c.latest, c.historyOnly), c.expected);
  }
}

TEST(TranscriptHistoryTest, TokenReceipts) {
  using Receipt = DevelopmentTranscriptTokenReceipt;
  EXPECT_EQ(Receipt::make(std::string()), (Receipt{0, 0, "none", "none"}));
  EXPECT_EQ(Receipt::make(std::string(" \n\t ")), (Receipt{0, 0, "none", "none"}));
  EXPECT_EQ(Receipt::make(std::vector<std::string>{}), (Receipt{0, 0, "none", "none"}));

  // Four spaces separate just once, giving two tokens and no empty ones between them.
  const auto two = Receipt::make(std::string("a    b"));
  EXPECT_EQ(two.tokenCount, 2);
  EXPECT_EQ(two.lastTokenLength, 1);
  EXPECT_EQ(two, Receipt::make(std::vector<std::string>{"a", "b"})) << "text and token forms agree";
  EXPECT_EQ(Receipt::make(std::string("x b")).lastTokenHash, two.lastTokenHash) << "same last word, same hash";
  EXPECT_NE(Receipt::make(std::string("x b")).sequenceHash, two.sequenceHash);
  // The accented letter takes two bytes in UTF-8, so five bytes count as four.
  EXPECT_EQ(Receipt::make(std::string("caf\xC3\xA9")).lastTokenLength, 4) << "characters, not bytes";
  // Hashes are lower-case hex of one to eight digits, so code must not assume a fixed width.
  for (const auto& hash : {two.lastTokenHash, two.sequenceHash}) {
    EXPECT_GE(hash.size(), 1u);
    EXPECT_LE(hash.size(), 8u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  // The sequence is the tokens joined by U+001F: one token's sequence is itself.
  EXPECT_EQ(Receipt::make(std::vector<std::string>{"a\x1F" "b"}).sequenceHash, two.sequenceHash);
  // A single token needs no separator, so both hashes cover the same characters and must agree.
  const auto one = Receipt::make(std::string("solo"));
  EXPECT_EQ(one.sequenceHash, one.lastTokenHash);
  EXPECT_EQ(Receipt::processHash("words"), Receipt::processHash("words"));
  EXPECT_NE(Receipt::processHash("words"), Receipt::processHash("word"));
}

TEST(TranscriptHistoryTest, RawValuesParseBack) {
  struct Case {
    DevelopmentBubbleCompletionAction action;
    const char* raw;
  };
  for (const auto& c : std::vector<Case>{{DevelopmentBubbleCompletionAction::done, "done"},
                                         {DevelopmentBubbleCompletionAction::send, "send"},
                                         {DevelopmentBubbleCompletionAction::cancel, "cancel"},
                                         {DevelopmentBubbleCompletionAction::historyOnly, "history_only"}}) {
    EXPECT_STREQ(rawText(c.action), c.raw);
    EXPECT_EQ(completionActionFromText(c.raw), c.action);
  }
  // Parsing takes the raw spelling, history_only, and not the enumerator's. Unknown or empty text
  // gives an empty result rather than a default action.
  EXPECT_EQ(completionActionFromText("historyOnly"), std::nullopt);
  EXPECT_EQ(completionActionFromText(""), std::nullopt);
  // These loops prove that writing and parsing agree, not what the texts are. A new enumerator is
  // covered once it is added to the list.
  for (auto reason : {Reason::completed, Reason::closed, Reason::outsideInteraction, Reason::continued})
    EXPECT_EQ(captureReasonFromText(rawText(reason)), reason);
  for (auto disposition :
       {Disposition::insertable, Disposition::incompleteRecording, Disposition::quarantinedFeedbackContinuation})
    EXPECT_EQ(dispositionFromText(rawText(disposition)), disposition);
  EXPECT_EQ(captureReasonFromText("outsideInteraction"), std::nullopt);
  EXPECT_EQ(dispositionFromText("incompleteRecording"), std::nullopt);
}

TEST(TranscriptHistoryTest, RenderReceiptsCompareEveryField) {
  const DevelopmentBubbleRenderReceipt receipt{"trace", 12, {340, 120}, 2, 7, 5, 5, 1, 14.5, "rendered"};
  EXPECT_EQ(receipt, receipt);
  // Starting from a fresh copy before each change leaves one field different, so the inequality
  // can come from that field alone.
  auto other = receipt;
  other.minimumRightClearance = 14;
  EXPECT_NE(receipt, other);
  other = receipt;
  other.result = "clipped";
  EXPECT_NE(receipt, other);
}

}  // namespace
}  // namespace rz
