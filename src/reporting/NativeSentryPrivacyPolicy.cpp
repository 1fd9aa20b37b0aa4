/*
 * Rewrites outgoing events and logs so that only fixed vocabularies and validated values remain,
 * or drops them. For an event, scrubEvent clears personal and free-form fields, then
 * scrubIssueFields rebuilds tags, extra and fingerprint, except for SendTimeline events, which
 * scrubSendIssue rebuilds later through retainActionableIssue. Revision and session tags come last
 * because both rebuilds replace the whole tag map. Logs take a separate path through safeLog,
 * which filters attribute names first, then values by name, and finally replaces the body.
 */
#include "reporting/NativeSentryPrivacyPolicy.h"

#include <set>

#include "foundation/RotatingHistoryFiles.h"
#include "reporting/RemoteDiagnosticPolicy.h"
#include "reporting/SendDiagnosticPolicy.h"

namespace rz {

namespace {

constexpr std::string_view kProductPrefix = "rirerezudu.";

bool isVersionText(const std::string& text) {
  if (text.empty() || text.size() > 64 || text[0] < '0' || text[0] > '9') return false;
  for (char c : text) {
    const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
                         c == '-';
    if (!allowed) return false;
  }
  return true;
}

bool isRuntimeName(const std::string& text) {
  static const std::set<std::string> names{"macOS",   "Darwin",  "Cocoa",
                                           "Electron", "Node.js", NativeSentryPrivacyPolicy::kNativeRuntimeName};
  return names.contains(text);
}

// Points into the given value, or is null when it holds another type; the pointer lasts no longer
// than the map entry it came from.
const std::string* textValue(const CrashReportValue& value) { return std::get_if<std::string>(&value); }

const std::string* textAt(const CrashReportMap& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : textValue(found->second);
}

bool isNative(const CrashReportEvent& event) {
  return event.logger && *event.logger == NativeSentryPrivacyPolicy::kNativeLogger;
}

std::optional<std::string> tag(const CrashReportEvent& event, const std::string& name) {
  if (!event.tags) return std::nullopt;
  auto found = event.tags->find(name);
  if (found == event.tags->end()) return std::nullopt;
  return found->second;
}

bool isLowerHexRevision(const std::string& text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Adapts the static policy to the client's hook interface; each answer of nullopt means the item
// is not sent.
class PrivacyHooks final : public CrashReportingHooks {
 public:
  PrivacyHooks(std::optional<std::string> sourceRevision, std::optional<std::string> shellSessionID)
      : sourceRevision_(std::move(sourceRevision)), shellSessionID_(std::move(shellSessionID)) {}

  std::optional<CrashReportEvent> beforeSend(CrashReportEvent event) override {
    return NativeSentryPrivacyPolicy::scrubEvent(std::move(event), sourceRevision_, shellSessionID_);
  }
  std::optional<CrashReportLog> beforeSendLog(CrashReportLog log) override {
    return NativeSentryPrivacyPolicy::safeLog(std::move(log));
  }

 private:
  const std::optional<std::string> sourceRevision_;
  const std::optional<std::string> shellSessionID_;
};

}  // namespace

// Only the text goes: each exception entry stays in the list, with its value and the mechanism's
// description, data and help link removed.
void NativeSentryPrivacyPolicy::scrubFreeFormCrashText(CrashReportEvent& event) {
  event.message.reset();
  event.error.reset();
  for (auto& exception : event.exceptions) {
    exception.value.reset();
    if (exception.mechanism) {
      exception.mechanism->description.reset();
      exception.mechanism->data.clear();
      exception.mechanism->helpLink.reset();
    }
  }
}

// Keeps only the app, os and runtime contexts, and in them only version texts and known names. An
// os context {name: "Linux", version: "6.1", host: "x"} keeps name and version. A context that was
// present but had nothing admissible stays as an empty map.
std::map<std::string, CrashReportMap> NativeSentryPrivacyPolicy::safeContext(
    const std::map<std::string, CrashReportMap>& contexts) {
  std::map<std::string, CrashReportMap> safe;
  for (const char* name : {"app", "os", "runtime"}) {
    auto context = contexts.find(name);
    if (context == contexts.end()) continue;
    CrashReportMap kept;
    for (const auto& [field, value] : context->second) {
      const auto* text = textValue(value);
      if (!text) continue;
      const bool versionField = field == "app_version" || field == "app_build" || field == "version" || field == "build";
      if ((versionField && isVersionText(*text)) || (field == "name" && isRuntimeName(*text))) kept[field] = *text;
    }
    safe[name] = std::move(kept);
  }
  return safe;
}

void NativeSentryPrivacyPolicy::scrubIssueFields(CrashReportEvent& event) {
  // SendTimeline events have their own vocabulary; rebuilding them here would discard the send
  // fields that scrubSendIssue has yet to check.
  if (tag(event, "category") == "SendTimeline") return;
  const auto category = tag(event, "category");
  // An unlisted category becomes General, so its own text never leaves. This also applies to
  // foreign events, whose category and stage tags are read through the same filters.
  const std::string reported =
      category && RemoteDiagnosticPolicy::productCategories().contains(*category) ? *category : "General";
  const bool native = isNative(event);
  CrashReportMap extra;
  if (native) {
    for (const auto& [key, value] : event.extra) {
      const auto* text = textValue(value);
      if (!text) continue;
      if (auto safe = RemoteDiagnosticPolicy::privacySafeMetadataValue(key, *text)) extra[key] = *safe;
    }
  }
  event.extra = std::move(extra);
  // A missing stage is passed as an empty text, which is in no vocabulary, so it ends as "unknown"
  // just like a refused one.
  const auto stage = RemoteDiagnosticPolicy::privacySafeMetadataValue("stage", tag(event, "stage").value_or(""))
                         .value_or("unknown");
  event.tags = std::map<std::string, std::string>{
      {"component", "native-helper"}, {"category", reported}, {"stage", stage}, {"privacy_filter", kPrivacyFilter}};
  if (native) {
    // Groups on the filtered values only, so issues gather by category and stage, such as
    // {"Paste", "timeout"}.
    event.fingerprint = std::vector<std::string>{reported, stage};
  } else {
    event.fingerprint.reset();
  }
}

// scrubEvent calls this after the category has been rewritten. The log-only categories must
// therefore stay in productCategories, or they would arrive here as General and be sent.
bool NativeSentryPrivacyPolicy::retainActionableIssue(CrashReportEvent& event) {
  if (auto category = tag(event, "category");
      category && RemoteDiagnosticPolicy::logOnlyIssueCategories().contains(*category)) {
    return false;
  }
  return scrubSendIssue(event);
}

// Answers true at once for other categories, including events with no category tag. A SendTimeline
// event is left unmodified when dropped, since extra is built aside and moved in only after the
// checks.
bool NativeSentryPrivacyPolicy::scrubSendIssue(CrashReportEvent& event) {
  if (tag(event, "category") != "SendTimeline") return true;
  CrashReportMap extra;
  for (const auto& [key, value] : event.extra) {
    const auto* text = textValue(value);
    if (!text) continue;
    if (auto admitted = SendDiagnosticPolicy::validated(key, *text)) {
      extra[key] = *admitted;
    } else if (key == "workflowID" || key == "supportReference" || key == "diagnosticSessionID") {
      if (auto safe = RemoteDiagnosticPolicy::privacySafeMetadataValue(key, *text)) extra[key] = *safe;
    }
  }
  // The checks read the filtered extra, not the event's own, so a field with a refused value
  // counts as missing.
  const auto* schema = textAt(extra, "sendSchema");
  const auto* stage = textAt(extra, "sendStage");
  const auto* verdict = textAt(extra, "sendVerdict");
  // Only a final stage with a verdict outside the unconfirmed set becomes an issue, and it must
  // carry a valid schema and trace ID. A final event with the verdict "outcome_timeout" is
  // dropped.
  if (!schema || *schema != "send-v1" || !extra.contains("sendTraceID") || !stage || *stage != "final" || !verdict ||
      RemoteDiagnosticPolicy::unconfirmedSendVerdicts().contains(*verdict)) {
    return false;
  }
  // Copied because verdict points into extra, which is moved away next.
  const std::string verdictText = *verdict;
  event.extra = std::move(extra);
  event.tags = std::map<std::string, std::string>{{"component", "native-helper"},
                                                  {"category", "SendTimeline"},
                                                  {"stage", verdictText},
                                                  {"privacy_filter", kPrivacyFilter}};
  event.fingerprint = std::vector<std::string>{"SendTimeline", verdictText};
  return true;
}

std::optional<CrashReportEvent> NativeSentryPrivacyPolicy::scrubEvent(CrashReportEvent event,
                                                                      const std::optional<std::string>& sourceRevision,
                                                                      const std::optional<std::string>& shellSessionID) {
  event.user.clear();
  event.request.clear();
  event.breadcrumbs.clear();
  scrubFreeFormCrashText(event);
  event.contexts = safeContext(event.contexts);
  auto tags = event.tags.value_or(std::map<std::string, std::string>{});
  tags["privacy_filter"] = kPrivacyFilter;
  event.tags = std::move(tags);
  const bool native = isNative(event);
  // Must come before retainActionableIssue: with no extra, a foreign event tagged SendTimeline has
  // no schema and is dropped instead of passing as a send issue.
  if (!native) event.extra.clear();
  scrubIssueFields(event);
  if (!retainActionableIssue(event)) return std::nullopt;
  // The tag name tells whether the event came from this code: a foreign event may stem from
  // another run, so it gets only the revision and session that reported it. A malformed text
  // leaves the tag out without dropping the event.
  if (sourceRevision && isLowerHexRevision(*sourceRevision)) {
    (*event.tags)[native ? "source_revision" : "reporting_source_revision"] = *sourceRevision;
  }
  if (shellSessionID && isUUIDText(*shellSessionID)) {
    (*event.tags)[native ? "shell_session_id" : "reporting_shell_session_id"] = lowerASCII(*shellSessionID);
  }
  return event;
}

// Builds the result from an empty map, so an attribute leaves only if some branch below admits it.
// A missing schema or category drops the log; a refused value elsewhere usually costs just that
// attribute.
std::optional<CrashReportLog> NativeSentryPrivacyPolicy::safeLog(CrashReportLog log) {
  const auto* schema = textAt(log.attributes, "rirerezudu.schema");
  if (!schema || *schema != "native-v1") return std::nullopt;
  CrashReportMap attributes;
  for (auto& [name, value] : log.attributes) {
    if (RemoteDiagnosticPolicy::allowedNativeLogAttributeKeys().contains(name)) attributes[name] = std::move(value);
  }
  const auto* categoryText = textAt(attributes, "rirerezudu.category");
  if (!categoryText) return std::nullopt;
  // Kept in its original form, because the SendTimeline decisions below need it while the sent
  // attribute gets the reported category.
  const std::string category = *categoryText;
  const std::string sendPrefix = std::string(kProductPrefix) + "send";
  static const std::set<std::string> kFixed{"rirerezudu.schema", "rirerezudu.component", "rirerezudu.category",
                                            "rirerezudu.level", "rirerezudu.sequence"};
  static const std::set<std::string> kLevels{"debug", "info", "notice", "warning", "error", "fault"};
  CrashReportMap kept;
  for (auto& [name, value] : attributes) {
    // Skipped before the prefix is cut below: the remaining allowed names all start with
    // "rirerezudu.", so substr cannot run past the end of a name.
    if (name.rfind("sentry.", 0) == 0) continue;
    const auto* text = textValue(value);
    const std::string bare = name.substr(kProductPrefix.size());
    // Names such as "rirerezudu.sendStage" are settled here in either case; under another category
    // they are left out and never reach the general rules.
    if (name.rfind(sendPrefix, 0) == 0) {
      if (category == "SendTimeline" && text && SendDiagnosticPolicy::validated(bare, *text)) kept[name] = value;
      continue;
    }
    if (name == "rirerezudu.level") {
      if (text && kLevels.contains(*text)) kept[name] = value;
      continue;
    }
    if (name == "rirerezudu.sequence") {
      // One to 16 ASCII digits. A longer number or a non-text value loses the attribute, not the
      // log.
      bool digits = text && !text->empty() && text->size() <= 16;
      for (char c : text ? *text : std::string()) digits = digits && c >= '0' && c <= '9';
      if (digits) kept[name] = value;
      continue;
    }
    // Schema was checked above, and component and category are overwritten after the loop, so
    // these need no value check here.
    if (kFixed.contains(name)) {
      kept[name] = value;
      continue;
    }
    if (!text) continue;
    if (auto safe = RemoteDiagnosticPolicy::privacySafeMetadataValue(bare, *text)) kept[name] = *safe;
  }
  kept["rirerezudu.component"] = std::string("native-helper");
  kept["rirerezudu.category"] = RemoteDiagnosticPolicy::reportedCategory(category);
  if (category == "SendTimeline") {
    static const std::set<std::string> kSendLogNames{
        "rirerezudu.schema",       "rirerezudu.component", "rirerezudu.category",
        "rirerezudu.level",        "rirerezudu.sequence",  "rirerezudu.workflowID",
        "rirerezudu.supportReference", "rirerezudu.diagnosticSessionID", "sentry.environment",
        "sentry.release",          "sentry.dist",          "sentry.sdk.name",
        "sentry.sdk.version"};
    // A send log is narrowed once more: general metadata such as "rirerezudu.stage" passed the
    // loop but is removed here. erase returns the next iterator, so the loop advances only when it
    // keeps an entry.
    for (auto it = kept.begin(); it != kept.end();) {
      if (it->first.rfind(sendPrefix, 0) == 0 || kSendLogNames.contains(it->first)) {
        ++it;
      } else {
        it = kept.erase(it);
      }
    }
    // Unlike send issues, send logs may have any admitted stage and need no verdict. The check
    // runs on the kept values, so refused ones count as absent.
    const auto* sendSchema = textAt(kept, "rirerezudu.sendSchema");
    if (!sendSchema || *sendSchema != "send-v1" || !kept.contains("rirerezudu.sendTraceID") ||
        !kept.contains("rirerezudu.sendStage")) {
      return std::nullopt;
    }
  }
  // The original body is discarded whole; a Paste log goes out as "Rirerezudu Paste".
  log.body = "Rirerezudu " + RemoteDiagnosticPolicy::reportedCategory(category);
  log.attributes = std::move(kept);
  return log;
}

std::shared_ptr<CrashReportingHooks> NativeSentryPrivacyPolicy::hooks(std::optional<std::string> sourceRevision,
                                                                       std::optional<std::string> shellSessionID) {
  return std::make_shared<PrivacyHooks>(std::move(sourceRevision), std::move(shellSessionID));
}

}  // namespace rz
