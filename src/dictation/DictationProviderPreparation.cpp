/*
 * Starts provider work ahead of a dictation and holds the result until a start takes it, it
 * expires or it is cancelled. The speech, Apple and alternate lanes each have one request slot and
 * a generation number; speech and Apple also keep a finished object. A prepare call raises the
 * generation, fills the slot and calls the host; the result handler compares that generation
 * before it stores or drops the result, and a take empties the lane and raises the number again.
 * The lanes share preparationState_, release_ and the gesture table. Nothing here locks: timers
 * and waiters are sent to the main thread.
 */
#include "dictation/DictationProviderPreparation.h"

#include <algorithm>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/caught_error.h"
#include "platform/cancellation_error.h"
#include "platform/clock.h"
#include "platform/native_error.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamProtocol.h"

namespace rz {

// One request of a lane. A cancelled request keeps running in its factory
// (factories take no cancellation); its result is then stale. Whoever waits
// for it (a take) is resumed once it ended or was cancelled.
struct DictationProviderPreparation::Request {
  explicit Request(platform::TaskRunner& mainThread) : mainThread(mainThread) {}
  platform::TaskRunner& mainThread;
  // Tells the result handlers that the result is no longer wanted, even if it arrives in good
  // order.
  bool cancelled = false;
  // Makes end() act once: a cancelled request is ended at once, and the factory's late result then
  // ends it a second time without effect.
  bool ended = false;
  std::vector<std::function<void()>> waiters;

