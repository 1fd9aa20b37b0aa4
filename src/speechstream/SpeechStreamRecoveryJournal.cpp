/*
 * Keeps a recording's audio as a list of chunks with one running byte count and feeds it to a
 * single replay stream. `append` stores a chunk and passes it to the attached replay, while
 * `attach` first yields the backlog; both go through `yieldFromLocked`, which cuts off what lies
 * before the replay start. Ended and discarded are one-way flags, tested under the same lock that
 * guards the chunks.
 */
#include "speechstream/SpeechStreamRecoveryJournal.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "recovery/RecoveryStorage.h"

namespace rz {

SpeechStreamRecoveryJournal::SpeechStreamRecoveryJournal(int64_t byteLimit, const platform::Clock& clock,
                                                         std::shared_ptr<DurableDictationJournal> durable)
    : byteLimit_(byteLimit), clock_(clock), durable_(std::move(durable)) {}

SpeechStreamRecoveryJournal::~SpeechStreamRecoveryJournal() = default;

bool SpeechStreamRecoveryJournal::append(std::vector<uint8_t> chunk) {
  std::lock_guard lock(lock_);
  if (ended_ || discarded_) return false;
  // The room check below subtracts instead of adding, so a huge size cannot overflow a sum. With a
  // limit of 10,000 and 9,600 bytes held, a chunk of 400 still fits and one of 401 is refused.
  const auto size = static_cast<int64_t>(chunk.size());
  // Refused whole, so the retained audio never has a hole in the middle.
  if (byteLimit_ - byteCount_ < size) return false;

  // Mirrored before it is stored: whatever a replay may have sent is also on
  // its way to disk.
  if (durable_) {
    if (durable_->capturesActivity()) {
      durable_->enqueue(DurableDictationJournal::timedAudioChunk,
                        DurableDictationJournal::timedPayload(chunk, clock_.wallNow()));
    } else {
      durable_->enqueue(DurableDictationJournal::audioChunk, chunk);
    }
  }

  // The chunk's offset from the recording origin, taken before the count grows: `yieldFromLocked`
  // needs it to find the replay start inside the chunk.
  const int64_t previous = byteCount_;
  chunks_.push_back(std::move(chunk));
  byteCount_ += size;
  if (consumer_) yieldFromLocked(chunks_.back(), previous);
  return true;
}

SpeechStreamRecoveryJournal::Replay SpeechStreamRecoveryJournal::attach() {
  std::lock_guard lock(lock_);
  finishConsumerLocked();

  auto [stream, continuation] = SpeechStreamReplayStream::make(platform::StreamBuffering::unbounded());
  consumer_ = continuation;
  int64_t offset = 0;
  for (const auto& chunk : chunks_) {
    yieldFromLocked(chunk, offset);
    offset += static_cast<int64_t>(chunk.size());
  }
  if (ended_ || discarded_) continuation.finish();
  if (discarded_) consumer_.reset();

  return {std::move(stream), std::max<int64_t>(byteCount_ - replayStart_, 0)};
}

void SpeechStreamRecoveryJournal::restore(std::vector<std::vector<uint8_t>> chunks) {
  std::lock_guard lock(lock_);
  // Discarded is final: audio the user threw away must not come back.
  if (discarded_) return;
  int64_t total = 0;
  for (const auto& chunk : chunks) total += static_cast<int64_t>(chunk.size());
  // Neither the attached replay nor the replay start is touched here; the restored audio reaches a
  // reader through the next `attach`.
  chunks_ = std::move(chunks);
  byteCount_ = total;
  ended_ = true;
}

void SpeechStreamRecoveryJournal::startBranch(int64_t offset) {
  std::lock_guard lock(lock_);
  replayStart_ = offset;
  finishConsumerLocked();
  consumer_.reset();
}

void SpeechStreamRecoveryJournal::discard() {
  std::lock_guard lock(lock_);
  if (durable_) durable_->enqueueDelete();
  // Setting this as well keeps a later `markEnded` from queuing an end-of-audio record behind the
  // deletion.
  ended_ = true;
  discarded_ = true;
  finishConsumerLocked();
  consumer_.reset();
  // Give the memory back, not just the count.
  std::vector<std::vector<uint8_t>>().swap(chunks_);
  byteCount_ = 0;
}

void SpeechStreamRecoveryJournal::markEnded() {
  std::lock_guard lock(lock_);
  if (!ended_ && durable_) durable_->enqueue(DurableDictationJournal::endOfAudio, {});
  ended_ = true;
  finishConsumerLocked();
}

void SpeechStreamRecoveryJournal::closeReplay() {
  std::lock_guard lock(lock_);
  finishConsumerLocked();
  consumer_.reset();
}

int64_t SpeechStreamRecoveryJournal::byteCount() const {
  std::lock_guard lock(lock_);
  return byteCount_;
}

int64_t SpeechStreamRecoveryJournal::replayStart() const {
  std::lock_guard lock(lock_);
  return replayStart_;
}

int64_t SpeechStreamRecoveryJournal::replayableByteCount() const {
  std::lock_guard lock(lock_);
  return std::max<int64_t>(byteCount_ - replayStart_, 0);
}

bool SpeechStreamRecoveryJournal::isEnded() const {
  std::lock_guard lock(lock_);
  return ended_;
}

bool SpeechStreamRecoveryJournal::isDiscarded() const {
  std::lock_guard lock(lock_);
  return discarded_;
}

bool SpeechStreamRecoveryJournal::retains(int64_t bytes) const {
  std::lock_guard lock(lock_);
  // With 9,600 bytes held, 12,000 is answered true while the journal is open and false once it has
  // ended; `firstBytes(12,000)` gives nothing in both cases.
  return !discarded_ && bytes >= 0 && (bytes <= byteCount_ || !ended_);
}

std::optional<std::vector<uint8_t>> SpeechStreamRecoveryJournal::firstBytes(int64_t bytes) const {
  std::lock_guard lock(lock_);
  if (discarded_ || bytes < 0 || bytes > byteCount_) return std::nullopt;
  std::vector<uint8_t> prefix;
  prefix.reserve(static_cast<std::size_t>(bytes));
  for (const auto& chunk : chunks_) {
    // Two chunks of 4,800 bytes and a request for 6,000 take 4,800 and then 1,200. A request for 0
    // gives an empty vector, not `nullopt`.
    const auto wanted = static_cast<std::size_t>(bytes) - prefix.size();
    if (wanted == 0) break;
    const auto take = std::min(wanted, chunk.size());
    prefix.insert(prefix.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
  }
  return prefix;
}

// Leaves `consumer_` set; callers that also mean to drop the replay reset it themselves.
void SpeechStreamRecoveryJournal::finishConsumerLocked() {
  if (consumer_) consumer_->finish();
}

void SpeechStreamRecoveryJournal::yieldFromLocked(const std::vector<uint8_t>& chunk, int64_t chunkOffset) const {
  const auto size = static_cast<int64_t>(chunk.size());
  // The caller holds the lock and has made sure `consumer_` is set. With a replay start of 5,000
  // and chunks of 4,800 bytes, the chunk at 0 is passed over, the one at 4,800 loses its first 200
  // bytes and the one at 9,600 goes out whole.
  const int64_t skip = std::max<int64_t>(replayStart_ - chunkOffset, 0);
  if (skip >= size) return;
  consumer_->yield(std::vector<uint8_t>(chunk.begin() + skip, chunk.end()));
}

}  // namespace rz
