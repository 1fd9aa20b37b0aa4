/*
 * Keeps one dictation alive across failing provider connections. A relay copies captured frames
 * into a journal, and each attempt transcribes a replay of that journal, so a reconnect hears the
 * recording again instead of losing audio. Attempt results are merged behind the committed text
 * and stay hidden until the replay passes what was on screen. Everything hangs on generation_:
 * raising it disowns the running attempt, and late callbacks and timers compare their own number
 * against it. Session state belongs to the main thread. make() only starts the relay;
 * openAttempt() connects, and finish() waits through reconnects for the final text.
 */
#include "speechstream/SpeechStreamRecoveringSession.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <mutex>
#include <vector>

#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/async_stream_task.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/native_error.h"
#include "platform/transport_error.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recovery/CommittedTranscriptRecoveryPlan.h"
#include "recovery/RecoveryStorage.h"
#include "speechstream/SpeechStreamCaughtError.h"
#include "speechstream/DraftWireTypes.h"
#include "transcript/HybridTranscriptComposer.h"

namespace rz {

using platform::CancellationError;
using Kind = SpeechStreamSessionError::Kind;

// ---------------------------------------------------------------------------
// Tasks


namespace {

using Handle = SpeechStreamRecoveringSession::TaskHandle;

// Replay progress is measured in these lexical words: receivePartial compares the count of a
// merged text with the one taken from visible_ when recovery began.
std::size_t wordCount(const std::string& text) { return HybridTranscriptComposer::lexicalWords(text).size(); }

// `text` behind the committed `prefix`, or none when it does not begin with
// the prefix's words (or is blank).
std::optional<std::string> merge(const std::string& text, const std::string& prefix) {
  return CommittedTranscriptRecoveryPlan{prefix, std::nullopt}.mergingWholeRecordingBatch(text);
}

// `text` without its first `count` user-perceived characters; empty when it
// has fewer.
std::string droppingCharacters(const std::string& text, std::size_t count) {
  // The cut relies on one more offset than characters dropped. With count 2 and "héllo" in UTF-8
  // the offsets are 0, 1 and 3, so the result is "llo". With 2 offsets or fewer the text is too
  // short and nothing is left.
  const auto boundaries = platform::characterBoundaries(text, count);
  if (boundaries.size() <= count) return {};
  return text.substr(boundaries.back());
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  // The limit is tested by subtraction because the sum itself would overflow, which is undefined
  // for signed integers. With a = max - 5 and b = 10, a exceeds max - 10, so the result is max.
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  if (b < 0 && a < std::numeric_limits<int64_t>::min() - b) return std::numeric_limits<int64_t>::min();
  return a + b;
}

// Turns the handle's completion callback into something a coroutine can await. The lambda holds
// the handle by value, so it stays alive until the wait is over.
platform::Task<void> waitUntilDone(std::shared_ptr<Handle> handle) {
  std::function<void(std::function<void()>)> begin = [handle](std::function<void()> resume) {
    handle->whenDone(std::move(resume));
  };
  co_await platform::awaitCallback(begin);
}

}  // namespace

// The session's background coroutines. They take a weak pointer and lock it only when they have
// work to do, so a sleeping timer does not keep a released session alive. Being nested here also
// gives them access to the private state.
struct SpeechStreamRecoveringSession::Internals {
  // Moves every canonical frame of the recording into the journal, off the
  // main loop. Holds the session only weakly.
  static platform::Task<void> relay(SpeechStreamAudioStream frames,
                                    std::shared_ptr<SpeechStreamRecoveryJournal> journal,
                                    std::weak_ptr<SpeechStreamRecoveringSession> weak, std::shared_ptr<Handle> handle,
                                    platform::TaskRunner& mainThread) {
    // Declared first so that it is destroyed last, after markEnded() below has run. finish() and
    // detachRecordingForFeedback() wait on this handle and expect a closed journal when they
    // resume.
    platform::TrackedTaskEnd done{handle};
    const auto token = handle->token();
    for (;;) {
      std::optional<std::vector<uint8_t>> frame;
      try {
        frame = co_await platform::nextElement(frames, token);
      } catch (const CancellationError&) {
        break;
      }
      // No frame means the capture stream ended. A frame that arrives together with a cancellation
      // is dropped, not journaled.
      if (!frame || token.isCancelled()) break;
      if (!journal->append(std::move(*frame))) {
        // The journal is full (or gone): what is kept no longer covers the
        // whole recording. It is ended before the session hears of it, so
        // whoever sees the failure sees the journal closed to further audio.
        journal->markEnded();
        // This coroutine runs on the capture queue, while the session's fields may be touched only
        // on the main thread, hence the post.
        mainThread.post([weak] {
          if (auto session = weak.lock()) {
            // Set before exhaust(), which returns early when a failure is already recorded. The
            // lost coverage is then still remembered, and retryRetainedAudio() refuses to
            // transcribe a recording with a gap.
            session->coverageLost_ = true;
            session->exhaust(SpeechStreamSessionError::audioBackpressure());
          }
        });
        break;
      }
    }
    // The current replay ends after the last frame, which ends the attempt's audio.
    journal->markEnded();
  }