  void whenEnded(std::function<void()> waiter) {
    if (ended) {
      // Posted even when the request has already ended, so a waiter does not run inside the call
      // that registered it.
      mainThread.post(std::move(waiter));
      return;
    }
    waiters.push_back(std::move(waiter));
  }
  void end() {
    if (ended) return;
    ended = true;
    // Never inline: the lane operation that ended the request is still on
    // the stack.
    for (auto& waiter : waiters) mainThread.post(std::move(waiter));
    waiters.clear();
  }
  void cancel() {
    cancelled = true;
    // Waiters are released now instead of when the factory finishes. Lane owners raise the
    // generation when they cancel, so a waiting take wakes to a changed number and reports a miss.
    end();
  }
};

namespace {

// Fixed log suffixes with a leading space, so they can be appended straight to a finished field.
// Nothing is measured here.
const std::string kUntouched = " microphoneStarted=false audioChunks=0";
const std::string kAppleUntouched =
    " microphoneStarted=false providerConnection=false audioUpload=false appleAssetDownload=possible";

std::string boolText(bool value) { return value ? "true" : "false"; }
std::string number(uint64_t value) { return std::to_string(value); }

// A difference of seconds as whole milliseconds, truncated toward zero.
// Rounded to the microsecond first: clock readings in seconds carry binary
// noise that would otherwise turn 4.000 s into 3999 ms.
int64_t milliseconds(double seconds) { return std::llround(seconds * 1e6) / 1000; }

std::string describe(const std::exception_ptr& error) { return platform::CaughtError(error).message("unknown error"); }

std::string speechStreamCategory(const std::exception_ptr& error) {
  const platform::CaughtError caught(error);
  const auto* thrown = caught.as<SpeechStreamSessionError>();
  // An error of another type has no category of its own and is logged as transport.
  return thrown ? thrown->diagnosticCategory() : "transport";
}

void record(const std::string& message, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(message, level);
}

// A factory's completion may arrive at most once; a second call is ignored.
template <typename Handler>
auto once(Handler handler) {
  // The flag is shared because the handler gets copied: one copy goes to the factory, another
  // stays with the caller's catch block. If a factory completes and then throws, the catch block's
  // call finds the flag set and the first outcome stands.
  auto called = std::make_shared<bool>(false);
  return [called, handler = std::move(handler)](auto&&... arguments) mutable {
    if (*called) return;
    *called = true;
    handler(std::forward<decltype(arguments)>(arguments)...);
  };
}

}  // namespace

std::shared_ptr<DictationProviderPreparation> DictationProviderPreparation::make(Host host,
                                                                               platform::Scheduler& scheduler,
                                                                               platform::TaskRunner& mainThread) {
  // The object has to live in a shared_ptr, since completions and timers reach it through
  // weak_from_this.
  return std::shared_ptr<DictationProviderPreparation>(
      new DictationProviderPreparation(std::move(host), scheduler, mainThread));
}

DictationProviderPreparation::DictationProviderPreparation(Host host, platform::Scheduler& scheduler,
                                                           platform::TaskRunner& mainThread)
    : host_(std::move(host)), scheduler_(scheduler), clock_(scheduler.clock()), mainThread_(mainThread) {
  // These four callbacks may be left empty by the host and get defaults that answer no or do
  // nothing, so later code calls them without a check. The account token and the two factories get
  // no default.
  if (!host_.appleSpeechAvailable) host_.appleSpeechAvailable = [] { return false; };
  if (!host_.releaseFirstTapMicrophone) host_.releaseFirstTapMicrophone = [](const std::string&) { return false; };
  if (!host_.scheduleFirstTapMicrophoneRelease) host_.scheduleFirstTapMicrophoneRelease = [](const std::string&, int64_t) {};
  if (!host_.firstTapMicrophonePrepared) host_.firstTapMicrophonePrepared = [] { return false; };
}

DictationProviderPreparation::~DictationProviderPreparation() {
  speechIdle_.cancel();
  appleIdle_.cancel();
  if (release_) release_->cancel();
  for (auto* lane : {&speech_, &apple_, &alternate_}) {
    // The factories keep running after this. Their completions hold the object weakly, and a late
    // speech connection is cancelled by the completion itself.
    if (lane->task) lane->task->cancelled = true;
  }
  // A connection held open for a start that can no longer come.
  if (preparedSpeechStream_) {
    if (auto preparation = SpeechStreamConnectionPreparation::fromOpaque(preparedSpeechStream_->preparation))
      preparation->cancel("Dictation controller released");
  }
}

platform::TimerHandle DictationProviderPreparation::scheduleOnMain(platform::Duration delay, std::function<void()> task) {
  return scheduler_.schedule(delay, mainThread_, std::move(task), platform::TimerClock::continuous);
}

bool DictationProviderPreparation::usesAppleProvisionalBridge(DevelopmentTranscriptionProvider provider,
                                                              bool appleSpeechAvailable) {
  // The cloud providers named first let Apple speech run beside them when it is available. Apple
  // speech as the main provider needs no bridge to itself. The return after the switch covers a
  // value outside the enumerators.
  switch (provider) {
    case DevelopmentTranscriptionProvider::alternateSpeech:
    case DevelopmentTranscriptionProvider::speechStreamTranscribe: return appleSpeechAvailable;
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer:
    case DevelopmentTranscriptionProvider::retiredSpeechV2Realtime: return false;
  }
  return false;
}

bool DictationProviderPreparation::appleSpeechWanted(bool available) const {
  // The Apple provider counts as wanting its analyzer whatever the argument says, so the cursor
  // path tests availability separately.
  return host_.provider == DevelopmentTranscriptionProvider::appleSpeechAnalyzer ||
         usesAppleProvisionalBridge(host_.provider, available);
}

void DictationProviderPreparation::cancelSpeechStreamObject(const std::shared_ptr<void>& preparation,
                                                            const std::string& reason) {
  // Only a connection preparation holds something open; any other object
  // the factory made is simply let go.
  if (auto connection = SpeechStreamConnectionPreparation::fromOpaque(preparation)) connection->cancel(reason);
}

void DictationProviderPreparation::cancelPendingRelease() {
  if (!release_) return;
  release_->cancel();
  // Emptying the optional matters as much as cancelling the timer, because has_value() is read
  // elsewhere as the sign that a release is pending.
  release_.reset();
}

// ---- Likely start

void DictationProviderPreparation::prepareForLikelyStart() {
  // Once a start is under way the lanes belong to it, and a hint that one is likely comes too late
  // to begin new work.
  if (state() != State::idle) return;
  switch (host_.provider) {
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer: prepareAppleSpeechAnalyzerForLikelyStart(); break;
    case DevelopmentTranscriptionProvider::speechStreamTranscribe:
    case DevelopmentTranscriptionProvider::retiredSpeechV2Realtime:
      prepareSpeechStreamForLikelyStart();
      if (host_.appleSpeechAvailable()) prepareAppleSpeechAnalyzerForLikelyStart();
      break;
    case DevelopmentTranscriptionProvider::alternateSpeech:
      if (usesAppleProvisionalBridge(host_.provider, host_.appleSpeechAvailable()))
        prepareAppleSpeechAnalyzerForLikelyStart();
      prepareAlternateForLikelyStart();
      break;
  }
}

void DictationProviderPreparation::prepareAlternateForLikelyStart() {
  // A request that is still running is kept, so repeated hints do not ask for several tokens.
  if (alternate_.task) return;
  preparationState_ = PreparationState::connecting;
  const uint64_t generation = ++alternate_.generation;
  auto request = std::make_shared<Request>(mainThread_);
  // The slot is filled before the host is called, because the completion may run inside that call.
  // Filled afterwards, it would hold a request that has already ended and block later
  // preparations.
  alternate_.task = request;
  std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
  auto completion = once([weakSelf, generation, request](std::optional<std::string> token, std::exception_ptr error) {
    if (auto self = weakSelf.lock()) self->alternateTokenResult(generation, request, std::move(token), error);
  });
  try {
    host_.accessToken(kAccessTokenMinimumValiditySeconds, completion);
  } catch (...) {
    // A throwing host is treated as a failed request; otherwise the slot would stay taken and the
    // state would remain connecting.
    completion(std::nullopt, std::current_exception());
  }
}

void DictationProviderPreparation::alternateTokenResult(uint64_t generation, const std::shared_ptr<Request>& request,
                                                        std::optional<std::string> token, std::exception_ptr error) {
  const bool current = generation == alternate_.generation;
  if (error || !token) {
    // A completion with neither token nor error is turned into an error, so that one branch
    // handles both.
    if (!error) error = std::make_exception_ptr(std::runtime_error("no account session token"));
    if (current) {
      preparationState_ = PreparationState::idle;
      record("[DictationPrewarm] skipped beta credential unavailable error=" + describe(error),
             DiagnosticLevel::warning);
    } else {
      record("[DictationPrewarm] stale credential failure ignored generation=" + number(generation) +
             " currentGeneration=" + number(alternate_.generation));
    }
  } else if (request->cancelled || state() != State::idle || !current) {
    record("[DictationPrewarm] stale credential result ignored generation=" + number(generation) +
           " currentGeneration=" + number(alternate_.generation));
  } else {
    // The alternate provider's endpoint is not configured in this build, so
    // no connection request can be built from the token.
    preparationState_ = PreparationState::idle;
    record("[DictationPrewarm] request creation failed error=" +
               describe(std::make_exception_ptr(SpeechStreamSessionError::notConfigured())),
           DiagnosticLevel::warning);
  }
  // A stale result must not empty the slot, which by now may belong to a newer request. Its own
  // request is ended in either case, so that waiters go on.
  if (current) alternate_.task.reset();
  request->end();
}

void DictationProviderPreparation::prepareSpeechStreamForLikelyStart() {
  // Done first, so that a connection which failed while it was held is replaced here and not
  // reported as reusable.
  discardClosedSpeechPreparation();
  // Read before the next line clears it; afterwards there would be no way to tell that a dismissal
  // was being undone.
  const bool releaseWasPending = release_.has_value();
  cancelPendingRelease();
  if (preparedSpeechStream_) {
    // Each new hint gives the held connection the full idle time again.
    refreshSpeechPreparationExpiry(preparedSpeechStream_->generation);
    if (releaseWasPending)
      record("[SpeechStream] preparation=" + number(preparedSpeechStream_->generation) + " phase=retained_reused" +
             kUntouched);
    return;
  }
  if (speech_.task) return;
  preparationState_ = PreparationState::connecting;
  const uint64_t generation = ++speech_.generation;
  // The mode is captured with the request and compared again on arrival, since the host's setting
  // may change while the factory works.
  const SpeechStreamMode mode = host_.speechStreamMode;
  const double startedAt = clock_.referenceDateSeconds();
  auto request = std::make_shared<Request>(mainThread_);
  speech_.task = request;
  std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
  auto completion = once([weakSelf, generation, mode, startedAt, request](std::shared_ptr<void> result,
                                                                          std::exception_ptr error) {
    if (auto self = weakSelf.lock()) {
      self->speechStreamResult(generation, mode, startedAt, request, std::move(result), error);
    } else if (auto connection = SpeechStreamConnectionPreparation::fromOpaque(result)) {
      // With the object gone nobody can take the connection, so it is cancelled here to keep it
      // from staying open without an owner.
      connection->cancel("stale Dictation preparation result");
    }
  });
  try {
    host_.speechStreamFactory(generation, mode, completion);
  } catch (...) {
    completion(nullptr, std::current_exception());
  }
}

// Stores the connection only if the world still matches the request: not cancelled, same
// generation, a fitting provider, the same mode and a fitting state. An older generation is logged
// and leaves the lane alone, because the slot may already serve a newer request.
void DictationProviderPreparation::speechStreamResult(uint64_t generation, SpeechStreamMode mode, double startedAt,
                                                      const std::shared_ptr<Request>& request,
                                                      std::shared_ptr<void> result, std::exception_ptr error) {
  // A cancelled request's own cancellation is silent: whoever cancelled it
  // already emptied the lane. A cancellation nobody asked for would leave
  // the lane requested for good, so it counts as a failure.
  if (error && platform::isCancellationError(error) && request->cancelled) {
    request->end();
    return;
  }
  // A factory that reports success without an object is handled as a failure.
  if (!error && !result) error = std::make_exception_ptr(std::runtime_error("no preparation"));
  const bool current = generation == speech_.generation;
  if (error) {
    if (current) {
      speech_.task.reset();
      // The lanes share one state, so a failure here may not report idle while the Apple lane
      // still holds something.
      if (!appleLaneHolds()) preparationState_ = PreparationState::idle;
      record("[SpeechStream] preparation=" + number(generation) +
                 " phase=prewarm_failed category=" + speechStreamCategory(error) + " microphoneStarted=false",
             DiagnosticLevel::warning);
    } else {
      record("[SpeechStream] preparation=" + number(generation) + " phase=stale_prewarm_failure_ignored");
    }
    request->end();
    return;
  }
  const State now = state();
  // A connection is still welcome after a start has begun, because a take may be waiting for this
  // very request.
  const bool stateFits = now == State::idle || now == State::requestingPermission || now == State::recording ||
                         now == State::finishing;
  const bool providerFits = host_.provider == DevelopmentTranscriptionProvider::speechStreamTranscribe ||
                            host_.provider == DevelopmentTranscriptionProvider::retiredSpeechV2Realtime;
  if (!request->cancelled && current && providerFits && mode == host_.speechStreamMode && stateFits) {
    const double preparedAt = clock_.referenceDateSeconds();
    preparedSpeechStream_ = PreparedSpeechStreamConnection{generation, mode, std::move(result), startedAt, preparedAt};
    speech_.task.reset();
    // One usable lane is enough for ready; the Apple lane may still be working.
    preparationState_ = PreparationState::ready;
    record("[SpeechStream] preparation=" + number(generation) + " phase=prewarm_lease_ready durationMilliseconds=" +
           std::to_string(milliseconds(preparedAt - startedAt)) + " mode=" + logName(mode) + kUntouched);
    refreshSpeechPreparationExpiry(generation);
  } else {
    // An unwanted connection is closed explicitly, since dropping the pointer is not relied on to
    // do it.
    cancelSpeechStreamObject(result, "stale Dictation preparation result");
    if (current) {
      speech_.task.reset();
      if (!appleLaneHolds()) preparationState_ = PreparationState::idle;
    }
    record("[SpeechStream] preparation=" + number(generation) +
           " phase=stale_prewarm_result_ignored currentGeneration=" + number(speech_.generation));
  }
  // Comes after the connection is stored, so a waiting take finds it in preparedSpeechStream_ when
  // it is resumed.
  request->end();
}

void DictationProviderPreparation::refreshSpeechPreparationExpiry(uint64_t generation) {
  // The previous timer is replaced, so a single idle timer runs for this lane. It carries the
  // generation, and one meant for an earlier connection cannot expire a later one.
  speechIdle_.cancel();
  std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
  speechIdle_ = scheduleOnMain(kSpeechStreamIdleExpiry, [weakSelf, generation] {
    if (auto self = weakSelf.lock())
      self->expirePreparedSpeechStreamConnection(generation, "Dictation connection idle timeout");
  });
}

void DictationProviderPreparation::expirePreparedSpeechStreamConnection(uint64_t generation,
                                                                        const std::string& reason) {
  // If a start is under way, the timer does nothing and is not armed again; the connection is left
  // for the take or for a cancellation.
  if (state() != State::idle || !preparedSpeechStream_ || preparedSpeechStream_->generation != generation) return;
  auto expired = std::move(*preparedSpeechStream_);
  // Moving the value out leaves the optional engaged, so it has to be emptied separately.
  preparedSpeechStream_.reset();
  speech_.task.reset();  // dropped, not cancelled
  // Gestures and a pending release remember the old number. After this step it no longer matches,
  // so they cannot act on whatever the lane holds next.
  ++speech_.generation;
  cancelSpeechStreamObject(expired.preparation, reason);
  preparationState_ = appleLaneHolds() ? PreparationState::ready : PreparationState::idle;
  record("[SpeechStream] preparation=" + number(generation) + " phase=prewarm_lease_expired reason=" + reason);
}

void DictationProviderPreparation::discardClosedSpeechPreparation() {
  if (!preparedSpeechStream_) return;
  auto preparation = SpeechStreamConnectionPreparation::fromOpaque(preparedSpeechStream_->preparation);
  // The object is kept unless its connection reports an error. One that is not a connection
  // preparation, or has no connection, gives no evidence of having closed and stays as well.
  if (!preparation || !preparation->connection() || !preparation->connection()->preparationError()) return;
  const uint64_t generation = preparedSpeechStream_->generation;
  preparedSpeechStream_.reset();
  speech_.task.reset();
  ++speech_.generation;
  preparation->cancel("closed_preparation");
  record("[SpeechStream] preparation=" + number(generation) +
         " phase=prewarm_failed category=transport microphoneStarted=false");
}

void DictationProviderPreparation::takePreparedSpeechStreamConnection(SpeechStreamMode expectedMode,
                                                                      Completion completion) {
  discardClosedSpeechPreparation();
  // Read after the discard, which may have raised it. The number is then current, and a discarded
  // connection takes the ordinary miss branch that puts preparationState_ right.
  const uint64_t generation = speech_.generation;
  // A request in flight is waited for instead of being reported as a miss. The completion then
  // runs later on the main thread; in the other case it runs before this call returns.
  if (!preparedSpeechStream_ && speech_.task) {
    std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
    speech_.task->whenEnded([weakSelf, generation, expectedMode, completion = std::move(completion)] {
      auto self = weakSelf.lock();
      if (!self) {
        completion(nullptr);
        return;
      }
      // The connection may have failed between landing and this callback. Discarding it raises the
      // generation, so the call below sees a different number and reports a miss.
      self->discardClosedSpeechPreparation();
      self->finishSpeechStreamTake(generation, expectedMode, completion);
    });
    return;
  }
  finishSpeechStreamTake(generation, expectedMode, completion);
}

// Hands over the connection or null, where null means that the caller gets no prepared connection.
// The number is the one seen when the take was asked for, not when it was resumed.
void DictationProviderPreparation::finishSpeechStreamTake(uint64_t generation, SpeechStreamMode expectedMode,
                                                          const Completion& completion) {
  const std::string prefix = "[SpeechStream] preparation=" + number(generation);
  // The lane was emptied or reused during the wait, so nothing in it is touched; its contents and
  // state belong to someone else.
  if (generation != speech_.generation) {
    record(prefix + " phase=prewarm_consumed prewarm=miss");
    completion(nullptr);
    return;
  }
  // The lane is still the same but nothing landed, for instance because the request failed. The
  // slot is emptied so that a later hint can start anew.
  if (!preparedSpeechStream_) {
    speech_.task.reset();
    if (!appleLaneHolds()) preparationState_ = PreparationState::idle;
    record(prefix + " phase=prewarm_consumed prewarm=miss");
    completion(nullptr);
    return;
  }
  auto taken = std::move(*preparedSpeechStream_);
  preparedSpeechStream_.reset();
  speech_.task.reset();
  // The number moves on with the handover: if generation 3 is taken the lane becomes 4, and an
  // idle timer, release or gesture that noted 3 no longer applies.
  ++speech_.generation;
  if (taken.mode != expectedMode) {
    // A connection prepared for another mode cannot serve this start, so it is closed and the take
    // counts as a miss.
    cancelSpeechStreamObject(taken.preparation, "Dictation request contract mismatch");
    if (!appleLaneHolds()) preparationState_ = PreparationState::idle;
    record(prefix + " phase=prewarm_contract_mismatch preparedMode=" + logName(taken.mode) +
           " expectedMode=" + logName(expectedMode) + " prewarm=miss");
    completion(nullptr);
    return;
  }
  // Only a hit withdraws the pending release: the connection is now in use, and a dismissal from
  // before the start has nothing left to release here.
  cancelPendingRelease();
  if (!appleLaneHolds()) preparationState_ = PreparationState::idle;
  // The age counts from the moment the connection was ready, not from the request, and is clamped
  // at zero should the clock have stepped back.
  record(prefix + " phase=prewarm_consumed prewarm=hit mode=" + logName(taken.mode) +
         " preparationAgeMilliseconds=" + std::to_string(std::max<int64_t>(0, milliseconds(clock_.referenceDateSeconds() - taken.preparedAt))));
  completion(std::move(taken.preparation));
}

// Works like the speech lane with two differences: a held analyzer is not checked for having
// closed, and reusing it does not restart its idle timer.
void DictationProviderPreparation::prepareAppleSpeechAnalyzerForLikelyStart() {
  const bool releaseWasPending = release_.has_value();
  cancelPendingRelease();
  if (preparedAppleSpeech_) {
    if (releaseWasPending)
      record("[AppleSpeechPrewarm] preparation=" + number(preparedAppleSpeech_->generation) +
             " phase=retained_reused" + kAppleUntouched);
    return;
  }
  // A running request is kept; the hint has merely withdrawn the pending release above.
  if (apple_.task) return;
  preparationState_ = PreparationState::connecting;
  const uint64_t generation = ++apple_.generation;
  const double startedAt = clock_.referenceDateSeconds();
  record("[AppleSpeechPrewarm] preparation=" + number(generation) + " phase=requested" + kAppleUntouched);
  auto request = std::make_shared<Request>(mainThread_);
  apple_.task = request;
  std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
  auto completion = once([weakSelf, generation, startedAt, request](std::shared_ptr<void> result,
                                                                    std::exception_ptr error) {
    if (auto self = weakSelf.lock()) self->appleSpeechResult(generation, startedAt, request, std::move(result), error);
  });
  try {
    // The factory may complete inside this call, which is why the slot and the generation were set
    // beforehand.
    host_.appleSpeechFactory(generation, completion);
  } catch (...) {
    completion(nullptr, std::current_exception());
  }
}

// Decides between storing the analyzer and letting it go. A cancelled request needs no branch of
// its own: cancelling raised the generation, so its late error is logged as stale.
void DictationProviderPreparation::appleSpeechResult(uint64_t generation, double startedAt,
                                                     const std::shared_ptr<Request>& request,
                                                     std::shared_ptr<void> result, std::exception_ptr error) {
  const bool current = generation == apple_.generation;
  if (!error && !result) error = std::make_exception_ptr(std::runtime_error("no preparation"));
  if (error) {
    if (current) {
      apple_.task.reset();
      // Nothing is left for a verified target to adopt.
      cursorIntent_ = false;
      preparationState_ = PreparationState::idle;
      const auto native = platform::nativeError(error);
      record("[AppleSpeechPrewarm] preparation=" + number(generation) + " phase=failed domain=" + native.domain +
                 " code=" + std::to_string(native.code) + " microphoneStarted=false",
             DiagnosticLevel::warning);
    } else {
      record("[AppleSpeechPrewarm] preparation=" + number(generation) + " phase=stale_failure_ignored");
    }
    request->end();
    return;
  }
  const State now = state();
  bool withinLimit = false;
  // As the main provider the analyzer has to arrive before recording starts. As a bridge beside a
  // cloud provider it may still be stored during recording and finishing.
  if (host_.provider == DevelopmentTranscriptionProvider::appleSpeechAnalyzer) {
    withinLimit = now == State::idle || now == State::requestingPermission;
  } else if (usesAppleProvisionalBridge(host_.provider, host_.appleSpeechAvailable())) {
    withinLimit = now == State::idle || now == State::requestingPermission || now == State::recording ||
                  now == State::finishing;
  }
  if (!request->cancelled && current && withinLimit) {
    const double preparedAt = clock_.referenceDateSeconds();
    preparedAppleSpeech_ = PreparedAppleSpeechAnalyzer{generation, std::move(result), startedAt, preparedAt};
    apple_.task.reset();
    preparationState_ = PreparationState::ready;
    record("[AppleSpeechPrewarm] preparation=" + number(generation) + " phase=lease_ready durationMilliseconds=" +
           std::to_string(milliseconds(preparedAt - startedAt)) + kAppleUntouched);
    // The first wait is the full idle time; expirePreparedAppleSpeechAnalyzer may arm the timer
    // again for a shorter one.
    scheduleAppleSpeechExpiry(generation, kAppleSpeechIdleExpiry);
  } else {
    // An analyzer preparation holds nothing that needs closing: dropping it
    // releases it.
    record("[AppleSpeechPrewarm] preparation=" + number(generation) +
           " phase=stale_result_ignored currentGeneration=" + number(apple_.generation));
    // Only the lane's current request may empty the slot. A result from an older generation leaves
    // the newer request and its cursor mark untouched.
    if (current) {
      apple_.task.reset();
      cursorIntent_ = false;
      preparationState_ = PreparationState::idle;
    }
  }
  request->end();
}

void DictationProviderPreparation::scheduleAppleSpeechExpiry(uint64_t generation, platform::Duration delay) {
  appleIdle_.cancel();
  std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
  appleIdle_ = scheduleOnMain(delay, [weakSelf, generation] {
    if (auto self = weakSelf.lock()) self->expirePreparedAppleSpeechAnalyzer(generation);
  });
}

void DictationProviderPreparation::expirePreparedAppleSpeechAnalyzer(uint64_t generation) {
  // Does nothing during a start or for an analyzer of another generation; one held during a start
  // stays until it is taken or cancelled.
  if (state() != State::idle || !preparedAppleSpeech_ || preparedAppleSpeech_->generation != generation) return;
  // The deadline is kept on the uptime clock. If the timer fires at uptime 100.0 with a deadline
  // of 107.5, the analyzer stays and the timer is armed again for 7.5 s.
  const double remaining = gestureDeadline_ - clock_.systemUptimeSeconds();
  if (remaining > 0) {
    // A gesture keeps the analyzer at least until its deadline.
    scheduleAppleSpeechExpiry(generation, std::chrono::duration_cast<platform::Duration>(
                                              std::chrono::duration<double>(remaining)));
    return;
  }
  preparedAppleSpeech_.reset();
  cursorIntent_ = false;
  // The shared state is worked out afresh from the other lanes: a held connection means ready, a
  // running request means connecting. The Apple lane no longer counts.
  if (preparedSpeechStream_) {
    preparationState_ = PreparationState::ready;
  } else if (speech_.task || alternate_.task) {
    preparationState_ = PreparationState::connecting;
  } else {
    preparationState_ = PreparationState::idle;
  }
  record("[AppleSpeechPrewarm] preparation=" + number(generation) +
         " phase=lease_expired reason=Apple_analyzer_idle_timeout scope=apple_only dictationReady=" +
         boolText(preparedSpeechStream_.has_value()) + " dictationPending=" + boolText(speech_.task != nullptr) +
         " microphonePrepared=" + boolText(host_.firstTapMicrophonePrepared()) +
         " releasePending=" + boolText(release_.has_value()));
}

// Follows the speech take: a running request is waited for, and the generation noted here tells
// afterwards whether the lane is still the same one.
void DictationProviderPreparation::takePreparedAppleSpeechAnalyzer(Completion completion) {
  const uint64_t generation = apple_.generation;
  if (!preparedAppleSpeech_ && apple_.task) {
    std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
    apple_.task->whenEnded([weakSelf, generation, completion = std::move(completion)] {
      if (auto self = weakSelf.lock()) {
        self->finishAppleSpeechTake(generation, completion);
      } else {
        completion(nullptr);
      }
    });
    return;
  }
  finishAppleSpeechTake(generation, completion);
}

// A hit needs both an unchanged generation and a stored analyzer. There is no mode to compare, and
// a miss is reported as null.
void DictationProviderPreparation::finishAppleSpeechTake(uint64_t generation, const Completion& completion) {
  const std::string prefix = "[AppleSpeechPrewarm] preparation=" + number(generation);
  const bool current = generation == apple_.generation;
  if (current && preparedAppleSpeech_) {
    auto taken = std::move(*preparedAppleSpeech_);
    preparedAppleSpeech_.reset();
    apple_.task.reset();
    cursorIntent_ = false;
    // Makes the idle timer, gestures and a pending release that remember this analyzer find a
    // different number.
    ++apple_.generation;
    cancelPendingRelease();
    preparationState_ = PreparationState::idle;
    record(prefix + " phase=consumed prewarm=hit preparationAgeMilliseconds=" +
           std::to_string(std::max<int64_t>(0, milliseconds(clock_.referenceDateSeconds() - taken.preparedAt))));
    completion(std::move(taken.preparation));
    return;
  }
  // A miss on the lane's own generation empties it for the next hint. If the number has changed, a
  // newer request may be using the lane, so it is left alone.
  if (current) {
    apple_.task.reset();
    cursorIntent_ = false;
    preparationState_ = PreparationState::idle;
  }
  record(prefix + " phase=consumed prewarm=miss");
  completion(nullptr);
}

void DictationProviderPreparation::prepareAppleSpeechAnalyzerForCursorIntent() {
  if (state() != State::idle) return;
  const bool available = host_.appleSpeechAvailable();
  const std::string provider = developmentTranscriptionProviderName(host_.provider);
  if (available && appleSpeechWanted(available)) {
    // Set before the call because a factory that fails inline clears it again in
    // appleSpeechResult; set afterwards, the mark would outlive the failed request.
    cursorIntent_ = true;
    prepareAppleSpeechAnalyzerForLikelyStart();
    record("[AppleSpeechCursorPrewarm] action=requested provider=" + provider +
           " microphoneStarted=false providerConnectionStarted=false audioUpload=false appleAssetDownload=possible");
  } else {
    record("[AppleSpeechCursorPrewarm] action=skipped provider=" + provider + " available=" + boolText(available) +
           " microphoneStarted=false providerConnectionStarted=false audioUpload=false "
           "appleAssetDownload=not_started");
  }
}

void DictationProviderPreparation::adoptAppleSpeechCursorIntentPreparationForVerifiedTarget() {
  // Adoption only removes the mark. The analyzer or its running request stays in the lane, and
  // nothing is started or cancelled; a second call has no effect.
  if (!cursorIntent_) return;
  cursorIntent_ = false;
  record("[AppleSpeechCursorPrewarm] action=adopted_by_verified_target ready=" +
         boolText(preparedAppleSpeech_.has_value()) + " pending=" + boolText(apple_.task != nullptr) +
         " microphoneStarted=false providerConnectionStarted=false audioUpload=false appleAssetDownload=possible");
}

void DictationProviderPreparation::releasePreparation(const std::string& reason) {
  // The microphone has its own release, which is scheduled in every state and even when the lanes
  // are empty.
  host_.scheduleFirstTapMicrophoneRelease(reason, host_.releaseGraceMilliseconds);
  if (state() != State::idle) return;
  if (!speechLaneHolds() && !appleLaneHolds()) return;
  // The longer of two waits applies. With a gesture deadline 3.2 s ahead and a grace of 1500 ms,
  // the lanes are kept for 3200 ms; once the deadline has passed the first figure is 0 and the
  // 1500 ms apply.
  const int64_t untilDeadline = std::max<int64_t>(0, milliseconds(gestureDeadline_ - clock_.systemUptimeSeconds()));
  const int64_t grace = std::max(untilDeadline, host_.releaseGraceMilliseconds);
  const uint64_t appleGeneration = apple_.generation;
  const uint64_t speechGeneration = speech_.generation;
  // A second dismissal replaces the first timer, so the grace period starts over.
  cancelPendingRelease();
  record("[HybridProviderPrewarm] applePreparation=" + number(appleGeneration) +
         " phase=retained_after_dismissal reason=" + reason + " graceMilliseconds=" + std::to_string(grace));
  std::weak_ptr<DictationProviderPreparation> weakSelf = weak_from_this();
  release_ = scheduleOnMain(std::chrono::milliseconds(grace), [weakSelf, appleGeneration, speechGeneration, reason] {
    auto self = weakSelf.lock();
    if (!self || self->state() != State::idle) return;
    // Both lanes must be as they were at dismissal. If either was taken, expired or prepared
    // again, the timer leaves both alone, since this dismissal no longer describes them.
    const bool unchanged =
        appleGeneration == self->apple_.generation && speechGeneration == self->speech_.generation;
    // Cleared before cancelling, because this timer has done its work and must no longer count as
    // pending.
    self->release_.reset();
    if (unchanged && (self->speechLaneHolds() || self->appleLaneHolds()))
      self->cancelPreparation("retention grace expired after " + reason);
  });
}

void DictationProviderPreparation::cancelSpeechStreamPreparation(const std::string& reason) {
  const auto prepared = std::move(preparedSpeechStream_);
  // Raised before the request is cancelled, so that a take resumed by the cancellation finds a
  // changed number and reports a miss. The other lanes are not touched.
  ++speech_.generation;
  if (speech_.task) speech_.task->cancel();
  speech_.task.reset();
  // The move above took the contents but left the optional engaged, so it must be emptied here.
  preparedSpeechStream_.reset();
  if (prepared) cancelSpeechStreamObject(prepared->preparation, reason);
}

// Empties the three lanes, forgets the gestures and stops the timers in whatever state dictation
// is. The state change and the log lines at the end are for idle only.
void DictationProviderPreparation::cancelPreparation(const std::string& reason) {
  speechIdle_.cancel();
  appleIdle_.cancel();
  // Zero means that no gesture holds anything: the remaining time computed from it is not
  // positive, so neither expiry nor release is delayed.
  gestureDeadline_ = 0;
  gestures_.clear();
  host_.releaseFirstTapMicrophone(reason);

  // What was held and under which number is noted before the lane is emptied, since the log lines
  // below need both.
  const bool appleHeld = appleLaneHolds();
  const uint64_t appleGenerationBefore = apple_.generation;
  const auto applePrepared = std::move(preparedAppleSpeech_);
  ++apple_.generation;
  if (apple_.task) apple_.task->cancel();
  apple_.task.reset();
  preparedAppleSpeech_.reset();
  cursorIntent_ = false;

  const bool speechHeld = speechLaneHolds();
  const uint64_t speechGenerationBefore = speech_.generation;
  const auto speechPrepared = std::move(preparedSpeechStream_);
  ++speech_.generation;
  if (speech_.task) speech_.task->cancel();
  speech_.task.reset();
  preparedSpeechStream_.reset();
  if (speechPrepared) cancelSpeechStreamObject(speechPrepared->preparation, reason);

  const bool alternateHeld = alternate_.task != nullptr;
  ++alternate_.generation;
  // Cancelling ends the request at once and marks it, so a token that still arrives is logged as
  // stale and dropped.
  if (alternate_.task) alternate_.task->cancel();
  alternate_.task.reset();

  cancelPendingRelease();

  // During a start preparationState_ is left as it is, although the lanes have been emptied.
  if (state() != State::idle) return;
  const double now = clock_.referenceDateSeconds();
  auto lifetime = [now](const auto& prepared) {
    // Counted from the request, not from the moment the object was ready: requested at 50.0 and
    // cancelled at 53.2 gives 3200. A request that had not finished gives none.
    return prepared ? std::to_string(milliseconds(now - prepared->startedAt)) : std::string("none");
  };
  if (appleHeld || speechHeld) {
    preparationState_ = PreparationState::idle;
    // This line is written even when only the speech lane held something; it then shows
    // ready=false and no lifetime.
    record("[AppleSpeechPrewarm] preparation=" +
           number(applePrepared ? applePrepared->generation : appleGenerationBefore) + " phase=cancelled reason=" +
           reason + " ready=" + boolText(applePrepared.has_value()) + " lifetimeMilliseconds=" + lifetime(applePrepared));
    if (speechHeld)
      record("[SpeechStream] preparation=" +
             number(speechPrepared ? speechPrepared->generation : speechGenerationBefore) +
             " phase=prewarm_cancelled reason=" + reason + " ready=" + boolText(speechPrepared.has_value()) +
             " lifetimeMilliseconds=" + lifetime(speechPrepared));
  }
  // The block above has already set the state to idle if it ran. The second condition therefore
  // catches a state left over although neither the speech nor the Apple lane held anything.
  if (alternateHeld || preparationState_ != PreparationState::idle) {
    preparationState_ = PreparationState::idle;
    record("[DictationPrewarm] cancelled before connection reason=" + reason);
  }
}

// ---- Gesture anticipation

std::optional<uint64_t> DictationProviderPreparation::prepareForAnticipatedGesture() {
  if (state() != State::idle) return std::nullopt;
  // Each new gesture moves the deadline, even one that ends up owning nothing and gets no number.
  gestureDeadline_ = clock_.systemUptimeSeconds() + kGestureIdleSeconds;
  // Has to precede the checks below. A closed connection would otherwise count as existing, and
  // its replacement made by prepareForLikelyStart would not be credited to this gesture.
  discardClosedSpeechPreparation();
  // Compared with the lanes after the preparation, these flags tell what this gesture caused from
  // what it merely found.
  const bool speechExisted = speechLaneHolds();
  const bool appleExisted = appleLaneHolds();
  const bool alternateExisted = alternate_.task != nullptr;
  prepareForLikelyStart();

  using Field = std::optional<uint64_t> GesturePreparationResources::*;
  // Decides which generation, if any, the gesture owns in one lane. If the gesture made generation
  // 5 it owns it, and a second gesture that finds 5 becomes a co-owner. If 5 came from a hover,
  // neither owns it. A lane that is empty after an inline failure gives nothing.
  auto owned = [this](Field field, bool existed, bool active, uint64_t generation) -> std::optional<uint64_t> {
    if (!active) return std::nullopt;
    if (!existed) return generation;
    // Something made for a hovered field and owned by no gesture stays
    // outside every gesture's ownership.
    for (const auto& [number, resources] : gestures_) {
      if (resources.*field == generation) return generation;
    }
    return std::nullopt;
  };
  GesturePreparationResources resources;
  resources.speech = owned(&GesturePreparationResources::speech, speechExisted, speechLaneHolds(), speech_.generation);
  resources.apple = owned(&GesturePreparationResources::apple, appleExisted, appleLaneHolds(), apple_.generation);
  resources.alternate = owned(&GesturePreparationResources::alternate, alternateExisted, alternate_.task != nullptr,
                              alternate_.generation);
  // A gesture that owns nothing gets no number, so its caller has nothing to cancel or preserve
  // later.
  if (!resources.speech && !resources.apple && !resources.alternate) return std::nullopt;
  const uint64_t number = ++gestureSequence_;
  gestures_[number] = resources;
  return number;
}

void DictationProviderPreparation::cancelAnticipatedSpeechPreparation(uint64_t number, const std::string& reason) {
  auto entry = gestures_.find(number);
  // The number may be gone already, through an earlier cancel, a preserve or cancelPreparation;
  // the call then does nothing.
  if (entry == gestures_.end()) return;
  const GesturePreparationResources removed = entry->second;
  // Erased before the lanes are released, because releaseGestureLanes searches the table for other
  // owners and would otherwise find this gesture itself and keep everything.
  gestures_.erase(entry);
  // Outside idle the gesture gives up its claim but the lanes stay, since the start in progress
  // may be using them.
  if (state() != State::idle) return;
  releaseGestureLanes(removed, reason);
  // Other gestures or a hover may still hold lanes, so the state is derived from what remains and
  // not simply set to idle.
  if (preparedSpeechStream_ || preparedAppleSpeech_) {
    preparationState_ = PreparationState::ready;
  } else if (speech_.task || apple_.task || alternate_.task) {
    preparationState_ = PreparationState::connecting;
  } else {
    preparationState_ = PreparationState::idle;
  }
  record("[SpeechAnticipation] phase=cancelled preparation=" + std::to_string(number) + " reason=" + reason +
         " cloudPending=" + boolText(speech_.task != nullptr) + " applePending=" + boolText(apple_.task != nullptr));
}

void DictationProviderPreparation::releaseGestureLanes(const GesturePreparationResources& removed,
                                                       const std::string& reason) {
  using Field = std::optional<uint64_t> GesturePreparationResources::*;
  auto canRelease = [this, &removed](Field field, uint64_t current) {
    // An empty field differs from every number, so a lane the gesture did not own is skipped. So
    // is one whose generation has moved on because it was taken or has expired.
    if (removed.*field != current) return false;
    for (const auto& [number, resources] : gestures_) {
      // The last owner releases. If gestures 1 and 2 both own speech generation 5, cancelling 1
      // leaves it alone and cancelling 2 then closes it.
      if (resources.*field == current) return false;
    }
    return true;
  };
  if (canRelease(&GesturePreparationResources::speech, speech_.generation)) {
    ++speech_.generation;
    if (speech_.task) speech_.task->cancel();
    speech_.task.reset();
    auto prepared = std::move(preparedSpeechStream_);
    preparedSpeechStream_.reset();
    // Unlike the analyzer below, which is released by dropping it, a connection has to be told to
    // close.
    if (prepared) cancelSpeechStreamObject(prepared->preparation, reason);
  }
  if (canRelease(&GesturePreparationResources::apple, apple_.generation)) {
    ++apple_.generation;
    if (apple_.task) apple_.task->cancel();
    apple_.task.reset();
    preparedAppleSpeech_.reset();
    cursorIntent_ = false;
  }
  if (canRelease(&GesturePreparationResources::alternate, alternate_.generation)) {
    ++alternate_.generation;
    if (alternate_.task) alternate_.task->cancel();
    alternate_.task.reset();
  }
}

// Keeps what the gesture prepared by taking it out of gesture ownership. The objects stay in their
// lanes and remain subject to the idle timers, a release or a take.
void DictationProviderPreparation::preserveAnticipatedSpeechPreparation(uint64_t number) {
  auto entry = gestures_.find(number);
  if (entry == gestures_.end()) return;
  const GesturePreparationResources removed = entry->second;
  gestures_.erase(entry);
  for (auto field : {&GesturePreparationResources::speech, &GesturePreparationResources::apple,
                     &GesturePreparationResources::alternate}) {
    if (!(removed.*field)) continue;
    for (auto& [other, resources] : gestures_) {
      // Co-owners lose their claim too. If gestures 1 and 2 share generation 5 and 1 is preserved,
      // a later cancel of 2 must not release it. Claims on other generations stay as they are.
      if (resources.*field == removed.*field) (resources.*field).reset();
    }
  }
}

}  // namespace rz
