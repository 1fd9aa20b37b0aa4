/*
 * Pins down the one-line JSON form of a diagnostic record, the names and ranks of its levels, and
 * its timestamp text. Most cases start from one sample record, change a part of it, and compare
 * the encoded bytes or what decoding gives back. The encoder must replace bad text and still
 * produce a record, while the decoder must refuse a record with a required key absent or of the
 * wrong type. A batch encoder is held to the same bytes as encoding one record at a time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/DiagnosticEvent.h"

namespace rz {
namespace {

using nlohmann::json;

// The baseline holds quotes and a non-ASCII letter in the message, an empty metadata value, and
// metadata listed out of key order, so plain use already exercises escaping and sorting.
DiagnosticEvent sampleEvent() {
  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = "2026-01-02T03:04:05.678Z";
  event.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  event.processID = 4242;
  event.level = DiagnosticLevel::warning;
  event.category = "Paste";
  event.message = "[Paste] phase=done path=/tmp/a \"quoted\" é";
  event.metadata = {{"workflowID", "wf-1"}, {"empty", ""}};
  return event;
}

// The table's order is the expected rank, from debug at 0 to error at 4. Parsing is exact: a
// capital letter or a trailing space gives no level.
TEST(DiagnosticLevelTest, RawTextsAndRanksRoundTrip) {
  const std::pair<DiagnosticLevel, const char*> table[] = {
      {DiagnosticLevel::debug, "debug"},     {DiagnosticLevel::info, "info"},
      {DiagnosticLevel::notice, "notice"},   {DiagnosticLevel::warning, "warning"},
      {DiagnosticLevel::error, "error"},
  };
  int expectedRank = 0;
  for (const auto& [level, text] : table) {
    EXPECT_STREQ(rawText(level), text);
    EXPECT_EQ(rank(level), expectedRank++);
    EXPECT_EQ(diagnosticLevelFromText(text), level);
  }
  for (const char* other : {"", "Notice", "fault", "default", "error "}) {
    EXPECT_FALSE(diagnosticLevelFromText(other).has_value()) << other;
  }
}

TEST(DiagnosticEventTest, EncodesExactlyTheEightKeysInOrder) {
  std::string encoded = encodeDiagnosticEvent(sampleEvent());
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // ordered_json keeps the keys as they stand in the text; plain json would sort them and hide a
  // wrong order.
  auto parsed = nlohmann::ordered_json::parse(encoded);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "timestamp", "sessionID", "processID",
                                            "level", "category", "message", "metadata"}));
  EXPECT_EQ(parsed["level"], "warning");
  EXPECT_EQ(parsed["processID"], 4242);
  EXPECT_TRUE(parsed["metadata"].is_object());
}

TEST(DiagnosticEventTest, EncodesRecordsByteForByte) {
  // Records already on disk and the tools that read them expect exactly
  // these bytes: escapes, key order, sorted metadata, no spaces.
  struct Case {
    const char* name;
    std::function<void(DiagnosticEvent&)> change;
    const char* expected;
  };
  // The cases change message and metadata alone, so this fixed beginning plus a case's expected
  // text is the whole record.
  const char* const head =
      R"({"schemaVersion":1,"timestamp":"2026-01-02T03:04:05.678Z","sessionID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
      R"("processID":4242,"level":"warning","category":"Paste",)";
  const Case cases[] = {
      {"sample", [](DiagnosticEvent&) {},
       R"("message":"[Paste] phase=done path=/tmp/a \"quoted\" é","metadata":{"empty":"","workflowID":"wf-1"}})"},
      {"controls and backslash",
       [](DiagnosticEvent& e) {
         e.message = std::string("a\\b\tc\nd\x01" "e\x1f" "f\x7f", 12);
         e.metadata.clear();
       },
       "\"message\":\"a\\\\b\\tc\\nd\\u0001e\\u001ff\x7f\",\"metadata\":{}}"},
      {"printable ASCII at its edges, and one byte past them",
       [](DiagnosticEvent& e) {
         e.message = " ~";
         e.metadata = {{"a", "x\"y"}, {"b", "\x1f"}, {"c", "!}"}, {"d", "\\"}};
       },
       "\"message\":\" ~\",\"metadata\":{\"a\":\"x\\\"y\",\"b\":\"\\u001f\",\"c\":\"!}\",\"d\":\"\\\\\"}}"},
      {"invalid UTF-8 in a value and a key",
       [](DiagnosticEvent& e) {
         // A byte that cannot be part of UTF-8, or a lead byte with nothing after it, becomes
         // U+FFFD, the bytes EF BF BD. Keys are treated like values.
         e.message = "x\xff";
         e.metadata = {{"k\xfe", "\xc3"}, {"a", "\"\""}};
       },
       "\"message\":\"x\xEF\xBF\xBD\",\"metadata\":{\"a\":\"\\\"\\\"\",\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}}"},
  };
  for (const auto& c : cases) {
    DiagnosticEvent event = sampleEvent();
    c.change(event);
    EXPECT_EQ(encodeDiagnosticEvent(event), std::string(head) + c.expected) << c.name;
  }
  // Now the fields before the message change. INT32_MIN must appear with all its digits, and an
  // empty category must still be written as a key with an empty text.
  DiagnosticEvent other = sampleEvent();
  other.schemaVersion = -3;
  other.processID = INT32_MIN;
  other.level = DiagnosticLevel::debug;
  other.category = "";
  const std::string encoded = encodeDiagnosticEvent(other);
  EXPECT_NE(encoded.find(R"({"schemaVersion":-3,)"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"("processID":-2147483648,"level":"debug","category":"","message")"), std::string::npos)
      << encoded;
}

// Texts are judged plain or not several bytes at a time: a byte that JSON
// must escape or that is not ASCII is caught wherever it falls in a word
// and in the tail after the last whole word, and the bytes at the edges of
// the printable range are told apart from it.
TEST(DiagnosticEventTest, EveryByteThatNeedsTheSerializerIsFoundWhereverItFalls) {
  const unsigned char bytes[] = {0x00, 0x01, 0x0a, 0x1f, 0x20, 0x21, '"', '#', '[', '\\', ']',
                                 0x7e, 0x7f, 0x80, 0xa0, 0xc3, 0xdf, 0xfe, 0xff};
  // Length 19 is two 8-byte words and a tail of three, so the odd byte lands at each place in a
  // word and in the tail. With 190 positions and 19 bytes this makes 3610 records.
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (const unsigned char byte : bytes) {
        std::string text(length, 'a');
        text[position] = static_cast<char>(byte);
        SCOPED_TRACE("length " + std::to_string(length) + ", byte " + std::to_string(byte) + " at " +
                     std::to_string(position));
        DiagnosticEvent event = sampleEvent();
        event.message = text;
        event.metadata = {{text, text}};
        // The JSON library supplies the expected text: no indent, non-ASCII left as it is, and
        // invalid UTF-8 replaced, where its default would throw.
        const std::string expected = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
        const std::string encoded = encodeDiagnosticEvent(event);
        // The same text serves as message, key and value, so all three must be escaped alike.
        EXPECT_NE(encoded.find("\"message\":" + expected + ",\"metadata\":{" + expected + ":" + expected + "}}"),
                  std::string::npos)
            << encoded;
      }
    }
  }
}

// One encoder serves a whole batch: what one record leaves behind (a long
// value's room, a sequence cut short at a value's end) must not reach the
// next, and the text before the first record stays as it was.
TEST(DiagnosticEventTest, AnEncoderAppendsRecordsExactlyAsEachEncodesAlone) {
  std::vector<DiagnosticEvent> records;
  records.push_back(sampleEvent());
  records.back().message = std::string(3000, 'l') + "\xc3";
  records.push_back(sampleEvent());
  records.back().message = "short";
  records.back().metadata.clear();
  records.push_back(sampleEvent());
  records.back().message = "\xe2\x82";  // cut short, then the next value starts clean
  records.back().metadata = {{"k", "\xff"}, {"next", "plain"}};
  records.push_back(sampleEvent());
  records.back().category.clear();

  std::string text = "earlier\n";
  std::string expected = text;
  // The encoder writes to the end of the caller's string, and the caller adds the newlines between
  // records itself, so the encoder must cope with text that grows between its calls.
  DiagnosticEventEncoder encoder(text);
  for (const auto& record : records) {
    encoder.append(record);
    text += '\n';
    expected += encodeDiagnosticEvent(record) + '\n';
    ASSERT_EQ(text, expected);
  }
  std::size_t start = std::string("earlier\n").size();
  for (const auto& record : records) {
    // Cutting at newlines works because a newline inside a value is escaped and never appears raw
    // in a record.
    const std::size_t end = text.find('\n', start);
    EXPECT_EQ(decodeDiagnosticEvent(text.substr(start, end - start)).value_or(DiagnosticEvent{}).category,
              record.category);
    start = end + 1;
  }
}

TEST(DiagnosticEventTest, RoundTripsEveryField) {
  DiagnosticEvent event = sampleEvent();
  auto decoded = decodeDiagnosticEvent(encodeDiagnosticEvent(event));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, event);

  // The second pass takes the edge values: the smallest process number, empty metadata, and a
  // schema version other than 1, which the decoder must accept.
  event.processID = INT32_MIN;
  event.schemaVersion = 2;
  event.metadata.clear();
  decoded = decodeDiagnosticEvent(encodeDiagnosticEvent(event));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, event);
}

TEST(DiagnosticEventTest, InvalidUtf8StillEncodesAsOneLine) {
  DiagnosticEvent event = sampleEvent();
  event.message = std::string("[Bad] bytes=\xff\xfe end");
  // Encoding is lossy here: two bad bytes come back as two replacement characters, not as the
  // original message.
  std::string encoded = encodeDiagnosticEvent(event);
  auto decoded = decodeDiagnosticEvent(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->message, "[Bad] bytes=\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(DiagnosticEventTest, DecodeRefusesMissingOrMistypedKeys) {
  const json valid = json::parse(encodeDiagnosticEvent(sampleEvent()));
  // The unchanged record must decode first; otherwise the refusals below could have a cause other
  // than the change under test.
  ASSERT_TRUE(decodeDiagnosticEvent(valid.dump()).has_value());

  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  std::vector<Case> cases;
  for (const char* key : {"schemaVersion", "timestamp", "sessionID", "processID", "level",
                          "category", "message", "metadata"}) {
    cases.push_back({key, [key](json& j) { j.erase(key); }});
  }
  cases.push_back({"schemaVersion as text", [](json& j) { j["schemaVersion"] = "1"; }});
  cases.push_back({"schemaVersion as real", [](json& j) { j["schemaVersion"] = 1.5; }});
  cases.push_back({"timestamp as number", [](json& j) { j["timestamp"] = 0; }});
  cases.push_back({"sessionID null", [](json& j) { j["sessionID"] = nullptr; }});
  cases.push_back({"processID as text", [](json& j) { j["processID"] = "42"; }});
  // One past the largest 32-bit value: it must be refused, not wrapped round to -2147483648.
  cases.push_back({"processID above 32 bits", [](json& j) { j["processID"] = 2147483648LL; }});
  cases.push_back({"processID below 32 bits", [](json& j) { j["processID"] = -2147483649LL; }});
  cases.push_back({"unknown level", [](json& j) { j["level"] = "fatal"; }});
  cases.push_back({"level in capitals", [](json& j) { j["level"] = "ERROR"; }});
  cases.push_back({"category as array", [](json& j) { j["category"] = json::array(); }});
  cases.push_back({"message as bool", [](json& j) { j["message"] = true; }});
  cases.push_back({"metadata as array", [](json& j) { j["metadata"] = json::array(); }});
  // One value that is not text is enough to refuse the whole record, though the other entries are
  // valid.
  cases.push_back({"metadata value number", [](json& j) { j["metadata"]["n"] = 1; }});

  for (const auto& c : cases) {
    json changed = valid;
    c.change(changed);
    EXPECT_FALSE(decodeDiagnosticEvent(changed.dump()).has_value()) << c.name;
  }
  // Broken JSON and valid JSON that is not an object both give an empty result; an exception would
  // fail the test.
  for (const char* text : {"", "not json", "[]", "null", "{\"schemaVersion\":1", "42"}) {
    EXPECT_FALSE(decodeDiagnosticEvent(text).has_value()) << text;
  }
}

TEST(DiagnosticEventTest, DecodeIgnoresUnknownKeys) {
  json j = json::parse(encodeDiagnosticEvent(sampleEvent()));
  // The unknown key is dropped, not kept: the decoded event equals the sample.
  j["extra"] = 1;
  auto decoded = decodeDiagnosticEvent(j.dump());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, sampleEvent());
}

TEST(DiagnosticTimestampTest, FormatsUtcWithMilliseconds) {
  using namespace std::chrono;
  const std::pair<platform::WallTime, const char*> table[] = {
      {platform::WallTime{}, "1970-01-01T00:00:00.000Z"},
      // 2026-01-02 03:04:05.678 UTC
      {platform::WallTime{milliseconds(1767323045678LL)}, "2026-01-02T03:04:05.678Z"},
      // Sub-millisecond parts are cut, not rounded up into the next second.
      {platform::WallTime{microseconds(1767323045999999LL)}, "2026-01-02T03:04:05.999Z"},
      // One after another within a second, into the next and back to an earlier one.
      {platform::WallTime{milliseconds(1767323045007LL)}, "2026-01-02T03:04:05.007Z"},
      {platform::WallTime{milliseconds(1767323046040LL)}, "2026-01-02T03:04:06.040Z"},
      {platform::WallTime{milliseconds(1767323044500LL)}, "2026-01-02T03:04:04.500Z"},
      {platform::WallTime{milliseconds(-1)}, "1969-12-31T23:59:59.999Z"},
      // Leap day.
      {platform::WallTime{seconds(1709164800)}, "2024-02-29T00:00:00.000Z"},
  };
  // The rows run in table order, so text carried over from the previous call would show when the
  // second changes or goes back. At -1 ms the second must be rounded down, giving 23:59:59 with
  // 999 ms and not a negative fraction.
  for (const auto& [time, expected] : table) {
    EXPECT_EQ(formatDiagnosticTimestamp(time), expected);
  }
}

}  // namespace
}  // namespace rz
