// The bubble configuration record: validity with its reasons, the JSON form
// and its refusals, equality, and the start-up record's log line.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <nlohmann/json.hpp>

#include "foundation/captured_diagnostics.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {
namespace {

using Configuration = DevelopmentStreamingBubbleLabConfiguration;

// The defaults and the start record are separate starting points, and both have to pass the
// validity rule.
TEST(BubbleConfiguration, DefaultsAndTheStartRecordAreValid) {
  const Configuration defaults;
  EXPECT_TRUE(defaults.isValid());
  EXPECT_EQ(defaults.invalidReason(), std::nullopt);
  const auto start = Configuration::startConfiguration();
  EXPECT_TRUE(start.isValid());
  EXPECT_EQ(start.transcriptPresentationStyle, DevelopmentTranscriptPresentationStyle::fixedLargeOpening);
  // Putting the adaptive style into a copy of the start record must give exactly the defaults. A
  // new default that is not carried over to the start record, or a second difference between them,
  // fails here.
  Configuration same = start;
  same.transcriptPresentationStyle = DevelopmentTranscriptPresentationStyle::adaptive;
  EXPECT_EQ(same, defaults) << "the start record differs only in its presentation style";
}

// Each case changes a fresh default record, so the reason can only come from the fields that the
// case sets.
TEST(BubbleConfiguration, EachRefusedValueNamesItsField) {
  struct Case {
    std::function<void(Configuration&)> change;
    std::string reason;  // empty: still valid
  };
  // The reason shows the value in its field's own form: a floating-point 45 reads 45.0, an integer
  // 30 stays 30, and text is quoted. Closeness does not help, since 0.2500001 is refused, and a
  // NaN is refused too, as it compares equal to no allowed value.
  const std::vector<Case> cases = {
      {[](Configuration& c) { c.activationControlDistance = 45; }, "activationControlDistance 45.0 is not an allowed value"},
      {[](Configuration& c) { c.glassStyle = DevelopmentGlassStyle::clear; }, "glassStyle clear is not an allowed value"},
      {[](Configuration& c) { c.glassStrengthPercent = 30; }, "glassStrengthPercent 30 is not an allowed value"},
      {[](Configuration& c) { c.transcriptFontSize = 30; }, "transcriptFontSize 30 is not an allowed value"},
      {[](Configuration& c) { c.transcriptLineWidth = 250; }, "transcriptLineWidth 250 is not an allowed value"},
      {[](Configuration& c) { c.transcriptLineHeightPercent = 160; },
       "transcriptLineHeightPercent 160 is not an allowed value"},
      {[](Configuration& c) { c.transcriptActiveLineCount = 5; }, "transcriptActiveLineCount 5 is not an allowed value"},
      {[](Configuration& c) { c.transcriptMinimumWordDisplayMilliseconds = 75; },
       "transcriptMinimumWordDisplayMilliseconds 75 is not an allowed value"},
      {[](Configuration& c) { c.voiceActivityThreshold = 0.2; }, "voiceActivityThreshold 0.2 is not an allowed value"},
      {[](Configuration& c) { c.voiceActivityThreshold = 0.2500001; },
       "voiceActivityThreshold 0.2500001 is not an allowed value"},
      {[](Configuration& c) { c.voiceActivityThreshold = std::nan(""); },
       "voiceActivityThreshold nan is not an allowed value"},
      {[](Configuration& c) { c.waveformSensitivityPercent = 350; },
       "waveformSensitivityPercent 350 is not an allowed value"},
      {[](Configuration& c) { c.trailingCaptureMilliseconds = 150; },
       "trailingCaptureMilliseconds 150 is not an allowed value"},
      {[](Configuration& c) { c.scriptedSpeed = 0.75; }, "scriptedSpeed 0.75 is not an allowed value"},
      {[](Configuration& c) { c.scriptedSpeed = 0.7; }, ""},
      {[](Configuration& c) { c.scriptedSpeed = 1.4; }, ""},
      {[](Configuration& c) { c.actionBarSize = DevelopmentActionBarSize::mini; }, ""},
      {[](Configuration& c) { c.waveformResponseMode = DevelopmentWaveformResponseMode::frequencyBands; }, ""},
      {[](Configuration& c) { c.transcriptionProvider = DevelopmentTranscriptionProvider::alternateSpeech; }, ""},
      {[](Configuration& c) { c.scenario = DevelopmentBubbleLabScenario::center; }, ""},
      {[](Configuration& c) { c.fixture = DevelopmentBubbleLabFixture::wideWords; }, ""},
      {[](Configuration& c) { c.retiredSpeechLanguage = "automatic"; }, ""},
      {[](Configuration& c) { c.retiredSpeechLanguage = "en"; }, "retiredSpeechLanguage \"en\" is not a supported code"},
      {[](Configuration& c) { c.retiredSpeechLanguage = "Eng"; }, "retiredSpeechLanguage \"Eng\" is not a supported code"},
      {[](Configuration& c) { c.retiredSpeechLanguage = ""; }, "retiredSpeechLanguage \"\" is not a supported code"},
      {[](Configuration& c) {
         // The language is set first, yet the speed is the reason reported. The order of the
         // checks decides, not the order of assignment, and the speed is checked before the
         // language.
         c.retiredSpeechLanguage = "en";
         c.scriptedSpeed = 9;
       },
       "scriptedSpeed 9.0 is not an allowed value"},
      // Two faults: the first one in the rule's order is the reason.
      {[](Configuration& c) {
         c.scriptedSpeed = 9;
         c.glassStrengthPercent = 100;
       },
       "glassStrengthPercent 100 is not an allowed value"},
  };
  for (const auto& c : cases) {
    Configuration record;
    c.change(record);
    EXPECT_EQ(record.isValid(), c.reason.empty()) << c.reason;
    // A valid record has no reason, which becomes the empty text used by the cases that stay
    // valid. The validity flag and the reason must therefore agree in every case.
    EXPECT_EQ(record.invalidReason().value_or(""), c.reason);
  }
}

// The text is checked twice: parsed on its own for its member count and raw values, then decoded
// and compared as a whole. A matching error in writing and reading would pass the second check but
// can fail the first.
TEST(BubbleConfiguration, JSONRoundTripHasEveryMember) {
  Configuration record;
  record.placement = DevelopmentBubblePlacement::southwest;
  record.retiredSpeechLanguage = "automatic";
  record.scriptedSpeed = 1.25;
  record.voiceActivityThreshold = 0.3;
  const auto text = record.json();
  const auto object = nlohmann::json::parse(text);
  // The count is exact, so a member added to or dropped from the JSON form has to be changed here
  // too.
  EXPECT_EQ(object.size(), 25u);
  // Enumerations are written as their short raw values, so southwest becomes sw. Changing a raw
  // value would make records already stored unreadable.
  EXPECT_EQ(object["placement"], "sw");
  EXPECT_EQ(object["transcriptFontSize"], 20);
  EXPECT_EQ(object["retiredSpeechNoVerbatim"], true);
  EXPECT_EQ(Configuration::decode(text), record);
  EXPECT_EQ(Configuration::decode(Configuration().json()), Configuration());

  // A difference in one field is enough to make two records unequal.
  Configuration other = record;
  other.scriptedSpeed = 1;
  EXPECT_NE(other, record);
  EXPECT_EQ(readingRail(DevelopmentTranscriptCompletedLineAlignment::left), DevelopmentTranscriptReadingRail::left);
  // Three alignments share two rails, and center goes with right.
  EXPECT_EQ(readingRail(DevelopmentTranscriptCompletedLineAlignment::center), DevelopmentTranscriptReadingRail::right);
  EXPECT_EQ(readingRail(DevelopmentTranscriptCompletedLineAlignment::right), DevelopmentTranscriptReadingRail::right);
}

TEST(BubbleConfiguration, BadJSONIsRefusedWithTheFirstFailure) {
  // Every altered text starts from this complete record and differs in one key, so the failure
  // reported must be about that key.
  const auto good = nlohmann::json::parse(Configuration().json());
  // Both helpers change a copy, so the good record stays whole for the next case.
  auto with = [&](const char* key, nlohmann::json value) {
    auto object = good;
    object[key] = std::move(value);
    return object.dump();
  };
  auto without = [&](const char* key) {
    auto object = good;
    object.erase(key);
    return object.dump();
  };
  // Each pair holds a text and its expected failure. Whole values in floating-point form, such as
  // 1e12, are not integers, while 9007199254740993 is an integer too large for its field. 1e400
  // exceeds the range of a double, so the parser already refuses the text. Raw values are
  // case-sensitive: Regular is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "malformed JSON"},
      {"[1, 2]", "not a JSON object"},
      {"{\"placement\": \"auto\"", "malformed JSON"},
      {without("transcriptLineWidth"), "transcriptLineWidth: missing"},
      {without("placement"), "placement: missing"},
      {with("glassStrengthPercent", nullptr), "glassStrengthPercent: null"},
      {with("glassStrengthPercent", "20"), "glassStrengthPercent: not an integer"},
      {with("transcriptFontSize", 20.5), "transcriptFontSize: not an integer"},
      {with("transcriptFontSize", 1e12), "transcriptFontSize: not an integer"},
      {with("transcriptFontSize", 9007199254740993ll), "transcriptFontSize: out of range"},
      {with("scriptedSpeed", "fast"), "scriptedSpeed: not a number"},
      {with("retiredSpeechNoVerbatim", 1), "retiredSpeechNoVerbatim: not a Boolean"},
      {with("placement", "north"), "placement: corrupted data (not one of its raw values)"},
      {with("glassStyle", "Regular"), "glassStyle: corrupted data (not one of its raw values)"},
      {with("retiredSpeechLanguage", "en"), "Unsupported retired speech language code"},
      {with("retiredSpeechLanguage", "Eng"), "Unsupported retired speech language code"},
      {with("retiredSpeechLanguage", 7), "retiredSpeechLanguage: not a string"},
      {R"({"placement": 1e400})", "malformed JSON"},
  };
  for (const auto& [text, reason] : cases) {
    std::string failure;
    // Decoding returns no record on failure and puts the reason in the string passed by pointer.
    // The string is new for each case, so an old reason cannot be mistaken for this one.
    EXPECT_FALSE(Configuration::decode(text, &failure)) << text;
    EXPECT_EQ(failure, reason) << text;
  }

