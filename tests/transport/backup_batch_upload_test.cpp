// The backup batch upload against the loopback dictation service's recovery
// route: the request as it arrives, the judging of replies, refused
// redirects, the reply bound, the audio bounds, the time-out on virtual time
// and the three log lines.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "speechstream/connection_test_support.h"
#include "support/dictation_service.h"
#include "transport/BackupBatchTranscription.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using test::DictationService;
using test::PeerPlainReply;

// The token is the prefix plus 24 letters. The request test builds its expected authorization
// header from this same object, so the two can't drift apart.
const BackupBatchConfiguration kConfiguration{"kv_session_" + std::string(24, 'A')};
constexpr const char* kRecording = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

// Byte i is (7i + 3) mod 256, so the audio starts 3, 10, 17, and byte 37 wraps to 6. Because 7 is
// odd, the pattern repeats only after 256 bytes, and a dropped, doubled or shifted byte shows up
// when bodies are compared.
std::string pcm(std::size_t bytes) {
  std::string audio(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) audio[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return audio;
}

// In the assertions that stream this as their message, it runs just when the assertion fails, so a
// null error is not passed in from there.
std::string categoryOf(const std::exception_ptr& error) { return BackupBatchTranscription::failureCategory(error); }

class BackupBatchUploadTest : public test::LoopbackTest {
 protected:
  DictationService service{&authority};

  // The build is optional so that a test can pass a different one. The default is the value that
  // the request test expects back in the build header.
  BackupBatchEndpoint endpoint(std::optional<std::string> build = "4021") const {
    return {service.origin(), std::move(build)};
  }

  // Starts the upload and returns its outcome without waiting, so a test can move the clock or
  // cancel while the request is in flight. Callers that need the result drive the loop with
  // finish.
  auto upload(std::string audio, std::optional<std::string> recordingID = std::nullopt,
              BackupBatchEndpoint target = {}, platform::CancellationToken cancel = {}) {
    // An empty origin stands for the fixture's own service. A default argument can't call a member
    // function, so the real endpoint is filled in here.
    if (target.origin.empty()) target = endpoint();
    auto outcome = test::startOnMain(BackupBatchTranscription::transcribe(
        std::move(audio), kConfiguration, std::move(target), std::move(recordingID),
        BackupBatchTranscription::kUnscopedContext, platform::Runtime::clock(), cancel));
    return outcome;
  }

  // The lines pile up over the whole test. A test that runs several uploads has to remember the
  // count before each one.
  std::vector<std::string> transportLines() { return diagnostics.messages("[BackupTransport]"); }
};

TEST_F(BackupBatchUploadTest, TheRequestArrivesWithItsExactBytesAndHeaders) {
  // The spaces and the newline around the word must be gone from the result, which is expected to
  // be plain "fine".
  service.setBatchHandler([](const auto&, std::size_t) { return DictationService::batchTranscript("  fine \n"); });
  const std::string audio = pcm(4800);
  auto outcome = upload(audio, std::string(kRecording));
  ASSERT_TRUE(finish(outcome));
  ASSERT_FALSE(outcome->error) << categoryOf(outcome->error);
  EXPECT_EQ(*outcome->value, "fine");

  const auto uploads = service.batchUploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& sent = uploads[0];
  EXPECT_EQ(sent.target, "/v3/dictation/recovery");
  EXPECT_EQ(sent.body, audio);
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kConfiguration.sessionToken);
  EXPECT_EQ(sent.header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent.header("content-length"), "4800");
  EXPECT_EQ(sent.header("x-rirerezudu-build"), "4021");
  EXPECT_EQ(sent.header("x-rirerezudu-dictation-id"), kRecording);
  EXPECT_EQ(sent.header("x-rirerezudu-diagnostics-version"), "1");
  EXPECT_EQ(sent.header("x-rirerezudu-audio-receipts-version"), "1");
  EXPECT_EQ(sent.header("x-rirerezudu-trace-origin"), "app");
  // A header lookup gives an optional, so this checks that the header is absent and not merely
  // empty.
  EXPECT_FALSE(sent.header("cookie"));
  const auto requestID = sent.header("x-rirerezudu-request-id").value_or("");
  // The header carries the id in lower case with version digit 4. The other digits vary from run
  // to run, so the test matches a pattern and reuses the id it found.
  ASSERT_TRUE(std::regex_match(requestID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << requestID;

  // The log writes the same id in upper case. Going through unsigned char matters because toupper
  // is undefined for negative char values.
  std::string upper = requestID;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto lines = transportLines();
  // A successful upload logs two lines, started and response. The ended line belongs to failures.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[BackupTransport] request=" + upper + " session=unscoped kind=direct phase=started route=dictation_relay");
  // Only the beginning is compared, because the elapsed time that follows differs between runs.
  EXPECT_TRUE(lines[1].starts_with("[BackupTransport] request=" + upper +
                                   " session=unscoped kind=direct phase=response status=200 elapsedMs="))
      << lines[1];
}

TEST_F(BackupBatchUploadTest, OptionalHeadersStayAwayWithoutTheirValues) {
  service.setBatchHandler([](const auto&, std::size_t) { return DictationService::batchTranscript("ok"); });
  // No recording id; a build with a leading zero is not announced.
  auto outcome = upload(pcm(2), std::nullopt, endpoint("0401"));
  ASSERT_TRUE(finish(outcome));
  ASSERT_FALSE(outcome->error) << categoryOf(outcome->error);
  // Plain auto copies the request, so it stays valid after this statement. With at(), an empty
  // list throws instead of reading past the end.
  const auto sent = service.batchUploads().at(0);
  EXPECT_FALSE(sent.header("x-rirerezudu-dictation-id"));
  EXPECT_FALSE(sent.header("x-rirerezudu-build"));
}

// Each reply as the service sends it, and how the upload judges it.
TEST_F(BackupBatchUploadTest, RepliesAreJudgedByStatusBoundAndShape) {
  // A case with text must succeed and ignores the last two fields' failure role; one without text
  // must fail with the given category. responseLine tells whether a response line is expected
  // between started and ended.
  struct Case {
    std::string name;
    PeerPlainReply reply;
    std::optional<std::string> text;  // the result, or none for a failure
    std::string category;             // of the failure
    bool responseLine;
  };
  auto body = [](int status, std::string text) {
    PeerPlainReply reply;
    reply.status = status;
    reply.body = std::move(text);
    return reply;
  };
  const std::string longest(BackupBatchTranscription::kMaximumTextBytes, 'w');
  // Limits come in pairs, one at the bound and one a byte over. A text that is too long still logs
  // its response, while a reply that is too long fails before that line. The 401 case has a
  // well-formed body to show that the status decides first, and the redirect points back at the
  // same route, so following it would be counted as a second upload.
  const std::vector<Case> cases = {
      {"trimmed", DictationService::batchTranscript("  Hello there \n"), "Hello there", "", true},
      {"longest text", DictationService::batchTranscript(longest), longest, "", true},
      {"text one byte over", DictationService::batchTranscript(longest + "w"), std::nullopt, "invalid_response", true},
      {"reply at the bound", DictationService::batchOversize(BackupBatchTranscription::kMaximumReplyBytes), "padded", "",
       true},
      {"reply over the bound", DictationService::batchOversize(BackupBatchTranscription::kMaximumReplyBytes + 1),
       std::nullopt, "invalid_response", false},
      {"version 2", body(200, R"({"version":2,"text":"hi"})"), std::nullopt, "invalid_response", true},
      {"blank text", body(200, R"({"version":1,"text":"   "})"), std::nullopt, "invalid_response", true},
      {"not JSON", body(200, "hello"), std::nullopt, "invalid_response", true},
      {"empty", body(200, ""), std::nullopt, "invalid_response", true},
      {"truncated", body(200, R"({"version":1,"text":"hel)"), std::nullopt, "invalid_response", true},
      {"version as text", body(200, R"({"version":"1","text":"hi"})"), std::nullopt, "invalid_response", true},
      {"text as number", body(200, R"({"version":1,"text":5})"), std::nullopt, "invalid_response", true},
      {"array", body(200, R"([1,"hi"])"), std::nullopt, "invalid_response", true},
      {"extra keys", body(200, R"({"version":1,"text":"hi","words":[]})"), "hi", "", true},
      {"signed out", body(401, R"({"version":1,"text":"hi"})"), std::nullopt, "http_401", true},
      {"forbidden", body(403, ""), std::nullopt, "http_403", true},
      {"server error", body(500, ""), std::nullopt, "http_500", true},
      {"redirect", DictationService::batchRedirect("/v3/dictation/recovery"), std::nullopt, "http_302", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.setBatchHandler([reply = c.reply](const auto&, std::size_t) { return reply; });
    // The service and the log keep what earlier cases left, so each case is judged by the
    // difference from these two counts.
    const std::size_t before = service.batchUploads().size();
    const std::size_t linesBefore = transportLines().size();
    auto outcome = upload(pcm(480));
    ASSERT_TRUE(finish(outcome));
    // One upload each: a redirect is never followed.
    EXPECT_EQ(service.batchUploads().size(), before + 1);
    const auto lines = transportLines();
    // Reduces this case's lines to their phase words, so " phase=started route=..." becomes
    // "started" and the order can be compared as a list.
    std::vector<std::string> phases;
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      std::smatch match;
      ASSERT_TRUE(std::regex_search(lines[i], match, std::regex(" phase=(\\w+)")));
      phases.push_back(match[1]);
    }
    if (c.text) {
      ASSERT_FALSE(outcome->error) << categoryOf(outcome->error);
      EXPECT_EQ(*outcome->value, *c.text);
      EXPECT_EQ(phases, (std::vector<std::string>{"started", "response"}));
      continue;
    }
    ASSERT_TRUE(outcome->error);
    EXPECT_EQ(categoryOf(outcome->error), c.category);
    // A 500 gives started, response, ended. The reply over the bound gives started, ended.
    std::vector<std::string> expected = {"started"};
    if (c.responseLine) expected.push_back("response");
    expected.push_back("ended");
    EXPECT_EQ(phases, expected);
    EXPECT_TRUE(lines.back().find(" phase=ended failure=" + c.category + " elapsedMs=") != std::string::npos)
        << lines.back();
    // Dropping the five characters of "http_" turns "http_401" into "401". The response is the
    // line before the last, and the space after the status keeps a longer number from matching.
    if (c.category.starts_with("http_")) {
      EXPECT_TRUE(lines[lines.size() - 2].find("phase=response status=" + c.category.substr(5) + " ") !=
                  std::string::npos);
    }
  }
}

TEST_F(BackupBatchUploadTest, AudioOutOfBoundsIsRefusedBeforeAnyRequestOrLine) {
  // One size is empty, one is odd, and the last is over the limit but still even, so its length
  // alone is the reason for refusing it.
  for (std::size_t bytes : {std::size_t{0}, std::size_t{3}, BackupBatchTranscription::kMaximumAudioBytes + 2}) {
    SCOPED_TRACE(bytes);
    auto outcome = upload(std::string(bytes, 'a'));
    ASSERT_TRUE(finish(outcome));
    EXPECT_EQ(categoryOf(outcome->error), "invalid_audio");
  }
  EXPECT_TRUE(service.batchUploads().empty());
  EXPECT_TRUE(transportLines().empty());

  // Exactly the limit is sent whole.
  service.setBatchHandler([](const auto& sent, std::size_t) {
    // The service answers with the number of bytes it received, so the result itself proves that
    // nothing was cut off.
    return DictationService::batchTranscript(std::to_string(sent.body.size()));
  });
  auto outcome = upload(std::string(BackupBatchTranscription::kMaximumAudioBytes, 'a'));
  // Over 14 million bytes really cross the loopback connection here, so the wait is given more
  // time.
  ASSERT_TRUE(finish(outcome, 60s));
  ASSERT_FALSE(outcome->error) << categoryOf(outcome->error);
  EXPECT_EQ(*outcome->value, "14400000");
}

TEST_F(BackupBatchUploadTest, AServiceThatNeverAnswersTimesOutAfterFortySeconds) {
  service.setBatchHandler([](const auto&, std::size_t) {
    PeerPlainReply late = DictationService::batchTranscript("late");
    late.delay = 20s;  // real time; the server's stop cuts it short
    return late;
  });
  auto outcome = upload(pcm(480));
  // The clock must not move until the upload has reached the service; otherwise the 40 seconds
  // might not be measured on a request that is under way.
  ASSERT_TRUE(loop().runUntil([&] { return !service.batchUploads().empty(); }, 10s));
  // At 39 seconds the upload must still be waiting, and one more second ends it. The two steps pin
  // the limit from both sides.
  advance(39s);
  EXPECT_FALSE(outcome->done);
  advance(1s);
  ASSERT_TRUE(finish(outcome));
  EXPECT_EQ(categoryOf(outcome->error), "url_-1001");
  EXPECT_TRUE(transportLines().back().find("phase=ended failure=url_-1001") != std::string::npos);
  service.server().stop();
}

TEST_F(BackupBatchUploadTest, ACancelledCallerGetsACancellationAndTheLineSaysSo) {
  service.setBatchHandler([](const auto&, std::size_t) {
    PeerPlainReply late = DictationService::batchTranscript("late");
    late.delay = 20s;
    return late;
  });
  platform::CancellationSource source;
  auto outcome = upload(pcm(480), std::nullopt, {}, source.token());
  // Waiting for the upload to arrive makes this a cancellation in mid-request and not one before
  // the start.
  ASSERT_TRUE(loop().runUntil([&] { return !service.batchUploads().empty(); }, 10s));
  source.cancel();
  ASSERT_TRUE(finish(outcome));
  EXPECT_TRUE(outcome->cancelled());
  EXPECT_TRUE(transportLines().back().find("phase=ended failure=cancelled") != std::string::npos);
  service.server().stop();
}

TEST_F(BackupBatchUploadTest, ARefusedConnectionIsAURLLoadingFailure) {
  // The endpoint is taken while the server still runs. Its origin is not empty, so upload uses it
  // unchanged after the stop.
  const auto target = endpoint();
  service.server().stop();
  auto outcome = upload(pcm(480), std::nullopt, target);
  ASSERT_TRUE(finish(outcome));
  // The test fixes the family of the failure and leaves the exact code open.
  EXPECT_TRUE(categoryOf(outcome->error).starts_with("url_-")) << categoryOf(outcome->error);
}

}  // namespace
}  // namespace rz
