// User feedback as a crash-reporting envelope: the message and id rules, the
// service key read into the envelope URL, the exact bytes of the envelope,
// and the submission's outcome words against the loopback service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "reporting/SentryDiagnosticReporter.h"
#include "reporting/SentryFeedbackEnvelope.h"
#include "speechstream/connection_test_support.h"
#include "support/crash_reporting_service.h"

namespace rz {
namespace {

using Rejection = SentryFeedbackSubmissionResult::Rejection;
using test::HTTPSTestReply;
using test::HTTPSTestRequest;

// 2024-05-01T09:30:12.345Z
const platform::WallTime kSentAt =
    platform::WallTime(std::chrono::milliseconds(1714555812345LL));
const std::string kUpperUUID = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D";
const std::string kLowerID = "0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d";

TEST(SentryFeedbackPayloadPolicy, MessagesAndIDs) {
  EXPECT_EQ(SentryFeedbackPayloadPolicy::reviewedMessage(" \n\t It skipped a word\r\n "), "It skipped a word");
  EXPECT_FALSE(SentryFeedbackPayloadPolicy::reviewedMessage(" \n \u2003\n"));
  EXPECT_FALSE(SentryFeedbackPayloadPolicy::reviewedMessage(""));

  const struct {
    std::string id;
    std::optional<std::string> safe;
  } ids[] = {
      {kUpperUUID, kLowerID},
      {kLowerID, kLowerID},
      {"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3", std::nullopt},    // 31
      {"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d4", std::nullopt},  // 33
      {"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3g", std::nullopt},   // beyond f
      {"0a1b2c3d 4e5f4a6b8c7d8e9f0a1b2c3d", std::nullopt},
      {"--" + kLowerID + "--", kLowerID},
      {"", std::nullopt},
  };
  for (const auto& row : ids) EXPECT_EQ(SentryFeedbackPayloadPolicy::safeSentryID(row.id), row.safe) << row.id;

  using Context = std::map<std::string, std::string>;
  EXPECT_EQ(SentryFeedbackPayloadPolicy::feedbackContext(" hi ", kUpperUUID),
            (Context{{"associated_event_id", kLowerID}, {"message", "hi"}, {"source", "custom"}}));
  EXPECT_EQ(SentryFeedbackPayloadPolicy::feedbackContext("hi", "not-an-id"),
            (Context{{"message", "hi"}, {"source", "custom"}}));
  EXPECT_FALSE(SentryFeedbackPayloadPolicy::feedbackContext("  ", kUpperUUID));
}

TEST(SentryFeedbackEnvelopePolicy, ServiceKeysGiveTheEnvelopeURLAndAuthorisation) {
  const struct {
    std::string dsn;
    std::optional<std::string> url;
    std::string authorization;
  } rows[] = {
      {"https://pub@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/",
       "Sentry sentry_version=7, sentry_key=pub"},
      {"https://pub:sec@host.example:8443/team/sub/42?x=1#frag", "https://host.example:8443/team/sub/api/42/envelope/",
       "Sentry sentry_version=7, sentry_key=pub, sentry_secret=sec"},
      {"https://pub:@host.example/42", "https://host.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_key=pub"},
      {"http://pub@host.example//42/", "http://host.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_key=pub"},
      {"https://p%40b@host.example/42", "https://host.example/api/42/envelope/",
       "Sentry sentry_version=7, sentry_key=p@b"},
      {"https://host.example/42", std::nullopt, ""},     // no user name
      {"https://@host.example/42", std::nullopt, ""},    // empty user name
      {"https://pub@host.example", std::nullopt, ""},    // no path
      {"https://pub@host.example/", std::nullopt, ""},   // only "/"
      {"ftp://pub@host.example/42", std::nullopt, ""},
      {"HTTPS://pub@host.example/42", std::nullopt, ""},
      {"not a url", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    auto destination = SentryFeedbackEnvelopePolicy::destination(row.dsn);
    ASSERT_EQ(destination.has_value(), row.url.has_value()) << row.dsn;
    if (!destination) continue;
    EXPECT_EQ(destination->envelopeURL, *row.url) << row.dsn;
    EXPECT_EQ(destination->authorization, row.authorization) << row.dsn;
  }
}

const std::string kEnvelopeHeader = R"({"event_id":"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d","sent_at":"2024-05-01T09:30:12.345Z"})";

std::string payloadFor(const std::string& context) {
  return R"({"contexts":{"feedback":)" + context +
         R"(},"environment":"beta","event_id":"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d","platform":"cocoa",)"
         R"("release":"com.example.helper@1.2+34","timestamp":"2024-05-01T09:30:12.345Z","type":"feedback"})";
}

std::string itemHeaderFor(std::size_t length) {
  return R"({"content_type":"application\/json","length":)" + std::to_string(length) + R"(,"type":"feedback"})";
}

TEST(SentryFeedbackEnvelopePolicy, TheEnvelopeBytes) {
  const std::string withAssociated =
      payloadFor(R"({"associated_event_id":"ffffffffffffffffffffffffffffffff","message":"Said \"a\/b\"\nthen é","source":"custom"})");
  auto prepared = SentryFeedbackEnvelopePolicy::makeRequest(
      "  Said \"a/b\"\nthen é \n", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "https://pub@host.example/7", "beta",
      "com.example.helper@1.2+34", kSentAt, kUpperUUID, std::nullopt);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->body, kEnvelopeHeader + "\n" + itemHeaderFor(withAssociated.size()) + "\n" + withAssociated);
  EXPECT_EQ(std::count(prepared->body.begin(), prepared->body.end(), '\n'), 2);
  EXPECT_EQ(prepared->url, "https://host.example/api/7/envelope/");
  EXPECT_EQ(prepared->method, "POST");
  EXPECT_EQ(prepared->timeout, std::chrono::seconds(10));
  EXPECT_EQ(prepared->headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Content-Type", "application/x-sentry-envelope"},
                                   {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_key=pub"}}));
  EXPECT_EQ(prepared->feedbackEventID, kLowerID);

  // An attachment follows as a second item, its bytes unchanged, no line
  // feed after them.
  const std::string plain = payloadFor(R"({"message":"ok","source":"custom"})");
  const std::string attachment = "{\"a\":1}\n";
  auto attached = SentryFeedbackEnvelopePolicy::makeRequest("ok", std::nullopt, "https://pub@host.example/7", "beta",
                                                            "com.example.helper@1.2+34", kSentAt, kLowerID, attachment);
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->body,
            kEnvelopeHeader + "\n" + itemHeaderFor(plain.size()) + "\n" + plain + "\n" +
                R"({"attachment_type":"event.attachment","content_type":"application\/json",)"
                R"("filename":"rirerezudu-feedback.json","length":8,"type":"attachment"})" + "\n" + attachment);
}

TEST(SentryFeedbackEnvelopePolicy, RequestsThatCannotBeMade) {
  auto make = [](const std::string& message, const std::string& dsn, const std::string& eventID,
                 std::optional<std::string> attachment = std::nullopt) {
    return SentryFeedbackEnvelopePolicy::makeRequest(message, std::nullopt, dsn, "production", "r", kSentAt, eventID,
                                                     std::move(attachment));
  };
  const std::string dsn = "https://pub@host.example/7";
  EXPECT_FALSE(make("ok", "https://pub@host.example/", kLowerID));
  EXPECT_FALSE(make(" \n", dsn, kLowerID));
  EXPECT_FALSE(make("ok", dsn, kLowerID.substr(1)));
  EXPECT_FALSE(make("bad \xff\xfe text", dsn, kLowerID));  // no valid JSON text
  EXPECT_TRUE(make("ok", dsn, kLowerID, std::string(SentryFeedbackEnvelopePolicy::kMaximumAttachmentBytes, 'x')));
  EXPECT_FALSE(make("ok", dsn, kLowerID, std::string(SentryFeedbackEnvelopePolicy::kMaximumAttachmentBytes + 1, 'x')));
}

TEST(DiagnosticReportingEnvironment, NamesByChannelAndVersion) {
  const struct {
    std::string channel, version, name;
  } rows[] = {
      {"release-test", "1.0-beta", "release-test"}, {"production", "1.0-BETA.2", "beta"},
      {"production", "1.0", "production"},         {"electron-qa", "1.0", "qa"},
      {"update-canary-qa", "1.0", "qa"},           {"QA", "1.0", "development"},
      {"electron-ci", "1.0", "ci"},                {"development", "1.0-beta", "development"},
      {"task-test", "1.0", "development"},         {"", "", "development"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(DiagnosticReportingEnvironment::name(row.channel, row.version), row.name) << row.channel;
  }
}

class FeedbackDeliveryTest : public test::LoopbackTest {
 protected:
  FeedbackDeliveryTest() { vt.scheduler().setWallTime(kSentAt); }

  SentryFeedbackSubmissionResult submit(SentryDiagnosticReporter& reporter, const std::string& message,
                                        std::optional<std::string> associated = std::nullopt) {
    std::optional<SentryFeedbackSubmissionResult> result;
    reporter.submitFeedback(message, associated, kUpperUUID, [&](SentryFeedbackSubmissionResult r) { result = r; });
    EXPECT_TRUE(loop().runUntil([&] { return result.has_value(); }));
    return result.value_or(SentryFeedbackSubmissionResult{});
  }

  test::CrashReportingService service{authority, "4242", "loopbackkey"};
};

TEST_F(FeedbackDeliveryTest, TheServiceReceivesTheExactEnvelopeAndHeaders) {
  SentryDiagnosticReporter reporter(nullptr, service.dsn("team/"));
  auto result = submit(reporter, " The second sentence went missing. ", "11111111-2222-4333-8444-555555555555");
  ASSERT_TRUE(result.delivered());
  EXPECT_EQ(result.associatedEventID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(result.feedbackEventID, kLowerID);

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/team/api/4242/envelope/");
  std::map<std::string, std::string> headers = requests[0].headers;
  headers.erase("host");  // the client's own framing headers
  headers.erase("connection");
  EXPECT_EQ(headers["content-length"], std::to_string(requests[0].body.size()));
  headers.erase("content-length");
  EXPECT_EQ(headers, (std::map<std::string, std::string>{
                         {"content-type", "application/x-sentry-envelope"},
                         {"x-sentry-auth", "Sentry sentry_version=7, sentry_key=loopbackkey"}}));
  const std::string payload = R"({"contexts":{"feedback":{"associated_event_id":"11111111222243338444555555555555",)"
                              R"("message":"The second sentence went missing.","source":"custom"}},)"
                              R"("environment":"production","event_id":"0a1b2c3d4e5f4a6b8c7d8e9f0a1b2c3d",)"
                              R"("platform":"cocoa","release":"com.rirerezudu-app.unknown@unknown+unknown",)"
                              R"("timestamp":"2024-05-01T09:30:12.345Z","type":"feedback"})";
  EXPECT_EQ(requests[0].body, kEnvelopeHeader + "\n" + itemHeaderFor(payload.size()) + "\n" + payload);
  EXPECT_EQ(service.acceptedEnvelopes(), std::vector<std::string>{requests[0].body});
  EXPECT_EQ(diagnostics.messages("[FeedbackTransport]"), std::vector<std::string>{"[FeedbackTransport] phase=accepted"});
}

// A reply whose body is `bytes` long, framed as `framing` says.
HTTPSTestReply withLongBody(int status, std::size_t bytes, HTTPSTestReply::Framing framing) {
  HTTPSTestReply reply = HTTPSTestReply::with(status, std::string(bytes, 'x'));
  reply.framing = framing;
  if (framing == HTTPSTestReply::Framing::announced) reply.announcedLength = 64 * 1024 * 1024;
  return reply;
}

TEST_F(FeedbackDeliveryTest, OutcomeWordsForEachReply) {
  using Framing = HTTPSTestReply::Framing;
  constexpr std::size_t kLong = 100 * 1024;  // past any size a small reply is read up to
  const struct {
    const char* name;
    HTTPSTestReply reply;
    bool delivered;
    std::string line;
    std::optional<std::string> httpStatus;
  } rows[] = {
      {"202", HTTPSTestReply::with(202), true, "[FeedbackTransport] phase=accepted", "202"},
      {"301", HTTPSTestReply::with(301, "", {{"Location", "https://127.0.0.1:1/elsewhere"}}), false,
       "[FeedbackTransport] phase=rejected", "301"},
      {"300", HTTPSTestReply::with(300), false, "[FeedbackTransport] phase=rejected", "300"},
      {"500", HTTPSTestReply::with(500, R"({"detail":"boom"})"), false, "[FeedbackTransport] phase=rejected", "500"},
      {"dropped", HTTPSTestReply::drop(), false, "[FeedbackTransport] phase=failed errorCode=", std::nullopt},
      // The body of a reply plays no part in its outcome, however long.
      {"200 with a long body", withLongBody(200, kLong, Framing::length), true, "[FeedbackTransport] phase=accepted",
       "200"},
      {"200 with a long chunked body", withLongBody(200, kLong, Framing::chunked), true,
       "[FeedbackTransport] phase=accepted", "200"},
      {"202 announcing 64 MiB", withLongBody(202, 16, Framing::announced), true, "[FeedbackTransport] phase=accepted",
       "202"},
      {"500 with a long body", withLongBody(500, kLong, Framing::length), false, "[FeedbackTransport] phase=rejected",
       "500"},
  };
  SentryDiagnosticReporter reporter(nullptr, service.dsn());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    service.script([reply = row.reply](const HTTPSTestRequest&) { return std::optional<HTTPSTestReply>(reply); });
    const auto before = diagnostics.events("[FeedbackTransport]").size();
    auto result = submit(reporter, "words");
    EXPECT_EQ(result.delivered(), row.delivered);
    if (!row.delivered) {
      EXPECT_EQ(rawText(*result.rejection), std::string("delivery_failed"));
    }
    const auto events = diagnostics.events("[FeedbackTransport]");
    ASSERT_EQ(events.size(), before + 1);
    const auto& event = events.back();
    EXPECT_TRUE(event.message.starts_with(row.line)) << event.message;
    if (row.httpStatus) {
      EXPECT_EQ(event.metadata, (DiagnosticMetadata{{"phase", row.delivered ? "accepted" : "rejected"},
                                                    {"httpStatus", *row.httpStatus},
                                                    {"attachmentOutcome", "none"}}));
    } else {
      EXPECT_NE(event.message, row.line);  // a code follows
    }
  }
  // The redirect was not followed: one request per submission.
  EXPECT_EQ(service.requests().size(), std::size(rows));
}

TEST_F(FeedbackDeliveryTest, RejectionsBeforeAnythingIsSent) {
  SentryDiagnosticReporter configured(nullptr, service.dsn());
  EXPECT_EQ(submit(configured, " \n ").rejection, Rejection::emptyMessage);
  SentryDiagnosticReporter noProject(nullptr, "https://key@127.0.0.1:1/");
  EXPECT_EQ(submit(noProject, "words").rejection, Rejection::invalidDestination);

  // The key from the environment, in a child of its own: the environment
  // changes there, where no other thread can be reading it. A rejection
  // answers at once, so the child needs no loop. Each failed check exits
  // with a code of its own.
  EXPECT_EXIT(
      {
        ::unsetenv("RIREREZUDU_SENTRY_NATIVE_DSN");
        SentryDiagnosticReporter unconfigured;
        std::optional<SentryFeedbackSubmissionResult> result;
        unconfigured.submitFeedback("words", std::nullopt, kUpperUUID,
                                    [&](SentryFeedbackSubmissionResult r) { result = r; });
        if (!result || result->rejection != Rejection::sentryUnavailable) std::_Exit(1);
        int code = 10;
        for (const char* refused : {"http://key@host/1", "https://host/1", "   "}) {
          ::setenv("RIREREZUDU_SENTRY_NATIVE_DSN", refused, 1);
          if (unconfigured.configuredDSN()) std::_Exit(code);
          ++code;
        }
        ::setenv("RIREREZUDU_SENTRY_NATIVE_DSN", " \n https://key@host/1 \n", 1);
        if (unconfigured.configuredDSN() != "https://key@host/1") std::_Exit(2);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(diagnostics.messages("[FeedbackTransport]").empty());
}

}  // namespace
}  // namespace rz
