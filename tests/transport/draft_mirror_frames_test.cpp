// The service's draft frames and the connection's source frames as the
// mirror receives them, scripted one by one on a mirror bound to a real
// server dictation connection: the frame limit, the epoch and capabilities,
// live words, snapshots, edit acknowledgements, reviews, histories and the
// end of the draft, plus hostile frames that must fail clearly and leave the
// mirrored draft as it was.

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

#include "platform/main_loop.h"
#include "speechstream/ParsedMessage.h"
#include "speechstream/SpeechStreamErrors.h"
#include "transport/draft_mirror_test_support.h"

namespace rz {
namespace {

using test::failure;
using test::HistorySpec;
using test::kEpoch;
using test::kOtherEpoch;
using test::MirrorLink;
using test::MirrorRecord;
using test::SnapshotSpec;
using Json = nlohmann::json;
using Fields = ServerDictationMirror::Fields;
using Kind = SpeechStreamSessionError::Kind;
using Origin = LocalRecordingTrace::PresentationOrigin;
using History = ServerDictationSnapshot::History;

// One past the highest history serial the tests see accepted: a serial equal to this value is
// refused as malformedEvent, while kMaxU64 - 1 decodes. It also serves as a snapshot revision and
// command far above what the mirror has sent.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Used as prefix and suffix at once in a history delta. Adding two such values would overflow a
// signed 64-bit integer, so a bounds check has to refuse them without first trusting their sum.
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
// The redo ids must have the form of a UUID, since decode refuses one such as "redo-1". The two
// differ only in their first group, so a test can tell from the offered id which list the mirror
// took.
constexpr const char* kRedoA = "aaaaaaaa-1111-4222-8333-444444444444";
constexpr const char* kRedoB = "bbbbbbbb-1111-4222-8333-444444444444";

// Builds the plain snapshot that the tests then vary field by field before it becomes a frame.
// Revision 1 is the lowest that a fresh binding takes, because its remote revision starts at 0 and
// must rise. The tail holds raw words beyond the accepted ones, and fields not set here keep the
// defaults of SnapshotSpec.
SnapshotSpec draft(std::string raw, std::string text, std::string tail = "", uint64_t revision = 1) {
  SnapshotSpec shape;
  shape.revision = revision;
  shape.acceptedRaw = std::move(raw);
  shape.acceptedText = std::move(text);
  shape.tail = std::move(tail);
  return shape;
}

// "hello world" accepted as "Hello world" with two undo steps.
HistorySpec twoSteps() {
  // Each entry holds the text as it stood before its step, so the steps read "hello world", then
  // "Hello, world", then the current "Hello world". Undoing step 2 therefore offers to go from
  // "Hello world" back to "Hello, world". The serial is the highest id used, and a history with an
  // id above its serial is refused.
  HistorySpec history;
  history.serial = 2;
  history.ids = {1, 2};
  history.current = "Hello world";
  history.entries = {DictationHistoryEntry{1, "hello world", {}, std::nullopt},
                     DictationHistoryEntry{2, "Hello, world", {}, std::nullopt}};
  return history;
}

// The history's current text equals the accepted text, so the draft and its history agree. When
// redo is left out the history carries no redo list at all, which is not the same as carrying an
// empty one.
SnapshotSpec draftWithHistory(uint64_t revision = 1, std::optional<std::vector<DictationRedoEntry>> redo = {}) {
  auto shape = draft("hello world", "Hello world", "", revision);
  auto history = twoSteps();
  history.redo = std::move(redo);
  shape.history = test::historyObject(history);
  return shape;
}

// The newest entry comes last, so with this list the change that can be redone is kRedoB, not
// kRedoA.
std::vector<DictationRedoEntry> twoRedoSteps() {
  return {DictationRedoEntry{kRedoA, "Hello there world", {}}, DictationRedoEntry{kRedoB, "Hello big world", {}}};
}

// The ids run p0, p1, p2 and so on, so the entries stay distinct while the word they protect is
// the same. The tests use 256 and 257 of them to stand on both sides of the limit for one accepted
// part or history entry.
std::vector<ProtectedCorrection> protections(std::size_t count) {
  std::vector<ProtectedCorrection> result;
  for (std::size_t i = 0; i < count; ++i) {
    result.push_back(test::protection("p" + std::to_string(i), 0, {"Hello"}, {}));
  }
  return result;
}

// Turns a valid frame back into a value so that a test can spoil one field and dump it again; what
// remains is then known to be well formed.
Json parsed(const std::string& frame) { return Json::parse(frame); }

// One dictation, with what these tests read from it.
struct Dictation : test::RecordedDictation {
  // Gives the kind of session error the frame raised, or nothing when the mirror took the frame
  // without throwing. Comparing the result with std::nullopt is thus how a test states that a
  // frame, even an ignored one, was not an error.
  std::optional<Kind> failed(const std::string& frame) {
    return failure([&] { feed(frame); });
  }
  // A new connection of the same dictation, as the owner's recovery binds.
  void rebind() {
    // The new link must exist before bind, which is given its connection. Replacing the member
    // also means that the control lists read afterwards hold only what went out on the new
    // connection, not what the old one had sent.
    link = MirrorLink();
    mirror->bind(link.connection);
  }
  std::vector<Json> controls() {
    // Controls leave the mirror through the main loop, so it has to run until idle before the link
    // can show them. Reading the link without this would miss controls that are still queued. The
    // three readers below drain the loop for the same reason.
    platform::MainLoop::shared().runUntilIdle();
    return link.controls();
  }
  std::vector<std::string> controlTypes() {
    platform::MainLoop::shared().runUntilIdle();
    return link.controlTypes();
  }
  std::vector<Json> controlsOfType(const std::string& type) {
    platform::MainLoop::shared().runUntilIdle();
    return link.controlsOfType(type);
  }
  std::vector<std::pair<std::string, uint64_t>> sentEdits() {
    platform::MainLoop::shared().runUntilIdle();
    return link.sentEdits();
  }
  // Unlike the control readers this does not run the main loop: the tests read the events straight
  // after feeding a frame, and running the loop here would also send queued controls as a side
  // effect.
  std::vector<Fields> events(const std::string& name) const { return record->eventsNamed(name); }
  // One user edit as the mirror announced it: its id and the draft it made.
  struct Made {
    std::string id;
    ServerDictationCheckpoint result;
  };
  // The user's edit of `edit`, which must be taken.
  void make(const std::function<bool(ServerDictationMirror&)>& edit) {
    // A failed ASSERT in a helper only returns from the helper, not from the test. Callers
    // therefore wrap make in ASSERT_NO_FATAL_FAILURE; otherwise a refused edit would let the test
    // go on with an entry missing from made.
    ASSERT_TRUE(edit(*mirror));
    // Takes the newest announced id and the checkpoint at this moment, so it has to follow the
    // edit directly. The checkpoint is stored by value, which keeps the state after this edit even
    // when later edits change the mirror's draft.
    made.push_back(Made{record->editIDs().back(), *mirror->checkpoint()});
  }
  // "one two three" with its last two words deleted: two edits, neither
  // acknowledged yet.
  void establishTwoDeletions() {
    // The first deletion leaves "One two" and the second leaves "One", so made[0] and made[1] hold
    // two different drafts. Tests compare the mirror's confirmed draft with these as the
    // acknowledgements come in one by one.
    feed(test::snapshotFrame(draft("one two three", "One two three")));
    const auto deleteWord = [](ServerDictationMirror& m) { return m.deleteLastWord(); };
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(make(deleteWord));
  }
  // The edits in the order in which they were made, which is also the order in which the mirror
  // sends them.
  std::vector<Made> made;
};

// Adds nothing to the shared fixture but a suite name of its own, so these tests can be selected
// and reported as one group.
class DraftMirrorFramesTest : public test::DraftMirrorLoopFixture {};

// --- Frame intake ------------------------------------------------------------

TEST_F(DraftMirrorFramesTest, FrameLimitCountsUTF8BytesUpToOneMebibyte) {
  // Padded with two-byte characters, so a limit counted in characters would
  // let the larger frame through.
  auto frameOf = [](std::size_t bytes) {
    // Measures the frame with an empty pad first and then fills exactly the bytes still missing. A
    // room of 5, for instance, becomes two two-byte characters and one "x". This works because
    // dump writes UTF-8 text as it is instead of escaping it to ASCII; the check on the size below
    // guards that assumption.
    Json frame = {{"type", "draft.completed"}, {"epoch", kEpoch}, {"pad", ""}};
    const auto room = bytes - frame.dump().size();
    std::string pad;
    for (std::size_t i = 0; i < room / 2; ++i) pad += "\xC3\xA9";
    if (room % 2) pad += "x";
    frame["pad"] = pad;
    auto text = frame.dump();
    EXPECT_EQ(text.size(), bytes);
    return text;
  };
  struct Case {
    std::size_t bytes;
    std::optional<Kind> error;
  };
  // 1,048,576 is 1024 times 1024 and is the last size accepted; one byte more is refused.
  for (const auto& c : {Case{1'048'576, std::nullopt}, Case{1'048'577, Kind::malformedEvent}}) {
    SCOPED_TRACE(c.bytes);
    Dictation d;
    EXPECT_EQ(d.failed(frameOf(c.bytes)), c.error);
    EXPECT_EQ(d.mirror->draft().terminal, !c.error);
    // An oversized frame must be refused before its epoch is looked at. This differs from a frame
    // whose announced versions are refused, which still fixes the epoch of the binding.
    EXPECT_EQ(d.mirror->wire().epoch().has_value(), !c.error);
  }
}

TEST_F(DraftMirrorFramesTest, FramesAfterCancelOrExplicitFinishAreIgnored) {
  struct Case {
    const char* name;
    std::function<void(ServerDictationMirror&)> end;
  };
  const std::vector<Case> cases = {
      {"cancel", [](ServerDictationMirror& m) { m.cancel(); }},
      {"explicit finish", [](ServerDictationMirror& m) { ASSERT_TRUE(m.commitRecognizedTextForExplicitFinish()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.feed(test::snapshotFrame(draft("hello world", "Hello world")));
    c.end(*d.mirror);
    // The counts are taken after the draft was ended, because cancel and the explicit finish may
    // report things of their own. Only what the later frames cause would show up as a difference.
    const auto checkpoint = d.mirror->checkpoint();
    const auto events = d.record->events.size();
    const auto published = d.record->published.size();

    // On a live mirror these would be applied, fail to decode, be refused for a foreign epoch and
    // be reported as recognised words, in that order. That none of them throws or leaves a trace
    // shows that an ended mirror drops a frame before judging its contents.
    for (const auto& frame : {test::snapshotFrame(draft("hello world again", "Hello world again", "", 2)),
                              std::string("not json"), test::completedFrame(kOtherEpoch),
                              test::speechStartSource(1)}) {
      EXPECT_NO_THROW(d.feed(frame));
    }
    EXPECT_EQ(d.mirror->presentation(), "Hello world");
    EXPECT_EQ(d.mirror->checkpoint(), checkpoint);
    EXPECT_EQ(d.mirror->wire().remoteRevision(), 1u);
    EXPECT_FALSE(d.mirror->draft().terminal);
    EXPECT_EQ(d.record->events.size(), events);
    EXPECT_EQ(d.record->published.size(), published);
  }
}

TEST_F(DraftMirrorFramesTest, HostileFramesFailClearlyAndKeepTheDraft) {
  // Starts from a snapshot that would be applied over the draft fed by check, since its revision 2
  // follows revision 1, and makes a single change. The refusal can then only come from that
  // change.
  auto snapshot = [](const std::function<void(Json&)>& change) {
    auto frame = parsed(test::snapshotFrame(draft("hello world again", "Hello world again", "", 2)));
    change(frame);
    return frame.dump();
  };
  // Takes the epoch as a JSON value rather than a string so that the same helper can also send a
  // number in its place.
  auto review = [](const Json& epoch) {
    return Json{{"type", "draft.review"}, {"epoch", epoch}, {"phase", "started"}}.dump();
  };
  // 100,000 nested arrays are valid JSON. A reader that called itself once per level would risk
  // exhausting the stack, so the mirror has to answer with a decoding error instead of going down.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  HistorySpec maxSerial = twoSteps();
  maxSerial.serial = kMaxU64;

  struct Case {
    const char* name;
    std::string frame;
    std::optional<Kind> error;  // absent: DraftDecodingError
  };
  // Two kinds of refusal are kept apart. A missing or wrongly typed type, epoch, source or review
  // field gives malformedEvent, as does a readable value that breaks a rule, such as a revision
  // that does not rise. Text that is not usable JSON, and snapshot or history frame fields of the
  // wrong type or range, give DraftDecodingError.
  const std::vector<Case> cases = {
      {"not JSON", R"({"type":"draft.snapshot","epoch":"SECRET)", std::nullopt},
      {"deep nesting", R"({"type":"draft.review","epoch":")" + std::string(kEpoch) + R"(","phase":)" + deep + "}",
       std::nullopt},
      {"not an object", R"(["draft.snapshot","SECRET"])", Kind::malformedEvent},
      {"no type", Json{{"epoch", kEpoch}}.dump(), Kind::malformedEvent},
      {"type not a string", Json{{"type", 7}, {"epoch", kEpoch}}.dump(), Kind::malformedEvent},
      {"no epoch", Json{{"type", "draft.review"}, {"phase", "started"}}.dump(), Kind::malformedEvent},
      {"epoch not a UUID", review("SECRET-0000-0000-0000-000000000000"), Kind::malformedEvent},
      {"epoch a number", review(12345), Kind::malformedEvent},
      {"epoch of another draft", review(kOtherEpoch), Kind::malformedEvent},
      {"unknown draft type", Json{{"type", "draft.bogus"}, {"epoch", kEpoch}}.dump(), Kind::malformedEvent},
      {"source without event", Json{{"type", "draft.source"}, {"accept_final", false}}.dump(), Kind::malformedEvent},
      {"source event not text",
       Json{{"type", "draft.source"}, {"event", {{"type", "speechStart"}}}, {"accept_final", false}}.dump(),
       Kind::malformedEvent},
      {"source accept_final not a bool",
       Json{{"type", "draft.source"}, {"event", R"({"type":"speechStart"})"}, {"accept_final", "no"}}.dump(),
       Kind::malformedEvent},
      {"source event not an event",
       Json{{"type", "draft.source"}, {"event", "SECRET"}, {"accept_final", false}}.dump(), Kind::malformedEvent},
      {"revision as text", snapshot([](Json& f) { f["revision"] = "2"; }), std::nullopt},
      {"revision beyond 64 bits", snapshot([](Json& f) { f["revision"] = 18446744073709551616.0; }), std::nullopt},
      {"revision negative", snapshot([](Json& f) { f["revision"] = -2; }), std::nullopt},
      {"checkpoint missing", snapshot([](Json& f) { f.erase("checkpoint"); }), std::nullopt},
      {"revision not rising", snapshot([](Json& f) { f["revision"] = 1; }), Kind::malformedEvent},
      {"command above the local commands", snapshot([](Json& f) { f["command"] = 1; }), Kind::malformedEvent},
      {"257 protections",
       snapshot([](Json& f) { f["checkpoint"]["accepted"]["protections"] = Json(protections(257)); }),
       Kind::malformedEvent},
      {"history serial at its largest", snapshot([&](Json& f) { f["history"] = test::historyObject(maxSerial); }),
       Kind::malformedEvent},
      {"history delta past every bound", snapshot([](Json& f) {
         auto history = test::historyObject(twoSteps());
         // Either number alone already exceeds the length of the text, and their sum does not fit
         // in 64 bits. A check that added them first could wrap round to a small or negative value
         // and let the delta through.
         history["current"] = {{"prefix", kMaxI64}, {"suffix", kMaxI64}, {"text", ""}};
         f["history"] = history;
       }),
       Kind::malformedEvent},
      {"history frame command beyond 64 bits",
       [] {
         auto frame = parsed(test::historyFrame(0, twoSteps()));
         // The value is a finite double far outside the range of uint64_t. Converting it directly
         // would be undefined behaviour in C++, so the decoder must check the range before it
         // converts.
         frame["command"] = 1e300;
         return frame.dump();
       }(),
       std::nullopt},
      {"review without phase", Json{{"type", "draft.review"}, {"epoch", kEpoch}}.dump(), Kind::malformedEvent},
      {"review phase unknown", test::reviewFrame("SECRET"), Kind::malformedEvent},
  };
  // Each frame as bare text, and as the connection's reader hands it on with
  // the value it already read (when it is JSON at all): the same refusal.
  auto check = [&](const Case& c, bool alreadyRead) {
    SCOPED_TRACE(std::string(c.name) + (alreadyRead ? ", value read on the way in" : ""));
    Dictation d;
    // Gives every case the same starting point: the epoch is fixed, revision 1 is applied and
    // "Hello world" is shown. The checks at the end compare against this state.
    d.feed(test::snapshotFrame(draft("hello world", "Hello world")));
    const auto checkpoint = d.mirror->checkpoint();

    std::string message;
    try {
      if (alreadyRead) {
        d.mirror->receive(ReceivedMessage{c.frame, ParsedMessage::parse(c.frame)});
      } else {
        d.feed(c.frame);
      }
      ADD_FAILURE() << "the frame was accepted";
    } catch (const SpeechStreamSessionError& error) {
      // An absent expected error compares unequal to every kind, so a session error raised where a
      // decoding error is due fails here too.
      EXPECT_EQ(c.error, error.kind());
      message = error.what();
    } catch (const DraftDecodingError& error) {
      // The streamed text dereferences c.error, which is only evaluated when the expectation
      // fails, and it fails exactly when c.error holds a value.
      EXPECT_FALSE(c.error) << "decoding error instead of " << SpeechStreamSessionError::name(*c.error);
      message = error.what();
    }
    // Several cases carry the word SECRET in the place that is at fault. Error texts may end up in
    // logs, so they must describe the problem without quoting the frame, which can contain what
    // the user dictated.
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
    // The draft is kept (a snapshot's report steps before its history may
    // have run; what is shown and kept is not touched).
    EXPECT_EQ(d.mirror->presentation(), "Hello world");
    EXPECT_EQ(d.mirror->checkpoint(), checkpoint);
    EXPECT_EQ(d.mirror->wire().epoch(), kEpoch);
  };
  for (const bool alreadyRead : {false, true}) {
    for (const auto& c : cases) check(c, alreadyRead);
  }
}

// --- Epoch and capabilities --------------------------------------------------

TEST_F(DraftMirrorFramesTest, FirstEpochFrameFixesEpochAndCapabilities) {
  // Leaves the field out of the frame. That is different from Json(nullptr), which sends an
  // explicit null: an absent edit version means the service takes no edits, while a null one fails
  // the handshake.
  const std::optional<Json> none;
  struct Case {
    const char* name;
    std::optional<Json> edit, word, redo;
    std::optional<Kind> error;
    std::optional<bool> editReceipts, wordEdits;
    bool redoSupported;
  };
  // Edit and redo versions must be the JSON integer 1 or be absent; "1", 1.0, true and 2 all fail
  // the handshake. Word edits are lenient, and any other value merely switches them off. The order
  // shows in the results: a bad edit version leaves edit and word support unset, while a bad redo
  // version is found after both were read as true.
  const std::vector<Case> cases = {
      {"all announced", 1, 1, 1, std::nullopt, true, true, true},
      {"none announced", none, none, none, std::nullopt, false, false, false},
      {"word edits of another version", 1, 2, 1, std::nullopt, true, false, true},
      {"word edits as text", 1, "1", 1, std::nullopt, true, false, true},
      {"edit version 2", 2, 1, 1, Kind::invalidHandshake, std::nullopt, std::nullopt, false},
      {"edit version as text", "1", 1, 1, Kind::invalidHandshake, std::nullopt, std::nullopt, false},
      {"edit version 1.0", 1.0, 1, 1, Kind::invalidHandshake, std::nullopt, std::nullopt, false},
      {"edit version null", Json(nullptr), 1, 1, Kind::invalidHandshake, std::nullopt, std::nullopt, false},
      {"redo version 2", 1, 1, 2, Kind::invalidHandshake, true, true, false},
      {"redo version true", 1, 1, true, Kind::invalidHandshake, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    auto shape = draft("hello world", "Hello world");
    shape.editVersion = c.edit;
    shape.wordEditVersion = c.word;
    shape.redoVersion = c.redo;
    EXPECT_EQ(d.failed(test::snapshotFrame(shape)), c.error);
    EXPECT_EQ(d.mirror->wire().epoch(), kEpoch);  // adopted even when the frame fails
    EXPECT_EQ(d.mirror->wire().capabilities().editReceipts, c.editReceipts);
    EXPECT_EQ(d.mirror->wire().capabilities().wordEdits, c.wordEdits);
    EXPECT_EQ(d.mirror->wire().capabilities().redo, c.redoSupported);
    // A refused handshake stops the frame before its snapshot is applied, so the remote revision
    // stays at 0 although the epoch has already been adopted.
    EXPECT_EQ(d.mirror->wire().remoteRevision(), c.error ? 0u : 1u);
  }
}

TEST_F(DraftMirrorFramesTest, AnyEpochFrameEstablishesTheEpochAndLaterOnesMustMatchIt) {
  Dictation d;
  // The epoch comes from whichever frame carries one first, here a review. Because it announces no
  // versions, edit support is settled as false for the whole binding and a later snapshot can't
  // switch it on.
  d.feed(test::reviewFrame("started"));
  EXPECT_EQ(d.mirror->wire().epoch(), kEpoch);
  EXPECT_EQ(d.mirror->wire().capabilities().editReceipts, false);  // a review announces nothing

  EXPECT_EQ(d.failed(test::snapshotFrame([] {
              auto shape = draft("hello", "Hello");
              shape.epoch = kOtherEpoch;
              return shape;
            }())),
            Kind::malformedEvent);
  EXPECT_EQ(d.mirror->wire().epoch(), kEpoch);
  EXPECT_EQ(d.mirror->wire().remoteRevision(), 0u);

  // Capabilities are read only on the first frame.
  auto later = draft("hello", "Hello");
  // On the first frame of a binding this version would fail with invalidHandshake. Here it passes
  // without effect, which shows that the versions of later frames are not even checked.
  later.editVersion = 7;
  EXPECT_EQ(d.failed(test::snapshotFrame(later)), std::nullopt);
  EXPECT_EQ(d.mirror->wire().capabilities().editReceipts, false);

  // Each binding has an epoch of its own.
  d.rebind();
  // Binding clears the epoch at once, before a frame arrives, so the foreign epoch that was
  // refused a moment ago can become the epoch of the new binding.
  EXPECT_FALSE(d.mirror->wire().epoch());
  auto other = draft("hello", "Hello");
  other.epoch = kOtherEpoch;
  EXPECT_EQ(d.failed(test::snapshotFrame(other)), std::nullopt);
  EXPECT_EQ(d.mirror->wire().epoch(), kOtherEpoch);
  EXPECT_EQ(d.mirror->wire().capabilities().editReceipts, true);
}

TEST_F(DraftMirrorFramesTest, NewEpochReplaysTheLatestOnDeviceEvidence) {
  Dictation d;
  d.mirror->consume("", "hello there", 1200);  // no epoch yet: kept, not sent
  d.feed(test::snapshotFrame(draft("", "", "hello")));
  const auto controls = d.controls();
  // The kept evidence goes out as soon as the epoch is adopted, ahead of the answer to the
  // snapshot in the same frame. Swapping the two would change the order in which the service
  // learns of them.
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0],
            (Json{{"type", "draft.evidence"}, {"epoch", kEpoch}, {"text", "hello there"}, {"audio_ms", 1200}}));
  EXPECT_EQ(controls[1].at("type"), "draft.applied");
}

TEST_F(DraftMirrorFramesTest, NewEpochWithoutEditReceiptsResynchronisesThenRestoresTheFoldedEdit) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello world", "Hello world")));
  ASSERT_TRUE(d.mirror->deleteLastWord());
  const auto editID = d.record->editIDs().at(0);
  // The deletion is already part of this checkpoint: its accepted text is "Hello". Whatever
  // happens to the queued edit later, this is the draft the user has seen and that must survive.
  const auto folded = *d.mirror->checkpoint();

  // The next connection's service takes no edits: the queued one cannot go.
  d.rebind();
  const auto generation = d.mirror->wire().generation();
  auto plain = draft("hello world", "Hello world");
  // Without an edit version the service announces that it does not acknowledge edits. The mirror
  // can then neither send the held deletion nor wait for its answer, so it has to ask for another
  // connection.
  plain.editVersion.reset();
  EXPECT_EQ(d.failed(test::snapshotFrame(plain)), std::nullopt);
  // The frame raises no error. The mirror instead cuts the binding itself: connection and epoch
  // are gone, the generation moves on by one, and the snapshot is neither reported nor applied.
  EXPECT_EQ(d.record->resyncs, 1);
  EXPECT_FALSE(d.mirror->wire().connection());
  EXPECT_FALSE(d.mirror->wire().epoch());
  EXPECT_EQ(d.mirror->wire().generation(), generation + 1);
  EXPECT_EQ(d.mirror->wire().remoteRevision(), 0u);  // the frame went no further
  EXPECT_EQ(d.events("server_snapshot").size(), 1u);
  EXPECT_TRUE(d.record->acknowledgedEditIDs().empty());
  EXPECT_EQ(d.mirror->checkpoint(), folded);

  // The binding after that hands the edit over folded into its checkpoint.
  d.link = test::mirrorLinkWith(/*uploadsBeforeProviderReady=*/true);
  // This link is made with uploads before the provider is ready, and the begin frame is read from
  // it straight after binding. The plain link that rebind creates is therefore not used here.
  d.mirror->bind(d.link.connection);
  const Json begin = test::sentBeginFrame(d.link);
  // The service is given the draft with the deletion already in it. Sending the edit as a command
  // as well would remove a second word, which is why the test later checks that no edit was sent.
  EXPECT_EQ(begin["checkpoint"]["accepted"], Json(folded.accepted));

  // An acknowledgement now has no command number to go by: ignored, nothing
  // computed from it.
  EXPECT_EQ(d.failed(test::ackFrame(editID, "applied")), std::nullopt);
  EXPECT_TRUE(d.record->acknowledgedEditIDs().empty());

  // A snapshot that is not the folded draft is refused.
  EXPECT_EQ(d.failed(test::snapshotFrame(plain)), Kind::malformedEvent);
  EXPECT_TRUE(d.record->acknowledgedEditIDs().empty());

  // The folded draft, at command 0, settles the edit: nothing is held, so
  // the snapshot is current and answered, and the edit never goes again.
  auto restored = draft(folded.accepted.raw, folded.accepted.text);
  // This service takes no edits either, but now there is no queued edit that depends on them: the
  // snapshot equals the folded draft and so does the work of an acknowledgement.
  restored.editVersion.reset();
  EXPECT_EQ(d.failed(test::snapshotFrame(restored)), std::nullopt);
  EXPECT_EQ(d.mirror->presentation(), "Hello");
  EXPECT_EQ(d.record->acknowledgedEditIDs(), std::vector<std::string>{editID});
  EXPECT_EQ(d.events("undo_sync").back(), (Fields{{"phase", "acknowledged"}, {"command", editID}}));
  EXPECT_EQ(d.events("server_snapshot").back().at("stale"), "false");
  ASSERT_TRUE(d.mirror->draft().confirmed);
  EXPECT_EQ(d.mirror->draft().confirmed->accepted, folded.accepted);
  // A history of command 0 belongs to the draft shown: every command was answered.
  HistorySpec history = twoSteps();
  history.current = "Hello";
  ASSERT_FALSE(d.mirror->checkpoint()->history);
  d.feed(test::historyFrame(0, history));
  ASSERT_TRUE(d.mirror->checkpoint()->history);
  EXPECT_EQ(d.mirror->checkpoint()->history->serial, 2u);
  EXPECT_TRUE(d.link.sentEdits().empty());
  // The deletion does not appear as a control of its own. It travelled only inside draft.begin,
  // and the one draft.applied answers the restored snapshot, not the refused one before it.
  EXPECT_EQ(d.controlTypes(), (std::vector<std::string>{"draft.begin", "draft.applied"}));
}

// --- Source frames -----------------------------------------------------------

TEST_F(DraftMirrorFramesTest, SourceBeforeAnySnapshotReportsWordsButShowsNothing) {
  Dictation d;
  d.feed(test::speechStartSource(1));
  d.feed(test::partialSource(1, "hello"));
  d.feed(test::speechCompleteSource(1, "hello there"));

  // The words are collected even though nothing can be shown yet. Without a snapshot there is no
  // accepted text to extend, so the mirror has no checkpoint, publishes nothing and keeps its
  // revision at 0.
  EXPECT_EQ(d.mirror->draft().rawAccumulator.transcript(), "hello there");
  EXPECT_FALSE(d.mirror->checkpoint());
  EXPECT_EQ(d.mirror->presentation(), "");
  EXPECT_EQ(d.mirror->revision(), 0u);
  EXPECT_TRUE(d.record->published.empty());
  EXPECT_TRUE(d.record->checkpoints.empty());
  EXPECT_FALSE(d.mirror->wire().epoch());  // source frames carry no epoch

  const auto revisions = d.events("recognition_revision");
  // Three source frames give three reports, the speech start included; index 1 is the partial
  // result. Generation "1" is the first binding, as a mirror that was not bound has generation 0.
  ASSERT_EQ(revisions.size(), 3u);
  EXPECT_EQ(revisions[1], (Fields{{"text", "hello"},
                                  {"source", "s02"},
                                  {"observation_path", "ordered_stream"},
                                  {"generation", "1"},
                                  {"presentation_revision", "raw:1:1"}}));
  // Only the completed turn gives a recognition checkpoint; the start and the partial result of
  // the same turn do not.
  EXPECT_EQ(d.events("recognition_checkpoint"),
            (std::vector<Fields>{{{"text", "hello there"}, {"turn", "1"}, {"source", "s02"}, {"generation", "1"}}}));
}

TEST_F(DraftMirrorFramesTest, SourceAfterSnapshotShowsLiveWordsBeyondTheAcceptedText) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello world", "Hello world.")));
  // Counts from here on measure only what the source frames cause, since the snapshot has already
  // published once and handed over a checkpoint.
  const auto published = d.record->published.size();
  const auto checkpoints = d.record->checkpoints.size();

  d.feed(test::speechStartSource(1));
  d.feed(test::partialSource(1, "hello world and more"));
  // The live raw text starts with the accepted raw "hello world", so what lies beyond it, "and
  // more", is put after the accepted text. That text ends in a full stop, hence the capital. Only
  // the shown text and visible_raw grow; the accepted part remains the service's to change.
  EXPECT_EQ(d.mirror->presentation(), "Hello world. And more");
  EXPECT_EQ(d.mirror->checkpoint()->visible_raw, "hello world and more");
  EXPECT_EQ(d.mirror->checkpoint()->accepted.text, "Hello world.");
  ASSERT_EQ(d.record->published.size(), published + 1);
  EXPECT_EQ(d.record->published.back().text, "Hello world. And more");
  // The revision string joins the kind of update, the generation of the binding and the mirror's
  // own revision, so a raw update can be told from a snapshot, which is marked "remote".
  EXPECT_EQ(d.record->published.back().origin,
            (Origin{LocalRecordingSource::mixed, "primary_update", "raw:1:" + std::to_string(d.mirror->revision())}));
  EXPECT_EQ(d.record->checkpoints.size(), checkpoints);  // no turn completed yet

  // The same text again publishes nothing; a completed turn hands over the
  // checkpoint.
  d.feed(test::speechCompleteSource(1, "hello world and more"));
  EXPECT_EQ(d.record->published.size(), published + 1);
  ASSERT_EQ(d.record->checkpoints.size(), checkpoints + 1);
  EXPECT_EQ(d.record->checkpoints.back().visible_raw, "hello world and more");

  // On a new binding the accumulator starts afresh; words that do not
  // extend the accepted raw leave the draft alone.
  d.rebind();
  // The same revision 1 is accepted again because the remote revision starts over with each
  // binding.
  d.feed(test::snapshotFrame(draft("hello world", "Hello world.")));
  const auto checkpoint = d.mirror->checkpoint();
  d.feed(test::speechStartSource(1));
  // "goodbye" does not begin with the accepted raw "hello world", so there is no tail to cut from
  // it. Showing it anyway would put words after the accepted text that may belong to another
  // stretch of speech.
  d.feed(test::partialSource(1, "goodbye"));
  EXPECT_EQ(d.mirror->presentation(), "Hello world.");
  EXPECT_EQ(d.mirror->checkpoint(), checkpoint);
}

TEST_F(DraftMirrorFramesTest, SourceWhileRecoveryIsPendingLeavesPresentationToTheService) {
  Dictation d;
  auto shape = draft("hello world", "Hello world");
  // While the service is still taking over a draft, its snapshots decide what is shown. The
  // partial below extends the accepted raw and would otherwise give "Hello world And more" or the
  // like, yet the mirror leaves text and visible raw alone.
  shape.recoveryPending = true;
  d.feed(test::snapshotFrame(shape));
  ASSERT_TRUE(d.mirror->draft().recoveryPending);
  const auto published = d.record->published.size();

  d.feed(test::speechStartSource(1));
  d.feed(test::partialSource(1, "hello world and more"));
  EXPECT_EQ(d.mirror->presentation(), "Hello world");
  EXPECT_EQ(d.mirror->checkpoint()->visible_raw, "hello world");
  EXPECT_EQ(d.record->published.size(), published);
}

TEST_F(DraftMirrorFramesTest, NewSpeechEndsRedoUnlessTheServiceIsTakingOverADraft) {
  struct Case {
    const char* name;
    bool recoveryPending;
    std::string source;
    bool redoEnds;
    bool redoWithdrawn;
  };
  // The redo list kept in the checkpoint and the offer made to the owner are separate. New speech
  // empties the list and withdraws the offer; during a recovery the list is kept and only the
  // offer is withdrawn; a heartbeat is not speech and touches neither.
  const std::vector<Case> cases = {
      {"speech start", false, test::speechStartSource(1), true, true},
      {"speech start during recovery", true, test::speechStartSource(1), false, true},
      {"quiet event", false, test::sourceFrame({{"type", "relayHeartbeat"}}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    // Two snapshots are needed. The first of a binding takes the redo list that was handed to the
    // service, which is empty here, and ignores the one it carries. Only the second brings in the
    // service's own list.
    d.feed(test::snapshotFrame(draftWithHistory(1)));
    auto second = draftWithHistory(2, twoRedoSteps());
    second.recoveryPending = c.recoveryPending;
    d.feed(test::snapshotFrame(second));
    ASSERT_EQ(d.mirror->checkpoint()->history->redo->size(), 2u);
    // A pending recovery already holds back the redo offer before the source event arrives,
    // although both redo entries are in the checkpoint.
    EXPECT_EQ(d.mirror->history().redoOffer().has_value(), !c.recoveryPending);
    const auto redoCalls = d.record->redoOffers.size();
    const auto presentation = d.mirror->presentation();

    d.feed(c.source);
    EXPECT_EQ(d.mirror->presentation(), presentation);
    EXPECT_EQ(d.mirror->checkpoint()->history->redo->empty(), c.redoEnds);
    if (c.redoWithdrawn) {
      EXPECT_FALSE(d.mirror->history().redoOffer());
      // The owner must be told again, with an empty offer. Comparing the number of calls proves
      // that the last entry comes from this frame and is not left over from an earlier one.
      ASSERT_GT(d.record->redoOffers.size(), redoCalls);
      EXPECT_EQ(d.record->redoOffers.back(), std::nullopt);
    } else {
      EXPECT_EQ(d.record->redoOffers.size(), redoCalls);
      EXPECT_TRUE(d.mirror->history().redoOffer());
    }
  }
}

TEST_F(DraftMirrorFramesTest, OpenTurnsWithdrawTheHistoryUndoOffer) {
  Dictation d;
  d.feed(test::snapshotFrame(draftWithHistory()));
  ASSERT_TRUE(d.mirror->history().historyOffer());
  // The offer names the newest step, the text before it and the text it led to, in that order: id
  // 2, "Hello, world" and the current "Hello world".
  EXPECT_EQ(d.mirror->history().historyOffer()->correction, (CorrectionUndo{2, "Hello, world", "Hello world"}));
  EXPECT_EQ(d.mirror->history().historyOffer()->sessionID, 7u);

  d.feed(test::sourceFrame({{"type", "relayHeartbeat"}}));
  EXPECT_TRUE(d.mirror->history().historyOffer());

  // An open turn is still adding words, so the text the offer would restore is no longer the text
  // before the shown one. The heartbeat above opened no turn and left the offer standing.
  d.feed(test::speechStartSource(1));
  EXPECT_FALSE(d.mirror->history().historyOffer());
  EXPECT_EQ(d.record->undoOffers.back(), std::nullopt);
}

// --- Snapshots ---------------------------------------------------------------

TEST_F(DraftMirrorFramesTest, AppliedSnapshotIsReportedConfirmedPublishedAndAcknowledged) {
  Dictation d;
  // Revision 3 as the first revision shows that a gap is allowed. The accepted text and the tail
  // are given apart so that the report, the visible raw and the shown text can be checked on how
  // they join them.
  auto shape = draft("hello world", "Hello world.", "and more", 3);
  shape.pending = true;
  shape.protections = protections(1);
  d.feed(test::snapshotFrame(shape));

  // The raw field joins accepted raw and tail, "hello world" and "and more", while accepted_text
  // stays without the tail. The revision string "remote:1:3" is made of generation 1 and the
  // service's revision 3.
  EXPECT_EQ(d.events("server_snapshot"), (std::vector<Fields>{{{"text", "Hello world."},
                                                                {"raw", "hello world and more"},
                                                                {"revision", "3"},
                                                                {"command", "0"},
                                                                {"epoch", kEpoch},
                                                                {"stale", "false"},
                                                                {"accepted_text", "Hello world."},
                                                                {"raw_tail", "and more"},
                                                                {"presentation_revision", "remote:1:3"},
                                                                {"pending", "true"},
                                                                {"recovery_pending", "false"}}}));
  ASSERT_TRUE(d.mirror->checkpoint());
  EXPECT_EQ(d.mirror->checkpoint()->visible_raw, "hello world and more");
  EXPECT_EQ(d.mirror->checkpoint()->accepted.protections, protections(1));
  EXPECT_EQ(d.mirror->draft().confirmed, d.mirror->checkpoint());
  EXPECT_EQ(d.record->checkpoints, std::vector<ServerDictationCheckpoint>{*d.mirror->checkpoint()});
  EXPECT_EQ(d.mirror->draft().serviceAccepted, d.mirror->checkpoint()->accepted);
  EXPECT_TRUE(d.mirror->draft().pending);
  EXPECT_EQ(d.mirror->presentation(), "Hello world. And more");
  // The mirror counts its own changes: one snapshot applied gives 1, whatever revision the service
  // gave it. The service's number is kept apart and goes back in draft.applied.
  EXPECT_EQ(d.mirror->revision(), 1u);
  ASSERT_EQ(d.record->published.size(), 1u);
  EXPECT_EQ(d.record->published[0].origin, (Origin{LocalRecordingSource::mixed, "snapshot_applied", "remote:1:3"}));
  // Without history and offer the correction offer is withdrawn.
  EXPECT_EQ(d.record->undoOffers.back(), std::nullopt);

  const auto controls = d.controls();
  ASSERT_EQ(controls.size(), 1u);
  // The offer field is sent as null rather than left out when the snapshot carried none.
  EXPECT_EQ(controls[0], (Json{{"type", "draft.applied"}, {"epoch", kEpoch}, {"revision", 3}, {"offer", nullptr}}));
}

TEST_F(DraftMirrorFramesTest, SnapshotRevisionMustRiseAndCommandMayNotRunAhead) {
  struct Case {
    uint64_t revision, command;
    std::optional<Kind> error;
  };
  // The starting snapshot has revision 1. Gaps are fine, as 5 shows, but repeating 1 or falling
  // back to 0 is not. No local edit was made, so the last command is 0, and a snapshot claiming to
  // have seen command 1 or more can't be right.
  for (const auto& c : {Case{2, 0, std::nullopt}, Case{5, 0, std::nullopt}, Case{1, 0, Kind::malformedEvent},
                        Case{0, 0, Kind::malformedEvent}, Case{2, 1, Kind::malformedEvent},
                        Case{kMaxU64, kMaxU64, Kind::malformedEvent}}) {
    SCOPED_TRACE(testing::Message() << c.revision << "/" << c.command);
    Dictation d;
    d.feed(test::snapshotFrame(draft("hello", "Hello")));
    auto shape = draft("hello world", "Hello world", "", c.revision);
    shape.command = c.command;
    EXPECT_EQ(d.failed(test::snapshotFrame(shape)), c.error);
    EXPECT_EQ(d.mirror->presentation(), c.error ? "Hello" : "Hello world");
    EXPECT_EQ(d.mirror->wire().remoteRevision(), c.error ? 1u : c.revision);
  }
}

TEST_F(DraftMirrorFramesTest, AcceptedPartHoldsAtMost256Protections) {
  for (const std::size_t count : {256u, 257u}) {
    SCOPED_TRACE(count);
    Dictation d;
    auto shape = draft("hello", "Hello");
    shape.protections = protections(count);
    // A fresh mirror per count keeps the revision from interfering. The snapshot over the limit is
    // refused whole, so no checkpoint with the first 256 entries is left behind.
    EXPECT_EQ(d.failed(test::snapshotFrame(shape)),
              count > 256 ? std::optional<Kind>(Kind::malformedEvent) : std::nullopt);
    EXPECT_EQ(d.mirror->checkpoint().has_value(), count <= 256);
  }
}

TEST_F(DraftMirrorFramesTest, ClearedAcceptedDraftIsPublishedOnceAndLogged) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello", "Hello")));
  d.feed(test::snapshotFrame(draft("", "", "", 2)));
  // The second empty snapshot changes nothing that is shown, so it is neither published nor logged
  // again. It still counts as applied and raises the mirror's revision to 3.
  d.feed(test::snapshotFrame(draft("", "", "", 3)));

  EXPECT_EQ(d.record->publishedTexts(), (std::vector<std::string>{"Hello", ""}));
  EXPECT_EQ(d.record->published[1].origin, (Origin{LocalRecordingSource::mixed, "snapshot_applied", "remote:1:2"}));
  EXPECT_EQ(diagnostics.messages("[ServerDictation] phase=accepted_draft_cleared"),
            std::vector<std::string>{"[ServerDictation] phase=accepted_draft_cleared revision=2"});
  EXPECT_EQ(d.mirror->revision(), 3u);  // every applied snapshot counts
}

TEST_F(DraftMirrorFramesTest, SnapshotAfterRecordingEndedIsNotPublishedAndStopsTheDraft) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello", "Hello")));
  // From here on the recording is over: snapshots still update the mirror's draft, but the owner
  // is no longer given new text to present.
  d.mirror->beginFinish();
  d.feed(test::snapshotFrame(draft("hello world", "Hello world", "", 2)));

  EXPECT_EQ(d.mirror->presentation(), "Hello world");
  EXPECT_EQ(d.record->publishedTexts(), std::vector<std::string>{"Hello"});
  // The first draft.stop answers beginFinish. The snapshot after it moves the draft on, so the
  // mirror acknowledges it and sends the stop again, in that order, to end the draft as it now
  // stands.
  EXPECT_EQ(d.controlTypes(),
            (std::vector<std::string>{"draft.applied", "draft.stop", "draft.applied", "draft.stop"}));
}

TEST_F(DraftMirrorFramesTest, CorrectionOfferIsHandledOncePerOfferIDAndWithdrawnByASnapshotWithoutOne) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello world", "hello world")));
  auto offered = draft("hello world again", "Hello world again", "", 2);
  offered.offer = 5;
  d.feed(test::snapshotFrame(offered));

