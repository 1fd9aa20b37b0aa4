/*
 * Takes a stopped dictation from the end of capture to its outcome, reaching the session only
 * through the host. `finalize` measures the recording and picks the analyzer, the speech stream or
 * the host's alternate finish; the first two report back as a completion or a failure. Two slots
 * hold the cancellable tokens of the stream finish and the analyzer watchdog. Waits and callbacks
 * hold the owner weakly, and each step that resumes checks that the session is still finishing
 * before it acts.
 */
#include "dictation/DictationFinishLanes.h"

#include <chrono>
#include <cmath>

#include "dictation/DictationAppleSpeechStarting.h"
#include "dictation/SpeechStreamSessionEnd.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace {

constexpr const char* kAnalyzerCouldNotFinish = "Apple SpeechAnalyzer could not finish this transcription.";
constexpr const char* kAnalyzerTimedOut = "Apple SpeechAnalyzer did not finish the transcription in time.";
constexpr auto kAnalyzerFinishWatchdog = std::chrono::seconds(12);

void record(const std::string& line) { Diagnostics::shared().record(line, DiagnosticLevel::notice); }

// Waits for the session's end; hands it back unless the finish was called
// off meanwhile.
platform::Task<void> runSpeechStreamFinish(
    DictationTask cancelled, std::function<std::shared_ptr<SpeechStreamSessionControlling>()> sessionIfCurrent,
    std::function<void(const std::shared_ptr<SpeechStreamSessionControlling>&, const SpeechStreamSessionEnd&)> ended) {
  // The coroutine may start well after it was requested, so a finish called off before then stops
  // here without looking up a session.
  if (cancelled->isCancelled()) co_return;
  // The session is looked up now, not when the finish was requested, because a dictation stopped
  // while starting may not have had one yet.
  auto session = sessionIfCurrent();
  if (!session) co_return;
  const auto end = co_await endSpeechStreamSession(session);
  if (end.cancelled || cancelled->isCancelled()) co_return;
  ended(session, end);
}

}  // namespace

DictationFinishLanes::DictationFinishLanes(Host& host, std::weak_ptr<void> owner, platform::Scheduler& scheduler,
                                           platform::TaskRunner& mainThread)
    : host_(host), owner_(std::move(owner)), scheduler_(scheduler), mainThread_(mainThread) {}

DictationFinishLanes::~DictationFinishLanes() {
  // Finishes that outlive the lanes stop at their next step; they may be
  // read on another thread as the process ends.
  for (auto* task : {&speechStreamFinish_, &watchdog_})
    if (*task) (*task)->cancel();
}

// ---- Task slots

DictationFinishLanes::Task DictationFinishLanes::holdSpeechStreamFinish() {
  // The token already in the slot is cancelled before the new one goes in, so at most one held
  // finish stays wanted.
  cancelDictationTask(speechStreamFinish_);
  return speechStreamFinish_ = makeDictationTask();
}

DictationFinishLanes::Task DictationFinishLanes::replaceSpeechStreamFinish() {
  // Unlike `holdSpeechStreamFinish`, this leaves the old token uncancelled, so work that carries
  // it may run on.
  return speechStreamFinish_ = makeDictationTask();
}

void DictationFinishLanes::cancelSpeechStreamFinish() { cancelDictationTask(speechStreamFinish_); }

void DictationFinishLanes::releaseSpeechStreamFinish(const Task& task) {
  // Only the token's own holder empties the slot. If A was replaced by B, releasing A does nothing
  // and B stays cancellable.
  if (speechStreamFinish_ == task) speechStreamFinish_.reset();
}

DictationFinishLanes::Task DictationFinishLanes::holdWatchdog() {
  cancelDictationTask(watchdog_);
  return watchdog_ = makeDictationTask();
}

void DictationFinishLanes::cancelWatchdog() { cancelDictationTask(watchdog_); }

void DictationFinishLanes::releaseWatchdog(const Task& task) {
  if (watchdog_ == task) watchdog_.reset();
}

// ---- The finish

void DictationFinishLanes::finalize(uint64_t sessionID) {
  // Past this check the recording start is taken from the host, so a stale call must stop here or
  // it would use up the start of a newer dictation.
  if (!host_.finishing(sessionID)) return;
  host_.endCapture();
  int64_t duration = 0;
  if (const auto started = host_.takeRecordingStart())
    duration = static_cast<int64_t>(std::trunc((scheduler_.clock().referenceDateSeconds() - *started) * 1000.0));
  switch (host_.provider()) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer:
      finishAnalyzer(sessionID, duration);
      return;
    case DevelopmentTranscriptionProvider::speechStreamTranscribe:
      finishSpeechStream(sessionID, duration);
      return;
    default:
      host_.finishAlternate(sessionID, duration);
      return;
  }
}

