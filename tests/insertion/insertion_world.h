#pragma once
// A small desktop for the paste and send tests: one chat application with a
// window and a focused text field holding "Hi " with the caret at its end,
// virtual time, and a logging facade of the test's own. Background
// Accessibility work runs on real threads; `settle` waits for it, so tests
// move virtual time only when nothing is in flight.

#include <chrono>
#include <memory>

#include "support/accessibility_work.h"
#include "foundation/captured_diagnostics.h"
#include "insertion/InsertionDesktop.h"
#include "insertion/PasteboardTransaction.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz::test {

using namespace std::chrono_literals;

class InsertionWorld {
 public:
  static constexpr int32_t kChat = 501;
  static constexpr int32_t kOther = 777;
  static constexpr uint32_t kWindow = 7;

  explicit InsertionWorld(platform::ax::ElementBehaviour behaviour = {}) {
    testWorld.mainThread().bindToCurrentThread();
    desktop.accessibility().setTrusted(true);
    chat = desktop.addApplication({kChat, "com.example.chat", "Chat", platform::TerminateBehavior::obey(), {}});
    other = desktop.addApplication({kOther, "com.example.other", "Other", platform::TerminateBehavior::obey(), {}});
    desktop.addWindow({.number = kWindow, .ownerPid = kChat, .frame = {{100, 100}, {800, 600}}, .title = "Chat"});
    field = addField(behaviour);
    desktop.setFocusedElement(field);
  }

  ~InsertionWorld() { settle(); }

  platform::ax::Element addField(platform::ax::ElementBehaviour behaviour, std::string value = "Hi ") {
    const auto length = static_cast<int64_t>(value.size());
    return desktop.addElement({.pid = kChat,
                               .role = "AXTextArea",
                               .frame = platform::Rect{{120, 160}, {760, 40}},
                               .windowNumber = kWindow,
                               .selectedTextRange = platform::ax::TextRange{length, 0},
                               .selectedTextRangeSettable = true,
                               .value = std::move(value),
                               .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"},
                               .behaviour = behaviour});
  }

  InsertionDesktop facilities() {
    return InsertionDesktop{{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), testWorld.clock(), testWorld.mainThread()},
                            desktop.events(),
                            testWorld.scheduler(),
                            testWorld.mainThread(),
                            pasteboard,
                            nullptr};
  }

  // Runs the main loop until nothing is ready and no background work is out.
  void settle() { test::settleAccessibilityWork(); }

  // Moves virtual time in 1 ms steps, settling in between, so background
  // work started by a timer finishes before the next one fires.
  void advance(platform::Duration by) {
    settle();
    for (platform::Duration passed{0}; passed < by; passed += 1ms) {
      testWorld.scheduler().advance(std::min<platform::Duration>(1ms, by - passed), [this] { settle(); });
      settle();
    }
  }

  std::optional<std::string> valueOf(const platform::ax::Element& element) {
    auto description = desktop.accessibility().describe(element);
    return description ? description->value : std::nullopt;
  }

  // Before the world, so the desktop goes while its records are still captured.
  CapturedDiagnostics diagnostics;
  TestWorld testWorld;
  // The world's scheduler under the name the paste tests read its clock by.
  platform::VirtualScheduler* const time = &testWorld.scheduler();
  platform::SimulatedDesktop& desktop = testWorld.desktop();
  std::shared_ptr<platform::RunningApplication> chat;
  std::shared_ptr<platform::RunningApplication> other;
  std::shared_ptr<GeneralPasteboardAccess> pasteboard = std::make_shared<GeneralPasteboardAccess>(desktop.pasteboard());
  platform::ax::Element field;
};

}  // namespace rz::test
