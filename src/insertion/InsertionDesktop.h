#pragma once
// The desktop facilities that pasting and sending use, handed in by whoever
// builds the insertion (the coordinator; tests build their own desktop).
// They must outlive every paste, wait and observer made with them, including
// the background Accessibility work those leave running for a moment.
//
// Thread safety: the facilities themselves may be called from any thread.

#include <memory>

#include "accessibility/AccessibilitySupport.h"
#include "platform/clock.h"
#include "platform/events.h"

namespace rz {

class PasteboardAccess;
class SendTraces;

struct InsertionDesktop {
  AXFacilities ax;
  platform::EventSystem& events;
  // The waits, time-outs and delayed checks, and the clock that dates them.
  platform::Scheduler& scheduler;
  // Where the delayed checks and the background work's answers run.
  platform::TaskRunner& mainThread;
  // The general pasteboard; none where nothing is pasted (sending only).
  std::shared_ptr<PasteboardAccess> pasteboard;
  // Where send observations are tied to their trace; none: no traces.
  SendTraces* sendTraces = nullptr;
};

}  // namespace rz
