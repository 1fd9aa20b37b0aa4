#pragma once
// Send traces, fed by the logging call. A "[Submit] id=<key> requested
// shortcut=..." record opens a trace for the attempt key; later records of
// that attempt become one "[SendTimeline]" record per stage, and a final one
// states how the attempt ended (its workflow ended, a newer attempt, the cap
// of open traces, or the deadline after the request).
//
// Thread safety: main thread only, like the records it is fed.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/DiagnosticSinks.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "reporting/SendDiagnosticTrace.h"

namespace rz {

class SendTraces final : public DiagnosticSink {
 public:
  static constexpr std::size_t kMaximumOpenSendTraces = 8;
  static constexpr platform::Duration kSendTraceDeadline = std::chrono::seconds(60);

  // Makes the traces of `diagnostics` and adds them to it as a sink; the
  // trace records go back through the same facade, which keeps the traces
  // for its lifetime. Traces are timed on `scheduler` and their deadlines
  // run on `mainThread`; both outlive the facade.
  static std::shared_ptr<SendTraces> install(Diagnostics& diagnostics, platform::Scheduler& scheduler,
                                             platform::TaskRunner& mainThread);
  ~SendTraces() override;

  void consume(const DiagnosticEvent& event) override;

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

 private:
  SendTraces(Diagnostics& diagnostics, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);

  void emitSendTrace(const std::string& attemptKey, const std::string& stage,
                     const DiagnosticMetadata& facts);
  void finishSendTrace(const std::string& attemptKey, const std::string& coverage);

  // One open send trace with its deadline timer. `opened` orders traces that
  // started at the same instant, so eviction still takes the earliest request.
  struct OpenSendTrace {
    SendDiagnosticTrace trace;
    platform::TimerHandle deadline;
    uint64_t opened = 0;
  };

  Diagnostics& diagnostics_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::map<std::string, OpenSendTrace> sendTraces_;
  std::map<std::string, int64_t> pendingSendObservations_;
  std::map<std::string, std::string> pendingSendClosures_;
  uint64_t sendTracesOpened_ = 0;
  // Deadline tasks hold this weakly: once the traces are gone they do nothing.
  std::shared_ptr<char> lifetime_ = std::make_shared<char>(0);
};

}  // namespace rz
