/*
 * Appends what callers enqueue to vectors guarded by one mutex, and hands the contents back as
 * copies made under that lock, so a caller can inspect a result while other threads keep
 * recording. Deleting only raises a counter: earlier records stay readable, and later ones are
 * still accepted. The two setters choose whether an archive or a claim succeeds, and affect only
 * calls that follow.
 */
#include "recovery/RecordingDurableDictationJournal.h"

namespace rz {

void RecordingDurableDictationJournal::enqueue(uint8_t type, std::vector<uint8_t> data) {
  std::lock_guard lock(mutex_);
  records_.push_back({type, std::move(data)});
}

void RecordingDurableDictationJournal::enqueueAccepted(const std::string& raw, const std::string& text,
                                                       const std::optional<std::string>& serverCheckpoint) {
  std::lock_guard lock(mutex_);
  // The record carries only the raw text; the final text and checkpoint are kept in the parallel
  // entry, added under the same lock.
  records_.push_back({acceptedText, std::vector<uint8_t>(raw.begin(), raw.end())});
  accepted_.push_back({raw, text, serverCheckpoint});
}

void RecordingDurableDictationJournal::markApplicationClosing(std::chrono::system_clock::time_point at) {
  std::lock_guard lock(mutex_);
  records_.push_back({applicationClosing, timedPayload({}, at)});
}

void RecordingDurableDictationJournal::enqueueFeedbackArchive(std::function<void(bool written)> completion) {
  bool written = false;
  {
    std::lock_guard lock(mutex_);
    written = feedbackArchiveSucceeds_;
    if (written) records_.push_back({feedbackArchive, {}});
  }
  // Called after the lock is released, because the mutex is not recursive and a completion that
  // calls back into `records()` would deadlock.
  if (completion) completion(written);
}

void RecordingDurableDictationJournal::enqueueDelete() {
  std::lock_guard lock(mutex_);
  ++deleteCount_;
}

std::vector<RecordingDurableDictationJournal::Record> RecordingDurableDictationJournal::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<RecordingDurableDictationJournal::Accepted> RecordingDurableDictationJournal::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

void RecordingDurableDictationJournal::claimAutomaticRecovery() {
  std::lock_guard lock(mutex_);
  // Thrown before any change, so a failed claim leaves the flag and the count as they were.
  if (claimFails_) throw RecoveryUnavailable();
  claimed_ = true;
  // A claim followed by `enqueueDelete` therefore counts 2.
  ++deleteCount_;
}

void RecordingDurableDictationJournal::setClaimFails(bool fails) {
  std::lock_guard lock(mutex_);
  claimFails_ = fails;
}

bool RecordingDurableDictationJournal::claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

std::vector<std::vector<uint8_t>> RecordingDurableDictationJournal::audioPayloads() const {
  std::lock_guard lock(mutex_);
  std::vector<std::vector<uint8_t>> payloads;
  for (const auto& record : records_) {
    if (record.type == audioChunk || record.type == timedAudioChunk) payloads.push_back(record.data);
  }
  return payloads;
}

int RecordingDurableDictationJournal::deleteCount() const {
  std::lock_guard lock(mutex_);
  return deleteCount_;
}

void RecordingDurableDictationJournal::setFeedbackArchiveSucceeds(bool succeeds) {
  std::lock_guard lock(mutex_);
  feedbackArchiveSucceeds_ = succeeds;
}

}  // namespace rz
