// The history event policy: which fields a record keeps, in which order the
// checks decide, how a message is parsed, and the local form of an event.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "eventhistory/EventHistoryContract.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "history_records.h"

namespace rz {
namespace {

using Policy = UnifiedHistoryPolicy;
using Refusal = Policy::Refusal;

// Given as the running app's session in the calls below. It also fills in for a record's sessionID
// that is no UUID, and for the writer when none is passed.
const std::string kAppSession = test::kHistoryAppSession;
const std::string kWriter = "11111111-2222-4333-8444-555555555555";

DiagnosticEvent record(std::string category, std::string message, DiagnosticMetadata metadata = {}) {
  return test::historyRecord(std::move(category), std::move(message), std::move(metadata));
}

// An event carries its writer as an ordinary field, so even a record with nothing else kept has
// one field. Expected maps go through here because whole maps are compared; a writerID already in
// the map is replaced.
std::map<std::string, std::string> withWriter(std::map<std::string, std::string> fields) {
  fields["writerID"] = kWriter;
  return fields;
}

// One row per check, in the order the checks run: the first check that
// applies decides.
TEST(UnifiedHistoryPolicy, FieldChecksInOrder) {
  // A row sets stored or refusal, not both: a value is kept, or refused for one reason. stored is
  // separate from value because keeping can change it, as for the upper-case UUID that comes back
  // in lower case.
  struct Case {
    const char* key;
    std::string value;
    std::optional<std::string> stored;
    std::optional<Refusal> refusal;
  };
  // Some values would fail more than one check and so pin the order. A phase of 161 letters would
  // fail the vocabulary check too, yet must give valueTooLong and not valueOutsideTables. The
  // uploadCursor of twenty nines is above the largest 64-bit integer, about 1.8 times 10 to the
  // 19th, and has to be refused, not wrapped into range.
  const Case cases[] = {
      // 1. Text fields: unchanged by redaction and at most 2,048 bytes.
      {"dictatedText", "hello world", "hello world", std::nullopt},
      {"dictatedText", std::string(2'048, 'a'), std::string(2'048, 'a'), std::nullopt},
      {"dictatedText", std::string(2'049, 'a'), std::nullopt, Refusal::textTooLong},
      {"selectedText", "my password is hunter2", std::nullopt, Refusal::textNeedsRedaction},
      // 2. Any other value: at most 160 bytes, before its own table is asked.
      {"sendApp", std::string(161, 'a'), std::nullopt, Refusal::valueTooLong},
      {"phase", std::string(161, 'a'), std::nullopt, Refusal::valueTooLong},
      // 3. Keys with their own value set.
      {"sendSchema", "send-v1", "send-v1", std::nullopt},
      {"sendSchema", "send-v2", std::nullopt, Refusal::notInKeyValues},
      {"previousCategory", "WebAction", "WebAction", std::nullopt},
      {"previousCategory", "UIOperation", std::nullopt, Refusal::notInKeyValues},
      // 4. Bounded integers: canonical, non-negative, within the bound.
      {"uploadAttempts", "20", "20", std::nullopt},
      {"uploadAttempts", "0", "0", std::nullopt},
      {"uploadAttempts", "21", std::nullopt, Refusal::notBoundedInteger},
      {"uploadAttempts", "-1", std::nullopt, Refusal::notBoundedInteger},
      {"uploadAttempts", "+3", std::nullopt, Refusal::notBoundedInteger},
      {"uploadAttempts", "03", std::nullopt, Refusal::notBoundedInteger},
      {"queueOldestMs", "2592000000", "2592000000", std::nullopt},
      {"sendAXError", "25221", std::nullopt, Refusal::notBoundedInteger},
      {"uploadCursor", "99999999999999999999", std::nullopt, Refusal::notBoundedInteger},
      // 5. "detail": only a known message text.
      {"detail", "[App] launched;", "[App] launched;", std::nullopt},
      {"detail", "[App] launched", std::nullopt, Refusal::unknownDetail},
      // 6. UUID fields come back in lower case; a non-UUID falls through.
      {"attempt", "0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E", "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", std::nullopt},
      {"attempt", "3", "3", std::nullopt},
      {"id", "first", std::nullopt, Refusal::valueOutsideTables},
      {"requestID", "42", std::nullopt, Refusal::valueOutsideTables},
      // 7. Booleans: exactly "true" or "false".
      {"accepted", "true", "true", std::nullopt},
      {"accepted", "TRUE", std::nullopt, Refusal::notBoolean},
      // 8. Numbers: up to 12 integer and 6 fraction digits.
      {"durationMs", "-123456789012.123456", "-123456789012.123456", std::nullopt},
      {"durationMs", "1234567890123", std::nullopt, Refusal::valueOutsideTables},
      {"durationMs", "1.", std::nullopt, Refusal::valueOutsideTables},
      {"durationMs", "12\n", std::nullopt, Refusal::valueOutsideTables},
      // 9. Vocabulary fields; a key in both the number and the vocabulary
      // tables takes either.
      {"phase", "armed", "armed", std::nullopt},
      {"status", "200", "200", std::nullopt},
      {"status", "ready", "ready", std::nullopt},
      {"phase", "Armed", std::nullopt, Refusal::valueOutsideTables},
      // 10. Keys no table names.
      {"transcript", "hello", std::nullopt, Refusal::unknownKey},
      {"Phase", "armed", std::nullopt, Refusal::unknownKey},
  };
  for (const auto& c : cases) {
    const auto verdict = Policy::judge(c.key, c.value);
    EXPECT_EQ(verdict.value, c.stored) << c.key << "=" << c.value.substr(0, 40);
    EXPECT_EQ(verdict.refusal, c.refusal) << c.key << "=" << c.value.substr(0, 40)
                                          << (verdict.refusal ? Policy::name(*verdict.refusal) : "");
    EXPECT_EQ(Policy::field(c.key, c.value), c.stored);
  }
}

// A message body of `characters` characters: "count=3", white space made
// of `space`, and "attempt=2" at its very end.
std::string bodyOf(std::size_t characters, const std::string& space) {
  const std::string head = " count=3", tail = "attempt=2";
  std::string body = head;
  // Adds characters - 17 copies of space, as head has 8 characters and tail 9, all ASCII; for 20
  // that is three copies. Each space must be one character, whatever its bytes. Below 17 nothing
  // is added and the body is longer than asked for.
  for (std::size_t i = head.size() + tail.size(); i < characters; ++i) body += space;
  return body + tail;
}

// The metadata has first say on a key: count=4 there beats count=3 in the message, and a refused
// count=x there still keeps the message's count out. Both sources pass the checks of
// FieldChecksInOrder, so a UUID is lower-cased from either.
TEST(UnifiedHistoryPolicy, MessagesAreParsedIntoAllowedFields) {
  const std::size_t limit = Policy::kParsedCharacters;
  // With this padding the body has about three times as many bytes as characters, so a limit
  // counted in bytes would cut off attempt=2 where the row expects it kept.
  const std::string wide = "\u3000";  // one character of white space, three bytes
  const std::string upper = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
  const std::string lower = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  struct Case {
    const char* name;
    DiagnosticEvent record;
    std::map<std::string, std::string> fields;
    // Counts refusals, not lost text: the token that ends parsing counts as one, and what follows
    // it is not looked at. In "count=3 text=hello attempt=2", text is refused for 1 and attempt=2
    // adds nothing. A key already taken, as in "count=3 count=4", adds nothing either.
    int64_t omitted;
  };
  // An unknown category counts as an omission by itself, so Nowhere gives 1 although its count=3
  // is kept. In a body one character over the limit the cut removes only the final 2; "attempt="
  // is left, and its empty value ends parsing with one omission.
  const Case cases[] = {
      {"known text ending in a colon: nothing after it is parsed",
       record("App", "[App] dictation ended without insertion: phase=armed reason=cancelled"),
       withWriter({{"detail", "[App] dictation ended without insertion:"}}), 0},
      {"known text: the pairs after it are parsed",
       record("App", "[App] launched; phase=armed"), withWriter({{"detail", "[App] launched;"}, {"phase", "armed"}}),
       0},
      {"a longer word is no known text; its first token ends parsing",
       record("App", "[App] launchedx phase=armed"), withWriter({}), 1},
      {"pairs of the category", record("MouseHold", "[MouseHold] phase=armed durationMs=500"),
       withWriter({{"phase", "armed"}, {"durationMs", "500"}}), 0},
      {"a refused pair ends parsing", record("Submit", "[Submit] count=3 text=hello attempt=2"),
       withWriter({{"count", "3"}}), 1},
      {"an empty value ends parsing", record("Submit", "[Submit] count=3 attempt= phase=armed"),
       withWriter({{"count", "3"}}), 1},
      {"a bare word ends parsing", record("Submit", "[Submit] count=3 hello phase=armed"),
       withWriter({{"count", "3"}}), 1},
      {"leading equals signs are dropped", record("Submit", "[Submit] ==count=3"), withWriter({{"count", "3"}}), 0},
      {"a second equals sign stays in the value", record("Submit", "[Submit] count==3"), withWriter({}), 1},
      {"metadata wins over the message",
       record("Submit", "[Submit] count=3 phase=armed", {{"count", "4"}}),
       withWriter({{"count", "4"}, {"phase", "armed"}}), 0},
      {"metadata is judged like the message", record("Submit", "[Submit]", {{"token", "abc"}, {"count", "x"}}),
       withWriter({}), 2},
      {"a message of another category is not parsed", record("Submit", "[Other] count=3"), withWriter({}), 0},
      {"an unknown category becomes EventHistory", record("Nowhere", "[Nowhere] count=3"),
       withWriter({{"count", "3"}}), 1},
      {"line breaks separate tokens too", record("MouseHold", "[MouseHold] phase=armed\ndurationMs=500"),
       withWriter({{"phase", "armed"}, {"durationMs", "500"}}), 0},
      {"a body of as many characters as the limit is parsed whole", record("Submit", "[Submit]" + bodyOf(limit, " ")),
       withWriter({{"count", "3"}, {"attempt", "2"}}), 0},
      {"one character more cuts the last value off", record("Submit", "[Submit]" + bodyOf(limit + 1, " ")),
       withWriter({{"count", "3"}}), 1},
      {"the limit counts characters, not bytes", record("Submit", "[Submit]" + bodyOf(limit, wide)),
       withWriter({{"count", "3"}, {"attempt", "2"}}), 0},
      {"and cuts by characters", record("Submit", "[Submit]" + bodyOf(limit + 1, wide)),
       withWriter({{"count", "3"}}), 1},
      {"a key named twice in the message keeps its first value", record("Submit", "[Submit] count=3 count=4"),
       withWriter({{"count", "3"}}), 0},
      {"a refused metadata value still takes the key from the message",
       record("Submit", "[Submit] count=3 phase=armed", {{"count", "x"}}), withWriter({{"phase", "armed"}}), 1},
      {"a UUID in the message is lower-cased", record("Submit", "[Submit] workflowID=" + upper),
       withWriter({{"workflowID", lower}}), 0},
      {"and one in the metadata", record("Submit", "[Submit] count=3", {{"requestID", upper}}),
       withWriter({{"count", "3"}, {"requestID", lower}}), 0},
      {"keys of both before and after each other",
       record("Submit", "[Submit] phase=armed attempt=2", {{"count", "3"}, {"workflowID", lower}}),
       withWriter({{"attempt", "2"}, {"count", "3"}, {"phase", "armed"}, {"workflowID", lower}}), 0},
  };
  for (const auto& c : cases) {
    const auto event = Policy::event(c.record, kAppSession, 9, kWriter, platform::systemClock());
    EXPECT_EQ(event.fields, c.fields) << c.name;
    EXPECT_EQ(event.omittedFields, c.omitted) << c.name;
    EXPECT_TRUE(Policy::valid(event)) << c.name;
  }
}

TEST(UnifiedHistoryPolicy, EventStampsIdsTimeAndWriter) {
  auto event = Policy::event(record("MouseHold", "[MouseHold] phase=armed"), kAppSession, 9, std::nullopt, platform::systemClock());
  EXPECT_EQ(event.fields.at("writerID"), kAppSession);
  EXPECT_EQ(event.sessionID, "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e");
  EXPECT_EQ(event.appSessionID, kAppSession);
  EXPECT_EQ(event.sequence, 9u);
  EXPECT_EQ(event.timestampMs, 1'767'323'045'678);
  EXPECT_EQ(event.category, "MouseHold");
  EXPECT_EQ(event.level, "notice");
  EXPECT_EQ(event.id.size(), 36u);
  EXPECT_NE(event.id, Policy::event(record("MouseHold", ""), kAppSession, 10, std::nullopt, platform::systemClock()).id);

  struct Time {
    const char* text;
    int64_t milliseconds;
  };
  // Digits beyond the millisecond are dropped: .6789 gives 678. An offset is taken off to reach
  // UTC, so 05:04:05 at +02:00 is 03:04:05Z. The 1969 row lies half a millisecond before the epoch
  // and has to give 0, where rounding down would give -1.
  const Time times[] = {
      {"2026-01-02T03:04:05Z", 1'767'323'045'000},
      {"2026-01-02T03:04:05.6789Z", 1'767'323'045'678},
      {"2026-01-02T05:04:05.678+02:00", 1'767'323'045'678},
      {"1969-12-31T23:59:59.9995Z", 0},
      {"1970-01-01T00:00:00.000Z", 0},
  };
  for (const auto& t : times) {
    auto r = record("MouseHold", "");
    r.timestamp = t.text;
    EXPECT_EQ(Policy::event(r, kAppSession, 1, std::nullopt, platform::systemClock()).timestampMs, t.milliseconds) << t.text;
  }
  // Time and session are both unusable here, and each has its own fallback: the clock for the
  // time, the app session for the session. The record still becomes an event.
  auto unreadable = record("MouseHold", "");
  unreadable.timestamp = "yesterday";
  unreadable.sessionID = "not-a-uuid";
  // A clock with a set wall time makes "now" a known number; a result taken from the system clock
  // could not be compared exactly.
  platform::VirtualScheduler time;
  time.setWallTime(platform::WallTime(std::chrono::milliseconds(1'767'323'045'000)));
  const auto now = Policy::event(unreadable, kAppSession, 1, std::nullopt, time.clock());
  EXPECT_EQ(now.timestampMs, 1'767'323'045'000) << "an unreadable time is the clock's now";
  EXPECT_EQ(now.sessionID, kAppSession);
}

TEST(UnifiedHistoryPolicy, RecordsKeepAtMost95FieldsPlusTheWriter) {
  // 120 allowed fields: every number field and twelve Boolean ones.
  DiagnosticMetadata metadata;
  // "1" passes as a number, so no field is refused for its value and the omissions below come from
  // the limit alone.
  for (auto key : EventHistoryContract::numberFields()) metadata[std::string(key)] = "1";
  std::vector<std::string> booleans;
  for (auto key : EventHistoryContract::booleanFields()) booleans.emplace_back(key);
  std::sort(booleans.begin(), booleans.end());
  // Stops on the size of the map, not after a fixed count: a key that is in both tables replaces
  // its value without adding an entry. The two tables together must hold at least 120 different
  // keys for the index to stay in range.
  for (std::size_t i = 0; metadata.size() < 120; ++i) metadata[booleans[i]] = "true";
  ASSERT_EQ(metadata.size(), 120u);

  std::vector<Policy::Omission> omissions;
  const auto event = Policy::event(record("MouseHold", "[MouseHold]", metadata), kAppSession, 1, kWriter, platform::systemClock(), &omissions);
  EXPECT_EQ(event.fields.size(), 96u);
  EXPECT_EQ(event.omittedFields, 25);
  // Fatal, because the last loop moves kept on once per omission, and a longer list would take it
  // past the end of metadata.
  ASSERT_EQ(omissions.size(), 25u);
  // The first 95 in key order are kept, the rest counted.
  auto kept = metadata.begin();
  for (int i = 0; i < 95; ++i, ++kept) EXPECT_TRUE(event.fields.contains(kept->first)) << kept->first;
  for (const auto& omission : omissions) {
    EXPECT_EQ(omission.kind, Policy::Omission::Kind::overFieldLimit);
    EXPECT_EQ(omission.key, kept++->first);
  }
  // The writer has a place outside the 95, so a full record cannot push it out.
  EXPECT_EQ(event.fields.at("writerID"), kWriter);
  EXPECT_TRUE(Policy::valid(event));
}

// The field limit applies to a record's message and metadata together, in
// key order.
TEST(UnifiedHistoryPolicy, TheFieldLimitCountsMessageAndMetadataTogetherInKeyOrder) {
  // 100 number fields, every other one (in key order) from the message and
  // the rest from the metadata: the first 95 of them all are kept.
  std::vector<std::string> keys;
  for (auto key : EventHistoryContract::numberFields()) keys.emplace_back(key);
  // Sorted the way the fields are ordered, so that an index into keys is also the field's place in
  // the limit.
  std::sort(keys.begin(), keys.end());
  // With fewer keys, resize would fill up with empty names.
  ASSERT_GE(keys.size(), 100u);
  keys.resize(100);
  std::string message = "[MouseHold]";
  DiagnosticMetadata metadata;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Alternating puts fields of both sources on each side of the limit. If the policy used up one
    // source before the other, the dropped fields would all come from the later source instead of
    // from the end of the key order.
    if (i % 2 == 0) {
      message += " " + keys[i] + "=1";
    } else {
      metadata[keys[i]] = "1";
    }
  }
  std::vector<Policy::Omission> omissions;
  const auto event = Policy::event(record("MouseHold", message, metadata), kAppSession, 1, kWriter,
                                   platform::systemClock(), &omissions);
  EXPECT_EQ(event.fields.size(), 96u);
  // Indices 95 to 99 are dropped: 96 and 98 came from the message, 95, 97 and 99 from the
  // metadata.
  EXPECT_EQ(event.omittedFields, 5);
  for (std::size_t i = 0; i < 95; ++i) EXPECT_TRUE(event.fields.contains(keys[i])) << keys[i];
  ASSERT_EQ(omissions.size(), 5u);
  for (std::size_t i = 0; i < omissions.size(); ++i) {
    EXPECT_EQ(omissions[i].kind, Policy::Omission::Kind::overFieldLimit);
    EXPECT_EQ(omissions[i].key, keys[95 + i]);
  }
}

// The history gives its records up to the policy and its events up to their
// local copies, so nothing is copied; what comes out must be what copies
// give: the same fields, normalised and refused alike, the same omissions
// and the same local record.
// Within a category the longest known text is tried first, so every known
// text, alone or followed by fields, is taken as itself and never as a
// shorter text it begins with.
TEST(UnifiedHistoryPolicy, EveryKnownTextIsTakenAsItselfNotAsAShorterOne) {
  for (std::string_view text : EventHistoryContract::descriptionList()) {
    // Takes the text between the brackets: in "[App] launched;" the closing one is at 4, so
    // substr(1, 3) gives App. This needs each listed text to begin with its category in brackets.
    const std::string category(text.substr(1, text.find(']') - 1));
    // Whether phase is kept is not checked, since a known text that ends in a colon stops parsing
    // before the pair.
    for (const std::string& message : {std::string(text), std::string(text) + " phase=armed"}) {
      const auto event = Policy::event(record(category, message), kAppSession, 1, kWriter, platform::systemClock());
      EXPECT_EQ(event.fields.at("detail"), text) << message;
    }
  }
}

TEST(UnifiedHistoryPolicy, RecordsAndEventsGivenUpComeOutAsCopiesDo) {
  DiagnosticMetadata many;
  // Both tables together exceed the limit, so the omissions over it are compared too. A key in
  // both ends up as "false", from the second loop.
  for (auto key : EventHistoryContract::numberFields()) many[std::string(key)] = "2";
  for (auto key : EventHistoryContract::booleanFields()) many[std::string(key)] = "false";
  // The rows mix what moving could upset: a key in both message and metadata, UUIDs that are
  // rewritten, refused values, a bare word that ends parsing, and a writerID supplied by the
  // record.
  const DiagnosticEvent records[] = {
      record("MouseHold", "[MouseHold] phase=armed durationMs=500"),
      record("MouseHold", "[MouseHold] phase=armed attempt=3F2A1C4E-8B7D-4E6F-9A0B-1C2D3E4F5A6B bare tail=1",
             {{"phase", "held"}, {"requestID", "0B1C2D3E-4F5A-4B6C-8D7E-9F0A1B2C3D4E"}, {"unknownKey", "x"}}),
      record("App", "[App] launched; build=7", {{"detail", "overwritten"}}),
      record("TextContent", "[TextContent]",
             {{"dictatedText", "hello there"}, {"documentText", "password=hunter2"}, {"selectedText", "caf\u00e9"}}),
      record("Nowhere", "[Nowhere] phase=armed", {{"durationMs", "-1.5"}, {"writerID", "mine"}}),
      record("MouseHold", "[MouseHold]", many),
  };
  for (const auto& original : records) {
    SCOPED_TRACE(original.message);
    std::vector<Policy::Omission> copiedOmissions, takenOmissions;
    const UnifiedHistoryEvent copied =
        Policy::event(original, kAppSession, 4, kWriter, platform::systemClock(), &copiedOmissions);
    DiagnosticEvent given = original;
    UnifiedHistoryEvent taken =
        Policy::event(std::move(given), kAppSession, 4, kWriter, platform::systemClock(), &takenOmissions);
    // An id belongs to one call, not to the record it was made from; with that evened out, the two
    // events can be compared whole.
    taken.id = copied.id;
    EXPECT_EQ(taken, copied);
    ASSERT_EQ(takenOmissions.size(), copiedOmissions.size());
    for (std::size_t i = 0; i < takenOmissions.size(); ++i) {
      EXPECT_EQ(takenOmissions[i].kind, copiedOmissions[i].kind);
      EXPECT_EQ(takenOmissions[i].key, copiedOmissions[i].key);
      EXPECT_EQ(takenOmissions[i].refusal, copiedOmissions[i].refusal);
    }
    EXPECT_TRUE(Policy::valid(copied));
    // Made from the copy, because the next check gives taken up and nothing may rely on its
    // contents afterwards.
    const DiagnosticEvent local = Policy::localEvent(copied);
    EXPECT_EQ(Policy::localEvent(std::move(taken)), local);
    EXPECT_EQ(local.metadata.at("eventID"), copied.id);
  }
}

TEST(UnifiedHistoryPolicy, OmittedCountIsCapped) {
  DiagnosticMetadata metadata;
  // More unknown keys than the cap, each different so that the map keeps them all; uncapped, the
  // count would be at least 10,050.
  for (int i = 0; i < 10'050; ++i) metadata["unknown" + std::to_string(i)] = "x";
  const auto event = Policy::event(record("Nowhere", "", metadata), kAppSession, 1, kWriter, platform::systemClock());
  EXPECT_EQ(event.omittedFields, 10'000);
  EXPECT_EQ(event.category, "EventHistory");
  EXPECT_TRUE(Policy::valid(event));
}

TEST(UnifiedHistoryPolicy, LocalEventForTheLogFile) {
  UnifiedHistoryEvent event;
  event.id = "3f2a1c4e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";
  event.sessionID = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  event.appSessionID = kAppSession;
  event.sequence = 12;
  event.timestampMs = 1'767'323'045'678;
  event.category = "App";
  event.level = "warning";
  event.fields = {{"b", "2"}, {"a", "1"}};
  event.omittedFields = 3;
  const DiagnosticEvent local = Policy::localEvent(event);
  EXPECT_EQ(local.schemaVersion, 2);
  EXPECT_EQ(local.timestamp, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(local.sessionID, event.sessionID);
  EXPECT_EQ(local.processID, 0);
  EXPECT_EQ(local.level, DiagnosticLevel::warning);
  EXPECT_EQ(local.category, "App");
  // The fields alone go into the message, in key order although they were given as b, a. Ids,
  // sequence and omitted count are found only in the metadata.
  EXPECT_EQ(local.message, "[App] a=1 b=2");
  EXPECT_EQ(local.metadata, (DiagnosticMetadata{{"a", "1"},
                                                {"b", "2"},
                                                {"eventID", event.id},
                                                {"appSessionID", kAppSession},
                                                {"sequence", "12"},
                                                {"omittedFields", "3"}}));
  event.fields.clear();
  event.level = "fault";
  const DiagnosticEvent bare = Policy::localEvent(event);
  EXPECT_EQ(bare.message, "[App] ");
  // The level "fault" comes out as notice, while "warning" above kept its own level.
  EXPECT_EQ(bare.level, DiagnosticLevel::notice);
}

}  // namespace
}  // namespace rz
