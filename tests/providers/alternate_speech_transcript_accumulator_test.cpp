// The alternate provider's accumulated transcript, event by event, in both
// streaming modes and across a live repair that replays the session.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechTranscriptAccumulator.h"

namespace rz {
namespace {

using Mode = AlternateSpeechStreamingConfiguration::Mode;

struct Step {
  std::string event;  // JSON, or "replay" / "continue" for a repair
  std::string transcript;
  bool accepted = false;
  bool emptyIgnored = false;
};

TEST(AlternateSpeechTranscriptAccumulatorTest, EventsBuildTheTranscript) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"manual finals append with one space",
       Mode::manual,
       {{R"({"type":"transcript","is_final":false,"text":"draft"})", ""},
        {R"({"type":"transcript","is_final":true,"text":"hello"})", "hello"},
        {R"({"type":"transcript","is_final":true,"text":"world"})", "hello world"},
        {R"({"type":"transcript","is_final":true,"text":" again"})", "hello world again"},
        {R"({"type":"turn.update","transcript":"ignored"})", "hello world again"}}},
      {"turns show the open turn after the completed ones",
       Mode::automaticTurns,
       {{R"({"type":"turn.start"})", ""},
        {R"({"type":"turn.update","transcript":"good"})", "good"},
        {R"({"type":"turn.eager_end","transcript":"good morning"})", "good morning"},
        {R"({"type":"turn.end","transcript":"good morning"})", "good morning", true},
        {R"({"type":"turn.end","transcript":"good morning"})", "good morning"},
        {R"({"type":"turn.update","transcript":"how are"})", "good morning how are"},
        {R"({"type":"turn.end","transcript":""})", "good morning", false, true},
        {R"({"type":"turn.resume"})", "good morning"},
        {R"({"type":"turn.end"})", "good morning", false, true},
        {R"({"type":"transcript","is_final":true,"text":"ignored"})", "good morning"}}},
      {"a replayed session keeps what was shown until it catches up",
       Mode::automaticTurns,
       {{R"({"type":"turn.update","transcript":"one two three"})", "one two three"},
        {"replay", "one two three"},
        {R"({"type":"turn.update","transcript":"one two"})", "one two three"},
        {R"({"type":"turn.update","transcript":"one two three four"})", "one two three four"},
        {R"({"type":"turn.end","transcript":"one two three four"})", "one two three four", true}}},
      {"a repair without replay goes on after the shown text",
       Mode::automaticTurns,
       {{R"({"type":"turn.update","transcript":"one two"})", "one two"},
        {"continue", "one two"},
        {R"({"type":"turn.update","transcript":"three"})", "one two three"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlternateSpeechTranscriptAccumulator accumulator;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.event);
      if (step.event == "replay" || step.event == "continue") {
        accumulator.beginReplacementGeneration(step.event == "replay");
        EXPECT_EQ(accumulator.hasUnresolvedReplacementContinuity(), step.event == "replay");
        EXPECT_EQ(accumulator.transcript(), step.transcript);
        continue;
      }
      const auto observation = accumulator.consume(AlternateSpeechSTTEvent::decode(step.event), c.mode);
      EXPECT_EQ(accumulator.transcript(), step.transcript);
      EXPECT_EQ(observation.completedTurnAccepted, step.accepted);
      EXPECT_EQ(observation.emptyCompletedTurnIgnored, step.emptyIgnored);
      EXPECT_EQ(observation.characterCount, static_cast<int64_t>(step.transcript.size()));
    }
    EXPECT_FALSE(accumulator.hasUnresolvedReplacementContinuity());
  }
}

}  // namespace
}  // namespace rz
