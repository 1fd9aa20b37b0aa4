/*
 * Sends audio frames one at a time in a coroutine and keeps the counters that other tasks read
 * meanwhile. Before a send, sendAudio waits either for a real-time deadline or for acknowledged
 * audio; the acknowledgements reach it through the state, where recordProviderProgress stores them
 * and the sender polls them. The stage calls also time the work: recordSuccessfulSend measures
 * from the last enterStage, so it has to come before the stage changes again. Event admission
 * shares the same lock but plays no part in pacing.
 */
#include "speechstream/SpeechStreamAudioSender.h"

#include <algorithm>

#include "foundation/Diagnostics.h"
#include "platform/async_stream_task.h"
#include "platform/coro.h"
#include "platform/clock.h"

namespace rz {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// now − instant in milliseconds, 0 when negative.
int64_t ageMilliseconds(platform::Duration now, platform::Duration instant) {
  return std::max<int64_t>(0, speechStreamSpanMilliseconds(now - instant));
}

}  // namespace

int64_t speechStreamAudioMilliseconds(int64_t bytes) {
  if (bytes < 1) return 0;
  return bytes * 1000 / kSpeechStreamWireBytesPerSecond;
}

int64_t speechStreamSpanMilliseconds(platform::Duration span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

// ---------------------------------------------------------------------------
// SpeechStreamAudioSenderState

SpeechStreamAudioSenderState::SpeechStreamAudioSenderState(const platform::Clock& clock,
                                                           const platform::TaskRunner& mainThread)
    : clock_(clock), mainThread_(mainThread), stageStartedAt_(clock.uptime()) {}

platform::Duration SpeechStreamAudioSenderState::now() const { return clock_.uptime(); }

// The clock is read before the lock is taken, so a stage may start after that reading;
// ageMilliseconds turns the negative age into 0.
SpeechStreamAudioSenderMetrics SpeechStreamAudioSenderState::snapshot() const {
  const auto current = now();
  std::lock_guard guard(lock_);
  SpeechStreamAudioSenderMetrics copy = metrics_;
  copy.stageAgeMilliseconds = ageMilliseconds(current, stageStartedAt_);
  // -1 stands for "not yet", which 0 could not, being the age of a send that just happened.
  copy.lastSuccessfulSendAgeMilliseconds =
      lastSuccessfulSendAt_ ? ageMilliseconds(current, *lastSuccessfulSendAt_) : -1;
  copy.lastProviderProgressAgeMilliseconds =
      lastProviderProgressAt_ ? ageMilliseconds(current, *lastProviderProgressAt_) : -1;
  return copy;
}

void SpeechStreamAudioSenderState::recordSuccessfulSend(int64_t byteCount,
                                                        int64_t senderElapsedMilliseconds,
                                                        bool startedOnMainThread,
                                                        bool recoveryPacingActive) {
  const auto current = now();
  std::lock_guard guard(lock_);
  const int64_t duration = speechStreamSpanMilliseconds(current - stageStartedAt_);
  metrics_.maximumSendDurationMilliseconds =
      std::max<int64_t>(0, std::max(metrics_.maximumSendDurationMilliseconds, duration));
  lastSuccessfulSendAt_ = current;
  metrics_.sentChunks += 1;
  metrics_.sentBytes += byteCount;
  metrics_.senderElapsedMilliseconds = senderElapsedMilliseconds;
  if (startedOnMainThread) metrics_.mainThreadSendCount += 1;
  if (recoveryPacingActive) {
    // sentBytes already includes this send: 240,000 bytes are 5,000 ms, and with 2,000 ms
    // acknowledged the lead is 3,000. Progress beyond the audio sent gives 0.
    const int64_t lead = std::max<int64_t>(
        0, speechStreamAudioMilliseconds(metrics_.sentBytes) - metrics_.latestProviderProcessedMilliseconds);
    metrics_.latestRecoveryAudioLeadMilliseconds = lead;
    metrics_.maximumRecoveryAudioLeadMilliseconds =
        std::max(metrics_.maximumRecoveryAudioLeadMilliseconds, lead);
  }
}

void SpeechStreamAudioSenderState::enterStage(const char* stage) {
  const auto current = now();
  std::lock_guard guard(lock_);
  metrics_.senderStage = stage;
  stageStartedAt_ = current;
}

// Counts as an activation itself, so sendAudio does not call countActivation for a stream that
// starts in catch-up.
void SpeechStreamAudioSenderState::recordInitialCatchUp(int64_t bufferedAudioMilliseconds) {
  std::lock_guard guard(lock_);
  metrics_.initialBufferedAudioMilliseconds = bufferedAudioMilliseconds;
  metrics_.initialCatchUpActivated = true;
  metrics_.recoveryPacingActivationCount += 1;
}

void SpeechStreamAudioSenderState::countActivation() {
  std::lock_guard guard(lock_);
  metrics_.recoveryPacingActivationCount += 1;
}

void SpeechStreamAudioSenderState::countWait() {
  std::lock_guard guard(lock_);
  metrics_.recoveryPacingWaitCount += 1;
}

void SpeechStreamAudioSenderState::recordLag(int64_t lagMilliseconds) {
  std::lock_guard guard(lock_);
  metrics_.latestSenderLagMilliseconds = lagMilliseconds;
  // Lag goes negative when provider pacing lets buffered audio out faster than real time; the
  // maximum starts at 0 and ignores that.
  metrics_.maximumSenderLagMilliseconds = std::max(metrics_.maximumSenderLagMilliseconds, lagMilliseconds);
}

void SpeechStreamAudioSenderState::markSenderFailed() {
  std::lock_guard guard(lock_);
  senderFailed_ = true;
}

bool SpeechStreamAudioSenderState::senderFailed() const {
  std::lock_guard guard(lock_);
  return senderFailed_;
}

int64_t SpeechStreamAudioSenderState::providerProcessedMilliseconds() const {
  std::lock_guard guard(lock_);
  return metrics_.latestProviderProcessedMilliseconds;
}

// Every report is counted, but only a higher value moves the mark and its time. After 3,000 a
// report of 2,500 changes nothing else, so the progress age shows how long the provider has stood
// still.
void SpeechStreamAudioSenderState::recordProviderProgress(int64_t milliseconds) {
  const auto current = now();
  std::lock_guard guard(lock_);
  metrics_.wireProgressEvents += 1;
  if (milliseconds > metrics_.latestProviderProcessedMilliseconds) {
    lastProviderProgressAt_ = current;
    metrics_.latestProviderProcessedMilliseconds = milliseconds;
  }
}

// Check and reservation share one lock, so two callers cannot both take the last place. With 304
// bytes left, an event of 304 is admitted and one of 305 refused.
bool SpeechStreamAudioSenderState::admitEvent(int64_t byteCount) {
  std::lock_guard guard(lock_);
  if (metrics_.pendingEvents > kMaximumPendingEvents - 1) return false;
  // Written as a subtraction: a hostile byte count cannot overflow the sum.
  if (byteCount > kMaximumPendingEventBytes - metrics_.pendingEventBytes) return false;
  metrics_.pendingEvents += 1;
  metrics_.pendingEventBytes += byteCount;
  return true;
}

// Call once per admitted event with the same byte count; a refused event was never counted and
// must not be released.
void SpeechStreamAudioSenderState::releaseEvent(int64_t byteCount) {
  std::lock_guard guard(lock_);
  metrics_.pendingEvents -= 1;
  metrics_.pendingEventBytes -= byteCount;
}

// ---------------------------------------------------------------------------
// Sending

platform::Task<void> SpeechStreamAudioSender::sendAudio(const SpeechStreamAudioStream& frames,
                                                        SpeechStreamWebSocketConnecting& connection,
                                                        SpeechStreamAudioSenderState& state,
                                                        SpeechStreamBufferedAudioSnapshot initialBufferedAudio,
                                                        platform::CancellationToken cancel) {
  const platform::Clock& clock = state.clock();
  // Fixed before the first frame is awaited, so waiting for audio counts as lag: a first frame
  // that arrives after 600 ms switches to provider pacing at once.
  const platform::Duration start = clock.uptime();
  int64_t sent = 0;
  bool providerPaced = false;
  const auto elapsedMilliseconds = [&start, &clock] { return speechStreamSpanMilliseconds(clock.uptime() - start); };

  if (initialBufferedAudio.bytes >= kCatchUpThresholdBytes) {
    const int64_t buffered = speechStreamAudioMilliseconds(initialBufferedAudio.bytes);
    state.recordInitialCatchUp(buffered);
    Diagnostics::shared().record("[SpeechStream] phase=initial_audio_catch_up bufferedAudioMilliseconds=" +
                                     std::to_string(buffered) + " maximumProviderLeadMilliseconds=" +
                                     std::to_string(kMaximumProviderLeadMilliseconds),
                                 DiagnosticLevel::notice);
    providerPaced = true;
  }

  state.enterStage("waiting_audio");
  for (;;) {
    std::optional<std::vector<uint8_t>> frame = co_await platform::nextElement(frames, cancel);
    if (!frame) co_return;
    if (cancel.isCancelled()) throw platform::CancellationError();

    state.enterStage("pacing");
    // Computed from the total sent before this frame, so rounding does not build up: after one
    // frame, 3,840 bytes give 80,000,000 ns. The fixed deadline also means an overlong sleep
    // shortens the next one.
    const int64_t audioSentNs = sent * kNanosecondsPerSecond / kSpeechStreamWireBytesPerSecond;
    const platform::Duration deadline = start + std::chrono::nanoseconds(audioSentNs);
    if (!providerPaced && clock.uptime() < deadline) {
      auto slept = co_await platform::sleepFor(deadline - clock.uptime(), cancel, platform::TimerClock::uptime);
      if (slept == platform::SleepResult::cancelled) throw platform::CancellationError();
    }
    const int64_t audioSentMs = audioSentNs / 1'000'000;
    const int64_t lag = elapsedMilliseconds() - audioSentMs;

    bool framePaced = false;
    bool needsProviderCheck = providerPaced;
    // With 3,840 bytes sent (80 ms), the switch comes once 580 ms have elapsed.
    if (!providerPaced && lag >= kProviderPacingLagMilliseconds) {
      state.countActivation();
      needsProviderCheck = true;
    }
    if (needsProviderCheck) {
      // With 192,000 bytes sent, a 3,840-byte frame brings this to 4,080 ms, so it waits until 80
      // ms are acknowledged.
      const int64_t after = speechStreamAudioMilliseconds(sent + static_cast<int64_t>(frame->size()));
      if (after - state.providerProcessedMilliseconds() > kMaximumProviderLeadMilliseconds) {
        // Counted once per delayed frame, not once per poll.
        state.countWait();
        do {
          auto slept = co_await platform::sleepFor(kProviderPollInterval, cancel, platform::TimerClock::uptime);
          if (slept == platform::SleepResult::cancelled) throw platform::CancellationError();
        } while (after - state.providerProcessedMilliseconds() > kMaximumProviderLeadMilliseconds);
      }
      framePaced = true;
    }

    state.recordLag(elapsedMilliseconds() - audioSentMs);
    // Read before the await, since the coroutine may resume on another thread.
    const bool startedOnMain = state.onMainThread();
    const auto byteCount = static_cast<int64_t>(frame->size());
    state.enterStage("sending");
    // A throw leaves the loop from here, so the stage is not moved on from sending.
    co_await connection.sendBinary(std::move(*frame));
    sent += byteCount;
    state.recordSuccessfulSend(byteCount, elapsedMilliseconds(), startedOnMain, framePaced);
    state.enterStage("waiting_audio");
    // Once true this stays true: a provider-paced frame makes the next one checked as well, so the
    // loop never returns to real-time deadlines.
    providerPaced = framePaced;
  }
}

}  // namespace rz
