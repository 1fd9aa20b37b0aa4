#pragma once
// The paced audio sender of a speech-stream session and the one lock-guarded
// record its tasks share.
//
// The sender moves wire frames (3,840 bytes, 80 ms of 24 kHz 16-bit mono
// audio) from the audio input's frame stream onto the message connection,
// one binary message per frame. It starts paced by real time: frame k does
// not leave before start + k × 80 ms. Once it finds itself 500 ms or more
// behind real time, or when the session began with 500 ms or more already
// buffered, it is paced by the provider instead for the rest of the stream:
// a frame leaves only while the audio sent, that frame included, leads the
// provider's acknowledged progress by at most 4,000 ms, re-checking every
// 10 ms. A provider that never acknowledges therefore stalls the upload at
// 4 s in flight; only the session (a failure, cancel, or the finish limit)
// ends that wait.
//
// Threading: `sendAudio` runs on whatever executor awaits it (the network
// thread in production, never the main loop); it never blocks that thread. The state record
// is written by the sender, the session's receiver and its delivery task and
// read by the observation task and the main loop; every access takes its one
// mutex, held only for the counter updates and copies, never across a send,
// a sleep, a log call or a callback. Pacing reads the state's clock and every
// sleep goes through the runtime scheduler's monotonic (uptime) clock, so
// tests drive pacing with virtual time.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/task.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamConnection.h"

namespace rz {

// Wire audio arithmetic: 48,000 bytes make one second.
inline constexpr int64_t kSpeechStreamWireBytesPerSecond = 48'000;
// b × 1000 / 48000, and 0 for counts below 1.
int64_t speechStreamAudioMilliseconds(int64_t bytes);
// A span of the monotonic clock in whole milliseconds, truncated.
int64_t speechStreamSpanMilliseconds(platform::Duration span);

struct SpeechStreamAudioSenderMetrics {
  int64_t pendingEvents = 0;
  int64_t pendingEventBytes = 0;
  std::string senderStage = "waiting_audio";
  int64_t stageAgeMilliseconds = 0;
  int64_t lastSuccessfulSendAgeMilliseconds = 0;
  int64_t lastProviderProgressAgeMilliseconds = 0;
  int64_t maximumSendDurationMilliseconds = 0;
  int64_t sentChunks = 0;
  int64_t sentBytes = 0;
  int64_t senderElapsedMilliseconds = 0;
  int64_t latestSenderLagMilliseconds = 0;
  int64_t maximumSenderLagMilliseconds = 0;
  int64_t mainThreadSendCount = 0;
  int64_t latestProviderProcessedMilliseconds = 0;
  int64_t recoveryPacingActivationCount = 0;
  int64_t recoveryPacingWaitCount = 0;
  int64_t latestRecoveryAudioLeadMilliseconds = 0;
  int64_t maximumRecoveryAudioLeadMilliseconds = 0;
  int64_t initialBufferedAudioMilliseconds = 0;
  bool initialCatchUpActivated = false;
  int64_t wireProgressEvents = 0;

  friend bool operator==(const SpeechStreamAudioSenderMetrics&,
                         const SpeechStreamAudioSenderMetrics&) = default;
};

// The audio the input already held when the session's tasks started.
struct SpeechStreamBufferedAudioSnapshot {
  int64_t bytes = 0;
};

class SpeechStreamAudioSenderState final {
 public:
  // The event queue to the main loop admits at most this many events and bytes.
  static constexpr int64_t kMaximumPendingEvents = 256;
  static constexpr int64_t kMaximumPendingEventBytes = 4'194'304;

  // Ages and the sender's pacing read `clock`; `mainThread` is the runner
  // whose thread counts as the main one in the send metrics. Both outlive
  // the state.
  SpeechStreamAudioSenderState(const platform::Clock& clock, const platform::TaskRunner& mainThread);
  SpeechStreamAudioSenderState(const SpeechStreamAudioSenderState&) = delete;
  SpeechStreamAudioSenderState& operator=(const SpeechStreamAudioSenderState&) = delete;

  // The metrics with the three age fields filled in from the clock's now.
  SpeechStreamAudioSenderMetrics snapshot() const;

  void recordSuccessfulSend(int64_t byteCount, int64_t senderElapsedMilliseconds,
                            bool startedOnMainThread, bool recoveryPacingActive);

  // Sender steps.
  void enterStage(const char* stage);
  void recordInitialCatchUp(int64_t bufferedAudioMilliseconds);
  void countActivation();
  void countWait();
  void recordLag(int64_t lagMilliseconds);
  void markSenderFailed();
  bool senderFailed() const;

  // The highest "audioProcessedMs" reported so far.
  int64_t providerProcessedMilliseconds() const;
  // A received frame carried "audioProcessedMs" = `milliseconds`.
  void recordProviderProgress(int64_t milliseconds);

  // Admits an event of `byteCount` bytes to the queue to the main loop when
  // at most 255 wait and the bytes stay within the limit; false refuses it.
  [[nodiscard]] bool admitEvent(int64_t byteCount);
  void releaseEvent(int64_t byteCount);

  const platform::Clock& clock() const { return clock_; }
  // Whether the caller runs on the main thread.
  bool onMainThread() const { return mainThread_.runsTasksOnCurrentThread(); }

 private:
  platform::Duration now() const;

  const platform::Clock& clock_;
  const platform::TaskRunner& mainThread_;
  mutable std::mutex lock_;
  SpeechStreamAudioSenderMetrics metrics_;
  platform::Duration stageStartedAt_;
  std::optional<platform::Duration> lastSuccessfulSendAt_;
  std::optional<platform::Duration> lastProviderProgressAt_;
  bool senderFailed_ = false;
};

class SpeechStreamAudioSender {
 public:
  static constexpr int64_t kCatchUpThresholdBytes = 24'000;  // 500 ms
  static constexpr int64_t kProviderPacingLagMilliseconds = 500;
  static constexpr int64_t kMaximumProviderLeadMilliseconds = 4'000;
  static constexpr platform::Duration kProviderPollInterval = std::chrono::milliseconds(10);

  // Sends every frame of `frames` through `connection`, paced as described
  // above. Returns when the stream ends; throws platform::CancellationError
  // when `cancel` fires (checked before each frame and during every wait);
  // rethrows a send error unchanged (that frame is not counted). Never sends
  // the end-of-stream message. `frames` must outlive the call.
  static platform::Task<void> sendAudio(const SpeechStreamAudioStream& frames,
                                        SpeechStreamWebSocketConnecting& connection,
                                        SpeechStreamAudioSenderState& state,
                                        SpeechStreamBufferedAudioSnapshot initialBufferedAudio,
                                        platform::CancellationToken cancel);
};

}  // namespace rz
