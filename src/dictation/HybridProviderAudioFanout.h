#pragma once
// One microphone tap feeding two consumers that run at different speeds and
// start at different times: the primary provider's audio input, which exists
// before capture starts, and the on-device analyzer, which may attach later.
// `HybridProviderAudioFanout::append` copies each tap buffer on the render
// thread and hands the copies to its serial queue; the queue delivers them to
// the provider sinks and to the analyzer lane (`BufferedAudioSink`), which
// keeps a bounded backlog until the analyzer attaches and then replays it in
// order. The render thread never waits for a consumer.
//
// Threads: `append` on the render thread. `attachAppleSink`, `cancel`,
// `snapshot` and `flush` are synchronous calls from the main thread (never
// from the fan-out's queue). The provider sinks run on the fan-out's queue,
// the analyzer sink on the lane's queue, never under the lane's lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"
#include "platform/serial_queue.h"

namespace rz {

using AudioBufferSink = std::function<void(const platform::PCMBuffer& buffer)>;

// The analyzer lane: waiting (keeping a backlog of at most `maximumFrames`
// frames) → attached (backlog replayed, live buffers forwarded) → stopped
// (overflow, copy failure, cancel; accepts nothing, refuses an attach).
// Every field is guarded by `lock()`; a stop makes deliveries already queued
// drop themselves (the generation moves on).
class BufferedAudioSink : public std::enable_shared_from_this<BufferedAudioSink> {
 public:
  static constexpr const char* kQueueLabel = "com.rirerezudu-app.Rirerezudu.optional-audio-sink";
  static constexpr const char* kBoundedOverflow = "bounded_overflow";
  static constexpr const char* kBufferCopyFailed = "buffer_copy_failed";

  // A `maximumFrames` below 1 becomes 1.
  static std::shared_ptr<BufferedAudioSink> make(bool waiting, int64_t maximumFrames,
                                                 std::function<void()> onOverflow);

  // Takes one buffer; a buffer that overflows the lane stops it and calls
  // `onOverflow` after the lock is released. Ignored (not an overflow) while
  // neither waiting nor attached.
  void append(std::shared_ptr<const platform::PCMBuffer> buffer);
  // Installs the sink and replays the backlog; false unless the lane was
  // waiting.
  bool attach(AudioBufferSink sink);
  // Returns once every delivery queued so far has run.
  void flush();

  std::mutex& lock() { return lock_; }
  // The caller holds `lock()`.
  void stopWhileLocked();
  bool acceptingWhileLocked() const { return waiting_ || static_cast<bool>(sink_); }
  void setFailureReasonWhileLocked(std::string reason) { failureReason_ = std::move(reason); }
  int64_t replayedWhileLocked() const { return replayed_; }
  bool overflowedWhileLocked() const { return overflowed_; }
  const std::optional<std::string>& failureReasonWhileLocked() const { return failureReason_; }

  const std::function<void()>& onOverflow() const { return onOverflow_; }
  int64_t maximumFrames() const { return maximumFrames_; }

  BufferedAudioSink(bool waiting, int64_t maximumFrames, std::function<void()> onOverflow);

 private:
  using Frame = std::shared_ptr<const platform::PCMBuffer>;
  void enqueueWhileLocked(Frame frame, const AudioBufferSink& sink, bool isReplay);

  std::mutex lock_;
  platform::SerialQueue queue_;
  const int64_t maximumFrames_;
  const std::function<void()> onOverflow_;
  bool waiting_;
  AudioBufferSink sink_;
  std::deque<Frame> replay_;
  int64_t pendingFrames_ = 0;
  uint64_t generation_ = 0;
  int64_t replayed_ = 0;
  bool overflowed_ = false;
  std::optional<std::string> failureReason_;
};

class HybridProviderAudioFanout : public std::enable_shared_from_this<HybridProviderAudioFanout> {
 public:
  static constexpr const char* kQueueLabel = "com.rirerezudu-app.Rirerezudu.hybrid-provider-audio";
  // Buffers handed to the queue and not yet delivered. Beyond this the queue
  // has stalled: a buffer that would exceed it is lost as a failed copy is.
  static constexpr int64_t kMaximumBuffersInFlight = 4096;

