#pragma once
// Records the text of the field about to be pasted into (or whose selection
// a mouse hold captured) in the event history, never from a password field,
// from a field below one, or while secure keyboard entry is on, and only from
// the frontmost application's field whose focus is confirmed.
//
// Thread safety: `recordHistoryText` on the main thread; it never waits. The
// security gate runs on one serial queue ("com.rirerezudu.history-editor-security",
// background) with at most two captures in flight; a third finds no slot and
// is dropped. The desktop handed in must outlive the captures it starts.

#include <optional>
#include <string>

#include "accessibility/AccessibilitySupport.h"

namespace rz::platform {
class SerialQueue;
}

namespace rz {

struct HistoryTextCapture {
  static constexpr int kSlots = 2;
  static constexpr platform::Duration kGateBudget = std::chrono::milliseconds(150);
  static constexpr int kAncestryBudget = 32;

  static void recordHistoryText(const AXFacilities& desktop, const AXElement& element,
                                const std::optional<AccessibilitySupport::TextValueSnapshot>& snapshot,
                                const std::string& phase);

  // The gate's queue, for those who must wait until it is idle (tests).
  static platform::SerialQueue& securityQueue();
};

}  // namespace rz
