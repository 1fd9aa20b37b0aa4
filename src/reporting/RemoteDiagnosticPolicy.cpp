/*
 * Reduces diagnostic events to fixed vocabularies and decides which of them are logged or
 * reported. The tables at the top feed privacySafeMetadataValue, which judges one key and value,
 * while SendTimeline fields go to SendDiagnosticPolicy instead. safeMetadata applies these rules
 * to a whole event, and the logging, reporting, attribute and grouping functions work from its
 * result, so they decide on filtered values. The tables are built on first use and never changed
 * afterwards. NativeSentryPrivacyPolicy applies many of the same rules again on the way out, so
 * values produced here must pass a second time.
 */
#include "reporting/RemoteDiagnosticPolicy.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/text.h"
#include "reporting/SendDiagnosticPolicy.h"

namespace rz {

namespace {

using Set = std::set<std::string>;

// Changes ASCII letters only and ignores the locale, which is enough for UUID text.
std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Gives one spelling per UUID, so the same identifier matches wherever it is reported.
std::optional<std::string> lowerUUID(std::string_view text) {
  std::string candidate(text);
  if (!isUUIDText(candidate)) return std::nullopt;
  return lowerASCII(std::move(candidate));
}

// An optional sign then digits only, within 64 bits.
std::optional<int64_t> wholeNumber(std::string_view text) {
  // std::from_chars does not take a leading plus, so it is removed by hand. The next check refuses
  // "+-5", which would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters refuse the whole text: "200" reads as 200, while "200 ms" gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (text.front() == '-' && text.size() == 1) return std::nullopt;
  return value;
}

// The whole text as a floating-point number, no white space around it.
std::optional<double> decimalNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the range error, so trailing text is refused for oversized numbers too. Forms
  // such as "1e3", "inf" and "nan" do read here; the caller refuses those that are not finite.
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // A number too small to hold still reads, as zero; one too large reads
    // as infinite, which the caller refuses.
    return std::strtod(std::string(text).c_str(), nullptr);
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

// Each upper limit is exclusive: 499.5 is "100_to_499ms" and 500 is "500ms_to_2s". Negative values
// fall in the first bucket. Every name returned here must be listed in timingBuckets().
std::string timingBucket(double milliseconds) {
  if (milliseconds < 100) return "under_100ms";
  if (milliseconds < 500) return "100_to_499ms";
  if (milliseconds < 2000) return "500ms_to_2s";
  if (milliseconds < 10000) return "2_to_10s";
  return "over_10s";
}

// Fails without reading past the end. value may hold a partial number after a failure, so it
// counts only when the answer is true.
bool digitsAt(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// An internet date-time ("2026-01-02T03:04:05.678Z", offsets allowed), with
// or without a fraction; the fraction is kept to the millisecond.
std::optional<std::pair<std::time_t, int>> internetDateTime(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The length test must come before the single-character reads. Twenty is the shortest full form,
  // 19 characters up to the seconds and a "Z".
  if (!digitsAt(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digitsAt(text, 5, 2, month) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day) || (text[10] != 'T' && text[10] != 't') ||
      !digitsAt(text, 11, 2, hour) || text[13] != ':' || !digitsAt(text, 14, 2, minute) || text[16] != ':' ||
      !digitsAt(text, 17, 2, second)) {
    return std::nullopt;
  }
  // A day the month does not have is no date; read on, it would quietly
  // become a day of the next month.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is allowed for leap seconds; timegm carries it into the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  int milliseconds = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Only three digits count and the rest are read but cut off: ".1239" gives 123. The loop
      // after it pads short fractions, so ".5" becomes 5, then 50, then 500.
      if (digits < 3) milliseconds = milliseconds * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 3; ++i) milliseconds *= 10;
  }
  int offsetSeconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int offsetHours, offsetMinutes;
    // The length is tested before the colon is read. An offset must have the form "+05:30";
    // "+0530" is refused.
    if (!digitsAt(text, at + 1, 2, offsetHours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digitsAt(text, at + 4, 2, offsetMinutes) || offsetHours > 23 || offsetMinutes > 59) {
      return std::nullopt;
    }
    // The sign is still at this position, so it must be read before at moves on. "+05:30" gives (5
    // * 60 + 30) * 60 = 19800 seconds.
    offsetSeconds = (offsetHours * 60 + offsetMinutes) * 60 * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (at != text.size()) return std::nullopt;
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC whatever the machine's time zone. Local time is ahead of UTC
  // for a positive offset, so the offset is subtracted.
  return std::pair{timegm(&parts) - offsetSeconds, milliseconds};
}

// Rewrites the time in UTC, which also removes the sender's offset: "2026-01-02T03:04:05.5+05:30"
// becomes "2026-01-01T21:34:05.500Z". Text that does not parse is replaced, not passed on.
std::string sanitizedTimestamp(const std::string& timestamp) {
  auto parsed = internetDateTime(timestamp);
  if (!parsed) return "unknown";
  std::tm utc{};
  gmtime_r(&parsed->first, &utc);
  // Room for every field at any int's width (a year past 9999 after the
  // offset is applied, say), so nothing is ever cut.
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, parsed->second);
  return buffer;
}

// Strips punctuation from the ends only, so "paste]," gives "paste" and inner characters stay. A
// text of nothing but these characters gives an empty one.
std::string trimmedOfBrackets(std::string_view text) {
  constexpr std::string_view kTrimmed = "[](),";
  auto begin = text.find_first_not_of(kTrimmed);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kTrimmed);
  return std::string(text.substr(begin, end - begin + 1));
}