  using Copier = std::function<std::shared_ptr<platform::PCMBuffer>(const platform::PCMBuffer&)>;

  struct Snapshot {
    int64_t capturedBuffers = 0;
    int64_t capturedFrames = 0;
    int64_t secondaryProviderBuffers = 0;
    int64_t replayedAppleBuffers = 0;
    bool appleReplayOverflowed = false;
    std::optional<std::string> appleFailureReason;
    bool operator==(const Snapshot&) const = default;
  };

  struct Options {
    platform::AudioFormat inputFormat;
    bool awaitsAppleSink = false;
    // Times the input rate, truncated: the lane's bound in frames.
    double maximumAppleReplaySeconds = 8.0;
    AudioBufferSink primaryProviderSink;
    AudioBufferSink secondaryProviderSink;  // optional
    std::function<void()> onAppleReplayOverflow;
    std::function<void()> onAudioCopyFailure;
    Copier bufferCopier;  // none: copyBuffer
    // The serial queue that delivers the copies and runs the synchronous
    // operations; none: a queue of the fan-out's own. Must outlive the
    // fan-out.
    platform::SerialQueue* processingQueue = nullptr;
  };

  static std::shared_ptr<HybridProviderAudioFanout> make(Options options);

  // Render thread: at most three copies (into recycled buffers when the
  // default copier is used), a few short lock sections, one post.
  void append(const platform::PCMBuffer& buffer);
  // True when the analyzer lane was still waiting.
  bool attachAppleSink(AudioBufferSink sink);
  // Buffers handed over before the cancel still reach the provider sinks;
  // nothing later reaches any sink; queued analyzer deliveries are dropped.
  void cancel();
  Snapshot snapshot();
  // Returns after every buffer handed over so far reached the provider sinks
  // and, with `waitForApple`, the analyzer sink.
  void flush(bool waitForApple);

  // Same format, capacity = the source's frame length, bytes copied buffer by
  // buffer. None when a buffer cannot be made or the layouts differ.
  static std::shared_ptr<platform::PCMBuffer> copyBuffer(const platform::PCMBuffer& source);

  BufferedAudioSink& appleLane() { return *appleLane_; }

  explicit HybridProviderAudioFanout(Options options);

 private:
  struct Item {
    std::shared_ptr<platform::PCMBuffer> copy;
    std::shared_ptr<platform::PCMBuffer> second;
    std::shared_ptr<platform::PCMBuffer> apple;
  };
  // Copies of delivered buffers kept for the next ones: at 47 buffers a
  // second, an allocation of a few kilobytes per copy is a steady cost.
  static constexpr std::size_t kSpareCopies = 4;
  std::shared_ptr<platform::PCMBuffer> copyOf(const platform::PCMBuffer& buffer);
  void recycle(std::shared_ptr<platform::PCMBuffer> copy);
  // On the queue: the item's sinks, then its copies back for reuse.
  void deliver(Item item);

  Options options_;
  // Copies through `copyBuffer` may be recycled; a creator's copier's may not.
  bool recyclesCopies_ = false;
  std::mutex sparesLock_;
  std::vector<std::shared_ptr<platform::PCMBuffer>> spares_;
  std::shared_ptr<BufferedAudioSink> appleLane_;
  std::unique_ptr<platform::SerialQueue> ownQueue_;
  platform::SerialQueue& processingQueue_;
  std::atomic<int64_t> inFlight_{0};
  // Touched only on `processingQueue_`.
  int64_t capturedBuffers_ = 0;
  int64_t capturedFrames_ = 0;
  int64_t secondaryProviderBuffers_ = 0;
  bool cancelled_ = false;
};

}  // namespace rz
