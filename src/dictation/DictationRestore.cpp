// Recordings that outlive the process: the recovery journal of a
// speech-stream recording (mirrored into a durable journal when the option is
// on), the 24-hour expiry of a durable recording, and the restore of a
// journal an interrupted run left behind — transcribed once at once when the
// controller has an interrupted-recording transcriber, otherwise offered for
// Retry as a restored session.
//
// Main thread, except the journal file work, which runs on the background
// pool and returns to the main loop before it touches the controller.

#include <nlohmann/json.hpp>

#include "dictation/DictationController.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/SpeechStreamPreparationTasks.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/CommittedTranscriptRecoveryPlan.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/DraftWireTypes.h"
#include "speechstream/SpeechStreamAudioInput.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamRealtimeSession.h"
#include "speechstream/SpeechStreamRecoveringSession.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"
#include "transport/DictationRecordingReview.h"
#include "transport/ServerDictationConnection.h"
#include "transport/ServerDictationMirror.h"

namespace rz {

namespace {

constexpr auto kDurableRecordingLifetime = std::chrono::seconds(86'400);
constexpr int64_t kRestoredTraceBytes = 33'554'432;
constexpr int kRestoredSessionRetries = 2;
constexpr auto kRestoredAttemptTimeout = std::chrono::seconds(30);
constexpr const char* kExpired = "The saved recording expired after 24 hours and was deleted.";
constexpr const char* kCouldNotRecover = "We couldn’t recover that recording. Please try again.";
constexpr const char* kInterruptedOffer = "The app closed during recording. Retry recovers the saved portion.";
constexpr const char* kSavedOffer = "A saved recording is available for Retry or Discard.";

void record(const std::string& line, DiagnosticLevel level = DiagnosticLevel::notice) {
  Diagnostics::shared().record(line, level);
}

platform::WallTime wallNow() { return platform::Runtime::clock().wallNow(); }

// The accepted wording's raw and text, or the prefix for both when the run
// accepted nothing.
std::string acceptedRaw(const RestoredDurableDictation& restored) {
  return restored.accepted ? restored.accepted->raw : restored.prefix;
}
std::string acceptedText(const RestoredDurableDictation& restored) {
  return restored.accepted ? restored.accepted->text : restored.prefix;
}

std::string errorText(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    return failure.what();
  } catch (...) {
    return "unknown";
  }
}

// The server draft's checkpoint the interrupted run journalled; one that
// cannot be read is rebuilt from the wording.
ServerDictationCheckpoint restoredCheckpoint(const RestoredDurableDictation& restored) {
  std::optional<ServerDictationCheckpoint> checkpoint;
  if (restored.accepted && restored.accepted->serverCheckpoint) {
    try {
      checkpoint = nlohmann::json::parse(*restored.accepted->serverCheckpoint).get<ServerDictationCheckpoint>();
    } catch (...) {
    }
  }
  if (!checkpoint) {
    checkpoint.emplace();
    checkpoint->accepted.raw = restored.accepted ? restored.accepted->raw : "";
    checkpoint->accepted.text = restored.accepted ? restored.accepted->text : "";
    checkpoint->visible_raw = restored.prefix;
  }
  return *checkpoint;
}

}  // namespace

std::optional<std::filesystem::path> DictationController::durableJournalDirectory() {
  return DurableDictationJournal::folder(LocalRecordingLog::dataRoot(), AppBuildPolicy::channel());
}

// ---- The recording's journal

void DictationController::makeRecoveryJournal(
    std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) {
  const int64_t limit = SpeechStreamRecoveryJournal::kRecordingByteLimit;
  if (!durableRecoveryEnabled_) {
    completion(std::make_shared<SpeechStreamRecoveryJournal>(limit));
    return;
  }
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto store = durableJournalStore_;
  const bool capturesActivity = static_cast<bool>(interruptedBatchTranscribe_);
  const auto directory = durableJournalDirectory();
  const auto now = wallNow();
  platform::BackgroundPool::detach(
      [weakSelf, store, capturesActivity, directory, now, limit, completion = std::move(completion)]() mutable {
        std::shared_ptr<DurableDictationJournal> durable;
        try {
          if (directory) durable = store->create(*directory, std::nullopt, now, capturesActivity);
        } catch (...) {
        }
        platform::MainLoop::shared().post([weakSelf, durable, limit, completion = std::move(completion)] {
          if (!durable) {
            record("[DurableRecovery] phase=unavailable retainedInMemory=true", DiagnosticLevel::error);
            completion(std::make_shared<SpeechStreamRecoveryJournal>(limit));
            return;
          }
          if (auto self = weakSelf.lock()) self->feedback_.trace()->append("recovery", {{"journal", durable->id()}});
          completion(std::make_shared<SpeechStreamRecoveryJournal>(limit, durable));
        });
      },
      platform::QualityOfService::utility);
}

void DictationController::armDurableRecoveryExpiry(const std::shared_ptr<DurableDictationJournal>& journal) {
  auto task = DictationRecoveryFlow::start(recovery_.durableExpiryTask);
  const uint64_t sessionID = currentSessionID_;
  const auto age = wallNow() - journal->created();
  const auto remaining = std::max<platform::Duration>(
      platform::Duration::zero(), std::chrono::duration_cast<platform::Duration>(kDurableRecordingLifetime) -
                                      std::chrono::duration_cast<platform::Duration>(age));
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  platform::Runtime::scheduler().schedule(
      remaining, platform::MainLoop::shared(),
      [weakSelf, task, sessionID] {
        if (*task) return;
        auto self = weakSelf.lock();
        if (!self || self->currentSessionID_ != sessionID || self->state_ == State::idle) return;
        self->fail(kExpired, false);
      },
      platform::TimerClock::continuous);
}

// ---- Restore

void DictationController::restorePendingRecovery(std::optional<std::filesystem::path> directory,
                                                 std::optional<std::vector<std::string>> keys,
                                                 std::function<void(bool)> completion) {
  auto answer = [completion = std::move(completion)](bool restored) {
    if (completion) completion(restored);
  };
  if (!durableRecoveryEnabled_ || state_ != State::idle) {
    platform::MainLoop::shared().post([answer] { answer(false); });
    return;
  }
  const uint64_t startingSessionID = currentSessionID_;
  const bool transcribes = static_cast<bool>(interruptedBatchTranscribe_);
  auto store = durableJournalStore_;
  const auto folder = directory ? directory : durableJournalDirectory();
  if (!folder) {
    platform::MainLoop::shared().post([answer] { answer(false); });
    return;
  }
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  platform::BackgroundPool::detach(
      [weakSelf, store, folder, keys, transcribes, startingSessionID, answer]() mutable {
        std::vector<RestoredDurableDictation> pending;
        std::exception_ptr error;
        try {
          pending = store->pending(*folder, keys, wallNow(), transcribes);
        } catch (...) {
          error = std::current_exception();
        }
        platform::MainLoop::shared().post([weakSelf, pending = std::move(pending), error, startingSessionID,
                                           answer]() mutable {
          auto self = weakSelf.lock();
          if (error) {
            // The journals stay where they are for a later restore.
            record("[DurableRecovery] phase=read_failed error=" + errorText(error), DiagnosticLevel::error);
            answer(false);
            return;
          }
          if (!self || self->state_ != State::idle || self->currentSessionID_ != startingSessionID || pending.empty()) {
            answer(false);
            return;
          }
          RestoredDurableDictation restored = std::move(pending.front());
          if (!restored.journal) {
            answer(false);
            return;
          }
          if (self->interruptedBatchTranscribe_) {
            self->recoverInterruptedRecording(std::move(restored), std::move(answer));
            return;
          }
          answer(self->restoreSessionForRetry(std::move(restored)));
        });
      },
      platform::QualityOfService::utility);
}

bool DictationController::restoreSessionForRetry(RestoredDurableDictation restored) {
  const uint64_t sessionID = ++currentSessionID_;
  auto trace = std::make_shared<DictationFeedbackTrace>(kRestoredTraceBytes, nullptr);
  setFeedbackTrace(trace);
  trace->append("observation_cutoff", {});
  trace->append("recovery", {{"journal", restored.journal->id()},
                             {"raw", restored.prefix},
                             {"text", acceptedText(restored)}});
  activeTranscriptionProvider_ = DevelopmentTranscriptionProvider::speechStreamTranscribe;

  auto journal = std::make_shared<SpeechStreamRecoveryJournal>(SpeechStreamRecoveryJournal::kRecordingByteLimit,
                                                               restored.journal);
  journal->restore(restored.audio);
  const platform::AudioFormat format{24000, 1, platform::AudioCommonFormat::int16, true};
  auto input = std::make_shared<SpeechStreamAudioInput>(format, [](const SpeechStreamSessionError&) {});
  input->finish();

  if (serverOwnedDictation_) {
    beginApprovedDictationReview(sessionID);
    if (dictationRecordingReview_ && dictationRecordingReview_->remote())
      dictationRecordingReview_->remote()->restore(restoredCheckpoint(restored));
  }

  std::weak_ptr<DictationController> weak = weak_from_this();
  auto factory = speechStreamPreparationFactory_;
  const auto mode = activeSpeechStreamMode_;
  const bool serverOwned = serverOwnedDictation_;
  SpeechStreamRecoveringSession::Factory makeAttempt =
      [weak, factory, format, sessionID, mode, serverOwned](std::shared_ptr<SpeechStreamAudioInput> attemptInput,
                                                           SpeechStreamRealtimeSession::Callbacks callbacks)
      -> platform::Task<std::shared_ptr<SpeechStreamRealtimeSession>> {
    auto opaque = co_await makePrepared(factory, sessionID, mode);
    auto connection = connectionOf(opaque);
    // The restored draft lives on the dictation service: each attempt's
    // connection carries the review's mirror and its recording history, so
    // the replay's draft reaches the review rather than a mirror left on no
    // connection.
    if (serverOwned) {
      auto self = weak.lock();
      auto server = std::dynamic_pointer_cast<ServerDictationConnection>(connection->connection());
      if (!self || !server || !self->dictationRecordingReview_ || !self->dictationRecordingReview_->remote())
        throw SpeechStreamSessionError::invalidHandshake();
      const auto review = self->dictationRecordingReview_;
      review->beginFinish();
      if (const auto& trace = review->feedbackTrace()) server->bindRecordingHistory(trace->id());
      review->remote()->bind(server);
    }
    co_return co_await SpeechStreamRealtimeSession::startPrepared(connection, format, sessionID, mode, std::nullopt,
                                                                  std::move(attemptInput), std::move(callbacks));
  };
  SpeechStreamRecoveringSession::Callbacks callbacks;
  callbacks.onPartial = [](const std::string&) {};
  callbacks.onCheckpoint = [](const SpeechStreamTurnCheckpoint&) {};
  callbacks.onFailure = [](const SpeechStreamSessionError&) {};
  speechStreamSession_ = SpeechStreamRecoveringSession::make(
      input, sessionID, journal, kRestoredSessionRetries, kRestoredAttemptTimeout, acceptedRaw(restored),
      std::move(makeAttempt), std::move(callbacks));
  armDurableRecoveryExpiry(restored.journal);
  recovery_.restoredAcceptedTranscript = restored.accepted;
  recovery_.restoredDurableRecovery = true;
  setState(State::recoveryAvailable);
  record(std::string("[DurableRecovery] phase=restored upload=false interrupted=") +
         (restored.interrupted ? "true" : "false"));
  publishRecoveryAvailable(restored.interrupted ? kInterruptedOffer : kSavedOffer);
  return true;
}

void DictationController::recoverInterruptedRecording(RestoredDurableDictation restored,
                                                      std::function<void(bool)> completion) {
  const uint64_t sessionID = ++currentSessionID_;
  recovery_.restoredDurableRecovery = true;
  setState(State::recovering);
  std::vector<uint8_t> audio;
  for (const auto& chunk : restored.audio) audio.insert(audio.end(), chunk.begin(), chunk.end());
  const std::size_t bytes = audio.size();
  std::weak_ptr<DictationController> weakSelf = weak_from_this();
  auto shared = std::make_shared<RestoredDurableDictation>(std::move(restored));
  // The journal is the only copy of the recording: it is claimed (deleted)
  // only once a transcript is in hand, so a failed upload loses nothing and
  // the journal is offered again at the next launch.
  interruptedBatchTranscribe_(std::move(audio), [weakSelf, sessionID, shared, bytes, completion](
                                                    std::optional<std::string> transcript, std::exception_ptr error) {
    platform::MainLoop::shared().post([weakSelf, sessionID, shared, bytes, completion, transcript, error] {
      auto self = weakSelf.lock();
      if (!self || self->currentSessionID_ != sessionID || self->state_ != State::recovering) {
        completion(true);
        return;
      }
      auto failed = [&] {
        self->recovery_.restoredDurableRecovery = false;
        record("[InterruptedRecovery] phase=failed attempts=1 popup=false");
        self->fail(kCouldNotRecover, false);
        completion(true);
      };
      std::optional<std::string> text;
      if (!error && transcript) {
        const std::string raw = acceptedRaw(*shared);
        const CommittedTranscriptRecoveryPlan plan{raw, std::nullopt};
        if (auto merged = plan.mergingWholeRecordingBatch(*transcript)) {
          const auto n = platform::characterCount(platform::trimmingWhitespaceAndNewlines(raw));
          const auto boundaries = platform::characterBoundaries(*merged, n);
          text = acceptedText(*shared) + merged->substr(std::min(boundaries.back(), merged->size()));
        }
      }
      if (!text || platform::trimmingWhitespaceAndNewlines(*text).empty()) {
        failed();
        return;
      }
      try {
        shared->journal->claimAutomaticRecovery();
      } catch (...) {
        // Not claimed, not delivered: a later restore would deliver it again.
        failed();
        return;
      }
      record("[InterruptedRecovery] phase=claimed attempts=1 bytes=" + std::to_string(bytes) + " popup=false");
      // The owner sees the controller idle before the text, as with every
      // other delivery, and still sees the text as restored: it belongs in
      // the history, never in whatever field is focused now.
      self->cleanUp();
      if (self->onTranscript) self->onTranscript(*text);
      self->recovery_.restoredDurableRecovery = false;
      record("[InterruptedRecovery] phase=completed insertion=false popup=false");
      completion(true);
    });
  });
}

}  // namespace rz