// The fallback word replaces a malformed session ID, so its text is never copied into the output.
std::string sessionIdentifier(const DiagnosticEvent& event) {
  return lowerUUID(event.sessionID).value_or("unknown");
}

}  // namespace

// The categories that may be named remotely; others are reported as General. The log-only
// categories must be listed here, because the event hook looks for them after this mapping.
const Set& RemoteDiagnosticPolicy::productCategories() {
  static const Set table{
      "General", "App", "AppIdentity", "DiagnosticWorkflow", "GestureActivation", "Transcription",
      "AlternateSpeechBatchRecovery", "PointerState", "CustomerError", "DictationRelay", "SpeechStream",
      "SpeechStreamCheckpoint", "PrimarySpeechRecovery", "DictationOutcome", "TranscriptionProvider",
      "EncryptedRecovery", "DurableRecovery", "FeedbackTransport", "FeedbackCapture", "FeedbackDelivery",
      "UserFeedback", "SendTimeline", "Paste", "Insert", "PasteOutcome", "Submit", "SubmitOutcome", "SubmitRetry",
      "SendObservation", "AccessibilityProbeSlow", "AccessibilityProbeTimeout", "CPUHigh", "MainActorStall", "Beep",
      "OnboardingFlow", "OnboardingVoice", "Permission", "AccountSession", "BetaService", "GoogleSignIn",
      "WebInterface", "ElectronHelperIPC", "ElectronHelperExit", "SentryPipeline", "SentrySmokeTest"};
  return table;
}

// The shared vocabulary for allowed keys that have no rule of their own. A word added here becomes
// acceptable under every such key. Matching is exact, including case.
const Set& RemoteDiagnosticPolicy::productValues() {
  static const Set table{
      "true", "false", "unknown", "none", "unavailable", "ready", "started", "starting", "stopped", "recording",
      "idle", "finishing", "processing", "recoveryAvailable", "completed", "failed", "success", "failure",
      "cancelled", "requested", "received", "accepted", "rejected", "confirmed", "submitted",
      "dictation_action_bar", "speech_bubble", "settings", "onboarding", "dictation", "sustained_high_cpu",
      "hit_test", "paste_settle", "attempt_timeout", "partial_received", "capture_ready", "final_received",
      "permission", "microphone", "accessibility", "granted", "denied", "restricted", "notDetermined", "open",
      "closed", "enabled", "disabled", "discard", "retry", "retry_available", "reconnecting",
      "audio_or_transcription", "insertion_dispatch", "insertion_target", "paste_unconfirmed", "paste_unsafe",
      "protocol", "handshake", "transport", "provider", "relay_admission", "relay_service", "update_required",
      "audio_conversion", "audio_backpressure", "event_backpressure", "finalization_timeout",
      "missing_speech_complete", "missing_final_transcript", "not_configured", "credential", "ticket_received",
      "ticket_failed", "handshake_failed", "provider_ready", "configured", "command_v", "command_return", "return",
      "AXTextArea", "AXTextField", "AXWebArea", "AXComboBox", "AXSearchField", "native_helper", "setup", "capture",
      "permission_check", "timeout", "lost", "focus", "paste", "final", "recovered", "preserved", "restored",
      "dispatched", "observed", "production", "development", "empty_transcript", "began", "catalogMatched",
      "presented", "launch", "sign_in", "sign_out", "signed_in", "signed_out"};
  return table;
}

