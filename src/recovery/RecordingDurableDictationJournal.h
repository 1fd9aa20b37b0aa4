#pragma once
// A durable dictation journal that keeps, in memory and in order, every
// record it was asked to write, and writes no file. It stands in for the
// encrypted journal wherever the file format does not matter: the recovery
// journal and the recovering session see the same interface.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recovery/RecoveryStorage.h"

namespace rz {

class RecordingDurableDictationJournal final : public DurableDictationJournal {
 public:
  struct Record {
    uint8_t type = 0;
    std::vector<uint8_t> data;
    bool operator==(const Record&) const = default;
  };
  explicit RecordingDurableDictationJournal(
      bool capturesActivity = false,
      std::chrono::system_clock::time_point created = std::chrono::system_clock::now())
      : DurableDictationJournal(capturesActivity, created) {}

  void enqueue(uint8_t type, std::vector<uint8_t> data) override;
  // Kept as a record of type 4 (whose data is the raw text) and in `accepted()`.
  void enqueueAccepted(const std::string& raw, const std::string& text,
                       const std::optional<std::string>& serverCheckpoint) override;
  // Kept as a record of type 7 whose data is the timed payload of nothing.
  void markApplicationClosing(std::chrono::system_clock::time_point at) override;
  // Keeps a record of type 5 and answers `feedbackArchiveSucceeds` at once,
  // on the calling thread; a failed write keeps nothing.
  void enqueueFeedbackArchive(std::function<void(bool written)> completion) override;
  void enqueueDelete() override;
  std::string id() const override { return id_; }
  // Counts as a deletion; throws RecoveryUnavailable once `setClaimFails`.
  void claimAutomaticRecovery() override;

  std::vector<Record> records() const;
  std::vector<Accepted> accepted() const;
  // Payloads of the audio records (types 1 and 6), in order.
  std::vector<std::vector<uint8_t>> audioPayloads() const;
  int deleteCount() const;
  void setFeedbackArchiveSucceeds(bool succeeds);
  void setID(std::string id) { id_ = std::move(id); }
  void setClaimFails(bool fails);
  bool claimed() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<Accepted> accepted_;
  int deleteCount_ = 0;
  bool feedbackArchiveSucceeds_ = true;
  std::string id_;
  bool claimFails_ = false;
  bool claimed_ = false;
};

}  // namespace rz