  // Waits out the reconnect delay, then opens the next attempt. The generation is the one current
  // when the wait was scheduled; a cancel, a manual retry or an edit during the delay raises it,
  // and this wake-up then does nothing.
  static platform::Task<void> reconnect(platform::Scheduler& scheduler, std::weak_ptr<SpeechStreamRecoveringSession> weak,
                                        std::shared_ptr<Handle> handle, uint64_t generation) {
    const auto token = handle->token();
    const auto slept =
        co_await platform::sleepFor(scheduler, kReconnectDelay, token, platform::TimerClock::continuous);
    if (slept == platform::SleepResult::cancelled || token.isCancelled()) co_return;
    auto session = weak.lock();
    if (!session || session->cancelled_ || session->failure_ || session->generation_ != generation) co_return;
    co_await session->openAttempt();
  }

  // Opens an attempt without the reconnect delay. There is no generation to compare, so a
  // superseded task is stopped through its handle, which cancelTimers() cancels.
  static platform::Task<void> freshAttempt(std::weak_ptr<SpeechStreamRecoveringSession> weak,
                                           std::shared_ptr<Handle> handle) {
    auto session = weak.lock();
    if (!session || handle->cancelled()) co_return;
    co_await session->openAttempt();
  }

  static platform::Task<void> attemptDeadline(platform::Scheduler& scheduler,
                                              std::weak_ptr<SpeechStreamRecoveringSession> weak,
                                              std::shared_ptr<Handle> handle, platform::Duration timeout,
                                              uint64_t generation) {
    const auto token = handle->token();
    const auto slept = co_await platform::sleepFor(scheduler, timeout, token, platform::TimerClock::continuous);
    if (slept == platform::SleepResult::cancelled || token.isCancelled()) co_return;
    auto session = weak.lock();
    // The deadline only limits catching up. Once a partial or the final text has cleared
    // isRecoveryPending_, the attempt may run on for as long as the dictation lasts.
    if (!session || session->cancelled_ || session->failure_ || session->generation_ != generation ||
        !session->isRecoveryPending_)
      co_return;
    // Goes straight to exhaust() and not through attemptFailed(), so a replay that is too slow
    // uses up no retry and starts no further automatic one.
    session->exhaust(SpeechStreamSessionError::finalizationTimedOut());
  }

  static int64_t providerProgress(const SpeechStreamRecoveringSession& session) {
    if (!session.attempt_) return 0;
    return session.attempt_->audioSenderState()->snapshot().latestProviderProcessedMilliseconds;
  }

