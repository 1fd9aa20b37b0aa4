#include "platform/audio_engine.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

#include "platform/wav_file.h"

namespace rz::platform {

namespace {

// kAudioUnitErr_InvalidProperty: what a node without an audio unit answers.
constexpr audio::OSStatus kNoInputUnitStatus = -10879;

// A hardware input node hands its taps 32-bit float samples whatever the
// device stores, so a recording of 16-bit samples is widened on the way in,
// at the scale the converter reads 16-bit samples with.
void copyAsFloat(const PCMBuffer& from, std::size_t fromFrame, PCMBuffer& to, std::size_t count) {
  const std::size_t fromStride = from.stride();
  const std::size_t toStride = to.stride();
  for (uint32_t channel = 0; channel < to.format.channelCount; ++channel) {
    float* out = to.floatChannelData(channel);
    if (!out) return;
    if (const float* in = from.floatChannelData(channel)) {
      for (std::size_t f = 0; f < count; ++f) out[f * toStride] = in[(fromFrame + f) * fromStride];
    } else if (const int16_t* in16 = from.int16ChannelData(channel)) {
      for (std::size_t f = 0; f < count; ++f)
        out[f * toStride] = static_cast<float>(in16[(fromFrame + f) * fromStride]) * (1.0f / 32768.0f);
    }
  }
}

// `taps` reads the microphone's file when it plays one.
void fillFromSource(PCMBuffer& buffer, const audio::MicrophoneSource& source, WAVFileTaps* taps, int64_t position) {
  const uint32_t frames = buffer.frameCapacity();
  buffer.frameLength = frames;
  const std::size_t frameBytes = buffer.format.bytesPerFrame();
  for (uint32_t i = 0; i < buffer.bufferCount(); ++i) std::memset(buffer.bufferData(i), 0, frames * frameBytes);
  if (source.kind == audio::MicrophoneSource::Kind::wav && source.file) {
    const PCMBuffer* tap = taps ? taps->at(static_cast<uint64_t>(position)) : nullptr;
    if (!tap) return;  // silence after the end
    const uint32_t count = std::min(tap->frameLength, frames);
    if (tap->format == buffer.format) {
      std::memcpy(buffer.bufferData(0), tap->bufferData(0), std::size_t{count} * frameBytes);
    } else {
      copyAsFloat(*tap, 0, buffer, count);
    }
    return;
  }
  if (source.kind == audio::MicrophoneSource::Kind::wav && source.wav) {
    const PCMBuffer& file = *source.wav;
    if (position >= file.frameLength) return;  // silence after the end
    const auto count = static_cast<std::size_t>(std::min<int64_t>(frames, file.frameLength - position));
    if (file.format != buffer.format) {
      copyAsFloat(file, static_cast<std::size_t>(position), buffer, count);
      return;
    }
    for (uint32_t i = 0; i < buffer.bufferCount(); ++i) {
      std::memcpy(buffer.bufferData(i), file.bufferData(i) + static_cast<std::size_t>(position) * frameBytes,
                  count * frameBytes);
    }
    return;
  }
  if (source.kind != audio::MicrophoneSource::Kind::tone) return;
  const double step = 2 * std::numbers::pi * source.toneFrequency / buffer.format.sampleRate;
  for (uint32_t channel = 0; channel < buffer.format.channelCount; ++channel) {
    const uint32_t stride = buffer.stride();
    if (float* samples = buffer.floatChannelData(channel)) {
      for (uint32_t f = 0; f < frames; ++f)
        samples[f * stride] = static_cast<float>(source.toneAmplitude * std::sin(step * double(position + f)));
    } else if (int16_t* samples = buffer.int16ChannelData(channel)) {
      for (uint32_t f = 0; f < frames; ++f)
        samples[f * stride] = static_cast<int16_t>(32767 * source.toneAmplitude * std::sin(step * double(position + f)));
    }
  }
}

}  // namespace

namespace {

// The render thread sleeps on a futex word rather than a condition variable:
// glibc re-takes a condition's mutex marked as contended after every wait,
// so each tick's unlock cost a futex wake with nobody to wake (one system
// call per buffer), and a post signalled the condition whether or not the
// thread slept. `until` is on CLOCK_MONOTONIC, the uptime's clock; none
// waits until woken. Returns at once when the word no longer holds `seen`.
void sleepOnWord(std::atomic<uint32_t>& word, uint32_t seen, std::optional<Duration> until) {
  timespec at{};
  if (until) {
    const Duration due = std::max(*until, Duration{0});
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(due);
    at.tv_sec = static_cast<time_t>(seconds.count());
    at.tv_nsec = static_cast<long>((due - seconds).count());
  }
  // An absolute time-out on the monotonic clock, as FUTEX_WAIT_BITSET takes it.
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen, until ? &at : nullptr,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void wakeWord(std::atomic<uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace

// One thread that runs the engine's rendering, one task at a time. Its
// queue holds the steps a waiting caller handed it and, under a virtual
// clock, the one pending paced tick. Under the system clock the paced tick is
// instead kept here with its due time and the thread sleeps until then
// itself: a tick is one wake-up of this thread, not a timer armed on the
// timer thread, a wake-up there and a post across to here. Only a thread that
// sleeps is woken, so a tick the thread sets for itself, or a post while it
// runs, costs no system call.
class AudioEngine::RenderThread final : public TaskRunner {
 public:
  RenderThread() : thread_([this] { run(); }) {}
  ~RenderThread() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wakeLocked();
    }
    thread_.join();
  }

  // Wakes the thread while still holding the lock: a timer's post may end
  // after the tick it queued already ran and the engine stopped, and the
  // destructor, which takes the same lock first, must not free the word the
  // post is still waking.
  void post(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    wakeLocked();
  }
  bool runsTasksOnCurrentThread() const override { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `task` once the monotonic clock (the system clock's uptime) reaches
  // `due`, replacing a tick not yet run. Only a tick set from elsewhere wakes
  // the thread; one set by the tick that just ran is seen before it sleeps.
  void setTick(Duration due, std::function<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = std::move(task);
    tickDue_ = due;
    wakeLocked();
  }
  void clearTick() {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_ = nullptr;
  }

  void sync(const std::function<void()>& task) {
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    post([&] {
      if (task) task();
      std::lock_guard<std::mutex> lock(doneMutex);
      done = true;
      doneSignal.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
  }

 private:
  // Caller holds `mutex_`. A thread about to sleep has read the word under
  // the lock, so a change made now makes its wait return at once.
  void wakeLocked() {
    if (!sleeping_) return;
    word_.fetch_add(1, std::memory_order_release);
    wakeWord(word_);
  }

  void run() {
    using SteadyClock = std::chrono::steady_clock;  // CLOCK_MONOTONIC, as the uptime
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      std::function<void()> task;
      bool due = true;
      std::optional<Duration> until;
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (stopping_) {
        return;  // a tick still waiting belongs to a run that is over
      } else if (tick_) {
        const Duration now = std::chrono::duration_cast<Duration>(SteadyClock::now().time_since_epoch());
        if (now < tickDue_) {
          due = false;
          until = tickDue_;
        } else {
          task = std::move(tick_);
          tick_ = nullptr;
        }
      } else {
        due = false;
      }
      if (!due) {
        const uint32_t seen = word_.load(std::memory_order_acquire);
        sleeping_ = true;
        lock.unlock();
        sleepOnWord(word_, seen, until);
        lock.lock();
        sleeping_ = false;
        continue;
      }
      lock.unlock();
      if (task) task();
      task = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> tick_;
  Duration tickDue_{0};
  bool stopping_ = false;
  bool sleeping_ = false;  // under `mutex_`: the thread waits (or is about to) on `word_`
  std::atomic<uint32_t> word_{0};
  std::thread thread_;
};

AudioEngine::AudioEngine(audio::AudioHardware& hardware) : hardware_(hardware) {
  deviceListener_ = hardware_.addDeviceListener([this](audio::AudioObjectID device) { deviceUnplugged(device); });
}

AudioEngine::~AudioEngine() {
  hardware_.removeDeviceListener(deviceListener_);
  stop();
  // Runs what is left (ticks of a stopped run return at once) and joins.
  renderThread_.reset();
}

AudioEngine::ObserverToken AudioEngine::addConfigurationChangeObserver(
    ConfigurationChangeHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ObserverToken token = nextToken_++;
  observers_.emplace(token, std::move(handler));
  return token;
}

void AudioEngine::removeObserver(ObserverToken token) {
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.erase(token);
}

void AudioEngine::postConfigurationChange() {
  std::vector<ConfigurationChangeHandler> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.reserve(observers_.size());
    for (const auto& [token, handler] : observers_) handlers.push_back(handler);
  }
  // Outside the lock: a handler may add or remove observers.
  for (const auto& handler : handlers) {
    if (handler) handler();
  }
}

std::size_t AudioEngine::observerCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observers_.size();
}

audio::OSStatus AudioEngine::setInputDevice(audio::AudioObjectID device) {
  if (!hasInputUnit()) return kNoInputUnitStatus;
  if (device != audio::kAudioObjectUnknown && !hardware_.device(device))
    return audio::kAudioHardwareBadObjectError;
  std::lock_guard<std::mutex> lock(mutex_);
  inputDevice_ = device;
  return audio::kNoError;
}

audio::PropertyAnswer<audio::AudioObjectID> AudioEngine::inputDevice() const {
  audio::AudioObjectID bound;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inputUnitMissing_) return {kNoInputUnitStatus, audio::kAudioObjectUnknown};
    bound = inputDevice_;
  }
  if (bound != audio::kAudioObjectUnknown) return {audio::kNoError, bound};
  return hardware_.defaultInputDevice();
}

AudioEngine::Format AudioEngine::inputFormat() const {
  const AudioFormat format = inputPCMFormat();
  return Format{format.sampleRate, format.channelCount};
}

AudioFormat AudioEngine::inputPCMFormat() const {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inputUnitMissing_) return AudioFormat{};
    if (formatScripted_) {
      return AudioFormat::float32NonInterleaved(scriptedFormat_.sampleRate, scriptedFormat_.channelCount);
    }
  }
  const auto device = inputDevice();
  if (device.status != audio::kNoError || device.value == audio::kAudioObjectUnknown) return AudioFormat{};
  const auto known = hardware_.device(device.value);
  if (!known || !known->hasInput) return AudioFormat{};
  const auto source = hardware_.microphoneSource();
  // A recording plays at its own rate and channel count, in the float
  // samples every input node delivers.
  if (source.kind == audio::MicrophoneSource::Kind::wav && source.file)
    return AudioFormat::float32NonInterleaved(source.file->format().sampleRate, source.file->format().channelCount);
  if (source.kind == audio::MicrophoneSource::Kind::wav && source.wav)
    return AudioFormat::float32NonInterleaved(source.wav->format.sampleRate, source.wav->format.channelCount);
  return AudioFormat::float32NonInterleaved(known->sampleRate, known->channelCount);
}

void AudioEngine::setInputUnitMissingForTesting(bool missing) {
  std::lock_guard<std::mutex> lock(mutex_);
  inputUnitMissing_ = missing;
}

bool AudioEngine::hasInputUnit() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !inputUnitMissing_;
}

