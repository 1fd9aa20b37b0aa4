// The edit outbox on its own: the service's acknowledgements against the
// held edits and their command numbers, a new binding's numbering and its
// legacy restore, and the edit ids the service was never told.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "speechstream/SpeechStreamErrors.h"
#include "transport/EditOutbox.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using Kind = EditOutbox::Acknowledgement::Kind;
using test::checkpointOf;

constexpr const char* kFirst = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kSecond = "b0000000-0000-4000-8000-00000000000b";
constexpr const char* kRedoEntry = "c0000000-0000-4000-8000-00000000000c";
constexpr const char* kLocalEditID = "d0000000-0000-4000-8000-00000000000d";

PendingUndo undo(const char* id, std::string result) {
  PendingUndo edit;
  edit.id = id;
  edit.entry = 1;
  edit.raw = "hello world";
  edit.result = checkpointOf("hello world", std::move(result), "hello world");
  return edit;
}

PendingUndo redo(const char* id) {
  PendingUndo edit = undo(id, "Hello there world");
  edit.entry = 0;
  edit.redoEntryID = kRedoEntry;
  edit.redoBefore = DictationRedoEntry{id, "Hello world", {}};
  return edit;
}

PendingUndo deletion(const char* id) {
  PendingUndo edit = undo(id, "Hello");
  edit.entry = 0;
  edit.deleteBefore = "Hello world";
  return edit;
}

// `edits` held in order, each under a command of its own.
EditOutbox holding(std::vector<PendingUndo> edits) {
  EditOutbox outbox;
  for (auto& edit : edits) {
    outbox.advanceCommand();
    outbox.hold(std::move(edit));
  }
  return outbox;
}

std::vector<std::string> ids(const EditOutbox& outbox) {
  std::vector<std::string> result;
  for (const auto& edit : outbox.edits()) result.push_back(edit.id);
  return result;
}

