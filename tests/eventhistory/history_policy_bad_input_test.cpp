// Records no producer should make but any might: too many fields, bytes that
// are not UTF-8, huge values, JSON inside text, keys that differ only in
// case. Each gets the policy's verdict, none crashes it, and no secret in
// them reaches an event.

#include <gtest/gtest.h>

#include <string>

#include "eventhistory/EventHistoryContract.h"
#include "eventhistory/UnifiedHistoryEvent.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "history_records.h"

namespace rz {
namespace {

using Policy = UnifiedHistoryPolicy;
using Refusal = Policy::Refusal;

const std::string kAppSession = test::kHistoryAppSession;
constexpr const char* kSecret = "hunter2-Zq9";

DiagnosticEvent record(std::string category, std::string message, DiagnosticMetadata metadata = {}) {
  return test::historyRecord(std::move(category), std::move(message), std::move(metadata));
}

// What every event made of bad input must still be.
void expectSafe(const UnifiedHistoryEvent& event, const std::string& name) {
  EXPECT_TRUE(Policy::valid(event)) << name;
  EXPECT_LE(event.fields.size(), UnifiedHistoryEvent::kMaxFields) << name;
  const std::string encoded = encodeHistoryEvent(event);
  EXPECT_EQ(encoded.find(kSecret), std::string::npos) << name;
  EXPECT_EQ(decodeHistoryEvent(encoded), event) << name;
}

TEST(HistoryPolicyBadInput, TwoHundredFields) {
  DiagnosticMetadata metadata;
  for (auto key : EventHistoryContract::numberFields()) metadata[std::string(key)] = "7";
  for (auto key : EventHistoryContract::booleanFields()) metadata[std::string(key)] = "false";
  for (int i = 0; metadata.size() < 200; ++i) metadata["unknown" + std::to_string(i)] = kSecret;
  ASSERT_EQ(metadata.size(), 200u);
  const auto event = Policy::event(record("MouseHold", "[MouseHold]", metadata), kAppSession, 1, std::nullopt, platform::systemClock());
  EXPECT_EQ(event.fields.size(), 96u);
  EXPECT_EQ(event.omittedFields, 105);
  expectSafe(event, "200 fields");

  // The same in the message: parsing stops at the first unknown key, and
  // the rest of the message never becomes fields.
  std::string message = "[MouseHold]";
  for (const auto& [key, value] : metadata) message += " " + key + "=" + value;
  const auto parsed = Policy::event(record("MouseHold", message), kAppSession, 2, std::nullopt, platform::systemClock());
  EXPECT_LE(parsed.fields.size(), 96u);
  EXPECT_GE(parsed.omittedFields, 1);
  expectSafe(parsed, "200 fields in the message");
}

TEST(HistoryPolicyBadInput, BytesThatAreNotUtf8) {
  const std::string bad = "ab\xC3\x28\xFF";
  const DiagnosticEvent records[] = {
      record("MouseHold", "[MouseHold] phase=" + bad),
      record("MouseHold", "[MouseHold] phase=armed", {{"phase" + bad, "armed"}, {"dictatedText", "hi " + bad}}),
      record("Mouse" + bad, "[Mouse" + bad + "] phase=armed"),
      record("MouseHold", "[MouseHold] " + bad + " password=" + kSecret),
  };
  for (const auto& r : records) {
    auto copy = r;
    copy.sessionID = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4" + bad;
    const auto event = Policy::event(copy, kAppSession, 1, std::nullopt, platform::systemClock());
    expectSafe(event, r.message);
    EXPECT_EQ(event.sessionID, kAppSession);
    for (const auto& [key, value] : event.fields) {
      EXPECT_EQ(value.find('\xFF'), std::string::npos) << key;
      EXPECT_EQ(key.find('\xFF'), std::string::npos) << key;
    }
  }
  EXPECT_EQ(Policy::judge("dictatedText", "hi " + bad).refusal, Refusal::textNeedsRedaction);
  EXPECT_EQ(Policy::judge("phase", bad).refusal, Refusal::valueOutsideTables);
}

TEST(HistoryPolicyBadInput, HugeValues) {
  const std::string huge(1 << 20, 'a');
  EXPECT_EQ(Policy::judge("dictatedText", huge).refusal, Refusal::textTooLong);
  EXPECT_EQ(Policy::judge("phase", huge).refusal, Refusal::valueTooLong);
  EXPECT_EQ(Policy::judge("detail", huge).refusal, Refusal::valueTooLong);
  EXPECT_EQ(Policy::judge(huge, "1").refusal, Refusal::unknownKey);

  // A message far beyond the parsed prefix: what lies past it is not read.
  const std::string message = "[MouseHold] " + std::string(9'000, ' ') + "phase=armed";
  const auto event = Policy::event(record("MouseHold", message), kAppSession, 1, std::nullopt, platform::systemClock());
  EXPECT_FALSE(event.fields.contains("phase"));
  EXPECT_EQ(event.omittedFields, 0);
  expectSafe(event, "long message");

  const auto flooded = Policy::event(record("MouseHold", "[MouseHold] phase=" + huge, {{"dictatedText", huge}}),
                                     kAppSession, 1, std::nullopt, platform::systemClock());
  EXPECT_EQ(flooded.fields.size(), 1u);  // the writer alone
  EXPECT_EQ(flooded.omittedFields, 2);
  expectSafe(flooded, "huge values");
}

TEST(HistoryPolicyBadInput, NestedJsonInText) {
  struct Case {
    std::string text;
    std::optional<Refusal> refusal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,null]})", std::nullopt},
      {std::string(R"({"a":{"password":")") + kSecret + R"("}})", Refusal::textNeedsRedaction},
      {std::string(R"(said {"b":{"token":")") + kSecret + R"("}} then)", Refusal::textNeedsRedaction},
      {std::string(R"({"note":"{\"secret\":\")") + kSecret + R"(\"}"})", Refusal::textNeedsRedaction},
      // Nesting beyond the depth limit is redacted, so the text is refused.
      {std::string(1'000, '[') + std::string(1'000, ']'), Refusal::textNeedsRedaction},
      {std::string(2'000, '{'), Refusal::textNeedsRedaction},
      // Already redacted JSON is kept as it is.
      {R"({"a":1,"password":"[REDACTED]"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::judge("documentText", c.text).refusal, c.refusal) << c.text.substr(0, 60);
    const auto event =
        Policy::event(record("TextContent", "[TextContent]", {{"documentText", c.text}}), kAppSession, 1, std::nullopt, platform::systemClock());
    expectSafe(event, c.text.substr(0, 60));
  }
}

TEST(HistoryPolicyBadInput, KeysThatDifferOnlyInCase) {
  const auto event = Policy::event(
      record("MouseHold", "[MouseHold] PHASE=armed",
             {{"Phase", "armed"}, {"phase", "armed"}, {"DurationMs", "5"}, {"Token", kSecret}, {"TOKEN", kSecret}}),
      kAppSession, 1, std::nullopt, platform::systemClock());
  EXPECT_EQ(event.fields, (std::map<std::string, std::string>{{"phase", "armed"}, {"writerID", kAppSession}}));
  EXPECT_EQ(event.omittedFields, 1 + 4);
  expectSafe(event, "case");

  // In JSON text every spelling of a sensitive key is redacted.
  const std::string document = std::string(R"({"Password":")") + kSecret + R"(","PASSWORD":")" + kSecret +
                               R"(","passWord":")" + kSecret + R"("})";
  EXPECT_EQ(Policy::judge("documentText", document).refusal, Refusal::textNeedsRedaction);
}

}  // namespace
}  // namespace rz