void AudioEngine::failStartForTesting(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  failStart_ = fail;
}

void AudioEngine::setInputFormatForTesting(Format format) {
  std::lock_guard<std::mutex> lock(mutex_);
  formatScripted_ = true;
  scriptedFormat_ = format;
}

void AudioEngine::prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  prepared_ = true;
}

bool AudioEngine::isPrepared() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prepared_;
}

bool AudioEngine::start() {
  const AudioFormat format = inputPCMFormat();
  if (!format.isValid()) return false;
  const auto device = inputDevice();
  const auto source = hardware_.microphoneSource();
  std::lock_guard<std::recursive_mutex> render(renderMutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  if (failStart_) return false;
  if (running_) return true;
  auto buffer = PCMBuffer::make(format, kTapBufferFrames);
  if (!buffer) return false;
  renderBuffer_ = std::move(*buffer);
  // The file's taps are kept across a stop and a start of the same file; a
  // tap delivery in progress holds `renderMutex_`, so none reads them now.
  if (source.kind != audio::MicrophoneSource::Kind::wav || !source.file) {
    fileTaps_.reset();
  } else if (!fileTaps_ || fileTaps_->file() != source.file) {
    fileTaps_ = std::make_unique<WAVFileTaps>(source.file, kTapBufferFrames);
  }
  renderFormat_ = format;
  renderSource_ = source;
  runningDevice_ = device.value;
  renderedFrames_ = 0;
  prepared_ = true;
  running_ = true;
  const uint64_t generation = ++generation_;
  if (!renderThread_) renderThread_ = std::make_unique<RenderThread>();
  pacedStart_ = Runtime::clock().uptime();
  if (clocking_ == Clocking::paced) scheduleTickLocked(generation);
  return true;
}

void AudioEngine::stop() {
  TimerHandle timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    ++generation_;
    timer = tickTimer_;
    tickTimer_ = TimerHandle();
    if (renderThread_) renderThread_->clearTick();
  }
  timer.cancel();
}

