// The alternate provider's events and transcript: which messages decode,
// how a turn's text joins the completed text, what a replayed transcript
// adds after a live repair, and the accumulator event by event in both
// streaming modes.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechTranscriptAccumulator.h"

namespace rz {
namespace {

using Mode = AlternateSpeechStreamingConfiguration::Mode;

// Leaves every optional field unset, so comparing with a decoded event also checks that nothing
// else was filled in.
AlternateSpeechSTTEvent typed(const std::string& type) {
  AlternateSpeechSTTEvent event;
  event.type = type;
  return event;
}

TEST(AlternateSpeechEventDecodingTest, TypeIsRequiredNullIsAbsentWrongTypesFailUnknownKeysAreIgnored) {
  // Each field has a value different from the others of its kind, so two keys read into each
  // other's fields would show. The JSON gives one confidence as the integer 1, which must be taken
  // as 1.0.
  AlternateSpeechSTTEvent full = typed("turn.update");
  full.requestID = "r";
  full.isFinal = false;
  full.text = "t";
  full.transcript = "tr";
  full.message = "m";
  full.errorCode = "e";
  full.statusCode = 500;
  full.activeTurnLikelihood = 0.5;
  full.continuationConfidence = 1.0;
  full.endOfTurnConfidence = 0.25;
  full.turnEndConfidence = 0.75;
  AlternateSpeechSTTEvent largestStatus = typed("error");
  // The largest signed 64-bit value has to decode exactly, which fails if the number goes through
  // a double. One more than this is among the malformed rows.
  largestStatus.statusCode = 9223372036854775807;
  AlternateSpeechSTTEvent negativeStatus = typed("error");
  negativeStatus.statusCode = -1;
  AlternateSpeechSTTEvent finalText = typed("transcript");
  finalText.isFinal = true;
  finalText.text = "Café ☕";

  // Exactly one of two outcomes is expected: the complete event, or the malformed-event error when
  // `decoded` is empty.
  struct Case {
    std::string json;
    std::optional<AlternateSpeechSTTEvent> decoded;  // none: malformed
  };
  // The numeric rules differ by field: a confidence accepts an integer, but a status code accepts
  // neither 503.5 nor the string "503".
  const std::vector<Case> cases = {
      {R"({"type":"turn.update","request_id":"r","is_final":false,"text":"t","transcript":"tr","message":"m",)"
       R"("error_code":"e","status_code":500,"active_turn_likelihood":0.5,"continuation_confidence":1,)"
       R"("end_of_turn_confidence":0.25,"turn_end_confidence":0.75})",
       full},
      {R"({"type":"transcript","is_final":true,"text":"Café ☕"})", finalText},
      {R"({"type":"error","status_code":9223372036854775807})", largestStatus},
      {R"({"type":"error","status_code":-1})", negativeStatus},
      // Every optional key given as null is absent.
      {R"({"type":"done","request_id":null,"is_final":null,"text":null,"transcript":null,"message":null,)"
       R"("error_code":null,"status_code":null,"active_turn_likelihood":null,"continuation_confidence":null,)"
       R"("end_of_turn_confidence":null,"turn_end_confidence":null})",
       typed("done")},
      // Unknown keys, and keys in another case, are ignored.
      {R"({"type":"someday.new","Text":7,"TYPE":"x","extra":{"a":[1,2]}})", typed("someday.new")},
      {R"({"type":""})", typed("")},
      // The type is required, as a string.
      {R"({"text":"no type"})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"type":7})", std::nullopt},
      {R"({"Type":"done"})", std::nullopt},
      // A known key with a value of the wrong type fails the whole event.
      {R"({"type":"transcript","is_final":"true"})", std::nullopt},
      {R"({"type":"transcript","is_final":1})", std::nullopt},
      {R"({"type":"transcript","text":5})", std::nullopt},
      {R"({"type":"turn.end","transcript":["a"]})", std::nullopt},
      {R"({"type":"connected","request_id":12})", std::nullopt},
      {R"({"type":"error","status_code":"503"})", std::nullopt},
      {R"({"type":"error","status_code":503.5})", std::nullopt},
      // A status beyond a signed 64-bit integer is not read as some other number.
      {R"({"type":"error","status_code":9223372036854775808})", std::nullopt},
      {R"({"type":"error","status_code":18446744073709551615})", std::nullopt},
      {R"({"type":"error","error_code":false})", std::nullopt},
      {R"({"type":"turn.update","end_of_turn_confidence":"high"})", std::nullopt},
      // One JSON object of valid UTF-8, nothing else.
      {"not json", std::nullopt},
      {R"(["type","done"])", std::nullopt},
      {R"("done")", std::nullopt},
      {R"({"type":"done"} {"type":"done"})", std::nullopt},
      {"{\"type\":\"transcript\",\"text\":\"\xff\xfe\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    if (c.decoded) {
      // Compares the whole event, so a field set by mistake fails the row just as a wrong value
      // does.
      EXPECT_EQ(AlternateSpeechSTTEvent::decode(c.json), *c.decoded);
      continue;
    }
    // Caught by hand so that both the case and the text of the error can be checked. An exception
    // of another type is not caught here and fails the test.
    try {
      AlternateSpeechSTTEvent::decode(c.json);
      // Reached only when decode() returned, which a malformed row must not allow.
      ADD_FAILURE() << "decoded";
    } catch (const AlternateSpeechProtocolError& error) {
      EXPECT_EQ(error.errorCase(), AlternateSpeechProtocolError::Case::malformedEvent);
      EXPECT_STREQ(error.what(), "AlternateSpeech returned an unreadable transcription event.");
    }
  }
}

TEST(AlternateSpeechTurnBoundaryTest, ATurnJoinsTheCompletedTextWithASpaceOnlyWhereOneIsMissing) {
  struct Case {
    // The completed text, the new turn, and the joined text expected from them.
    std::string completed, turn, text;
    // True only in rows where the join had to put in a space of its own.
    bool joinedBoundary;
  };
  // No space goes in when either side is empty, when white space already stands at the joint, when
  // the turn starts with closing punctuation, or when the completed text ends with an opening mark
  // or a dash. An accent written as a separate combining mark still counts as part of a letter.
  const std::vector<Case> cases = {
      {"Hello", "world", "Hello world", true},
      {"Hello", ", world", "Hello, world", false},
      {"(", "x", "(x", false},
      {"Hello ", "world", "Hello world", false},
      {"Hello", " world", "Hello world", false},
      {"Hello\n", "world", "Hello\nworld", false},
      {"Hello\u00A0", "world", "Hello\u00A0world", false},  // no-break space is white space
      {"", "world", "world", false},
      {"Hello", "", "Hello", false},
      {"Hello", "\u201D said", "Hello\u201D said", false},
      {"\u201C", "quoted", "\u201Cquoted", false},
      {"x", "%", "x%", false},
      {"see", "- no", "see - no", true},  // a dash opens only after the completed text
      {"well-", "known", "well-known", false},
      {"e\u0301", "b", "e\u0301 b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completed + "|" + c.turn);
    const auto join = AlternateSpeechTurnBoundaryInspector::join(c.completed, c.turn);
    // One expectation fills both flags of the result: in these rows a boundary is found exactly
    // when a space is inserted.
    EXPECT_EQ(join, (AlternateSpeechTurnBoundaryInspector::Join{c.text, c.joinedBoundary, c.joinedBoundary}));
  }
}

TEST(AlternateSpeechReplayMergeTest, AReplayedTranscriptOnlyAddsWhatGoesPastTheUnchangedPrefix) {
  using Merge = AlternateSpeechTranscriptReplayMerger::Merge;
  // `prefix` is the text already shown, `replacement` the text the new connection delivers for the
  // same speech.
  struct Case {
    std::string prefix, replacement;
    Merge merge;
  };
  // A merge lists the text, the part added, the overlap in characters, and whether the replay has
  // caught up with the end of the prefix. In the first row "this is a test" ends the prefix and
  // starts the replacement: 14 characters overlap and " and more" is added. A match further back,
  // such as "hello world" with 11, proves nothing about the end, so the flag stays false and the
  // text unchanged. A blank prefix counts as caught up at once.
  const std::vector<Case> cases = {
      {"Hello world this is a test", "this is a test and more",
       {"Hello world this is a test and more", " and more", 14, true}},
      {"I like cats", "CATS and dogs", {"I like cats and dogs", " and dogs", 4, true}},
      {"I like cats", "catsup is red", {"I like cats", "", 0, false}},
      {"Hello world. Second sentence", "hello world", {"Hello world. Second sentence", "", 11, false}},
      {"", "hello", {"hello", "hello", 0, true}},
      {"  ", "hello", {"  hello", "hello", 0, true}},
      {"Hello world", "ld", {"Hello world", "", 0, false}},
      {"Hello world", "d", {"Hello world", "", 0, false}},
      {"Hello world", "o w", {"Hello world", "", 0, false}},  // inside words only
      // The whole replacement overlapping counts, with nothing after it.
      {"one two three", "three", {"one two three", "", 5, true}},
      // A contained match inside a word is skipped; a later whole-word one counts.
      {"category cat dog", "cat", {"category cat dog", "", 3, false}},
      {"concatenate", "cat", {"concatenate", "", 0, false}},
      // Case is folded without a locale, and characters are counted as the user sees them.
      {"Straße café", "CAFÉ au lait", {"Straße café au lait", " au lait", 4, true}},
      {"x e\u0301t\u00E9", "e\u0301t\u00E9 plus", {"x e\u0301t\u00E9 plus", " plus", 3, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + "|" + c.replacement);
    EXPECT_EQ(AlternateSpeechTranscriptReplayMerger::merge(c.prefix, c.replacement), c.merge);
  }
}

// One event and the state expected right after it. The defaults describe an event that completes
// no turn and inserts no space, so a row spells out only what differs.
struct Step {
  std::string event;  // JSON, or "replay" / "continue" for a repair
  // The full transcript shown after the step, not just what the step added.
  std::string transcript;
  // True while a replay has not yet reached the end of the text that was shown before the repair.
  bool unresolved = false;
  // Set only for a turn.end whose text really joined the completed turns.
  bool accepted = false;
  // What the turn contributed. After a replay this is only the new part: "two three four" over
  // "one two three" yields " four".
  std::optional<std::string> acceptedText = std::nullopt;
  // Expected when an open turn ends with blank or absent text; a turn.end that finds no open turn
  // does not set it.
  bool emptyIgnored = false;
  // Checked against two observation fields, the suspected boundary and the inserted space.
  bool joined = false;
};

// The steps of a case depend on each other, as one accumulator takes them all in order. A wrong
// result early in a case can therefore make later steps fail too.
TEST(AlternateSpeechTranscriptAccumulatorTest, EventsBuildTheTranscriptInBothModesAndAcrossRepairs) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<Step> steps;
  };
  // In turn mode an update opens a turn even without turn.start, and each update replaces the open
  // text instead of adding to it. An eager end only changes what is shown; turn.end completes the
  // turn, and a second one such as "late" finds nothing open and is ignored. Manual mode adds
  // final texts without a space, hence "Helloworld". During a replay the shown text never shrinks:
  // "one two" leaves "one two three" standing, and "two three four" then extends it by " four".
  const std::vector<Case> cases = {
      {"manual finals are appended exactly as received; non-finals change nothing",
       Mode::manual,
       {{R"({"type":"transcript","is_final":false,"text":"draft"})", ""},
        {R"({"type":"transcript","text":"no final flag"})", ""},
        {R"({"type":"transcript","is_final":true})", ""},
        {R"({"type":"transcript","is_final":true,"text":"Hello"})", "Hello"},
        {R"({"type":"transcript","is_final":true,"text":"world"})", "Helloworld"},
        {R"({"type":"transcript","is_final":true,"text":" again"})", "Helloworld again"},
        {R"({"type":"transcript","is_final":true,"text":"."})", "Helloworld again."},
        {R"({"type":"turn.update","transcript":"ignored"})", "Helloworld again."}}},
      {"a provider that sends its own spaces is unchanged",
       Mode::manual,
       {{R"({"type":"transcript","is_final":true,"text":"Hello"})", "Hello"},
        {R"({"type":"transcript","is_final":true,"text":" world"})", "Hello world"}}},
      {"manual replay: the new connection's finals only add what goes past the shown text",
       Mode::manual,
       {{R"({"type":"transcript","is_final":true,"text":"hello there"})", "hello there"},
        {"replay", "hello there", true},
        {R"({"type":"transcript","is_final":true,"text":"hello"})", "hello there", true},
        {R"({"type":"transcript","is_final":true,"text":" there"})", "hello there"},
        {R"({"type":"transcript","is_final":true,"text":" general kenobi"})", "hello there general kenobi"}}},
      {"turns show the open turn after the completed ones",
       Mode::automaticTurns,
       {{R"({"type":"turn.start"})", ""},
        {R"({"type":"turn.update","transcript":"good"})", "good"},
        {R"({"type":"turn.eager_end","transcript":"good morning"})", "good morning"},
        {R"({"type":"turn.end","transcript":"good morning"})", "good morning", false, true, "good morning"},
        {R"({"type":"turn.end","transcript":"late"})", "good morning"},
        {R"({"type":"turn.update","transcript":"how are"})", "good morning how are", false, false, std::nullopt,
         false, true},
        {R"({"type":"turn.start"})", "good morning"},
        {R"({"type":"turn.update"})", "good morning"},
        {R"({"type":"turn.resume"})", "good morning"},
        {R"({"type":"turn.end","transcript":" you"})", "good morning you", false, true, " you"},
        {R"({"type":"transcript","is_final":true,"text":"ignored"})", "good morning you"},
        {R"({"type":"someday.new","transcript":"ignored"})", "good morning you"}}},
      {"an end whose text is blank shows the completed turns",
       Mode::automaticTurns,
       {{R"({"type":"turn.start"})", ""},
        {R"({"type":"turn.update","transcript":"hello"})", "hello"},
        {R"({"type":"turn.end","transcript":"  "})", "", false, false, std::nullopt, true},
        {R"({"type":"turn.resume"})", ""},
        {R"({"type":"turn.end"})", "", false, false, std::nullopt, true}}},
      {"a replayed dictation keeps what was shown until it goes past it",
       Mode::automaticTurns,
       {{R"({"type":"turn.update","transcript":"one two three"})", "one two three"},
        {"replay", "one two three", true},
        {R"({"type":"turn.update","transcript":"one two"})", "one two three", true},
        {R"({"type":"turn.end","transcript":"one two"})", "one two three", true},
        {R"({"type":"turn.update","transcript":"two three four"})", "one two three four"},
        {R"({"type":"turn.end","transcript":"two three four"})", "one two three four", false, true, " four"},
        {R"({"type":"turn.update","transcript":"five"})", "one two three four five", false, false, std::nullopt,
         false, true}}},
      {"a replay that says something unrelated shows nothing of it",
       Mode::automaticTurns,
       {{R"({"type":"turn.update","transcript":"alpha beta"})", "alpha beta"},
        {"replay", "alpha beta", true},
        {R"({"type":"turn.update","transcript":"gamma"})", "alpha beta", true},
        {R"({"type":"turn.end","transcript":"gamma"})", "alpha beta", true}}},
      {"a repair without replay goes on after the shown text",
       Mode::automaticTurns,
       {{R"({"type":"turn.update","transcript":"one two"})", "one two"},
        {"continue", "one two"},
        {R"({"type":"turn.end","transcript":"three"})", "one two"},
        {R"({"type":"turn.update","transcript":"three"})", "one two three", false, false, std::nullopt, false, true}}},
      {"a replay over a blank transcript has nothing to prove",
       Mode::automaticTurns,
       {{"replay", ""},
        {R"({"type":"turn.update","transcript":"hello"})", "hello"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so a repair or an open turn does not leak into the next one.
    AlternateSpeechTranscriptAccumulator accumulator;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.event);
      if (step.event == "replay" || step.event == "continue") {
        // True announces that the new connection repeats the dictation, so its text has to be
        // matched against what is shown; false lets new turns follow directly.
        accumulator.beginReplacementGeneration(step.event == "replay");
        EXPECT_EQ(accumulator.hasUnresolvedReplacementContinuity(), step.unresolved);
        EXPECT_EQ(accumulator.transcript(), step.transcript);
        // A repair turns all the shown text into completed text, including a turn that was still
        // open. "one two three" comes from an update alone, yet counts as completed from here on.
        EXPECT_EQ(accumulator.completedTurns(), step.transcript);
        EXPECT_FALSE(accumulator.activeTurnStarted());
        // A repair is not a provider event: there is no JSON to decode and no observation to
        // check.
        continue;
      }
      // Read before consume() changes the transcript, for comparison with the previous count in
      // the observation.
      const int64_t before = static_cast<int64_t>(accumulator.transcript().size());
      const auto event = AlternateSpeechSTTEvent::decode(step.event);
      // The mode goes in with every event and decides which types count: manual mode ignores turn
      // events, and turn mode ignores `transcript` events.
      const auto observation = accumulator.consume(event, c.mode);
      EXPECT_EQ(accumulator.transcript(), step.transcript);
      EXPECT_EQ(accumulator.hasUnresolvedReplacementContinuity(), step.unresolved);
      EXPECT_EQ(observation.eventType, event.type);
      EXPECT_EQ(observation.completedTurnAccepted, step.accepted);
      // Compares optionals, so a turn that was not accepted must have no text at all, which is not
      // the same as an empty one.
      EXPECT_EQ(observation.acceptedTurnTranscript, step.acceptedText);
      EXPECT_EQ(observation.emptyCompletedTurnIgnored, step.emptyIgnored);
      EXPECT_EQ(observation.suspectedJoinedTurnBoundary, step.joined);
      EXPECT_EQ(observation.turnBoundarySpaceInserted, step.joined);
      // The fixtures are ASCII: characters are bytes here.
      EXPECT_EQ(observation.previousCharacterCount, before);
      EXPECT_EQ(observation.characterCount, static_cast<int64_t>(step.transcript.size()));
    }
  }
}

// The accents and the em space are escapes inside raw strings, so the JSON decoder turns them into
// characters, not the C++ compiler.
TEST(AlternateSpeechTranscriptAccumulatorTest, CountsAreUserPerceivedCharactersAndWhiteSpaceSeparatedWords) {
  AlternateSpeechTranscriptAccumulator accumulator;
  // Its result is not needed; the event sets the transcript that the next observation reports as
  // the previous one.
  accumulator.consume(AlternateSpeechSTTEvent::decode(R"({"type":"turn.update","transcript":"👍🏽 e\u0301te\u0301"})"),
                      Mode::automaticTurns);
  const auto observation = accumulator.consume(
      AlternateSpeechSTTEvent::decode(R"({"type":"turn.update","transcript":"👍🏽 e\u0301te\u0301\u2003deux\n3"})"),
      Mode::automaticTurns);
  EXPECT_EQ(observation.previousCharacterCount, 5);
  EXPECT_EQ(observation.previousWordCount, 2);
  // The five from before, the em space, the four letters of "deux", the line break and "3": 5 + 1
  // + 4 + 1 + 1 = 12.
  EXPECT_EQ(observation.characterCount, 12);
  // The em space and the line break separate words just as a plain space does, which gives the
  // emoji, the accented word, "deux" and "3".
  EXPECT_EQ(observation.wordCount, 4);
  EXPECT_EQ(observation.eventCharacterCount, 12);
  // Turn mode does not add this event to the transcript, but its own text is still measured: 2 for
  // "ab", where "abcdef" would give 6.
  const auto manual = accumulator.consume(
      AlternateSpeechSTTEvent::decode(R"({"type":"transcript","is_final":true,"text":"ab","transcript":"abcdef"})"),
      Mode::automaticTurns);
  EXPECT_EQ(manual.eventCharacterCount, 2) << "the text is counted before the transcript";
}

}  // namespace
}  // namespace rz