// The first gate for a key: entries in the more specific tables below have no effect unless the
// key is here too. allowedNativeLogAttributeKeys() also takes its names from this table.
const Set& RemoteDiagnosticPolicy::allowedMetadataKeys() {
  static const Set table{
      "channel", "httpStatus", "attachmentOutcome", "heartbeatObservation", "previousCategory", "cpuComponent",
      "cpuUsageBand", "cpuPeakBand", "cpuThresholdBand", "cpuWindowBand", "probeID", "contextSequence", "stage",
      "phase", "elapsedMs", "elapsedMilliseconds", "durationMs", "durationMilliseconds", "completedStageMs",
      "fatal", "recoverable", "recovery", "action", "reason", "outcome", "result", "decision", "route", "source",
      "insertionSource", "method", "verification", "evidence", "shortcut", "retry", "dispatched", "eventsPosted",
      "registration", "restoration", "submissionDecision", "state", "previousState", "nextState",
      "dictationState", "transition", "visualStage", "idleOverlay", "workflowID", "supportReference", "attemptID",
      "startupAttemptID", "diagnosticSessionID", "role", "parentRole", "targetRole", "focused", "focusConfirmed",
      "targetReadable", "targetEditable", "frontmostMatchesOriginalProcess", "sameProcessOwnsSystemFocus",
      "sameWindow", "replacedOriginalElement", "originalTargetDestroyed", "bubbleVisibleAfter", "bubbleWasVisible",
      "bubbleWindowWasVisible", "recoveryAvailable", "caretEvidence", "checkpointMilliseconds", "lagMs"};
  return table;
}

// Values under these keys leave as a bucket name, not as the exact figure.
const Set& RemoteDiagnosticPolicy::millisecondMetadataKeys() {
  static const Set table{"elapsedMs", "elapsedMilliseconds", "durationMs", "durationMilliseconds",
                         "completedStageMs", "checkpointMilliseconds", "lagMs"};
  return table;
}

// Lets a value that is already a bucket pass again. The log hook checks attributes a second time,
// and "under_100ms" would fail there if it had to be a number.
const Set& RemoteDiagnosticPolicy::timingBuckets() {
  static const Set table{"under_100ms", "100_to_499ms", "500ms_to_2s", "2_to_10s", "over_10s"};
  return table;
}

// Their values must be UUIDs, so even a word from productValues, such as "unknown", is refused
// under these keys.
const Set& RemoteDiagnosticPolicy::correlationKeys() {
  static const Set table{"workflowID", "attemptID", "startupAttemptID", "diagnosticSessionID"};
  return table;
}

// Each key has its own closed set; productValues is not consulted for them.
const std::map<std::string, Set>& RemoteDiagnosticPolicy::cpuValues() {
  static const std::map<std::string, Set> table{
      {"cpuComponent", {"native_helper"}},
      {"cpuUsageBand", {"80_to_99_percent", "100_to_199_percent", "200_percent_or_more"}},
      {"cpuPeakBand", {"80_to_99_percent", "100_to_199_percent", "200_percent_or_more"}},
      {"cpuThresholdBand", {"80_percent_one_core"}},
      {"cpuWindowBand", {"at_least_30s"}},
  };
  return table;
}

// Maps short keys to their full names before the allowed-key check: "id=..." in a message is
// judged and stored as attemptID.
const std::map<std::string, std::string>& RemoteDiagnosticPolicy::messageKeyAliases() {
  static const std::map<std::string, std::string> table{
      {"id", "attemptID"}, {"attempt", "startupAttemptID"}, {"previous", "previousState"}, {"next", "nextState"}};
  return table;
}

// Never raised as issues, even at error level, though they may still be logged.
const Set& RemoteDiagnosticPolicy::logOnlyIssueCategories() {
  static const Set table{"AccessibilityProbeSlow", "AccessibilityProbeTimeout", "SubmitOutcome"};
  return table;
}

