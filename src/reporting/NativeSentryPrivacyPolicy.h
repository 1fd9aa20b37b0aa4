#pragma once
// The two hooks every event and structured log passes before the crash and
// issue reporting client lets it leave the process. Events lose personal and
// free-form data, their tags, extra, contexts and grouping are rewritten to
// fixed vocabularies and stamped with the privacy filter's version, and
// events not worth an issue are dropped. Only the logs the reporter made
// (schema "native-v1") go out, with allowed attributes and values.
//
// Events the reporter captures carry the logger "rirerezudu.native"; any
// other event (a crash report, an app hang) is foreign and keeps nothing of
// its own extra, grouping or tags.
//
// Thread safety: pure functions over fixed tables; the hooks hold only the
// two texts given at installation. Any thread, several at once.

#include <memory>
#include <optional>
#include <string>

#include "reporting/CrashReportingClient.h"

namespace rz {

struct NativeSentryPrivacyPolicy {
  static constexpr const char* kNativeLogger = "rirerezudu.native";
  static constexpr const char* kPrivacyFilter = "native-v2";
  // The name the helper's own client reports for its runtime and system.
  static constexpr const char* kNativeRuntimeName = "Linux";

  static void scrubFreeFormCrashText(CrashReportEvent& event);
  static std::map<std::string, CrashReportMap> safeContext(const std::map<std::string, CrashReportMap>& contexts);
  static void scrubIssueFields(CrashReportEvent& event);
  // False: the event is dropped.
  static bool retainActionableIssue(CrashReportEvent& event);
  static bool scrubSendIssue(CrashReportEvent& event);
  static std::optional<CrashReportLog> safeLog(CrashReportLog log);

  // The whole event hook: none drops the event. The two texts are used only
  // when well formed (40 lower-case hexadecimal digits; a UUID).
  static std::optional<CrashReportEvent> scrubEvent(CrashReportEvent event,
                                                    const std::optional<std::string>& sourceRevision,
                                                    const std::optional<std::string>& shellSessionID);

  // The hooks as the client's options carry them.
  static std::shared_ptr<CrashReportingHooks> hooks(std::optional<std::string> sourceRevision,
                                                    std::optional<std::string> shellSessionID);
};

}  // namespace rz
