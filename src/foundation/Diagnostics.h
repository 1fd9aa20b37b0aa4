#pragma once
// The process-wide logging facade. Every subsystem reports through
// `Diagnostics::shared().record(...)`: a one-line message "[Category] key=value
// ...", a level and string metadata. The call redacts secrets, attaches the
// active dictation workflow, and hands the record to the registered event
// history when it is present and available, else to the JSON Lines log file;
// then to the registered crash reporting, to every sink added to the facade
// (the send traces), and to the system log.
//
// Thread safety: `record`, `recordWithRemoteReceipt`,
// `recordTerminalDictationFailure`, `recordRepeatedProbe` and the callback
// returned by `historyEditorRecorder` may be called from any thread. A record
// made off the main thread waits in a bounded queue and reaches the history,
// the log file and the sinks on the main thread, after every record that
// thread made before it; a record made on the main thread first lets the
// queued ones through; off the main thread `recordWithRemoteReceipt` answers
// an empty receipt. Everything else: main thread only. Every facade's main
// thread and the clock its records are stamped with are the ones handed by
// `attach` (the process entry's), not the process's globals.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticSinks.h"
#include "foundation/PersistentDiagnosticLog.h"

namespace rz {

struct ProcessServices;

struct DiagnosticWorkflow {
  std::string id;
  std::optional<std::string> destinationApplicationBundle;
};

class Diagnostics {
 public:
  using HistoryProvider = std::function<std::shared_ptr<DiagnosticHistorySink>()>;
  using SecureInputProvider = std::function<bool()>;

  // The process's facade, made on first use with the default log folder.
  static Diagnostics& shared();
  // Tests install a facade of their own (nullptr restores the default). The
  // installing thread is answered with it; any other thread is answered with
  // the process's facade, which makes each of its calls on the facade
  // installed at the time of the call and holds that one for the call's
  // length. A thread that took the facade just before a test's own went (a
  // pool thread of the code under test logging as the test ends) thus never
  // reaches freed memory: the call lands on the facade installed then, and
  // installing another (or nullptr) waits for the calls still on the one it
  // replaces, after which the test may destroy it.
  static void setSharedForTesting(Diagnostics* diagnostics);

  explicit Diagnostics(std::shared_ptr<PersistentDiagnosticLog> persistentLog,
                       HistoryProvider historyProvider = {},
                       SecureInputProvider secureInputProvider = {});
  ~Diagnostics();

  // Hands every facade the clock records are stamped with and the main
  // thread records made elsewhere wait for. Until something is handed, the
  // machine's clocks, and every thread records in turn. Returns what was
  // handed before.
  static ProcessServices attach(ProcessServices services);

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

  PersistentDiagnosticLog& persistentLog();
  std::filesystem::path persistentLogFileURL() const;
  std::filesystem::path persistentLogDirectoryURL() const;
  const std::string& sessionID() const;

  // Logs a probe message unless it repeats the last one.
  static void recordRepeatedProbe(const std::string& message);

  void recordHistoryText(const std::string& text, HistoryTextKind kind, const std::string& phase);
  using EditorRecorder =
      std::function<void(const std::string& text, std::optional<std::pair<int64_t, int64_t>>)>;
  std::optional<EditorRecorder> historyEditorRecorder(const std::string& phase);

  void recordTerminalDictationFailure(const std::string& provider, const std::string& message);

  // Adds a sink fed every record from now on (main thread). The facade
  // keeps it for its own lifetime.
  void addSink(std::shared_ptr<DiagnosticSink> sink);

  // The most records that wait for the main thread at once; past it a record
  // is dropped and counted, and the count is logged once the queue drains.
  static constexpr std::size_t kMaximumQueuedRecords = 4096;

  // The category of a message: the text inside a leading "[...]", else "General".
  static std::string category(const std::string& message);
  // Applies the redaction patterns to one text.
  static std::string redact(const std::string& text);
  // The fixed key prefix of the alternate speech provider's API keys, which
  // the first redaction pattern removes with the rest of the key.
  static constexpr const char* kSpeechProviderKeyPrefix = "alt_sk_";

  struct Impl;
  struct Queue;

 private:
  struct HistoryTextContext;
  std::optional<HistoryTextContext> historyTextContext(const std::string& phase);
  // Written to the log file only: no redaction, no workflow, no history,
  // no crash reporting, no sinks.
  void appendLocalOnly(const std::string& message, const DiagnosticMetadata& metadata);
  void recordRemoteQueueReceiptIfNeeded(const DiagnosticEvent& sourceEvent,
                                        const RemoteDiagnosticCaptureReceipt& receipt);
  void recordSuppression(int64_t count);
  // The record pipeline proper; main thread (or any one thread before
  // there is a main thread).
  RemoteDiagnosticCaptureReceipt recordOnMain(const std::string& message, DiagnosticLevel level,
                                              const DiagnosticMetadata& metadata,
                                              bool inheritActiveWorkflow,
                                              std::optional<platform::WallTime> occurredAt);
  // Hands the records queued by other threads to the pipeline; main thread.
  void drainQueued();
  // The event history when it is present and available, else nothing.
  std::shared_ptr<DiagnosticHistorySink> availableHistory();

  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<PersistentDiagnosticLog> persistentLog_;
};

}  // namespace rz
