#pragma once
// Keeps unchanged probe messages (cursor and editor probes that fire on every
// poll) out of the diagnostic log: a message equal to the last one admitted
// for its key is counted instead of logged, and the count is reported later.
//
// Thread safety: every member may be called from any thread; one lock guards
// the state.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace rz::platform {
class Scheduler;
}

namespace rz {

class DiagnosticRepeatGate {
 public:
  static constexpr std::chrono::seconds kFlushDelay{5};

  // The process-wide gate used by `Diagnostics::recordRepeatedProbe`.
  static DiagnosticRepeatGate& shared();

  struct Admission {
    bool emit = false;
    // Repeats dropped before this admission; reported ahead of the message.
    int64_t suppressed = 0;
  };

  // Key "cursor" for "[OpaqueIBeamCapture]" messages, "editor" for the rest.
  static std::string key(const std::string& message);

  // A repeat of the key's last admitted message is counted and not admitted;
  // any other message becomes the key's last and takes the count with it.
  Admission admit(const std::string& message);
  // Takes the count, forgets the last messages, clears the pending mark.
  int64_t flush();
  // When no flush is pending, marks one and schedules it `kFlushDelay` from
  // now on `scheduler` (the recording facade's, run on a utility queue);
  // `afterFlush` receives the count the flush took.
  void scheduleFlushIfNeeded(platform::Scheduler& scheduler, std::function<void(int64_t count)> afterFlush);

 private:
  std::mutex lock_;
  std::map<std::string, std::string> last_;
  // One counter for every key: the notice reports repeats, not their kind.
  int64_t suppressed_ = 0;
  bool timerScheduled_ = false;
};

}  // namespace rz