// Categories whose warnings become issues. Errors need no entry here, because shouldReport accepts
// them from any category that is not log-only or SendTimeline.
const Set& RemoteDiagnosticPolicy::warningCategories() {
  static const Set table{"CPUHigh", "DictationOutcome", "MainActorStall", "OnboardingVoice",
                         "PasteOutcome", "Submit", "SubmitRetry", "UserFeedback"};
  return table;
}

// Logged at any level without a workflow ID; other categories need a workflow, a warning or an
// error.
const Set& RemoteDiagnosticPolicy::lifecycleLogCategories() {
  static const Set table{"FeedbackTransport", "App", "ElectronHelperIPC", "Permission",
                         "SentryPipeline", "SentrySmokeTest", "AccountSession", "BetaService",
                         "GoogleSignIn", "OnboardingFlow", "OnboardingVoice", "WebInterface"};
  return table;
}

// Verdicts that keep a send from becoming an issue, both in shouldReport and in the event hook.
// Logging does not look at them.
const Set& RemoteDiagnosticPolicy::unconfirmedSendVerdicts() {
  static const Set table{"incomplete", "paste_unconfirmed", "editor_changed_unconfirmed", "dispatched_unobserved",
                         "outcome_timeout"};
  return table;
}

// Tries the rules from specific to general. Each specific rule returns its own answer, so a value
// it refuses cannot slip through the shared vocabulary at the end. The result may differ from the
// input, as with UUIDs, status codes and timings, so callers must store the returned text.
std::optional<std::string> RemoteDiagnosticPolicy::privacySafeMetadataValue(std::string_view key,
                                                                            std::string_view rawValue) {
  const std::string name(key);
  const std::string value(rawValue);
  if (!allowedMetadataKeys().contains(name)) return std::nullopt;
  if (name == "httpStatus") {
    auto status = wholeNumber(rawValue);
    if (!status || *status < 100 || *status > 599) return std::nullopt;
    // Printed again from the number, so "+200" and "0200" both give "200".
    return std::to_string(*status);
  }
  if (name == "attachmentOutcome") {
    if (value == "accepted" || value == "unknown" || value == "none") return value;
    return std::nullopt;
  }
  if (name == "heartbeatObservation") {
    if (value == "after_recovery") return value;
    return std::nullopt;
  }
  if (name == "previousCategory") {
    if (productCategories().contains(value)) return value;
    return std::nullopt;
  }
  if (correlationKeys().contains(name)) return lowerUUID(rawValue);
  if (name == "supportReference") {
    // Matches what supportReference() makes from a UUID: eight hexadecimal digits in upper case.
    if (value.size() != 8) return std::nullopt;
    for (char c : value) {
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return std::nullopt;
    }
    return value;
  }
  if (auto cpu = cpuValues().find(name); cpu != cpuValues().end()) {
    if (cpu->second.contains(value)) return value;
    return std::nullopt;
  }
  if (millisecondMetadataKeys().contains(name)) {
    if (timingBuckets().contains(value)) return value;
    auto milliseconds = decimalNumber(rawValue);
    // Infinity and NaN are refused because they would otherwise land in "over_10s", every
    // comparison in timingBucket being false for them.
    if (!milliseconds || !std::isfinite(*milliseconds)) return std::nullopt;
    return timingBucket(*milliseconds);
  }
  if (productValues().contains(value)) return value;
  return std::nullopt;
}

// Collects key=value pieces from free text without judging them; callers must filter the result.
// "[stage=paste]," gives stage and paste. Only the first equals sign splits, so "a=b=c" gives
// "b=c", and a repeated key keeps its last value.
std::map<std::string, std::string> RemoteDiagnosticPolicy::messageAssignments(std::string_view message) {
  std::map<std::string, std::string> assignments;
  for (auto piece : platform::whiteSpaceSeparatedPieces(message)) {
    auto equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    auto key = trimmedOfBrackets(piece.substr(0, equals));
    auto value = trimmedOfBrackets(piece.substr(equals + 1));
    if (key.empty() || value.empty()) continue;
    assignments[key] = value;
  }
  return assignments;
}

