// Redaction of text kept in the event history: each credential expression,
// JSON documents and JSON embedded in log lines, keys spelled with escapes,
// selections and chunks, and text built to make a backtracking engine crawl.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "eventhistory/HistoryTextPolicy.h"

namespace rz {
namespace {

using Policy = HistoryTextPolicy;

struct Vector {
  const char* input;
  const char* expected;
};

// Each expression alone, in its order, over text that only it matches.
TEST(HistoryTextPolicy, EachCredentialExpressionReplacesItsMatchesOnly) {
  struct Case {
    std::size_t expression;
    Vector vector;
  };
  const Case cases[] = {
      // Private-key blocks, up to their end marker or the end of the text.
      {0, {"a -----BEGIN RSA PRIVATE KEY-----\nMIIE\nq==\n-----END RSA PRIVATE KEY-----\nafter",
           "a [REDACTED]\nafter"}},
      {0, {"-----begin encrypted private key-----\nMIIE never ends", "[REDACTED]"}},
      {0, {"-----BEGIN PUBLIC KEY-----\nMIIB", "-----BEGIN PUBLIC KEY-----\nMIIB"}},
      // HTTP credentials; Basic only when it decodes to name:password.
      {1, {"sent Bearer abc.DEF_1~+/= next", "sent [REDACTED] next"}},
      {1, {"Authorization: basic dXNlcjpwYXNz", "Authorization: [REDACTED]"}},
      {1, {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", "[REDACTED]"}},
      {1, {"a basic idea", "a basic idea"}},
      {1, {"Basic YWJj", "Basic YWJj"}},
      {1, {"Bearers are fine", "Bearers are fine"}},
      // Token prefixes, at a word boundary.
      {2, {"keys sk-proj1 alt_sk_Z9 kv_session_a kv_stream_b kv_handoff_c ghp_x github_pat_11A xoxb-1-2 end",
           "keys [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED] end"}},
      {2, {"task-force desk-lamp", "task-force desk-lamp"}},
      // JSON Web Tokens.
      {3, {"jwt eyJhbGci.eyJzdWIi.c2ln-_x done", "jwt [REDACTED] done"}},
      {3, {"eyJonly.two", "eyJonly.two"}},
      // A sensitive key and everything after it on its line, or its quoted value.
      {4, {"token=abc def\nnext line", "[REDACTED]\nnext line"}},
      {4, {"password: \"p\\\"w\" kept", "[REDACTED] kept"}},
      {4, {"my_api_key=xyz", "my_[REDACTED]"}},
      {4, {"'Set-Cookie' = 'a=b'; rest", "[REDACTED]; rest"}},
      {4, {"audio: AAAA\nnext", "[REDACTED]\nnext"}},
      {4, {"token=\"never closed\nnext", "[REDACTED]\nnext"}},
      {4, {"tokens are counted", "tokens are counted"}},
      // A secret told in a sentence.
      {5, {"the password is hunter2", "the [REDACTED]"}},
      {5, {"my secret was 'a b' then", "my [REDACTED] then"}},
      {5, {"the access token is\nthe key", "the [REDACTED]"}},
      {5, {"the access token is\n", "the access token is\n"}},
      // Credentials in URLs of any scheme: scheme and user information go.
      {6, {"see https://ann:pw@example.com/path", "see [REDACTED]example.com/path"}},
      {6, {"db postgres://svc:s3cr:et@db.internal:5432/app", "db [REDACTED]db.internal:5432/app"}},
      {6, {"wss://u:p@socket.example/v1 ftp://anon:x@files/", "[REDACTED]socket.example/v1 [REDACTED]files/"}},
      {6, {"ftp://anon@host/ and https://example.com:8080/x", "ftp://anon@host/ and https://example.com:8080/x"}},
      // Credential keys as whole words.
      {7, {"pin=1234 x", "[REDACTED]"}},
      {7, {"OTP: 998877\nok", "[REDACTED]\nok"}},
      {7, {"private_key='k' rest", "[REDACTED] rest"}},
      {7, {"credentials=a;b", "[REDACTED]"}},
      {7, {"stopping=true oauth=1 spin=3", "stopping=true oauth=1 spin=3"}},
  };
  ASSERT_EQ(Policy::expressionCount(), 8u);
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::replaceCredentials(c.expression, c.vector.input), c.vector.expected)
        << "expression " << c.expression << ": " << c.vector.input;
  }
}

TEST(HistoryTextPolicy, SanitizeRunsEveryStepInOrder) {
  const Vector vectors[] = {
      {"plain words stay", "plain words stay"},
      {"", ""},
      {"login failed for ann, password=hunter2", "login failed for ann, [REDACTED]"},
      {"Authorization: Bearer abc", "[REDACTED]"},
      {"call https://ann:pw@h.example/x with sk-abc", "call [REDACTED]h.example/x with [REDACTED]"},
      {"[REDACTED]", "[REDACTED]"},
  };
  for (const auto& v : vectors) EXPECT_EQ(Policy::sanitize(v.input), v.expected) << v.input;
}

// Plain ASCII text is answered without running the steps when it holds
// none of the words the expressions need; any spelling of a secret,
// whatever its letter case, still goes through them and is replaced.
TEST(HistoryTextPolicy, TextWithoutTheExpressionsWordsIsKeptWithoutRunningThem) {
  const char* secrets[] = {
      "-----begin private key-----\nMIIE", "BEARER abc.def",         "BaSiC dXNlcjpwYXNz",
      "key SK-proj1",                     "ALT_SK_z9",              "KV_SESSION_a",
      "KV_STREAM_b",                      "Kv_HandOff_c",           "GHP_x1",
      "GITHUB_PAT_11A",                   "XOXB-1-2",               "EYJhbGci.eyJzdWIi.c2ln",
      "PASSWORD: hunter2",                "PassPhrase=x",           "PASSWD=x",
      "PWD=x",                            "Authorization: x",       "ACCESS-TOKEN=x",
      "Refresh_Token=x",                  "session-token: x",       "API_KEY=x",
      "ApiKey=x",                         "Client-Secret=x",        "SECRET: x",
      "Cookie=a",                         "set-cookie: a",          "ToKeN=1",
      "AUDIO: AAAA",                      "raw_audio=x",            "audio-base64=x",
      "Audio_Bytes=x",                    "PCM: x",                 "the Password Is x",
      "my SECRET WAS x",                  "the Access Token is x",  "the authentication TOKEN was x",
      "HTTPS://ann:pw@example.com",       "Private-Key=k",          "CREDENTIALS=a",
      "Credential: a",                    "AUTH: x",                "OTP: 998877",
      "PIN=1234",
  };
  for (const char* text : secrets) {
    SCOPED_TRACE(text);
    bool matched = false;
    for (std::size_t i = 0; i < Policy::expressionCount(); ++i) matched |= Policy::replaceCredentials(i, text) != text;
    ASSERT_TRUE(matched) << "no expression replaces anything here: the case proves nothing";
    EXPECT_NE(Policy::sanitize(text), text);
    EXPECT_FALSE(Policy::leavesUnchanged(text));
  }
  // Words that come near: kept either way, with or without the steps.
  const char* clean[] = {
      "",
      "plain words stay",
      "spinning up a shopping list at 10:30",
      "the author said: tokens are counted",
      "a basic idea, skip it",
      "audio levels were fine",
      "x=1 y=2 state=idle",
      "line one\nline two\ttab",
  };
  for (const char* text : clean) {
    SCOPED_TRACE(text);
    for (std::size_t i = 0; i < Policy::expressionCount(); ++i) EXPECT_EQ(Policy::replaceCredentials(i, text), text);
    EXPECT_EQ(Policy::sanitize(text), text);
    EXPECT_TRUE(Policy::leavesUnchanged(text));
  }
  // Outside ASCII, JSON and backslashes always go through the steps.
  EXPECT_EQ(Policy::sanitize("{\"password\":\"x\"}"), "{\"password\":\"[REDACTED]\"}");
  EXPECT_FALSE(Policy::leavesUnchanged("{\"password\":\"x\"}"));
  EXPECT_FALSE(Policy::leavesUnchanged("pa\u017Fsword=x"));
  EXPECT_TRUE(Policy::leavesUnchanged("caf\u00e9 au lait"));
  EXPECT_FALSE(Policy::leavesUnchanged("bad \xff byte"));
}

TEST(HistoryTextPolicy, DepthAboveTheLimitIsRedactedWhatever) {
  EXPECT_EQ(Policy::sanitize("harmless", 12), "[REDACTED]");
  EXPECT_EQ(Policy::sanitize("harmless", 11), "harmless");
  // Numbers, Booleans and null inside JSON pass unchanged.
  EXPECT_EQ(Policy::sanitize("[1,2.5,true,null]"), "[1,2.5,true,null]");
  // Twelve levels of nesting: the innermost value is past the limit.
  std::string deep = "1";
  for (int i = 0; i < 12; ++i) deep = "[" + deep + "]";
  EXPECT_EQ(Policy::sanitize(deep), "[[[[[[[[[[[\"[REDACTED]\"]]]]]]]]]]]");
}

// JSON comes back as valid JSON: sorted, compact, sensitive members
// replaced; the free-text expressions do not cut it afterwards.
TEST(HistoryTextPolicy, JsonDocumentsAreRedactedAsJson) {
  const Vector vectors[] = {
      {R"({"user":"ann","password":"hunter2"})", R"({"password":"[REDACTED]","user":"ann"})"},
      {R"({ "b" : 1, "a" : "x/y" })", R"({ "b" : 1, "a" : "x/y" })"},
      {R"({"Access-Token":"a","access_token":"b","ACCESS TOKEN":"c","n":1})",
       R"({"ACCESS TOKEN":"[REDACTED]","Access-Token":"[REDACTED]","access_token":"[REDACTED]","n":1})"},
      {R"({"headers":{"Accept":"*/*"},"url":"https://a/b"})", R"({"headers":"[REDACTED]","url":"https://a/b"})"},
      {R"([{"x_token":"v"},{"hasAudio":true},{"count":2}])",
       R"([{"x_token":"[REDACTED]"},{"hasAudio":"[REDACTED]"},{"count":2}])"},
      {R"({"note":"Bearer abc","private_key":"k","Pin":1})",
       R"({"Pin":"[REDACTED]","note":"[REDACTED]","private_key":"[REDACTED]"})"},
      {R"({"note":"{\"password\":\"p\"}"})", R"({"note":"{\"password\":\"[REDACTED]\"}"})"},
      {R"({"Bearer abc":"v"})", R"({"[REDACTED]":"[REDACTED]"})"},
  };
  for (const auto& v : vectors) {
    const std::string once = Policy::sanitize(v.input);
    EXPECT_EQ(once, v.expected) << v.input;
    EXPECT_FALSE(nlohmann::json::parse(once, nullptr, false).is_discarded()) << once;
    EXPECT_EQ(Policy::sanitize(once), once) << "not stable: " << once;
  }
}

TEST(HistoryTextPolicy, JsonEmbeddedInALogLineIsRedactedInPlace) {
  const Vector vectors[] = {
      {R"(upload failed payload={"b":{"token":"t"},"a":1} status=500)",
       R"(upload failed payload={"a":1,"b":{"token":"[REDACTED]"}} status=500)"},
      {R"(two {"password":"x"} and [1,{"secret":2}] end)",
       R"(two {"password":"[REDACTED]"} and [1,{"secret":"[REDACTED]"}] end)"},
      {R"(note " {"password":"x"} ")", R"(note " {"password":"[REDACTED]"} ")"},
      {R"(unchanged {"a":1} and [broken {"b":)", R"(unchanged {"a":1} and [broken {"b":)"},
      // The JSON step's output is not cut again; text after it still is.
      {R"(body={"password":"x"} token=abc)", R"(body={"password":"[REDACTED]"} [REDACTED])"},
      // A key whose value holds JSON loses the whole rest of its line.
      {R"(password: {"a":1} tail)", "[REDACTED]"},
  };
  for (const auto& v : vectors) {
    const std::string once = Policy::sanitize(v.input);
    EXPECT_EQ(once, v.expected) << v.input;
    EXPECT_EQ(Policy::sanitize(once), once) << "not stable: " << once;
  }
  EXPECT_EQ(Policy::sanitizeEmbeddedJSON(R"(x={"b":{"token":"t"},"a":1})", 0),
            R"(x={"a":1,"b":{"token":"[REDACTED]"}})");
}

TEST(HistoryTextPolicy, BracketLimitsRedactTheWholeText) {
  EXPECT_EQ(Policy::sanitize(std::string(64, '{') + " open"), std::string(64, '{') + " open");
  EXPECT_EQ(Policy::sanitize(std::string(65, '{') + " open"), "[REDACTED]");
  std::string spans;
  for (int i = 0; i < 512; ++i) spans += "[x] ";
  EXPECT_EQ(Policy::sanitize(spans), spans);
  EXPECT_EQ(Policy::sanitize(spans + "[x]"), "[REDACTED]");
  // Quotes outside all brackets are ordinary characters.
  EXPECT_EQ(Policy::sanitize("\"" + std::string(65, '{') + "\""), "[REDACTED]");
}

TEST(HistoryTextPolicy, EncodedSensitiveKeysCutTheRestOfTheText) {
  const Vector vectors[] = {
      {R"(partial {"a":1,"pass\u0077ord":"hunter2","b":)", R"(partial {"a":1,[REDACTED])"},
      {R"({"to\u006ben" : "x", "more)", "{[REDACTED]"},
      {R"({"normal":"x", "pässword":"y)", R"({"normal":"x", "pässword":"y)"},
      {R"({"a\u0062c":1, "d)", R"({"a\u0062c":1, "d)"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(Policy::redactIncompleteEncodedKeys(v.input), v.expected) << v.input;
    EXPECT_EQ(Policy::sanitize(v.input), v.expected) << v.input;
  }
  // A key whose capital I lower-cases to "i" plus a dot still reads as apikey.
  EXPECT_EQ(Policy::redactIncompleteEncodedKeys("{\"AP\xC4\xB0KEY\":\"x\""), "{[REDACTED]");
}

TEST(HistoryTextPolicy, SelectionsTouchingASecretAreRedacted) {
  const std::string document = "hello there Bearer abcdef world";
  struct Case {
    std::string text;
    int64_t location;
    int64_t length;
    std::string expected;
  };
  const Case cases[] = {
      {document, 0, 5, "hello"},
      {document, 12, 6, "[REDACTED]"},
      {document, 17, 3, "[REDACTED]"},
      {document, 26, 5, "world"},
      {"plain text", 6, 4, "text"},
      {"plain text", 0, 0, ""},
      {R"(note {"password":"x"} after)", 22, 5, "[REDACTED]"},
      {"a basic idea", 2, 5, "basic"},
      {"plain", -1, 2, "[REDACTED]"},
      {"plain", 1, -1, "[REDACTED]"},
      {"plain", 6, 0, "[REDACTED]"},
      {"plain", 3, 3, "[REDACTED]"},
      // Positions are UTF-16 units: the emoji takes two.
      {"\xF0\x9F\x98\x80 hi", 3, 2, "hi"},
      {std::string(262'144, 'a'), 0, 1, "a"},
      {std::string(262'145, 'a'), 0, 1, "[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Policy::selectedText(c.text, c.location, c.length), c.expected)
        << c.text.substr(0, 40) << " @" << c.location << "+" << c.length;
  }
}

TEST(HistoryTextPolicy, ChunksNeverSplitAScalar) {
  EXPECT_EQ(Policy::chunks(""), std::vector<std::string>{""});
  EXPECT_EQ(Policy::chunks(std::string(2'048, 'a')).size(), 1u);
  auto two = Policy::chunks(std::string(2'049, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 2'048u);
  EXPECT_EQ(two[1], "a");
  std::string accents;
  for (int i = 0; i < 1'025; ++i) accents += "\xC3\xA9";
  auto split = Policy::chunks(accents);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].size(), 2'048u);
  EXPECT_EQ(split[1], "\xC3\xA9");
  std::string emoji = std::string(2'046, 'a') + "\xF0\x9F\x98\x80";
  auto cut = Policy::chunks(emoji);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], std::string(2'046, 'a'));
}

// Inputs shaped to make a backtracking engine retry every start: each comes
// back promptly, and nothing secret in them survives.
TEST(HistoryTextPolicy, HostileTextCannotMakeRedactionCrawl) {
  auto repeated = [](const std::string& piece, std::size_t bytes) {
    std::string out;
    while (out.size() + piece.size() <= bytes) out += piece;
    return out;
  };
  constexpr std::size_t kBytes = 262'144;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"unclosed quoted values on every line", repeated("token=\"x\n", kBytes)},
      {"escaped quotes without a key", "\"" + repeated("\\\"", kBytes)},
      {"colons after a scheme", "http://" + repeated(":", kBytes)},
      {"schemes without end", repeated("a1", kBytes)},
      {"token starts without dots", repeated("eyJ-", kBytes)},
      {"private key headers", repeated("-----BEGIN A ", kBytes)},
      {"sentences without values", repeated("password is \n", kBytes)},
      {"nested brackets", repeated("[", 64) + repeated("\"\\\"", kBytes) + repeated("]", 64)},
      {"many small objects", repeated("{\"a\":[1,{\"b\":\"c\"}]}", kBytes)},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::string result = Policy::sanitize(c.text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 5.0) << c.name;
    EXPECT_EQ(result.find("token=\""), std::string::npos) << c.name;
    EXPECT_EQ(result.find("password is"), std::string::npos) << c.name;
  }
}

TEST(HistoryTextPolicy, TextThatIsNotUtf8NeverComesBackUnchanged) {
  const std::string bad = "ok \xFF\xFE bytes";
  const std::string result = Policy::sanitize(bad);
  EXPECT_NE(result, bad);
  EXPECT_EQ(result, "ok \xEF\xBF\xBD\xEF\xBF\xBD bytes");
}

}  // namespace
}  // namespace rz
