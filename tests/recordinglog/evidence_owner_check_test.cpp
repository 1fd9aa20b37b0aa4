// The owner check and the checkpoint exchange against the loopback evidence
// archive: the two forms of the owner check side by side for every kind of
// reply, and the checkpoint's Retry-After.
#include <gtest/gtest.h>

#include "evidence_test_support.h"
#include "platform/transport_error.h"
#include "recordinglog/ArchiveWire.h"

namespace rz {
namespace {

using test::HTTPSTestReply;
using Kind = EvidenceUploadFailure::Kind;

// Sent as the bearer token by both tests; the owner check below asks about a capture hashed from a
// different token.
constexpr const char* kToken = "kv_session_0123456789abcdef0123456789abcdef";

// What an owner check came to: "true", "false", a failure kind, or "error"
// for a failed exchange.
std::string outcome(const std::function<bool()>& check) {
  try {
    return check() ? "true" : "false";
  } catch (const EvidenceUploadFailure& failure) {
    // There is no default, so a kind without a case here ends at the "?" below, which no row
    // expects and which therefore fails its row.
    switch (failure.kind()) {
      // The cast drops any fraction, so rows compare whole seconds.
      case Kind::retryAfter: return "retryAfter " + std::to_string(static_cast<int>(failure.retryAfterSeconds()));
      case Kind::accountChanged: return "accountChanged";
      case Kind::unacknowledged: return "unacknowledged";
      case Kind::ownerUnverifiable: return "ownerUnverifiable";
      case Kind::authenticationRequired: return "authenticationRequired";
      case Kind::invalidPayload: return "invalidPayload";
      case Kind::expired: return "expired";
    }
  } catch (const platform::NativeErrorException&) {
    // The rows for a dropped connection and an oversized reply expect to end here. An exception of
    // any other type leaves the function and fails the test.
    return "error";
  }
  return "?";
}

class EvidenceOwnerCheckTest : public test::LoopbackTest {
 protected:
  test::LoopbackEvidenceArchive archive{authority};
  // Must stay declared after archive: members are initialised in declaration order, and this one
  // needs archive.origin().
  EvidenceArchiveExchange exchange{archive.origin()};
};

// Gives each reply to both forms in turn. authorizeSession throws a distinct failure kind for its
// caller to act on, while authorizeCapture turns refusals and unusable answers into a plain false
// and throws only when the exchange itself fails.
TEST_F(EvidenceOwnerCheckTest, TheTwoFormsAnswerEachReplyAsTheirCallersNeed) {
  struct Case {
    std::string name;
    HTTPSTestReply reply;
    // What authorizeSession must come to, in the words of outcome().
    std::string uploaderForm;
    // What authorizeCapture must come to for the same reply.
    std::string audioForm;
  };
  // The uploader form says "false" only for a 403 whose body is exactly the mismatch error; one
  // extra numeric member makes it ownerUnverifiable, and a 200 with owner_matches false is merely
  // unacknowledged. A Retry-After of 100000 is cut to 86400 seconds, one day.
  const std::vector<Case> cases = {
      {"200 owner_matches true", HTTPSTestReply::with(200, R"({"owner_matches":true})"), "true", "true"},
      {"200 owner_matches false", HTTPSTestReply::with(200, R"({"owner_matches":false})"), "unacknowledged", "false"},
      {"200 without owner_matches", HTTPSTestReply::with(200, R"({"other":true})"), "unacknowledged", "false"},
      {"200 with a member that is no boolean", HTTPSTestReply::with(200, R"({"owner_matches":true,"n":1})"),
       "unacknowledged", "false"},
      {"200 that is no JSON", HTTPSTestReply::with(200, "yes"), "unacknowledged", "false"},
      {"403 capture_owner_mismatch", HTTPSTestReply::with(403, R"({"error":"capture_owner_mismatch"})"), "false",
       "false"},
      {"403 capture_owner_mismatch beside a number",
       HTTPSTestReply::with(403, R"({"error":"capture_owner_mismatch","code":7})"), "ownerUnverifiable", "false"},
      {"401", HTTPSTestReply::with(401, "{}"), "authenticationRequired", "false"},
      {"400 invalid_capture", HTTPSTestReply::with(400, R"({"error":"invalid_capture"})"), "invalidPayload", "false"},
      {"400 checksum_mismatch", HTTPSTestReply::with(400, R"({"error":"checksum_mismatch"})"), "invalidPayload",
       "false"},
      {"400 another code", HTTPSTestReply::with(400, R"({"error":"busy"})"), "unacknowledged", "false"},
      {"410", HTTPSTestReply::with(410, "{}"), "expired", "false"},
      {"429 Retry-After 120", HTTPSTestReply::with(429, "{}", {{"Retry-After", "120"}}), "retryAfter 120", "false"},
      {"429 Retry-After 100000", HTTPSTestReply::with(429, "{}", {{"Retry-After", "100000"}}), "retryAfter 86400",
       "false"},
      {"429 without Retry-After", HTTPSTestReply::with(429, "{}"), "unacknowledged", "false"},
      {"302 elsewhere", HTTPSTestReply::with(302, "", {{"Location", "https://example.com/owner"}}), "unacknowledged",
       "false"},
      {"500", HTTPSTestReply::with(500, "{}"), "unacknowledged", "false"},
      {"a reply of 4,097 bytes", HTTPSTestReply::with(200, std::string(4097, ' ')), "error", "error"},
      {"a dropped connection", HTTPSTestReply::drop(), "error", "error"},
  };
  const auto hash = ArchiveWire::sessionHash("kv_session_another_account_token_0000000000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script looks at neither route nor index, so both checks of a row get the same reply.
    archive.script([&](const test::ArchivedRequest&, std::size_t) -> std::optional<HTTPSTestReply> { return c.reply; });
    // The archive keeps requests from earlier rows, so each row counts from here.
    const auto before = archive.requests("owner").size();
    EXPECT_EQ(outcome([&] { return test::runTask(exchange.authorizeSession(hash, kToken, {})); }), c.uploaderForm);
    EXPECT_EQ(outcome([&] { return test::runTask(exchange.authorizeCapture(hash, kToken, {})); }), c.audioForm);
    auto checks = archive.requests("owner");
    // Two is one request per form: a followed redirect or a retry after the dropped connection
    // would add more.
    ASSERT_EQ(checks.size(), before + 2) << "one request per check, no redirect followed";
    EXPECT_EQ(checks.back().request.method, "GET");
    EXPECT_EQ(checks.back().request.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(checks.back().request.header("x-rirerezudu-capture-session"), hash);
  }
}

// A usable Retry-After on a 429 arrives as a thrown retryAfter; other replies come back as an
// ordinary status for the caller to read.
TEST_F(EvidenceOwnerCheckTest, ACheckpointAnsweredWithAUsableRetryAfterAsksForTheDelay) {
  struct Case {
    std::string name;
    HTTPSTestReply reply;
    std::string expected;  // a status, or the failure
  };
  // Usable means the whole value is a number and not negative: "12 s" and "-1" leave a plain 429.
  // A 503 stays a 503 even with a valid 120.
  const std::vector<Case> cases = {
      {"120", HTTPSTestReply::with(429, "{}", {{"Retry-After", "120"}}), "retryAfter 120"},
      {"100000", HTTPSTestReply::with(429, "{}", {{"Retry-After", "100000"}}), "retryAfter 86400"},
      {"a fraction", HTTPSTestReply::with(429, "{}", {{"Retry-After", "2.5"}}), "retryAfter 2"},
      {"negative", HTTPSTestReply::with(429, "{}", {{"Retry-After", "-1"}}), "429"},
      {"an HTTP date", HTTPSTestReply::with(429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), "429"},
      {"a number with words after it", HTTPSTestReply::with(429, "{}", {{"Retry-After", "12 s"}}), "429"},
      {"on a 503", HTTPSTestReply::with(503, "{}", {{"Retry-After", "120"}}), "503"},
  };
  const std::string body =
      R"({"after":0,"capture_session_hash":"abc","dictation_id":"0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e09","events":[],"incomplete":true,"schema":1,"started_at":"2026-12-13T09:00:00.123Z"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive.script([&](const test::ArchivedRequest&, std::size_t) -> std::optional<HTTPSTestReply> { return c.reply; });
    std::string got;
    try {
      // Reaching this assignment means nothing was thrown, so "429" stands for a reply handed
      // back.
      got = std::to_string(test::runTask(exchange.checkpoint(body, kToken, {})).status);
    } catch (const EvidenceUploadFailure& failure) {
      // 2.5 seconds reads as "retryAfter 2" because the cast truncates.
      got = failure.kind() == Kind::retryAfter
                ? "retryAfter " + std::to_string(static_cast<int>(failure.retryAfterSeconds()))
                : "other";
    }
    EXPECT_EQ(got, c.expected);
  }
  const auto sent = archive.requests("checkpoint").back();
  // The body must arrive byte for byte, not parsed and written out again.
  EXPECT_EQ(sent.body, body);
  // The body's started_at in Unix milliseconds: 09:00:00 UTC on that day is 1,797,152,400 seconds,
  // and .123 adds the last 123.
  EXPECT_EQ(sent.request.header("x-rirerezudu-started-at"), "1797152400123");
}

}  // namespace
}  // namespace rz