// Returns only admitted fields, under their full names. Structured metadata is read before the
// message, and the message may only fill gaps. A SendTimeline event ignores its message and gives
// an empty map when its schema, trace ID or stage is missing or refused.
std::map<std::string, std::string> RemoteDiagnosticPolicy::safeMetadata(const DiagnosticEvent& event) {
  std::map<std::string, std::string> safe;
  // The support reference is derived from the workflow ID, so the two agree. For a workflow
  // "1a2b3c4d-..." it is "1A2B3C4D".
  auto addWorkflow = [&](const std::optional<std::string>& workflow) {
    if (!workflow) return;
    safe["workflowID"] = *workflow;
    safe["supportReference"] = supportReference(*workflow);
  };
  if (event.category == "SendTimeline") {
    for (const auto& [key, value] : event.metadata) {
      if (auto admitted = SendDiagnosticPolicy::validated(key, value)) safe[key] = *admitted;
    }
    auto schema = safe.find("sendSchema");
    // An empty result matters to the callers: shouldLog and shouldReport find no schema or verdict
    // in it and answer false.
    if (schema == safe.end() || schema->second != "send-v1" || !safe.contains("sendTraceID") ||
        !safe.contains("sendStage")) {
      return {};
    }
    // Written after the loop, so the event's own session wins over a value given in its metadata.
    safe["diagnosticSessionID"] = sessionIdentifier(event);
    if (auto workflow = event.metadata.find("workflowID"); workflow != event.metadata.end()) {
      addWorkflow(lowerUUID(workflow->second));
    }
    return safe;
  }
  auto aliased = [](const std::string& key) {
    auto alias = messageKeyAliases().find(key);
    return alias == messageKeyAliases().end() ? key : alias->second;
  };
  for (const auto& [key, value] : event.metadata) {
    const auto name = aliased(key);
    // If a short key and its full name are both present and admitted, the one visited later wins.
    if (auto admitted = privacySafeMetadataValue(name, value)) safe[name] = *admitted;
  }
  for (const auto& [key, value] : messageAssignments(event.message)) {
    const auto name = aliased(key);
    // A message value does not replace an admitted metadata value, but it does fill in for one
    // that was refused.
    if (!allowedMetadataKeys().contains(name) || safe.contains(name)) continue;
    if (auto admitted = privacySafeMetadataValue(name, value)) safe[name] = *admitted;
  }
  safe["diagnosticSessionID"] = sessionIdentifier(event);
  // Overwrites any supportReference from the metadata or message with the derived one. Without a
  // workflow ID, a well-formed supplied reference stays.
  if (auto workflow = safe.find("workflowID"); workflow != safe.end()) addWorkflow(workflow->second);
  return safe;
}

std::string RemoteDiagnosticPolicy::reportedCategory(const std::string& category) {
  return productCategories().contains(category) ? category : "General";
}

// Starts from a fresh event and copies nothing unfiltered except the level. Metadata is taken from
// the original event, because its message and raw category are needed to extract it; the message
// itself is replaced by a fixed sentence.
DiagnosticEvent RemoteDiagnosticPolicy::sanitizedEvent(const DiagnosticEvent& event) {
  DiagnosticEvent sanitized;
  sanitized.schemaVersion = 1;
  sanitized.timestamp = sanitizedTimestamp(event.timestamp);
  sanitized.sessionID = sessionIdentifier(event);
  sanitized.processID = 0;
  sanitized.level = event.level;
  sanitized.category = reportedCategory(event.category);
  sanitized.message = "[" + sanitized.category + "] message omitted by diagnostic privacy filter";
  sanitized.metadata = safeMetadata(event);
  return sanitized;
}

bool RemoteDiagnosticPolicy::shouldLog(const DiagnosticEvent& event) {
  // Refused before any other test, so a workflow ID or an error level does not bring these back.
  if (event.category == "SendObservation" || event.category == "SubmitAXSignal" ||
      event.category == "InsertAXNotification") {
    return false;
  }
  const auto safe = safeMetadata(event);
  if (event.category == "SendTimeline") {
    auto schema = safe.find("sendSchema");
    return schema != safe.end() && schema->second == "send-v1" && safe.contains("sendTraceID");
  }
  // An info event outside the lifecycle categories is therefore logged only when its workflow ID
  // is a valid UUID.
  return safe.contains("workflowID") || lifecycleLogCategories().contains(event.category) ||
         event.level == DiagnosticLevel::warning || event.level == DiagnosticLevel::error;
}