  // A manual retry ends only after 30 s in which the provider processed no
  // further audio (and the transcript did not grow, which re-arms it).
  static platform::Task<void> manualInactivity(platform::Scheduler& scheduler,
                                               std::weak_ptr<SpeechStreamRecoveringSession> weak,
                                               std::shared_ptr<Handle> handle) {
    const auto token = handle->token();
    int64_t before = 0;
    {
      // The inner scope releases the strong reference before the sleep; otherwise the timer would
      // hold the session for the whole limit.
      auto session = weak.lock();
      if (!session) co_return;
      before = providerProgress(*session);
    }
    const auto slept =
        co_await platform::sleepFor(scheduler, kManualRetryInactivityLimit, token, platform::TimerClock::continuous);
    if (slept == platform::SleepResult::cancelled || token.isCancelled()) co_return;
    auto session = weak.lock();
    if (!session || !session->manualRetry_ || session->cancelled_) co_return;
    // Compares with the reading taken when the timer was armed. From 4000 ms to 9000 ms is
    // progress and starts a new wait; 4000 ms again ends the retry. Without an attempt there is no
    // progress to report, so the retry ends as well.
    if (session->attempt_ && providerProgress(*session) > before) {
      session->armManualInactivityDeadline();
    } else {
      session->exhaust(SpeechStreamSessionError::finalizationTimedOut());
    }
  }
};

// ---------------------------------------------------------------------------
// Construction

std::shared_ptr<SpeechStreamRecoveringSession> SpeechStreamRecoveringSession::make(
    std::shared_ptr<SpeechStreamAudioInput> sourceInput, uint64_t sessionID,
    std::shared_ptr<SpeechStreamRecoveryJournal> journal, int maximumRetries, platform::Duration attemptTimeout,
    std::string restoredPrefix, Factory factory, Callbacks callbacks, platform::Scheduler& scheduler,
    platform::TaskRunner& mainThread) {
  RZ_ASSERT_MAIN_THREAD();
  std::shared_ptr<SpeechStreamRecoveringSession> session(
      new SpeechStreamRecoveringSession(std::move(sourceInput), sessionID, std::move(journal), maximumRetries,
                                        attemptTimeout, std::move(restoredPrefix), std::move(factory),
                                        std::move(callbacks), scheduler, mainThread));
  // Cannot move into the constructor: weak_from_this() yields an empty pointer until a shared_ptr
  // owns the object, and the relay could then never report a full journal.
  session->startRelay();
  return session;
}

// restoredPrefix is copied into completed_ and then moved into visible_. Members are initialised
// in the order of their declaration, so completed_ must stay declared ahead of visible_, or it
// would copy a string already moved from.
SpeechStreamRecoveringSession::SpeechStreamRecoveringSession(std::shared_ptr<SpeechStreamAudioInput> sourceInput,
                                                             uint64_t sessionID,
                                                             std::shared_ptr<SpeechStreamRecoveryJournal> journal,
                                                             int maximumRetries, platform::Duration attemptTimeout,
                                                             std::string restoredPrefix, Factory factory,
                                                             Callbacks callbacks, platform::Scheduler& scheduler,
                                                             platform::TaskRunner& mainThread)
    : sessionID_(sessionID),
      scheduler_(scheduler),
      mainThread_(mainThread),
      sourceInput_(std::move(sourceInput)),
      journal_(std::move(journal)),
      factory_(std::move(factory)),
      callbacks_(std::move(callbacks)),
      maximumRetries_(maximumRetries),
      attemptTimeout_(attemptTimeout),
      completed_(restoredPrefix),
      visible_(std::move(restoredPrefix)) {}

SpeechStreamRecoveringSession::~SpeechStreamRecoveringSession() = default;

void SpeechStreamRecoveringSession::startRelay() {
  relay_ = std::make_shared<TaskHandle>();
  // On the queue that yields the frames, so a frame is journaled after the
  // task that yielded it, not by waking another pool thread. A relay never
  // blocks (it awaits its stream), so relays and the capture interleave.
  platform::spawnOn(platform::executorOf(speechStreamCaptureQueue()),
                    Internals::relay(sourceInput_->stream(), journal_, weak_from_this(), relay_, mainThread_));
}

std::string SpeechStreamRecoveringSession::prefix() const {
  return "[PrimarySpeechRecovery] session=" + std::to_string(sessionID_) + " phase=";
}

// The gate for everything an attempt reports. Each attempt's callbacks carry the generation they
// were created with, so raising generation_ is enough to silence them, even if the attempt is
// still winding down.
bool SpeechStreamRecoveringSession::acceptsEventsOf(uint64_t generation) const {
  return !cancelled_ && !failure_ && generation_ == generation;
}

// attempt_ is emptied before cancel() runs, so code reached from the cancellation already sees no
// current attempt. finish() reads an empty attempt_ as a reconnect in progress.
void SpeechStreamRecoveringSession::dropAttempt() {
  if (auto attempt = std::exchange(attempt_, nullptr)) attempt->cancel();
}

// Covers the deadline and the pending reopen. Call it before storing a new handle: a replaced
// handle can no longer be cancelled from here, and its task would run on.
void SpeechStreamRecoveringSession::cancelTimers() {
  if (timeoutTask_) timeoutTask_->cancel();
  if (repairTask_) repairTask_->cancel();
}

// ---------------------------------------------------------------------------
// Attempts

platform::Task<void> SpeechStreamRecoveringSession::openAttempt() {
  RZ_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  if (cancelled_ || failure_) co_return;
  // Taking a new number at the start disowns whatever attempt came before. The local copy g
  // identifies this attempt in its callbacks and after the await below.
  const uint64_t g = ++generation_;
  // Frozen for the whole attempt. The replay covers speech that is already committed, so this
  // attempt's texts must begin with these words, while completed_ may grow as its checkpoints
  // arrive.
  attemptPrefix_ = completed_;
  replayProgressWords_ = 0;

  auto replay = journal_->attach();
  std::shared_ptr<SpeechStreamAudioInput> input;
  try {
    SpeechStreamAudioInput::Options options;
    options.canonicalStream = replay.stream;
    options.initialCanonicalBytes = replay.initialBytes;
    // Captures the journal itself and not the session, so the input can ask for the byte count
    // without keeping the session alive.
    options.canonicalByteCount = [journal = journal_] { return journal->replayableByteCount(); };
    input = std::make_shared<SpeechStreamAudioInput>(SpeechStreamAudioInput::outputFormat(),
                                                     [](const SpeechStreamSessionError&) {}, std::move(options));
  } catch (const SpeechStreamSessionError&) {
    attemptFailed(SpeechStreamSessionError::audioFormatUnavailable(), g);
    co_return;
  }

  // The session owns the attempt and the attempt is given these callbacks; strong references in
  // them could form a cycle that is never released.
  const std::weak_ptr<SpeechStreamRecoveringSession> weak = self;
  SpeechStreamRealtimeSession::Callbacks callbacks;
  callbacks.onPartial = [weak, g](const std::string& text) {
    if (auto session = weak.lock()) session->receivePartial(text, g);
  };
  callbacks.onCheckpoint = [weak, g](const SpeechStreamTurnCheckpoint& checkpoint) {
    if (auto session = weak.lock()) session->receiveCheckpoint(checkpoint, g);
  };
  callbacks.onObservation = [weak, g](const SpeechStreamTranscriptObservation& observation) {
    if (auto session = weak.lock()) session->receiveObservation(observation, g);
  };
  callbacks.onFailure = [weak, g](const SpeechStreamSessionError& error) {
    if (auto session = weak.lock()) session->attemptFailed(error, g);
  };

  std::shared_ptr<SpeechStreamRealtimeSession> made;
  std::optional<SpeechStreamSessionError> error;
  bool startCancelled = false;
  try {
    made = co_await factory_(input, std::move(callbacks));
    if (!made) error = SpeechStreamSessionError::provider();
  } catch (const CancellationError&) {
    startCancelled = true;
  } catch (const SpeechStreamSessionError& thrown) {
    error = thrown;
  } catch (const platform::NativeErrorException& thrown) {
    // Only URL loading errors keep their domain and code. Any other native error is reported as a
    // general provider failure.
    error = thrown.error().domain == "NSURLErrorDomain"
                ? SpeechStreamSessionError::transportFailed("NSURLErrorDomain", thrown.error().code)
                : SpeechStreamSessionError::provider();
  } catch (...) {
    error = SpeechStreamSessionError::provider();
  }
  if (startCancelled) co_return;
  if (error) {
    attemptFailed(*error, g);
    co_return;
  }
  // While the factory was awaited, the session may have been cancelled, exhausted or moved to
  // another attempt, or this attempt may have failed through onFailure. The new connection then
  // has no owner, so it is cancelled here and not stored.
  if (cancelled_ || failure_ || generation_ != g) {
    made->cancel();
    co_return;
  }
  attempt_ = std::move(made);
  if (isRecoveryPending_) {
    Diagnostics::shared().record(prefix() + "replay_started generation=" + std::to_string(g) + " bytes=" + std::to_string(replay.initialBytes) +
        " cursor=recording_origin");
    // The automatic deadline starts only now, so the time spent connecting does not count against
    // attemptTimeout_. A manual retry already has a timer running and gets a fresh one.
    if (timeoutTask_) timeoutTask_->cancel();
    if (manualRetry_) {
      armManualInactivityDeadline();
    } else {
      startAttemptDeadline(g);
    }
  }
}

void SpeechStreamRecoveringSession::receiveObservation(const SpeechStreamTranscriptObservation& observation,
                                                       uint64_t generation) {
  // During a replay the provider hears old audio again, so its observations would repeat what the
  // owner has already received.
  if (!acceptsEventsOf(generation) || isRecoveryPending_) return;
  if (callbacks_.onObservation) callbacks_.onObservation(observation);
}

void SpeechStreamRecoveringSession::receivePartial(const std::string& text, uint64_t g) {
  RZ_ASSERT_MAIN_THREAD();
  if (!acceptsEventsOf(g)) return;
  // Measured on the raw text, before merging, because a replay can be advancing well before its
  // text fits the prefix. Only a new highest word count re-arms the timer: after 8 words, a
  // revision to 6 and back to 8 does not.
  if (manualRetry_) {
    const std::size_t words = wordCount(text);
    if (words > replayProgressWords_) {
      replayProgressWords_ = words;
      armManualInactivityDeadline();
    }
  }
  const auto merged = merge(text, attemptPrefix_);
  if (!merged) return;
  if (isRecoveryPending_) {
    // Nothing is shown until the replay has gone past what was on screen.
    if (wordCount(*merged) <= recoveryBaselineWords_) return;
    isRecoveryPending_ = false;
    if (timeoutTask_) timeoutTask_->cancel();
    if (callbacks_.onRecovery) callbacks_.onRecovery(false);
    Diagnostics::shared().record(prefix() + "continuity_restored generation=" + std::to_string(g) + " prefixCorroborated=true newWords=true");
    // The owner's onRecovery handler may have cancelled or restarted the session, in which case
    // this text is no longer current.
    if (!acceptsEventsOf(g)) return;
  }
  if (*merged == visible_) return;
  visible_ = *merged;
  if (manualRetry_) armManualInactivityDeadline();
  if (callbacks_.onPartial) callbacks_.onPartial(visible_);
  // A checkpoint that arrived during the replay is delivered only after the partial, so the owner
  // sees the text before part of it is committed. The slot is emptied first, so the checkpoint is
  // handled once.
  if (pendingCheckpoint_ && acceptsEventsOf(g)) {
    const auto held = *std::exchange(pendingCheckpoint_, std::nullopt);
    receiveCheckpoint(held, g);
  }
}

void SpeechStreamRecoveringSession::receiveCheckpoint(const SpeechStreamTurnCheckpoint& checkpoint, uint64_t g) {
  RZ_ASSERT_MAIN_THREAD();
  if (!acceptsEventsOf(g)) return;
  if (isRecoveryPending_) {
    // Only the latest one is kept; a newer checkpoint replaces an older one that is still held.
    pendingCheckpoint_ = checkpoint;
    return;
  }
  // Merged twice: first against the text committed when the attempt began, then against
  // completed_, which may have grown since. A checkpoint that contradicts either is dropped, so
  // committed words are not rewritten.
  const auto ofAttempt = merge(checkpoint.reviewableCompletedTranscript, attemptPrefix_);
  if (!ofAttempt) return;
  const auto merged = merge(*ofAttempt, completed_);
  if (!merged) return;
  // A checkpoint with no new text still matters when it reports that the last pending turns are
  // done. It is then published with an empty tail.
  const bool turnsCleared = *merged == completed_ && lastCheckpointHadPendingTurns_ && !checkpoint.hasPendingTurns;
  const std::size_t committedCharacters = platform::characterCount(completed_);
  // With "send it" committed (7 characters), a merged "send it now" (11) passes and gives the tail
  // "now" after trimming. A repeated or shorter text stops here.
  if (committedCharacters >= platform::characterCount(*merged) && !turnsCleared) return;
  const std::string tail =
      platform::trimmingWhitespaceAndNewlines(droppingCharacters(*merged, committedCharacters));
  if (tail.empty() && !turnsCleared) return;

  lastCheckpointHadPendingTurns_ = checkpoint.hasPendingTurns;
  completed_ = *merged;
  // Stores the whole committed text, not just the tail, and queues it before the owner is told.
  if (const auto& durable = journal_->durable()) {
    durable->enqueue(DurableDictationJournal::checkpointText, std::vector<uint8_t>(completed_.begin(), completed_.end()));
  }
  ++checkpointID_;
  // The attempt counts audio from the replay start; the owner counts from
  // the recording origin. The provider's number is unbounded, hence saturated.
  std::optional<int64_t> audioTime = checkpoint.audioProcessedMilliseconds;
  // Shifts the attempt's time by the start of the replay, at 48 bytes per millisecond. A replay
  // starting at byte 96000 adds 2000 ms, so 1500 ms becomes 3500 ms.
  if (audioTime) audioTime = saturatingAdd(*audioTime, journal_->replayStart() / 48);
  SpeechStreamTurnCheckpoint published;
  // Numbered by the session and not by the provider, so the IDs keep rising when a reconnect
  // brings a new provider session.
  published.turnID = checkpointID_;
  published.transcript = tail;
  published.reviewableCompletedTranscript = completed_;
  published.audioProcessedMilliseconds = audioTime;
  published.hasPendingTurns = checkpoint.hasPendingTurns;
  if (callbacks_.onCheckpoint) callbacks_.onCheckpoint(published);
}

void SpeechStreamRecoveringSession::attemptFailed(const SpeechStreamSessionError& error, uint64_t g) {
  RZ_ASSERT_MAIN_THREAD();
  if (!acceptsEventsOf(g)) return;
  // Raised before the attempt is dropped, so anything it still reports while being cancelled is
  // ignored and the same failure is not counted twice.
  generation_ = g + 1;
  pendingCheckpoint_.reset();
  if (timeoutTask_) timeoutTask_->cancel();
  dropAttempt();
  journal_->closeReplay();

  // With maximumRetries_ at 2, the first two retryable failures reconnect and the third ends in
  // exhaust(). A successful recovery does not reset the count; a manual retry, an edit reconnect
  // or a new branch does. During a manual retry the first failure is final.
  if (!manualRetry_ && error.mayBeRetried() && retries_ < maximumRetries_) {
    ++retries_;
    isRecoveryPending_ = true;
    // Taken from what is on screen now; the next replay has to exceed this many words before its
    // text is shown.
    recoveryBaselineWords_ = wordCount(visible_);
    if (callbacks_.onRecovery) callbacks_.onRecovery(true);
    Diagnostics::shared().record(prefix() + "reconnecting attempt=" + std::to_string(retries_) + " category=" + error.diagnosticCategory() +
        " retainedBytes=" + std::to_string(journal_->byteCount()) + " capturePreserved=true");
    if (repairTask_) repairTask_->cancel();
    repairTask_ = std::make_shared<TaskHandle>();
    platform::spawnOnMain(Internals::reconnect(scheduler_, weak_from_this(), repairTask_, generation_));
    return;
  }
  exhaust(error);
}

// Ends automatic recovery but keeps the journal, so retryRetainedAudio() can still use the audio.
// The first failure wins: later calls return at once, and finish() throws the stored error on its
// next round.
void SpeechStreamRecoveringSession::exhaust(const SpeechStreamSessionError& error) {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || failure_) return;
  failure_ = error;
  ++generation_;
  cancelTimers();
  dropAttempt();
  journal_->closeReplay();
  isRecoveryPending_ = true;
  Diagnostics::shared().record(prefix() + "retry_available category=" + error.diagnosticCategory() +
      " retainedBytes=" + std::to_string(journal_->byteCount()) + " audioDiscarded=false");
  if (callbacks_.onFailure) callbacks_.onFailure(error);
}

