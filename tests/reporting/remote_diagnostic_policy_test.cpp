// What of a diagnostic record may reach the crash-reporting service: the
// value rule, the safe metadata and sanitized record, the log and issue
// decisions, grouping and the structured log's attributes.
#include <gtest/gtest.h>

#include "reporting/RemoteDiagnosticPolicy.h"

namespace rz {
namespace {

using Metadata = std::map<std::string, std::string>;
// Its first eight characters, 6F9619FF, are also the support reference that the tests below expect
// to be derived from it.
const std::string kUpperUUID = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string kLowerUUID = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
// Given in uppercase, so expected results that show it in lowercase prove that the session
// identifier was normalised.
const std::string kSession = "0A1B2C3D-4E5F-4A6B-8C7D-8E9F0A1B2C3D";

// Builds a record with fixed time, session and process. The process ID is nonzero so that the zero
// in the sanitized record shows a change.
DiagnosticEvent record(std::string category, DiagnosticLevel level, Metadata metadata = {},
                       std::string message = "") {
  DiagnosticEvent event;
  event.timestamp = "2026-03-04T05:06:07.890Z";
  event.sessionID = kSession;
  event.processID = 4242;
  event.level = level;
  event.category = std::move(category);
  // Reads the category from the event, because the parameter was moved from on the line above and
  // can no longer be relied on.
  event.message = message.empty() ? "[" + event.category + "] something happened" : std::move(message);
  event.metadata = std::move(metadata);
  return event;
}

// Supplies the schema, trace and stage without which a SendTimeline record yields no metadata at
// all. Values in extra override these defaults, which is how rows change the stage or the schema.
DiagnosticEvent sendRecord(DiagnosticLevel level, Metadata extra) {
  Metadata metadata{{"sendSchema", "send-v1"}, {"sendTraceID", kUpperUUID}, {"sendStage", "final"}};
  for (auto& [key, value] : extra) metadata[key] = value;
  return record("SendTimeline", level, metadata);
}

// Pins the table sizes so that adding or removing an entry has to be matched here. The loop then
// requires each key treated as milliseconds to be an allowed key too.
TEST(RemoteDiagnosticPolicy, TheTablesHaveTheirSizes) {
  EXPECT_EQ(RemoteDiagnosticPolicy::productCategories().size(), 45u);
  EXPECT_EQ(RemoteDiagnosticPolicy::productValues().size(), 110u);
  EXPECT_EQ(RemoteDiagnosticPolicy::allowedMetadataKeys().size(), 71u);
  for (const auto& key : RemoteDiagnosticPolicy::millisecondMetadataKeys()) {
    EXPECT_TRUE(RemoteDiagnosticPolicy::allowedMetadataKeys().contains(key)) << key;
  }
}

TEST(RemoteDiagnosticPolicy, TheValueRule) {
  // The key picks the rule. A status is parsed and printed again, so "+204" and "0200" become
  // "204" and "200", while 99 and 600 are out of range. Milliseconds become bands with an
  // inclusive lower edge: 499.99 is still "100_to_499ms" and 500 starts the next. Negative or
  // vanishingly small numbers land in the lowest band, but infinity, NaN and overflow are refused.
  // A finished band passes unchanged, so applying the rule twice does no harm.
  const struct {
    std::string key;
    std::string value;
    std::optional<std::string> out;
  } rows[] = {
      {"httpStatus", "204", "204"},
      {"httpStatus", "+204", "204"},
      {"httpStatus", "0200", "200"},
      {"httpStatus", "99", std::nullopt},
      {"httpStatus", "600", std::nullopt},
      {"httpStatus", " 204", std::nullopt},
      {"httpStatus", "2o4", std::nullopt},
      {"httpStatus", "+-204", std::nullopt},
      {"httpStatus", "99999999999999999999", std::nullopt},
      {"attachmentOutcome", "accepted", "accepted"},
      {"attachmentOutcome", "failed", std::nullopt},
      {"heartbeatObservation", "after_recovery", "after_recovery"},
      {"heartbeatObservation", "true", std::nullopt},
      {"previousCategory", "Paste", "Paste"},
      {"previousCategory", "RemoteDiagnostic", std::nullopt},
      {"workflowID", kUpperUUID, kLowerUUID},
      {"workflowID", "not-a-uuid", std::nullopt},
      {"startupAttemptID", "3", std::nullopt},
      {"supportReference", "6F9619FF", "6F9619FF"},
      {"supportReference", "6f9619ff", std::nullopt},
      {"supportReference", "6F9619F", std::nullopt},
      {"cpuUsageBand", "100_to_199_percent", "100_to_199_percent"},
      {"cpuUsageBand", "150", std::nullopt},
      {"elapsedMs", "99.9", "under_100ms"},
      {"elapsedMs", "100", "100_to_499ms"},
      {"elapsedMs", "499.99", "100_to_499ms"},
      {"elapsedMs", "500", "500ms_to_2s"},
      {"elapsedMs", "1999", "500ms_to_2s"},
      {"elapsedMs", "2000", "2_to_10s"},
      {"elapsedMs", "10000", "over_10s"},
      {"lagMs", "-5", "under_100ms"},
      {"durationMs", "500ms_to_2s", "500ms_to_2s"},
      {"elapsedMs", "inf", std::nullopt},
      {"elapsedMs", "nan", std::nullopt},
      {"elapsedMs", "12ms", std::nullopt},
      {"elapsedMs", " 12", std::nullopt},
      {"elapsedMs", "1e-400", "under_100ms"},
      {"elapsedMs", "1e400", std::nullopt},
      {"elapsedMs", "-1e400", std::nullopt},
      {"stage", "paste_settle", "paste_settle"},
      {"stage", "controlled_qa", std::nullopt},
      {"reason", "My Document.txt", std::nullopt},
      {"applicationBundle", "com.apple.TextEdit", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RemoteDiagnosticPolicy::privacySafeMetadataValue(row.key, row.value), row.out)
        << row.key << "=" << row.value;
  }
}

TEST(RemoteDiagnosticPolicy, MessageAssignments) {
  // Words are split at white space and then at the first equals sign, so "a=b=c" gives key a and
  // value "b=c". Brackets and commas around a value are trimmed. A word with no equals sign, an
  // empty key or an empty value yields nothing.
  EXPECT_EQ(RemoteDiagnosticPolicy::messageAssignments("[Paste] outcome=failed reason=(timeout), bare x= =y a=b=c"),
            (Metadata{{"outcome", "failed"}, {"reason", "timeout"}, {"a", "b=c"}}));
  // U+2003 is a Unicode space and separates words like an ordinary one. When a key repeats, the
  // last value wins.
  EXPECT_EQ(RemoteDiagnosticPolicy::messageAssignments("k=1\u2003k=2"), (Metadata{{"k", "2"}}));
}

TEST(RemoteDiagnosticPolicy, SafeMetadataOfOrdinaryRecords) {
  // In the first row id becomes attemptID, next becomes nextState, and the metadata's "success"
  // beats the message's "failed"; values refused by the rule are left out. In the second the
  // support reference is computed from the workflow UUID and replaces the supplied "AAAAAAAA".
  const struct {
    const char* name;
    DiagnosticEvent event;
    Metadata out;
  } rows[] = {
      {"aliases, metadata over message, session id",
       record("Paste", DiagnosticLevel::error, {{"id", kUpperUUID}, {"attempt", "3"}, {"outcome", "success"}},
              "[Paste] outcome=failed next=idle stage=secret_path"),
       {{"attemptID", kLowerUUID}, {"outcome", "success"}, {"nextState", "idle"},
        {"diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}},
      {"workflow gives the support reference, replacing a given one",
       record("Insert", DiagnosticLevel::info, {{"workflowID", kUpperUUID}, {"supportReference", "AAAAAAAA"}}),
       {{"workflowID", kLowerUUID}, {"supportReference", "6F9619FF"},
        {"diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}},
      {"a workflow that is not a UUID derives nothing",
       record("Insert", DiagnosticLevel::info, {{"workflowID", "w-1"}}),
       {{"diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}},
  };
  for (const auto& row : rows) EXPECT_EQ(RemoteDiagnosticPolicy::safeMetadata(row.event), row.out) << row.name;

  auto unknownSession = record("Paste", DiagnosticLevel::error, {{"diagnosticSessionID", kUpperUUID}});
  // The record's own session has the last word. Since "session-7" is not a UUID the result is
  // "unknown", and the valid UUID in the metadata is not used in its place.
  unknownSession.sessionID = "session-7";
  EXPECT_EQ(RemoteDiagnosticPolicy::safeMetadata(unknownSession), (Metadata{{"diagnosticSessionID", "unknown"}}));
}

TEST(RemoteDiagnosticPolicy, SafeMetadataOfSendTimelineRecords) {
  // A send record has a narrower list of keys: stage "paste" would pass in an ordinary record but
  // is removed here. An unlisted app is left out without losing the rest.
  auto complete = sendRecord(DiagnosticLevel::warning,
                             {{"sendVerdict", "draft_remains"}, {"sendApp", "not-an-app"}, {"workflowID", kUpperUUID},
                              {"stage", "paste"}, {"sendRetry", "2"}});
  EXPECT_EQ(RemoteDiagnosticPolicy::safeMetadata(complete),
            (Metadata{{"sendSchema", "send-v1"}, {"sendTraceID", kLowerUUID}, {"sendStage", "final"},
                      {"sendVerdict", "draft_remains"}, {"workflowID", kLowerUUID}, {"supportReference", "6F9619FF"},
                      {"diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}));
  // Removing any one of the three empties the whole result, including the session identifier that
  // ordinary records receive.
  for (const char* missing : {"sendSchema", "sendTraceID", "sendStage"}) {
    auto partial = sendRecord(DiagnosticLevel::warning, {});
    partial.metadata.erase(missing);
    EXPECT_TRUE(RemoteDiagnosticPolicy::safeMetadata(partial).empty()) << missing;
  }
  auto otherSchema = sendRecord(DiagnosticLevel::warning, {{"sendSchema", "send-v2"}});
  EXPECT_TRUE(RemoteDiagnosticPolicy::safeMetadata(otherSchema).empty());
}

TEST(RemoteDiagnosticPolicy, TheSanitizedRecord) {
  // The category is not a product category, so it has to become "General", and the free text of
  // the message must not survive in any form.
  auto event = record("RemoteDiagnostic", DiagnosticLevel::warning, {{"stage", "paste"}},
                      "[RemoteDiagnostic] user typed secret words");
  event.timestamp = "2026-03-04T07:06:07+02:00";
  auto sanitized = RemoteDiagnosticPolicy::sanitizedEvent(event);
  EXPECT_EQ(sanitized.schemaVersion, 1);
  // 07:06:07 at two hours ahead of UTC is 05:06:07 in UTC, and the missing fraction is written as
  // three zeros.
  EXPECT_EQ(sanitized.timestamp, "2026-03-04T05:06:07.000Z");
  EXPECT_EQ(sanitized.sessionID, "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d");
  EXPECT_EQ(sanitized.processID, 0);
  EXPECT_EQ(sanitized.level, DiagnosticLevel::warning);
  EXPECT_EQ(sanitized.category, "General");
  EXPECT_EQ(sanitized.message, "[General] message omitted by diagnostic privacy filter");
  EXPECT_EQ(sanitized.metadata,
            (Metadata{{"stage", "paste"}, {"diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}));

  // Extra fraction digits are cut, not rounded. The date must exist, so 29 February passes in 2028
  // and not in 2026, and the offset must be a real one. Input that cannot be read gives "unknown"
  // instead of the original text.
  for (const auto& [given, expected] : std::vector<std::pair<std::string, std::string>>{
           {"2026-03-04T05:06:07.890Z", "2026-03-04T05:06:07.890Z"},
           {"2026-03-04T05:06:07.1234Z", "2026-03-04T05:06:07.123Z"},
           {"2026-03-04T05:06:07Z", "2026-03-04T05:06:07.000Z"},
           {"yesterday", "unknown"},
           {"2026-03-04 05:06:07Z", "unknown"},
           {"2028-02-29T05:06:07Z", "2028-02-29T05:06:07.000Z"},
           {"2026-02-29T05:06:07Z", "unknown"},
           {"2026-04-31T05:06:07Z", "unknown"},
           {"2026-03-04T05:06:07+24:00", "unknown"},
           {"2026-03-04T05:06:07+02:60", "unknown"}}) {
    event.timestamp = given;
    EXPECT_EQ(RemoteDiagnosticPolicy::sanitizedEvent(event).timestamp, expected) << given;
  }
}

TEST(RemoteDiagnosticPolicy, WhichRecordsAreLoggedAndWhichRaiseIssues) {
  using L = DiagnosticLevel;
  // Logging and reporting are separate decisions: an error in SendObservation raises an issue
  // without a log, and one in SubmitOutcome does the reverse. A notice needs a workflow or a
  // lifecycle category to be logged. A send record raises an issue only at its final stage, at
  // warning level and with a confirmed verdict; at error level the same verdict is just logged.
  const struct {
    const char* name;
    DiagnosticEvent event;
    bool logged;
    bool reported;
  } rows[] = {
      {"warning UserFeedback", record("UserFeedback", L::warning), true, true},
      {"warning Paste", record("Paste", L::warning), true, false},
      {"error SubmitOutcome", record("SubmitOutcome", L::error), true, false},
      {"error General", record("General", L::error), true, true},
      {"error unknown category", record("RemoteDiagnostic", L::error), true, true},
      {"notice in a workflow", record("Paste", L::notice, {{"workflowID", kUpperUUID}}), true, false},
      {"notice outside a workflow", record("Paste", L::notice), false, false},
      {"notice lifecycle", record("SentryPipeline", L::notice), true, false},
      {"error SendObservation", record("SendObservation", L::error), false, true},
      {"error InsertAXNotification", record("InsertAXNotification", L::error), false, true},
      {"send final confirmed verdict", sendRecord(L::warning, {{"sendVerdict", "draft_remains"}}), true, true},
      {"send final unconfirmed verdict", sendRecord(L::warning, {{"sendVerdict", "paste_unconfirmed"}}), true, false},
      {"send final verdict at error", sendRecord(L::error, {{"sendVerdict", "draft_remains"}}), true, false},
      {"send other stage", sendRecord(L::warning, {{"sendVerdict", "draft_remains"}, {"sendStage", "context"}}), true,
       false},
      {"send verdict outside the vocabulary", sendRecord(L::warning, {{"sendVerdict", "sent"}}), true, false},
      {"send without trace", record("SendTimeline", L::warning, {{"sendSchema", "send-v1"}}), false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(RemoteDiagnosticPolicy::shouldLog(row.event), row.logged) << row.name;
    EXPECT_EQ(RemoteDiagnosticPolicy::shouldReport(row.event), row.reported) << row.name;
  }
}

TEST(RemoteDiagnosticPolicy, GroupingAndLogAttributes) {
  // The phase is chosen although action comes first in the map's sorted order, so the preference
  // comes from the function's own list of keys.
  EXPECT_EQ(RemoteDiagnosticPolicy::groupingStage({{"action", "retry"}, {"phase", "setup"}}), "setup");
  EXPECT_EQ(RemoteDiagnosticPolicy::groupingStage({{"outcome", "failed"}}), "unknown-stage");
  // Here stage outranks action. The result joins category and stage with a bar, and a record with
  // neither known gives "General|unknown-stage".
  EXPECT_EQ(RemoteDiagnosticPolicy::fingerprint(record("PasteOutcome", DiagnosticLevel::warning,
                                                       {{"stage", "paste_settle"}, {"action", "retry"}})),
            "PasteOutcome|paste_settle");
  EXPECT_EQ(RemoteDiagnosticPolicy::fingerprint(record("Mystery", DiagnosticLevel::error)), "General|unknown-stage");
  // Send records group by verdict, not by stage; otherwise every final record would fall into one
  // group.
  EXPECT_EQ(RemoteDiagnosticPolicy::fingerprint(sendRecord(DiagnosticLevel::warning, {{"sendVerdict", "draft_remains"}})),
            "SendTimeline|draft_remains");

  auto sanitized = RemoteDiagnosticPolicy::sanitizedEvent(
      record("Mystery", DiagnosticLevel::notice, {{"elapsedMs", "321"}, {"applicationBundle", "x"}}));
  // Expects a record that is already sanitized: the elapsed 321 has become a band and the bundle
  // is gone before the names get their prefix. The second argument is written out as the sequence.
  EXPECT_EQ(RemoteDiagnosticPolicy::logAttributes(sanitized, 7),
            (Metadata{{"rirerezudu.schema", "native-v1"},
                      {"rirerezudu.component", "native-helper"},
                      {"rirerezudu.category", "General"},
                      {"rirerezudu.level", "notice"},
                      {"rirerezudu.sequence", "7"},
                      {"rirerezudu.elapsedMs", "100_to_499ms"},
                      {"rirerezudu.diagnosticSessionID", "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"}}));
  EXPECT_EQ(RemoteDiagnosticPolicy::supportReference(kLowerUUID), "6F9619FF");
  // With the hyphens removed nothing is left, and the fixed word stands in for an empty reference.
  EXPECT_EQ(RemoteDiagnosticPolicy::supportReference("--"), "UNKNOWN");
  // Letters and digits are judged by Unicode, not ASCII: the Roman numeral, the fraction and the
  // Arabic digit stay, x is raised to uppercase, and a result shorter than eight characters is not
  // padded.
  EXPECT_EQ(RemoteDiagnosticPolicy::supportReference("\u216B-x\u00BD-\u0663-9"), "\u216BX\u00BD\u06639");
  const auto& names = RemoteDiagnosticPolicy::allowedNativeLogAttributeKeys();
  for (const char* name : {"rirerezudu.lagMs", "rirerezudu.sendVerdict", "rirerezudu.sequence", "sentry.sdk.name"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
  // The list of names follows the allowed metadata keys, so a key refused as metadata must not
  // reappear as a log attribute.
  EXPECT_FALSE(names.contains("rirerezudu.applicationBundle"));
}

}  // namespace
}  // namespace rz
