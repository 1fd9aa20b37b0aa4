#pragma once
// The canonical audio of one speech-stream recording (24 kHz 16-bit mono
// PCM, as the recording's audio input produces it), kept in memory for as
// long as the recording may have to be transcribed again, and handed to one
// replay consumer at a time.
//
// Replay starts at a byte offset counted from the recording origin across all
// chunks: 0, or the branch point after the user edited the live draft. Chunk
// boundaries carry no meaning for replay; a chunk that straddles the replay
// start yields only its tail.
//
// Every accepted chunk is mirrored to the durable dictation journal, when one
// is attached, before it is stored, so an interrupted run loses no audio.
// The mirror is only queued: the journal neither waits for it nor learns of a
// failed write.
//
// Thread safety: every member may be called from any thread. One
// non-recursive lock guards the whole state and every member takes it for
// its whole run, yields into the replay stream included, so a chunk appended
// while a replay is attached is either in the attach's backlog or yielded
// after it, never both and never neither: the consumer receives every byte
// from the replay start exactly once, in order. Yields never block (the
// replay stream is unbounded, and its reader is woken by a post, not
// inline), and the durable enqueue only schedules work on its own queue, so
// the lock is held briefly. Members must not be called from the durable
// journal's `enqueue` or `enqueueDelete`.
//
// Shared by reference (std::shared_ptr) between the recovering session, its
// relay task, the current attempt's audio input and the dictation controller.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/async_stream.h"
#include "platform/clock.h"
#include "recovery/RecoveryRecording.h"

namespace rz {

class DurableDictationJournal;

// Canonical audio bytes of a replay, in recording order.
using SpeechStreamReplayStream = platform::AsyncStream<std::vector<uint8_t>>;

class SpeechStreamRecoveryJournal final : public RetainedRecordingAudio {
 public:
  // 1,800 s (30 minutes) of canonical audio at 48,000 bytes per second: the
  // limit of every journal the dictation controller makes.
  static constexpr int64_t kRecordingByteLimit = 86'400'000;

  struct Replay {
    SpeechStreamReplayStream stream;
    // Bytes of the replay that existed when it was opened:
    // byteCount − replayStart, or 0 when that is negative.
    int64_t initialBytes = 0;
  };

  // `clock`'s wall time stamps the chunks mirrored to a durable journal
  // that captures activity.
  SpeechStreamRecoveryJournal(int64_t byteLimit, const platform::Clock& clock,
                              std::shared_ptr<DurableDictationJournal> durable = nullptr);
  ~SpeechStreamRecoveryJournal() override;
  SpeechStreamRecoveryJournal(const SpeechStreamRecoveryJournal&) = delete;
  SpeechStreamRecoveryJournal& operator=(const SpeechStreamRecoveryJournal&) = delete;

  // Stores one chunk as it is, mirrors it to the durable journal and feeds
  // the live replay the part of it at or past the replay start. False, with
  // nothing changed, when the journal has ended or been discarded, or when the
  // chunk does not fit whole under the byte limit (the journal stays open).
  [[nodiscard]] bool append(std::vector<uint8_t> chunk);

  // Opens a new replay from the replay start, finishing the previous one:
  // the backlog is enqueued at once, later appends follow. The stream of an
  // ended journal finishes after its backlog; a discarded journal gives an
  // empty finished stream with initialBytes 0.
  Replay attach();

  // Replaces the contents with audio read back from a durable journal and
  // ends the journal. Neither mirrored nor held to the byte limit. Does
  // nothing to a discarded journal.
  void restore(std::vector<std::vector<uint8_t>> chunks);

  // Moves the replay start to `offset` (unchecked: the caller checks it
  // against the contents) and finishes and drops the current replay.
  void startBranch(int64_t offset);

  // Throws the audio away for good: deletes the durable journal, ends the
  // journal, finishes and drops the replay, empties the contents.
  void discard();

  // No more audio will come: queues the durable end-of-audio record (once),
  // ends the journal and finishes the current replay (which stays attached,
  // so its reader still drains what was yielded).
  void markEnded();

  // Finishes and drops the current replay; contents and replay start stay.
  void closeReplay();

  int64_t byteLimit() const { return byteLimit_; }
  int64_t byteCount() const;
  int64_t replayStart() const;
  // byteCount − replayStart, or 0 when negative, read under one lock: the
  // bytes a replay opened now would start with.
  int64_t replayableByteCount() const;
  bool isEnded() const;
  bool isDiscarded() const;
  // RetainedRecordingAudio: the contents from the recording origin (replay
  // start aside). Bytes past the contents are still on their way while the
  // journal has not ended; a discarded journal keeps nothing.
  bool retains(int64_t bytes) const override;
  std::optional<std::vector<uint8_t>> firstBytes(int64_t bytes) const override;
  // The durable journal that mirrors accepted chunks; constant, so it may be
  // used without the journal's lock.
  const std::shared_ptr<DurableDictationJournal>& durable() const { return durable_; }

 private:
  void finishConsumerLocked();
  void yieldFromLocked(const std::vector<uint8_t>& chunk, int64_t chunkOffset) const;

  mutable std::mutex lock_;
  const int64_t byteLimit_;
  const platform::Clock& clock_;
  std::vector<std::vector<uint8_t>> chunks_;
  int64_t byteCount_ = 0;
  bool ended_ = false;
  bool discarded_ = false;
  std::optional<SpeechStreamReplayStream::Continuation> consumer_;
  int64_t replayStart_ = 0;
  const std::shared_ptr<DurableDictationJournal> durable_;
};

}  // namespace rz