void SpeechStreamRecoveringSession::startAttemptDeadline(uint64_t generation) {
  if (timeoutTask_) timeoutTask_->cancel();
  timeoutTask_ = std::make_shared<TaskHandle>();
  platform::spawnOnMain(Internals::attemptDeadline(scheduler_, weak_from_this(), timeoutTask_, attemptTimeout_, generation));
}

// Passes no generation, unlike the automatic deadline, so an outdated timer is stopped by
// cancelling its handle here or in cancelTimers().
void SpeechStreamRecoveringSession::armManualInactivityDeadline() {
  if (timeoutTask_) timeoutTask_->cancel();
  timeoutTask_ = std::make_shared<TaskHandle>();
  platform::spawnOnMain(Internals::manualInactivity(scheduler_, weak_from_this(), timeoutTask_));
}

// ---------------------------------------------------------------------------
// Finishing and cancelling

platform::Task<std::string> SpeechStreamRecoveringSession::finish() { return finish(platform::CancellationToken()); }

platform::Task<std::string> SpeechStreamRecoveringSession::finish(platform::CancellationToken cancel) {
  RZ_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  if (cancel.isCancelled()) throw CancellationError();
  // From here on reconnectForPendingEdits() and startAudioBranchAfterUserEdit() do nothing, so an
  // edit cannot replace the attempt whose final text is awaited.
  finishing_ = true;
  sourceInput_->finish();
  // Every frame is then journaled and the journal ended, so the current
  // attempt's audio ends after the last frame.
  if (relay_) co_await waitUntilDone(relay_);

  for (;;) {
    if (cancelled_ || cancel.isCancelled()) throw CancellationError();
    if (failure_) throw *failure_;
    if (!attempt_) {
      // A reconnect is under way.
      co_await platform::sleepFor(scheduler_, kFinishPollInterval, cancel, platform::TimerClock::continuous);
      continue;
    }
    // Remembered so that, after the await, the outcome can be matched to the attempt it came from.
    // The local shared pointer keeps that attempt alive even if dropAttempt() releases it
    // meanwhile.
    const uint64_t h = generation_;
    auto attempt = attempt_;
    std::optional<std::string> text;
    std::exception_ptr thrown;
    try {
      text = co_await attempt->finish();
    } catch (...) {
      thrown = std::current_exception();
    }
    if (text) {
      // The caller that gave up gets no transcript, and the session keeps
      // it for a later call: nothing is published on its behalf.
      if (cancel.isCancelled()) throw CancellationError();
      // An outcome of a superseded attempt is not the recording's.
      if (cancelled_ || failure_ || generation_ != h) continue;
      const auto merged = merge(*text, attemptPrefix_);
      // The final text does not continue the text committed before this attempt. Returning it
      // would contradict what the owner has already accepted, so the session fails and leaves the
      // audio for a manual retry.
      if (!merged) {
        exhaust(SpeechStreamSessionError::missingSpeechComplete());
        throw SpeechStreamSessionError::missingSpeechComplete();
      }
      visible_ = *merged;
      // Cleared before the held checkpoint is passed on; receiveCheckpoint() would otherwise put
      // it straight back into the pending slot.
      isRecoveryPending_ = false;
      if (timeoutTask_) timeoutTask_->cancel();
      if (callbacks_.onPartial) callbacks_.onPartial(visible_);
      if (pendingCheckpoint_) {
        const auto held = *std::exchange(pendingCheckpoint_, std::nullopt);
        receiveCheckpoint(held, h);
      }
      if (callbacks_.onRecovery) callbacks_.onRecovery(false);
      co_return *merged;
    }
    // A cancellation is not a provider failure: it goes to the caller and uses up no retry.
    if (platform::CaughtError(thrown).isCancellation()) std::rethrow_exception(thrown);
    if (cancel.isCancelled()) throw CancellationError();
    // If onFailure has already reported this failure, the generation has moved on and it is not
    // charged again. Otherwise attemptFailed() either schedules a reconnect, which the loop then
    // polls for, or sets failure_, which the next round throws.
    if (generation_ == h && !failure_) {
      attemptFailed(speechStreamErrorOf(thrown, SpeechStreamSessionError::Kind::provider), h);
    }
  }
}

