/*
 * Starting a session spends a preparation, builds the audio input, starts the analyzer and
 * connects the two before the owner receives the session. Results and result failures come back as
 * main-thread tasks that feed one transcript and its counters. `finish` runs through a gate: the
 * input is closed on a pool thread, the analyzer is finalised on the main thread, and the outcome
 * is stored for each caller. Cancellation may fall between these steps, so the state is checked
 * again after each wait. Apart from the atomic cancelling flag, session and gate state has no lock
 * and relies on main-thread use.
 */
#include "providers/AppleSpeechAnalyzerSession.h"

#include "foundation/Diagnostics.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace rz {

namespace {

using Case = AppleSpeechAnalyzerSessionError::Case;

std::exception_ptr errorOf(Case errorCase) {
  return std::make_exception_ptr(AppleSpeechAnalyzerSessionError(errorCase));
}

std::exception_ptr cancellation() { return std::make_exception_ptr(platform::CancellationError()); }

// `rest` must begin with the phase name, because it is placed directly after `phase=`. Session 7
// with "ready locale=en-US" gives "[AppleSpeechAnalyzer] session=7 phase=ready locale=en-US".
std::string analyzerLine(uint64_t sessionID, const std::string& rest) {
  return "[AppleSpeechAnalyzer] session=" + std::to_string(sessionID) + " phase=" + rest;
}

std::string errorFields(const platform::SpeechError& error) {
  return "domain=" + error.domain + " code=" + std::to_string(error.code);
}

// Posted instead of called, so that a refused `start` returns before its completion runs, just as
// one that waits for the analyzer does.
void answerLater(platform::TaskRunner& mainThread, AppleSpeechAnalyzerSession::Completion completion,
                 std::exception_ptr error) {
  mainThread.post([completion = std::move(completion), error] { completion(nullptr, error); });
}

}  // namespace

// ---- Finalisation gate

void AppleSpeechFinalizationGate::run(const Operation& operation, Completion completion) {
  // A caller arriving after the end gets the stored result from a posted task. The task owns a
  // copy, so it does not depend on the gate still existing when it runs.
  if (result_) {
    auto result = *result_;
    mainThread_.post([completion = std::move(completion), result] {
      if (const auto* text = std::get_if<std::string>(&result)) {
        completion(*text, nullptr);
      } else {
        completion(std::nullopt, std::get<std::exception_ptr>(result));
      }
    });
    return;
  }
  // Queued before the operation starts: an operation that answers at once settles inside `run`,
  // and this caller must already be on the list by then.
  waiting_.push_back(std::move(completion));
  if (started_) return;
  // Set before the operation is called, so a nested `run` only joins the queue and cannot start a
  // second operation.
  started_ = true;
  operation([this](std::optional<std::string> text, std::exception_ptr error) { settle(std::move(text), error); });
}

void AppleSpeechFinalizationGate::settle(std::optional<std::string> text, std::exception_ptr error) {
  // The first answer wins. A second call of the operation's `done` changes nothing and reaches
  // nobody.
  if (result_) return;
  if (error) {
    result_ = error;
  } else {
    result_ = text.value_or("");
  }
  // The result is already stored here, so a completion that calls `run` again takes the posted
  // path and leaves the list being walked alone.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& completion : waiting) completion(text, error);
}

// ---- Session

AppleSpeechAnalyzerSession::AppleSpeechAnalyzerSession(const AppleSpeechAnalyzerPlatform& platform, uint64_t sessionID,
                                                       bool prewarmHit,
                                                       const AppleSpeechAnalyzerPreparation& preparation,
                                                       Handlers handlers,
                                                       std::shared_ptr<AppleSpeechAudioInputStream> audioInput)
    : mainThread_(platform.mainThread),
      clock_(platform.clock),
      sessionID_(sessionID),
      prewarmHit_(prewarmHit),
      localeIdentifier_(preparation.localeIdentifier()),
      analyzerSampleRate_(preparation.analyzerSampleRate()),
      handlers_(std::move(handlers)),
      audioInput_(std::move(audioInput)),
      finalization_(platform.mainThread) {}

