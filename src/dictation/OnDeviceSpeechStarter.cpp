/*
 * Translates between the analyzer's typed preparations, sessions and errors and the untyped
 * pointers and exception pointers that the controller's interface deals in. A start uses the
 * preparation it is given if that is the analyzer's own, and otherwise gets one from the factory
 * first; both routes meet in `startPrepared`, which wraps the handlers and calls `startOn`. The
 * bridge already speaks the analyzer's types, so its start goes to `startOn` directly. A started
 * session reaches the controller inside an `OnDeviceSession`, and `analyzerSession` takes it out
 * again.
 */
#include "dictation/OnDeviceSpeechStarter.h"

#include "platform/clock.h"

namespace rz {

namespace {

std::exception_ptr unavailable() { return std::make_exception_ptr(AppleSpeechAnalyzerSessionError::unavailable()); }

// The running analyzer session as the controller's capture feeds it.
class OnDeviceSession final : public DictationAppleSpeechSession {
 public:
  explicit OnDeviceSession(std::shared_ptr<AppleSpeechAnalyzerSession> session) : session_(std::move(session)) {}
  std::string localeIdentifier() const override { return session_->localeIdentifier(); }
  double analyzerSampleRate() const override { return session_->analyzerSampleRate(); }
  void append(const platform::PCMBuffer& buffer) override {
    // A buffer that arrives while the session has no audio input is dropped silently.
    if (const auto& input = session_->audioInput()) input->append(buffer);
  }
  void cancel() override { session_->cancel(); }
  bool isCancelling() const override { return session_->isCancelling(); }
  void finish(uint64_t sessionID, TranscriptCompletion completion) override {
    session_->finish(sessionID, std::move(completion));
  }
  const std::shared_ptr<AppleSpeechAnalyzerSession>& analyzer() const { return session_; }