void SpeechStreamRecoveringSession::cancel() {
  RZ_ASSERT_MAIN_THREAD();
  cancelled_ = true;
  ++generation_;
  sourceInput_->cancel();
  // After a handover to feedback the relay must be able to write its remaining frames and the
  // journal belongs to the receiver as well, so neither is touched.
  if (!recordingTransferredToFeedback_ && relay_) relay_->cancel();
  cancelTimers();
  // The attempt stays in `attempt_`: a cancelled session accepts nothing more.
  if (attempt_) attempt_->cancel();
  if (!recordingTransferredToFeedback_) journal_->discard();
}

// ---------------------------------------------------------------------------
// Retained audio

bool SpeechStreamRecoveringSession::hasRetainedAudioForRetry() const {
  // Audio held only in memory has no age limit. With a durable journal the age must be strictly
  // below kRetainedAudioLifetime, so a recording exactly that old is refused.
  if (cancelled_ || journal_->byteCount() < 1) return false;
  const auto& durable = journal_->durable();
  if (!durable) return true;
  return scheduler_.clock().wallNow() - durable->created() < kRetainedAudioLifetime;
}

double SpeechStreamRecoveringSession::retainedAudioSeconds() const {
  return static_cast<double>(journal_->byteCount()) / static_cast<double>(SpeechStreamAudioInput::kBytesPerSecond);
}