void DictationFinishLanes::finishAnalyzer(uint64_t sessionID, int64_t durationMilliseconds) {
  const auto session = host_.analyzerSession();
  // Both conditions are settled before the watchdog is armed, so this failure leaves no timer
  // behind.
  if (!host_.analyzerCanFinish() || !session) {
    host_.fail(kAnalyzerCouldNotFinish);
    return;
  }
  record("[AppleSpeechAnalyzer] session=" + std::to_string(sessionID) +
         " phase=audio_ended durationMilliseconds=" + std::to_string(durationMilliseconds) +
         " trigger=explicit_action");
  std::weak_ptr<void> owner = owner_;
  std::weak_ptr<DictationAppleSpeechSession> weakSession = session;
  auto watchdog = holdWatchdog();
  // The watchdog is armed before the session is asked to finish, so a result delivered straight
  // from within `finish` finds it in the slot and can cancel it.
  scheduler_.schedule(
      kAnalyzerFinishWatchdog, mainThread_,
      [this, owner, weakSession, watchdog, sessionID] {
        if (watchdog->isCancelled()) return;
        // `this` is a raw pointer here, so the owner is locked before any member is used. The host
        // must also still hold the same analyzer session, or the timeout is not its concern.
        auto alive = owner.lock();
        auto running = weakSession.lock();
        if (!alive || !running || !host_.finishing(sessionID) || host_.analyzerSession() != running) return;
        running->cancel();
        host_.fail(kAnalyzerTimedOut);
      },
      platform::TimerClock::continuous);
  // With a cancellation already running no result is requested; the armed watchdog remains to end
  // the dictation.
  if (session->isCancelling()) return;
  session->finish(sessionID, [this, owner, weakSession, sessionID](std::optional<std::string> transcript,
                                                                   std::exception_ptr error) {
    auto alive = owner.lock();
    auto running = weakSession.lock();
    if (!alive || !running) return;
    analyzerFinished(sessionID, running, std::move(transcript), error);
  });
}

void DictationFinishLanes::analyzerFinished(uint64_t sessionID,
                                            const std::shared_ptr<DictationAppleSpeechSession>& session,
                                            std::optional<std::string> transcript, std::exception_ptr error) {
  if (!error) {
    // A result after the watchdog already failed the dictation finds the
    // session gone and is dropped here.
    if (!host_.finishing(sessionID) || host_.analyzerSession() != session) return;
    // Watchdog first, then the session, then completion: once the host hears of the transcript,
    // nothing of this finish is left that could still fail it.
    cancelWatchdog();
    host_.releaseAnalyzerSession();
    host_.complete(transcript.value_or(""), "apple_speech_analyzer");
    return;
  }
  const platform::CaughtError caught(error);
  // A cancellation or an error from a session no longer finishing is dropped in silence. Otherwise
  // the analyzer's own error gives its message and other errors share the general one.
  if (caught.isCancellation() || !host_.finishing(sessionID)) return;
  if (const auto* failure = caught.as<AppleSpeechAnalyzerSessionError>()) {
    host_.fail(failure->what());
  } else {
    host_.fail(kAnalyzerCouldNotFinish);
  }
}

void DictationFinishLanes::finishSpeechStream(uint64_t sessionID, int64_t durationMilliseconds) {
  // Ending the input comes before the wait is set up, since the wait starts only once the input
  // has been sent.
  host_.endSpeechInput();
  auto task = holdSpeechStreamFinish();
  std::weak_ptr<void> owner = owner_;
  auto sessionIfCurrent = [this, owner, sessionID]() -> std::shared_ptr<SpeechStreamSessionControlling> {
    auto alive = owner.lock();
    if (!alive || !host_.finishing(sessionID)) return nullptr;
    return host_.speechSession();
  };
  auto ended = [this, owner, sessionID, durationMilliseconds, task](
                   const std::shared_ptr<SpeechStreamSessionControlling>& session, const SpeechStreamSessionEnd& end) {
    auto alive = owner.lock();
    if (!alive || !host_.finishing(sessionID)) return;
    // The failure is passed as a pointer into `end`, valid only during this call; null means the
    // stream gave a transcript.
    speechStreamFinished(sessionID, durationMilliseconds, session, task, end.failure ? &*end.failure : nullptr,
                         end.transcript);
  };
  // A dictation stopped while starting finalises once its stream exists.
  spawnOnMainOnceInputSent(host_.speechStreamProvider(),
                           runSpeechStreamFinish(task, std::move(sessionIfCurrent), std::move(ended)));
}

void DictationFinishLanes::speechStreamFinished(uint64_t sessionID, int64_t durationMilliseconds,
                                                const std::shared_ptr<SpeechStreamSessionControlling>& session,
                                                const Task& task, const SpeechStreamSessionError* failure,
                                                const std::string& transcript) {
  if (failure) {
    // The host must still hold the stream that failed; otherwise the failure is dropped and the
    // slot is left alone.
    if (host_.speechSession() != session) return;
    speechStreamFinish_.reset();
    host_.speechStreamFailed(*failure, sessionID);
    return;
  }
  // The slot is cleared before the host is told, so a new finish the host might begin in response
  // keeps its token.
  speechStreamFinish_.reset();
  record("[SpeechStream] session=" + std::to_string(sessionID) +
         " phase=finalized durationMilliseconds=" + std::to_string(durationMilliseconds) +
         " characters=" + std::to_string(platform::characterCount(transcript)));
  host_.complete(transcript, "primary_voice_transcribe");
}

}  // namespace rz
