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
// short lock, two clock reads and one enqueue.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace rz {

class DiagnosticHistorySink;

namespace platform {
class SerialQueue;
}

namespace DiagnosticTimeline {

inline constexpr int64_t kInFlightLimit = 1024;

using Fields = std::map<std::string, std::string>;

// Without a history nothing happens (no event, nothing counted as dropped).
void emit(const std::string& event, const std::string& category, const Fields& fields,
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
bool beginSystemQuery();
void endSystemQuery();

}  // namespace DiagnosticTimeline
}  // namespace rz