platform::Task<std::string> SpeechStreamRecoveringSession::retryRetainedAudio() {
  RZ_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  // Both checks come before any state changes, so a refused retry leaves the session as it was.
  if (!hasRetainedAudioForRetry()) throw SpeechStreamSessionError::provider();
  // The journal does not hold the whole recording.
  if (coverageLost_) throw SpeechStreamSessionError::audioBackpressure();
  ++generation_;
  cancelTimers();
  dropAttempt();
  journal_->closeReplay();
  pendingCheckpoint_.reset();
  failure_.reset();
  // Stays set for the rest of the session: later failures are not retried automatically, and the
  // inactivity timer takes the place of the fixed deadline.
  manualRetry_ = true;
  retries_ = 0;
  isRecoveryPending_ = true;
  recoveryBaselineWords_ = wordCount(visible_);
  // Armed before connecting, so a connection that never completes is limited too.
  armManualInactivityDeadline();
  co_await openAttempt();
  // An error in openAttempt() is not thrown there but stored in failure_; finish() throws it to
  // the caller.
  co_return co_await finish();
}

void SpeechStreamRecoveringSession::interruptRetainedRecovery() {
  RZ_ASSERT_MAIN_THREAD();
  ++generation_;
  // Set quietly: no log and no onFailure, the audio stays for a later retry.
  failure_ = SpeechStreamSessionError::finalizationTimedOut();
  cancelTimers();
  dropAttempt();
  journal_->closeReplay();
  isRecoveryPending_ = true;
}