 private:
  // Never reseated after construction, so `append` on the render thread and the main thread's
  // calls can read the pointer without a lock.
  const std::shared_ptr<AppleSpeechAnalyzerSession> session_;
};

// The factory's answer as the analyzer's preparation; anything else that is
// not an error is an analyzer that could not be had.
void prepareThrough(const OnDeviceSpeechStarter::PreparationFactory& factory, uint64_t preparationID,
                    AppleSpeechAnalyzerPreparation::Completion completion) {
  factory(preparationID, [completion = std::move(completion)](std::shared_ptr<void> opaque, std::exception_ptr error) {
    // An error wins even if a pointer came with it. Otherwise a null result from `fromOpaque`
    // becomes the unavailable error, so the completion gets either a preparation or an error,
    // never neither.
    if (error) {
      completion(nullptr, error);
      return;
    }
    auto preparation = AppleSpeechAnalyzerPreparation::fromOpaque(opaque);
    completion(preparation, preparation ? nullptr : unavailable());
  });
}

void startOn(platform::OnDeviceSpeech* speech, platform::TaskRunner& mainThread, const platform::Clock& clock,
             const platform::AudioFormat& inputFormat, uint64_t sessionID,
             std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
             AppleSpeechAnalyzerSession::Handlers handlers, AppleSpeechAnalyzerSession::Completion completion) {
  if (!speech) {
    // Posted rather than called here, so the caller's completion does not run before its own start
    // call has returned. The preparation and handlers are dropped unused.
    mainThread.post([completion = std::move(completion)] { completion(nullptr, unavailable()); });
    return;
  }
  AppleSpeechAnalyzerSession::start({*speech, mainThread, clock}, inputFormat, sessionID, std::move(preparation), prewarmHit,
                                    std::move(handlers), std::move(completion));
}

}  // namespace

OnDeviceSpeechStarter::OnDeviceSpeechStarter(PreparationFactory prepare, platform::OnDeviceSpeech* speech,
                                             platform::TaskRunner& mainThread, const platform::Clock& clock)
    : prepare_(std::move(prepare)), device_{speech, &mainThread, &clock} {}

std::shared_ptr<AppleSpeechAnalyzerSession> OnDeviceSpeechStarter::analyzerSession(
    const std::shared_ptr<DictationAppleSpeechSession>& session) {
  // The cast fails for a null session and for another implementation alike, and both give null.
  auto own = std::dynamic_pointer_cast<OnDeviceSession>(session);
  return own ? own->analyzer() : nullptr;
}

void OnDeviceSpeechStarter::prepare(uint64_t preparationID, PreparationCompletion completion) {
  prepareThrough(prepare_, preparationID,
                 [completion = std::move(completion)](std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                                      std::exception_ptr error) {
                   // Only the static type is erased: the pointer still shares ownership, and
                   // `start` recovers the type through `fromOpaque`.
                   completion(std::static_pointer_cast<void>(std::move(preparation)), error);
                 });
}

void OnDeviceSpeechStarter::start(const platform::AudioFormat& inputFormat, uint64_t sessionID,
                                  std::shared_ptr<void> preparation, bool prewarmHit, Handlers handlers,
                                  SessionCompletion completion) {
  if (auto analyzerPreparation = AppleSpeechAnalyzerPreparation::fromOpaque(preparation)) {
    startPrepared(device_, inputFormat, sessionID, std::move(analyzerPreparation), prewarmHit, std::move(handlers),
                  std::move(completion));
    return;
  }
  // The session's id doubles as the preparation id here. The callback holds copies of the device
  // pointers and the format instead of `this`, so a late answer does not touch the starter. It
  // moves the handlers and completion out when it runs, so it relies on the factory answering
  // once.
  prepareThrough(prepare_, sessionID,
                 [device = device_, inputFormat, sessionID, handlers = std::move(handlers), completion = std::move(completion)](
                     std::shared_ptr<AppleSpeechAnalyzerPreparation> fresh, std::exception_ptr error) mutable {
                   if (error) {
                     completion(nullptr, error);
                     return;
                   }
                   startPrepared(device, inputFormat, sessionID, std::move(fresh), false, std::move(handlers),
                                 std::move(completion));
                 });
}

void OnDeviceSpeechStarter::startPrepared(const Device& device, const platform::AudioFormat& inputFormat, uint64_t sessionID,
                                          std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation,
                                          bool prewarmHit, Handlers handlers, SessionCompletion completion) {
  AppleSpeechAnalyzerSession::Handlers analyzerHandlers;
  analyzerHandlers.onPartial = std::move(handlers.onPartial);
  // This wrapper is set even when the caller gave no failure handler, hence the check inside it.
  // It turns the analyzer's typed error into the exception pointer the controller expects.
  analyzerHandlers.onFailure = [onFailure = std::move(handlers.onFailure)](const AppleSpeechAnalyzerSessionError& error) {
    if (onFailure) onFailure(std::make_exception_ptr(error));
  };
  startOn(device.speech, *device.mainThread, *device.clock, inputFormat, sessionID, std::move(preparation), prewarmHit,
          std::move(analyzerHandlers),
          [completion = std::move(completion)](std::shared_ptr<AppleSpeechAnalyzerSession> session,
                                               std::exception_ptr error) {
            // No session and no error still counts as a failure, so the caller never gets two
            // nulls.
            if (error || !session) {
              completion(nullptr, error ? error : unavailable());
              return;
            }
            completion(std::make_shared<OnDeviceSession>(std::move(session)), nullptr);
          });
}

HybridAppleBridge::Analyzer OnDeviceSpeechStarter::bridgeAnalyzer() const {
  HybridAppleBridge::Analyzer analyzer;
  // Both closures copy what they need, so the bridge can keep them after this starter is gone, as
  // long as the speech, thread and clock pointers stay valid.
  analyzer.prepare = [factory = prepare_](uint64_t preparationID, AppleSpeechAnalyzerPreparation::Completion completion) {
    prepareThrough(factory, preparationID, std::move(completion));
  };
  analyzer.start = [device = device_](const platform::AudioFormat& inputFormat, uint64_t sessionID,
                                      std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                                      AppleSpeechAnalyzerSession::Handlers handlers,
                                      AppleSpeechAnalyzerSession::Completion completion) {
    // Unlike the starter's own `start`, nothing is prepared on demand: the bridge's preparation,
    // even a null one, and its prewarm flag are passed on unchanged.
    startOn(device.speech, *device.mainThread, *device.clock, inputFormat, sessionID, std::move(preparation),
            prewarmHit, std::move(handlers), std::move(completion));
  };
  return analyzer;
}

}  // namespace rz
