#pragma once
// The crash and issue reporting client as the reporter uses it: started once
// with a fixed options set, then issue events and structured logs captured,
// each passed through the options' hooks before anything leaves the process,
// and a flush with a time-out. The records here are the client's own event
// and log forms, reduced to what the reporter and the hooks read and write.
//
// Thread safety: a client's members may be called from any thread; it runs
// the hooks on threads of its own, possibly several at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rz {

// One value of a context, extra entry or log attribute.
using CrashReportValue = std::variant<std::monostate, bool, int64_t, double, std::string>;
using CrashReportMap = std::map<std::string, CrashReportValue>;

struct CrashReportException {
  struct Mechanism {
    std::string type;
    std::optional<std::string> description;
    std::map<std::string, std::string> data;
    std::optional<std::string> helpLink;
    bool operator==(const Mechanism&) const = default;
  };
  std::string type;
  std::optional<std::string> value;
  std::optional<Mechanism> mechanism;
  std::vector<std::string> frames;  // the stack trace, innermost first
  std::optional<int64_t> threadID;
  bool operator==(const CrashReportException&) const = default;
};

struct CrashReportEvent {
  std::string eventID;  // 32 lower-case hexadecimal digits, set by the client
  std::string level = "error";  // "debug", "info", "warning", "error", "fatal"
  std::optional<std::string> timestamp;  // internet date-time; none: the client's own
  std::optional<std::string> logger;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::map<std::string, std::string> user;
  std::map<std::string, std::string> request;
  std::vector<std::string> breadcrumbs;
  std::vector<CrashReportException> exceptions;
  std::map<std::string, CrashReportMap> contexts;
  std::optional<std::map<std::string, std::string>> tags;
  CrashReportMap extra;
  std::optional<std::vector<std::string>> fingerprint;  // none: the service groups
  bool operator==(const CrashReportEvent&) const = default;
};

struct CrashReportLog {
  std::string level = "info";  // "debug", "info", "warning", "error"
  std::string body;
  CrashReportMap attributes;
  bool operator==(const CrashReportLog&) const = default;
};

// What sees each event and each structured log before it is sent; an answer
// of none drops it. Called on the client's threads.
class CrashReportingHooks {
 public:
  virtual ~CrashReportingHooks() = default;
  virtual std::optional<CrashReportEvent> beforeSend(CrashReportEvent event) = 0;
  virtual std::optional<CrashReportLog> beforeSendLog(CrashReportLog log) = 0;
};

struct CrashReportingOptions {
  std::string dsn;
  std::string environment;
  std::string release;
  std::string distribution;
  bool sendDefaultPersonalData = false;
  bool sendClientReports = false;
  bool enableLogs = true;
  bool memoryIntrospection = false;
  std::filesystem::path cacheDirectory;
  bool automaticSessionTracking = false;
  double shutdownTimeSeconds = 0;
  bool networkBreadcrumbs = false;
  bool automaticBreadcrumbs = false;
  bool automaticPerformanceTracing = false;
  double traceSampleRate = 0;
  bool appHangTracking = true;
  double appHangThresholdSeconds = 2.0;
  bool watchdogTerminationTracking = true;
  int maximumCacheItems = 30;
  std::shared_ptr<CrashReportingHooks> hooks;
};

class CrashReportingClient {
 public:
  virtual ~CrashReportingClient() = default;
  // Starts the client with `options`, kept unchanged from then on. Answers
  // whether it started; a client that did not start sends nothing.
  virtual bool start(const CrashReportingOptions& options) = 0;
  // Queues the event (the event hook runs before it leaves) and answers the
  // event id it assigned, 32 lower-case hexadecimal digits.
  virtual std::string captureEvent(CrashReportEvent event) = 0;
  virtual void captureLog(CrashReportLog log) = 0;
  // Blocks until what is queued has been sent or `timeoutSeconds` passed.
  virtual void flush(double timeoutSeconds) = 0;
};

}  // namespace rz
