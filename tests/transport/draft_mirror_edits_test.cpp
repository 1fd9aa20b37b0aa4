// The user's undo, redo and last-word deletion on a mirror bound to a real
// server dictation connection: what each edit changes locally, what it tells
// its owner, the control it sends, and every refusal leaving the mirror as
// it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using test::HistorySpec;
using test::kEpoch;
using test::protection;
using test::SnapshotSpec;
using Json = nlohmann::json;
using Fields = ServerDictationMirror::Fields;
using Origin = LocalRecordingTrace::PresentationOrigin;

// The top of the unsigned range: an edit that advanced the serial from here would wrap it to 0.
constexpr uint64_t kMaxSerial = std::numeric_limits<uint64_t>::max();
// The edit id on entry 2 of the standard history; undoing that entry sends it back as
// entry_edit_id.
constexpr const char* kEntryEditID = "5f0c2d1e-8a7b-4c6d-9e0f-1a2b3c4d5e6f";
// Redo lists run from oldest to newest, so kRedoNew comes last and is the one on offer, and
// kRedoOld is offered once it has been redone.
constexpr const char* kRedoOld = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kRedoNew = "bbbbbbbb-1111-4222-8333-444444444444";

// The draft most tests start from: "hello world" accepted as "Hello world",
// "and more" recognised beyond it, two undo steps the service recorded.
SnapshotSpec standardSnapshot() {
  SnapshotSpec shape = test::acceptedDraft();
  shape.tail = "and more";
  shape.protections = {protection("p-hello", 0, {"Hello"})};
  // Undo entries also run from oldest to newest. An undo takes the last one, id 2, and shows its
  // text. `current` matches the shown draft, which is the accepted "Hello world" plus the tail
  // "and more".
  shape.history = test::historyObject({
      .serial = 2,
      .ids = {1, 2},
      .current = "Hello world and more",
      .entries =
          {
              DictationHistoryEntry{1, "hello world and more", {}, std::nullopt},
              DictationHistoryEntry{2, "Hello, world and more", {protection("p-comma", 0, {"Hello,"})}, kEntryEditID},
          },
  });
  return shape;
}

// The standard draft without a history, as a service without one sends it;
// with `offer`, the service's legacy undo offer.
SnapshotSpec withoutHistory(std::optional<uint64_t> offer = std::nullopt) {
  SnapshotSpec shape = standardSnapshot();
  // With no history object in the snapshot an undo goes down the legacy path, which uses the
  // service's numbered offer and the text the mirror showed before the correction.
  shape.history.reset();
  shape.offer = offer;
  return shape;
}

// The standard draft with another history in place of its own.
SnapshotSpec standardSnapshotWith(const HistorySpec& history) {
  SnapshotSpec shape = standardSnapshot();
  shape.history = test::historyObject(history);
  return shape;
}

std::vector<DictationRedoEntry> twoRedoSteps() {
  return {DictationRedoEntry{kRedoOld, "Hello there world and more", {}},
          DictationRedoEntry{kRedoNew, "Hello big world and more", {protection("p-big", 1, {"big"})}}};
}

// One dictation, with the drafts these tests start from.
struct Dictation : test::RecordedDictation {
  using RecordedDictation::RecordedDictation;

  // The first snapshot of the binding (the standard draft unless given).
  void establish(SnapshotSpec shape = standardSnapshot()) { feed(test::snapshotFrame(shape)); }
  // The standard draft with a redo list. The first snapshot of a binding
  // takes the redo list the mirror announced, so the list comes second.
  void establishWithRedo(std::vector<DictationRedoEntry> redo = twoRedoSteps(), uint64_t serial = 2) {
    establish();
    SnapshotSpec shape = standardSnapshotWith(
        {.serial = serial, .ids = {1, 2}, .current = "Hello world and more", .redo = std::move(redo)});
    shape.revision = 2;
    feed(test::snapshotFrame(shape));
  }
  // `shape` with "hello" accepted as "Hello" and "world" beyond it; then the
  // service takes the accepted text back ("hello world" accepted, nothing
  // corrected, "again" beyond it) and offers legacy undo 6. Returns the
  // second snapshot.
  SnapshotSpec establishEmptiedOffer(SnapshotSpec shape) {
    // The first snapshot shows "Hello world": "Hello" accepted, "world" still raw. The second
    // accepts "hello world" with an empty text, so the mirror keeps what it showed for those raw
    // words, "Hello world", as the text before correction 6. LegacyUndoOfAnEmptiedAcceptedText
    // checks that value.
    shape.acceptedRaw = "hello";
    shape.acceptedText = "Hello";
    shape.tail = "world";
    establish(shape);
    shape.revision = 2;
    shape.acceptedRaw = "hello world";
    shape.acceptedText = "";
    shape.tail = "again";
    shape.offer = 6;
    feed(test::snapshotFrame(shape));
    // Returned so that a caller can alter it and feed it again as revision 3 with the same offer.
    return shape;
  }
};

// What a refused edit must leave exactly as it was.
struct Observed {
  // observe() fills these before and after a refused edit, and expectUnchanged() compares them one
  // by one. A member added here must be added in both, or a change to it goes unnoticed.
  std::string presentation;
  uint64_t revision = 0;
  std::optional<ServerDictationCheckpoint> checkpoint;
  std::optional<ServerDictationCheckpoint> confirmed;
  std::vector<std::string> edits;  // as the host was told of them
  bool restoredDraftIsAuthoritative = false;
  std::optional<CorrectionUndoOffer> historyOffer;
  std::optional<DraftRedoOffer> redoOffer;
  bool legacyUndo = false;
  std::size_t sentControls = 0;
  std::size_t events = 0, checkpoints = 0, published = 0, userPublished = 0, undoOffers = 0, redoOffers = 0;
  std::size_t logLines = 0;
};

class DraftMirrorEditsTest : public test::DraftMirrorLoopFixture {
 protected:
  Observed observe(const Dictation& d) {
    // run() comes first so that controls queued during preparation are sent and counted now.
    // Without it they could go out between the two observations and look like the refused edit's
    // doing.
    run();
    const auto& m = *d.mirror;
    Observed o;
    o.presentation = m.presentation();
    o.revision = m.revision();
    o.checkpoint = m.checkpoint();
    o.confirmed = m.draft().confirmed;
    o.edits = d.record->editIDs();
    o.restoredDraftIsAuthoritative = m.draft().restoredDraftIsAuthoritative;
    o.historyOffer = m.history().historyOffer();
    o.redoOffer = m.history().redoOffer();
    o.legacyUndo = m.draft().legacyUndo.has_value();
    o.sentControls = d.link.controls().size();
    o.events = d.record->events.size();
    o.checkpoints = d.record->checkpoints.size();
    o.published = d.record->published.size();
    o.userPublished = d.record->userPublished.size();
    o.undoOffers = d.record->undoOffers.size();
    o.redoOffers = d.record->redoOffers.size();
    // `diagnostics` belongs to the fixture and not to the dictation, so this count can include
    // lines of earlier dictations in the same test. Comparing two observations cancels them out.
    o.logLines = diagnostics.messages().size();
    return o;
  }

