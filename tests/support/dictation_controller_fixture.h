#pragma once
// What every dictation controller test stands on: a simulated desktop whose
// microphone access is granted, virtual time, the captured log, and a
// controller made on that desktop. The main loop is drained by `drain`;
// `advance` moves virtual time and drains at every timer it fires;
// `eventually` waits in real time for work on the background pool.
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
#include "support/sanitizer_room.h"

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
    return makeController(onOtherTime ? static_cast<platform::Scheduler&>(otherTime) : *time,
                          std::move(configuration));
  }
  // The same on a time of the test's own.
  std::shared_ptr<DictationController> makeController(platform::Scheduler& scheduler, Configuration configuration) {
    configuration.microphoneAuthorization = &desktop.microphoneAuthorization();
    configuration.audioHardware = &desktop.audioHardware();
    return DictationController::make(scheduler, platform::MainLoop::shared(), std::move(configuration));
  }

  void drain() { platform::MainLoop::shared().runUntilIdle(); }
  void advance(platform::Duration by) {
    drain();
    time->advance(by, [this] { drain(); });
  }
  // Real time, for work on the background pool.
  bool eventually(const std::function<bool()>& done) {
    return platform::MainLoop::shared().runUntil(done, std::chrono::seconds(5 * kSanitizerSlowdown));
  }

  CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  platform::ScopedVirtualTime time;
  // A time apart from the process's, for a test that shows a controller
  // keeps to the time it is given; it outlives every controller of the test.
  platform::VirtualScheduler otherTime;
  bool onOtherTime = false;
};

}  // namespace rz::test
