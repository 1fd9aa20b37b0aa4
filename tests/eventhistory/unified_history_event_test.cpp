// The records of the event history: their JSON, the checks a stored event
// must pass, and the files of the earlier spool layout as start-up reads them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "eventhistory/UnifiedHistoryEvent.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "foundation/RotatingHistoryFiles.h"

namespace rz {
namespace {

// Builds the one valid event that the tests start from, by value, so a test can damage its own
// copy without touching another. Its values are tied to literals further down: the encoded JSON
// text, and the sealed batch name, which carries this timestamp plus 5. StoredEventValidity checks
// that the event passes unchanged, so a refusal after one change can be put down to that change.
UnifiedHistoryEvent storedEvent() {
  UnifiedHistoryEvent event;
  event.id = "3f2a1c4e-8b7d-4e6f-9a0b-1c2d3e4f5a6b";
  event.sessionID = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";
  event.appSessionID = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";
  event.sequence = 7;
  event.timestampMs = 1'767'322'245'678;
  event.category = "MouseHold";
  event.level = "notice";
  // The fields are given with phase first but are encoded in key order, durationMs, phase,
  // writerID. The values are texts even for numbers, so 500 appears quoted in the JSON.
  event.fields = {{"phase", "armed"}, {"durationMs", "500"}, {"writerID", event.appSessionID}};
  event.omittedFields = 0;
  return event;
}

TEST(UnifiedHistoryEvent, EncodesItsKeysInOrderAndDecodesBack) {
  const UnifiedHistoryEvent event = storedEvent();
  const std::string encoded = encodeHistoryEvent(event);
  // Compares the full text, so a reordered key, added whitespace or a quoted integer fails here.
  EXPECT_EQ(encoded,
            R"({"id":"3f2a1c4e-8b7d-4e6f-9a0b-1c2d3e4f5a6b","sessionID":"0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e",)"
            R"("appSessionID":"7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098","sequence":7,"timestampMs":1767322245678,)"
            R"("category":"MouseHold","level":"notice","fields":{"durationMs":"500","phase":"armed",)"
            R"("writerID":"7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098"},"omittedFields":0})");
  // Decoding gives an optional. Comparing it with the event fails both when it is empty and when a
  // member was lost on the way.
  EXPECT_EQ(decodeHistoryEvent(encoded), event);

  // The identity has three parts, but the line carries just version and build; the channel does
  // not appear in the expected text.
  const HistoryFileEntry entry = historyFileEntry({"1.4.0", "412", "production"}, event);
  const std::string line = entry.encoded();
  EXPECT_EQ(line, R"({"version":"1.4.0","build":"412","event":)" + encoded + "}");
  EXPECT_EQ(historyEvent(HistoryFileEntry::decode(line)), event);
}

// A history line is the compact JSON of the whole {version, build, event}
// object, byte for byte, also where texts need escapes or hold bytes that
// are not UTF-8 (replaced, so the line stays readable).
TEST(UnifiedHistoryEvent, HistoryLinesAreTheCompactJSONOfTheWholeEntry) {
  // The literal is split after \xfe because a hex escape takes in every hex digit that follows,
  // and the b of "byte" would be one of them.
  const std::string texts[] = {"1.4.0", "quote\"back\\slash", "tab\tnew\nline\x01", "bad\xff\xfe" "byte", "\u00e9\u4e2d"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    UnifiedHistoryEvent event = storedEvent();
    event.fields["durationMs"] = text;
    const HistoryFileEntry entry = historyFileEntry({text, "412", "production"}, event);
    // ordered_json keeps insertion order, so the assignments below must run as version, build,
    // event. Plain nlohmann::json would sort the keys and put build first.
    nlohmann::ordered_json whole = nlohmann::ordered_json::object();
    whole["version"] = entry.version;
    whole["build"] = entry.build;
    whole["event"] = entry.event;
    EXPECT_EQ(entry.encoded(), whole.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// The history writes each line from the event directly, not through a
// JSON document: its bytes must be the document's, whatever a text holds,
// in every place a text can stand, and at the integers' extremes.
TEST(UnifiedHistoryEvent, LinesWrittenDirectlyAreTheDocumentsBytes) {
  // Covers the empty text, control characters up to \x1f, and \x7f just past the range JSON must
  // escape. It also has bytes that never occur in UTF-8, a three-byte character cut after two
  // bytes, and characters of two, three and four bytes.
  const std::string texts[] = {"",       "plain",         "quote\"back\\slash", "tab\tnew\nline\x01\x1f",
                               "del\x7f", "unit\x1fseparator", "bad\xff\xfe" "byte", "cut\xe4\xb8",       "\u00e9\u4e2d\U0001F600",
                               "</script>\u2028"};
  using Slot = void (*)(UnifiedHistoryEvent&, UnifiedEventHistoryIdentity&, const std::string&);
  // Each entry puts the text in one place and leaves the rest as it was. The lambdas capture
  // nothing, so they convert to the plain function pointer type Slot even with auto parameters.
  // The "field key" entry adds a fourth field, while "field value" overwrites an existing one.
  const std::pair<const char*, Slot> slots[] = {
      {"id", [](auto& e, auto&, const std::string& t) { e.id = t; }},
      {"sessionID", [](auto& e, auto&, const std::string& t) { e.sessionID = t; }},
      {"appSessionID", [](auto& e, auto&, const std::string& t) { e.appSessionID = t; }},
      {"category", [](auto& e, auto&, const std::string& t) { e.category = t; }},
      {"level", [](auto& e, auto&, const std::string& t) { e.level = t; }},
      {"field key", [](auto& e, auto&, const std::string& t) { e.fields[t] = "v"; }},
      {"field value", [](auto& e, auto&, const std::string& t) { e.fields["phase"] = t; }},
      {"version", [](auto&, auto& identity, const std::string& t) { identity.version = t; }},
      {"build", [](auto&, auto& identity, const std::string& t) { identity.build = t; }},
  };
  // Compares the direct writer with the document twice: the whole line against the entry's
  // encoding, and the event alone against a dump of the entry's event. The previous test holds
  // entry.encoded() to the full JSON dump, so the reference used here is itself checked.
  auto check = [](const UnifiedHistoryEvent& event, const UnifiedEventHistoryIdentity& identity) {
    const HistoryFileEntry entry = historyFileEntry(identity, event);
    EXPECT_EQ(encodedHistoryLine(identity, event), entry.encoded());
    EXPECT_EQ(encodeHistoryEvent(event),
              entry.event.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  };
  for (const auto& [slot, fill] : slots) {
    for (const auto& text : texts) {
      SCOPED_TRACE(std::string(slot) + ": " + text);
      // Event and identity are built anew for each pair of slot and text, so one replacement never
      // carries over into the next check.
      UnifiedHistoryEvent event = storedEvent();
      UnifiedEventHistoryIdentity identity{"1.4.0", "412", "production"};
      fill(event, identity, text);
      check(event, identity);
    }
  }
  // Texts longer than a word, with a byte JSON escapes (or that is not
  // ASCII) in each place of it and of the tail after it.
  for (std::size_t length = 8; length <= 17; ++length) {
    // Lengths 8 to 17 run from one group of eight bytes to two groups and a single byte over. The
    // special byte visits each position, so a fault at a group's edge or in the tail shows up with
    // its length and position in the trace.
    for (std::size_t position = 0; position < length; ++position) {
      // The quote and backslash need a backslash, and \x1f is the last control character that
      // needs an escape. \x7f is the highest ASCII byte and stays as it is. \x80 and \xff cannot
      // stand alone in UTF-8, so they take the replacement path.
      for (const char byte : {'"', '\\', '\x1f', '\x7f', '\x80', '\xff'}) {
        std::string text(length, 'k');
        text[position] = byte;
        SCOPED_TRACE("length " + std::to_string(length) + " at " + std::to_string(position));
        UnifiedHistoryEvent event = storedEvent();
        // Used as key and value at once, so both ways of writing a text meet the same bytes.
        event.fields[text] = text;
        check(event, {"1.4.0", "412", "production"});
      }
    }
  }
  UnifiedHistoryEvent extremes = storedEvent();
  // With no fields left, the two encodings must also agree on an empty object.
  extremes.fields.clear();
  // UINT64_MAX does not fit a signed 64-bit integer, so a writer that went through one would print
  // -1. INT64_MIN has no positive counterpart, so it cannot be written by negating it first. An
  // omitted count of -1 is not valid in a stored event, yet it is still encoded: encoding does not
  // check validity.
  extremes.sequence = UINT64_MAX;
  extremes.timestampMs = INT64_MIN;
  extremes.omittedFields = -1;
  check(extremes, {"1.4.0", "412", "production"});
  extremes.sequence = 0;
  extremes.timestampMs = INT64_MAX;
  extremes.omittedFields = UnifiedHistoryEvent::kMaxOmittedFields;
  check(extremes, {"1.4.0", "412", "production"});
}

TEST(UnifiedHistoryEvent, DecodingNeedsEveryKeyWithItsType) {
  // Parsed into plain json, whose keys are sorted, so the dump below no longer has the encoder's
  // order. Decoding must accept that, along with a key it does not know.
  auto object = nlohmann::json::parse(encodeHistoryEvent(storedEvent()));
  object["extra"] = "ignored";
  EXPECT_TRUE(decodeHistoryEvent(object.dump()).has_value());
  using Json = nlohmann::json;
  // Wrong types are refused rather than converted: "7" is no sequence, 1.5 is no timestamp, and a
  // field value must be a text, so {"a":1} fails. A sequence of -1 is refused because the member
  // is unsigned.
  const std::pair<const char*, Json> damaged[] = {
      {"id", Json(nullptr)},      {"sequence", Json(-1)},          {"sequence", Json("7")},
      {"timestampMs", Json(1.5)}, {"fields", Json("x")},           {"fields", Json::object({{"a", 1}})},
      {"level", Json(3)},         {"omittedFields", Json("0")},
  };
  for (const auto& [key, value] : damaged) {
    auto copy = object;
    copy[key] = value;
    EXPECT_FALSE(decodeHistoryEvent(copy.dump()).has_value()) << key << "=" << value.dump();
    // The same copy then loses the key altogether, so a missing key is checked as well as a
    // damaged one.
    copy.erase(key);
    EXPECT_FALSE(decodeHistoryEvent(copy.dump()).has_value()) << "without " << key;
  }
  // Text that does not parse gives an empty result; an exception would fail the test.
  EXPECT_FALSE(decodeHistoryEvent("not json").has_value());
}

TEST(UnifiedHistoryEvent, StoredEventValidity) {
  EXPECT_TRUE(UnifiedHistoryPolicy::valid(storedEvent()));
  struct Case {
    const char* name;
    void (*change)(UnifiedHistoryEvent&);
    bool valid;
  };
  // The letter case rule differs by place: an upper-case event id is accepted, while the same
  // change to the writerID field is refused. Time 0 is valid though sequence 0 is not, and the
  // omitted count may run from 0 to 10,000.
  const Case cases[] = {
      {"upper-case id", [](UnifiedHistoryEvent& e) { e.id = "3F2A1C4E-8B7D-4E6F-9A0B-1C2D3E4F5A6B"; }, true},
      {"id not a UUID", [](UnifiedHistoryEvent& e) { e.id = "event-1"; }, false},
      {"session not a UUID", [](UnifiedHistoryEvent& e) { e.sessionID = ""; }, false},
      {"sequence 0", [](UnifiedHistoryEvent& e) { e.sequence = 0; }, false},
      {"negative time", [](UnifiedHistoryEvent& e) { e.timestampMs = -1; }, false},
      {"time 0", [](UnifiedHistoryEvent& e) { e.timestampMs = 0; }, true},
      {"unknown category", [](UnifiedHistoryEvent& e) { e.category = "General"; }, false},
      {"unknown level", [](UnifiedHistoryEvent& e) { e.level = "fault"; }, false},
      {"10,000 omitted", [](UnifiedHistoryEvent& e) { e.omittedFields = 10'000; }, true},
      {"10,001 omitted", [](UnifiedHistoryEvent& e) { e.omittedFields = 10'001; }, false},
      {"negative omitted", [](UnifiedHistoryEvent& e) { e.omittedFields = -1; }, false},
      {"field not allowed", [](UnifiedHistoryEvent& e) { e.fields["transcript"] = "hello"; }, false},
      {"UUID field in upper case",
       [](UnifiedHistoryEvent& e) { e.fields["writerID"] = "7E6D5C4B-3A29-4817-A6F5-E4D3C2B1A098"; }, false},
  };
  for (const auto& c : cases) {
    UnifiedHistoryEvent event = storedEvent();
    c.change(event);
    EXPECT_EQ(UnifiedHistoryPolicy::valid(event), c.valid) << c.name;
  }
}

TEST(UnifiedHistoryEvent, FieldCountBoundaryOfAValidEvent) {
  // Allowed keys of several tables, enough for 97 entries.
  std::vector<std::pair<std::string, std::string>> allowed;
  // This list has 30 keys and the next one 67, exactly the 97 needed. Keys must stay distinct,
  // since inserting a repeated key adds no field, and each must be allowed with the value it gets
  // here.
  for (const char* key : {"aboveThreshold", "accepted", "acceptedTextChanged", "accessibilityTrusted", "active",
                          "activeWork", "admissionRestored", "allowed", "audioUpload", "bubbleVisibleAfter",
                          "bubbleWasVisible", "bubbleWindowWasVisible", "cancelled", "capture", "captureReady",
                          "closeEnabled", "closeHitTest", "closeRetained", "closeVisible", "configured",
                          "contentOmitted", "destinationReturn", "deviceAvailable", "discardVisible", "dispatched",
                          "displayOnly", "enabled", "engineRunning", "eventsPosted", "feedbackMode"}) {
    allowed.emplace_back(key, "true");
  }
  for (const char* key : {"actionBarWidth", "audioLevel", "audio_bytes", "bridge", "bytes", "cancelX", "channelCount",
                          "characters", "checkpointMilliseconds", "client_idle_ms", "close_code", "code", "command",
                          "completedStageMs", "completed_words", "completionProgressDots", "contentBytes",
                          "contentChunk", "contentChunks", "contextSequence", "count", "covered_words", "depth",
                          "droppedBefore", "durationMilliseconds", "durationMs", "duration_ms",
                          "elapsedMilliseconds", "elapsedMs", "catchUpMs", "budgetExpired", "elapsed_ms",
                          "event_bytes", "exitCode", "exitToReadyMs", "feedbackX", "frameCount", "frames",
                          "generation", "handshake_ms", "heartbeat_age_ms", "httpStatus", "inputLevel",
                          "inputMilliseconds", "lagMs", "lease_remaining_ms", "lease_renewals", "movementEvents",
                          "omittedFields", "peak", "peer_code", "pending_event_bytes", "permissionRefreshes",
                          "preparation", "prepareMilliseconds", "primaryShiftX", "protocol", "rate",
                          "receivedFrames", "retries", "retry", "revision", "rms", "sampleCount", "sampleRate",
                          "samples", "scheduledFrames"}) {
    allowed.emplace_back(key, "12.5");
  }
  // Stops the test before allowed[96] would be read past the end of the vector.
  ASSERT_GE(allowed.size(), 97u);
  UnifiedHistoryEvent event = storedEvent();
  event.fields.clear();
  for (std::size_t i = 0; i < 96; ++i) event.fields.insert(allowed[i]);
  EXPECT_TRUE(UnifiedHistoryPolicy::valid(event));
  // The 97th entry, scheduledFrames, must be an allowed key itself. Otherwise the refusal below
  // would come from the key and prove nothing about the count.
  event.fields.insert(allowed[96]);
  // Decoding checks shape only, so 97 fields still decode; the limit of 96 is applied by the
  // policy.
  EXPECT_TRUE(decodeHistoryEvent(encodeHistoryEvent(event)).has_value());
  EXPECT_FALSE(UnifiedHistoryPolicy::valid(event));
}

TEST(UnifiedHistoryEvent, IdentityRules) {
  struct Case {
    std::string version;
    std::string channel;
    bool readable;
  };
  // An identity is readable only on its own channel and with a well-formed version. The last two
  // rows mark the length limit: "1" and 63 letters make 64 characters and pass, one more is
  // refused.
  const Case cases[] = {
      {"1.4.0", "production", true},
      {"1.4.0-beta.2", "production", true},
      {"1.4.0", "development", false},
      {"1.4 (2)", "production", false},
      {"", "production", false},
      {"v1.4", "production", false},
      {"1" + std::string(63, 'a'), "production", true},
      {"1" + std::string(64, 'a'), "production", false},
  };
  for (const auto& c : cases) {
    UnifiedEventHistoryIdentity identity{c.version, "412", "production"};
    EXPECT_EQ(identity.readableOn(c.channel), c.readable) << c.version << " on " << c.channel;
  }
  // The build is checked too, and "b12" is not accepted. The extra parentheses keep the
  // preprocessor from splitting the braced list at its commas into several macro arguments.
  EXPECT_FALSE((UnifiedEventHistoryIdentity{"1.4.0", "b12", "production"}.readableOn("production")));
  const UnifiedEventHistoryIdentity identity{"1.4.0", "412", "production"};
  EXPECT_EQ(encodeHistoryIdentity(identity), R"({"version":"1.4.0","build":"412","channel":"production"})");
  EXPECT_EQ(decodeHistoryIdentity(encodeHistoryIdentity(identity)), identity);
  // The build must be a JSON text; the bare number 412 is refused.
  EXPECT_FALSE(decodeHistoryIdentity(R"({"version":"1.4.0","build":412,"channel":"production"})").has_value());
}

TEST(UnifiedHistoryEvent, LegacyPendingFileWithinItsLimit) {
  const std::string line = encodeHistoryEvent(storedEvent());
  UnifiedHistoryEvent invalid = storedEvent();
  // This event still decodes, so it tests that the reader applies the validity check as well as
  // parsing.
  invalid.sequence = 0;
  // Five lines: a good event, an empty line, broken JSON, an event that decodes but is invalid,
  // and the good event again. Bad lines are skipped without losing the rest, and the repeated
  // event is kept although its id is the same, which gives 2.
  const std::string contents = line + "\n\n" + "{broken\n" + encodeHistoryEvent(invalid) + "\n" + line + "\n";
  auto events = LegacyHistorySpool::pendingEvents(contents);
  ASSERT_TRUE(events.has_value());
  EXPECT_EQ(events->size(), 2u);

  // Exactly at the limit it is read; one byte more and it is not read at all.
  std::string full = line + "\n";
  // Pads with newlines up to the limit. Empty lines yield no events, so the count stays 1 and only
  // the size changes.
  full += std::string(LegacyHistorySpool::kMaxPendingBytes - full.size(), '\n');
  ASSERT_EQ(full.size(), 24'576u);
  EXPECT_EQ(LegacyHistorySpool::pendingEvents(full)->size(), 1u);
  EXPECT_FALSE(LegacyHistorySpool::pendingEvents(full + "\n").has_value());

  const std::string identity = R"({"version":"1.4.0","build":"412","channel":"production"})";
  EXPECT_TRUE(LegacyHistorySpool::pendingIdentity(identity, "production").has_value());
  EXPECT_FALSE(LegacyHistorySpool::pendingIdentity(identity, "release-test").has_value());
  // Trailing spaces are legal in JSON, so it is the length, now above 4,096 bytes, that gets this
  // identity refused.
  EXPECT_FALSE(LegacyHistorySpool::pendingIdentity(identity + std::string(4'096, ' '), "production").has_value());
}

TEST(UnifiedHistoryEvent, LegacySealedBatches) {
  UnifiedHistoryBatch batch;
  batch.batchID = "5d4c3b2a-1908-4776-8554-433221100fed";
  batch.version = "1.4.0";
  batch.build = "412";
  batch.channel = "production";
  batch.events = {storedEvent(), storedEvent()};
  // Gives the second event the time 1767322245683, so the expected file name shows that the later
  // time is used and not the first event's.
  batch.events[1].timestampMs += 5;
  const std::string json = encodeHistoryBatch(batch);
  // rfind with position 0 can match only at the start, so this tests a prefix. The schema was not
  // set above, so 1 is its default.
  EXPECT_EQ(json.rfind(R"({"schema":1,"batchID":"5d4c3b2a-1908-4776-8554-433221100fed","version":"1.4.0",)", 0), 0u);
  EXPECT_EQ(LegacyHistorySpool::sealedBatch(json, "production"), batch);
  EXPECT_FALSE(LegacyHistorySpool::sealedBatch(json, "development").has_value());
  EXPECT_EQ(LegacyHistorySpool::sealedBatchName(batch), "1767322245683-5d4c3b2a-1908-4776-8554-433221100fed.json.gz");

  UnifiedHistoryBatch schema2 = batch;
  schema2.schema = 2;
  EXPECT_FALSE(LegacyHistorySpool::sealedBatch(encodeHistoryBatch(schema2), "production").has_value());
  UnifiedHistoryBatch damaged = batch;
  // One invalid event refuses the whole batch, unlike the pending file, where a bad line is merely
  // skipped.
  damaged.events[1].category = "Unknown";
  EXPECT_FALSE(LegacyHistorySpool::sealedBatch(encodeHistoryBatch(damaged), "production").has_value());

  // The name check is loose about the ID, as "x" passes in its place. It does refuse a name that
  // starts with a word instead of the time, one without .gz, and a bare suffix.
  EXPECT_TRUE(LegacyHistorySpool::isSealedBatchName("1767322245683-x.json.gz"));
  EXPECT_FALSE(LegacyHistorySpool::isSealedBatchName("batch-1.json.gz"));
  EXPECT_FALSE(LegacyHistorySpool::isSealedBatchName("1767322245683-x.json"));
  EXPECT_FALSE(LegacyHistorySpool::isSealedBatchName(".json.gz"));
}

}  // namespace
}  // namespace rz
