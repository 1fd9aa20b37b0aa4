// The event and log hooks in front of the crash-reporting service: a foreign
// crash report scrubbed to fixed tags, the helper's own issues re-checked,
// events not worth an issue dropped, contexts and logs reduced.
#include <gtest/gtest.h>

#include "reporting/NativeSentryPrivacyPolicy.h"

namespace rz {
namespace {

using Tags = std::map<std::string, std::string>;
// Forty lowercase hex digits. RevisionAndShellSessionTags shows that the same digits with
// uppercase letters, or with one digit cut off, produce no revision tag.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kShellSession = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
// The same UUID as kShellSession in lowercase. Tests pass the uppercase form in and expect this
// one back wherever scrubEvent rewrites an identifier.
const std::string kTraceID = "6f9619ff-8b86-4011-b42d-00c04fc964ff";

// Builds a crash event with no logger name, which sets it apart from the helper's own issues. The
// fields that the test expects to be empty are all filled here, so an empty result shows removal
// and not a field that was never set.
CrashReportEvent foreignCrash() {
  CrashReportEvent event;
  event.level = "fatal";
  event.logger = std::nullopt;
  event.message = "EXC_BAD_ACCESS at /Users/alice/Secret Project";
  event.error = "Segmentation fault";
  event.user = {{"id", "alice"}, {"ip_address", "10.0.0.7"}};
  event.request = {{"url", "https://example.com/?token=abc"}};
  event.breadcrumbs = {"typed into Notes"};
  CrashReportException exception;
  exception.type = "SIGSEGV";
  exception.value = "Attempted to dereference 0x0 in alice's document";
  exception.mechanism = CrashReportException::Mechanism{
      "signal", std::string("bad access near /Users/alice"), {{"path", "/Users/alice"}}, std::string("https://x")};
  exception.frames = {"rz::crash()", "main"};
  exception.threadID = 3;
  event.exceptions = {exception};
  // Mixes what may stay with what must go: the name and version of the os entry survive, while its
  // kernel string carries a host name and the device entry carries an owner's name.
  event.contexts = {{"os", {{"name", std::string("Linux")}, {"version", std::string("6.1.0")},
                            {"kernel_version", std::string("6.1.0-13-amd64 #1 SMP alice-box")}}},
                    {"device", {{"model", std::string("alice's laptop")}}}};
  // One tag outside the fixed set and one category that is known. Only the category comes through,
  // and no stage tag is given, so the scrubbed event has to fill that in itself.
  event.tags = Tags{{"user_tag", "alice"}, {"category", "General"}};
  event.extra = {{"documentPath", std::string("/Users/alice/notes.txt")}, {"stage", std::string("paste")}};
  event.fingerprint = std::vector<std::string>{"custom", "group"};
  return event;
}

// Builds an event as the helper would raise it. Category and stage appear both as tags and as the
// fingerprint, so a test can see whether the two are rewritten together. The extra map is taken by
// value and moved in, leaving the caller's copy alone.
CrashReportEvent nativeIssue(const std::string& category, const std::string& stage, CrashReportMap extra) {
  CrashReportEvent event;
  event.level = "warning";
  // This logger name is what separates the event from foreignCrash. Events carrying it keep vetted
  // extra values and a fingerprint, and get the revision and session tags without the reporting_
  // prefix.
  event.logger = NativeSentryPrivacyPolicy::kNativeLogger;
  event.message = "Rirerezudu " + category;
  // The recovered tag is there to be removed: the expected tag sets do not contain it, because the
  // tags are rebuilt rather than filtered by value.
  event.tags = Tags{{"component", "native-helper"}, {"category", category}, {"stage", stage}, {"recovered", "true"}};
  event.extra = std::move(extra);
  event.fingerprint = std::vector<std::string>{category, stage};
  return event;
}

TEST(NativePrivacyHooks, AForeignCrashReportKeepsOnlyItsStackAndFixedTags) {
  auto scrubbed = NativeSentryPrivacyPolicy::scrubEvent(foreignCrash(), kRevision, kShellSession);
  // scrubEvent returns an optional, empty when the event is dropped. The fatal assertion ends the
  // test before the dereferences below could touch an empty one.
  ASSERT_TRUE(scrubbed);
  EXPECT_TRUE(scrubbed->user.empty());
  EXPECT_TRUE(scrubbed->request.empty());
  EXPECT_TRUE(scrubbed->breadcrumbs.empty());
  EXPECT_FALSE(scrubbed->message);
  EXPECT_FALSE(scrubbed->error);
  ASSERT_EQ(scrubbed->exceptions.size(), 1u);
  const auto& exception = scrubbed->exceptions[0];
  EXPECT_EQ(exception.type, "SIGSEGV");
  EXPECT_FALSE(exception.value);
  // Only the mechanism's type stays. The description, data and link can carry paths or text, so
  // they are expected to be cleared even though the stack frames and thread are kept.
  EXPECT_EQ(exception.mechanism, (CrashReportException::Mechanism{"signal", std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(exception.frames, (std::vector<std::string>{"rz::crash()", "main"}));
  EXPECT_EQ(exception.threadID, 3);
  EXPECT_TRUE(scrubbed->extra.empty());
  // The category is copied from the event, and the stage becomes "unknown" because the crash has
  // none. The session value is the lowercase form of the UUID passed in. The reporting_ prefix
  // marks the revision and session as those of the process sending the report, not necessarily of
  // the one that crashed.
  EXPECT_EQ(scrubbed->tags, (Tags{{"component", "native-helper"},
                                  {"category", "General"},
                                  {"stage", "unknown"},
                                  {"privacy_filter", "native-v2"},
                                  {"reporting_source_revision", kRevision},
                                  {"reporting_shell_session_id", kTraceID}}));
  // The custom grouping is removed altogether here, whereas the helper's own issues get a
  // fingerprint rebuilt from category and stage.
  EXPECT_FALSE(scrubbed->fingerprint);
  EXPECT_EQ(scrubbed->contexts, (std::map<std::string, CrashReportMap>{
                                    {"os", {{"name", std::string("Linux")}, {"version", std::string("6.1.0")}}}}));
}

TEST(NativePrivacyHooks, TheHelpersOwnIssuesAreCheckedAgain) {
  // Five extra values go in and two come out. The elapsed time is already a band and recoverable
  // is a known word. The session "unknown" is not a UUID, the reason is free text, and the outcome
  // is a number where text is needed, so these three are removed one by one without dropping the
  // event.
  auto scrubbed = NativeSentryPrivacyPolicy::scrubEvent(
      nativeIssue("PasteOutcome", "paste_settle",
                  {{"elapsedMs", std::string("100_to_499ms")}, {"recoverable", std::string("true")},
                   {"diagnosticSessionID", std::string("unknown")}, {"reason", std::string("free words")},
                   {"outcome", int64_t{3}}}),
      kRevision, kShellSession);
  ASSERT_TRUE(scrubbed);
  EXPECT_FALSE(scrubbed->message);
  EXPECT_EQ(scrubbed->extra, (CrashReportMap{{"elapsedMs", std::string("100_to_499ms")},
                                             {"recoverable", std::string("true")}}));
  EXPECT_EQ(scrubbed->tags, (Tags{{"component", "native-helper"},
                                  {"category", "PasteOutcome"},
                                  {"stage", "paste_settle"},
                                  {"privacy_filter", "native-v2"},
                                  {"source_revision", kRevision},
                                  {"shell_session_id", kTraceID}}));
  EXPECT_EQ(scrubbed->fingerprint, (std::vector<std::string>{"PasteOutcome", "paste_settle"}));

  // Neither name is known to the policy, so the category falls back to "General" and the stage to
  // "unknown". The text "unknown-stage" is what RemoteDiagnosticPolicy::groupingStage gives when a
  // record has no stage. Passing no revision and no session adds no tags, not empty ones.
  auto unknownStage = NativeSentryPrivacyPolicy::scrubEvent(nativeIssue("Mystery", "unknown-stage", {}), std::nullopt,
                                                            std::nullopt);
  ASSERT_TRUE(unknownStage);
  EXPECT_EQ(unknownStage->tags, (Tags{{"component", "native-helper"},
                                      {"category", "General"},
                                      {"stage", "unknown"},
                                      {"privacy_filter", "native-v2"}}));
  // Grouping follows the replaced names. Keeping the given pair "Mystery" and "unknown-stage"
  // would let unvetted text out through the fingerprint.
  EXPECT_EQ(unknownStage->fingerprint, (std::vector<std::string>{"General", "unknown"}));
}

TEST(NativePrivacyHooks, EventsThatAreDropped) {
  // Starts from a send event that is kept as it stands, then lays the row's values over it. A
  // dropped row therefore differs from the kept one in a single field, which pins the reason for
  // the drop.
  auto send = [](CrashReportMap extra) {
    CrashReportMap base{{"sendSchema", std::string("send-v1")}, {"sendTraceID", std::string(kShellSession)},
                        {"sendStage", std::string("final")}, {"sendVerdict", std::string("draft_remains")}};
    // Assignment through operator[] replaces a value already in the base. With insert, a row that
    // changes sendStage or sendVerdict would silently leave the base value in place.
    for (auto& [key, value] : extra) base[key] = value;
    return nativeIssue("SendTimeline", "draft_remains", base);
  };
  auto crashInProbe = foreignCrash();
  // The category alone decides this drop: the event still has no logger and still holds a fatal
  // exception, yet a log-only category keeps it from becoming an issue.
  crashInProbe.tags = Tags{{"category", "AccessibilityProbeTimeout"}};
  const struct {
    const char* name;
    CrashReportEvent event;
    bool kept;
  } rows[] = {
      {"log-only category", nativeIssue("AccessibilityProbeTimeout", "timeout", {}), false},
      {"log-only category on a crash report", crashInProbe, false},
      {"send final confirmed", send({}), true},
      {"send unobserved", send({{"sendVerdict", std::string("dispatched_unobserved")}}), false},
      {"send not final", send({{"sendStage", std::string("context")}}), false},
      {"send other schema", send({{"sendSchema", std::string("send-v2")}}), false},
      {"send verdict not text", send({{"sendVerdict", int64_t{1}}}), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(NativeSentryPrivacyPolicy::scrubEvent(row.event, std::nullopt, std::nullopt).has_value(), row.kept)
        << row.name;
  }
  // Optional fields do not affect whether the event is kept, only what remains in it. The unknown
  // reason disappears, the listed app stays, and both UUIDs come back in lowercase.
  auto kept = NativeSentryPrivacyPolicy::scrubEvent(
      send({{"workflowID", std::string(kShellSession)}, {"reason", std::string("x")}, {"sendApp", std::string("slack")}}),
      std::nullopt, std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->extra, (CrashReportMap{{"sendSchema", std::string("send-v1")}, {"sendTraceID", kTraceID},
                                         {"sendStage", std::string("final")},
                                         {"sendVerdict", std::string("draft_remains")},
                                         {"sendApp", std::string("slack")}, {"workflowID", kTraceID}}));
  // No revision or session was passed, so just the four fixed tags are present, with the stage
  // taken from the event's own tag.
  EXPECT_EQ(kept->tags, (Tags{{"component", "native-helper"},
                              {"category", "SendTimeline"},
                              {"stage", "draft_remains"},
                              {"privacy_filter", "native-v2"}}));
  EXPECT_EQ(kept->fingerprint, (std::vector<std::string>{"SendTimeline", "draft_remains"}));
}

TEST(NativePrivacyHooks, RevisionAndShellSessionTags) {
  const struct {
    std::optional<std::string> revision;
    std::optional<std::string> shell;
    // The tags a row should gain beyond the four fixed ones. An invalid revision or session adds
    // nothing and does not drop the event, and the two are judged separately: the last row has a
    // session but no revision.
    Tags added;
  } rows[] = {
      {kRevision, kShellSession, {{"source_revision", kRevision}, {"shell_session_id", kTraceID}}},
      {"0123456789ABCDEF0123456789ABCDEF01234567", std::nullopt, {}},
      {kRevision.substr(1), "not-a-uuid", {}},
      {std::nullopt, kTraceID, {{"shell_session_id", kTraceID}}},
  };
  for (const auto& row : rows) {
    auto scrubbed = NativeSentryPrivacyPolicy::scrubEvent(nativeIssue("Paste", "paste", {}), row.revision, row.shell);
    ASSERT_TRUE(scrubbed);
    Tags expected{{"component", "native-helper"}, {"category", "Paste"}, {"stage", "paste"},
                  {"privacy_filter", "native-v2"}};
    // The added keys never coincide with the four above. That matters because insert on a map
    // keeps an existing value instead of overwriting it.
    expected.insert(row.added.begin(), row.added.end());
    EXPECT_EQ(scrubbed->tags, expected) << row.revision.value_or("-") << " " << row.shell.value_or("-");
  }
}

TEST(NativePrivacyHooks, ContextsKeepVersionsAndKnownNames) {
  // Covers text that is allowed, text that is not, a number where text is expected (the runtime
  // version), and the device entry, which is not kept under any content.
  std::map<std::string, CrashReportMap> contexts{
      {"os", {{"version", std::string("14.5")}, {"build", std::string("23F79")},
              {"kernel_version", std::string("Darwin Kernel 23.5")}, {"name", std::string("macOS")}}},
      {"app", {{"app_version", std::string("v2.4.0")}, {"app_build", std::string("1234")},
               {"app_name", std::string("Rirerezudu")}}},
      {"runtime", {{"name", std::string("Alice's runtime")}, {"version", int64_t{5}}}},
      {"device", {{"model", std::string("MacBookPro18,1")}}},
  };
  // An entry of a known kind stays even when nothing in it passes, so runtime is an empty map
  // while device is gone. In app, "1234" passes but "v2.4.0" does not, and the app name is removed
  // although the os name "macOS" is kept.
  EXPECT_EQ(NativeSentryPrivacyPolicy::safeContext(contexts),
            (std::map<std::string, CrashReportMap>{
                {"os", {{"version", std::string("14.5")}, {"build", std::string("23F79")},
                        {"name", std::string("macOS")}}},
                {"app", {{"app_build", std::string("1234")}}},
                {"runtime", {}}}));
  // One digit plus 63 letters makes 64 characters, the longest version text accepted. The next
  // line adds one more and loses the value. Both lines use at("app"), which would throw if the
  // emptied entry were removed as well.
  const std::string longest = "1" + std::string(63, 'a');
  EXPECT_EQ(NativeSentryPrivacyPolicy::safeContext({{"app", {{"version", longest}}}}).at("app").size(), 1u);
  EXPECT_TRUE(NativeSentryPrivacyPolicy::safeContext({{"app", {{"version", longest + "a"}}}}).at("app").empty());
}

// Builds a complete log that passes as it stands when the category is known. Values in extra
// replace the defaults of the same name, but cannot take one away.
CrashReportLog reporterLog(std::string category, CrashReportMap extra = {}) {
  CrashReportLog log;
  log.body = "Rirerezudu diagnostic";
  log.attributes = {{"rirerezudu.schema", std::string("native-v1")},
                    {"rirerezudu.component", std::string("native-helper")},
                    {"rirerezudu.category", category},
                    {"rirerezudu.level", std::string("notice")},
                    {"rirerezudu.sequence", std::string("1")},
                    {"sentry.release", std::string("app@1+2")},
                    {"sentry.environment", std::string("development")},
                    {"sentry.sdk.name", std::string("rirerezudu.native")}};
  for (auto& [key, value] : extra) log.attributes[key] = value;
  return log;
}

TEST(NativePrivacyHooks, StructuredLogs) {
  using A = CrashReportMap;
  // A missing schema, a different schema or a missing category drops the log, while an unknown
  // category such as "Mystery" is renamed "General". Other bad values cost only themselves: level
  // "loud" disappears, component "elsewhere" is replaced, and elapsed "1200" becomes
  // "500ms_to_2s". A sequence of 16 digits stays and one of 17 is removed. Send fields count only
  // in the SendTimeline category, which in turn refuses the ordinary outcome and needs a trace.
  // Its UUIDs keep the case they came in.
  const struct {
    const char* name;
    CrashReportLog log;
    std::optional<A> attributes;  // none: dropped
  } rows[] = {
      {"no schema",
       [] {
         // Erased in a lambda because reporterLog can add or replace attributes but not remove
         // them.
         auto log = reporterLog("Paste");
         log.attributes.erase("rirerezudu.schema");
         return log;
       }(),
       std::nullopt},
      {"another schema", reporterLog("Paste", {{"rirerezudu.schema", std::string("native-v0")}}), std::nullopt},
      {"no category",
       [] {
         auto log = reporterLog("Paste");
         log.attributes.erase("rirerezudu.category");
         return log;
       }(),
       std::nullopt},
      {"ordinary",
       reporterLog("Paste", {{"rirerezudu.outcome", std::string("failed")},
                             {"rirerezudu.reason", std::string("free words")},
                             {"rirerezudu.elapsedMs", std::string("1200")},
                             {"rirerezudu.sendStage", std::string("final")},
                             {"rirerezudu.sequence", std::string("1234567890123456")},
                             {"rirerezudu.level", std::string("loud")},
                             {"rirerezudu.component", std::string("elsewhere")},
                             {"rirerezudu.applicationBundle", std::string("com.apple.Notes")},
                             {"other.attribute", std::string("x")}}),
       A{{"rirerezudu.schema", std::string("native-v1")}, {"rirerezudu.component", std::string("native-helper")},
         {"rirerezudu.category", std::string("Paste")}, {"rirerezudu.sequence", std::string("1234567890123456")},
         {"rirerezudu.outcome", std::string("failed")}, {"rirerezudu.elapsedMs", std::string("500ms_to_2s")}}},
      {"sequence of 17 digits",
       reporterLog("Mystery", {{"rirerezudu.sequence", std::string("12345678901234567")}}),
       A{{"rirerezudu.schema", std::string("native-v1")}, {"rirerezudu.component", std::string("native-helper")},
         {"rirerezudu.category", std::string("General")}, {"rirerezudu.level", std::string("notice")}}},
      {"send timeline",
       reporterLog("SendTimeline", {{"rirerezudu.sendSchema", std::string("send-v1")},
                                    {"rirerezudu.sendTraceID", std::string(kShellSession)},
                                    {"rirerezudu.sendStage", std::string("context")},
                                    {"rirerezudu.sendApp", std::string("not-listed")},
                                    {"rirerezudu.outcome", std::string("failed")},
                                    {"rirerezudu.workflowID", std::string(kTraceID)}}),
       A{{"rirerezudu.schema", std::string("native-v1")}, {"rirerezudu.component", std::string("native-helper")},
         {"rirerezudu.category", std::string("SendTimeline")}, {"rirerezudu.level", std::string("notice")},
         {"rirerezudu.sequence", std::string("1")}, {"rirerezudu.sendSchema", std::string("send-v1")},
         {"rirerezudu.sendTraceID", std::string(kShellSession)}, {"rirerezudu.sendStage", std::string("context")},
         {"rirerezudu.workflowID", std::string(kTraceID)}}},
      {"send timeline without trace",
       reporterLog("SendTimeline", {{"rirerezudu.sendSchema", std::string("send-v1")},
                                    {"rirerezudu.sendStage", std::string("final")}}),
       std::nullopt},
  };
  for (const auto& row : rows) {
    auto kept = NativeSentryPrivacyPolicy::safeLog(row.log);
    // Checked before the contents so that a row with no expected attributes is never dereferenced.
    // A mismatch here ends the whole test, and the rows after it are not run.
    ASSERT_EQ(kept.has_value(), row.attributes.has_value()) << row.name;
    if (!kept) continue;
    EXPECT_EQ(kept->attributes, *row.attributes) << row.name;
    EXPECT_FALSE(kept->attributes.contains("sentry.release")) << row.name;
    // The body is rebuilt from the category that survived, so "Mystery" must read "Rirerezudu
    // General" and the original "Rirerezudu diagnostic" must not remain.
    EXPECT_EQ(kept->body, "Rirerezudu " + std::get<std::string>(row.attributes->at("rirerezudu.category"))) << row.name;
  }
}

}  // namespace
}  // namespace rz
