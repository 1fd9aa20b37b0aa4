#pragma once
// Gathers a burst of diagnostic records into one hand-off to the logs' queue.
//
// Thread safety: any thread; a hold is ended by the thread that made it.

namespace rz {

// While at least one lives (on any thread), records appended to a persistent
// diagnostic log gather without waking the log's queue; when the last one
// ends, each log that gathered records hands them over in one batch. A burst
// made in one turn of work (the parent link's run of requests) then costs one
// hand-off between threads, not one a record. A log's `flush`, and its end,
// still write what it gathered.
class DiagnosticLogHold {
 public:
  DiagnosticLogHold();
  ~DiagnosticLogHold();
  DiagnosticLogHold(const DiagnosticLogHold&) = delete;
  DiagnosticLogHold& operator=(const DiagnosticLogHold&) = delete;
};

}  // namespace rz
