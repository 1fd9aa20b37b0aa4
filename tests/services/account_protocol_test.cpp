// The account service's configuration, wire and rules, as pure values: the
// base URL each channel accepts, endpoints, internet dates, the hand-off
// and sign-in payload checks, the error mapping table, and the token and
// profile rules of the stores.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/bundle.h"
#include "services/BetaAccountProfileStore.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceProtocol.h"
#include "services/InternetDateTime.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
using Kind = BetaServiceError::Kind;
namespace Protocol = BetaServiceProtocol;

platform::WallTime at(const char* text) { return *InternetDateTime::parse(text); }

TEST(BetaServiceConfiguration, ValidatedBaseURL) {
  struct Case {
    const char* text;
    const char* channel;
    bool accepted;
  };
  const Case cases[] = {
      {"https://api.example.com", "production", true},
      {"https://api.example.com/base/", "production", true},
      {"https://api.example.com:8443", "development", true},
      {"http://api.example.com", "production", false},
      {"HTTPS://api.example.com", "production", false},  // the scheme compares exactly
      {"https://", "production", false},
      {"https:///path", "production", false},
      {"https://user@api.example.com", "production", false},
      {"https://user:secret@api.example.com", "production", false},
      {"https://api.example.com?x=1", "production", false},
      {"https://api.example.com#top", "production", false},
      {"not a url", "production", false},
      {"", "production", false},
      {"https://account.rirerezudu.com", "production", true},
      {"https://account.rirerezudu.com", "release-test", true},
      {"https://account.rirerezudu.com", "update-canary-qa", true},
      {"https://account.rirerezudu.com", "development", false},
      {"https://ACCOUNT.Rirerezudu.com.", "development", false},
      {"https://account.rirerezudu.com", "electron-qa", false},
      {"https://account.rirerezudu.com", "electron-ci", false},
      {"https://account.rirerezudu.com", "task-test", false},
      {"https://account.rirerezudu.com", "Development", true},  // channels compare verbatim
      {"https://staging.account.rirerezudu.com", "development", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " on " + c.channel);
    auto url = BetaServiceConfiguration::validatedBaseURL(c.text, c.channel);
    EXPECT_EQ(url.has_value(), c.accepted);
    if (url) { EXPECT_EQ(url->text, c.text); }  // returned as parsed, not lower-cased
  }
}

TEST(BetaServiceConfiguration, BundledNeedsAStringURLThatValidates) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string extraKeys;
    bool configured;
  };
  const Case cases[] = {
      {"absent", "", false},
      {"not a string", "<key>RirerezuduServiceURL</key><true/>", false},
      {"refused", "<key>RirerezuduServiceURL</key><string>http://x.example</string>", false},
      {"valid", "<key>RirerezuduServiceURL</key><string>https://x.example/v</string>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / (std::string(c.name) + ".app");
    std::filesystem::create_directories(path / "Contents");
    std::ofstream(path / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
           "<key>RirerezuduBuildChannel</key><string>development</string>"
        << c.extraKeys << "</dict></plist>";
    auto configuration = BetaServiceConfiguration::bundled(platform::Bundle::at(path));
    EXPECT_EQ(configuration.has_value(), c.configured);
    if (configuration) { EXPECT_EQ(configuration->buildChannel, "development"); }
  }
}

TEST(BetaServiceConfiguration, EndpointsAppendEachPieceAfterTheBasePath) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  } cases[] = {
      {"https://api.example.com", "v1/status", "https://api.example.com/v1/status"},
      {"https://api.example.com/", "v1/status", "https://api.example.com/v1/status"},
      {"https://api.example.com/api/", "v1/auth/google/status", "https://api.example.com/api/v1/auth/google/status"},
      {"https://api.example.com/api", "/v1//session/revoke/", "https://api.example.com/api/v1/session/revoke"},
      {"https://127.0.0.1:8443", "v1/auth/google/start", "https://127.0.0.1:8443/v1/auth/google/start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    const BetaServiceConfiguration configuration{*BetaServiceConfiguration::validatedBaseURL(c.base, "production"),
                                                 "production"};
    EXPECT_EQ(configuration.endpoint(c.path), c.url);
  }
}