  void expectUnchanged(const Observed& before, const Observed& after, const std::string& label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(after.presentation, before.presentation);
    EXPECT_EQ(after.revision, before.revision);
    EXPECT_EQ(after.checkpoint, before.checkpoint);
    EXPECT_EQ(after.confirmed, before.confirmed);
    EXPECT_EQ(after.edits, before.edits);
    EXPECT_EQ(after.restoredDraftIsAuthoritative, before.restoredDraftIsAuthoritative);
    EXPECT_EQ(after.historyOffer, before.historyOffer);
    EXPECT_EQ(after.redoOffer, before.redoOffer);
    EXPECT_EQ(after.legacyUndo, before.legacyUndo);
    EXPECT_EQ(after.sentControls, before.sentControls);
    EXPECT_EQ(after.events, before.events);
    EXPECT_EQ(after.checkpoints, before.checkpoints);
    EXPECT_EQ(after.published, before.published);
    EXPECT_EQ(after.userPublished, before.userPublished);
    EXPECT_EQ(after.undoOffers, before.undoOffers);
    EXPECT_EQ(after.redoOffers, before.redoOffers);
    EXPECT_EQ(after.logLines, before.logLines);
  }

  // The names of the events recorded from index `from` on.
  static std::vector<std::string> eventNamesSince(const Dictation& d, std::size_t from) {
    std::vector<std::string> names;
    for (std::size_t i = from; i < d.record->events.size(); ++i) names.push_back(d.record->events[i].first);
    return names;
  }
};

// --- Each edit's effects ---------------------------------------------------------

TEST_F(DraftMirrorEditsTest, HistoryUndoRestoresTheLastEntryAndSendsItAsAnEdit) {
  Dictation d;
  d.establish();
  run();
  ASSERT_EQ(d.mirror->presentation(), "Hello world and more");
  ASSERT_TRUE(d.mirror->history().historyOffer().has_value());
  const auto before = *d.mirror->checkpoint();
  const uint64_t revisionBefore = d.mirror->revision();
  const std::size_t eventsBefore = d.record->events.size();
  const std::size_t sentBefore = d.link.controls().size();

  ASSERT_TRUE(d.mirror->undoCorrection(2, 0));
  run();

  // The draft is the undone entry's; the raw words are all accepted now.
  const auto& now = *d.mirror->checkpoint();
  EXPECT_EQ(d.mirror->presentation(), "Hello, world and more");
  // The accepted raw grows from "hello world" to "hello world and more". The entry's text covers
  // the whole shown draft, so the raw words that had been a tail are accepted with it; otherwise
  // "and more" would be appended a second time.
  EXPECT_EQ(now.accepted.raw, "hello world and more");
  EXPECT_EQ(now.accepted.text, "Hello, world and more");
  EXPECT_EQ(now.accepted.protections, (std::vector{protection("p-comma", 0, {"Hello,"})}));
  EXPECT_EQ(now.visible_raw, before.visible_raw);
  ASSERT_TRUE(now.history.has_value());
  // The serial goes up even though an entry is taken off: 2 becomes 3 while the entries shrink
  // from two to one. An undo makes a new state of the history, not a return to an older one.
  EXPECT_EQ(now.history->serial, 3u);
  EXPECT_EQ(now.history->current, "Hello, world and more");
  ASSERT_EQ(now.history->entries.size(), 1u);
  EXPECT_EQ(now.history->entries[0].id, 1u);
  EXPECT_EQ(d.mirror->revision(), revisionBefore + 1);
  EXPECT_TRUE(d.mirror->draft().restoredDraftIsAuthoritative);
  EXPECT_EQ(d.mirror->draft().confirmed, before);  // what the service last confirmed

  // The state undone can be redone.
  ASSERT_EQ(d.record->editIDs().size(), 1u);
  const std::string editID = d.record->editIDs()[0];
  EXPECT_EQ(editID.size(), 36u);
  EXPECT_EQ(editID.find_first_of("ABCDEF"), std::string::npos);
  // The redo step takes the undo's edit id as its own and holds the draft being left, protections
  // included, so that redoing can bring back both.
  const DictationRedoEntry saved{editID, "Hello world and more", {protection("p-hello", 0, {"Hello"})}};
  ASSERT_TRUE(now.history->redo.has_value());
  EXPECT_EQ(*now.history->redo, std::vector{saved});

  // Owner callbacks.
  EXPECT_EQ(d.record->checkpoints.back(), now);
  ASSERT_FALSE(d.record->userPublished.empty());
  EXPECT_EQ(d.record->userPublished.back().text, "Hello, world and more");
  // The last part, "undo:1:1", is the same string the undo event carries as presentation_revision,
  // so a publication can be matched with its event.
  EXPECT_EQ(d.record->userPublished.back().origin, (Origin{LocalRecordingSource::user, "user_undo", "undo:1:1"}));
  // One `undo` for the local change, then a sync event when the control is queued and another when
  // it is transmitted, both naming the edit id.
  EXPECT_EQ(eventNamesSince(d, eventsBefore), (std::vector<std::string>{"undo", "undo_sync", "undo_sync"}));
  EXPECT_EQ(d.record->events[eventsBefore].second,
            (Fields{{"text", "Hello, world and more"}, {"correction", "2"}, {"presentation_revision", "undo:1:1"}}));
  EXPECT_EQ(d.record->events[eventsBefore + 1].second, (Fields{{"phase", "queued"}, {"command", editID}}));
  EXPECT_EQ(d.record->events[eventsBefore + 2].second, (Fields{{"phase", "transmitted"}, {"command", editID}}));

  // The offers now point at the next undo step and at the state just left.
  ASSERT_TRUE(d.mirror->history().historyOffer().has_value());
  EXPECT_EQ(d.mirror->history().historyOffer()->correction.id, 1u);
  EXPECT_EQ(d.mirror->history().redoOffer(), (DraftRedoOffer{editID, 7}));

  // One control, under command 1, with nothing of a redo or a deletion.
  const auto controls = d.link.controls();
  ASSERT_EQ(controls.size(), sentBefore + 1);
  // Comparing the whole object also rules out extra fields. `entry` names the undone step, `raw`
  // the words the new draft covers, and `redo_state` is the same redo step the checkpoint now
  // holds.
  EXPECT_EQ(controls.back(), (Json{{"type", "draft.history.undo"},
                                   {"epoch", kEpoch},
                                   {"command", 1},
                                   {"edit_id", editID},
                                   {"entry", 2},
                                   {"raw", "hello world and more"},
                                   {"redo_state", Json(saved)},
                                   {"entry_edit_id", kEntryEditID}}));

  EXPECT_EQ(diagnostics.messages("[DraftHistory]"),
            (std::vector<std::string>{"[DraftHistory] phase=undo_requested command=1 depth=1"}));

  // Once the service confirms it, the undone draft is the one confirmed.
  d.feed(test::ackFrame(editID, "applied"));
  EXPECT_EQ(d.record->acknowledgedEditIDs(), std::vector<std::string>{editID});
  // Up to the acknowledgement `confirmed` was still the draft from before the undo; the
  // acknowledged edit id moves it to the new one.
  EXPECT_EQ(d.mirror->draft().confirmed, now);
}

