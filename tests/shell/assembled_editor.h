#pragma once
// What the assembled coordinator's tests dictate into and press: the
// simulated editor's one-line composer, focused and frontmost; the field a
// gesture would remember as the dictation's destination; and a user's press,
// with the simulated pointer, on a control bubble button where the bubble
// draws it; and the user's start of the product dictation.
//
// Main thread, as the panels and the coordinator.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "coordination/TargetTracking.h"
#include "shell/AppController.h"
#include "support/accessibility_work.h"
#include "support/test_world.h"
#include "ui/controls/BubbleController.h"
#include "ui/controls/HoverTrackingButton.h"
#include "ui/controls/TrailingActionButton.h"

namespace rz::test {

constexpr int32_t kComposerEditor = 501;

// The application "Editor" (pid 501, bundle `bundle`), its window 7 "Draft"
// at Quartz (100, 100, 800, 600) and a settable text area at (120, 160, 760,
// 40) holding `value` with the caret at its end.
inline AXElement addComposer(platform::SimulatedDesktop& desktop, const std::string& value,
                             platform::ax::ElementBehaviour behaviour = {},
                             const std::string& bundle = "com.example.editor") {
  desktop.accessibility().setTrusted(true);
  desktop.addApplication({kComposerEditor, bundle, "Editor", platform::TerminateBehavior::obey(), {}});
  desktop.addWindow({.number = 7, .ownerPid = kComposerEditor, .frame = {{100, 100}, {800, 600}}, .title = "Draft"});
  const auto caret = static_cast<int64_t>(value.size());
  auto field = desktop.addElement({.pid = kComposerEditor,
                                   .role = "AXTextArea",
                                   .frame = platform::Rect{{120, 160}, {760, 40}},
                                   .windowNumber = 7,
                                   .selectedTextRange = platform::ax::TextRange{caret, 0},
                                   .selectedTextRangeSettable = true,
                                   .value = value,
                                   .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"},
                                   .behaviour = behaviour});
  desktop.setFrontmost(kComposerEditor);
  desktop.setFocusedElement(field);
  return field;
}

// The field the dictation started in, with the caret at `caret`, as the
// gesture would remember it.
inline void dictateInto(platform::SimulatedDesktop& desktop, AppController& controller, const AXElement& field,
                        int64_t caret) {
  EditableDestination destination;
  destination.target = field;
  destination.capturedProcessIdentifier = kComposerEditor;
  destination.windowIdentity =
      static_cast<uint32_t>(*AccessibilitySupport::owningWindowIdentity(desktop.accessibility(), field));
  destination.activationSelection = std::make_pair(caret, int64_t{0});
  controller.targets().setDestination(destination);
}

// Moves the pointer over `button` and clicks there; false when the click
// reached no action: the panel is hidden, something else is at that spot
// (the button is not where it is drawn), or the button takes no click now.
inline bool pressWhereDrawn(platform::SimulatedDesktop& desktop, const BubbleController& bubble,
                            const std::shared_ptr<HoverTrackingButton>& button) {
  const auto& panel = bubble.panel();
  if (!button || !panel || !panel->isVisible() || !button->window()) return false;
  const platform::Point local = button->convertRect(button->bounds(), nullptr).center();
  desktop.pointer().setLocation({panel->frame.origin.x + local.x, panel->frame.origin.y + local.y});
  platform::View* hit = panel->contentView()->hitTest(local);
  if (!hit || !hit->isDescendantOf(*button)) return false;
  return button->performClick();
}

// What an accepted gesture at `point` (AppKit) shows before its recording
// starts: the transcript surface anchored there, the controls placed hidden
// beside it. Every dictation a gesture starts comes with it; the controls
// appear once the recording runs.
inline void presentAcceptedGesture(AppController& controller, platform::Point point = {720, 440},
                                   platform::Rect visibleFrame = {{0, 0}, {1440, 875}}) {
  controller.transcript().prepareTranscriptSurface(point, visibleFrame);
  controller.bubble()->suppressDevelopmentControlDuringTranscriptStartup();
  controller.beginProductTranscriptSurfaceIfNeeded();
}

// The user starts `controller`'s product dictation as a gesture starts it
// (a surface an earlier step prepared stays) and it records, once the
// listening cue (of the bundle the test runs with) has sounded; `time`,
// when the test runs on virtual time, passes in 10 ms steps meanwhile.
// False when it did not come to record within 5 s.
inline bool startProductRecording(AppController& controller, platform::VirtualScheduler* time,
                                  platform::MainLoop& loop) {
  const auto& dictation = controller.dictation();
  if (!controller.transcript().transcriptSurfacePrepared()) presentAcceptedGesture(controller);
  dictation->start(DictationAttempt::startedWithoutGesture());
  const auto recording = [&] { return dictation->state() == DictationController::State::recording; };
  for (int step = 0; step < 500 && !recording(); ++step) {
    // The cue loads off the main thread.
    if (loop.runUntil(recording, std::chrono::milliseconds(10))) break;
    if (time) time->advance(std::chrono::milliseconds(10), [&loop] { loop.runUntilIdle(); });
  }
  loop.runUntilIdle();
  return recording();
}
// The same on `world`'s time, or on the system's without one.
inline bool startProductRecording(AppController& controller, TestWorld* world = nullptr) {
  return world ? startProductRecording(controller, &world->scheduler(), world->mainThread())
               : startProductRecording(controller, nullptr, platform::MainLoop::shared());
}

}  // namespace rz::test