void AppleSpeechAnalyzerSession::start(const AppleSpeechAnalyzerPlatform& platform,
                                       const platform::AudioFormat& inputFormat, uint64_t sessionID, Handlers handlers,
                                       Completion completion) {
  // The session id doubles as the preparation id. Activation time is measured in the second
  // `start`, so the time spent preparing here is not part of the logged activation.
  AppleSpeechAnalyzerPreparation::prepare(
      platform, sessionID,
      [platform, inputFormat, sessionID, handlers = std::move(handlers), completion = std::move(completion)](
          std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, std::exception_ptr error) mutable {
        if (error) {
          completion(nullptr, error);
          return;
        }
        start(platform, inputFormat, sessionID, std::move(preparation), false, std::move(handlers),
              std::move(completion));
      });
}

void AppleSpeechAnalyzerSession::start(const AppleSpeechAnalyzerPlatform& platform,
                                       const platform::AudioFormat& inputFormat, uint64_t sessionID,
                                       std::shared_ptr<AppleSpeechAnalyzerPreparation> preparation, bool prewarmHit,
                                       Handlers handlers, Completion completion) {
  auto& mainThread = platform.mainThread;
  const platform::Clock& clock = platform.clock;
  // Read before any work, so the activation time covers building the converter and starting the
  // analyzer. Prepared at 100.0, started at 103.5 and ready at 103.75 logs an age of 3500 and an
  // activation of 250 milliseconds.
  const double activationStart = clock.referenceDateSeconds();
  if (!preparation) return answerLater(mainThread, std::move(completion), errorOf(Case::unavailable));
  if (preparation->consumed()) return answerLater(mainThread, std::move(completion), errorOf(Case::analysisFailed));
  auto analyzer = preparation->consume();
  // Another thread may consume the preparation between the check above and this call. `consume`
  // hands the analyzer out once, so the loser of that race ends here with the same error.
  if (!analyzer) return answerLater(mainThread, std::move(completion), errorOf(Case::analysisFailed));

  // An input failure reaches the owner from a main-loop task, never from
  // within the append that found it.
  auto inputFailure = [mainThread = &mainThread, onFailure = handlers.onFailure](Case failure) {
    // `onFailure` is copied out before `handlers` is moved into the session. The input calls this
    // lambda while holding its state lock, so calling the owner directly would deadlock as soon as
    // the owner asked the input whether it had finished.
    mainThread->post([onFailure, failure] {
      if (onFailure) onFailure(AppleSpeechAnalyzerSessionError(failure));
    });
  };
  std::shared_ptr<AppleSpeechAudioInputStream> input;
  try {
    // The preparation is already spent at this point. After an unusable microphone format, another
    // attempt needs a new preparation.
    input = std::make_shared<AppleSpeechAudioInputStream>(inputFormat, preparation->analyzerFormat(),
                                                          std::move(inputFailure), clock);
  } catch (const AppleSpeechAnalyzerSessionError& error) {
    return answerLater(mainThread, std::move(completion), std::make_exception_ptr(error));
  }
  auto session =
      std::make_shared<AppleSpeechAnalyzerSession>(platform, sessionID, prewarmHit, *preparation, std::move(handlers), input);

  // Results are handled before any audio can reach the analyzer; the
  // handling holds the session only weakly.
  std::weak_ptr<AppleSpeechAnalyzerSession> weak = session;
  // The result is copied into the task, because the reference belongs to the analyzer's call.
  // Going through the main loop also keeps results ahead of the finalisation answer, which
  // `finishOnce` depends on.
  auto onResult = [mainThread = &mainThread, weak](const platform::TranscriberResult& result) {
    mainThread->post([weak, result] {
      if (auto self = weak.lock()) self->consumeResult(result);
    });
  };
  auto onResultsFailure = [mainThread = &mainThread, weak](const platform::SpeechError& error) {
    mainThread->post([weak, error] {
      if (auto self = weak.lock()) self->resultsFailed(error);
    });
  };
  const double preparedAt = preparation->preparedAt();
  // The completion holds the session strongly. Until the analyzer answers, nothing else keeps it
  // alive, since the result handlers have only weak pointers.
  platform.speech.start(
      sessionID, inputFormat, std::move(analyzer), AppleSpeechAudioInputStream::kBufferedLimit, std::move(onResult),
      std::move(onResultsFailure), mainThread,
      [session, inputFormat, activationStart, preparedAt, completion = std::move(completion)](
          std::shared_ptr<platform::OnDeviceSpeech::Analysis> analysis,
          std::optional<platform::OnDeviceSpeechFailure> failure) {
        if (failure || !analysis) {
          // `analysis_` is not set yet, so this closes the input and ends result handling without
          // an analyzer to tell. The specific failure goes to the log only; the owner receives
          // analysisFailed whatever the cause.
          session->cancel();
          const auto error = platform::speechErrorOf(failure.value_or(platform::OnDeviceSpeechFailure::analysisFailed));
          Diagnostics::shared().record(analyzerLine(session->sessionID_, "start_failed " + errorFields(error)),
                                       DiagnosticLevel::warning);
          completion(nullptr, errorOf(Case::analysisFailed));
          return;
        }
        session->analysis_ = analysis;
        // Connected before the completion hands out the session. The input discards audio while it
        // has no analysis, so the reverse order could lose the first words.
        session->audioInput_->connect(analysis);
        const double now = session->clock_.referenceDateSeconds();
        Diagnostics::shared().record(
            analyzerLine(session->sessionID_,
                         "ready locale=" + session->localeIdentifier_ +
                             " inputRate=" + std::to_string(static_cast<int64_t>(inputFormat.sampleRate)) +
                             " analyzerRate=" + std::to_string(static_cast<int64_t>(session->analyzerSampleRate_)) +
                             " onDevice=true prewarm=" + (session->prewarmHit_ ? "hit" : "miss") +
                             " activationPreparationMilliseconds=" +
                             std::to_string(appleSpeechMillisecondsBetween(activationStart, now)) +
                             " preparationAgeMilliseconds=" +
                             std::to_string(std::max<int64_t>(0, appleSpeechMillisecondsBetween(preparedAt, activationStart)))),
            DiagnosticLevel::notice);
        completion(session, nullptr);
      });
}