// Redo is the reverse of undo: it takes the last redo step, makes its text the accepted one for
// all visible raw words, and pushes the draft it replaces onto the undo entries. The new entry's
// id is the advanced serial, 3, and the older redo step is offered next.
TEST_F(DraftMirrorEditsTest, RedoReappliesTheNewestRedoStep) {
  Dictation d;
  d.establishWithRedo();
  run();
  ASSERT_EQ(d.mirror->history().redoOffer(), (DraftRedoOffer{kRedoNew, 7}));
  const auto before = *d.mirror->checkpoint();
  const std::size_t eventsBefore = d.record->events.size();

  ASSERT_TRUE(d.mirror->redoLastChange(kRedoNew));
  run();

  const auto& now = *d.mirror->checkpoint();
  ASSERT_EQ(d.record->editIDs().size(), 1u);
  const std::string editID = d.record->editIDs()[0];
  const std::vector<ProtectedCorrection> protectionsBefore{protection("p-hello", 0, {"Hello"})};
  EXPECT_EQ(d.mirror->presentation(), "Hello big world and more");
  EXPECT_EQ(now.accepted,
            (ServerDictationAccepted{"hello world and more", "Hello big world and more", {protection("p-big", 1, {"big"})}}));
  EXPECT_EQ(now.visible_raw, before.visible_raw);
  ASSERT_TRUE(now.history.has_value());
  EXPECT_EQ(now.history->serial, 3u);
  EXPECT_EQ(now.history->current, "Hello big world and more");
  ASSERT_EQ(now.history->entries.size(), 3u);
  // The new undo step carries the redo's own edit id, just as entry 2 of the standard history
  // carries one for its undo to send as entry_edit_id.
  EXPECT_EQ(now.history->entries.back(),
            (DictationHistoryEntry{3, "Hello world and more", protectionsBefore, editID}));
  EXPECT_EQ(now.history->redo, (std::optional<std::vector<DictationRedoEntry>>(std::vector{twoRedoSteps()[0]})));
  EXPECT_EQ(d.mirror->draft().confirmed, before);

  EXPECT_EQ(eventNamesSince(d, eventsBefore), (std::vector<std::string>{"redo", "redo_sync", "redo_sync"}));
  EXPECT_EQ(d.record->events[eventsBefore].second,
            (Fields{{"text", "Hello big world and more"}, {"correction", kRedoNew}, {"presentation_revision", "redo:1:1"}}));
  EXPECT_EQ(d.record->events[eventsBefore + 1].second, (Fields{{"phase", "queued"}, {"command", editID}}));
  EXPECT_EQ(d.record->events[eventsBefore + 2].second, (Fields{{"phase", "transmitted"}, {"command", editID}}));
  EXPECT_EQ(d.record->checkpoints.back(), now);
  EXPECT_EQ(d.record->userPublished.back().text, "Hello big world and more");
  EXPECT_EQ(d.record->userPublished.back().origin, (Origin{LocalRecordingSource::user, "user_redo", "redo:1:1"}));
  EXPECT_EQ(d.mirror->history().redoOffer(), (DraftRedoOffer{kRedoOld, 7}));
  EXPECT_EQ(d.mirror->history().historyOffer()->correction.id, 3u);

  // `entry` is the redo step's id, a string, where the undo control has a numeric entry id.
  // `before` carries the text and protections of the replaced draft, the same pair the new undo
  // step stores.
  EXPECT_EQ(d.link.controls().back(), (Json{{"type", "draft.history.redo"},
                                             {"epoch", kEpoch},
                                             {"command", 1},
                                             {"edit_id", editID},
                                             {"entry", kRedoNew},
                                             {"raw", "hello world and more"},
                                             {"before", {{"text", "Hello world and more"},
                                                         {"protections", Json(protectionsBefore)}}}}));

  EXPECT_EQ(diagnostics.messages("[DraftHistory]"),
            (std::vector<std::string>{"[DraftHistory] phase=redo_requested command=1 depth=3 redoDepth=1"}));

  // Once the service confirms it, the redone draft is the one confirmed.
  d.feed(test::ackFrame(editID, "applied"));
  EXPECT_EQ(d.record->acknowledgedEditIDs(), std::vector<std::string>{editID});
  EXPECT_EQ(d.mirror->draft().confirmed, now);
}