// Replaces the connection while keeping the committed and visible text, so the new attempt still
// has to match what was committed. It starts without the reconnect delay and with a full retry
// budget.
void SpeechStreamRecoveringSession::reconnectForPendingEdits() {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || finishing_ || failure_) return;
  ++generation_;
  cancelTimers();
  dropAttempt();
  failure_.reset();
  retries_ = 0;
  isRecoveryPending_ = true;
  repairTask_ = std::make_shared<TaskHandle>();
  platform::spawnOnMain(Internals::freshAttempt(weak_from_this(), repairTask_));
}

void SpeechStreamRecoveringSession::startAudioBranchAfterUserEdit(int64_t byteOffset) {
  RZ_ASSERT_MAIN_THREAD();
  if (cancelled_ || finishing_ || failure_) return;
  // A branch point never moves back, nor lies beyond the captured audio.
  if (journal_->replayStart() > byteOffset) return;
  if (sourceInput_->canonicalBytesAvailable() < byteOffset) return;
  ++generation_;
  cancelTimers();
  dropAttempt();
  journal_->startBranch(byteOffset);
  // Later attempts replay only from the branch point, so their text no longer begins with the
  // earlier words. Keeping the old prefix would make merge() reject it.
  completed_.clear();
  visible_.clear();
  attemptPrefix_.clear();
  pendingCheckpoint_.reset();
  failure_.reset();
  retries_ = 0;
  // Nothing from the new branch is on screen yet, so its first partial may be shown at once and no
  // catch-up deadline applies.
  isRecoveryPending_ = false;
  repairTask_ = std::make_shared<TaskHandle>();
  platform::spawnOnMain(Internals::freshAttempt(weak_from_this(), repairTask_));
}

