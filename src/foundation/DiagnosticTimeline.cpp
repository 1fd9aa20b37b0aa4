#include "foundation/DiagnosticTimeline.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticLogHold.h"
#include "foundation/DiagnosticSinks.h"
#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz::DiagnosticTimeline {
namespace {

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

// Accepted jobs that wait, in emit order, for the one queue task that
// delivers them all: a burst wakes the queue once.
using Batch = std::vector<Job>;

// Process-wide and never destroyed: events may still be emitted (and jobs may
// still be queued) while static destructors run at exit.
struct State {
  std::mutex lock;
  int64_t pending = 0;  // accepted, not yet handed to the history
  int64_t dropped = 0;  // refused since the last accepted event
  bool systemQueryPending = false;
  // The batch whose queue task has not taken its jobs yet (under `lock`).
  std::shared_ptr<Batch> open;
  platform::SerialQueue queue{"Rirerezudu.diagnostic-timeline", platform::QualityOfService::utility};
  platform::SerialQueue systemQueue{"Rirerezudu.system-audio-evidence",
                                    platform::QualityOfService::background};
  HandedServices services;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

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
}

void deliverBatch(Batch& batch) {
  State& s = state();
  Batch jobs;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    jobs.swap(batch);
    if (s.open.get() == &batch) s.open.reset();
  }
  {
    // The records the history writes for the batch reach the logs together.
    DiagnosticLogHold records;
    for (auto& job : jobs) deliver(job);
  }
  // In flight until delivered, so the batch in hand counts against the limit.
  std::lock_guard<std::mutex> lock(s.lock);
  s.pending -= static_cast<int64_t>(jobs.size());
}

// Queues `task` behind every event accepted so far; events accepted later
// go in a batch queued after it. Called with `s.lock` held.
void postInOrder(State& s, std::function<void()> task) {
  s.open.reset();
  s.queue.post(std::move(task));
}

}  // namespace

void emit(const std::string& event, const std::string& category, Fields fields,
          const std::optional<std::string>& workflow,
          const std::shared_ptr<DiagnosticHistorySink>& history) {
  if (!history) return;
  State& s = state();
  // Made outside the lock, which a real-time caller may be waiting for.
  const auto handed = s.services.current();
  const auto& clock = handed.scheduler->clock();
  Job job{std::move(fields), event, clock.systemUptime(), workflow, 0, history, clock.wallNow(), category};
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.pending >= kInFlightLimit) {
    ++s.dropped;
    return;
  }
  try {
    // Only the first event of a batch posts; the rest join it. Posted under
    // the lock, so a batch is queued before any checkpoint asked for after
    // one of its events.
    if (!s.open) {
      auto batch = std::make_shared<Batch>();
      s.queue.post([batch] { deliverBatch(*batch); });
      s.open = std::move(batch);
    }
    job.droppedBefore = s.dropped;
    s.open->push_back(std::move(job));
  } catch (...) {
    // Out of memory while queueing: the event is lost and counted as
    // dropped, carried by the next accepted event.
    ++s.dropped;
    return;
  }
  ++s.pending;
  s.dropped = 0;
}

ProcessServices attach(ProcessServices services) { return state().services.attach(std::move(services)); }

void checkpoint() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  postInOrder(s, [] {
    if (auto history = DiagnosticHistorySink::shared()) history->checkpoint([] {});
  });
}

void afterPendingEvents(std::function<void()> callback) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  postInOrder(s, [callback = std::move(callback)] {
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
