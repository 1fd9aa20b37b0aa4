#pragma once
// The shared application object of the simulated desktop: it owns the
// delegate, the activation policy and the orderly terminate request, and runs
// the main loop.
//
// `run` posts the delegate's launch-finished callback as the loop's first
// task and returns when the loop stops. `terminate` is the orderly quit: the
// delegate's will-terminate callback runs once, on the main thread, and then
// the loop stops so `run` returns (the process then exits with status 0).
// SIGTERM and SIGINT are the outside's terminate request.
//
// Journal entries: "activationPolicy" (policy), "applicationTerminateRequested".
//
// Threads: main thread, except `terminate`, which may be called from any
// thread (it posts to the main loop).

#include <atomic>

namespace rz::platform {

enum class ActivationPolicy { regular, accessory, prohibited };
const char* rawText(ActivationPolicy policy);

class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void applicationDidFinishLaunching() = 0;
  virtual void applicationWillTerminate() = 0;
};

class Application {
 public:
  static Application& shared();

  // Not owned; must outlive `run`.
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }
  ApplicationDelegate* delegate() const { return delegate_; }

  void setActivationPolicy(ActivationPolicy policy);
  ActivationPolicy activationPolicy() const { return policy_; }

  // Runs the main loop until termination. Main thread.
  void run();
  void terminate();
  bool isTerminating() const { return terminating_.load(); }
  // Tests that ran a termination hand the next test an application that is
  // not terminating. Main thread, with the termination's task already run.
  void resetTerminationForTesting() { terminating_.store(false); }

 private:
  Application() = default;
  void performTermination();

  ApplicationDelegate* delegate_ = nullptr;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  std::atomic<bool> terminating_{false};
};

}  // namespace rz::platform
