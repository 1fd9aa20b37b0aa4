#pragma once
// What every dictation controller test stands on: the test world (its
// simulated desktop, whose microphone access is granted, and its virtual
// time), the captured log, and a controller made on that desktop. `drain`,
// `advance` and `eventually` are the world's.
//
// Main thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "dictation/DictationController.h"
#include "services/AppUpdateAdmission.h"
#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/recording_dictation_observer.h"
#include "support/sanitizer_room.h"
#include "support/test_world.h"

namespace rz::test {

class DictationControllerFixture : public ::testing::Test {
 public:
  using State = DictationController::State;
  using Configuration = DictationController::Configuration;

  void SetUp() override {
    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
  }
  // An update admission a test set stays with that test.
  void TearDown() override {
    auto& admission = AppUpdateAdmission::shared();
    admission.restartCommitted = admission.requiresUpdate = admission.startupCheckPending = false;
  }

  // A controller on this fixture's desktop and virtual time (`otherTime`
  // while `onOtherTime`): its microphone gate and audio hardware, whatever
  // `configuration` names.
  std::shared_ptr<DictationController> makeController(Configuration configuration = {}) {
    return makeController(onOtherTime ? static_cast<platform::Scheduler&>(otherTime) : world.scheduler(),
                          std::move(configuration));
  }
  // The same on a time of the test's own.
  std::shared_ptr<DictationController> makeController(platform::Scheduler& scheduler, Configuration configuration) {
    configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
    configuration.audioHardware = &desktop.audioHardware();
    return DictationController::make(scheduler, world.mainThread(), std::move(configuration));
  }

  // What `controller` tells its owner, recorded by functions the test sets.
  RecordingDictationObserver& observerOf(const std::shared_ptr<DictationController>& controller) {
    return observers.of(*controller);
  }

  void drain() { world.drain(); }
  void advance(platform::Duration by) { world.advance(by); }
  // Real time, for work on the background pool.
  bool eventually(const std::function<bool()>& done) { return world.eventually(done); }

  CapturedDiagnostics diagnostics;
  // Before anything that holds a controller, so it outlives them.
  RecordingDictationObservers observers;
  test::TestWorld world;
  platform::SimulatedDesktop& desktop = world.desktop();
  // A time apart from the process's, for a test that shows a controller
  // keeps to the time it is given; it outlives every controller of the test.
  platform::VirtualScheduler otherTime;
  bool onOtherTime = false;
};

}  // namespace rz::test
