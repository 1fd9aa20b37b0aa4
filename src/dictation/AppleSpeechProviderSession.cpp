/*
 * Runs the on-device analyzer for one recording and passes its start, partial text and failures to
 * the host. start opens the microphone and goes to startOn with a ready preparation or after
 * making one; the starter's answer then ends in started or startFailed. The generation decides
 * which answers still count: each start, cancel and reported failure moves it on, and callbacks
 * compare the number they were made with. Callbacks hold the session weakly and go through
 * withLiveSession, which also keeps the owner alive during the report.
 */
#include "dictation/AppleSpeechProviderSession.h"

#include <stdexcept>
#include <utility>

#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

namespace {

// Shown to the user for failures that are not an AppleSpeechAnalyzerSessionError, so that no
// internal error text reaches them.
constexpr const char* kAnalysisFailedText = "Apple SpeechAnalyzer could not finish this transcription.";

// The analyzer's own text for its failures; any other failure is reported
// as an analysis failure.
std::string analyzerFailureText(std::exception_ptr error) {
  const platform::CaughtError caught(error);
  const auto* failure = caught.as<AppleSpeechAnalyzerSessionError>();
  return failure ? failure->what() : kAnalysisFailedText;
}

}  // namespace

// The starter may be null; start then reports a failure. The session must be held by a shared_ptr,
// or its callbacks have nothing to lock.
AppleSpeechProviderSession::AppleSpeechProviderSession(Host& host, std::weak_ptr<void> owner,
                                                       std::shared_ptr<DictationAppleSpeechStarting> starter)
    : host_(host), owner_(std::move(owner)), starter_(std::move(starter)) {}

// Both locks are held until `report` returns, so the host cannot go away in the middle of it. The
// result tells the caller whether somebody took the answer, which startOn needs to know for an
// analyzer it was given.
bool AppleSpeechProviderSession::withLiveSession(const std::weak_ptr<AppleSpeechProviderSession>& session,
                                                 const std::function<void(AppleSpeechProviderSession&)>& report) {
  auto self = session.lock();
  if (!self) return false;
  auto owner = self->owner_.lock();
  if (!owner) return false;
  report(*self);
  return true;
}

void AppleSpeechProviderSession::start(uint64_t sessionID, std::shared_ptr<void> prepared) {
  // Answers to an earlier start become stale here. A first start runs under 1; if cancel moves the
  // number to 2, an analyzer arriving for 1 is cancelled and not reported.
  const uint64_t generation = ++generation_;
  startReported_ = false;
  // A system without the analyzer cannot run one; the check comes before
  // the microphone is touched.
  if (!host_.analyzerAvailable()) {
    startFailed(sessionID, generation, std::make_exception_ptr(AppleSpeechAnalyzerSessionError::unavailable()));
    return;
  }
  const auto format = host_.openMicrophone();
  // No failure is reported here, because the host has already ended the session; a report would
  // end it twice.
  if (!format) return;
  // The error's own text is for the code only: it is not an analyzer error, so the user sees the
  // general analysis message.
  if (!starter_) {
    startFailed(sessionID, generation, std::make_exception_ptr(std::runtime_error("no on-device analyzer")));
    return;
  }
  if (prepared) {
    startOn(sessionID, generation, *format, std::move(prepared), true);
    return;
  }
  std::weak_ptr<AppleSpeechProviderSession> weakSelf = weak_from_this();
  // A copy for the callback, which runs after the local `format` is gone.
  const platform::AudioFormat inputFormat = *format;
  starter_->prepare(sessionID, [weakSelf, sessionID, generation, inputFormat](std::shared_ptr<void> preparation,
                                                                              std::exception_ptr error) {
    withLiveSession(weakSelf, [&](AppleSpeechProviderSession& self) {
      if (error) {
        self.startFailed(sessionID, generation, error);
        return;
      }
      // A preparation that comes after the start was called off still
      // starts; the analyzer it brings is cancelled as it comes up.
      self.startOn(sessionID, generation, inputFormat, std::move(preparation), false);
    });
  });
}