// The four words are accepted with no tail, so their indexes are 0 to 3 and deleting "more"
// removes index 3. "first" covers 0 and "ends-before" 1 to 2, so both stay; "ends-in" covers 2 to
// 3 and "starts-in" 3, so both go. A protection that is hit is dropped whole, not cut short.
TEST_F(DraftMirrorEditsTest, WordDeletionDropsTheLastWordAndTheProtectionsReachingIntoIt) {
  Dictation d;
  SnapshotSpec shape = standardSnapshot();
  const std::vector<ProtectedCorrection> protections{
      protection("first", 0, {"Hello"}),             // ends well before
      protection("ends-before", 1, {"world", "and"}),  // ends right before the deleted word
      protection("ends-in", 2, {"and", "more"}),     // ends in it
      protection("starts-in", 3, {"more"}),          // starts in it
  };
  shape.acceptedRaw = "hello world and more";
  shape.acceptedText = "Hello world and more";
  shape.tail = "";
  shape.protections = protections;
  d.establish(shape);
  run();
  ASSERT_TRUE(d.mirror->canDeleteLastWord());
  const auto before = *d.mirror->checkpoint();
  const std::size_t eventsBefore = d.record->events.size();

  ASSERT_TRUE(d.mirror->deleteLastWord());
  run();

  const auto& now = *d.mirror->checkpoint();
  ASSERT_EQ(d.record->editIDs().size(), 1u);
  const std::string editID = d.record->editIDs()[0];
  EXPECT_EQ(d.mirror->presentation(), "Hello world and");
  EXPECT_EQ(now.accepted,
            (ServerDictationAccepted{"hello world and more", "Hello world and", {protections[0], protections[1]}}));
  // The raw words stay whole and stay accepted in full. If the accepted raw were shortened along
  // with the text, "more" would count as a word beyond it and come back in the presentation.
  EXPECT_EQ(now.visible_raw, "hello world and more");
  ASSERT_TRUE(now.history.has_value());
  EXPECT_EQ(now.history->serial, 3u);
  EXPECT_EQ(now.history->current, "Hello world and");
  ASSERT_EQ(now.history->entries.size(), 3u);
  // The undo step keeps the draft from before the deletion with all four protections, so an undo
  // can bring back those the deletion dropped.
  EXPECT_EQ(now.history->entries.back(), (DictationHistoryEntry{3, "Hello world and more", protections, editID}));
  EXPECT_EQ(now.history->redo, (std::optional<std::vector<DictationRedoEntry>>(std::vector<DictationRedoEntry>{})));
  EXPECT_EQ(d.mirror->draft().confirmed, before);

  // Unlike undo and redo, a deletion reports a single sync event after the local one.
  EXPECT_EQ(eventNamesSince(d, eventsBefore), (std::vector<std::string>{"word_delete", "word_delete_sync"}));
  EXPECT_EQ(d.record->events[eventsBefore].second, (Fields{{"text", "Hello world and"}, {"command", editID}}));
  EXPECT_EQ(d.record->checkpoints.back(), now);
  EXPECT_EQ(d.record->userPublished.back().text, "Hello world and");
  EXPECT_EQ(d.record->userPublished.back().origin,
            (Origin{LocalRecordingSource::user, "user_word_delete", "word_delete:1:1"}));
  EXPECT_EQ(d.mirror->history().historyOffer()->correction.id, 3u);

  // The control carries the text before and after the deletion, and the protections as they were
  // before it, not the two that remain.
  EXPECT_EQ(d.link.controls().back(), (Json{{"type", "draft.word.delete"},
                                             {"epoch", kEpoch},
                                             {"command", 1},
                                             {"edit_id", editID},
                                             {"before", "Hello world and more"},
                                             {"text", "Hello world and"},
                                             {"raw", "hello world and more"},
                                             {"protections", Json(protections)}}));

  EXPECT_EQ(diagnostics.messages("[DraftWordDelete]"),
            (std::vector<std::string>{"[DraftWordDelete] phase=local command=1 words=3"}));

  // Once the service confirms it, the shortened draft is the one confirmed.
  d.feed(test::ackFrame(editID, "applied"));
  EXPECT_EQ(d.record->acknowledgedEditIDs(), std::vector<std::string>{editID});
  EXPECT_EQ(d.mirror->draft().confirmed, now);
}

TEST_F(DraftMirrorEditsTest, WithoutAUserPublisherEditsArePublishedWithTheirOrigin) {
  // Without a user callback the edit goes through the ordinary publish callback, and its origin is
  // bound in LocalRecordingTrace while that callback runs. There is no run() after the edit below:
  // publication happens inside deleteLastWord() itself, so the count can be checked at once.
  Dictation d(/*withUserPublish=*/false);
  d.establish();
  run();
  const std::size_t publishedBefore = d.record->published.size();

  ASSERT_TRUE(d.mirror->deleteLastWord());

  ASSERT_EQ(d.record->published.size(), publishedBefore + 1);
  EXPECT_EQ(d.record->published.back().text, "Hello world and");
  EXPECT_EQ(d.record->published.back().origin,
            (Origin{LocalRecordingSource::user, "user_word_delete", "word_delete:1:1"}));
  EXPECT_TRUE(d.record->userPublished.empty());
  // The origin is bound for the publication only.
  EXPECT_FALSE(LocalRecordingTrace::presentationOrigin().has_value());
}

// --- The outbox ----------------------------------------------------------------

TEST_F(DraftMirrorEditsTest, AnEditMadeWhileAnotherIsInFlightIsSentAfterItsAcknowledgement) {
  Dictation d;
  d.establish();
  run();
  const std::size_t sentBefore = d.link.controls().size();

  ASSERT_TRUE(d.mirror->undoCorrection(2, 0));
  // The first undo has already changed the local history, so entry 1 is on offer before the
  // service has answered. Edits take effect locally at once; it is their controls that wait, one
  // in flight at a time.
  ASSERT_TRUE(d.mirror->undoCorrection(1, 0));  // the step the first undo offers next
  run();

  ASSERT_EQ(d.record->editIDs().size(), 2u);
  EXPECT_EQ(d.mirror->presentation(), "hello world and more");
  EXPECT_EQ(d.record->userPublished.back().origin, (Origin{LocalRecordingSource::user, "user_undo", "undo:1:2"}));
  EXPECT_EQ(diagnostics.messages("[DraftHistory]").back(), "[DraftHistory] phase=undo_requested command=2 depth=0");
  // The second undo's redo entry stacks on the first one's.
  ASSERT_EQ(d.mirror->checkpoint()->history->redo->size(), 2u);
  const std::string first = d.record->editIDs()[0];
  const std::string second = d.record->editIDs()[1];
  auto controls = d.link.controls();
  // One control more, not two: the second edit is reported as queued and goes out when the first
  // is acknowledged.
  ASSERT_EQ(controls.size(), sentBefore + 1);
  EXPECT_EQ(controls.back()["edit_id"], first);
  EXPECT_EQ(d.record->eventsNamed("undo_sync").back(), (Fields{{"phase", "queued"}, {"command", second}}));
  // The first edit was confirmed when it was made; the second builds on it.
  EXPECT_EQ(d.mirror->draft().confirmed->accepted.text, "Hello world");

  d.feed(test::ackFrame(first, "applied"));
  run();

  controls = d.link.controls();
  ASSERT_EQ(controls.size(), sentBefore + 2);
  EXPECT_EQ(controls.back()["type"], "draft.history.undo");
  EXPECT_EQ(controls.back()["edit_id"], second);
  EXPECT_EQ(controls.back()["entry"], 1);
  EXPECT_EQ(controls.back()["command"], 2);
  EXPECT_EQ(d.record->acknowledgedEditIDs(), std::vector<std::string>{first});
  // Acknowledging the first edit confirms the first undo's result, not the draft now shown, which
  // also holds the second undo.
  EXPECT_EQ(d.mirror->draft().confirmed->accepted.text, "Hello, world and more");
}