  // Unknown keys are ignored; a record that reads need not be valid.
  auto extra = good;
  extra["futureSetting"] = {1, 2, 3};
  // A size of 30 is a proper integer, so it decodes, though the validity rule refuses it. Decoding
  // checks form only, and a caller that needs allowed values must also ask isValid.
  extra["transcriptFontSize"] = 30;
  auto read = Configuration::decode(extra.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->transcriptFontSize, 30);
  EXPECT_FALSE(read->isValid());
  EXPECT_TRUE(Configuration::decode(with("retiredSpeechLanguage", "automatic")));
  // Integral numbers read where numbers are asked.
  EXPECT_EQ(Configuration::decode(with("activationControlDistance", 35))->activationControlDistance, 35.0);
}

TEST(BubbleConfiguration, TheStartUpSelectionIsLogged) {
  // The capture has to exist before the selections are recorded, or their lines would be missed.
  test::CapturedDiagnostics diagnostics;
  const auto start = Configuration::startConfiguration();
  // The call returns the configuration it was given, so logging does not alter the selection.
  EXPECT_EQ(DevelopmentStreamingBubbleLabStore::recordSelection(start, "disabled"), start);
  EXPECT_EQ(DevelopmentStreamingBubbleLabStore::recordSelection(Configuration(), "manual"), Configuration());
  // Two calls give two lines in call order. The result comes from the record's presentation style,
  // and the reason is the second argument as passed.
  EXPECT_EQ(diagnostics.messages("[DevelopmentTranscriptPresentation]"),
            (std::vector<std::string>{
                "[DevelopmentTranscriptPresentation] phase=loaded result=fixedLargeOpening reason=disabled",
                "[DevelopmentTranscriptPresentation] phase=loaded result=adaptive reason=manual"}));
}

}  // namespace
}  // namespace rz
