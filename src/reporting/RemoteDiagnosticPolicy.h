#pragma once
// What of a diagnostic record may reach the crash-reporting service: the
// categories that keep their own name, the metadata keys and values that may
// leave the process (durations as coarse buckets, identifiers as lower-case
// UUIDs), which records become structured logs and which raise issue events,
// and how issues are grouped. The local log keeps the full record; only what
// these rules let through is ever handed to the reporting client.
//
// Thread safety: pure functions over tables built once on first use; any
// thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/DiagnosticEvent.h"

namespace rz {

struct RemoteDiagnosticPolicy {
  static const std::set<std::string>& productCategories();
  static const std::set<std::string>& productValues();
  static const std::set<std::string>& allowedMetadataKeys();
  static const std::set<std::string>& millisecondMetadataKeys();
  static const std::set<std::string>& timingBuckets();
  static const std::set<std::string>& correlationKeys();
  static const std::map<std::string, std::set<std::string>>& cpuValues();
  static const std::map<std::string, std::string>& messageKeyAliases();
  static const std::set<std::string>& logOnlyIssueCategories();
  static const std::set<std::string>& warningCategories();
  static const std::set<std::string>& lifecycleLogCategories();
  static const std::set<std::string>& unconfirmedSendVerdicts();

  // The value that may go out under `key` (taken as given, no alias), or
  // nothing when the pair must stay behind.
  static std::optional<std::string> privacySafeMetadataValue(std::string_view key, std::string_view rawValue);
  // The key=value words of a message, keys and values trimmed of "[]()," at
  // both ends; a later word with the same key wins.
  static std::map<std::string, std::string> messageAssignments(std::string_view message);
  static std::map<std::string, std::string> safeMetadata(const DiagnosticEvent& event);
  // The record as the service may see it: no message, no process id, a
  // normalised timestamp and session id, the category or "General".
  static DiagnosticEvent sanitizedEvent(const DiagnosticEvent& event);
  static bool shouldLog(const DiagnosticEvent& event);
  static bool shouldReport(const DiagnosticEvent& event);
  // Every value is text.
  static std::map<std::string, std::string> logAttributes(const DiagnosticEvent& event, uint64_t sequence);
  // The first of sendVerdict, sendStage, stage, phase and action present;
  // "unknown-stage" when none is.
  static std::string groupingStage(const std::map<std::string, std::string>& safeMetadata);
  // "<category>|<grouping stage>".
  static std::string fingerprint(const DiagnosticEvent& event);
  // The first 8 letters and digits of `text`, upper-cased; "UNKNOWN" when
  // there are none.
  static std::string supportReference(const std::string& text);
  static const std::set<std::string>& allowedNativeLogAttributeKeys();
  // The category as it reaches the service: itself when a product category,
  // else "General".
  static std::string reportedCategory(const std::string& category);
};

}  // namespace rz