TEST_F(DraftMirrorEditsTest, UndoWithoutRedoSupportEmptiesTheRedoListAndSendsNoRedoState) {
  Dictation d;
  SnapshotSpec shape = standardSnapshotWith({
      .serial = 2,
      .ids = {1, 2},
      .current = "Hello world and more",
      .entries = {DictationHistoryEntry{1, "one", {}, std::nullopt}, DictationHistoryEntry{2, "two", {}, std::nullopt}},
      .redo = twoRedoSteps(),  // sent anyway; the mirror keeps it as given
  });
  // Without a redo version the snapshot announces no redo support. The mirror still keeps the two
  // steps the service sent, as the ASSERT below shows, so the undo has a list to empty.
  shape.redoVersion = std::nullopt;
  d.establish(shape);
  run();
  ASSERT_FALSE(d.mirror->wire().capabilities().redo);
  ASSERT_EQ(d.mirror->checkpoint()->history->redo->size(), 2u);

  ASSERT_TRUE(d.mirror->undoCorrection(2, 0));
  run();

  // The undone draft is not saved as a redo step either: the list ends up with nothing rather than
  // with three steps.
  EXPECT_EQ(d.mirror->checkpoint()->history->redo,
            (std::optional<std::vector<DictationRedoEntry>>(std::vector<DictationRedoEntry>{})));
  const Json control = d.link.controls().back();
  EXPECT_EQ(control["type"], "draft.history.undo");
  EXPECT_FALSE(control.contains("redo_state"));
  EXPECT_FALSE(d.mirror->history().redoOffer().has_value());
}

// --- Word deletion ---------------------------------------------------------------

