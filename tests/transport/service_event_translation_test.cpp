/*
 * Checks how one JSON service event becomes the text that the speech-stream session decodes. Most
 * tests go through translated(), which parses the returned text so that key order plays no part in
 * the comparison, while refused() turns the session error thrown for a bad event into a bool.
 * Between them the tests cover the renaming of types and keys, the compact form of the text, the
 * events that are rejected, the values that pass through as they are, and an error raised while
 * writing. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"
#include "transport/ServiceEventTranslation.h"

namespace rz {
namespace {

using Json = nlohmann::json;
using ServiceEventTranslation::providerEvent;

// The translation as the speech-stream session receives it: parsed back.
Json translated(const Json& event) { return Json::parse(providerEvent(event)); }

// True only for a malformedEvent session error. A normal return or a session error of another kind
// gives false, and an exception of another type, such as a JSON library error, is not caught here
// and fails the calling test.
bool refused(const Json& event) {
  try {
    providerEvent(event);
  } catch (const SpeechStreamSessionError& error) {
    return error.kind() == SpeechStreamSessionError::Kind::malformedEvent;
  }
  return false;
}

TEST(ServiceEventTranslationTest, EveryServiceTypeBecomesItsProviderTypeWithRenamedKeys) {
  struct Case {
    const char* service;
    const char* provider;
  };
  const std::vector<Case> cases = {
      {"speech.started", "speechStart"},     {"speech.ended", "speechEnd"},
      {"speech.completed", "speechComplete"}, {"transcript.updated", "transcript"},
      {"recording.progress", "audioProgress"}, {"connection.warning", "warning"},
      {"session.heartbeat", "relayHeartbeat"},
  };
  for (const Case& c : cases) {
    const Json event = {{"type", c.service}, {"segment", 3}, {"text", "hello there"}, {"final", true},
                        {"processed_ms", 2400}};
    const Json expected = {{"type", c.provider},
                           {"turnId", 3},
                           {"transcript", "hello there"},
                           {"final", true},
                           {"audioProcessedMs", 2400}};
    // Both sides are parsed objects, so this compares keys and values and not their order in the
    // text.
    EXPECT_EQ(translated(event), expected) << c.service;
    // With the type alone the result must hold the type alone: no null or default stands in for a
    // key the service left out.
    EXPECT_EQ(translated(Json{{"type", c.service}}), (Json{{"type", c.provider}})) << c.service;
  }
}

TEST(ServiceEventTranslationTest, EachKeyIsRenamedOnItsOwnAndAbsentKeysStayAbsent) {
  struct Case {
    Json event;
    Json expected;
  };
  const std::vector<Case> cases = {
      {{{"type", "speech.started"}, {"segment", 1}}, {{"type", "speechStart"}, {"turnId", 1}}},
      {{{"type", "recording.progress"}, {"processed_ms", 2400}},
       {{"type", "audioProgress"}, {"audioProcessedMs", 2400}}},
      {{{"type", "transcript.updated"}, {"text", "a"}}, {{"type", "transcript"}, {"transcript", "a"}}},
      {{{"type", "speech.completed"}, {"final", false}}, {{"type", "speechComplete"}, {"final", false}}},
  };
  for (const Case& c : cases) EXPECT_EQ(translated(c.event), c.expected) << c.event.dump();
}

TEST(ServiceEventTranslationTest, TheTextIsCompactJsonTheSessionDecodes) {
  EXPECT_EQ(providerEvent(Json{{"type", "session.heartbeat"}}), R"({"type":"relayHeartbeat"})");

  const Json event =
      Json::parse(R"({"type":"transcript.updated","segment":3,"text":"Grüße, ich bin hier","final":false})");
  const std::string text = providerEvent(event);
  // The text value has spaces of its own, so the search for whitespace starts after its last word:
  // "hier" is four bytes long, and whatever follows it must be free of spaces, newlines and tabs.
  EXPECT_EQ(text.find_first_of(" \n\t", text.find("hier") + 4), std::string::npos);
  const SpeechStreamEvent decoded = SpeechStreamEvent::decode(text);
  EXPECT_EQ(decoded.type, "transcript");
  EXPECT_EQ(decoded.turnID, 3);
  EXPECT_EQ(decoded.transcript, "Grüße, ich bin hier");
  EXPECT_EQ(decoded.final, false);
  // The event had no processed_ms, so the decoded optional must be empty and not zero.
  EXPECT_FALSE(decoded.audioProcessedMilliseconds);
}

TEST(ServiceEventTranslationTest, EventsOutsideTheTablesAreRefused) {
  const std::string huge(1 << 20, 'x');
  // Each row breaks one rule. The NUL row passes its length, 16, because "speech.started" is 14
  // characters followed by the NUL and an x; a comparison that stopped at the NUL would take it
  // for the valid type. The "sixth key" row holds all five known keys and one more.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"not an object", Json::array({{{"type", "speech.started"}}})},
      {"a string", "speech.started"},
      {"null", nullptr},
      {"no type", {{"segment", 1}}},
      {"numeric type", {{"type", 7}}},
      {"null type", {{"type", nullptr}}},
      {"type in a list", {{"type", {"speech.started"}}}},
      {"empty type", {{"type", ""}}},
      {"unknown type", {{"type", "speech.paused"}}},
      {"provider type name", {{"type", "speechStart"}}},
      {"type in other case", {{"type", "Speech.Started"}}},
      {"type with a trailing space", {{"type", "speech.started "}}},
      {"type with a NUL", {{"type", std::string("speech.started\0x", 16)}}},
      {"huge type", {{"type", huge}}},
      {"types the reader handles", {{"type", "session.ready"}}},
      {"a sixth key", {{"type", "speech.started"}, {"segment", 1}, {"text", "a"}, {"final", true},
                       {"processed_ms", 1}, {"confidence", 0.9}}},
      {"provider key", {{"type", "transcript.updated"}, {"turnId", 1}}},
      {"key in other case", {{"type", "transcript.updated"}, {"Text", "a"}}},
      {"huge key", {{"type", "session.heartbeat"}, {huge, 1}}},
      {"empty key", {{"type", "session.heartbeat"}, {"", 1}}},
  };
  for (const auto& [name, event] : cases) EXPECT_TRUE(refused(event)) << name;
}

TEST(ServiceEventTranslationTest, ValuesAreCopiedUnchangedWhateverTheirType) {
  const std::string huge(1 << 20, 'w');
  const Json nested = {{"a", {1, 2, nullptr}}};
  // The extremes catch a detour through double, which holds integers exactly only up to 2^53, so
  // the largest unsigned value would come back rounded.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"null", nullptr},
      {"number", 5},
      {"fraction", -2.5},
      {"u64 max", std::numeric_limits<uint64_t>::max()},
      {"i64 min", std::numeric_limits<int64_t>::min()},
      {"nested", nested},
      {"huge string", huge},
      {"escapes", "quote \" backslash \\ newline \n nul " + std::string(1, '\0')},
  };
  for (const auto& [name, value] : cases) {
    // The same value goes under all four keys, so special treatment of any one of them shows up,
    // such as a number check on segment or a string check on text.
    const Json event = {{"type", "transcript.updated"}, {"segment", value}, {"text", value},
                        {"final", value}, {"processed_ms", value}};
    const Json result = translated(event);
    EXPECT_EQ(result.at("turnId"), value) << name;
    EXPECT_EQ(result.at("transcript"), value) << name;
    EXPECT_EQ(result.at("final"), value) << name;
    EXPECT_EQ(result.at("audioProcessedMs"), value) << name;
  }

  // Checking the values is the session decoder's job.
  const std::string wrongText = providerEvent(Json{{"type", "transcript.updated"}, {"text", 5}});
  // The translation returns normally with a transcript of 5; the error comes from decoding that
  // text.
  EXPECT_THROW(SpeechStreamEvent::decode(wrongText), SpeechStreamSessionError);
  const std::string nullFinal = providerEvent(Json{{"type", "transcript.updated"}, {"final", nullptr}});
  // A null is a value here: the key stays in the output and is not dropped as if it were absent.
  EXPECT_EQ(Json::parse(nullFinal), (Json{{"type", "transcript"}, {"final", nullptr}}));
}

TEST(ServiceEventTranslationTest, AWriterFailurePassesThroughUnchanged) {
  // Only an object built in code can carry text that is not UTF-8; the
  // parser refuses it on the wire.
  const Json event = {{"type", "transcript.updated"}, {"text", std::string("\xff\xfe")}};
  // The bytes ff fe can't be written as JSON text, so the library throws its own type_error while
  // serializing. It must reach the caller as that type and not be turned into a
  // SpeechStreamSessionError.
  EXPECT_THROW(providerEvent(event), Json::type_error);
}

}  // namespace
}  // namespace rz
