#pragma once
// What the dictation controller's tests against real loopback peers stand on:
// everything a controller test has (the granted microphone, virtual time, the
// captured log, a controller made on the desktop) and a test certificate
// authority the process trusts, which the peers' TLS servers sign with.
// Sockets and the peers' threads run in real time while every timer of the
// controller runs on virtual time: the waits below end at the event they
// wait for, each with a bound, never after a fixed sleep.
//
// Main thread.

#include <chrono>
#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/dictation_controller_fixture.h"
#include "support/temp_home.h"
#include "support/test_tls.h"
#include "support/sanitizer_room.h"

namespace rz::test {

class LoopbackControllerFixture : public DictationControllerFixture {
 public:
  platform::MainLoop& loop() { return platform::MainLoop::shared(); }

  // Runs the main loop until `outcome` is done (real time, bounded).
  template <typename Outcome>
  bool finish(const std::shared_ptr<Outcome>& outcome, std::chrono::milliseconds limit = std::chrono::seconds(10 * kSanitizerSlowdown)) {
    return loop().runUntil([&] { return outcome->done; }, limit);
  }
  // Runs the main loop until `done`, letting virtual time pass in `step`s as
  // a recording would: the peer answers in real time, the controller's
  // timers fall due on virtual time.
  bool settle(const std::function<bool()>& done, platform::Duration step = std::chrono::milliseconds(20)) {
    for (int i = 0; i < 500; ++i) {
      if (loop().runUntil(done, std::chrono::milliseconds(20))) return true;
      advance(step);
    }
    return done();
  }

  TestCertificateAuthority authority{currentTmp() / "tls"};
  ScopedCertificateFile trust{authority.caCertificateFile()};
};

}  // namespace rz::test
