/*
 * Copies captured audio on the calling thread, then fans the copies out over two serial queues.
 * HybridProviderAudioFanout::append bundles the copies into one Item and posts it; deliver runs on
 * the processing queue, calls the provider sinks and passes the analyzer's copy to the
 * BufferedAudioSink lane, which posts it to a second queue. The lane's fields are shared under its
 * lock, spare copies under another lock, and the capture counters and cancel flag stay on the
 * processing queue. Both classes must be created through make, because the posted work reaches
 * them through weak_from_this.
 */
#include "dictation/HybridProviderAudioFanout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace rz {

// ---- BufferedAudioSink

std::shared_ptr<BufferedAudioSink> BufferedAudioSink::make(bool waiting, int64_t maximumFrames,
                                                           std::function<void()> onOverflow) {
  return std::make_shared<BufferedAudioSink>(waiting, maximumFrames, std::move(onOverflow));
}

BufferedAudioSink::BufferedAudioSink(bool waiting, int64_t maximumFrames, std::function<void()> onOverflow)
    : queue_(kQueueLabel, platform::QualityOfService::userInitiated),
      maximumFrames_(std::max<int64_t>(maximumFrames, 1)),
      onOverflow_(std::move(onOverflow)),
      waiting_(waiting) {}

void BufferedAudioSink::append(std::shared_ptr<const platform::PCMBuffer> buffer) {
  if (!buffer) return;
  bool overflow = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!acceptingWhileLocked()) return;
    const int64_t frames = buffer->frameLength;
    // Subtracting avoids overflow in a sum. With a maximum of 128000 and 127000 pending, 1000
    // frames still fit but 1024 stop the lane. Pending frames include those posted after an attach
    // whose sink call has not returned, so a slow analyzer can overflow the lane too.
    if (maximumFrames_ - pendingFrames_ < frames) {
      stopWhileLocked();
      overflowed_ = true;
      failureReason_ = kBoundedOverflow;
      overflow = true;
    } else {
      pendingFrames_ += frames;
      if (sink_) {
        enqueueWhileLocked(std::move(buffer), sink_, false);
      } else {
        replay_.push_back(std::move(buffer));
      }
    }
  }
  // The mutex is not recursive, so a callback that used the lane again would deadlock if called
  // under the lock.
  if (overflow && onOverflow_) onOverflow_();
}

bool BufferedAudioSink::attach(AudioBufferSink sink) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!waiting_ || !sink) return false;
  sink_ = std::move(sink);
  waiting_ = false;
  // The whole backlog is posted under the lock, so a live buffer arriving in append waits and is
  // queued behind it. The frames stay in pendingFrames_ until each delivery finishes.
  for (auto& frame : replay_) enqueueWhileLocked(std::move(frame), sink_, true);
  replay_.clear();
  return true;
}

void BufferedAudioSink::flush() { queue_.drain(); }

void BufferedAudioSink::stopWhileLocked() {
  // Deliveries already queued carry the old number and drop themselves when they compare it.
  ++generation_;
  waiting_ = false;
  sink_ = nullptr;
  replay_.clear();
  pendingFrames_ = 0;
}

void BufferedAudioSink::enqueueWhileLocked(Frame frame, const AudioBufferSink& sink, bool isReplay) {
  const uint64_t generation = generation_;
  std::weak_ptr<BufferedAudioSink> weakSelf = weak_from_this();
  // The closure owns a copy of the sink, so a stop that clears sink_ does not destroy the function
  // while it runs. Queued work does not keep the lane alive.
  queue_.post([weakSelf, generation, frame = std::move(frame), sink, isReplay] {
    auto self = weakSelf.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> guard(self->lock_);
      if (self->generation_ != generation) return;
    }
    // The sink runs without the lock, so a slow one does not block append or a stop.
    sink(*frame);
    std::lock_guard<std::mutex> guard(self->lock_);
    // A stop during the sink call has already zeroed pendingFrames_; subtracting this buffer
    // afterwards would make it negative.
    if (self->generation_ != generation) return;
    self->pendingFrames_ -= frame->frameLength;
    if (isReplay) ++self->replayed_;
  });
}

// ---- HybridProviderAudioFanout

