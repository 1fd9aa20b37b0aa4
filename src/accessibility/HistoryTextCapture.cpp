#include "accessibility/HistoryTextCapture.h"

#include <semaphore>
#include <set>

#include "foundation/Diagnostics.h"
#include "platform/secure_input.h"
#include "platform/serial_queue.h"

namespace rz {

namespace ax = platform::ax;

namespace {

std::counting_semaphore<HistoryTextCapture::kSlots>& slots() {
  static std::counting_semaphore<HistoryTextCapture::kSlots> semaphore(HistoryTextCapture::kSlots);
  return semaphore;
}

bool frontmostIs(platform::Workspace& workspace, int32_t pid) {
  auto frontmost = workspace.frontmostApplication();
  return frontmost && frontmost->processIdentifier() == pid;
}

struct Capture {
  AXFacilities desktop;
  AXElement element;
  AccessibilitySupport::TextValueSnapshot snapshot;
  int32_t pid = 0;
  Diagnostics::EditorRecorder record;
};

// Whether nothing in the field's ancestry is secure, within the budgets.
bool ancestryIsClear(platform::Accessibility& accessibility, const platform::Clock& clock, const AXElement& element,
                     platform::Duration deadline) {
  std::set<uint64_t> visited;
  AXElement current = element;
  for (int examined = 1;; ++examined) {
    if (clock.systemUptime() > deadline) return false;
    if (!visited.insert(AccessibilitySupport::identity(current)).second) return false;
    const auto roleRead = accessibility.copyAttributeValue(current, "AXRole");
    const auto role = roleRead.error == ax::kSuccess ? ax::stringValue(roleRead) : std::nullopt;
    if (!role || *role == "AXSecureTextField") return false;
    const auto subrole = accessibility.copyAttributeValue(current, "AXSubrole");
    if (subrole.error == ax::kSuccess) {
      const auto text = ax::stringValue(subrole);
      if (!text || *text == "AXSecureTextField") return false;
    } else {
      // A text role always has a subrole attribute, maybe without a value;
      // other roles may lack the attribute altogether.
      const bool textRole = *role == "AXTextField" || *role == "AXTextArea" || *role == "AXComboBox";
      if (subrole.error != ax::kNoValue && (textRole || subrole.error != ax::kAttributeUnsupported)) return false;
    }
    const auto parent = accessibility.copyAttributeValue(current, "AXParent");
    if (parent.error == ax::kSuccess) {
      const auto next = ax::elementValue(parent);
      if (!next || examined >= HistoryTextCapture::kAncestryBudget) return false;
      current = *next;
      continue;
    }
    if (parent.error == ax::kNoValue) return true;
    return parent.error == ax::kAttributeUnsupported && *role == "AXApplication";
  }
}

void runGate(const Capture& capture) {
  const auto& desktop = capture.desktop;
  if (platform::secureEventInputEnabled() || !frontmostIs(desktop.workspace, capture.pid)) return;
  if (!AccessibilitySupport::focusSnapshot(desktop, capture.element).confirmsFocus()) return;
  const auto deadline = desktop.clock.systemUptime() + HistoryTextCapture::kGateBudget;
  if (!ancestryIsClear(desktop.accessibility, desktop.clock, capture.element, deadline)) return;
  if (platform::secureEventInputEnabled() || desktop.clock.systemUptime() > deadline ||
      !frontmostIs(desktop.workspace, capture.pid) ||
      !AccessibilitySupport::focusSnapshot(desktop, capture.element).confirmsFocus()) {
    return;
  }
  const auto [location, length] = capture.snapshot.selectedRange;
  if (location < 0 || length < 0) return;
  capture.record(capture.snapshot.value, capture.snapshot.selectedRange);
}

}  // namespace

platform::SerialQueue& HistoryTextCapture::securityQueue() {
  static platform::SerialQueue queue("com.rirerezudu.history-editor-security", platform::QualityOfService::background);
  return queue;
}

void HistoryTextCapture::recordHistoryText(const AXFacilities& desktop, const AXElement& element,
                                           const std::optional<AccessibilitySupport::TextValueSnapshot>& snapshot,
                                           const std::string& phase) {
  auto recorder = Diagnostics::shared().historyEditorRecorder(phase);
  if (!recorder || !snapshot) return;
  const auto pid = AccessibilitySupport::processIdentifier(desktop.accessibility, element);
  if (!pid || !frontmostIs(desktop.workspace, *pid)) return;
  if (!slots().try_acquire()) return;
  securityQueue().post([capture = Capture{desktop, element, *snapshot, *pid, std::move(*recorder)}] {
    struct SlotRelease {
      ~SlotRelease() { slots().release(); }
    } release;  // on every path, so a failed gate never blocks later captures
    runGate(capture);
  });
}

}  // namespace rz
