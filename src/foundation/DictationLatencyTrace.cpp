#include "foundation/DictationLatencyTrace.h"

#include <algorithm>

#include "platform/random.h"

namespace rz {

DictationLatencyTrace::DictationLatencyTrace(Sink sink)
    : id_(platform::makeUUID()), started_(platform::Runtime::clock().uptime()), sink_(std::move(sink)) {}

void DictationLatencyTrace::mark(Stage stage) {
  const unsigned bit = 1u << static_cast<unsigned>(stage);
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (emitted_ & bit) return;
    emitted_ |= bit;
  }
  if (!sink_) return;
  const auto elapsed = std::max(platform::Duration::zero(),
                                platform::Runtime::clock().uptime() - started_);
  sink_(stage, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace rz
