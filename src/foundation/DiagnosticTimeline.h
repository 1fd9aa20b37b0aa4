#pragma once
// Small structured events from any thread into the unified event history,
// without ever blocking or slowing the caller: at most 1024 events in flight;
// refused events are counted and the count rides on the next accepted event
// as "droppedEvents".
//
// Each accepted event becomes one record (schema 2, level notice, process id
// 0, message "[<category>]") built and handed to the history on the
// timeline's own serial queue, in the order the events were emitted.
//
// Thread safety: `emit`, `checkpoint` and `afterPendingEvents` may be called
// from any thread (including a real-time audio thread). The caller pays one
// short lock, two clock reads and one enqueue. The clock is the one handed
// by `attach` (the process entry's); before that, the machine's.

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
// After every event emitted before it, asks the shared history (if any) to checkpoint.
void checkpoint();
// Runs `callback` after every event emitted before the call reached the history.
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