bool AudioEngine::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool AudioEngine::installTap(uint32_t bus, TapBlock block) {
  if (bus != 0 || !block) return false;
  std::lock_guard<std::recursive_mutex> render(renderMutex_);
  if (tap_) return false;
  tap_ = std::make_shared<const TapBlock>(std::move(block));
  return true;
}

void AudioEngine::removeTap(uint32_t bus) {
  if (bus != 0) return;
  std::lock_guard<std::recursive_mutex> render(renderMutex_);
  tap_ = nullptr;
}

bool AudioEngine::hasTap() const {
  std::lock_guard<std::recursive_mutex> render(renderMutex_);
  return static_cast<bool>(tap_);
}

void AudioEngine::setClocking(Clocking clocking) {
  std::lock_guard<std::mutex> lock(mutex_);
  clocking_ = clocking;
}

std::size_t AudioEngine::renderBuffers(std::size_t count) {
  RenderThread* thread;
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !renderThread_) return 0;
    thread = renderThread_.get();
    generation = generation_;
  }
  std::size_t rendered = 0;
  for (; rendered < count; ++rendered) {
    bool ok = false;
    thread->sync([&] { ok = renderOne(generation); });
    if (!ok) break;
  }
  return rendered;
}

void AudioEngine::waitForRenderThread() {
  RenderThread* thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread = renderThread_.get();
  }
  if (thread && !thread->runsTasksOnCurrentThread()) thread->sync({});
}

