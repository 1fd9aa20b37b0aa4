// The listening indicators' policies (level buckets, amplified levels,
// heartbeat scales and shadow, balanced pulse frames, glyph metrics) and the
// bubble lab state's JSON form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ui/bubble/DevelopmentBubbleViews.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabState.h"
#include "ui/bubble/DevelopmentTranscriptLayout.h"

namespace rz {
namespace {

using Bucket = DevelopmentAudioLevelResponse::Bucket;
using Strength = DevelopmentListeningHeartbeatStrength;
// NaN compares unequal to everything, itself included, so it serves here as an input and the
// expected results are ordinary numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each threshold is probed from both sides: 0.1199 is still quiet while 0.12 is already low, so
// the lower bounds 0.12, 0.35 and 0.7 are inclusive. Finite levels outside 0 to 1 fall into the
// nearest end bucket, but infinity reads as quiet like NaN and not as high, so a plain clamp would
// not be enough.
TEST(AudioLevelResponse, LevelsToBucketsAndAmplifiedLevels) {
  const std::vector<std::pair<double, Bucket>> buckets = {
      {0, Bucket::quiet},     {0.1199, Bucket::quiet}, {0.12, Bucket::low},    {0.3499, Bucket::low},
      {0.35, Bucket::medium}, {0.6999, Bucket::medium}, {0.7, Bucket::high},   {1, Bucket::high},
      {7, Bucket::high},      {-0.5, Bucket::quiet},   {kNaN, Bucket::quiet}, {kInf, Bucket::quiet}};
  for (const auto& [level, bucket] : buckets) EXPECT_EQ(DevelopmentAudioLevelResponse::bucket(level), bucket) << level;

  struct Case {
    double level;
    int percent;
    double amplified;
  };
  // The result is the level times percent over 100, held to 0 to 1: 0.05 at 400 gives 0.2, while
  // 0.5 at 350 would be 1.75 and stops at 1. Non-finite levels give 0, so infinity does not end up
  // at full level.
  const std::vector<Case> cases = {{0.05, 400, 0.2}, {0.3, 400, 1.0}, {0.5, 350, 1.0}, {0.5, 25, 0.125},
                                   {kNaN, 400, 0},   {-1, 800, 0},    {kInf, 100, 0},  {2, 100, 1},
                                   {0.1, 800, 0.8}};
  for (const auto& c : cases) {
    EXPECT_NEAR(DevelopmentAudioLevelResponse::amplifiedLevel(c.level, c.percent), c.amplified, 1e-12)
        << c.level << " at " << c.percent;
  }
  // The two steps chained: 0.05 alone is quiet, but amplified to 0.2 it lies between 0.12 and 0.35
  // and becomes low.
  EXPECT_EQ(DevelopmentAudioLevelResponse::bucket(DevelopmentAudioLevelResponse::amplifiedLevel(0.05, 400)), Bucket::low);
  EXPECT_STREQ(DevelopmentAudioLevelResponse::rawText(Bucket::medium), "medium");
  EXPECT_EQ(DevelopmentAudioLevelResponse::bucketFromRawValue("medium"), Bucket::medium);
  // Raw values match exactly, case included; an unknown or empty text gives no bucket rather than
  // a default one.
  EXPECT_EQ(DevelopmentAudioLevelResponse::bucketFromRawValue("Medium"), std::nullopt);
  EXPECT_EQ(DevelopmentAudioLevelResponse::bucketFromRawValue(""), std::nullopt);
}

TEST(ListeningIndicators, HeartbeatScalesAndItsShadow) {
  // Five scales, resting at 1 between two peaks. The base moves the first peak and not the second:
  // 2.4 at base 10 and 3.0 at base 8 both come to 24 once multiplied by the base, while the second
  // peak stays 2.35.
  const auto dramatic10 = DevelopmentListeningHeartbeatPolicy::scales(Strength::dramatic, 10);
  EXPECT_EQ(dramatic10, (std::array<double, 5>{1, 2.4, 1, 2.35, 1}));
  EXPECT_EQ(DevelopmentListeningHeartbeatPolicy::scales(Strength::dramatic, 8),
            (std::array<double, 5>{1, 3.0, 1, 2.35, 1}));
  EXPECT_EQ(DevelopmentListeningHeartbeatPolicy::scales(Strength::gentle, 0),
            (std::array<double, 5>{1, 1.85, 1, 1.4, 1}))
      << "a base below 1 counts as 1";
  // With the last argument true there is no animation, so the result is an optional that has to be
  // tested before use.
  EXPECT_FALSE(DevelopmentListeningHeartbeatPolicy::animation(Strength::pronounced, 8, true));
  const auto beat = DevelopmentListeningHeartbeatPolicy::animation(Strength::pronounced, 8, false);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->keyPath, "transform.scale");
  EXPECT_EQ(beat->values, (std::vector<double>{1, 2.75, 1, 2.05, 1}));
  // One key time for each of the five values, from 0 to 1 as fractions of the duration. The four
  // timing functions below belong to the intervals between them, hence one fewer.
  EXPECT_EQ(beat->keyTimes, (std::vector<double>{0, 0.18, 0.38, 0.62, 1.0}));
  EXPECT_EQ(beat->duration, 0.72);
  EXPECT_EQ(beat->timingFunctions,
            (std::vector<std::string>{"easeOut", "easeInEaseOut", "easeOut", "easeInEaseOut"}));
  // The radius runs against the scale: 3 / 2.75 is 1.0909 and 3 / 2.05 is 1.4634. Radius times
  // scale therefore stays 3 at each keyframe, and the shadow does not swell with the beat.
  const auto shadow = DevelopmentListeningHeartbeatPolicy::shadowRadiusAnimation({1, 2.75, 1, 2.05, 1});
  EXPECT_EQ(shadow.keyPath, "shadowRadius");
  ASSERT_EQ(shadow.values.size(), 5u);
  EXPECT_NEAR(shadow.values[1], 1.0909090909, 1e-9);
  EXPECT_NEAR(shadow.values[3], 1.4634146341, 1e-9);
  EXPECT_EQ(shadow.values[0], 3);
}

TEST(ListeningIndicators, BalancedPulseFramesRotate) {
  using platform::Rect;
  // The frames are centred in the height of 20: a side of 8.7 gives y = (20 - 8.7) / 2 = 5.65, and
  // y values of 4.75 and 5.25 match sides of 10.5 and 9.5. Along x the gap is 7: 8.7 + 7 = 15.7,
  // then 15.7 + 10.5 + 7 = 33.2.
  const auto zero = DevelopmentBalancedPulsePolicy::frames(0, 20);
  EXPECT_NEAR(zero[0].origin.y, 5.65, 1e-12);
  EXPECT_EQ(zero[0].size.width, 8.7);
  EXPECT_NEAR(zero[1].origin.x, 15.7, 1e-12);
  EXPECT_NEAR(zero[1].origin.y, 4.75, 1e-12);
  EXPECT_NEAR(zero[2].origin.x, 33.2, 1e-12);
  EXPECT_NEAR(zero[2].origin.y, 5.25, 1e-12);
  // The phase wraps after three steps, so a caller may keep counting up.
  EXPECT_EQ(DevelopmentBalancedPulsePolicy::frames(3, 20), zero);
  const auto one = DevelopmentBalancedPulsePolicy::frames(1, 20);
  // One phase on, each size has moved one place to the left: the 10.5 of the middle frame is now
  // first and the 8.7 has gone round to the end.
  EXPECT_EQ(one[0].size.width, 10.5);
  EXPECT_EQ(one[2].size.width, 8.7);
}

TEST(ListeningIndicators, GlyphMetricsMeasurePrefixes) {
  const double cell = DevelopmentSpeechIndicatorPolicy::glyphCellWidth(20);
  // The cell is a whole number of points and, by the next check, no narrower than an m.
  EXPECT_EQ(cell, std::ceil(cell));
  EXPECT_GE(cell, DevelopmentTranscriptAppearance::measuredWidth("m", 20));
  EXPECT_EQ(DevelopmentSpeechIndicatorPolicy::loadingFragments().size(), 9u);
  const auto origins = DevelopmentSpeechIndicatorPolicy::glyphOrigins("Bem", 20);
  ASSERT_EQ(origins.size(), 3u);
  EXPECT_EQ(origins[0], 0);
  // An origin is the width of the text before it measured in one piece, not a sum of single
  // letters, which could differ where letters are kerned.
  EXPECT_NEAR(origins[2], DevelopmentTranscriptAppearance::measuredWidth("Be", 20), 1e-9);
  EXPECT_TRUE(DevelopmentSpeechIndicatorPolicy::glyphOrigins("", 20).empty());
  // The e and its combining accent (U+0301, two bytes in UTF-8) are one grapheme, so four bytes
  // give two origins. The hex escape ends before the t because t is no hex digit; a letter from a
  // to f there would be swallowed by it.
  EXPECT_EQ(DevelopmentSpeechIndicatorPolicy::glyphOrigins("e\xCC\x81t", 20).size(), 2u) << "by grapheme";
}

// Builds a fresh state on each call, so a test can alter its copy. The continuation score is left
// unset on purpose: the round trip below relies on it being absent.
DevelopmentStreamingBubbleLabState sampleState() {
  DevelopmentStreamingBubbleLabState state;
  state.phase = "listening";
  state.transcriptWordCount = 12;
  state.visibleLineCount = 2;
  state.placement = "nw";
  state.room = {10, 20, 30, 40};
  state.nativePanelVisible = true;
  state.nativeRenderRevision = 7;
  state.activeTranscriptProviders = {"speechStreamTranscribe", "appleSpeechAnalyzer"};
  state.correctionRoute = "none";
  state.latestFastTurnEvent = "none";
  state.latestGPTCorrectionStatus = "idle";
  // The first diagnostic fills its seven members, the second just two, which covers both the full
  // and the shortest JSON form.
  state.providerTrace = {{1, "partial", "live", 3, 120, "nw", "rendered"}, {2, "final"}};
  return state;
}

TEST(BubbleLabState, JSONRoundTripAndItsRefusals) {
  auto state = sampleState();
  const auto object = nlohmann::json::parse(state.json());
  EXPECT_FALSE(object.contains("latestFastContinuationScore")) << "an absent score is left out";
  EXPECT_EQ(object["providerTrace"][1].size(), 2u) << "a bare diagnostic has two members";
  // A member added to or removed from the configuration's JSON has to be matched here.
  EXPECT_EQ(object["configuration"].size(), 25u);
  EXPECT_EQ(DevelopmentStreamingBubbleLabState::decode(state.json()), state);
  // Repeats the round trip with the score present. 0.75 is exact in binary, so equality does not
  // hang on rounding.
  state.latestFastContinuationScore = 0.75;
  EXPECT_EQ(DevelopmentStreamingBubbleLabState::decode(state.json()), state);

  // Starts again from sampleState() and not from the captured state, which carries a score by now.
  // Changes from one case therefore never reach the next.
  auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    auto copy = nlohmann::json::parse(sampleState().json());
    change(copy);
    return copy.dump();
  };
  EXPECT_EQ(DevelopmentStreamingBubbleLabState::decode(with([](auto& j) { j["latestFastContinuationScore"] = nullptr; })),
            sampleState())
      << "null reads as absent";
  // The exact failure texts are part of the contract. A failure inside the configuration is
  // prefixed with its name, while one inside the room or a diagnostic names just the inner key.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {with([](auto& j) { j.erase("correctionRoute"); }), "correctionRoute: missing"},
      {with([](auto& j) { j["room"].erase("left"); }), "left: missing"},
      {with([](auto& j) { j["configuration"].erase("scriptedSpeed"); }), "configuration: scriptedSpeed: missing"},
      {with([](auto& j) { j["activeTranscriptProviders"] = {"a", 1}; }),
       "activeTranscriptProviders: not an array of strings"},
      {with([](auto& j) { j["providerTrace"][0]["count"] = "3"; }), "count: not an integer"},
      {with([](auto& j) { j["nativeRenderRevision"] = nullptr; }), "nativeRenderRevision: null"},
      {with([](auto& j) { j["room"] = nlohmann::json::array({1, 2, 3, 4}); }), "room: not an object"},
      {with([](auto& j) { j["providerTrace"].push_back("final"); }), "providerTrace: not an array of objects"},
      {with([](auto& j) { j["providerTrace"][1].erase("kind"); }), "kind: missing"},
      {with([](auto& j) { j["providerTrace"][0]["phase"] = 3; }), "phase: not a string"},
      {with([](auto& j) { j["configuration"]["retiredSpeechLanguage"] = "en"; }),
       "configuration: Unsupported retired speech language code"},
      {with([](auto& j) { j["latestFastContinuationScore"] = "0.5"; }), "latestFastContinuationScore: not a number"},
      {"[]", "not a JSON object"},
      {"{", "malformed JSON"},
  };
  // Null optional members of a diagnostic read as absent.
  EXPECT_EQ(DevelopmentStreamingBubbleLabState::decode(with([](auto& j) {
              for (const char* key : {"phase", "count", "durationMilliseconds", "placement", "result"}) {
                j["providerTrace"][1][key] = nullptr;
              }
            })),
            sampleState());
  for (const auto& [text, reason] : refused) {
    std::string failure;
    EXPECT_FALSE(DevelopmentStreamingBubbleLabState::decode(text, &failure)) << reason;
    EXPECT_EQ(failure, reason);
  }
  // A text with extra keys still decodes, to the same state as without them.
  auto extra = with([](auto& j) { j["somethingNew"] = true; });
  EXPECT_EQ(DevelopmentStreamingBubbleLabState::decode(extra), sampleState()) << "unknown keys are ignored";

  // The order of the providers counts in equality.
  auto reordered = sampleState();
  std::swap(reordered.activeTranscriptProviders[0], reordered.activeTranscriptProviders[1]);
  EXPECT_NE(reordered, sampleState());
  auto otherResult = sampleState();
  // Equality reaches into the members of each diagnostic.
  otherResult.providerTrace[0].result = "dropped";
  EXPECT_NE(otherResult, sampleState());
}

}  // namespace
}  // namespace rz