namespace {

int64_t laneFrames(double seconds, double sampleRate) {
  const double frames = seconds * sampleRate;
  if (!std::isfinite(frames) || frames < 1) return frames > 0 ? std::numeric_limits<int64_t>::max() / 2 : 1;
  // Converting a double outside the int64_t range is undefined, so the bound comes before the
  // cast. In the ordinary case 8.0 seconds at 48000 Hz give 384000 frames.
  if (frames >= double(std::numeric_limits<int64_t>::max() / 2)) return std::numeric_limits<int64_t>::max() / 2;
  return static_cast<int64_t>(frames);
}

}  // namespace

std::shared_ptr<HybridProviderAudioFanout> HybridProviderAudioFanout::make(Options options) {
  return std::make_shared<HybridProviderAudioFanout>(std::move(options));
}

// Members initialize in declaration order: the lane and the queues read options_ after the move
// into it, and processingQueue_ binds to *ownQueue_, which must exist by then.
HybridProviderAudioFanout::HybridProviderAudioFanout(Options options)
    : options_(std::move(options)),
      appleLane_(BufferedAudioSink::make(options_.awaitsAppleSink,
                                         laneFrames(options_.maximumAppleReplaySeconds, options_.inputFormat.sampleRate),
                                         options_.onAppleReplayOverflow)),
      ownQueue_(options_.processingQueue
                    ? nullptr
                    : std::make_unique<platform::SerialQueue>(kQueueLabel, platform::QualityOfService::userInitiated)),
      processingQueue_(options_.processingQueue ? *options_.processingQueue : *ownQueue_) {
  if (!options_.bufferCopier) {
    options_.bufferCopier = copyBuffer;
    recyclesCopies_ = true;
  }
}

std::shared_ptr<platform::PCMBuffer> HybridProviderAudioFanout::copyOf(const platform::PCMBuffer& buffer) {
  if (!recyclesCopies_) return options_.bufferCopier(buffer);
  std::shared_ptr<platform::PCMBuffer> spare;
  {
    // The lock covers only taking a spare; copying and allocating happen after it is released.
    std::lock_guard<std::mutex> guard(sparesLock_);
    if (!spares_.empty()) {
      spare = std::move(spares_.back());
      spares_.pop_back();
    }
  }
  if (!spare) return copyBuffer(buffer);
  if (!spare->copyFramesOf(buffer)) return nullptr;
  return spare;
}

void HybridProviderAudioFanout::recycle(std::shared_ptr<platform::PCMBuffer> copy) {
  // A copy a sink still holds is not ours to write again.
  if (!recyclesCopies_ || !copy || copy.use_count() != 1) return;
  std::lock_guard<std::mutex> guard(sparesLock_);
  if (spares_.size() < kSpareCopies) spares_.push_back(std::move(copy));
}

void HybridProviderAudioFanout::append(const platform::PCMBuffer& buffer) {
  const auto copier = [this](const platform::PCMBuffer& source) { return copyOf(source); };
  auto fail = [&] {
    if (options_.onAudioCopyFailure) options_.onAudioCopyFailure();
  };
  Item item;
  item.copy = copier(buffer);
  // A failed first or second copy loses the buffer for all consumers, and it is never counted as
  // captured. A failed analyzer copy, below, stops only the lane.
  if (!item.copy) return fail();
  if (options_.secondaryProviderSink) {
    item.second = copier(*item.copy);
    if (!item.second) return fail();
  }
  bool wantsApple;
  {
    std::lock_guard<std::mutex> guard(appleLane_->lock());
    wantsApple = appleLane_->acceptingWhileLocked();
  }
  if (wantsApple) {
    item.apple = copier(*item.copy);
    if (!item.apple) {
      bool stopped = false;
      {
        std::lock_guard<std::mutex> guard(appleLane_->lock());
        // The lock was released while copying, so the lane may have stopped meanwhile. Checking
        // again keeps an earlier failure reason and avoids a second callback.
        if (appleLane_->acceptingWhileLocked()) {
          appleLane_->stopWhileLocked();
          appleLane_->setFailureReasonWhileLocked(BufferedAudioSink::kBufferCopyFailed);
          stopped = true;
        }
      }
      // A failed copy uses the overflow callback as well; the snapshot tells them apart, since
      // appleReplayOverflowed stays false and only the failure reason is set.
      if (stopped && appleLane_->onOverflow()) appleLane_->onOverflow()();
    }
  }
  // fetch_add returns the count before this buffer: at 4095 it is accepted as the 4096th, at 4096
  // it is refused and the count taken back.
  if (inFlight_.fetch_add(1, std::memory_order_relaxed) >= kMaximumBuffersInFlight) {
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    return fail();
  }
  std::weak_ptr<HybridProviderAudioFanout> weakSelf = weak_from_this();
  processingQueue_.post([weakSelf, item = std::move(item)]() mutable {
    if (auto self = weakSelf.lock()) {
      self->inFlight_.fetch_sub(1, std::memory_order_relaxed);
      self->deliver(std::move(item));
    }
  });
}