bool AudioEngine::runsOnRenderThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renderThread_ && renderThread_->runsTasksOnCurrentThread();
}

void AudioEngine::scheduleTickLocked(uint64_t generation) {
  // Due times follow the frames rendered, so scheduling delays do not add up.
  const double seconds = double(renderedFrames_ + kTapBufferFrames) / renderFormat_.sampleRate;
  const auto due = pacedStart_ + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  auto tick = [this, generation] {
    if (!renderOne(generation)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && generation == generation_) scheduleTickLocked(generation);
  };
  // The system clock's uptime is the render thread's own clock, so it waits
  // for the tick itself; a test's virtual clock fires it through its timers.
  if (Runtime::currentScheduler().get() == &systemScheduler()) {
    renderThread_->setTick(due, std::move(tick));
    return;
  }
  const auto delay = std::max(Duration{0}, due - Runtime::clock().uptime());
  tickTimer_ = Runtime::scheduler().schedule(delay, *renderThread_, std::move(tick));
}

bool AudioEngine::renderOne(uint64_t generation) {
  std::lock_guard<std::recursive_mutex> render(renderMutex_);
  audio::MicrophoneSource source;
  int64_t position;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || generation != generation_) return false;
    source = renderSource_;
    position = renderedFrames_;
    renderedFrames_ += kTapBufferFrames;
  }
  fillFromSource(renderBuffer_, source, fileTaps_.get(), position);
  if (tap_) {
    // Held here too: the tap may remove itself while it runs.
    const std::shared_ptr<const TapBlock> tap = tap_;
    (*tap)(renderBuffer_, position);
  }
  return true;
}

void AudioEngine::deviceUnplugged(audio::AudioObjectID device) {
  bool affected;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    affected = inputDevice_ == device || (running_ && runningDevice_ == device);
  }
  if (!affected) return;
  stop();
  postConfigurationChange();
}

}  // namespace rz::platform
