#pragma once
// A control bubble on a simulated desktop, on virtual time, with its log
// captured: what the control bubble tests share.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/main_loop.h"
#include "support/recording_bubble_observer.h"
#include "support/temp_home.h"
#include "support/test_world.h"
#include "ui/controls/BubbleController.h"

namespace rz::test {

struct ControlBubbleWorld {
  explicit ControlBubbleWorld(int osVersion = 26) {
    time.mainThread().bindToCurrentThread();
    desktop.screens().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}});
    desktop.display().setOSMajorVersion(osVersion);
    bubble = std::make_shared<BubbleController>(
        ControlBubbleEnvironment{&desktop.panels(), &desktop.display(), &desktop.screens(), &desktop.announcements()},
        true,
        std::chrono::seconds(10), time.scheduler(), time.mainThread());
    observer.onVisibilityChanged = [this](bool) { ++visibilityChanges; };
    observer.onCompletionTimeout = [this] { ++timeouts; };
    bubble->setObserver(&observer);
  }
  void advance(platform::Duration by) {
    time.scheduler().advance(by, [&] { time.drain(); });
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  platform::Rect visible() { return desktop.screens().screens()[0].visibleFrame; }
  // Recording beside a field whose caret is at `at`, the draft showing words
  // before the controls are shown.
  void prepareWithWords(platform::Point at = {700, 400}) {
    bubble->setActivityState(BubbleActivityState::starting);
    bubble->placement().prepareDevelopmentDictationControls(at, at, visible());
    bubble->setActivityState(BubbleActivityState::recording);
    bubble->setDraftHasVisibleWords(true);
  }
  void show(platform::Point at = {700, 400}) { bubble->placement().showDevelopmentDictationControls(at, at, visible()); }
  // The same, shown, once the bar's launch has landed.
  void recordBesideField(platform::Point at = {700, 400}) {
    prepareWithWords(at);
    show(at);
    advance(std::chrono::milliseconds(300));
  }

  TempHome home;
  test::TestWorld time;
  CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop& desktop = time.desktop();
  RecordingBubbleObserver observer;
  std::shared_ptr<BubbleController> bubble;
  int visibilityChanges = 0;
  int timeouts = 0;
};

}  // namespace rz::test
