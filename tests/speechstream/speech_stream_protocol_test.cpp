/*
 * Checks the text side of the speech stream without a connection: the names of the modes, and the
 * decoders that turn JSON frames into events, provider error metadata and handshake
 * acknowledgements. The tests share no state and run in whatever order. The decoders refuse bad
 * input in two ways, and callers depend on the difference: event and acknowledgement decoding
 * throw one fixed SpeechStreamSessionError each, while error metadata decoding returns nullopt.
 * The tables pair a frame with its expected result, so a new rule is mostly a new row.
 */
#include <gtest/gtest.h>

#include "speechstream/SpeechStreamProtocol.h"

namespace rz {
namespace {

using E = SpeechStreamSessionError;

// A mode has three separate spellings, and they must not be mixed: the raw value converts back to
// a mode, while the log and capture names are for output.
TEST(SpeechStreamModeTest, RawLogAndCaptureNames) {
  EXPECT_STREQ(rawValue(SpeechStreamMode::pushToTalk), "pushToTalk");
  EXPECT_STREQ(logName(SpeechStreamMode::pushToTalk), "PUSH_TO_TALK");
  EXPECT_STREQ(captureName(SpeechStreamMode::pushToTalk), "manual");
  EXPECT_STREQ(rawValue(SpeechStreamMode::endpointing), "endpointing");
  EXPECT_STREQ(logName(SpeechStreamMode::endpointing), "ENDPOINTING");
  EXPECT_STREQ(captureName(SpeechStreamMode::endpointing), "continuous");
  EXPECT_EQ(speechStreamModeName(SpeechStreamMode::endpointing), "endpointing");
  for (SpeechStreamMode mode : kAllSpeechStreamModes) EXPECT_EQ(speechStreamModeFromRawValue(rawValue(mode)), mode);
  // The lookup is exact and case-sensitive. Log names, capture names and near misses give nullopt
  // rather than a default mode.
  for (const char* raw : {"push_to_talk", "PUSH_TO_TALK", "ENDPOINTING", "Endpointing", "manual", ""})
    EXPECT_EQ(speechStreamModeFromRawValue(raw), std::nullopt) << raw;
}

// Builds an expected event. An argument left out stays nullopt, which differs from a zero or false
// that the frame really carried.
SpeechStreamEvent event(std::string type, std::optional<std::string> transcript = {}, std::optional<bool> final = {},
                        std::optional<int64_t> audio = {}, std::optional<int64_t> turn = {}) {
  return SpeechStreamEvent{std::move(type), std::move(transcript), final, audio, turn};
}

// A JSON null counts as an absent member, and unknown types and members are let through. Integer
// members are judged by value, not by spelling: 12.0 decodes as 12 and 1.5e3 as 1500. Negative
// numbers and the largest int64 are kept as they are.
TEST(SpeechStreamEventTest, DecodesProviderEvents) {
  struct Case {
    std::string frame;
    SpeechStreamEvent decoded;
  } cases[] = {
      {R"({"type":"transcript"})", event("transcript")},
      {R"({"type":"transcript","transcript":"  hello ","final":true,"audioProcessedMs":1280})",
       event("transcript", "  hello ", true, 1280)},
      {R"({"type":"speechStart","turnId":3})", event("speechStart", {}, {}, {}, 3)},
      {R"({"type":"speechComplete","turnId":0,"transcript":"done","audioProcessedMs":0})",
       event("speechComplete", "done", {}, 0, 0)},
      {R"({"type":"speechStart","turnId":null,"transcript":null,"final":null,"audioProcessedMs":null})",
       event("speechStart")},
      {R"({"type":"audioProgress","audioProcessedMs":12.0})", event("audioProgress", {}, {}, 12)},
      {R"({"type":"audioProgress","audioProcessedMs":1.5e3})", event("audioProgress", {}, {}, 1500)},
      {R"({"type":"speechStart","turnId":-1})", event("speechStart", {}, {}, {}, -1)},
      {R"({"type":"speechStart","turnId":9223372036854775807})",
       event("speechStart", {}, {}, {}, 9223372036854775807LL)},
      {R"({"type":"warning","message":42,"extra":{"nested":[1,2,3]}})", event("warning")},
      {R"({"type":"x","transcript":"\ud83d\udc4b \u00e9"})", event("x", "\xF0\x9F\x91\x8B \xC3\xA9")},
      {" \n{\"type\":\"speaker\"}\n ", event("speaker")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    EXPECT_EQ(SpeechStreamEvent::decode(c.frame), c.decoded);
  }
}

// Whatever is wrong with a frame, the caller sees the same malformedEvent error. The 200,000
// nested brackets check that deep nesting ends in that error too and does not exhaust the stack.
TEST(SpeechStreamEventTest, MalformedAndHostileFramesAreMalformedEvents) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  const std::string deepMember = R"({"type":"transcript","x":)" + std::string(200000, '{') + "}";
  // The megabyte-long type is a proper string; what makes this frame malformed is "final" being a
  // string instead of a boolean.
  const std::string hugeType = R"({"type":")" + std::string(1 << 20, 'a') + R"(","final":"yes"})";
  // Numbers must be whole and fit int64: 9223372036854775808 is one past the maximum, so it is
  // refused and not wrapped. The frame with a NUL byte is given its length, 22, because a plain
  // literal would end at the NUL and test a shorter text.
  const std::string cases[] = {
      "",
      "not json",
      "[]",
      R"("transcript")",
      "null",
      "{}",
      R"({"type":""})",
      R"({"type":null})",
      R"({"type":7})",
      R"({"type":"transcript","final":"true"})",
      R"({"type":"transcript","final":1})",
      R"({"type":"speechStart","turnId":1.5})",
      R"({"type":"speechStart","turnId":"1"})",
      R"({"type":"speechStart","turnId":9223372036854775808})",
      R"({"type":"speechStart","turnId":1e300})",
      R"({"type":"audioProgress","audioProcessedMs":-1e19})",
      R"({"type":"transcript","transcript":5})",
      R"({"type":"transcript","transcript":["a"]})",
      R"({"type":"transcript"} trailing)",
      R"({"type":"transcript")",
      "{\"type\":\"transcript\",\"transcript\":\"\xFF\xFE\"}",  // invalid UTF-8
      std::string("{\"type\":\"tr\0anscript\"}", 22),
      deep,
      deepMember,
      hugeType,
  };
  for (const std::string& frame : cases) {
    // The trace is cut to 80 bytes since some frames run to hundreds of thousands.
    SCOPED_TRACE(frame.substr(0, 80));
    try {
      SpeechStreamEvent::decode(frame);
      // Reached when decode returns normally; without it a frame that wrongly decodes would pass
      // unnoticed.
      ADD_FAILURE() << "decoded";
    } catch (const E& error) {
      EXPECT_EQ(error, E::malformedEvent());
    }
  }
}

// A transcript of 1,048,576 bytes must come through uncut: the decoder sets no length limit that
// this size would hit.
TEST(SpeechStreamEventTest, AHugeTranscriptDecodesWhole) {
  const std::string text(1 << 20, 'w');
  SpeechStreamEvent decoded = SpeechStreamEvent::decode(R"({"type":"transcript","transcript":")" + text + "\"}");
  EXPECT_EQ(decoded.transcript, text);
}

// Matching ignores case, and the order of the rules matters where a message fits two. "backlog and
// internal failure" is pacing_too_fast although "internal" alone gives provider_budget, and the
// concurrent sessions message is rate_limit although it also mentions session length.
TEST(SpeechStreamProviderErrorTest, ClassifiesMessagesByTheFirstMatchingRule) {
  struct Case {
    std::string message;
    std::string reason;
  } cases[] = {
      {"Audio is arriving slower than real time", "pacing_too_slow"},
      {"SLOW", "pacing_too_slow"},
      {"client is ahead of playback", "pacing_too_fast"},
      {"backlog and internal failure", "pacing_too_fast"},
      {"sending TOO FAST", "pacing_too_fast"},
      {"Rate exceeded", "rate_limit"},
      {"too many concurrent sessions past session length", "rate_limit"},
      {"unsupported format", "audio_format"},
      {"bad Encoding", "audio_format"},
      {"maximum duration reached", "session_limit"},
      {"session length exceeded", "session_limit"},
      {"budget exhausted", "provider_budget"},
      {"Internal error", "provider_budget"},
      {"", "message_missing"},
      {"something else", "other"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SpeechStreamProviderErrorMetadata::classify(c.message), c.reason) << c.message;
}

// The message is reduced to a reason, a length and a hash prefix. Length counts visible characters
// after trimming: the waving hand and its skin tone are two code points but one character, so with
// the nine of " internal" the count is 10.
TEST(SpeechStreamProviderErrorTest, DecodesErrorFramesWithoutKeepingTheText) {
  struct Case {
    std::string frame;
    std::optional<SpeechStreamProviderErrorMetadata> metadata;
  } cases[] = {
      // SHA-256("Too SLOW") = 2fb1b8a1..., of the trimmed text.
      {"{\"type\":\"error\",\"message\":\"  Too SLOW\\n\",\"sessionId\":\"ps-1\"}",
       SpeechStreamProviderErrorMetadata{"pacing_too_slow", 8, "", "ps-1"}},
      {R"({"type":"error"})", SpeechStreamProviderErrorMetadata{"message_missing", 0, "e3b0c44298fc1c14", {}}},
      {R"({"type":"error","message":" \t ","sessionId":null})",
       SpeechStreamProviderErrorMetadata{"message_missing", 0, "e3b0c44298fc1c14", {}}},
      {R"({"type":"error","message":"\ud83d\udc4b\ud83c\udffd internal"})",
       SpeechStreamProviderErrorMetadata{"provider_budget", 10, "", {}}},
      {R"({"type":"warning","message":"slow"})", std::nullopt},
      {R"({"type":"error","message":17})", std::nullopt},
      {R"({"type":"error","sessionId":[]})", std::nullopt},
      {R"({"message":"slow"})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto decoded = SpeechStreamProviderErrorMetadata::decode(c.frame);
    // An assertion, not an expectation, because the lines below dereference both sides.
    ASSERT_EQ(decoded.has_value(), c.metadata.has_value());
    if (!decoded) continue;
    EXPECT_EQ(decoded->reason, c.metadata->reason);
    EXPECT_EQ(decoded->messageCharacters, c.metadata->messageCharacters);
    EXPECT_EQ(decoded->providerSessionID, c.metadata->providerSessionID);
    EXPECT_EQ(decoded->messageSHA256Prefix.size(), 16u);
    EXPECT_EQ(decoded->messageSHA256Prefix.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The shape check above, 16 lowercase hex digits, runs for each decoded case; exact digits are
    // compared just where the row names them.
    if (!c.metadata->messageSHA256Prefix.empty()) {
      EXPECT_EQ(decoded->messageSHA256Prefix, c.metadata->messageSHA256Prefix);
    }
  }
  // The prefix is that of the trimmed message: surrounding space changes nothing.
  EXPECT_EQ(SpeechStreamProviderErrorMetadata::decode(R"({"type":"error","message":"abc"})")->messageSHA256Prefix,
            "ba7816bf8f01cfea");
  EXPECT_EQ(SpeechStreamProviderErrorMetadata::decode(R"({"type":"error","message":"\n abc \t"})")->messageSHA256Prefix,
            "ba7816bf8f01cfea");
}

// The limit is on bytes of UTF-8, not on characters, and both ends of the range are tested.
TEST(SpeechStreamHandshakeAcknowledgementTest, AcceptsAnIdentifierOfOneTo1024Bytes) {
  auto ack = [](const std::string& id) { return R"({"sessionId":")" + id + "\"}"; };
  const std::string longest(1024, 's');
  // 512 two-byte characters are 1024 bytes; one more is over.
  std::string accented;
  for (int i = 0; i < 512; ++i) accented += "\xC3\xA9";

  EXPECT_EQ(SpeechStreamHandshakeAcknowledgement::decode(ack("abc")).sessionId, "abc");
  EXPECT_EQ(SpeechStreamHandshakeAcknowledgement::decode(ack(longest)).sessionId, longest);
  EXPECT_EQ(SpeechStreamHandshakeAcknowledgement::decode(ack(accented)).sessionId, accented);
  EXPECT_EQ(SpeechStreamHandshakeAcknowledgement::decode(R"({"sessionId":"a","type":"session.ready"})").sessionId,
            "a");

  // Besides the length limits, the member must be a string under the exact key sessionId: a
  // number, a null or the snake-case key is an invalid handshake.
  const std::string refused[] = {
      ack(""),
      ack(longest + "s"),
      ack(accented + "\xC3\xA9"),
      ack(std::string(1 << 20, 'x')),
      R"({"sessionId":42})",
      R"({"sessionId":null})",
      R"({"session_id":"abc"})",
      R"(["abc"])",
      "abc",
      "",
  };
  for (const std::string& frame : refused) {
    SCOPED_TRACE(frame.substr(0, 80));
    try {
      SpeechStreamHandshakeAcknowledgement::decode(frame);
      ADD_FAILURE() << "accepted";
    } catch (const E& error) {
      EXPECT_EQ(error, E::invalidHandshake());
    }
  }
}

}  // namespace
}  // namespace rz
