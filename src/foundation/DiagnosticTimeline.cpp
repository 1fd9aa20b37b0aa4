#include "foundation/DiagnosticTimeline.h"

#include <chrono>
#include <mutex>

#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticSinks.h"
#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz::DiagnosticTimeline {
namespace {

// Process-wide and never destroyed: events may still be emitted (and jobs may
// still be queued) while static destructors run at exit.
struct State {
  std::mutex lock;
  int64_t pending = 0;  // accepted, not yet handed to the history
  int64_t dropped = 0;  // refused since the last accepted event
  bool systemQueryPending = false;
  platform::SerialQueue queue{"Rirerezudu.diagnostic-timeline", platform::QualityOfService::utility};
  platform::SerialQueue systemQueue{"Rirerezudu.system-audio-evidence",
                                    platform::QualityOfService::background};
  HandedServices services;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

void finishDelivery(State& s) {
  std::lock_guard<std::mutex> lock(s.lock);
  --s.pending;
}

struct Job {
  Fields fields;
  std::string event;
  platform::Duration uptime;
  std::optional<std::string> workflow;
  int64_t droppedBefore = 0;
  std::shared_ptr<DiagnosticHistorySink> history;
  platform::WallTime wall;
  std::string category;
};

DiagnosticEvent makeRecord(Job& job) {
  DiagnosticMetadata metadata = std::move(job.fields);
  metadata["event"] = job.event;
  metadata["monotonicMs"] = std::to_string(
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(job.uptime).count()));
  if (job.workflow) metadata["workflowID"] = *job.workflow;
  if (job.droppedBefore > 0) metadata["droppedEvents"] = std::to_string(job.droppedBefore);

  DiagnosticEvent record;
  record.schemaVersion = 2;
  record.timestamp = formatDiagnosticTimestamp(job.wall);
  record.sessionID = job.workflow ? *job.workflow : job.history->appSessionID();
  record.processID = 0;
  record.level = DiagnosticLevel::notice;
  record.category = job.category;
  record.message = "[" + job.category + "]";
  record.metadata = std::move(metadata);
  return record;
}

void deliver(Job& job) {
  try {
    job.history->appendExternal(makeRecord(job));
  } catch (...) {
    // The history never reports failure towards the timeline; a throwing
    // history must not stop the queue or leave the event counted in flight.
  }
  finishDelivery(state());
}

}  // namespace

void emit(const std::string& event, const std::string& category, const Fields& fields,
          const std::optional<std::string>& workflow,
          const std::shared_ptr<DiagnosticHistorySink>& history) {
  if (!history) return;
  State& s = state();
  int64_t droppedBefore = 0;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.pending >= kInFlightLimit) {
      ++s.dropped;
      return;
    }
    ++s.pending;
    droppedBefore = s.dropped;
    s.dropped = 0;
  }
  const auto handed = s.services.current();
  const auto& clock = handed.scheduler->clock();
  const platform::WallTime wall = clock.wallNow();
  const platform::Duration uptime = clock.systemUptime();
  try {
    auto job = std::make_shared<Job>(
        Job{fields, event, uptime, workflow, droppedBefore, history, wall, category});
    s.queue.post([job] { deliver(*job); });
  } catch (...) {
    // Out of memory while queueing: the event is lost; keep the counters true
    // and let the next accepted event carry its drop count.
    std::lock_guard<std::mutex> lock(s.lock);
    --s.pending;
    s.dropped += droppedBefore + 1;
  }
}

ProcessServices attach(ProcessServices services) { return state().services.attach(std::move(services)); }

void checkpoint() {
  state().queue.post([] {
    if (auto history = DiagnosticHistorySink::shared()) history->checkpoint([] {});
  });
}

void afterPendingEvents(std::function<void()> callback) {
  state().queue.post([callback = std::move(callback)] {
    if (callback) callback();
  });
}

platform::SerialQueue& systemQueue() { return state().systemQueue; }

platform::Scheduler& scheduler() { return state().services; }

bool beginSystemQuery() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.systemQueryPending) return false;
  s.systemQueryPending = true;
  return true;
}

void endSystemQuery() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  s.systemQueryPending = false;
}

}  // namespace rz::DiagnosticTimeline
