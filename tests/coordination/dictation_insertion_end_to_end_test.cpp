// A dictation's final text from the product controller, through the
// coordinator as the application builds it, into a chat field on the
// simulated desktop: the text lands formatted after what the field held,
// the user's clipboard is theirs again, and the coordinator is idle.

#include <gtest/gtest.h>

#include <thread>

#include "accessibility/AccessibilitySupport.h"
#include "foundation/captured_diagnostics.h"
#include "insertion/SubmissionAXWork.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "shell/AppController.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace ax = platform::ax;

constexpr int32_t kChat = 501;

TEST(DictationInsertionEndToEnd, AFinalTextLandsFormattedAndTheClipboardIsTheUsersAgain) {
  platform::MainLoop::shared().bindToCurrentThread();
  platform::ScopedVirtualTime time;
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  desktop.setTrusted(true);
  desktop.addApplication({kChat, "com.example.chat", "Chat", platform::TerminateBehavior::obey(), {}});
  desktop.addWindow({.number = 7, .ownerPid = kChat, .frame = {{100, 100}, {800, 600}}, .title = "Chat"});
  const auto field = desktop.addElement({.pid = kChat,
                                         .role = "AXTextArea",
                                         .frame = platform::Rect{{120, 160}, {760, 40}},
                                         .windowNumber = 7,
                                         .selectedTextRange = ax::TextRange{11, 0},
                                         .selectedTextRangeSettable = true,
                                         .value = "See you at.",
                                         .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}});
  desktop.setFrontmost(kChat);
  desktop.setFocusedElement(field);
  const std::vector<platform::PasteboardItem> clipboard = {
      platform::PasteboardItem(std::vector<platform::PasteboardRepresentation>{
          {"com.example.binary", std::string("\x00\xFF", 2)}, {platform::kPlainTextType, "mine"}}),
      platform::PasteboardItem{platform::kPlainTextType, "second"}};
  desktop.pasteboard().setItems(clipboard);

  AppController::Arguments arguments;
  arguments.runtimeMode = AppRuntimeMode::electronHelper;
  arguments.serverOwnedDictation = true;
  arguments.desktop = &desktop;
  auto controller = AppController::make(arguments);
  controller->configureCallbacks();

  // Where the dictation started: the chat field, caret at its end.
  EditableDestination destination;
  destination.target = field;
  destination.capturedProcessIdentifier = kChat;
  destination.windowIdentity =
      static_cast<uint32_t>(*AccessibilitySupport::owningWindowIdentity(desktop.accessibility(), field));
  destination.activationSelection = std::pair<int64_t, int64_t>{11, 0};
  controller->targets().setDestination(destination);

  controller->dictation()->onTranscript("the office at noon");
  // Background Accessibility work may post back to the main loop, so the
  // loop keeps running while it is out.
  const auto settle = [] {
    auto& loop = platform::MainLoop::shared();
    for (;;) {
      loop.runUntilIdle();
      if (SubmissionAXWork::inFlight() == 0 && loop.runUntilIdle() == 0 && SubmissionAXWork::inFlight() == 0) return;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  for (int i = 0; i < 3000; ++i) {
    settle();
    time->advance(1ms, settle);
  }
  settle();

  EXPECT_EQ(desktop.accessibility().describe(field)->value, "See you at. The office at noon");
  EXPECT_EQ(desktop.pasteboard().items(), clipboard);
  EXPECT_FALSE(controller->insertion().pasteInsertionTask());
  EXPECT_FALSE(controller->transcript().recoverableTranscript());
  EXPECT_EQ(diagnostics.messages("[Beep]").size(), 0u);
}

}  // namespace
}  // namespace rz
