#pragma once
// The socket probe of a stalled alternate-speech session: pings the open
// connection (2 s time-out each, 2 s on the continuous clock after a failed
// ping) until a ping is answered or the probe is no longer wanted. At most
// one probe runs; every resumption re-checks its generation and whether it
// is still wanted, so a probe of an older generation, session or connection
// does nothing.
//
// Threading: main thread only. The hooks run on the main thread, never
// after `cancel` for the probe it cancelled.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace rz {

class AlternateSpeechStreamingConnection;

class NetworkQualityPingProbe {
 public:
  static constexpr std::chrono::milliseconds kPingTimeout{2000};
  static constexpr std::chrono::milliseconds kPauseAfterFailure{2000};

  struct Hooks {
    // Whether the controller still wants this probe of `sessionID` over
    // `connection`.
    std::function<bool(uint64_t sessionID, const AlternateSpeechStreamingConnection* connection)> stillWanted;
    std::function<void(uint64_t sessionID, int64_t roundTripMilliseconds)> answered;
    std::function<void(uint64_t sessionID, const std::string& domain, int64_t code)> failed;
  };

  // The pause after a failed ping is timed on `scheduler`; every step runs
  // on `mainThread` (neither owned; both outlive the probe).
  NetworkQualityPingProbe(platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
      : scheduler_(scheduler), mainThread_(mainThread) {}
  ~NetworkQualityPingProbe();
  NetworkQualityPingProbe(const NetworkQualityPingProbe&) = delete;
  NetworkQualityPingProbe& operator=(const NetworkQualityPingProbe&) = delete;

  bool isRunning() const { return task_ != nullptr; }
  uint64_t generation() const { return generation_; }

  // Starts a probe (the caller has checked that none runs); its first ping
  // goes out from the main loop, not from inside this call.
  void start(uint64_t sessionID, std::shared_ptr<AlternateSpeechStreamingConnection> connection, Hooks hooks);
  // Ends the running probe; false (and nothing changes) when none runs.
  bool cancel();

 private:
  struct Task;
  void attempt(const std::shared_ptr<Task>& task);
  void finish(const std::shared_ptr<Task>& task);

  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  uint64_t generation_ = 0;
  std::shared_ptr<Task> task_;
};

}  // namespace rz