TEST(EditOutbox, AcknowledgementsSettleTheFrontEditOnly) {
  struct Case {
    const char* name;
    std::function<EditOutbox()> outbox;
    std::string editID;
    std::string status;
    std::optional<uint64_t> reported;
    std::optional<SpeechStreamSessionError::Kind> failure;
    Kind kind;
    std::size_t count;
    std::optional<uint64_t> nextCommand;
    std::optional<std::string> confirmedText;
    std::vector<std::string> left;
    uint64_t command;
  };
  auto two = [] { return holding({undo(kFirst, "Hello"), deletion(kSecond)}); };
  auto redoFirst = [] { return holding({redo(kFirst), undo(kSecond, "Hello")}); };
  const std::vector<Case> cases = {
      {"the front applied, the next goes under its number", two, kFirst, "applied", std::nullopt, std::nullopt,
       Kind::applied, 1, 2, "Hello", {kSecond}, 2},
      {"the last applied", [] { return holding({undo(kFirst, "Hello")}); }, kFirst, "applied", std::nullopt,
       std::nullopt, Kind::applied, 0, std::nullopt, "Hello", {}, 1},
      {"an edit behind the front", two, kSecond, "applied", std::nullopt, std::nullopt, Kind::ignored, 0,
       std::nullopt, std::nullopt, {kFirst, kSecond}, 2},
      {"an unknown edit", two, kRedoEntry, "applied", std::nullopt, std::nullopt, Kind::ignored, 0, std::nullopt,
       std::nullopt, {kFirst, kSecond}, 2},
      {"nothing held", [] { return EditOutbox(); }, kFirst, "applied", std::nullopt, std::nullopt, Kind::ignored, 0,
       std::nullopt, std::nullopt, {}, 0},
      {"an undo rejected", two, kFirst, "rejected", std::nullopt, std::nullopt, Kind::rejected, 0, std::nullopt,
       std::nullopt, {kFirst, kSecond}, 2},
      {"an unknown status", two, kFirst, "lost", std::nullopt, std::nullopt, Kind::rejected, 0, std::nullopt,
       std::nullopt, {kFirst, kSecond}, 2},
      {"a redo overtaken by speech drops every held edit", redoFirst, kFirst, "rejected", 1, std::nullopt,
       Kind::supersededBySpeech, 2, std::nullopt, std::nullopt, {}, 1},
      {"a redo rejected under another number", redoFirst, kFirst, "rejected", 2,
       SpeechStreamSessionError::Kind::malformedEvent, Kind::ignored, 0, std::nullopt, std::nullopt,
       {kFirst, kSecond}, 2},
      {"a redo rejected without a number", redoFirst, kFirst, "rejected", std::nullopt,
       SpeechStreamSessionError::Kind::malformedEvent, Kind::ignored, 0, std::nullopt, std::nullopt,
       {kFirst, kSecond}, 2},
      {"more edits held than commands counted",
       [] {
         EditOutbox outbox;
         outbox.advanceCommand();
         for (const char* id : {kFirst, kSecond, kRedoEntry}) outbox.hold(undo(id, "Hello"));
         return outbox;
       },
       kFirst, "applied", std::nullopt, SpeechStreamSessionError::Kind::malformedEvent, Kind::ignored, 0,
       std::nullopt, std::nullopt, {kFirst, kSecond, kRedoEntry}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditOutbox outbox = c.outbox();
    EditOutbox::Acknowledgement answer;
    EXPECT_EQ(test::failure([&] { answer = outbox.acknowledge(c.editID, c.status, c.reported); }), c.failure);
    EXPECT_EQ(answer.kind, c.kind);
    EXPECT_EQ(answer.count, c.count);
    EXPECT_EQ(answer.nextCommand, c.nextCommand);
    EXPECT_EQ(answer.confirmed.has_value(), c.confirmedText.has_value());
    if (answer.confirmed && c.confirmedText) {
      EXPECT_EQ(answer.confirmed->accepted.text, *c.confirmedText);
    }
    EXPECT_EQ(ids(outbox), c.left);
    EXPECT_EQ(outbox.command(), c.command);
    if (c.kind == Kind::applied || c.kind == Kind::rejected) {
      EXPECT_EQ(answer.syncEvent, "undo_sync");
    }
  }
}

TEST(EditOutbox, ANewBindingNumbersTheHeldEditsOrFoldsThemIntoTheBeginCheckpoint) {
  const DraftEditCapabilities all{true, true, true};
  struct Case {
    const char* name;
    std::vector<PendingUndo> held;
    DraftEditCapabilities capabilities;
    bool withCurrent;
    bool legacy;
    std::optional<std::string> beginText;  // the begin checkpoint's accepted text
    uint64_t command;
  };
  const std::vector<Case> cases = {
      {"nothing held: the current draft", {}, all, true, false, "Current", 0},
      {"nothing held and no draft", {}, all, false, false, std::nullopt, 0},
      {"held edits go again under 1..n from the confirmed draft", {undo(kFirst, "A"), deletion(kSecond)}, all, true,
       false, "Confirmed", 2},
      {"a deletion the service cannot take as an edit", {undo(kFirst, "A"), deletion(kSecond)},
       DraftEditCapabilities{true, false, true}, true, true, "Current", 0},
      {"a redo the service cannot take as an edit", {redo(kFirst)}, DraftEditCapabilities{true, true, false}, true,
       true, "Current", 0},
      {"a service without edit receipts", {undo(kFirst, "A")}, DraftEditCapabilities{false, true, true}, true, true,
       "Current", 0},
      {"capabilities not yet known", {deletion(kFirst), redo(kSecond)}, DraftEditCapabilities{}, true, true,
       "Current", 0},
      {"nothing to fold into", {undo(kFirst, "A")}, DraftEditCapabilities{false, true, true}, false, false,
       "Confirmed", 1},
  };
  const auto current = checkpointOf("hello world", "Current", "hello world");
  const auto confirmed = checkpointOf("hello world", "Confirmed", "hello world");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditOutbox outbox = holding(c.held);
    outbox.markApplied(outbox.command());
    const auto begin = outbox.rebind(c.capabilities, c.withCurrent ? std::optional(current) : std::nullopt,
                                     std::optional(confirmed));
    EXPECT_EQ(begin.has_value(), c.beginText.has_value());
    if (begin && c.beginText) {
      EXPECT_EQ(begin->accepted.text, *c.beginText);
    }
    EXPECT_EQ(outbox.legacyRestorePending(), c.legacy);
    EXPECT_EQ(outbox.command(), c.command);
    EXPECT_EQ(outbox.appliedCommand(), 0u);
    EXPECT_EQ(outbox.size(), c.held.size()) << "the held edits survive the binding";
    // While the folded edits wait for the service's first snapshot, no
    // acknowledgement settles them.
    if (c.legacy) {
      EXPECT_EQ(outbox.acknowledge(kFirst, "applied", std::nullopt).kind, Kind::ignored);
      EXPECT_EQ(outbox.size(), c.held.size());
    }
  }
}