void HybridProviderAudioFanout::deliver(Item item) {
  // A plain bool is enough because cancel sets it on this same queue.
  if (cancelled_) return;
  ++capturedBuffers_;
  capturedFrames_ += item.copy->frameLength;
  if (options_.primaryProviderSink) options_.primaryProviderSink(*item.copy);
  if (options_.secondaryProviderSink && item.second) {
    options_.secondaryProviderSink(*item.second);
    ++secondaryProviderBuffers_;
  }
  // The lane keeps this copy until the analyzer sink has run, so it does not return to the spares
  // as the other two may.
  if (item.apple) appleLane_->append(std::move(item.apple));
  recycle(std::move(item.copy));
  recycle(std::move(item.second));
}

bool HybridProviderAudioFanout::attachAppleSink(AudioBufferSink sink) {
  bool attached = false;
  // Running on the processing queue places the attach between two deliveries: earlier buffers are
  // in the backlog, later ones go out live.
  processingQueue_.sync([&] {
    if (cancelled_) return;
    attached = appleLane_->attach(std::move(sink));
  });
  return attached;
}

void HybridProviderAudioFanout::cancel() {
  processingQueue_.sync([&] {
    cancelled_ = true;
    std::lock_guard<std::mutex> guard(appleLane_->lock());
    // The overflow flag and failure reason stay as they were, so a cancel does not appear as a
    // failure in a snapshot.
    appleLane_->stopWhileLocked();
  });
}

HybridProviderAudioFanout::Snapshot HybridProviderAudioFanout::snapshot() {
  Snapshot result;
  processingQueue_.sync([&] {
    result.capturedBuffers = capturedBuffers_;
    result.capturedFrames = capturedFrames_;
    result.secondaryProviderBuffers = secondaryProviderBuffers_;
    std::lock_guard<std::mutex> guard(appleLane_->lock());
    // This count advances on the lane's queue and may lag behind the others; flush(true)
    // beforehand lets the queued replays finish.
    result.replayedAppleBuffers = appleLane_->replayedWhileLocked();
    result.appleReplayOverflowed = appleLane_->overflowedWhileLocked();
    result.appleFailureReason = appleLane_->failureReasonWhileLocked();
  });
  return result;
}

void HybridProviderAudioFanout::flush(bool waitForApple) {
  // This queue drains first because its deliveries post to the lane's queue; the other order could
  // miss them.
  processingQueue_.drain();
  if (waitForApple) appleLane_->flush();
}

std::shared_ptr<platform::PCMBuffer> HybridProviderAudioFanout::copyBuffer(const platform::PCMBuffer& source) {
  auto made = platform::PCMBuffer::make(source.format, source.frameLength);
  if (!made) return nullptr;
  auto copy = std::make_shared<platform::PCMBuffer>(std::move(*made));
  copy->frameLength = source.frameLength;
  if (copy->bufferCount() != source.bufferCount()) return nullptr;
  for (uint32_t i = 0; i < source.bufferCount(); ++i) {
    const uint8_t* from = source.bufferData(i);
    uint8_t* to = copy->bufferData(i);
    if (!from || !to) return nullptr;
    // The smaller size keeps the copy within both buffers.
    std::memcpy(to, from, std::min(source.bufferByteSize(i), copy->bufferByteSize(i)));
  }
  return copy;
}

}  // namespace rz