void AppleSpeechProviderSession::startOn(uint64_t sessionID, uint64_t generation, const platform::AudioFormat& format,
                                         std::shared_ptr<void> preparation, bool prewarmHit) {
  std::weak_ptr<AppleSpeechProviderSession> weakSelf = weak_from_this();
  starter_->start(format, sessionID, std::move(preparation), prewarmHit, handlers(sessionID, generation),
                  [weakSelf, sessionID, generation, format](std::shared_ptr<DictationAppleSpeechSession> analyzer,
                                                            std::exception_ptr error) {
                    const bool reached = withLiveSession(weakSelf, [&](AppleSpeechProviderSession& self) {
                      // An answer with neither error nor analyzer counts as a failed start;
                      // otherwise the host would wait for it forever.
                      if (error || !analyzer) {
                        self.startFailed(sessionID, generation, error);
                        return;
                      }
                      self.started(sessionID, generation, format, std::move(analyzer));
                    });
                    // The session or its owner is gone, so nobody is left to hold or stop this
                    // analyzer.
                    if (!reached && analyzer) analyzer->cancel();
                  });
}

DictationAppleSpeechStarting::Handlers AppleSpeechProviderSession::handlers(uint64_t sessionID, uint64_t generation) {
  std::weak_ptr<AppleSpeechProviderSession> weakSelf = weak_from_this();
  DictationAppleSpeechStarting::Handlers handlers;
  // Text is passed on in any stage except gone, so what arrives while the recording is finishing
  // still reaches the host.
  handlers.onPartial = [weakSelf, sessionID, generation](const std::string& text) {
    withLiveSession(weakSelf, [&](AppleSpeechProviderSession& self) {
      if (!self.live(generation) || self.host_.stage(sessionID) == Stage::gone || !self.host_.runsOnAnalyzer())
        return;
      self.host_.partialTranscript(sessionID, text);
    });
  };
  // A failure is reported once: the generation moves on before the host is told, so a second
  // failure or late text no longer passes the live check.
  handlers.onFailure = [weakSelf, sessionID, generation](std::exception_ptr error) {
    withLiveSession(weakSelf, [&](AppleSpeechProviderSession& self) {
      // Before capture runs the start's own failure road reports it.
      if (!self.live(generation) || self.host_.stage(sessionID) != Stage::capturing || !self.host_.runsOnAnalyzer())
        return;
      // Whatever the analyzer says after its failure is not heard.
      ++self.generation_;
      self.host_.failed(analyzerFailureText(error));
    });
  };
  return handlers;
}

void AppleSpeechProviderSession::started(uint64_t sessionID, uint64_t generation, const platform::AudioFormat& format,
                                         std::shared_ptr<DictationAppleSpeechSession> analyzer) {
  // The start was called off, superseded or already reported. The analyzer is running by now and
  // has to be stopped here, as no one else will hold it.
  if (!live(generation) || startReported_ || host_.stage(sessionID) != Stage::starting) {
    analyzer->cancel();
    return;
  }
  startReported_ = true;
  // Stored before the host is told, so that the host finds it through analyzer() already during
  // the call.
  analyzer_ = analyzer;
  host_.analyzerStarted(sessionID, format, analyzer);
}

void AppleSpeechProviderSession::startFailed(uint64_t sessionID, uint64_t generation, std::exception_ptr error) {
  // Only the first failure of a start the host still waits for ends the recording; anything later
  // is just recorded in the diagnostics.
  if (live(generation) && !startReported_ && host_.stage(sessionID) == Stage::starting && host_.runsOnAnalyzer()) {
    // Both marks are set before the host is called, so an analyzer that still comes up for this
    // start is cancelled by started.
    startReported_ = true;
    ++generation_;
    host_.failed(analyzerFailureText(error));
    return;
  }
  Diagnostics::shared().record("[AppleSpeechAnalyzer] session=" + std::to_string(sessionID) +
                               " phase=stale_startup_failure_ignored");
}

void AppleSpeechProviderSession::releaseAnalyzer(bool cancelling) {
  // A second release, or one before the analyzer came up, does nothing.
  if (!analyzer_) return;
  if (cancelling) analyzer_->cancel();
  analyzer_.reset();
}

void AppleSpeechProviderSession::awaitInputSent(std::function<void()> resume) { resume(); }

void AppleSpeechProviderSession::cancel() {
  // While a start is still in flight there is no analyzer to release; the step of the generation
  // below is then what makes started cancel it on arrival.
  releaseAnalyzer(true);
  ++generation_;
}

}  // namespace rz