TEST(EditOutbox, TheFirstSnapshotAfterALegacyRestoreMustNameTheFoldedDraft) {
  const auto current = checkpointOf("hello world", "Hello", "hello world");
  struct Case {
    const char* name;
    uint64_t command;
    ServerDictationAccepted accepted;
    std::string raw;
    std::optional<SpeechStreamSessionError::Kind> failure;
  };
  const std::vector<Case> cases = {
      {"the folded draft", 0, current.accepted, "hello world", std::nullopt},
      {"at a command of its own", 1, current.accepted, "hello world",
       SpeechStreamSessionError::Kind::malformedEvent},
      {"another accepted text", 0, ServerDictationAccepted{"hello world", "Hello world", {}}, "hello world",
       SpeechStreamSessionError::Kind::malformedEvent},
      {"other raw words", 0, current.accepted, "hello there", SpeechStreamSessionError::Kind::malformedEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EditOutbox outbox = holding({deletion(kFirst), deletion(kSecond)});
    (void)outbox.rebind(DraftEditCapabilities{true, false, true}, current, current);
    ASSERT_TRUE(outbox.legacyRestorePending());
    // An edit made on the new binding after the fold stays held.
    outbox.hold(undo(kRedoEntry, "Later"));
    std::vector<std::string> settled;
    EXPECT_EQ(test::failure([&] { settled = outbox.settleLegacyRestore(c.command, c.accepted, c.raw).second; }),
              c.failure);
    if (c.failure) {
      EXPECT_TRUE(outbox.legacyRestorePending());
      EXPECT_EQ(ids(outbox), (std::vector<std::string>{kFirst, kSecond, kRedoEntry}));
      continue;
    }
    EXPECT_EQ(settled, (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_FALSE(outbox.legacyRestorePending());
    EXPECT_EQ(ids(outbox), (std::vector<std::string>{kRedoEntry}));
    EXPECT_EQ(outbox.command(), 1u) << "the edits left are numbered from 1 again";
    EXPECT_FALSE(outbox.settled());
  }
}

TEST(EditOutbox, EditIDsTheBeginCheckpointCarriesAreNotToldToTheService) {
  EditOutbox outbox;
  PendingUndo undoOfLocal = undo(kFirst, "Hello");
  undoOfLocal.entryEditID = kLocalEditID;
  PendingUndo undoOfOther = undo(kSecond, "Hello");
  undoOfOther.entryEditID = kRedoEntry;
  outbox.hold(undoOfLocal);
  outbox.hold(undoOfOther);

  std::optional<ServerDictationCheckpoint> begin = checkpointOf(
      "hello world", "Hello world", "hello world",
      DictationHistoryCheckpoint{2, "Hello world", {{1, "hello", {}, std::string(kLocalEditID)}, {2, "hi", {}, {}}}, {}});
  outbox.forgetWireIdentities(begin);
  for (const auto& entry : begin->history->entries) EXPECT_FALSE(entry.edit_id.has_value());
  EXPECT_FALSE(outbox.entryHasWireIdentity(kLocalEditID));
  EXPECT_TRUE(outbox.entryHasWireIdentity(kRedoEntry));
  EXPECT_FALSE(outbox.edits()[0].entryEditID.has_value());
  EXPECT_EQ(outbox.edits()[1].entryEditID, std::optional<std::string>(kRedoEntry));

  // The next binding begins without them: the set is that binding's own.
  std::optional<ServerDictationCheckpoint> plain = checkpointOf("hello world", "Hello world", "hello world");
  outbox.forgetWireIdentities(plain);
  EXPECT_TRUE(outbox.entryHasWireIdentity(kLocalEditID));
}

TEST(EditOutbox, AnAudioBranchDropsTheRawWordsOfEveryHeldEdit) {
  EditOutbox outbox = holding({undo(kFirst, "Hello"), deletion(kSecond)});
  outbox.dropRaw();
  for (const auto& edit : outbox.edits()) {
    EXPECT_EQ(edit.raw, "");
    EXPECT_EQ(edit.result.accepted.raw, "");
    EXPECT_EQ(edit.result.visible_raw, "");
    EXPECT_FALSE(edit.result.accepted.text.empty()) << "the texts stay";
  }
}

}  // namespace
}  // namespace rz