TEST_F(DraftMirrorEditsTest, WordDeletionOfShortDrafts) {
  struct Case {
    std::string draft;
    bool deletes;
    std::string after;
  };
  // A draft of punctuation alone goes in one deletion like a word, and removing the sole word
  // leaves an empty draft, which is a valid result. An empty draft has nothing to delete and is
  // refused.
  const std::vector<Case> cases = {
      {"word", true, ""},
      {"!!!", true, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("draft «" + c.draft + "»");
    Dictation d;
    SnapshotSpec shape;
    shape.acceptedRaw = c.draft.empty() ? "" : "raw";
    shape.acceptedText = c.draft;
    d.establish(shape);  // no history at all
    run();
    ASSERT_EQ(d.mirror->presentation(), c.draft);
    EXPECT_EQ(d.mirror->canDeleteLastWord(), c.deletes);
    const Observed before = observe(d);
    EXPECT_EQ(d.mirror->deleteLastWord(), c.deletes);
    if (!c.deletes) {
      expectUnchanged(before, observe(d), "refused");
      continue;
    }
    EXPECT_EQ(d.mirror->presentation(), c.after);
    EXPECT_EQ(d.record->userPublished.back().text, c.after);
    // The first step of a draft without history.
    const auto& history = d.mirror->checkpoint()->history;
    ASSERT_TRUE(history.has_value());
    // The deletion starts the history itself: its first step brings the serial to 1 and takes 1 as
    // its id.
    EXPECT_EQ(history->serial, 1u);
    ASSERT_EQ(history->entries.size(), 1u);
    EXPECT_EQ(history->entries[0].id, 1u);
    EXPECT_EQ(history->entries[0].text, c.draft);
    EXPECT_EQ(diagnostics.messages("[DraftWordDelete]").back(), "[DraftWordDelete] phase=local command=1 words=0");
  }
}

TEST_F(DraftMirrorEditsTest, WordDeletionEndsRedo) {
  Dictation d;
  d.establishWithRedo();
  run();
  ASSERT_TRUE(d.mirror->history().redoOffer().has_value());

  ASSERT_TRUE(d.mirror->deleteLastWord());
  EXPECT_TRUE(d.mirror->checkpoint()->history->redo->empty());
  EXPECT_FALSE(d.mirror->history().redoOffer().has_value());

  // Observed after the deletion, so the comparison covers the redo attempt alone. kRedoNew was on
  // offer before the deletion and is refused now.
  const Observed before = observe(d);
  EXPECT_FALSE(d.mirror->redoLastChange(kRedoNew));
  expectUnchanged(before, observe(d), "redo after deletion");
}

// --- Bounds ------------------------------------------------------------------------

TEST_F(DraftMirrorEditsTest, AWordDeletionOnAFullHistoryPushesOutTheOldestEntry) {
  // Ids 1 to 64 fill the history by count, so the deletion's entry 65 pushes out entry 1 and
  // leaves 2 to 65.
  HistorySpec sixtyFourSteps{.serial = 64, .current = "Hello world and more"};
  for (uint64_t id = 1; id <= 64; ++id) {
    sixtyFourSteps.ids.push_back(id);
    sixtyFourSteps.entries.push_back(DictationHistoryEntry{id, "step " + std::to_string(id), {}, std::nullopt});
  }
  // Two steps whose encoding leaves less room than the next step needs.
  std::vector<DictationHistoryEntry> nearlyFull{DictationHistoryEntry{1, "", {}, std::nullopt},
                                                DictationHistoryEntry{2, "short", {}, std::nullopt}};
  // The first entry's text is still empty here, so this measures what the encoding needs without
  // it. An 'a' takes one byte and no escaping, so filling the text with the maximum less 40 less
  // this size makes the encoding end exactly 40 bytes short of the limit.
  const std::size_t frame = encodeDraft(nearlyFull).size();
  nearlyFull[0].text.assign(ServerDictationMirror::kMaximumHistoryBytes - 40 - frame, 'a');
  ASSERT_EQ(encodeDraft(nearlyFull).size(), ServerDictationMirror::kMaximumHistoryBytes - 40);

  struct Case {
    const char* name;
    HistorySpec history;
    uint64_t newest;  // the id of the deletion's step
  };
  // In the second row the limit is bytes, not count. The deletion's step holds a text of 20
  // characters and an edit id of 36, which is 56 before any framing, and 40 bytes are free.
  // Dropping the large entry 1 makes room, which leaves entries 2 and 3.
  const std::vector<Case> cases = {
      {"the sixty-fifth entry", sixtyFourSteps, 65},
      {"an entry that would overflow the encoded history",
       {.serial = 2, .ids = {1, 2}, .current = "Hello world and more", .entries = nearlyFull},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.establish(standardSnapshotWith(c.history));
    const std::size_t size = c.history.entries.size();
    ASSERT_EQ(d.mirror->checkpoint()->history->entries.size(), size);

    ASSERT_TRUE(d.mirror->deleteLastWord());

    const auto& entries = d.mirror->checkpoint()->history->entries;
    ASSERT_EQ(entries.size(), size);
    EXPECT_EQ(entries.front().id, 2u);
    EXPECT_EQ(entries.back().id, c.newest);
    EXPECT_EQ(entries.back().text, "Hello world and more");
    EXPECT_LE(encodeDraft(entries).size(), ServerDictationMirror::kMaximumHistoryBytes);
  }
}

TEST_F(DraftMirrorEditsTest, AnUndoOnAFullRedoListPushesOutTheOldestRedoStep) {
  Dictation d;
  std::vector<DictationRedoEntry> redo;
  for (int i = 0; i < 64; ++i) {
    // 24 fixed characters and 12 zero-padded digits make the 36 of an id; the 37th place is for
    // the terminating zero that snprintf writes.
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    redo.push_back(DictationRedoEntry{id, "redo " + std::to_string(i), {}});
  }
  d.establishWithRedo(redo);
  ASSERT_TRUE(d.mirror->history().historyOffer().has_value());
  ASSERT_EQ(d.mirror->checkpoint()->history->redo->size(), 64u);

  ASSERT_TRUE(d.mirror->undoCorrection(2, 0));

  const auto& now = *d.mirror->checkpoint()->history->redo;
  ASSERT_EQ(now.size(), 64u);
  // Step 0 is gone, steps 1 to 63 have moved up and the undone draft is last, so the count stays
  // at 64.
  EXPECT_EQ(now.front().id, redo[1].id);
  ASSERT_EQ(d.record->editIDs().size(), 1u);
  EXPECT_EQ(now.back().id, d.record->editIDs()[0]);
  run();
  const auto undos = d.link.controlsOfType("draft.history.undo");
  ASSERT_EQ(undos.size(), 1u);
  EXPECT_EQ(undos[0]["redo_state"], Json(now.back()));
}

// --- History serial at its end -----------------------------------------------------

TEST_F(DraftMirrorEditsTest, NoEditAdvancesAHistorySerialPastItsMaximum) {
  {
    SCOPED_TRACE("word deletion, then undo and deletion");
    Dictation d;
    d.establish(standardSnapshotWith({
        .serial = kMaxSerial - 1,
        .ids = {kMaxSerial - 1},
        .current = "Hello world and more",
        .entries = {DictationHistoryEntry{kMaxSerial - 1, "earlier", {}, std::nullopt}},
    }));
    // The deletion takes the serial from one below the maximum to the maximum, and its entry gets
    // that id. From there deletion and undo are refused, because both advance the serial by one.
    // The undo offer is still shown, so the refusal comes from the edit itself and not from a lack
    // of an offer.
    ASSERT_TRUE(d.mirror->deleteLastWord());
    ASSERT_EQ(d.mirror->checkpoint()->history->serial, kMaxSerial);
    ASSERT_EQ(d.mirror->history().historyOffer()->correction.id, kMaxSerial);

    const Observed before = observe(d);
    EXPECT_FALSE(d.mirror->canDeleteLastWord());
    EXPECT_FALSE(d.mirror->deleteLastWord());
    EXPECT_FALSE(d.mirror->undoCorrection(kMaxSerial, 0));
    expectUnchanged(before, observe(d), "after the serial reached its maximum");
  }
  {
    SCOPED_TRACE("redo");
    Dictation d;
    // The first redo uses up the last free serial. The older step is still offered after it, so
    // the second refusal is due to the serial and not to an empty redo list.
    d.establishWithRedo(twoRedoSteps(), kMaxSerial - 1);
    ASSERT_TRUE(d.mirror->redoLastChange(kRedoNew));
    ASSERT_EQ(d.mirror->checkpoint()->history->serial, kMaxSerial);
    ASSERT_EQ(d.mirror->history().redoOffer(), (DraftRedoOffer{kRedoOld, 7}));

    const Observed before = observe(d);
    EXPECT_FALSE(d.mirror->redoLastChange(kRedoOld));
    expectUnchanged(before, observe(d), "redo");
  }
  {
    SCOPED_TRACE("a restored checkpoint carrying the maximum");
    Dictation d;
    d.establish();
    DictationHistoryCheckpoint history{kMaxSerial, "Hello world and more",
                                       {DictationHistoryEntry{9, "nine", {}, std::nullopt}}, std::nullopt};
    // restore() brings in the serial at its maximum, and advertiseHistory() makes entry 9 the undo
    // offer. The entry's id is far below the serial, so it is the serial that stops the undo.
    d.mirror->restore(test::checkpointOf("hello world", "Hello world", "hello world and more", history));
    d.mirror->advertiseHistory(history, true);
    ASSERT_TRUE(d.mirror->history().historyOffer().has_value());

    const Observed before = observe(d);
    EXPECT_FALSE(d.mirror->undoCorrection(9, 0));
    expectUnchanged(before, observe(d), "undo");
  }
}

// --- Refusals --------------------------------------------------------------------

TEST_F(DraftMirrorEditsTest, RefusedEditsChangeNothing) {
  struct Case {
    std::string name;
    std::function<void(Dictation&)> prepare;
    std::function<bool(ServerDictationMirror&)> edit;
  };
  // These build the edit for a row. The id is captured by value because the returned lambda
  // outlives the call that made it.
  const auto undo = [](uint64_t id) { return [id](ServerDictationMirror& m) { return m.undoCorrection(id, 0); }; };
  const auto redo = [](std::string id) { return [id](ServerDictationMirror& m) { return m.redoLastChange(id); }; };
  const auto deleteWord = [](ServerDictationMirror& m) { return m.deleteLastWord(); };
  const auto standard = [](Dictation& d) { d.establish(); };
  const auto withRedo = [](Dictation& d) { d.establishWithRedo(); };
  // 64 word deletions the service has not acknowledged.
  const auto fullOutbox = [](Dictation& d) {
    SnapshotSpec shape = standardSnapshot();
    shape.acceptedRaw = "";
    shape.acceptedText = "";
    shape.tail = "";
    // 70 words leave 6 after the 64 deletions, so a 65th fails for want of room in the outbox and
    // not for want of words.
    for (int i = 0; i < 70; ++i) shape.tail += "w" + std::to_string(i) + " ";
    d.establish(shape);
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(d.mirror->deleteLastWord()) << i;
    ASSERT_EQ(d.record->editIDs().size(), 64u);
  };
  const auto bigDraft = [](Dictation& d) {
    SnapshotSpec shape = standardSnapshot();
    // The long text makes the draft too large to store as a history step, so an edit that must
    // first save the current draft is refused.
    shape.acceptedText = "Hello " + std::string(70'000, 'x') + " world";
    d.establish(shape);
  };

  // Where a row ends with an ASSERT on the offer, it shows that the edit was still on offer, so
  // the refusal comes from the condition in the row's name.
  const std::vector<Case> cases = {
      // History undo.
      {"undo: cancelled", [&](Dictation& d) { standard(d); d.mirror->cancel(); }, undo(2)},
      {"undo: unresolved turn",
       [&](Dictation& d) {
         standard(d);
         // This undo leaves entry 1 on offer. Opening a turn afterwards does not withdraw the
         // offer, yet it blocks the undo.
         ASSERT_TRUE(d.mirror->undoCorrection(2, 0));
         d.feed(test::speechStartSource(1));  // a turn not completed yet
         ASSERT_TRUE(d.mirror->history().historyOffer().has_value());
       },
       undo(1)},
      {"undo: 64 edits waiting", fullOutbox,
       [](ServerDictationMirror& m) { return m.undoCorrection(m.history().historyOffer()->correction.id, 0); }},
      {"undo: another offer id", standard, undo(1)},
      {"undo: offer matches, the last entry does not",
       [&](Dictation& d) {
         standard(d);
         // advertiseHistory() changes the offer without touching the checkpoint, whose last entry
         // is still 2. The offered 9 then has no matching entry, and undoing entry 2 in its place
         // would revert a change the user did not ask about.
         d.mirror->advertiseHistory(
             DictationHistoryCheckpoint{9, "x", {DictationHistoryEntry{9, "nine", {}, std::nullopt}}, std::nullopt},
             true);
         ASSERT_EQ(d.mirror->history().historyOffer()->correction.id, 9u);
       },
       undo(9)},
      // Legacy undo (a service offer without history).
      {"legacy undo: no offer",
       [](Dictation& d) {
         d.establish(withoutHistory());
       },
       undo(5)},
      {"legacy undo: another offer id",
       [](Dictation& d) {
         d.establish(withoutHistory(5));
         ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
       },
       undo(6)},
      {"legacy undo: no epoch",
       [](Dictation& d) {
         d.establish(withoutHistory(5));
         // Starting an audio branch drops the epoch but keeps the offer. The legacy control names
         // the epoch, so without one it cannot be sent.
         d.mirror->startAudioBranch(0);
         ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
       },
       undo(5)},
      {"legacy undo: the corrected text is gone",
       [](Dictation& d) {
         SnapshotSpec shape = withoutHistory(5);
         d.establish(shape);
         shape.revision = 2;  // the same offer again: still shown, but the text moved on
         shape.acceptedText = "Goodbye world";
         d.feed(test::snapshotFrame(shape));
         ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
       },
       undo(5)},
      {"legacy undo: the accepted raw words no longer extend the offer's",
       [](Dictation& d) {
         SnapshotSpec shape = d.establishEmptiedOffer(withoutHistory());
         // The offer was made for the raw words "hello world". With "hello" alone accepted and
         // "world again" beyond it, the accepted raw no longer starts with the offer's, though the
         // visible raw words are the same as before.
         shape.revision = 3;  // the accepted raw words fell back behind the offer's
         shape.acceptedRaw = "hello";
         shape.tail = "world again";
         d.feed(test::snapshotFrame(shape));
         ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
       },
       undo(6)},
      // Redo.
      {"redo: unsupported",
       [](Dictation& d) {
         SnapshotSpec shape = standardSnapshot();
         shape.redoVersion = std::nullopt;
         d.establish(shape);
       },
       redo(kRedoNew)},
      {"redo: recovery pending",
       [&](Dictation& d) {
         withRedo(d);
         // Restoring the mirror's own checkpoint changes no text but sets recoveryPending, which
         // is what this row needs while the redo offer stays.
         d.mirror->restore(*d.mirror->checkpoint());
         ASSERT_TRUE(d.mirror->history().redoOffer().has_value());
       },
       redo(kRedoNew)},
      {"redo: another offer id", withRedo, redo(kRedoOld)},
      {"redo: no history",
       [&](Dictation& d) {
         withRedo(d);
         // Revision 3 follows the two snapshots of establishWithRedo(). A snapshot without history
         // takes away the list the redo step would come from, while the offer made earlier
         // remains.
         SnapshotSpec shape = withoutHistory();
         shape.revision = 3;
         d.feed(test::snapshotFrame(shape));
         ASSERT_TRUE(d.mirror->history().redoOffer().has_value());
       },
       redo(kRedoNew)},
      {"redo: offer matches, the last redo step does not",
       [&](Dictation& d) {
         withRedo(d);
         d.mirror->advertiseHistory(
             DictationHistoryCheckpoint{2, "x", {}, std::vector{DictationRedoEntry{kRedoOld, "old", {}}}}, true);
         ASSERT_EQ(d.mirror->history().redoOffer()->id, kRedoOld);
       },
       redo(kRedoOld)},
      {"redo: the current draft does not fit as a redo step",
       [&](Dictation& d) {
         bigDraft(d);
         const std::string big = "Hello " + std::string(70'000, 'x') + " world";
         // Redoing has to save the draft it replaces, and this one is too large for a step. The
         // first snapshot of a binding does not bring in the service's redo list, so the list
         // comes with revision 2.
         SnapshotSpec shape =
             standardSnapshotWith({.serial = 2, .ids = {1, 2}, .current = big + " and more", .redo = twoRedoSteps()});
         shape.acceptedText = big;
         shape.revision = 2;
         d.feed(test::snapshotFrame(shape));
         ASSERT_TRUE(d.mirror->history().redoOffer().has_value());
       },
       redo(kRedoNew)},
      // Word deletion.
      {"delete: not recording", [&](Dictation& d) { standard(d); d.mirror->beginFinish(); }, deleteWord},
      {"delete: cancelled", [&](Dictation& d) { standard(d); d.mirror->cancel(); }, deleteWord},
      {"delete: recovery pending",
       [](Dictation& d) {
         SnapshotSpec shape = standardSnapshot();
         shape.recoveryPending = true;
         d.establish(shape);
       },
       deleteWord},
      {"delete: unresolved turn",
       [&](Dictation& d) {
         standard(d);
         d.feed(test::speechStartSource(1));  // a turn not completed yet
         ASSERT_TRUE(d.mirror->draft().rawAccumulator.hasUnresolvedTurns());
       },
       deleteWord},
      {"delete: word edits unsupported",
       [](Dictation& d) {
         SnapshotSpec shape = standardSnapshot();
         shape.wordEditVersion = std::nullopt;
         d.establish(shape);
       },
       deleteWord},
      {"delete: 64 edits waiting", fullOutbox, deleteWord},
      {"delete: the draft before does not fit the history", bigDraft, deleteWord},
      {"delete: raw words beyond the history's bound",
       [](Dictation& d) {
         SnapshotSpec shape = standardSnapshot();
         // The shown text is short in this row, so the raw words alone are what the history cannot
         // take.
         shape.acceptedRaw = std::string(65'537, 'r');
         shape.acceptedText = "Hello there";
         shape.tail = "";
         d.establish(shape);
         ASSERT_EQ(d.mirror->presentation(), "Hello there");
       },
       deleteWord},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    c.prepare(d);
    // An ASSERT that fails inside prepare() returns from that lambda, not from the test. Without
    // this check the row would go on with a half-built dictation and report misleading failures.
    if (::testing::Test::HasFatalFailure()) return;
    const Observed before = observe(d);
    EXPECT_FALSE(c.edit(*d.mirror));
    expectUnchanged(before, observe(d), c.name);
    // Nor did it take a command number: a snapshot answering one command more
    // than the edits made (and the legacy undo of a case's own making) is
    // refused.
    if (!d.mirror->draft().cancelled) {
      SnapshotSpec ahead = standardSnapshot();
      // Later than the revisions the rows set, which go up to 3, so the snapshot cannot be refused
      // for its age.
      ahead.revision = 1000;
      // Command numbers start at 1 and go up by one for an edit that is made. After the 64
      // deletions of a full outbox this asks about command 65: had the refused edit used that
      // number up, the snapshot would be a plausible answer to it, but as it was not given out the
      // frame is malformed.
      ahead.command = before.edits.size() + 1;
      EXPECT_EQ(test::failure([&] { d.feed(test::snapshotFrame(ahead)); }),
                SpeechStreamSessionError::Kind::malformedEvent);
    }
  }
}

// --- Legacy undo -------------------------------------------------------------------

TEST_F(DraftMirrorEditsTest, LegacyUndoRestoresTheTextBeforeTheServiceCorrection) {
  Dictation d;
  SnapshotSpec shape = withoutHistory();
  shape.acceptedText = "hello world";
  shape.protections = {};
  // The mirror has to see both snapshots. The first shows "hello world" and the second corrects it
  // to "Hello, world" with offer 5; the offer is just a number, so the text to go back to comes
  // from what was shown before.
  d.establish(shape);
  shape.revision = 2;
  shape.acceptedText = "Hello, world";
  shape.protections = {protection("p-comma", 0, {"Hello,"})};
  shape.offer = 5;
  d.feed(test::snapshotFrame(shape));
  run();
  ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
  ASSERT_EQ(d.mirror->presentation(), "Hello, world and more");
  const auto confirmedBefore = d.mirror->draft().confirmed;
  const uint64_t revisionBefore = d.mirror->revision();
  const std::size_t eventsBefore = d.record->events.size();

  ASSERT_TRUE(d.mirror->undoCorrection(5, 0));
  run();

  const auto& now = *d.mirror->checkpoint();
  // The accepted text returns to the one before the correction, for the same raw words, and the
  // protection that came with the correction goes too. The tail "and more" is then joined on
  // again.
  EXPECT_EQ(now.accepted, (ServerDictationAccepted{"hello world", "hello world", {}}));
  EXPECT_EQ(now.visible_raw, "hello world and more");
  EXPECT_FALSE(now.history.has_value());
  EXPECT_EQ(d.mirror->presentation(), "hello world and more");
  EXPECT_EQ(d.mirror->revision(), revisionBefore + 1);
  EXPECT_TRUE(d.record->editIDs().empty()) << "nothing waits for a confirmation";
  // A legacy undo has no edit id, so no acknowledgement is awaited for it, and the confirmed draft
  // stays as the service last gave it.
  EXPECT_EQ(d.mirror->draft().confirmed, confirmedBefore);
  EXPECT_FALSE(d.mirror->draft().legacyUndo.has_value());
  EXPECT_FALSE(d.record->undoOffers.back().has_value());
  EXPECT_EQ(d.record->checkpoints.back(), now);
  EXPECT_EQ(eventNamesSince(d, eventsBefore), std::vector<std::string>{"undo"});
  EXPECT_EQ(d.record->events[eventsBefore].second,
            (Fields{{"text", "hello world and more"}, {"correction", "5"}, {"presentation_revision", "undo:1:1"}}));
  EXPECT_EQ(d.record->userPublished.back().text, "hello world and more");
  EXPECT_EQ(d.record->userPublished.back().origin, (Origin{LocalRecordingSource::user, "user_undo", "undo:1:1"}));

  const Json control = d.link.controls().back();
  EXPECT_EQ(control, (Json{{"type", "draft.undo"}, {"epoch", kEpoch}, {"command", 1}, {"offer", 5}}));
  EXPECT_EQ(diagnostics.messages("[ServerDictation] phase=undo_local"),
            (std::vector<std::string>{"[ServerDictation] phase=undo_local command=1 awaitingServer=true"}));

  // The offer is spent.
  EXPECT_FALSE(d.mirror->undoCorrection(5, 0));
}

TEST_F(DraftMirrorEditsTest, LegacyUndoFallsBackToTheRestoredPrefixWhenTheRawWordsMovedOn) {
  Dictation d;
  SnapshotSpec shape = withoutHistory();
  shape.acceptedText = "hello world";
  d.establish(shape);
  shape.revision = 2;
  shape.acceptedText = "Hello, world";
  shape.offer = 5;
  d.feed(test::snapshotFrame(shape));
  shape.revision = 3;  // the same offer, shown still, over raw words that changed
  // The offer was made over "hello world". With "hallo world" accepted, the words beyond it cannot
  // be found by cutting the offer's raw off the visible raw, so the undo works on the shown text
  // instead.
  shape.acceptedRaw = "hallo world";
  d.feed(test::snapshotFrame(shape));
  ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
  const std::string shown = d.mirror->presentation();
  // The expected text is worked out before the undo with the offer's own correction, because the
  // undo spends the offer.
  const auto restored = d.mirror->draft().legacyUndo->first.correction.restoringPrefix(shown);
  ASSERT_TRUE(restored.has_value()) << shown;

  ASSERT_TRUE(d.mirror->undoCorrection(5, 0));

  // The accepted raw returns to the offer's "hello world" while the visible raw keeps "hallo world
  // and more", so the one is no longer a prefix of the other. The presentation has to be the
  // restored text all the same.
  EXPECT_EQ(d.mirror->checkpoint()->accepted.raw, "hello world");
  EXPECT_EQ(d.mirror->checkpoint()->visible_raw, "hallo world and more");
  EXPECT_EQ(d.mirror->presentation(), *restored);
}

TEST_F(DraftMirrorEditsTest, LegacyUndoOfAnEmptiedAcceptedText) {
  Dictation d;
  d.establishEmptiedOffer(SnapshotSpec{});
  ASSERT_TRUE(d.mirror->draft().legacyUndo.has_value());
  // The correction left no text to look for in the draft, so the undo depends on this saved text.
  ASSERT_EQ(d.mirror->draft().legacyUndo->second.before, "Hello world");

  ASSERT_TRUE(d.mirror->undoCorrection(6, 0));

  EXPECT_EQ(d.mirror->checkpoint()->accepted, (ServerDictationAccepted{"hello world", "Hello world", {}}));
  // "again" is the one raw word beyond the accepted "hello world", so it is joined to the restored
  // "Hello world".
  EXPECT_EQ(d.mirror->presentation(), "Hello world again");
  EXPECT_EQ(d.record->userPublished.back().text, "Hello world again");
}

}  // namespace
}  // namespace rz
