#pragma once
// Small structured events from any thread into the unified event history,
// without ever blocking or slowing the caller: at most 1024 events in flight;
// refused events are counted and the count rides on the next accepted event
// as "droppedEvents".
//
// Each accepted event becomes one record (schema 2, level notice, process id
// 0, message "[<category>]") built and handed to the history in the order
// the events were emitted: a history that gathers its records builds them
// in its own gathering, when that ends, so an event costs no wake-up of its
// own; any other history gets them on the timeline's own serial queue.
//
// Thread safety: `emit`, `checkpoint` and `afterPendingEvents` may be called
// from any thread (including a real-time audio thread). The caller pays one
// short lock, two clock reads and one enqueue (the first event of a burst
// hands the burst to the history under that lock). The clock is the one
// handed by `attach` (the process entry's); before that, the machine's.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rz {

class DiagnosticHistorySink;
struct ProcessServices;

namespace platform {
class Scheduler;
class SerialQueue;
}

namespace DiagnosticTimeline {

inline constexpr int64_t kInFlightLimit = 1024;

using Fields = std::map<std::string, std::string>;

// Hands the timeline the clock its events are stamped with; returns what was
// handed before.
ProcessServices attach(ProcessServices services);

// Without a history nothing happens (no event, nothing counted as dropped).
// The fields are kept for the delivery: a caller done with them moves them in.
void emit(const std::string& event, const std::string& category, Fields fields,
          const std::optional<std::string>& workflow,
          const std::shared_ptr<DiagnosticHistorySink>& history);
// After every event emitted before it, asks the shared history (if any) to
// checkpoint; events emitted after it come after the checkpoint.
void checkpoint();
// Runs `callback` after every event emitted before the call reached the
// history: on the thread that handed over the last of them (the history's
// queue for a gathering history), or on the timeline's queue.
void afterPendingEvents(std::function<void()> callback);

// The system audio evidence query runs one at a time on its own background
// queue. `beginSystemQuery` claims the single slot (false when a query is
// already running); `endSystemQuery` frees it once the query's last event
// was emitted.
platform::SerialQueue& systemQueue();
// The scheduler handed to the timeline, for the query's time limits.
platform::Scheduler& scheduler();
bool beginSystemQuery();
void endSystemQuery();

}  // namespace DiagnosticTimeline
}  // namespace rz
