/*
 * Checks how dictation drafts travel as JSON: checkpoints, history entries and redo lists are
 * encoded and decoded back, while snapshots and history frames are decoded from text. Two fixtures
 * carry much of this, the struct built by fullCheckpoint and the text in kSnapshot, and many cases
 * change one thing in a copy of them. Failure has three forms: the decoder throws
 * DraftDecodingError, the encoder throws DraftEncodingError, and a delta rebuild returns no value.
 * Decoding and rebuilding are separate steps, so a delta with impossible counts still decodes and
 * is refused once it is applied to the visible draft.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "speechstream/DraftWireTypes.h"

namespace rz {
namespace {

using Json = nlohmann::json;

// The words hold non-ASCII letters, so each fixture that uses this also tests that such text
// survives inside nested lists.
ProtectedCorrection protection(std::string id, int64_t startWord) {
  return ProtectedCorrection{std::move(id), startWord, {"Zoë", "Brontë"}, {"zoey", "bronte"}};
}

// A checkpoint with every optional field present and texts that are not
// ASCII, contain "/" and escapes, and numbers at the ends of their ranges.
ServerDictationCheckpoint fullCheckpoint() {
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted = {"meet zoe at 3/4", "Meet Zoë at 3/4.", {protection("p-1", 1)}};
  checkpoint.visible_raw = "meet zoe at 3/4 then \"lunch\"\n🇯🇵 日本語";
  DictationHistoryCheckpoint history;
  // The largest unsigned 64-bit value; a detour through double would round it up to 2 to the power
  // 64.
  history.serial = std::numeric_limits<uint64_t>::max();
  history.current = "Meet Zoë at 3/4. Then \"lunch\"";
  // The first entry has neither protections nor an edit id and the second has both, so one fixture
  // covers the absent and the present form.
  history.entries = {
      {7, "Meet zoe", {}, std::nullopt},
      {8, "Meet Zoë", {protection("p-2", std::numeric_limits<int64_t>::min())},
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
  };
  history.redo = std::vector<DictationRedoEntry>{
      {"7c9e6679-7425-40de-944b-e07fc1f90ae7", "Meet Zoë at noon", {protection("p-3", 0)}},
  };
  checkpoint.history = history;
  return checkpoint;
}

Json parsed(const std::string& text) { return Json::parse(text); }

// --- Round trips and exact keys ------------------------------------------

TEST(DraftWireTypesTest, CheckpointsRoundTripExactly) {
  ServerDictationCheckpoint bare;
  bare.accepted = {"", "", {}};
  bare.visible_raw = "";

  // An empty redo list and no redo list are different states. Both are in the loop below, so that
  // neither may turn into the other on the way.
  ServerDictationCheckpoint emptyRedo = fullCheckpoint();
  emptyRedo.history->redo = std::vector<DictationRedoEntry>{};

  ServerDictationCheckpoint noRedo = fullCheckpoint();
  noRedo.history->redo = std::nullopt;

  for (const auto& checkpoint : {bare, fullCheckpoint(), emptyRedo, noRedo}) {
    const std::string encoded = encodeDraft(checkpoint);
    const auto decoded = decodeDraft<ServerDictationCheckpoint>(encoded);
    EXPECT_EQ(decoded, checkpoint) << encoded;
    // Byte for byte stable, compact (no insignificant white space) and
    // with "/" and non-ASCII text written as is.
    EXPECT_EQ(encodeDraft(decoded), encoded);
    // The parser's objects keep their keys sorted and dump writes no spaces, so equality also
    // requires the encoder to write keys in alphabetical order: accepted, history, visible_raw.
    EXPECT_EQ(parsed(encoded).dump(), encoded);
  }
  const std::string full = encodeDraft(fullCheckpoint());
  EXPECT_NE(full.find("3/4"), std::string::npos);
  EXPECT_NE(full.find("Zoë"), std::string::npos);
  // Looks for the digits themselves: the serial must be written as an integer, since floating
  // point would lose its last digits.
  EXPECT_NE(full.find("18446744073709551615"), std::string::npos);
  EXPECT_NE(full.find("-9223372036854775808"), std::string::npos);
}

TEST(DraftWireTypesTest, EncodingWritesExactlyTheListedKeysAndOmitsAbsentOptionals) {
  ServerDictationCheckpoint bare;
  bare.accepted = {"raw", "Text.", {protection("p", 2)}};
  bare.visible_raw = "raw more";
  // Both sides are parsed, so key order does not count here, but an extra key does: an absent
  // history written as null would fail.
  EXPECT_EQ(parsed(encodeDraft(bare)),
            parsed(R"({"accepted":{"raw":"raw","text":"Text.","protections":[{"id":"p","startWord":2,)"
                   R"("words":["Zoë","Brontë"],"rejectedWords":["zoey","bronte"]}]},"visible_raw":"raw more"})"));

  const Json full = parsed(encodeDraft(fullCheckpoint()));
  const Json& history = full.at("history");
  EXPECT_EQ(history.at("entries").at(0), parsed(R"({"id":7,"text":"Meet zoe","protections":[]})"));
  EXPECT_EQ(history.at("entries").at(1).at("edit_id"), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(history.at("redo").size(), 1u);

  ServerDictationCheckpoint noRedo = fullCheckpoint();
  noRedo.history->redo = std::nullopt;
  // No redo list means no key, while the empty list below is written as an empty array, so a
  // reader can tell the two apart.
  EXPECT_FALSE(parsed(encodeDraft(noRedo)).at("history").contains("redo"));
  ServerDictationCheckpoint emptyRedo = fullCheckpoint();
  emptyRedo.history->redo = std::vector<DictationRedoEntry>{};
  EXPECT_EQ(parsed(encodeDraft(emptyRedo)).at("history").at("redo"), Json::array());

  // The same objects when built into a larger frame.
  Json frame = {{"type", "draft.begin"}};
  // Assigning to a JSON value uses the implicit conversion and not encodeDraft; both routes must
  // give the same object.
  frame["checkpoint"] = fullCheckpoint();
  EXPECT_EQ(frame.at("checkpoint"), full);
}

TEST(DraftWireTypesTest, RedoListsAndHistoryEntriesRoundTrip) {
  // Copied into a value because fullCheckpoint returns a temporary that is gone after this
  // statement; a reference into it would dangle. The loop below iterates over a named checkpoint
  // for the same reason.
  const std::vector<DictationRedoEntry> redo = *fullCheckpoint().history->redo;
  EXPECT_EQ(decodeDraft<std::vector<DictationRedoEntry>>(encodeDraft(redo)), redo);
  EXPECT_EQ(encodeDraft(std::vector<DictationRedoEntry>{}), "[]");
  const ServerDictationCheckpoint checkpoint = fullCheckpoint();
  for (const auto& entry : checkpoint.history->entries) {
    EXPECT_EQ(decodeDraft<DictationHistoryEntry>(encodeDraft(entry)), entry);
  }
}

TEST(DraftWireTypesTest, EqualityIsCanonicalEquivalenceFieldByField) {
  // The accented letter is one scalar here and two in the next checkpoint, an e followed by a
  // combining acute. Equality treats them as the same text, yet each is encoded with its own
  // bytes, so equal checkpoints need not have equal encodings.
  ServerDictationCheckpoint precomposed = fullCheckpoint();
  precomposed.accepted.text = "caf\u00e9";
  ServerDictationCheckpoint decomposed = fullCheckpoint();
  decomposed.accepted.text = "cafe\u0301";
  EXPECT_EQ(precomposed, decomposed);
  EXPECT_NE(encodeDraft(precomposed), encodeDraft(decomposed));  // the bytes still travel as given

  ServerDictationCheckpoint plain = fullCheckpoint();
  plain.accepted.text = "cafe";
  EXPECT_NE(precomposed, plain);

  // Presence is part of the value: an absent history is not equal to a default-constructed one,
  // and further down an absent edit id is not equal to an empty one.
  ServerDictationCheckpoint noHistory = fullCheckpoint();
  noHistory.history = std::nullopt;
  ServerDictationCheckpoint emptyHistory = fullCheckpoint();
  emptyHistory.history = DictationHistoryCheckpoint{};
  EXPECT_NE(noHistory, emptyHistory);

  ServerDictationCheckpoint noEdit = fullCheckpoint();
  noEdit.history->entries[1].edit_id = std::nullopt;
  ServerDictationCheckpoint emptyEdit = fullCheckpoint();
  emptyEdit.history->entries[1].edit_id = "";
  EXPECT_NE(noEdit, emptyEdit);

  // One more word in a list nested inside a protection is enough to make two checkpoints unequal.
  ServerDictationCheckpoint otherProtection = fullCheckpoint();
  otherProtection.accepted.protections[0].rejectedWords.push_back("zoe");
  EXPECT_NE(otherProtection, fullCheckpoint());

  EXPECT_EQ((DraftRedoOffer{"a", 1}), (DraftRedoOffer{"a", 1}));
  EXPECT_NE((DraftRedoOffer{"a", 1}), (DraftRedoOffer{"a", 2}));
}

TEST(DraftWireTypesTest, IllFormedTextIsRefusedWhenEncoding) {
  ServerDictationCheckpoint checkpoint = fullCheckpoint();
  // The last two bytes open a three-byte sequence whose third byte is missing; the length 7 is the
  // five characters before them plus these two. The encoder must throw, not replace or drop them.
  checkpoint.visible_raw = std::string("half \xE6\x97", 7);
  EXPECT_THROW(encodeDraft(checkpoint), DraftEncodingError);
}

// --- Snapshots and history frames ----------------------------------------

constexpr const char* kSnapshot = R"({
  "type": "draft.snapshot", "unknown": {"deep": [1, 2, {"x": null}]},
  "epoch": "5B0A4F2E-1C3D-4E5F-8A9B-0C1D2E3F4A5B", "revision": 3, "command": 0,
  "checkpoint": {
    "accepted": {"raw": "hello world", "text": "Hello world.", "protections": []},
    "visible_tail": "and café"
  },
  "recovery_pending": false, "pending": true,
  "offer": {"id": 12},
  "history": {
    "serial": 9, "ids": [4, 9], "available": true, "redo_available": false,
    "current": {"prefix": 13, "suffix": 0, "text": "and more"},
    "entries": [
      {"id": 4, "prefix": 0, "suffix": 0, "text": "", "protections": []},
      {"id": 9, "edit_id": "0f8fad5b-d9cb-469f-a165-70867728950e", "prefix": 11, "suffix": 4,
       "text": "! And ", "protections": [{"id": "p", "startWord": 3, "words": [], "rejectedWords": ["x"]}]}
    ],
    "redo": [{"id": "7c9e6679-7425-40de-944b-e07fc1f90ae7", "text": "Hello.", "protections": []}]
  }
})";

TEST(DraftWireTypesTest, SnapshotDecodesEveryFieldAndDeltasRebuildFromTheVisibleDraft) {
  const auto snapshot = decodeDraft<ServerDictationSnapshot>(kSnapshot);
  EXPECT_EQ(snapshot.epoch, "5B0A4F2E-1C3D-4E5F-8A9B-0C1D2E3F4A5B");
  EXPECT_EQ(snapshot.revision, 3u);
  EXPECT_EQ(snapshot.command, 0u);
  EXPECT_EQ(snapshot.checkpoint.accepted.text, "Hello world.");
  EXPECT_EQ(snapshot.checkpoint.visible_tail, "and café");
  EXPECT_FALSE(snapshot.recovery_pending);
  EXPECT_TRUE(snapshot.pending);
  ASSERT_TRUE(snapshot.offer);
  EXPECT_EQ(snapshot.offer->id, 12u);
  ASSERT_TRUE(snapshot.history);
  const auto& history = *snapshot.history;
  EXPECT_EQ(history.serial, 9u);
  EXPECT_EQ(history.ids, (std::vector<uint64_t>{4, 9}));
  EXPECT_TRUE(history.available);
  EXPECT_EQ(history.redo_available, false);
  ASSERT_TRUE(history.redo);
  EXPECT_EQ(history.redo->at(0).text, "Hello.");
  ASSERT_EQ(history.entries.size(), 2u);
  EXPECT_FALSE(history.entries[0].edit_id);
  EXPECT_EQ(history.entries[1].edit_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(history.entries[1].protections.at(0).rejectedWords, std::vector<std::string>{"x"});

  // The baseline is the visible draft: accepted text and tail, one space.
  const std::string baseline = "Hello world. and café";
  // Prefix and suffix count scalars of the baseline, which has 21. Here 13 keeps the first
  // sentence and the space after it, the suffix of 0 keeps nothing, and the new text follows the
  // kept part.
  EXPECT_EQ(history.current.rebuilt(baseline), "Hello world. and more");
  EXPECT_EQ(history.entries[0].rebuilt(baseline), "");
  // Prefix 11 keeps "Hello world", the delta's text "! And " is put in, and suffix 4 keeps "café",
  // which is five bytes but four scalars.
  EXPECT_EQ(history.entries[1].rebuilt(baseline), "Hello world! And café");
}

TEST(DraftWireTypesTest, HistoryFrameDecodes) {
  const auto frame = decodeDraft<DraftHistoryFrame>(
      R"({"type":"draft.history","command":2,"history":{"serial":1,"ids":[1],"available":false,)"
      R"("current":{"prefix":0,"suffix":0,"text":"x"},"entries":[]}})");
  EXPECT_EQ(frame.command, 2u);
  EXPECT_EQ(frame.history.ids, std::vector<uint64_t>{1});
  EXPECT_FALSE(frame.history.redo);
  EXPECT_FALSE(frame.history.redo_available);
  EXPECT_THROW(decodeDraft<DraftHistoryFrame>(R"({"command":2})"), DraftDecodingError);
}

// Edits one key of kSnapshot, by JSON pointer; a null value removes it.
std::string snapshotWith(const std::string& pointer, const std::optional<Json>& value) {
  // Parses a fresh copy each time, so edits never add up. An empty optional removes the key, while
  // a Json null is a value and is written as null; the tests below rely on the difference.
  Json json = Json::parse(kSnapshot);
  const Json::json_pointer at(pointer);
  if (value) {
    json[at] = *value;
  } else {
    // Erasing by name works on objects alone, so a pointer to remove must end in a key; one ending
    // in an array index would throw.
    json[at.parent_pointer()].erase(at.back());
  }
  return json.dump();
}

TEST(DraftWireTypesTest, OptionalKeysReadMissingAndNullAsAbsent) {
  for (const std::string pointer : {"/offer", "/history", "/history/redo", "/history/redo_available",
                                    "/history/entries/1/edit_id"}) {
    for (const bool asNull : {false, true}) {
      SCOPED_TRACE(pointer + (asNull ? " null" : " missing"));
      const auto snapshot = decodeDraft<ServerDictationSnapshot>(
          snapshotWith(pointer, asNull ? std::optional<Json>(nullptr) : std::nullopt));
      // Starts false, so a pointer added to the list without its own line here fails and does not
      // pass unnoticed.
      bool absent = false;
      if (pointer == "/offer") absent = !snapshot.offer;
      if (pointer == "/history") absent = !snapshot.history;
      if (pointer == "/history/redo") absent = !snapshot.history->redo;
      if (pointer == "/history/redo_available") absent = !snapshot.history->redo_available;
      if (pointer == "/history/entries/1/edit_id") absent = !snapshot.history->entries[1].edit_id;
      EXPECT_TRUE(absent);
    }
  }
  const auto checkpoint = decodeDraft<ServerDictationCheckpoint>(
      R"({"accepted":{"raw":"","text":"","protections":[]},"visible_raw":"","history":null})");
  EXPECT_FALSE(checkpoint.history);
}

TEST(DraftWireTypesTest, WholeNumbersInRangeAreAcceptedWhateverTheirSpelling) {
  struct Case {
    const char* pointer;
    Json value;
    uint64_t revision;
    int64_t prefix;
  };
  // The last two columns give both numbers after the edit, and the one not edited keeps its
  // fixture value: 3 for the revision, 13 for the prefix. The parser reads 1.0 and 1e3 as floating
  // point, and they are still accepted because their values are whole, 1 and 1000.
  const Case cases[] = {
      {"/revision", Json::parse("18446744073709551615"), std::numeric_limits<uint64_t>::max(), 13},
      {"/revision", Json::parse("1.0"), 1, 13},
      {"/revision", Json::parse("1e3"), 1000, 13},
      {"/history/current/prefix", Json::parse("-9223372036854775808"), 3, std::numeric_limits<int64_t>::min()},
      {"/history/current/prefix", Json::parse("9223372036854775807"), 3, std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + "=" + c.value.dump());
    const auto snapshot = decodeDraft<ServerDictationSnapshot>(snapshotWith(c.pointer, c.value));
    EXPECT_EQ(snapshot.revision, c.revision);
    EXPECT_EQ(snapshot.history->current.prefix, c.prefix);
    // Out-of-range deltas decode; the rebuild refuses them.
    if (c.prefix != 13) {
      // Neither extreme fits a baseline of 21 scalars: one is negative, the other far too long.
      EXPECT_FALSE(snapshot.history->current.rebuilt("Hello world. and café"));
    }
  }
}

TEST(DraftWireTypesTest, MalformedSnapshotsAreRefusedAsAWhole) {
  struct Case {
    const char* pointer;
    std::optional<Json> value;  // none: the key is removed
  };
  // Null is refused for a required key, although it reads as absent for an optional one. Two
  // numbers sit just past their range: 18446744073709551616 is one more than the largest unsigned
  // 64-bit value, 9223372036854775808 one more than the largest signed one. Nothing is converted
  // quietly either: the number 1 is not true, the string "1" is not a number, and 1.5 is not cut
  // to 1.
  const Case cases[] = {
      {"/pending", std::nullopt},
      {"/pending", nullptr},
      {"/pending", 1},
      {"/recovery_pending", "false"},
      {"/epoch", 5},
      {"/revision", -1},
      {"/revision", 1.5},
      {"/revision", "1"},
      {"/revision", true},
      {"/revision", Json::parse("18446744073709551616")},
      {"/revision", Json::parse("1e300")},
      {"/command", std::nullopt},
      {"/checkpoint", "text"},
      {"/checkpoint/visible_tail", std::nullopt},
      {"/checkpoint/accepted/protections", std::nullopt},
      {"/checkpoint/accepted/protections", Json::array({"not an object"})},
      {"/offer", Json::object()},
      {"/offer", Json::array()},
      {"/history/redo_available", "yes"},
      {"/history/available", std::nullopt},
      {"/history/ids", Json::array({1, -1})},
      {"/history/ids", Json::object()},
      {"/history/current", std::nullopt},
      {"/history/current/prefix", 1.5},
      {"/history/current/suffix", Json::parse("9223372036854775808")},
      {"/history/entries/0/suffix", std::nullopt},
      {"/history/entries/1/edit_id", 5},
      {"/history/entries/1/protections/0/startWord", std::nullopt},
      {"/history/entries/1/protections/0/words", Json::array({1})},
      {"/history/redo/0/id", nullptr},
      {"/history/redo", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pointer) + (c.value ? "=" + c.value->dump() : " removed"));
    EXPECT_THROW(decodeDraft<ServerDictationSnapshot>(snapshotWith(c.pointer, c.value)), DraftDecodingError);
  }
}

TEST(DraftWireTypesTest, ErrorsNameTheKeyPathButNeverTheDraftText) {
  try {
    decodeDraft<ServerDictationSnapshot>(snapshotWith("/history/entries/1/text", 42));
    FAIL() << "decoded";
  } catch (const DraftDecodingError& error) {
    EXPECT_STREQ(error.what(), "history.entries[1].text is not a string");
  }
  try {
    // Null in a required key is reported as missing, not as a wrong type, and the path gives array
    // positions in brackets.
    decodeDraft<ServerDictationSnapshot>(snapshotWith("/history/entries/1/protections/0/startWord", nullptr));
    FAIL() << "decoded";
  } catch (const DraftDecodingError& error) {
    EXPECT_STREQ(error.what(), "history.entries[1].protections[0].startWord is missing");
  }
  // The reader stops at a private word; the message must not quote it.
  try {
    decodeDraft<ServerDictationSnapshot>(R"({"epoch":"x","checkpoint":{"visible_tail":"my secret pin" oops)");
    FAIL() << "decoded";
  } catch (const DraftDecodingError& error) {
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << error.what();
  }
}

TEST(DraftWireTypesTest, HostileInputNeverGetsPastTheDecoder) {
  // The nesting sits under a key the decoder does not know, so it must be bounded even in values
  // that are skipped; unbounded recursion could exhaust the stack.
  const std::string deep = R"({"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // 65 arrays under the root object are refused and the 60 at the end of the test are accepted, so
  // the nesting bound lies between the two. The rest is the valid fixture, so for a snapshot depth
  // alone is the reason for the refusal.
  const std::string deepRecord = snapshotWith("/unknown", Json::parse(std::string(65, '[') + std::string(65, ']')));
  const std::string huge = snapshotWith("/checkpoint/visible_tail", std::string(2 << 20, 'a'));
  const std::string inputs[] = {
      "",
      "null",
      "[]",
      "\"draft\"",
      R"({"epoch":)",
      std::string(R"({"epoch":"bad )") + "\xC3\x28" + R"("})",  // ill-formed UTF-8
      R"({"epoch":"\ud800"})",  // lone surrogate
      deep,
      deepRecord,
      std::string(kSnapshot) + "trailing",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    EXPECT_THROW(decodeDraft<ServerDictationSnapshot>(input), DraftDecodingError);
    EXPECT_THROW(decodeDraft<ServerDictationCheckpoint>(input), DraftDecodingError);
  }
  // A large text is not malformed; its size is for the consumer to judge.
  EXPECT_EQ(decodeDraft<ServerDictationSnapshot>(huge).checkpoint.visible_tail.size(), std::size_t(2 << 20));
  // Nesting up to the bound in keys that are ignored is still accepted.
  EXPECT_NO_THROW(decodeDraft<ServerDictationSnapshot>(
      snapshotWith("/unknown", Json::parse(std::string(60, '[') + std::string(60, ']')))));
}

// --- Delta rebuild --------------------------------------------------------

TEST(DraftWireTypesTest, DeltasRebuildTextsFromTheirBaselineByUnicodeScalars) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* baseline;
    int64_t prefix;
    int64_t suffix;
    const char* text;
    std::optional<std::string> expected;
  };
  // "hello world" has 11 scalars, so prefix 5 and suffix 6 meet exactly and the comma goes between
  // them. In "hello", prefix 3 and suffix 3 would share a scalar, as 6 is more than 5, so there is
  // no result. The largest value paired with itself or with 1 would overflow a plain signed sum,
  // so the rebuild must refuse these without relying on that sum.
  const Case cases[] = {
      {"hello world", 11, 0, "", "hello world"},  // p = n, s = 0, no text: the baseline
      {"hello world", 6, 0, "there", "hello there"},
      {"hello world", 0, 5, "goodbye ", "goodbye world"},
      {"hello world", 5, 6, ",", "hello, world"},  // p + s = n
      {"hello world", 0, 0, "new", "new"},
      {"", 0, 0, "", ""},
      {"", 0, 0, "abc", "abc"},
      // Precomposed é is one scalar; e + combining acute is two.
      {"h\u00e9llo", 2, 2, "X", "h\u00e9Xlo"},
      {"he\u0301llo", 2, 4, "X", "heX\u0301llo"},
      // A flag is two regional-indicator scalars, an emoji one, CJK one each.
      {"🇯🇵 go", 2, 0, " went", "🇯🇵 went"},
      {"🇯🇵 go", 1, 0, "", "🇯"},
      {"a😀b", 2, 1, "-", "a😀-b"},
      {"日本語のテキスト", 3, 0, "", "日本語"},
      {"日本語のテキスト", 0, 4, "英語の", "英語のテキスト"},
      // Out of range: refused, never clamped, never overflowing.
      {"hello", -1, 0, "", std::nullopt},
      {"hello", 0, -1, "", std::nullopt},
      {"hello", 6, 0, "", std::nullopt},
      {"hello", 0, 6, "", std::nullopt},
      {"hello", 3, 3, "", std::nullopt},
      {"hello", kMax, kMax, "", std::nullopt},
      {"hello", 1, kMax, "", std::nullopt},
      {"hello", kMin, kMax, "", std::nullopt},
      {"🇯🇵", 0, 3, "", std::nullopt},
      {"", 1, 0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.baseline) + " p=" + std::to_string(c.prefix) + " s=" + std::to_string(c.suffix));
    // The free function and the snapshot's own delta must agree, refusals included.
    EXPECT_EQ(rebuildDraftText(c.baseline, c.prefix, c.suffix, c.text), c.expected);
    const ServerDictationSnapshot::History::Delta delta{c.prefix, c.suffix, c.text};
    EXPECT_EQ(delta.rebuilt(c.baseline), c.expected);
  }
}

TEST(DraftWireTypesTest, DeltaOverIllFormedBaselineKeepsItsBytes) {
  // The literal is split after the bad byte because a hex escape takes in every hex digit that
  // follows, and the letters c and d would become part of it.
  const std::string baseline = std::string("ab\xFF", 3) + "cd";  // the bad byte counts as one scalar
  // The baseline counts five scalars: a, b, the bad byte, c and d. Prefix 3 and suffix 2 cover
  // them all, so the dash lands right after the bad byte.
  EXPECT_EQ(rebuildDraftText(baseline, 3, 2, "-"), std::string("ab\xFF", 3) + "-cd");
  EXPECT_EQ(rebuildDraftText(baseline, 5, 0, ""), baseline);
  // One more than the five scalars, so it is refused just as it would be over well-formed text.
  EXPECT_FALSE(rebuildDraftText(baseline, 6, 0, ""));
}

}  // namespace
}  // namespace rz
