#include "foundation/DiagnosticTimeline.h"

#include <chrono>
#include <deque>
#include <limits>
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
  platform::WallTime wall;
  std::string category;
};

// Accepted jobs for one history, in emit order, delivered together: a burst
// costs one delivery. A history that gathers its records takes the batch
// into its own gathering and runs it there; any other gets it through the
// timeline's queue.
struct Batch {
  std::vector<Job> jobs;
  DiagnosticHistorySink* history = nullptr;
  // Keeps the history alive for a batch on the timeline's queue. A gathering
  // history holds its batches itself and must not be held by them.
  std::shared_ptr<DiagnosticHistorySink> kept;
  uint64_t number = 0;  // in emit order
  bool gathered = false;
  bool finished = false;  // under the state's lock
};

// Process-wide and never destroyed: events may still be emitted (and jobs may
// still be queued) while static destructors run at exit.
struct State {
  std::mutex lock;
  int64_t pending = 0;  // accepted, not yet handed to the history
  int64_t dropped = 0;  // refused since the last accepted event
  bool systemQueryPending = false;
  // The batch later events join (under `lock`).
  std::shared_ptr<Batch> open;
  uint64_t batches = 0;  // numbers handed out
  // Batches not finished yet, oldest first; a finished one leaves once the
  // ones before it have.
  std::deque<std::shared_ptr<Batch>> unfinished;
  // Callbacks waiting for every batch up to `after`, in call order.
  struct Waiter {
    uint64_t after = 0;
    std::function<void()> callback;
  };
  std::deque<Waiter> waiters;
  platform::SerialQueue queue{"Rirerezudu.diagnostic-timeline", platform::QualityOfService::utility};
  platform::SerialQueue systemQueue{"Rirerezudu.system-audio-evidence",
                                    platform::QualityOfService::background};
  HandedServices services;
};

State& state() {
  static State* const instance = new State;
  return *instance;
}

DiagnosticEvent makeRecord(Job& job, DiagnosticHistorySink& history) {
  DiagnosticMetadata metadata = std::move(job.fields);
  metadata["event"] = job.event;
  metadata["monotonicMs"] = std::to_string(
      static_cast<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(job.uptime).count()));
  if (job.workflow) metadata["workflowID"] = *job.workflow;
  if (job.droppedBefore > 0) metadata["droppedEvents"] = std::to_string(job.droppedBefore);

  DiagnosticEvent record;
  record.schemaVersion = 2;
  record.timestamp = formatDiagnosticTimestamp(job.wall);
  record.sessionID = job.workflow ? *job.workflow : history.appSessionID();
  record.processID = 0;
  record.level = DiagnosticLevel::notice;
  record.category = job.category;
  record.message = "[" + job.category + "]";
  record.metadata = std::move(metadata);
  return record;
}

// Takes `batch` out of flight and runs, on this thread, the callbacks that
// waited for it and for every batch before it. Not under the lock: a
// callback may emit or ask for more.
void finish(Batch& batch, int64_t delivered) {
  State& s = state();
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    if (batch.finished) return;
    batch.finished = true;
    s.pending -= delivered;
    while (!s.unfinished.empty() && s.unfinished.front()->finished) s.unfinished.pop_front();
    const uint64_t firstUnfinished =
        s.unfinished.empty() ? std::numeric_limits<uint64_t>::max() : s.unfinished.front()->number;
    while (!s.waiters.empty() && s.waiters.front().after < firstUnfinished) {
      ready.push_back(std::move(s.waiters.front().callback));
      s.waiters.pop_front();
    }
  }
  for (auto& callback : ready) {
    if (callback) callback();
  }
}

void deliverBatch(Batch& batch, const DiagnosticHistorySink::GatheredAppend& append) {
  State& s = state();
  std::vector<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    jobs.swap(batch.jobs);
    if (s.open.get() == &batch) s.open.reset();
  }
  for (auto& job : jobs) {
    try {
      append(makeRecord(job, *batch.history));
    } catch (...) {
      // The history never reports failure towards the timeline; a throwing
      // history must not stop delivery or leave the event counted in flight.
    }
  }
  finish(batch, static_cast<int64_t>(jobs.size()));
}

