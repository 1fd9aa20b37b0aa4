#pragma once
// Archives each recording's local evidence on the dictation service: one
// small pending file per recording ("<recording>.json", owner-only) holds an
// upload cursor into the recording log; the events after it go out in
// checkpoint batches, one recording at a time, and the cursor moves only on
// a receipt that proves the batch stored.
//
// A drain pass (every 15 s while an entry is pending, 200 ms after a
// checkpoint, at resume and when a suspension ends) drops entries older than
// 30 days, uploads nothing while signed out, and picks the next entry
// alternately as the newest one without a failure outstanding and the oldest
// waiting one. A failed attempt backs off 30 s doubling to an hour (±20 %,
// or longer when the service asks); refusals for good park the entry until
// the account changes or it expires. Dictation suspends uploads and cancels
// the one in flight.
//
// Threading: `changed`, `resume` and `setSuspended` may be called from any
// thread and return at once; every state change runs on the serial queue
// "com.rirerezudu-app.central-evidence"; the upload runs as a task on a
// queue of its own. Timers and dates go through the runtime scheduler.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/serial_queue.h"

namespace rz {

class CentralEvidenceEnvironment;
class LocalRecordingLog;
struct CentralEvidencePending;

class CentralEvidenceUploader final : public std::enable_shared_from_this<CentralEvidenceUploader> {
 public:
  static constexpr std::chrono::seconds kRetention{2'592'000};
  static constexpr int64_t kMaximumAttempts = 20;
  static constexpr int64_t kPageEvents = 64;
  static constexpr int64_t kBatchEventLimit = 100'000;  // a batch holds fewer
  static constexpr int64_t kBatchByteLimit = 31'457'280;

  struct Settings {
    std::filesystem::path directory;  // the pending files' folder
    LocalRecordingLog* store = nullptr;  // outlives the uploader
    std::shared_ptr<CentralEvidenceEnvironment> environment;
    platform::Duration pollInterval = std::chrono::seconds(15);
    platform::Duration retryInterval = std::chrono::seconds(30);
  };

  // Its timers run on `scheduler`, whose wall clock dates the entries.
  static std::shared_ptr<CentralEvidenceUploader> make(Settings settings, platform::Scheduler& scheduler);
  ~CentralEvidenceUploader();

  // The recording (lower-case UUID) stored an event. `checkpoint` is true
  // from its completion or cancel on: its evidence should go now.
  void changed(const std::string& recording, std::optional<std::string> captureSessionHash, bool checkpoint);
  // Reads the pending files, starts the timer and runs a pass.
  void resume();
  void setSuspended(bool suspended);

  // Waits until the queue has run everything posted before the call, no
  // upload is in flight and the links released before it are handed back
  // (real time, at most `limit`). Not from the queue.
  bool waitUntilIdle(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The entries as the queue holds them.
  std::map<std::string, CentralEvidencePending> entries();

 private:
  struct Result;
  CentralEvidenceUploader(Settings settings, platform::Scheduler& scheduler);
  platform::WallTime now() const;

  void load();
  void persist(const CentralEvidencePending& entry);
  void startTimer();
  void armTimer(platform::Duration delay);
  void wakeTimer();
  void drainPass();
  void handle(const std::string& recording, const CentralEvidencePending& copy, std::shared_ptr<Result> result);
  void reportQueue(const std::string& outcome, const CentralEvidencePending& entry);
  void release(const std::string& recording);
  // Whether `recording` has an entry, as the queue last told; kept beside
  // the queue so that the events of a recording before its checkpoint,
  // which change nothing, cost no job.
  bool knows(const std::string& recording);
  void remember(const std::string& recording);
  void forget(const std::string& recording);

  const Settings settings_;
  platform::Scheduler& scheduler_;
  platform::SerialQueue queue_;
  platform::SerialQueue uploadQueue_;

  // On the queue.
  struct State;
  std::unique_ptr<State> state_;

  std::mutex knownLock_;
  std::set<std::string> known_;  // the recordings in the queue's entries; guarded by knownLock_
};

}  // namespace rz
