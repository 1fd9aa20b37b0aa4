#pragma once
// The process-wide logging facade. Every subsystem reports through
// `Diagnostics::shared().record(...)`: a one-line message "[Category] key=value
// ...", a level and string metadata. The call redacts secrets, attaches the
// active dictation workflow, and hands the record to the event history when it
// is present and available, else to the JSON Lines log file; then to crash
// reporting, the send traces and the system log.
//
// Thread safety: main thread only, except `recordRepeatedProbe` and the
// callback returned by `historyEditorRecorder`.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "reporting/SentryDiagnosticReporter.h"

namespace rz {

class UnifiedEventHistory;
enum class HistoryTextKind;

struct DiagnosticWorkflow {
  std::string id;
  std::optional<std::string> destinationApplicationBundle;
};

class Diagnostics {
 public:
  using HistoryProvider = std::function<std::shared_ptr<UnifiedEventHistory>()>;
  using SecureInputProvider = std::function<bool()>;

  // The process's facade, made on first use with the default log folder.
  static Diagnostics& shared();
  // Tests install a facade of their own (nullptr restores the default).
  static void setSharedForTesting(Diagnostics* diagnostics);

  explicit Diagnostics(std::shared_ptr<PersistentDiagnosticLog> persistentLog,
                       HistoryProvider historyProvider = {},
                       SecureInputProvider secureInputProvider = {});
  ~Diagnostics();

  void record(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice,
              const DiagnosticMetadata& metadata = {}, bool inheritActiveWorkflow = true,
              std::optional<platform::WallTime> occurredAt = std::nullopt);
  RemoteDiagnosticCaptureReceipt recordWithRemoteReceipt(
      const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice,
      const DiagnosticMetadata& metadata = {}, bool inheritActiveWorkflow = true,
      std::optional<platform::WallTime> occurredAt = std::nullopt);

  void beginWorkflow(const std::string& id,
                     const std::optional<std::string>& destinationApplicationBundle);
  void endWorkflow(const std::string& id, const std::string& outcome);
  std::optional<std::string> activeWorkflowID() const;
  const std::optional<std::string>& previousDiagnosticCategory() const;

  PersistentDiagnosticLog& persistentLog() { return *persistentLog_; }
  std::filesystem::path persistentLogFileURL() const;
  std::filesystem::path persistentLogDirectoryURL() const;
  const std::string& sessionID() const;

  // Any thread: logs a probe message unless it repeats the last one.
  static void recordRepeatedProbe(const std::string& message);

  void recordHistoryText(const std::string& text, HistoryTextKind kind, const std::string& phase);
  using EditorRecorder =
      std::function<void(const std::string& text, std::optional<std::pair<int64_t, int64_t>>)>;
  std::optional<EditorRecorder> historyEditorRecorder(const std::string& phase);

  void recordTerminalDictationFailure(const std::string& provider, const std::string& message);

  // Send traces. A "[Submit] id=<key> requested shortcut=..." record opens a
  // trace for the attempt key; later records of that attempt become one
  // "[SendTimeline]" record per stage, and a final one states how the attempt
  // ended (its workflow ended, a newer attempt, the cap of open traces, or the
  // deadline after the request).
  static constexpr std::size_t kMaximumOpenSendTraces = 8;
  static constexpr platform::Duration kSendTraceDeadline = std::chrono::seconds(60);

  // The trace id of the open trace for an attempt key, or nothing.
  std::optional<std::string> sendTraceID(const std::string& attemptKey) const;
  // Brackets delayed evidence gathered after a send, so that a workflow end
  // waits for the last observation before closing the trace. Begin answers
  // the trace id to hand to record and end, or nothing (and counts nothing)
  // when no trace is open.
  std::optional<std::string> beginSendObservation(const std::string& attemptKey);
  // Logs "[SendObservation]" with the facts, tied to the trace; its "sendStage"
  // fact names the stage. Nothing unless the trace id is the open trace's.
  void recordSendObservation(const std::string& attemptKey,
                             const std::optional<std::string>& traceID,
                             const DiagnosticMetadata& facts);
  void endSendObservation(const std::string& attemptKey,
                          const std::optional<std::string>& traceID);

  // The category of a message: the text inside a leading "[...]", else "General".
  static std::string category(const std::string& message);
  // Applies the redaction patterns to one text.
  static std::string redact(const std::string& text);
  // The fixed key prefix of the alternate speech provider's API keys, which
  // the first redaction pattern removes with the rest of the key.
  static constexpr const char* kSpeechProviderKeyPrefix = "alt_sk_";

  struct Impl;

 private:
  struct HistoryTextContext;
  std::optional<HistoryTextContext> historyTextContext(const std::string& phase);
  // Written to the log file only: no redaction, no workflow, no history,
  // no crash reporting, no send traces.
  void appendLocalOnly(const std::string& message, const DiagnosticMetadata& metadata);
  void recordSentryQueueReceiptIfNeeded(const DiagnosticEvent& sourceEvent,
                                        const RemoteDiagnosticCaptureReceipt& receipt);
  void recordSuppression(int64_t count);
  void consumeSendDiagnostic(const DiagnosticEvent& event);
  void emitSendTrace(const std::string& attemptKey, const std::string& stage,
                     const DiagnosticMetadata& facts);
  void finishSendTrace(const std::string& attemptKey, const std::string& coverage);
  // The event history when it is present and available, else nothing.
  std::shared_ptr<UnifiedEventHistory> availableHistory();

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<PersistentDiagnosticLog> persistentLog_;
};

}  // namespace rz