// What a gathering history holds for a batch. One dropped unrun (the history
// went away first) still frees the batch's slots and lets its waiters go.
struct Handoff {
  std::shared_ptr<Batch> batch;
  ~Handoff() {
    if (!batch) return;
    State& s = state();
    std::vector<Job> lost;
    {
      std::lock_guard<std::mutex> lock(s.lock);
      lost.swap(batch->jobs);
      if (s.open == batch) s.open.reset();
    }
    finish(*batch, static_cast<int64_t>(lost.size()));
  }
};

// Starts the batch later events for `history` join. Under `s.lock`; the
// hand-off to the history happens under it too, so a batch is in place
// before any checkpoint or callback asked for after one of its events.
void openBatch(State& s, const std::shared_ptr<DiagnosticHistorySink>& history) {
  auto batch = std::make_shared<Batch>();
  batch->history = history.get();
  batch->number = s.batches + 1;
  batch->gathered = history->gathersExternal();
  s.unfinished.push_back(batch);
  try {
    if (batch->gathered) {
      auto handoff = std::make_shared<Handoff>();
      handoff->batch = batch;
      try {
        history->appendExternalGathered([handoff](const DiagnosticHistorySink::GatheredAppend& append) {
          if (handoff->batch) deliverBatch(*handoff->batch, append);
        });
      } catch (...) {
        // Not taken: the batch is not the history's to finish.
        handoff->batch.reset();
        throw;
      }
    } else {
      batch->kept = history;
      s.queue.post([batch] {
        auto history = std::move(batch->kept);
        {
          // The records the history writes for the batch reach the logs together.
          DiagnosticLogHold records;
          deliverBatch(*batch, [&history](DiagnosticEvent&& record) { history->appendExternal(record); });
        }
      });
    }
  } catch (...) {
    s.unfinished.pop_back();
    throw;
  }
  s.batches = batch->number;
  s.open = std::move(batch);
}

// Runs `callback` once every batch opened so far is finished; events
// emitted later go in a batch of their own. Under `s.lock`.
void afterOpenedBatches(State& s, std::function<void()> callback) {
  s.open.reset();
  if (s.unfinished.empty() && s.waiters.empty()) {
    s.queue.post(std::move(callback));
    return;
  }
  s.waiters.push_back({s.batches, std::move(callback)});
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
  Job job{std::move(fields), event, clock.systemUptime(), workflow, 0, clock.wallNow(), category};
  std::lock_guard<std::mutex> lock(s.lock);
  if (s.pending >= kInFlightLimit) {
    ++s.dropped;
    return;
  }
  try {
    // Only the first event of a batch hands it on; the rest join it.
    if (!s.open || s.open->history != history.get()) openBatch(s, history);
    job.droppedBefore = s.dropped;
    s.open->jobs.push_back(std::move(job));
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
  // Asked for before the lock, and released after it: the last reference
  // may end the history, which must not happen under the timeline's lock.
  const auto history = DiagnosticHistorySink::shared();
  std::lock_guard<std::mutex> lock(s.lock);
  bool inItsGathering = history && history->gathersExternal();
  for (const auto& batch : s.unfinished) {
    if (!batch->finished && (!batch->gathered || batch->history != history.get())) inItsGathering = false;
  }
  if (inItsGathering && s.waiters.empty()) {
    // Every event in flight waits in that history's own gathering, so its
    // checkpoint asked for now comes after them and before later ones.
    s.open.reset();
    history->checkpoint([] {});
    return;
  }
  afterOpenedBatches(s, [] {
    if (auto history = DiagnosticHistorySink::shared()) history->checkpoint([] {});
  });
}

void afterPendingEvents(std::function<void()> callback) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.lock);
  afterOpenedBatches(s, std::move(callback));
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