  ASSERT_TRUE(d.mirror->draft().legacyUndo);
  const auto& [offer, server] = *d.mirror->draft().legacyUndo;
  // The text before the correction is worked out, not sent: the previous accepted text "hello
  // world" is extended by the raw words that are new, " again". The corrected side is the accepted
  // text of the snapshot that carries the offer.
  EXPECT_EQ(offer.correction, (CorrectionUndo{5, "hello world again", "Hello world again"}));
  EXPECT_EQ(offer.sessionID, 7u);
  EXPECT_EQ(server.id, 5u);
  EXPECT_EQ(server.before, "hello world again");
  EXPECT_EQ(server.corrected, "Hello world again");
  EXPECT_EQ(server.raw, "hello world again");
  const auto offersMade = d.record->undoOffers.size();
  EXPECT_EQ(d.record->undoOffers.back(), offer);

  offered.revision = 3;
  d.feed(test::snapshotFrame(offered));
  // The same offer id in a later snapshot does not bother the owner twice, yet the offer stays
  // valid until a snapshot arrives without one.
  EXPECT_EQ(d.record->undoOffers.size(), offersMade);
  EXPECT_TRUE(d.mirror->draft().legacyUndo);

  d.feed(test::snapshotFrame(draft("hello world again", "Hello world again", "", 4)));
  EXPECT_FALSE(d.mirror->draft().legacyUndo);
  EXPECT_EQ(d.record->undoOffers.back(), std::nullopt);