// Applies two separate policies. Ordinary events are judged by level and category alone;
// SendTimeline events need warning level, a final stage and a verdict outside the unconfirmed set,
// so an error-level one is not reported.
bool RemoteDiagnosticPolicy::shouldReport(const DiagnosticEvent& event) {
  if (logOnlyIssueCategories().contains(event.category)) return false;
  if (event.category != "SendTimeline") {
    if (event.level == DiagnosticLevel::error) return true;
    return event.level == DiagnosticLevel::warning && warningCategories().contains(event.category);
  }
  if (event.level != DiagnosticLevel::warning) return false;
  const auto safe = safeMetadata(event);
  auto verdict = safe.find("sendVerdict");
  auto stage = safe.find("sendStage");
  return verdict != safe.end() && !unconfirmedSendVerdicts().contains(verdict->second) && stage != safe.end() &&
         stage->second == "final";
}

// The schema value must match the one safeLog tests, or the hook drops every log. No key in
// allowedMetadataKeys is named like the five fixed attributes, so general metadata cannot
// overwrite them.
std::map<std::string, std::string> RemoteDiagnosticPolicy::logAttributes(const DiagnosticEvent& event,
                                                                         uint64_t sequence) {
  std::map<std::string, std::string> attributes{
      {"rirerezudu.schema", "native-v1"},
      {"rirerezudu.component", "native-helper"},
      {"rirerezudu.category", reportedCategory(event.category)},
      {"rirerezudu.level", rawText(event.level)},
      {"rirerezudu.sequence", std::to_string(sequence)},
  };
  for (const auto& [key, value] : safeMetadata(event)) attributes["rirerezudu." + key] = value;
  return attributes;
}

// Takes the most telling key present, in this order, so a finished send groups by its verdict
// rather than by "final". Expects filtered metadata, since the value is used as it stands.
std::string RemoteDiagnosticPolicy::groupingStage(const std::map<std::string, std::string>& safe) {
  for (const char* key : {"sendVerdict", "sendStage", "stage", "phase", "action"}) {
    if (auto found = safe.find(key); found != safe.end()) return found->second;
  }
  return "unknown-stage";
}

// Joins category and stage only, so events that differ just in identifiers or timings share a
// fingerprint: a Paste event with stage "timeout" gives "Paste|timeout".
std::string RemoteDiagnosticPolicy::fingerprint(const DiagnosticEvent& event) {
  return reportedCategory(event.category) + "|" + groupingStage(safeMetadata(event));
}

// Built once from the key tables, so a key added to allowedMetadataKeys is let through here as
// well. safeLog relies on each name starting with "sentry." or "rirerezudu." when it cuts the
// prefix.
const Set& RemoteDiagnosticPolicy::allowedNativeLogAttributeKeys() {
  static const Set table = [] {
    Set keys{"rirerezudu.schema",  "rirerezudu.component", "rirerezudu.category", "rirerezudu.level",
             "rirerezudu.sequence", "sentry.environment",  "sentry.release",      "sentry.dist",
             "sentry.sdk.name",    "sentry.sdk.version"};
    for (const auto& key : allowedMetadataKeys()) keys.insert("rirerezudu." + key);
    for (const auto& key : SendDiagnosticPolicy::keys()) keys.insert("rirerezudu." + key);
    return keys;
  }();
  return table;
}

// Takes the first eight letters or numbers in upper case and skips the rest, such as hyphens.
// Eight counts characters, not bytes, and shorter input gives a shorter result.
std::string RemoteDiagnosticPolicy::supportReference(const std::string& text) {
  std::string result;
  int count = 0;
  int32_t offset = 0;
  const int32_t length = static_cast<int32_t>(text.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  while (offset < length && count < 8) {
    UChar32 c;
    U8_NEXT(bytes, offset, length, c);
    // U8_NEXT has already moved offset past the bad bytes, so continuing cannot loop forever.
    if (c < 0) continue;  // not UTF-8: skipped like any other non-letter
    // Every number counts, not only decimal digits (Roman numerals, fractions).
    if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) == 0) continue;
    // Maps one character to exactly one, so the count of eight holds for the result as well.
    UChar32 upper = u_toupper(c);
    char buffer[4];
    int32_t written = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), written, 4, upper, error);
    if (error) continue;
    result.append(buffer, written);
    ++count;
  }
  return result.empty() ? "UNKNOWN" : result;
}

}  // namespace rz