void AppleSpeechAnalyzerSession::consumeResult(const platform::TranscriberResult& result) {
  // Tasks posted before a cancel or a failure can still run after it. They are dropped here, so
  // neither the transcript nor the counters move any more.
  if (resultsEnded_ || isCancelling()) {
    resultsEnded_ = true;
    return;
  }
  ++resultCount_;
  if (result.isFinal) ++finalResultCount_;
  const std::string text = result.text();
  const std::string transcript = accumulator_.consume(text, result.isFinal);
  // A result whose time range is unusable yields no observation, but its text still counts and
  // still reaches `onPartial`.
  if (auto observation = appleSpeechObservation(result); observation && handlers_.onObservation) {
    handlers_.onObservation(*observation);
  }
  std::string suffix;
  // Only the first result carries the delay since the first audio. The field is left out when no
  // buffer has arrived yet.
  if (resultCount_ == 1) {
    if (auto fromAudio = audioInput_->millisecondsFromFirstAudio(clock_.referenceDateSeconds())) {
      suffix = " firstResultMillisecondsFromAudio=" + std::to_string(*fromAudio);
    }
  }
  // The log gets character and word counts, never the recognised text.
  Diagnostics::shared().record(analyzerLine(sessionID_, "result index=" + std::to_string(resultCount_) +
                                                            " final=" + (result.isFinal ? "true" : "false") +
                                                            " characters=" +
                                                            std::to_string(platform::characterCount(text)) +
                                                            " words=" + std::to_string(appleSpeechWordCount(text)) +
                                                            suffix),
                               DiagnosticLevel::notice);
  if (handlers_.onPartial) handlers_.onPartial(transcript);
}