void SpeechStreamRecoveringSession::preserveAcceptedTranscript(const std::string& raw, const std::string& text) {
  if (const auto& durable = journal_->durable()) durable->enqueueAccepted(raw, text, std::nullopt);
}

void SpeechStreamRecoveringSession::preserveServerCheckpoint(const ServerDictationCheckpoint& checkpoint) {
  const auto& durable = journal_->durable();
  if (!durable) return;
  std::optional<std::string> encoded;
  try {
    encoded = encodeDraft(checkpoint);
  } catch (const DraftEncodingError&) {
    // A checkpoint that cannot be written as JSON must not cost the accepted
    // text it carries: that is kept without the checkpoint.
  }
  // encoded is empty when encoding failed; the accepted texts are queued either way.
  durable->enqueueAccepted(checkpoint.accepted.raw, checkpoint.accepted.text, encoded);
}

void SpeechStreamRecoveringSession::markApplicationClosing() {
  if (const auto& durable = journal_->durable()) durable->markApplicationClosing(scheduler_.clock().wallNow());
}

platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>> SpeechStreamRecoveringSession::detachRecordingForFeedback() {
  RZ_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  // The recording is handed over once; a second call gets null.
  if (recordingTransferredToFeedback_) co_return nullptr;
  // These flags are set before the first await, so a cancel() that arrives during the waits below
  // does not discard the journal.
  recordingTransferredToFeedback_ = true;
  finishing_ = true;
  cancelled_ = true;
  ++generation_;
  // finish() and not cancel(), so frames already captured still pass through the relay into the
  // journal that is handed over.
  sourceInput_->finish();
  cancelTimers();
  dropAttempt();
  journal_->closeReplay();
  if (auto relay = std::exchange(relay_, nullptr)) co_await waitUntilDone(relay);
  journal_->markEnded();
  journal_->closeReplay();
  if (const auto durable = journal_->durable()) {
    // Shared because the archive callback writes the result after this block has suspended. The
    // result is only logged: the caller receives the journal even when archiving failed.
    auto written = std::make_shared<bool>(false);
    std::function<void(std::function<void()>)> begin = [durable, written](std::function<void()> resume) {
      durable->enqueueFeedbackArchive([written, resume = std::move(resume)](bool ok) {
        *written = ok;
        resume();
      });
    };
    co_await platform::awaitCallback(begin);
    Diagnostics::shared().record(prefix() + "feedback_archive_disposition durableArchived=" + (*written ? "true" : "false"));
  }
  pendingCheckpoint_.reset();
  isRecoveryPending_ = false;
  Diagnostics::shared().record(prefix() + "feedback_recording_detached retainedBytes=" + std::to_string(journal_->byteCount()) +
      " socketClosed=true audioDiscarded=false");
  co_return journal_;
}

}  // namespace rz