TEST(InternetDateTime, ParsesRFC3339WithAndWithoutAFraction) {
  const auto base = at("2031-05-01T10:00:00Z");
  struct Case {
    const char* text;
    std::optional<platform::Duration> fromBase;  // none: refused
  } cases[] = {
      {"2031-05-01T10:00:00Z", 0s},
      {"2031-05-01T10:00:00.250Z", 250ms},
      {"2031-05-01T10:00:00.123456789Z", 123456789ns},
      {"2031-05-01T12:30:00+02:30", 0s},
      {"2031-05-01T07:00:00-03:00", 0s},
      {"2031-05-01T10:00:00", std::nullopt},         // no zone
      {"2031-05-01 10:00:00Z", std::nullopt},        // no "T"
      {"2031-05-01t10:00:00z", std::nullopt},
      {"2031-02-30T10:00:00Z", std::nullopt},        // no such day
      {"2031-05-01T24:00:00Z", std::nullopt},
      {"2031-05-01T10:00:00.Z", std::nullopt},
      {"2031-05-01T10:00:00.1234567890Z", std::nullopt},
      {"2031-05-01T10:00:00Z ", std::nullopt},
      {"tomorrow", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = InternetDateTime::parse(c.text);
    ASSERT_EQ(parsed.has_value(), c.fromBase.has_value());
    if (parsed) { EXPECT_EQ(*parsed - base, *c.fromBase); }
  }
  EXPECT_EQ(InternetDateTime::formatWholeSeconds(at("2031-05-01T10:00:00.999Z")), "2031-05-01T10:00:00Z");
  EXPECT_EQ(InternetDateTime::formatMilliseconds(at("2031-05-01T10:00:00.25Z")), "2031-05-01T10:00:00.250Z");
  EXPECT_DOUBLE_EQ(InternetDateTime::referenceDateSeconds(at("2001-01-01T00:01:00.5Z")), 60.5);
}

TEST(BetaServiceProtocol, TheFourRequestsCarryExactlyTheirHeaders) {
  const BetaServiceConfiguration configuration{
      *BetaServiceConfiguration::validatedBaseURL("https://accounts.example.test/api/", "production"), "production"};
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    BetaServiceRequest request;
    const char* method;
    const char* url;
    Headers headers;
    const char* body;
    platform::Duration timeout;
  } cases[] = {
      {Protocol::googleSignInStartRequest(configuration), "POST", "https://accounts.example.test/api/v1/auth/google/start",
       {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, "{}", 60s},
      {Protocol::googleSignInStatusRequest(configuration, "kv_handoff_abc"), "GET",
       "https://accounts.example.test/api/v1/auth/google/status",
       {{"Authorization", "Bearer kv_handoff_abc"}, {"Cache-Control", "no-store"}}, "", 60s},
      {Protocol::revokeSessionRequest(configuration, "kv_session_abc"), "POST",
       "https://accounts.example.test/api/v1/session/revoke",
       {{"Authorization", "Bearer kv_session_abc"}, {"Cache-Control", "no-store"}}, "", 5s},
      {Protocol::sessionStatusRequest(configuration, "kv_session_abc"), "GET",
       "https://accounts.example.test/api/v1/status",
       {{"Authorization", "Bearer kv_session_abc"}, {"Cache-Control", "no-store"}}, "", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(c.request.method, c.method);
    EXPECT_EQ(c.request.url, c.url);
    EXPECT_EQ(c.request.headers, c.headers);
    EXPECT_EQ(c.request.body, c.body);
    EXPECT_EQ(c.request.timeout, c.timeout);
  }
}

// "kv_handoff_" and `count` times "e" with a combining acute accent: one
// character of three bytes each.
std::string accented(std::size_t count) {
  std::string token = "kv_handoff_";
  for (std::size_t i = 0; i < count; ++i) token += "e\u0301";
  return token;
}

TEST(BetaServiceProtocol, AHandOffIsAcceptedOnlyWhenEveryCheckHolds) {
  const auto now = at("2031-05-01T10:00:00Z");
  const std::string url = "https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=y#frag";
  const std::string token = "kv_handoff_" + std::string(245, 'a');  // 256 characters
  struct Case {
    const char* name;
    std::string url;
    std::string token;
    std::string expiresAt;
    bool accepted;
  } cases[] = {
      {"valid, 600 s ahead", url, token, "2031-05-01T10:10:00Z", true},
      {"601 s ahead", url, token, "2031-05-01T10:10:01Z", false},
      {"exactly now", url, token, "2031-05-01T10:00:00Z", false},
      {"in the past", url, token, "2031-05-01T09:59:59Z", false},
      {"unparsable expiry", url, token, "soon", false},
      {"token of 257", url, token + "a", "2031-05-01T10:05:00Z", false},
      // Characters as the user reads them, not bytes.
      {"token of 256 accented characters", url, accented(245), "2031-05-01T10:05:00Z", true},
      {"token of 257 accented characters", url, accented(246), "2031-05-01T10:05:00Z", false},
      {"token without the prefix", url, "kv_session_" + std::string(20, 'a'), "2031-05-01T10:05:00Z", false},
      {"plain http", "http://accounts.google.com/o/oauth2/v2/auth", token, "2031-05-01T10:05:00Z", false},
      {"another host", "https://accounts.google.com.evil.test/auth", token, "2031-05-01T10:05:00Z", false},
      {"host in upper case", "https://ACCOUNTS.google.com/auth", token, "2031-05-01T10:05:00Z", false},
      {"with a user", "https://me@accounts.google.com/auth", token, "2031-05-01T10:05:00Z", false},
      {"not a URL", "accounts.google.com", token, "2031-05-01T10:05:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto handoff = Protocol::validatedHandoff({c.url, c.token, c.expiresAt}, now);
    ASSERT_EQ(handoff.has_value(), c.accepted);
    if (handoff) { EXPECT_EQ(*handoff, (BetaGoogleSignInHandoff{c.url, c.token, at(c.expiresAt.c_str())})); }
  }
}

TEST(BetaServiceProtocol, ASignInPayloadIsAcceptedOnlyWhenEveryCheckHolds) {
  const auto now = at("2031-05-01T10:00:00Z");
  Protocol::GoogleSignInResponse valid{"kv_session_short", "2031-05-02T10:00:00Z", "acct_1", "google",
                                       std::string("  Ada  "), " ada@example.com "};
  auto with = [&](auto change) {
    auto reply = valid;
    change(reply);
    return reply;
  };
  using Reply = Protocol::GoogleSignInResponse;
  struct Case {
    const char* name;
    Reply reply;
    std::optional<BetaAccountProfile> profile;
  } cases[] = {
      {"valid (the store judges the token's length)", valid,
       BetaAccountProfile{std::string("Ada"), "ada@example.com", "google"}},
      {"no display name", with([](Reply& r) { r.displayName.reset(); }),
       BetaAccountProfile{std::nullopt, "ada@example.com", "google"}},
      {"provider Google", with([](Reply& r) { r.provider = "Google"; }), std::nullopt},
      {"session prefix missing", with([](Reply& r) { r.sessionToken = "kv_handoff_x"; }), std::nullopt},
      {"empty account id", with([](Reply& r) { r.accountID.clear(); }), std::nullopt},
      {"expired", with([](Reply& r) { r.expiresAt = "2031-05-01T10:00:00Z"; }), std::nullopt},
      {"invalid address", with([](Reply& r) { r.email = "ada"; }), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Protocol::acceptedSignInProfile(c.reply, now), c.profile);
  }
}

TEST(BetaServiceProtocol, RepliesDecodeWithExactKeysAndTypes) {
  const auto reply = Protocol::decodeSignInResponse(
      R"({"session_token":"kv_session_x","expires_at":"2031-05-02T10:00:00Z","account_id":"a",)"
      R"("provider":"google","display_name":null,"email":"a@b.c","extra":[1]})");
  EXPECT_FALSE(reply.displayName);
  EXPECT_EQ(reply.email, "a@b.c");
  for (const char* body : {R"({"authorization_url":"https://x","handoff_token":"t"})",
                           R"({"authorization_url":"https://x","handoff_token":7,"expires_at":"e"})", "[]", "",
                           "not json"}) {
    SCOPED_TRACE(body);
    EXPECT_THROW(Protocol::decodeStartResponse(body), Protocol::DecodingError);
  }
  EXPECT_THROW(Protocol::decodeSignInResponse(
                   R"({"session_token":"k","expires_at":"e","account_id":"a","provider":"google","display_name":3,"email":"e"})"),
               Protocol::DecodingError);
}

TEST(BetaServiceProtocol, EachFailedSignInReplyMapsToOneError) {
  auto body = [](const std::string& code) {
    return R"({"error":")" + code + R"(","message":"never shown","request_id":"req-7"})";
  };
  struct Case {
    int status;
    std::string body;
    BetaServiceError error;
  } cases[] = {
      {429, "", BetaServiceError::quotaExceeded()},
      {429, "<html>busy</html>", BetaServiceError::quotaExceeded()},
      {429, body("rate_limited"), BetaServiceError::signInRateLimited()},
      {429, body("slow_down"), BetaServiceError::quotaExceeded()},
      {403, body("account_disabled"), BetaServiceError::accountDisabled()},
      {403, body("forbidden"), BetaServiceError::unavailable(std::nullopt, "req-7")},
      {401, body("identity_rejected"), BetaServiceError::signInRejected()},
      {401, body("identity_replayed"), BetaServiceError::signInRejected()},
      {401, body("session_expired"), BetaServiceError::revoked()},
      {401, body("not_signed_in"), BetaServiceError::revoked()},
      {401, body("Identity_Rejected"), BetaServiceError::unavailable(std::nullopt, "req-7")},
      {401, body("whatever"), BetaServiceError::unavailable(std::nullopt, "req-7")},
      {500, body("account_disabled"), BetaServiceError::unavailable(std::nullopt, "req-7")},
      {500, R"({"error":"boom","message":"m"})", BetaServiceError::unavailable(std::nullopt, std::nullopt)},
      {502, "bad gateway", BetaServiceError::unavailable(std::nullopt, std::nullopt)},
      {400, R"({"error":"x"})", BetaServiceError::unavailable(std::nullopt, std::nullopt)},  // no message: undecodable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto error = Protocol::mappedError(c.body, c.status);
    EXPECT_EQ(error, c.error) << error.what() << " request " << error.requestID().value_or("none");
    EXPECT_EQ(std::string(error.description()).find("never shown"), std::string::npos);
  }
  EXPECT_FALSE(BetaServiceError::unavailable(std::nullopt, "a") == BetaServiceError::unavailable(std::nullopt, "b"));
}

TEST(BetaAccountSessionStore, TokensNeedThePrefixThirtyTwoCharactersAndNoWhiteSpace) {
  const std::string valid = "kv_session_" + std::string(21, 'a');  // 32 characters
  struct Case {
    std::string token;
    std::optional<std::string> cleaned;
  } cases[] = {
      {valid, valid},
      {valid + "\n", valid},
      {"  " + valid + "\t", valid},
      {valid.substr(0, 31), std::nullopt},
      {"kv_session_abc def" + std::string(20, 'a'), std::nullopt},
      {"kv_session_abc\tdef" + std::string(20, 'a'), std::nullopt},
      {"kv_handoff_" + std::string(30, 'a'), std::nullopt},
      {"KV_SESSION_" + std::string(30, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(BetaAccountSessionStore::validatedToken(c.token), c.cleaned);
  }
}

TEST(BetaAccountProfile, ValidationTrimsAndRefusesTheWholeProfile) {
  struct Case {
    const char* name;
    std::optional<std::string> displayName;
    std::string email;
    std::string provider;
    std::optional<BetaAccountProfile> profile;
  } cases[] = {
      {"valid", std::string(" Ada "), " ada@example.com\n", "google",
       BetaAccountProfile{std::string("Ada"), "ada@example.com", "google"}},
      {"three characters", std::nullopt, "a@b", "google", BetaAccountProfile{std::nullopt, "a@b", "google"}},
      {"name of spaces", std::string("   "), "a@b", "google", BetaAccountProfile{std::nullopt, "a@b", "google"}},
      {"name of 120", std::string(120, 'n'), "a@b", "google",
       BetaAccountProfile{std::string(120, 'n'), "a@b", "google"}},
      {"name of 121", std::string(121, 'n'), "a@b", "google", std::nullopt},
      {"name with a control character", std::string("Ada\x07"), "a@b", "google", std::nullopt},
      {"name with a format character", std::string("Ada\xE2\x80\x8E"), "a@b", "google", std::nullopt},
      {"at sign first", std::nullopt, "@ab", "google", std::nullopt},
      {"at sign last", std::nullopt, "ab@", "google", std::nullopt},
      {"two at signs", std::nullopt, "a@b@c", "google", std::nullopt},
      {"inner space", std::nullopt, "a b@c", "google", std::nullopt},
      {"address of 254", std::nullopt, std::string(250, 'a') + "@b.c", "google",
       BetaAccountProfile{std::nullopt, std::string(250, 'a') + "@b.c", "google"}},
      {"address of 255", std::nullopt, std::string(251, 'a') + "@b.c", "google", std::nullopt},
      {"another provider", std::nullopt, "a@b", "apple", std::nullopt},
      {"provider in capitals", std::nullopt, "a@b", "Google", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BetaAccountProfile::validated(c.displayName, c.email, c.provider), c.profile);
  }
  EXPECT_EQ((BetaAccountProfile{std::string("Ada"), "a@b", "google"}).encoded(),
            R"({"displayName":"Ada","email":"a@b","provider":"google"})");
  EXPECT_EQ((BetaAccountProfile{std::nullopt, "a@b", "google"}).encoded(), R"({"email":"a@b","provider":"google"})");
}

}  // namespace
}  // namespace rz
