#include "reporting/SendDiagnosticPolicy.h"

#include "eventhistory/EventHistoryContract.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

namespace rz {
namespace {

namespace policy = SendDiagnosticPolicy;

struct ValidationCase {
  std::string key;
  std::string value;
  std::optional<std::string> admitted;
};

TEST(SendDiagnosticPolicyTest, ValidatedAdmitsOnlyTheClosedVocabulary) {
  const std::string upperUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
  const std::string lowerUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const ValidationCase cases[] = {
      // Enumerated keys: exact words only.
      {"sendSchema", "send-v1", "send-v1"},
      {"sendSchema", "send-v2", std::nullopt},
      {"sendApp", "chrome", "chrome"},
      {"sendApp", "notepad", std::nullopt},
      {"sendStage", "observer_stop", "observer_stop"},
      {"sendStage", "Final", std::nullopt},
      {"sendVerdict", "newline_draft_remains", "newline_draft_remains"},
      {"sendShortcut", "unknown", std::nullopt},
      {"sendCoverage", "event_cap", "event_cap"},
      {"sendEndReason", "event_cap", std::nullopt},
      {"sendElapsedBucket", "over_10s", "over_10s"},
      {"sendElapsedBucket", "over_20s", std::nullopt},
      {"senderStage", "pacing", "pacing"},
      // Booleans.
      {"sendDispatched", "true", "true"},
      {"sendHasPopup", "false", "false"},
      {"sendDispatched", "TRUE", std::nullopt},
      {"sendDispatched", "1", std::nullopt},
      // Counts: canonical decimal within the key's bound.
      {"sendRetry", "1", "1"},
      {"sendRetry", "2", std::nullopt},
      {"sendAXError", "25220", "25220"},
      {"sendAXError", "25221", std::nullopt},
      {"sendSequence", "0", "0"},
      {"sendSequence", "01", std::nullopt},
      {"sendSequence", "+1", std::nullopt},
      {"sendSequence", "-0", std::nullopt},
      {"sendSequence", "", std::nullopt},
      {"sendEventCount", "99999999999999999999999", std::nullopt},
      {"sendElapsedMs", "60000", "60000"},
      {"sendElapsedMs", "60001", std::nullopt},
      {"sendElapsedMs", "-1", std::nullopt},
      {"sendElapsedMs", "1.5", std::nullopt},
      // Trace ids: any-case UUIDs, answered in lower case.
      {"sendTraceID", upperUUID, lowerUUID},
      {"sendTraceID", lowerUUID, lowerUUID},
      {"sendTraceID", "3f2504e04f8941d39a0c0305e82c3301", std::nullopt},
      {"sendTraceID", "3f2504e0-4f89-41d3-9a0c-0305e82c330g", std::nullopt},
      // Keys outside send-v1.
      {"sendObservedTraceID", lowerUUID, std::nullopt},
      {"workflowID", "a1", std::nullopt},
      {"reason", "none", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy::validated(c.key, c.value), c.admitted) << c.key << "=" << c.value;
  }
}

TEST(SendDiagnosticPolicyTest, KeysAreTheEnumeratedBooleanAndCountKeysPlusTiming) {
  const auto& keys = policy::keys();
  for (const char* key : {"sendSchema", "senderStage", "sendTimingMeaning", "sendHasPopup",
                          "sendAXError", "sendTraceID", "sendElapsedBucket", "sendElapsedMs"}) {
    EXPECT_TRUE(keys.count(key)) << key;
  }
  EXPECT_FALSE(keys.count("sendObservedTraceID"));
  EXPECT_FALSE(keys.count("workflowID"));
  // Every key the policy names is decided by one of its rules.
  EXPECT_EQ(keys.size(), policy::enums().size() + policy::booleans().size() +
                             policy::counts().size() + 2);
  EXPECT_EQ(policy::verdicts().size(), 11u);
  EXPECT_EQ(policy::sites().size(), 17u);
}

// The event history and the send vocabulary read one table: a word the history
// admits under a send key passes here too, and no other.
TEST(SendDiagnosticPolicyTest, EnumeratedWordsAreTheHistoryTablesSendRows) {
  std::map<std::string, std::set<std::string>> historyRows;
  for (const auto& [key, words] : EventHistoryContract::fieldEnums()) {
    if (!key.starts_with("send")) continue;
    historyRows[std::string(key)] = std::set<std::string>(words.begin(), words.end());
  }
  EXPECT_EQ(policy::enums(), historyRows);
}

TEST(SendDiagnosticPolicyTest, AssignmentsParseKeyValueWords) {
  using Map = std::map<std::string, std::string>;
  const std::pair<std::string, Map> cases[] = {
      {"[Submit] attempt=a1 phase=initial bare", {{"attempt", "a1"}, {"phase", "initial"}}},
      {"[X] id=1 id=2", {{"id", "2"}}},
      {"[X]  a=  b=x=y\tc=3\nd=", {{"a", ""}, {"b", "x=y"}, {"c", "3"}, {"d", ""}}},
      {"[X] =v", {{"", "v"}}},
      {"", {}},
      // White space outside ASCII splits words; other letters stay in them.
      {"[X] a=1\u00A0b=2\u2003c=\u00E9t\u00E9\u2028d=\u4F60", {{"a", "1"}, {"b", "2"}, {"c", "\u00E9t\u00E9"}, {"d", "\u4F60"}}},
      // Bytes that are not UTF-8 stand as the replacement character.
      {"[X] a=\xFF\xFEz b=\xC3", {{"a", "\uFFFD\uFFFDz"}, {"b", "\uFFFD"}}},
      {std::string("[X] a=1\0b=2 c=3", 15), {{"a", std::string("1\0b=2", 5)}, {"c", "3"}}},
  };
  for (const auto& [message, expected] : cases) {
    EXPECT_EQ(policy::assignments(message), expected) << message;
  }
}

TEST(SendDiagnosticPolicyTest, ApplicationLabelsAreExactLookups) {
  EXPECT_EQ(policy::app("com.google.Chrome"), "chrome");
  EXPECT_EQ(policy::app("com.googlecode.iterm2"), "iterm");
  EXPECT_EQ(policy::app("com.google.chrome"), "unknown");
  EXPECT_EQ(policy::app(std::nullopt), "unknown");
  // Every label the table gives is one the vocabulary admits.
  for (const auto& [bundle, label] : policy::apps()) {
    EXPECT_TRUE(policy::validated("sendApp", label)) << bundle;
  }
  for (const auto& [host, label] : policy::sites()) {
    EXPECT_TRUE(policy::validated("sendSite", label)) << host;
  }
}

TEST(SendDiagnosticPolicyTest, SiteLabelsComeFromHttpHostsOnly) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://docs.google.com/document/d/1/edit", "google_docs"},
      {"HTTPS://GITHUB.COM/owner/repo", "github"},
      {"http://www.reddit.com/r/x?q=1#top", "reddit"},
      {"https://github.com:8443/x", "github"},
      {"https://twitter.com", "x"},
      {"https://user:secret@github.com/", "unknown"},
      {"https://user@github.com/", "unknown"},
      {"ftp://github.com/", "unknown"},
      {"github.com/owner", "unknown"},
      {"https://gist.github.com/", "unknown"},
      {"https://example.com/", "unknown"},
      {"https://git hub.com/", "unknown"},
      {"", "unknown"},
      {std::nullopt, "unknown"},
      {"https://github.com/" + std::string(16384, 'a'), "unknown"},
  };
  for (const auto& [url, label] : cases) {
    EXPECT_EQ(policy::site(url), label) << url.value_or("<none>").substr(0, 60);
  }
}

