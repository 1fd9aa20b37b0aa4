// The draft value on its own: local edits worked out without touching the
// draft, a service snapshot and the raw words taken over, and what a finish
// may deliver.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "transport/DraftValue.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using test::checkpointOf;

constexpr const char* kEdit = "a0000000-0000-4000-8000-00000000000a";
constexpr const char* kRedoEntry = "c0000000-0000-4000-8000-00000000000c";
// A serial with no successor: adding one would wrap to 0, so edits that need the next serial are
// refused.
constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

// "Hello world" accepted for "hello world", one undo step back to the raw
// words and one redo step ahead; "world" is a protected correction.
DraftValue editableDraft(uint64_t serial = 1) {
  // The serial is also the id of the one history entry. With kLast, undoing(kLast) still names the
  // right entry, so its refusal comes from the exhausted serial and not from a wrong id.
  DraftValue draft;
  auto checkpoint = checkpointOf(
      "hello world", "Hello world", "hello world",
      DictationHistoryCheckpoint{serial, "Hello world", {DictationHistoryEntry{serial, "hello world", {}, {}}},
                                 std::vector<DictationRedoEntry>{{kRedoEntry, "Hello there world", {}}}});
  checkpoint.accepted.protections = {test::protection("p1", 1, {"world"})};
  draft.checkpoint = checkpoint;
  draft.presentation = "Hello world";
  // A start value other than zero, so a test can tell a revision that moved on from one that was
  // reset.
  draft.revision = 4;
  return draft;
}