void AppleSpeechAnalyzerSession::resultsFailed(const platform::SpeechError& error) {
  if (resultsEnded_) return;
  resultsEnded_ = true;
  // A cancellation ends the results quietly. Any other failure is kept in `resultFailure_`, so a
  // later `finish` reports it even when finalising itself succeeds.
  if (error.cancellation || isCancelling()) return;
  resultFailure_ = Case::analysisFailed;
  Diagnostics::shared().record(analyzerLine(sessionID_, "result_failed " + errorFields(error)),
                               DiagnosticLevel::warning);
  if (handlers_.onFailure) handlers_.onFailure(AppleSpeechAnalyzerSessionError(Case::analysisFailed));
}

void AppleSpeechAnalyzerSession::finish(uint64_t sessionID, FinishCompletion completion) {
  // Checked ahead of the gate, so a cancelled session answers with a cancellation even if the gate
  // already stores a transcript.
  if (isCancelling()) {
    mainThread_.post([completion = std::move(completion)] { completion(std::nullopt, cancellation()); });
    return;
  }
  std::weak_ptr<AppleSpeechAnalyzerSession> weak = weak_from_this();
  finalization_.run(
      [weak, sessionID](AppleSpeechFinalizationGate::Completion done) {
        if (auto self = weak.lock()) {
          self->finishOnce(sessionID, std::move(done));
        } else {
          done(std::nullopt, cancellation());
        }
      },
      std::move(completion));
}

void AppleSpeechAnalyzerSession::finishOnce(uint64_t sessionID, AppleSpeechFinalizationGate::Completion done) {
  // `done` carries a bare pointer to the gate, which is a member of this session. Each following
  // step captures `self`, which keeps that pointer valid until the answer is delivered.
  auto self = shared_from_this();
  // The input is closed first, because finalising runs through the end of the input. Closing takes
  // the input's state lock, which a running `append` may hold, so the wait happens away from the
  // main thread.
  audioInput_->finishAsynchronously([self, sessionID, done]() mutable {
    self->mainThread_.post([self, sessionID, done = std::move(done)]() mutable {
      // The session may have been cancelled while the input was closing, and `stopped` is what
      // tells the waiting callers so.
      if (self->stopped() || !self->analysis_) return done(std::nullopt, cancellation());
      self->analysis_->finalizeAndFinishThroughEndOfInput(
          self->mainThread_,
          [self, sessionID, done = std::move(done)](std::optional<platform::SpeechError> error) {
            if (error && error->cancellation) return done(std::nullopt, cancellation());
            if (error) {
              Diagnostics::shared().record(analyzerLine(sessionID, "finish_failed " + errorFields(*error)),
                                           DiagnosticLevel::warning);
              return done(std::nullopt, errorOf(Case::analysisFailed));
            }
            // Every result the analyzer handed out before answering was
            // posted ahead of this answer and has been consumed.
            if (self->stopped()) return done(std::nullopt, cancellation());
            if (self->resultFailure_) return done(std::nullopt, errorOf(*self->resultFailure_));
            // A phrase that is still volatile is part of this transcript, because the accumulator
            // appends it after the finalised ones.
            const std::string transcript = self->accumulator_.transcript();
            Diagnostics::shared().record(
                analyzerLine(sessionID, "finished results=" + std::to_string(self->resultCount_) +
                                            " finalResults=" + std::to_string(self->finalResultCount_) +
                                            " characters=" + std::to_string(platform::characterCount(transcript))),
                DiagnosticLevel::notice);
            done(transcript, nullptr);
          });
    });
  });
}

void AppleSpeechAnalyzerSession::cancel() {
  // The exchange lets exactly one call through. The flag is up before anything below runs, so
  // result tasks and finish steps that follow already see the cancellation.
  if (cancelling_.exchange(true)) return;
  finalization_.cancel();
  audioInput_->finishAsynchronously();
  resultsEnded_ = true;
  if (auto analysis = analysis_) {
    // The task holds the analysis and not the session, so the owner can release the session right
    // after cancelling.
    mainThread_.post([analysis] { analysis->cancel(); });
  }
}

}  // namespace rz