  std::vector<Json> offers;
  for (const auto& control : d.controls()) offers.push_back(control.at("offer"));
  // One answer per snapshot. The repeated 5 shows that each answer names the offer then standing,
  // even when the owner was not called again.
  EXPECT_EQ(offers, (std::vector<Json>{nullptr, 5, 5, nullptr}));
}

TEST_F(DraftMirrorFramesTest, CorrectionOfferOutcomes) {
  struct Case {
    const char* name;
    std::string newRaw;
    bool ownerShows;
    std::optional<Kind> error;
    bool offered;
  };
  // The mirror must find the new raw words to rebuild the text before the correction. "hello world
  // again" adds a whole word, but "hello worlds" continues "world" in its middle, so there is no
  // clean point at which to extend the old text and the frame fails.
  const std::vector<Case> cases = {
      {"shown", "hello world again", true, std::nullopt, true},
      {"declined by the owner", "hello world again", false, std::nullopt, false},
      {"raw cut inside a word", "hello worlds", true, Kind::malformedEvent, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    // The recorded owner answers the offer with this value. When it declines, the mirror keeps no
    // offer, so there is nothing that could be undone later.
    d.record->acceptOffers = c.ownerShows;
    d.feed(test::snapshotFrame(draft("hello world", "hello world")));
    auto offered = draft(c.newRaw, "Corrected", "", 2);
    offered.offer = 9;
    EXPECT_EQ(d.failed(test::snapshotFrame(offered)), c.error);
    EXPECT_EQ(d.mirror->draft().legacyUndo.has_value(), c.offered);
    // The snapshot itself was applied either way.
    EXPECT_EQ(d.mirror->presentation(), "Corrected");
    // The offer is handled after the snapshot was applied, so an error there does not roll back
    // the draft or the revision. A retry with revision 2 would be refused as not rising.
    EXPECT_EQ(d.mirror->wire().remoteRevision(), 2u);
  }
}

TEST_F(DraftMirrorFramesTest, HistoryIsEnabledOncePerBindingWithTheBindingRedo) {
  struct Case {
    const char* name;
    std::optional<Json> redoVersion;
    std::optional<Json> expectedRedo;
  };
  // With redo support the enabling control carries the binding's redo list, here an empty array.
  // Without it the field is left out, since the service did not announce that it understands it.
  for (const auto& c : {Case{"redo supported", 1, Json::array()}, Case{"no redo", std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Dictation d;
    Json expected = {{"type", "draft.history.enable"}, {"epoch", kEpoch}};
    if (c.expectedRedo) expected["redo"] = *c.expectedRedo;
    auto snapshot = draftWithHistory(1);
    snapshot.redoVersion = c.redoVersion;

    auto first = draft("hello", "Hello");  // no history yet
    first.redoVersion = c.redoVersion;
    d.feed(test::snapshotFrame(first));
    // The control waits for a snapshot that carries a history. One without it, like the first
    // here, leaves histories switched off.
    EXPECT_FALSE(d.mirror->history().historyEnabled());
    snapshot.revision = 2;
    d.feed(test::snapshotFrame(snapshot));
    snapshot.revision = 3;
    d.feed(test::snapshotFrame(snapshot));
    EXPECT_TRUE(d.mirror->history().historyEnabled());
    // Two snapshots with a history have arrived by now, but only the first of them sends the
    // control.
    EXPECT_EQ(d.controlsOfType("draft.history.enable"), std::vector<Json>{expected});

    d.rebind();
    EXPECT_FALSE(d.mirror->history().historyEnabled());
    snapshot.revision = 1;
    d.feed(test::snapshotFrame(snapshot));
    EXPECT_EQ(d.controlsOfType("draft.history.enable"), std::vector<Json>{expected});  // on the new connection
  }
}

TEST_F(DraftMirrorFramesTest, FirstSnapshotOfABindingTakesTheRedoListHandedToTheService) {
  Dictation d;
  DictationHistoryCheckpoint kept;
  kept.serial = 2;
  kept.current = "Hello world";
  kept.entries = {DictationHistoryEntry{2, "Hello, world", {}, std::nullopt}};
  kept.redo = std::vector<DictationRedoEntry>{twoRedoSteps()[0]};
  // The draft restored here holds redo entry A, while the service's snapshots below hold entry B,
  // so the id of the offer tells whose list is in use.
  d.mirror->restore(test::checkpointOf("hello world", "Hello world", "hello world", kept));
  d.rebind();
  // The list is fixed when the connection is bound, because that is what will be handed over with
  // draft.history.enable.
  ASSERT_EQ(d.mirror->history().bindingRedo(), *kept.redo);

  // The service's first snapshot predates the redo list it was just handed.
  d.feed(test::snapshotFrame(draftWithHistory(1, std::vector<DictationRedoEntry>{twoRedoSteps()[1]})));
  EXPECT_EQ(d.mirror->checkpoint()->history->redo, kept.redo);
  ASSERT_TRUE(d.mirror->history().redoOffer());
  EXPECT_EQ(d.mirror->history().redoOffer()->id, kRedoA);
  const auto controls = d.controls();
  ASSERT_FALSE(controls.empty());
  // Handing over the list comes first among the controls, ahead of the answer to the snapshot.
  EXPECT_EQ(controls[0], (Json{{"type", "draft.history.enable"}, {"epoch", kEpoch}, {"redo", Json(*kept.redo)}}));

  // Later snapshots carry the service's own list.
  d.feed(test::snapshotFrame(draftWithHistory(2, std::vector<DictationRedoEntry>{twoRedoSteps()[1]})));
  // By revision 2 the service has had its chance to take over the list, so its own list replaces
  // the restored one and the offer moves from A to B.
  EXPECT_EQ(d.mirror->history().redoOffer()->id, kRedoB);
}

TEST_F(DraftMirrorFramesTest, RestoredDraftWithoutAcceptedWordsStaysInRecoveryOnlyWithRawWords) {
  struct Case {
    const char* name;
    bool recoveryPending;
    std::string tail;
    bool expected;
  };
  // Both conditions must hold: the service still reports a recovery, and the snapshot brings raw
  // words. With no words at all there is nothing left to recover, and waiting on would block the
  // draft for no result.
  const std::vector<Case> cases = {
      {"service recovering with words", true, "hello", true},
      {"service recovering without words", true, "", false},
      {"service done", false, "hello", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    // A draft with text but no raw words behind it. An empty snapshot from the service must not be
    // taken as proof that this text is gone, which is why the mirror marks it as authoritative.
    d.mirror->restore(test::checkpointOf("", "Kept text", ""));
    ASSERT_TRUE(d.mirror->draft().restoredDraftIsAuthoritative);
    d.rebind();
    auto shape = draft("", "", c.tail);
    shape.recoveryPending = c.recoveryPending;
    d.feed(test::snapshotFrame(shape));
    EXPECT_EQ(d.mirror->draft().recoveryPending, c.expected);
  }
}

// --- Reviews and evidence ----------------------------------------------------

TEST_F(DraftMirrorFramesTest, ReviewPhasesFollowTheAppliedDraft) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello", "Hello")));
  d.feed(test::reviewFrame("started"));
  EXPECT_TRUE(d.mirror->draft().pending);
  // A failed review ends the waiting just as an accepted one would; the draft itself is not
  // changed by either phase.
  d.feed(test::reviewFrame("failed"));
  EXPECT_FALSE(d.mirror->draft().pending);
  EXPECT_EQ(d.record->phases, (std::vector<std::string>{"started", "failed"}));
  EXPECT_EQ(d.record->evidence, (std::vector<std::string>{test::reviewFrame("started"), test::reviewFrame("failed")}));

  // A review of a draft that local edits have moved past changes nothing.
  d.feed(test::snapshotFrame(draft("hello world", "Hello world", "", 2)));
  // The deletion is held and not yet acknowledged, so a review now speaks about a draft that is no
  // longer the one shown. Its phases are neither reported nor do they set pending.
  ASSERT_TRUE(d.mirror->deleteLastWord());
  d.feed(test::reviewFrame("started"));
  d.feed(test::reviewFrame("accepted"));
  EXPECT_FALSE(d.mirror->draft().pending);
  EXPECT_EQ(d.record->phases.size(), 2u);
  // The raw evidence is passed on for all four reviews, the two outdated ones included; only the
  // reported phases stop at two.
  EXPECT_EQ(d.record->evidence.size(), 4u);
}

TEST_F(DraftMirrorFramesTest, AcceptedReviewIsReportedByTheSnapshotThatSettlesIt) {
  struct Case {
    const char* name;
    std::string tail;
    bool pending, recoveryPending;
    bool reported;
  };
  // An accepted review is held back until a snapshot shows its result with nothing open: no tail,
  // no other review running and no recovery. One open point is enough to keep it from being
  // reported.
  const std::vector<Case> cases = {
      {"settled", "", false, false, true},
      {"words beyond it", "and more", false, false, false},
      {"another review running", "", true, false, false},
      {"recovery pending", "", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.feed(test::snapshotFrame(draft("hello", "Hello")));
    d.feed(test::reviewFrame("accepted"));
    // Accepting alone reports nothing, because the text the review led to only arrives with the
    // next snapshot.
    EXPECT_TRUE(d.record->phases.empty());
    auto shape = draft("hello", "Hello", c.tail, 2);
    shape.pending = c.pending;
    shape.recoveryPending = c.recoveryPending;
    d.feed(test::snapshotFrame(shape));
    EXPECT_EQ(d.record->phases, c.reported ? std::vector<std::string>{"accepted"} : std::vector<std::string>{});
    // The wait is consumed either way.
    d.feed(test::snapshotFrame(draft("hello", "Hello", "", 3)));
    EXPECT_EQ(d.record->phases.size(), c.reported ? 1u : 0u);
  }
}

TEST_F(DraftMirrorFramesTest, ReviewEvidenceInputCarriesWhatTheReviewStartedFrom) {
  // The slash checks that the text is not escaped when the frame is written anew, and the field
  // "extra" checks that members the mirror does not know are carried along.
  const Json input = {{"type", "draft.review_evidence"},
                      {"epoch", kEpoch},
                      {"phase", "input"},
                      {"input", {{"candidate", "hello/world"}}},
                      {"extra", 1}};
  struct Case {
    const char* name;
    std::optional<SnapshotSpec> before;
    Json frame;
    std::optional<Json> augmentedInput;  // absent: passed on unchanged
  };
  auto accepted = draft("hello world", "Hello world");
  accepted.protections = protections(1);
  Json notObject = input;
  notObject["input"] = "text";
  Json otherPhase = input;
  otherPhase["phase"] = "output";
  // Only an input phase whose input is an object is extended, with the accepted text and
  // protections the mirror holds. Before a snapshot these are an empty string and an empty list,
  // not missing members. Anything else is passed on as the very text received.
  const std::vector<Case> cases = {
      {"after a snapshot", accepted, input,
       Json{{"candidate", "hello/world"},
            {"previously_reviewed_text", "Hello world"},
            {"protected_corrections", Json(protections(1))}}},
      {"before any snapshot", std::nullopt, input,
       Json{{"candidate", "hello/world"}, {"previously_reviewed_text", ""}, {"protected_corrections", Json::array()}}},
      {"input not an object", accepted, notObject, std::nullopt},
      {"another phase", accepted, otherPhase, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    if (c.before) d.feed(test::snapshotFrame(*c.before));
    const auto text = c.frame.dump();
    d.feed(text);
    ASSERT_EQ(d.record->evidence.size(), 1u);
    if (!c.augmentedInput) {
      EXPECT_EQ(d.record->evidence[0], text);
      continue;
    }
    Json expected = c.frame;
    expected["input"] = *c.augmentedInput;
    // Whole strings can be compared because this JSON type keeps its object keys sorted, so the
    // order in which the members were added does not matter.
    EXPECT_EQ(d.record->evidence[0], expected.dump());
    EXPECT_NE(d.record->evidence[0].find("hello/world"), std::string::npos);  // "/" unescaped
  }
}

TEST_F(DraftMirrorFramesTest, CompletionEndsTheReviewAndMarksTheDraftTerminal) {
  Dictation d;
  // No snapshot is fed in this test: a review and a completion are enough to fix the epoch and end
  // the draft, even when nothing was ever accepted.
  d.feed(test::reviewFrame("started"));
  d.feed(test::completedFrame());
  EXPECT_FALSE(d.mirror->draft().pending);
  EXPECT_TRUE(d.mirror->draft().terminal);
  EXPECT_EQ(d.events("server_completed"), std::vector<Fields>{Fields{}});
}

// --- Edit acknowledgements ---------------------------------------------------

TEST_F(DraftMirrorFramesTest, AppliedAcknowledgementSendsTheNextEditUnderItsCommand) {
  // The second run shows that command numbers belong to a binding. After a rebind the two held
  // edits are sent afresh as 1 and 2, so the same expectations hold for both runs.
  for (const bool rebindFirst : {false, true}) {
    SCOPED_TRACE(rebindFirst ? "edits re-sent on a new binding" : "edits of this binding");
    Dictation d;
    ASSERT_NO_FATAL_FAILURE(d.establishTwoDeletions());
    const auto first = d.made.at(0);
    const auto second = d.made.at(1);
    if (rebindFirst) {
      d.rebind();
      d.feed(test::snapshotFrame(draft("one two three", "One two three")));  // fenced: command 0 of 2
      EXPECT_EQ(d.events("source_decision").size(), 1u);
    }

    auto wordDeletes = [&] {
      std::vector<std::pair<std::string, uint64_t>> sent;
      for (const auto& control : d.controlsOfType("draft.word.delete")) {
        sent.emplace_back(control.at("edit_id"), control.at("command").get<uint64_t>());
      }
      return sent;
    };
    // Only one edit is in flight at a time. The second deletion has been made and is already
    // visible, but it waits for the answer to the first.
    EXPECT_EQ(wordDeletes(), (std::vector<std::pair<std::string, uint64_t>>{{first.id, 1}}));

    // Acknowledgements of anything but the edit in flight are ignored.
    for (const auto& ignored : {test::ackFrame(second.id, "applied"),
                                Json{{"type", "draft.edit.ack"}, {"epoch", kEpoch}, {"edit_id", first.id}}.dump(),
                                Json{{"type", "draft.edit.ack"}, {"epoch", kEpoch}, {"edit_id", first.id}, {"status", 1}}
                                    .dump(),
                                Json{{"type", "draft.edit.ack"}, {"epoch", kEpoch}, {"status", "applied"}}.dump()}) {
      // In turn: the id of an edit not yet sent, no status, a status that is a number, and no edit
      // id. None raises an error, and none may release the second edit, or the service would get
      // it before confirming the first.
      EXPECT_EQ(d.failed(ignored), std::nullopt);
    }
    EXPECT_TRUE(d.record->acknowledgedEditIDs().empty());
    EXPECT_EQ(wordDeletes(), (std::vector<std::pair<std::string, uint64_t>>{{first.id, 1}}));

    // Live words wait while edits are outstanding.
    d.feed(test::speechStartSource(7));
    d.feed(test::partialSource(7, "one two three four"));
    // The partial extends the accepted raw "one two three" and would normally show "four". With
    // deletions outstanding it would have to be added to a draft the service has not confirmed, so
    // the shown text stays "One".
    EXPECT_EQ(d.mirror->presentation(), "One");

    d.feed(test::ackFrame(first.id, "applied"));
    // The confirmed draft moves one edit at a time, here to "One two", although the mirror already
    // shows "One". The answer to the first edit also sends the second under command 2.
    EXPECT_EQ(d.mirror->draft().confirmed, first.result);
    EXPECT_EQ(wordDeletes(), (std::vector<std::pair<std::string, uint64_t>>{{first.id, 1}, {second.id, 2}}));
    d.feed(test::ackFrame(second.id, "applied"));
    EXPECT_EQ(d.mirror->draft().confirmed, second.result);

    std::vector<Fields> acknowledged;
    for (const auto& fields : d.events("undo_sync")) {
      if (fields.at("phase") == "acknowledged") acknowledged.push_back(fields);
    }
    // The count is the number of edits still unanswered after the one acknowledged: 1, then 0.
    EXPECT_EQ(acknowledged, (std::vector<Fields>{{{"phase", "acknowledged"}, {"command", first.id}, {"count", "1"}},
                                                 {{"phase", "acknowledged"}, {"command", second.id}, {"count", "0"}}}));

    // A snapshot of the state after the first edit only is fenced.
    auto stale = draft("one two three", "One two", "", 5);
    // Revision 5 is the newest, yet the snapshot has seen only command 1 of 2. Applying it would
    // bring back the word "two" that the user deleted, so it is the command and not the revision
    // that decides.
    stale.command = 1;
    d.feed(test::snapshotFrame(stale));
    EXPECT_EQ(d.mirror->presentation(), "One");
    EXPECT_EQ(d.events("server_snapshot").back().at("stale"), "true");
    EXPECT_EQ(d.events("source_decision").back(), (Fields{{"source", "s03"},
                                                          {"decision", "ignored"},
                                                          {"reason", "command_fenced"},
                                                          {"generation", std::to_string(d.mirror->wire().generation())}}));
    auto settled = draft("one two three", "One", "", 6);
    settled.command = 2;
    d.feed(test::snapshotFrame(settled));
    EXPECT_EQ(d.events("server_snapshot").back().at("stale"), "false");
    // Only the snapshot that answered every command was applied and answered.
    std::vector<uint64_t> answered;
    for (const auto& applied : d.controlsOfType("draft.applied")) answered.push_back(applied.at("revision"));
    // Revision 5 was fenced and gets no answer. In the rebound run revision 1 is missing as well,
    // since the snapshot on the new connection came with command 0 while both edits were held.
    EXPECT_EQ(answered, (rebindFirst ? std::vector<uint64_t>{6} : std::vector<uint64_t>{1, 6}));
    // A history of command 2 now belongs to the draft shown.
    ASSERT_FALSE(d.mirror->checkpoint()->history);
    HistorySpec history = twoSteps();
    history.current = "One";
    d.feed(test::historyFrame(2, history));
    ASSERT_TRUE(d.mirror->checkpoint()->history);
    EXPECT_EQ(d.mirror->checkpoint()->history->serial, 2u);
  }
}

TEST_F(DraftMirrorFramesTest, SnapshotAheadOfTheLastAcknowledgementKeepsConfirmedAndHoldsTheStop) {
  Dictation d;
  ASSERT_NO_FATAL_FAILURE(d.establishTwoDeletions());
  const auto first = d.made.at(0);
  const auto second = d.made.at(1);
  d.mirror->beginFinish();  // an edit is outstanding: no stop yet

  d.feed(test::ackFrame(first.id, "applied"));
  auto both = draft("one two three", "One", "", 2);
  // The service may send a snapshot that includes an edit before its acknowledgement arrives.
  // Command 2 covers all edits made, so the snapshot is current and its text is shown.
  both.command = 2;
  d.feed(test::snapshotFrame(both));  // the service applied both; the second is not acknowledged yet
  EXPECT_EQ(d.events("server_snapshot").back().at("stale"), "false");
  EXPECT_EQ(d.mirror->presentation(), "One");
  // The confirmed draft follows the acknowledgements, not the snapshot: it stays at "One two"
  // until the second edit is answered.
  EXPECT_EQ(d.mirror->draft().confirmed, first.result);

  d.feed(test::ackFrame(second.id, "applied"));
  EXPECT_EQ(d.mirror->draft().confirmed, second.result);
  both.revision = 3;
  d.feed(test::snapshotFrame(both));
  EXPECT_EQ(d.mirror->draft().confirmed, d.mirror->checkpoint());
  // The stop comes last, after the answer to revision 3. Neither the snapshot with an edit still
  // open nor the last acknowledgement by itself released it, so the draft is only ended once a
  // snapshot has confirmed its final state.
  EXPECT_EQ(d.controlTypes(), (std::vector<std::string>{"draft.applied", "draft.word.delete", "draft.word.delete",
                                                        "draft.applied", "draft.applied", "draft.stop"}));
}

TEST_F(DraftMirrorFramesTest, RejectedEditResynchronisesAndKeepsTheEdit) {
  struct Case {
    const char* name;
    std::function<bool(ServerDictationMirror&)> edit;
    std::string status;
  };
  // A status the mirror does not know is treated like a rejection. Taking it for success would
  // confirm a draft that the service may not have.
  const std::vector<Case> cases = {
      {"undo rejected", [](ServerDictationMirror& m) { return m.undoCorrection(2, 0); }, "rejected"},
      {"word deletion rejected", [](ServerDictationMirror& m) { return m.deleteLastWord(); }, "rejected"},
      {"unknown status", [](ServerDictationMirror& m) { return m.deleteLastWord(); }, "unknown_status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.feed(test::snapshotFrame(draftWithHistory()));
    ASSERT_TRUE(c.edit(*d.mirror));
    const auto editID = d.record->editIDs().at(0);
    const auto checkpoint = d.mirror->checkpoint();
    const auto generation = d.mirror->wire().generation();

    EXPECT_EQ(d.failed(test::ackFrame(editID, c.status)), std::nullopt);
    EXPECT_EQ(d.events("undo_sync").back(), (Fields{{"phase", "rejected"}, {"command", editID}}));
    // The mirror can't tell what the service now holds, so it cuts the binding and asks for a new
    // one instead of guessing. The user's draft stays as shown, with the edit in it.
    EXPECT_EQ(d.record->resyncs, 1);
    EXPECT_FALSE(d.mirror->wire().connection());
    EXPECT_FALSE(d.mirror->wire().epoch());
    EXPECT_EQ(d.mirror->wire().generation(), generation + 1);
    EXPECT_TRUE(d.controlTypes().empty()) << "the queued controls went with the binding";
    EXPECT_EQ(d.mirror->checkpoint(), checkpoint);

    // The edit stays held: the next binding sends it again, alone, under 1.
    d.rebind();
    d.feed(test::snapshotFrame(draftWithHistory()));
    EXPECT_EQ(d.sentEdits(), (std::vector<std::pair<std::string, uint64_t>>{{editID, 1}}));
  }
}

TEST_F(DraftMirrorFramesTest, RejectedRedoIsSupersededBySpeech) {
  struct Case {
    const char* name;
    std::optional<Json> command;
    std::optional<Kind> error;
  };
  // A rejected redo must name its own command as a whole number. Here the redo was sent as 1, so
  // 2, the text "1", a negative number, 1e30 and a missing field are refused, and the refusal
  // leaves the queue of edits untouched.
  const std::vector<Case> cases = {
      {"its command", 1, std::nullopt},
      {"no command", std::nullopt, Kind::malformedEvent},
      {"another command", 2, Kind::malformedEvent},
      {"command as text", "1", Kind::malformedEvent},
      {"negative command", -1, Kind::malformedEvent},
      {"command beyond 64 bits", 1e30, Kind::malformedEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.feed(test::snapshotFrame(draftWithHistory(1)));
    d.feed(test::snapshotFrame(draftWithHistory(2, twoRedoSteps())));
    ASSERT_TRUE(d.mirror->history().redoOffer());
    // Redoing takes the last entry of the list, so kRedoB is the id that can be used here.
    ASSERT_TRUE(d.mirror->redoLastChange(kRedoB));
    ASSERT_TRUE(d.mirror->deleteLastWord());  // queued behind the redo
    const auto ids = d.record->editIDs();
    ASSERT_EQ(ids.size(), 2u);
    const std::string redoID = ids[0];
    const std::string deletionID = ids[1];
    ASSERT_EQ(d.events("redo_sync").front(), (Fields{{"phase", "queued"}, {"command", redoID}}));
    using Sent = std::vector<std::pair<std::string, uint64_t>>;
    // The deletion made after the redo is not on the wire yet, so a rejection of the redo finds
    // one edit sent and one still waiting.
    ASSERT_EQ(d.sentEdits(), (Sent{{redoID, 1}}));

    Json frame = parsed(test::ackFrame(redoID, "rejected"));
    if (c.command) frame["command"] = *c.command;
    EXPECT_EQ(d.failed(frame.dump()), c.error);
    if (c.error) {
      // Both edits are still held under their numbers: the redo's
      // confirmation sends the deletion under 2.
      d.feed(test::ackFrame(redoID, "applied"));
      EXPECT_EQ(d.record->acknowledgedEditIDs(), std::vector<std::string>{redoID});
      EXPECT_EQ(d.sentEdits(), (Sent{{redoID, 1}, {deletionID, 2}}));
      continue;
    }
    // Back to the redo's number: the service dropped it and what followed.
    EXPECT_EQ(d.record->resyncs, 0);
    // Unlike other rejected edits this needs no new connection: the service has said how far it
    // got. Both offers are withdrawn because they belonged to a draft that new speech has
    // overtaken.
    EXPECT_FALSE(d.mirror->history().historyOffer());
    EXPECT_FALSE(d.mirror->history().redoOffer());
    EXPECT_EQ(d.record->undoOffers.back(), std::nullopt);
    EXPECT_EQ(d.record->redoOffers.back(), std::nullopt);
    EXPECT_EQ(d.events("redo_sync").back(),
              (Fields{{"phase", "superseded_by_speech"}, {"command", redoID}, {"count", "2"}}));
    // Nothing is held, so a snapshot of command 1 is current and a late
    // confirmation of the deletion finds nothing.
    auto after = draft("hello world", "Hello world", "", 3);
    // With both edits dropped, command 1 is the last one the service has counted. Had the deletion
    // still been held, this snapshot would have been fenced as lacking command 2.
    after.command = 1;
    d.feed(test::snapshotFrame(after));
    EXPECT_EQ(d.events("server_snapshot").back().at("stale"), "false");
    EXPECT_EQ(d.failed(test::ackFrame(deletionID, "applied")), std::nullopt);
    EXPECT_TRUE(d.record->acknowledgedEditIDs().empty());
    EXPECT_EQ(d.sentEdits(), (Sent{{redoID, 1}}));
  }
}

// --- Histories ---------------------------------------------------------------

History::Entry sentEntry(uint64_t id, std::string text, std::size_t protectionCount = 0) {
  // Prefix and suffix keep their defaults, so the entry is built from its text alone unless a case
  // sets them.
  History::Entry entry;
  entry.id = id;
  entry.text = std::move(text);
  entry.protections = protections(protectionCount);
  return entry;
}

History historyOf(uint64_t serial, std::vector<uint64_t> ids, std::vector<History::Entry> entries) {
  History history;
  history.serial = serial;
  history.ids = std::move(ids);
  history.entries = std::move(entries);
  // The current delta is left at its default and no redo list is set; cases that need either add
  // it themselves.
  history.available = true;
  return history;
}

TEST_F(DraftMirrorFramesTest, DecodeHistoryRefusesEveryBreach) {
  // The serial is 64 rather than 3 so that the case with 64 ids stays within it. Each case changes
  // a fresh copy of this history.
  auto valid = [] { return historyOf(64, {1, 2, 3}, {sentEntry(1, "a"), sentEntry(2, "b"), sentEntry(3, "c")}); };
  auto redoOf = [](std::size_t count) {
    std::vector<DictationRedoEntry> redo;
    for (std::size_t i = 0; i < count; ++i) {
      char id[48];
      // Writes the index as the last twelve hex digits, which makes every id distinct and gives it
      // the form of a UUID. Its 36 characters and the terminator fit in the 48 bytes of the
      // buffer.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", i);
      redo.push_back(DictationRedoEntry{id, "r", {}});
    }
    return redo;
  };
  struct Case {
    const char* name;
    std::function<void(History&)> change;
    std::optional<Kind> error;
  };
  const std::vector<Case> cases = {
      {"valid", [](History&) {}, std::nullopt},
      {"64 ids and entries",
       [](History& h) {
         h.ids.clear();
         h.entries.clear();
         for (uint64_t id = 1; id <= 64; ++id) {
           h.ids.push_back(id);
           h.entries.push_back(sentEntry(id, "t"));
         }
       },
       std::nullopt},
      {"serial one below the largest", [](History& h) { h.serial = kMaxU64 - 1; }, std::nullopt},
      {"64 redo entries", [&](History& h) { h.redo = redoOf(64); }, std::nullopt},
      {"65 ids",
       [](History& h) {
         // Raised so that ids up to 65 do not exceed the serial. Adding 4 to 65 to the three ids
         // already there makes 65, one over the limit.
         h.serial = 100;
         for (uint64_t id = 4; id <= 65; ++id) h.ids.push_back(id);
       },
       Kind::malformedEvent},
      {"65 entries",
       [](History& h) {
         // The ids stay at three, so the limit is also applied to the entries sent, whether or not
         // an id refers to them.
         for (uint64_t id = 4; id <= 65; ++id) h.entries.push_back(sentEntry(id, "t"));
       },
       Kind::malformedEvent},
      {"id listed twice", [](History& h) { h.ids = {1, 2, 1}; }, Kind::malformedEvent},
      {"id above serial", [](History& h) { h.serial = 2; }, Kind::malformedEvent},
      {"id neither sent nor cached", [](History& h) { h.ids.push_back(4); }, Kind::malformedEvent},
      {"serial at its largest", [](History& h) { h.serial = kMaxU64; }, Kind::malformedEvent},
      {"entry past the baseline", [](History& h) { h.entries[1].prefix = 12; }, Kind::malformedEvent},
      {"entry with a negative suffix", [](History& h) { h.entries[1].suffix = -1; }, Kind::malformedEvent},
      {"entry with 257 protections", [](History& h) { h.entries[0] = sentEntry(1, "a", 257); },
       Kind::malformedEvent},
      {"current past the baseline", [](History& h) { h.current = {kMaxI64, kMaxI64, ""}; }, Kind::malformedEvent},
      {"65 redo entries", [&](History& h) { h.redo = redoOf(65); }, Kind::malformedEvent},
      {"redo id twice",
       [&](History& h) {
         h.redo = redoOf(2);
         (*h.redo)[1].id = (*h.redo)[0].id;
       },
       Kind::malformedEvent},
      {"redo id not a UUID",
       [&](History& h) {
         h.redo = redoOf(1);
         (*h.redo)[0].id = "redo-1";
       },
       Kind::malformedEvent},
      {"redo with 257 protections",
       [&](History& h) {
         h.redo = redoOf(1);
         (*h.redo)[0].protections = protections(257);
       },
       Kind::malformedEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, because entries are cached across calls to decode. A shared one
    // could supply an entry that a case means to leave out.
    DraftHistoryOffers offers({}, {});
    auto history = valid();
    c.change(history);
    std::optional<DictationHistoryCheckpoint> decoded;
    // The baseline "hello world" has 11 scalars, which is why a prefix of 12 in one of the cases
    // lies just past its end.
    EXPECT_EQ(failure([&] { decoded = offers.decode(history, "hello world"); }), c.error);
    if (!c.error) {
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->serial, history.serial);
      EXPECT_EQ(decoded->entries.size(), history.ids.size());
      EXPECT_EQ(decoded->redo, history.redo);
      // Every entry is kept: a later history may name them without their texts.
      auto named = history;
      named.entries.clear();
      EXPECT_EQ(offers.decode(named, "hello world").entries, decoded->entries);
    }
  }
}

TEST_F(DraftMirrorFramesTest, DecodedEntriesAndRedoMustEncodeWithin64KiB) {
  // Finds the text length for which a list with one entry encodes to exactly the wanted size. Were
  // the empty list 60 bytes long, 65,536 would need 65,476 letters. The letter "a" needs no
  // escaping, so each one adds a single byte.
  auto textFor = [](std::size_t bytes, const auto& emptyList) {
    return std::string(bytes - encodeDraft(emptyList).size(), 'a');
  };
  const std::vector<DictationHistoryEntry> oneEntry{DictationHistoryEntry{1, "", {}, std::nullopt}};
  const std::vector<DictationRedoEntry> oneRedo{DictationRedoEntry{kRedoA, "", {}}};
  struct Case {
    const char* name;
    bool redo;
    std::size_t bytes;
    std::optional<Kind> error;
  };
  // The limit is 65,536 encoded bytes for either list, counted with the JSON around the text. The
  // error differs: entries over it give eventBackpressure, redo entries malformedEvent.
  const std::vector<Case> cases = {
      {"entries at the limit", false, 65'536, std::nullopt},
      {"entries over it", false, 65'537, Kind::eventBackpressure},
      {"redo at the limit", true, 65'536, std::nullopt},
      {"redo over it", true, 65'537, Kind::malformedEvent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    History history;
    if (c.redo) {
      history = historyOf(1, {}, {});
      history.redo = {DictationRedoEntry{kRedoA, textFor(c.bytes, oneRedo), {}}};
      EXPECT_EQ(encodeDraft(*history.redo).size(), c.bytes);
    } else {
      history = historyOf(1, {1}, {sentEntry(1, textFor(c.bytes, oneEntry))});
    }
    EXPECT_EQ(failure([&] { (void)DraftHistoryOffers({}, {}).decode(history, ""); }), c.error);
  }

  // Through a frame: the draft stays as it was.
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello", "Hello")));
  HistorySpec big;
  big.serial = 1;
  big.ids = {1};
  big.current = "Hello";
  big.entries = {DictationHistoryEntry{1, textFor(65'537, oneEntry), {}, std::nullopt}};
  auto shape = draft("hello", "Hello", "", 2);
  shape.history = test::historyObject(big);
  // The size error passes through the mirror unchanged, and the history that caused it is not
  // attached to the draft.
  EXPECT_EQ(d.failed(test::snapshotFrame(shape)), Kind::eventBackpressure);
  EXPECT_FALSE(d.mirror->checkpoint()->history);
}

TEST_F(DraftMirrorFramesTest, DeltasCutTheBaselineByUnicodeScalars) {
  // "café au lait" with the accent as a combining mark: 13 scalars, 12
  // characters.
  const std::string baseline = "cafe\xCC\x81 au lait";
  struct Case {
    int64_t prefix, suffix;
    std::string text;
    std::optional<std::string> rebuilt;
  };
  // The rebuilt text is the first prefix scalars, then the new text, then the last suffix scalars.
  // With 13 scalars, {0, 8, "the"} keeps " au lait" and gives "the au lait". {6, 7} covers all 13
  // and is allowed, {7, 7} would overlap by one and is refused. A prefix of 4 cuts off the accent,
  // so counting is not by visible characters.
  const std::vector<Case> cases = {
      {4, 0, "", "cafe"},  // inside the character
      {5, 0, "", "cafe\xCC\x81"},
      {0, 8, "the", "the au lait"},
      {13, 0, "", baseline},
      {6, 7, "", baseline},  // prefix + suffix = every scalar
      {7, 7, "", std::nullopt},
      {14, 0, "", std::nullopt},
      {0, 14, "", std::nullopt},
      {-1, 0, "", std::nullopt},
      {kMaxI64, kMaxI64, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prefix << "+" << c.suffix);
    // A history without steps is valid, so only the delta of the current text can cause an error
    // here.
    auto history = historyOf(0, {}, {});
    history.current = {c.prefix, c.suffix, c.text};
    std::optional<DictationHistoryCheckpoint> decoded;
    const auto error = failure([&] { decoded = DraftHistoryOffers({}, {}).decode(history, baseline); });
    if (c.rebuilt) {
      EXPECT_EQ(error, std::nullopt);
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->current, *c.rebuilt);
    } else {
      EXPECT_EQ(error, Kind::malformedEvent);
    }
  }
}

TEST_F(DraftMirrorFramesTest, HistoryEntriesAreCachedAcrossFramesOfOneBindingOnly) {
  Dictation d;
  d.feed(test::snapshotFrame(draftWithHistory()));
  ASSERT_EQ(d.mirror->checkpoint()->history->entries.size(), 2u);

  auto historyWith = [](uint64_t serial, std::vector<uint64_t> ids, std::vector<DictationHistoryEntry> entries) {
    HistorySpec shape;
    shape.serial = serial;
    shape.ids = std::move(ids);
    shape.current = "Hello world";
    shape.entries = std::move(entries);
    return shape;
  };
  // Entries 1 and 2 come from the snapshot's message.
  d.feed(test::historyFrame(0, historyWith(3, {1, 2, 3}, {DictationHistoryEntry{3, "Hello world!", {}, "e-3"}})));
  const auto& entries = d.mirror->checkpoint()->history->entries;
  // The frame sent only entry 3, but all three ids are filled: 1 and 2 come from the cache, in the
  // order in which the ids were listed.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "hello world");
  EXPECT_EQ(entries[2], (DictationHistoryEntry{3, "Hello world!", {}, "e-3"}));

  // Dropped once, an entry cannot be named again without its text.
  d.feed(test::historyFrame(0, historyWith(3, {3}, {})));
  // The frame before listed only id 3, and that trimmed the cache to it. Id 1 has no text any
  // more, so a frame that names it without sending it can't be decoded.
  EXPECT_EQ(d.failed(test::historyFrame(0, historyWith(3, {1, 3}, {}))), Kind::malformedEvent);

  // A new binding starts with an empty cache.
  d.rebind();
  auto again = draft("hello world", "Hello world");
  again.history = test::historyObject(historyWith(3, {3}, {}));
  // Entry 3 was known on the previous connection, but the service on a new one must send the texts
  // again.
  EXPECT_EQ(d.failed(test::snapshotFrame(again)), Kind::malformedEvent);
}

TEST_F(DraftMirrorFramesTest, HistoryFrameAppliesOnlyAtTheAppliedCommandButAlwaysFillsTheCache) {
  Dictation d;
  d.feed(test::snapshotFrame(draftWithHistory()));
  const auto checkpoints = d.record->checkpoints.size();
  const auto history = d.mirror->checkpoint()->history;

  // The frame is for command 1 while no edit was made, so the mirror is at command 0. The history
  // describes a draft it does not show and must not be put into the checkpoint.
  HistorySpec ahead;
  ahead.serial = 7;
  ahead.ids = {7};
  ahead.current = "Hello world";
  ahead.entries = {DictationHistoryEntry{7, "Seven", {}, std::nullopt}};
  EXPECT_EQ(d.failed(test::historyFrame(1, ahead)), std::nullopt);
  EXPECT_EQ(d.mirror->checkpoint()->history, history);
  EXPECT_EQ(d.record->checkpoints.size(), checkpoints);

  // Id 7 is now named without its text. Decoding succeeds only because the frame that was not
  // applied had already put its entry into the cache.
  ahead.entries.clear();
  d.feed(test::historyFrame(0, ahead));
  ASSERT_EQ(d.mirror->checkpoint()->history->entries.size(), 1u);
  EXPECT_EQ(d.mirror->checkpoint()->history->entries[0].text, "Seven");
  ASSERT_EQ(d.record->checkpoints.size(), checkpoints + 1);
  EXPECT_EQ(d.record->checkpoints.back(), *d.mirror->checkpoint());
  ASSERT_TRUE(d.mirror->history().historyOffer());
  EXPECT_EQ(d.mirror->history().historyOffer()->correction, (CorrectionUndo{7, "Seven", "Hello world"}));

  // Not available: the offer goes.
  HistorySpec unavailable = ahead;
  // Entries stay in the history; it is the flag alone that takes the offer away.
  unavailable.available = false;
  d.feed(test::historyFrame(0, unavailable));
  EXPECT_FALSE(d.mirror->history().historyOffer());
  EXPECT_FALSE(d.mirror->history().lastHistoryAvailable());
}

TEST_F(DraftMirrorFramesTest, HistoryFrameDeltasAreAgainstTheAcceptedTextAndLiveWords) {
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello world", "Hello world.")));
  d.feed(test::speechStartSource(1));
  d.feed(test::partialSource(1, "hello world and more"));
  // The shown text capitalises the tail; the baseline does not.
  ASSERT_EQ(d.mirror->presentation(), "Hello world. And more");

  auto frame = parsed(test::historyFrame(0, HistorySpec{}));
  // The baseline is the accepted text with the raw tail, "Hello world. and more". Its last 8
  // scalars are "and more", so the result is "Yes and more". Measured against the shown text it
  // would have been "Yes And more".
  frame["history"]["current"] = {{"prefix", 0}, {"suffix", 8}, {"text", "Yes "}};
  d.feed(frame.dump());
  EXPECT_EQ(d.mirror->checkpoint()->history->current, "Yes and more");
}

TEST_F(DraftMirrorFramesTest, HistoryWithSerialAtItsLargestIsRefusedSoNoEditCanWrapIt) {
  Dictation d;
  d.feed(test::snapshotFrame(draftWithHistory()));
  auto history = twoSteps();
  history.serial = kMaxU64;
  // An edit that adds a step needs the next serial, and after the largest value that would wrap to
  // 0 and fall below ids already given out.
  EXPECT_EQ(d.failed(test::historyFrame(0, history)), Kind::malformedEvent);
  EXPECT_EQ(d.mirror->checkpoint()->history->serial, 2u);
  // The cache is untouched: a history may still name both entries without
  // their texts.
  d.feed(test::historyFrame(0, HistorySpec{.serial = 2, .ids = {1, 2}, .current = "Hello world"}));
  EXPECT_EQ(d.mirror->checkpoint()->history->entries, twoSteps().entries);
}

// --- Offers, resynchronisation and predicates --------------------------------

TEST_F(DraftMirrorFramesTest, AdvertiseHistoryOffersOnlyWhatCanBeTakenNow) {
  // Holds one step to undo and one to redo, so whatever is missing from the offers is due to the
  // state of the draft and not to the history.
  DictationHistoryCheckpoint history;
  history.serial = 2;
  history.entries = {DictationHistoryEntry{2, "Before", {}, std::nullopt}};
  history.redo = {DictationRedoEntry{kRedoA, "After", {}}};
  struct Case {
    const char* name;
    std::function<void(Dictation&)> setup;
    bool available;
    bool undo, redo;
  };
  // The available flag governs only the undo offer; redo is still offered without it. An open turn
  // and an ended recording withdraw both, since neither leaves a settled draft to change.
  const std::vector<Case> cases = {
      {"both", [](Dictation&) {}, true, true, true},
      {"undo unavailable", [](Dictation&) {}, false, false, true},
      {"open turn",
       [](Dictation& d) { d.feed(test::speechStartSource(1)); },
       true, false, false},
      {"recording ended", [](Dictation& d) { d.mirror->beginFinish(); }, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation d;
    d.feed(test::snapshotFrame(draft("hello", "Hello")));
    c.setup(d);
    d.mirror->advertiseHistory(history, c.available);
    EXPECT_EQ(d.mirror->history().lastHistoryAvailable(), c.available);
    EXPECT_EQ(d.mirror->history().historyOffer().has_value(), c.undo);
    EXPECT_EQ(d.mirror->history().redoOffer().has_value(), c.redo);
    // The owner has to hear the outcome even when nothing can be taken, as an empty offer that
    // replaces the earlier one.
    EXPECT_EQ(d.record->undoOffers.back().has_value(), c.undo);
    EXPECT_EQ(d.record->redoOffers.back().has_value(), c.redo);
    if (c.redo) {
      EXPECT_EQ(*d.mirror->history().redoOffer(), (DraftRedoOffer{kRedoA, 7}));
    }
  }
}

TEST_F(DraftMirrorFramesTest, ResynchronisationNeedsABoundConnection) {
  // A refused edit on a mirror that was never bound asks for no connection.
  auto record = std::make_shared<MirrorRecord>();
  auto unbound = test::makeRecordedMirror(record);
  // A mirror without a connection still applies frames and takes edits, so the rejection reaches
  // it in the same way as on a bound one.
  unbound->receive(test::snapshotFrame(draft("hello world", "Hello world")));
  ASSERT_TRUE(unbound->deleteLastWord());
  unbound->receive(test::ackFrame(record->editIDs().at(0), "rejected"));
  EXPECT_EQ(record->resyncs, 0);
  EXPECT_EQ(unbound->wire().generation(), 0u);

  // On a bound one it cuts the connection once.
  Dictation d;
  d.feed(test::snapshotFrame(draft("hello world", "Hello world")));
  ASSERT_TRUE(d.mirror->deleteLastWord());
  const std::string editID = d.record->editIDs().at(0);
  d.feed(test::ackFrame(editID, "rejected"));
  EXPECT_EQ(d.record->resyncs, 1);
  // Binding made it generation 1 and cutting the connection makes it 2, so anything still tied to
  // the old generation can be told apart.
  EXPECT_EQ(d.mirror->wire().generation(), 2u);
  EXPECT_FALSE(d.mirror->wire().connection());
  EXPECT_FALSE(d.mirror->wire().epoch());
  EXPECT_EQ(d.mirror->presentation(), "Hello");
  EXPECT_TRUE(d.controlTypes().empty());  // the queued draft.applied and deletion went with the binding
  // The connection is already gone, so the repeated rejection does not ask for a second one.
  d.feed(test::ackFrame(editID, "rejected"));
  EXPECT_EQ(d.record->resyncs, 1);
}

TEST_F(DraftMirrorFramesTest, AcceptedDraftAndWordDeletionRoom) {
  Dictation d;
  // Before a snapshot there is no state that a deletion could put into the history, so the answer
  // is no even though the size would be nothing.
  EXPECT_FALSE(d.mirror->draft().hasAccepted());
  EXPECT_FALSE(d.mirror->draft().wordDeletionBeforeStateFitsHistory());

  d.feed(test::snapshotFrame(draft("", "", "hello")));
  // A tail is not an accepted part: it can make room for a deletion to be recorded but does not
  // count as an accepted draft.
  EXPECT_FALSE(d.mirror->draft().hasAccepted());
  EXPECT_TRUE(d.mirror->draft().wordDeletionBeforeStateFitsHistory());
  d.feed(test::snapshotFrame(draft("hello", "Hello", "", 2)));
  EXPECT_TRUE(d.mirror->draft().hasAccepted());

  struct Case {
    const char* name;
    std::size_t rawBytes, textBytes;
    bool fits;
  };
  // The one-entry list around a text of n bytes encodes to n + this much.
  const auto overhead =
      encodeDraft(std::vector<DictationHistoryEntry>{
                      DictationHistoryEntry{kMaxU64, "", {}, "00000000-0000-0000-0000-000000000000"}})
          .size();
  // Raw text is limited to 65,536 bytes by itself, whereas the shown text must fit together with
  // the list around it. That frame is measured with the largest id and a full-length edit id, the
  // longest it can get, so a text that passes here also fits under a shorter id.
  const std::vector<Case> cases = {
      {"raw at the limit", 65'536, 1, true},
      {"raw over it", 65'537, 1, false},
      {"shown text at the limit", 1, 65'536 - overhead, true},
      {"shown text over it", 1, 65'537 - overhead, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dictation e;
    // Raw and shown text are filled independently, with the other one a single byte long, so each
    // case tests one of the two limits.
    e.feed(test::snapshotFrame(draft(std::string(c.rawBytes, 'r'), std::string(c.textBytes, 't'))));
    EXPECT_EQ(e.mirror->draft().wordDeletionBeforeStateFitsHistory(), c.fits);
  }
}

}  // namespace
}  // namespace rz