TEST(DraftValue, LocalEditsAreWorkedOutWithoutChangingTheDraft) {
  struct Case {
    const char* name;
    std::function<std::optional<DraftEdit>(const DraftValue&)> edit;
    uint64_t serial = 1;
    // For a refused edit the lists and the protection count below are not looked at.
    std::optional<std::string> text;  // the edited draft's text; none when refused
    std::vector<std::string> entries;  // the edited history's entry texts
    std::vector<std::string> redo;  // the edited redo texts
    std::size_t protections = 0;
  };
  // Undo takes the entry "hello world" as the new text and puts the replaced "Hello world" at the
  // end of the redo list. The end is also where redo takes from: it brings back "Hello there
  // world" and moves "Hello world" to the history. Deleting the last word adds a history step too,
  // but empties the redo list, since those texts followed from a draft that has now changed.
  const std::vector<Case> cases = {
      {"undo keeping the redo state", [](const DraftValue& d) { return d.undoing(1, kEdit, true); }, 1, "hello world",
       {}, {"Hello there world", "Hello world"}},
      {"undo where the service keeps no redo state", [](const DraftValue& d) { return d.undoing(1, kEdit, false); },
       1, "hello world", {}, {}},
      {"undo of an entry that is not the last", [](const DraftValue& d) { return d.undoing(7, kEdit, true); }, 1,
       std::nullopt},
      {"undo at the last serial", [](const DraftValue& d) { return d.undoing(kLast, kEdit, true); }, kLast,
       std::nullopt},
      {"redo", [](const DraftValue& d) { return d.redoing(kRedoEntry, kEdit); }, 1, "Hello there world",
       {"hello world", "Hello world"}, {}},
      {"redo of an entry that is not next", [](const DraftValue& d) { return d.redoing(kEdit, kEdit); }, 1,
       std::nullopt},
      {"redo at the last serial", [](const DraftValue& d) { return d.redoing(kRedoEntry, kEdit); }, kLast,
       std::nullopt},
      {"last-word deletion drops the protection in the word and ends redo",
       [](const DraftValue& d) { return d.deletingLastWord(kEdit); }, 1, "Hello", {"hello world", "Hello world"}, {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DraftValue draft = editableDraft(c.serial);
    const auto edit = c.edit(draft);
    EXPECT_EQ(edit.has_value(), c.text.has_value());
    // Worked out on a copy: the draft itself is as it was, edit or not.
    const DraftValue untouched = editableDraft(c.serial);
    EXPECT_EQ(draft.checkpoint, untouched.checkpoint);
    EXPECT_EQ(draft.presentation, untouched.presentation);
    EXPECT_EQ(draft.revision, untouched.revision);
    // Refused edits end here; the comparison above has already shown that refusal was expected.
    if (!edit || !c.text) continue;

    const auto& next = edit->next;
    EXPECT_EQ(next.accepted.text, *c.text);
    // Local edits change the text and leave the raw words alone. Accepted and visible raw stay
    // equal, so no tail is added to the edited text.
    EXPECT_EQ(next.accepted.raw, "hello world");
    EXPECT_EQ(next.visible_raw, "hello world");
    EXPECT_EQ(next.accepted.protections.size(), c.protections);
    ASSERT_TRUE(next.history.has_value());
    // The serial moves forward for undo as well; going back a step does not return to an earlier
    // number.
    EXPECT_EQ(next.history->serial, c.serial + 1);
    EXPECT_EQ(next.history->current, *c.text);
    std::vector<std::string> entries;
    for (const auto& entry : next.history->entries) entries.push_back(entry.text);
    EXPECT_EQ(entries, c.entries);
    std::vector<std::string> redo;
    // A missing redo list and an empty one look the same here, so the case without redo state
    // shows that nothing is offered, not how that is stored.
    for (const auto& entry : next.history->redo.value_or(std::vector<DictationRedoEntry>{})) redo.push_back(entry.text);
    EXPECT_EQ(redo, c.redo);
    // The edit for the outbox carries what the service needs to repeat it.
    EXPECT_EQ(edit->edit.id, kEdit);
    EXPECT_EQ(edit->edit.raw, "hello world");
    // The edit carries the whole resulting checkpoint, the same one the caller gets as `next`.
    EXPECT_EQ(edit->edit.result, next);
  }
}

TEST(DraftValue, TheEditsForTheOutboxSayWhatTheyUndoRedoOrDelete) {
  const DraftValue draft = editableDraft();
  const auto undo = draft.undoing(1, kEdit, true);
  ASSERT_TRUE(undo);
  EXPECT_EQ(undo->edit.entry, 1u);
  ASSERT_TRUE(undo->edit.savedRedo.has_value());
  // The saved redo entry holds the text shown before the undo, which a later redo would bring
  // back.
  EXPECT_EQ(undo->edit.savedRedo->text, "Hello world");
  EXPECT_FALSE(undo->edit.isRedo());
  EXPECT_FALSE(undo->edit.isWordDeletion());

  const auto redo = draft.redoing(kRedoEntry, kEdit);
  ASSERT_TRUE(redo);
  EXPECT_TRUE(redo->edit.isRedo());
  // This id names the redo entry that was used, while kEdit names the edit itself.
  EXPECT_EQ(redo->edit.redoEntryID, std::optional<std::string>(kRedoEntry));
  EXPECT_EQ(redo->edit.redoBefore->text, "Hello world");
  // The history step made by a redo is marked with the id of the edit that made it.
  EXPECT_EQ(redo->next.history->entries.back().edit_id, std::optional<std::string>(kEdit));

  const auto deletion = draft.deletingLastWord(kEdit);
  ASSERT_TRUE(deletion);
  EXPECT_TRUE(deletion->edit.isWordDeletion());
  EXPECT_EQ(deletion->edit.deleteBefore, std::optional<std::string>("Hello world"));
  // One protection is recorded here although the resulting draft has none: the edit describes the
  // state the deletion started from.
  EXPECT_EQ(deletion->edit.deleteProtections->size(), 1u) << "the protections before the deletion";

  EXPECT_FALSE(DraftValue{}.deletingLastWord(kEdit).has_value()) << "no draft, nothing to delete from";
}

TEST(DraftValue, ASnapshotIsShownAndARestoredDraftWaitsForTheServicesSpeech) {
  struct Case {
    const char* name;
    bool restored;  // the draft was handed back or edited here
    std::string acceptedRaw;
    std::string visibleRaw;
    bool serviceRecoveryPending;
    bool recoveryPending;
  };
  // The service's own flag is passed on except in one combination: a restored draft whose snapshot
  // has neither accepted nor visible raw words. As soon as "hello" is visible the flag counts
  // again, and a flag of false stays false.
  const std::vector<Case> cases = {
      {"the service's own draft", false, "", "", true, true},
      {"a restored draft, nothing accepted, no speech yet", true, "", "", true, false},
      {"a restored draft, nothing accepted, speech under way", true, "", "hello", true, true},
      {"a restored draft with accepted words", true, "hello", "hello", true, true},
      {"taken over", true, "", "hello", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftValue draft;
    draft.restoredDraftIsAuthoritative = c.restored;
    draft.takeSnapshot(checkpointOf(c.acceptedRaw, c.acceptedRaw, c.visibleRaw), c.serviceRecoveryPending, true,
                       false);
    EXPECT_EQ(draft.recoveryPending, c.recoveryPending);
    EXPECT_TRUE(draft.pending);
    // A fresh draft that takes one snapshot moves its revision by one.
    EXPECT_EQ(draft.revision, 1u);
  }

  // The draft to fall back to moves only while no local edit is in flight.
  DraftValue draft = editableDraft();
  // Makes the starting draft the confirmed one, so the checks below can see whether a snapshot
  // replaces it.
  draft.confirmed = draft.checkpoint;
  draft.takeSnapshot(checkpointOf("hello world and more", "Hello world and more", "hello world and more"), false,
                     false, /*editsInFlight=*/true);
  EXPECT_EQ(draft.presentation, "Hello world and more");
  // The new text is shown at once, but the fallback keeps "Hello world" while an edit is still on
  // its way.
  EXPECT_EQ(draft.confirmed->accepted.text, "Hello world");
  draft.takeSnapshot(checkpointOf("hello world", "Hello world", "hello world again"), false, false, false);
  // With no edit in flight the fallback becomes the new checkpoint as a whole, including its
  // visible raw words.
  EXPECT_EQ(draft.confirmed, draft.checkpoint);
}

TEST(DraftValue, RawWordsBeyondTheAcceptedOnesAreShown) {
  struct Case {
    const char* name;
    std::string transcript;
    bool changed;
    std::string presentation;
    std::string visibleRaw;
  };
  // "hello world and more" continues the accepted raw "hello world", so " and more" is appended to
  // the accepted text "Hello world". That text has no sentence end, so the tail stays in lower
  // case. "goodbye" does not continue it and changes nothing.
  const std::vector<Case> cases = {
      {"more words", "hello world and more", true, "Hello world and more", "hello world and more"},
      {"the same words", "hello world", false, "Hello world", "hello world"},
      {"words that do not extend the accepted ones", "goodbye", false, "Hello world", "hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftValue draft = editableDraft();
    EXPECT_EQ(draft.followRaw(c.transcript), c.changed);
    EXPECT_EQ(draft.presentation, c.presentation);
    EXPECT_EQ(draft.checkpoint->visible_raw, c.visibleRaw);
    // The revision goes from 4 to 5 when the shown draft changes and stays put otherwise, in step
    // with the returned flag.
    EXPECT_EQ(draft.revision, c.changed ? 5u : 4u);
  }
}

TEST(DraftValue, AFinishDeliversWhatWasRecognisedOrTheOpeningText) {
  struct Case {
    const char* name;
    // Starts from an empty draft, so a case that does nothing here stands for a dictation in which
    // no words came in.
    std::function<void(DraftValue&)> arrange;
    bool noLocalEdits;
    std::optional<std::string> text;
  };
  // The opening text stands in just for a draft that was never filled, restored or edited here. A
  // restored draft that is empty delivers nothing, since the opening text would bring back words
  // the draft no longer shows. White space alone also delivers nothing and does not fall back to
  // the opening text.
  const std::vector<Case> cases = {
      {"nothing recognised: the opening text", [](DraftValue&) {}, true, "Opening"},
      {"nothing recognised after a local edit", [](DraftValue&) {}, false, std::nullopt},
      {"a restored draft shown as empty", [](DraftValue& d) { d.restoredDraftIsAuthoritative = true; }, true,
       std::nullopt},
      {"the draft", [](DraftValue& d) { d = editableDraft(); }, true, "Hello world"},
      {"only white space", [](DraftValue& d) { d.presentation = " \n"; }, true, std::nullopt},
      {"delivered already",
       [](DraftValue& d) {
         // Assigning the draft replaces all of its fields, so the flag has to be set afterwards.
         d = editableDraft();
         d.delivered = true;
       },
       true, std::nullopt},
      {"cancelled",
       [](DraftValue& d) {
         d = editableDraft();
         d.cancel();
       },
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DraftValue draft;
    c.arrange(draft);
    EXPECT_EQ(draft.availableTextForExplicitFinish("Opening", c.noLocalEdits), c.text);
  }
}

TEST(DraftValue, RestoringAKeptDraftShowsItAndWaitsForTheService) {
  DraftValue draft;
  draft.restore(checkpointOf("hello world", "Hello world", "hello world and more"));
  // The tail is worked out again from the kept raw words: " and more" lies beyond the accepted
  // "hello world".
  EXPECT_EQ(draft.presentation, "Hello world and more");
  EXPECT_TRUE(draft.recoveryPending);
  EXPECT_TRUE(draft.restoredDraftIsAuthoritative);
  EXPECT_EQ(draft.confirmed, draft.checkpoint);
  // Holds the accepted text without the tail that is shown after it.
  EXPECT_EQ(draft.serviceAccepted->text, "Hello world");

  // Nothing accepted and no history: the service's speech decides.
  DraftValue bare;
  // Visible raw words alone do not make a restored draft authoritative, so the exception for
  // restored drafts in the snapshot test above does not apply to it.
  bare.restore(checkpointOf("", "", "hello"));
  EXPECT_FALSE(bare.restoredDraftIsAuthoritative);

  // An audio branch drops the raw words of the restored draft, not its text.
  draft.dropRaw();
  // The checks look at both the checkpoint and the confirmed draft, because raw words left in
  // either would still tie the text to the earlier audio. Of the shown "Hello world and more", the
  // accepted "Hello world" remains as text.
  EXPECT_EQ(draft.checkpoint->visible_raw, "");
  EXPECT_EQ(draft.confirmed->accepted.raw, "");
  EXPECT_EQ(draft.checkpoint->accepted.text, "Hello world");
}

}  // namespace
}  // namespace rz