TEST(SendDiagnosticPolicyTest, MutationClassifiesTheChange) {
  using Text = std::optional<std::string>;
  const std::tuple<Text, Text, std::string> cases[] = {
      {std::nullopt, "a", "unavailable"},
      {"a", std::nullopt, "unavailable"},
      {"hello", "hello", "unchanged"},
      {"hello", "", "cleared"},
      {"hello", "hello\n", "newline_only"},
      {"hello", "hel\r\nlo", "newline_only"},
      {"hello", "hello\u2028", "newline_only"},
      {"hello", "hello ", "whitespace_only"},
      {"hello", "hello\u00a0", "whitespace_only"},
      {"two words", "twowords", "whitespace_only"},
      {"a\nb", "ab", "whitespace_only"},
      {"hello", "hallo", "other_edit"},
      {"hello", "hello\nx", "other_edit"},
      {std::string(65537, 'a'), std::string(65537, 'a') + "\n", "other_edit"},
  };
  for (const auto& [before, after, word] : cases) {
    EXPECT_EQ(policy::mutation(before, after), word)
        << before.value_or("<none>").substr(0, 20) << " -> " << after.value_or("<none>").substr(0, 20);
    EXPECT_TRUE(policy::mutations().count(word));
  }
}

}  // namespace
}  // namespace rz
