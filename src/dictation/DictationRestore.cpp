// Recordings that outlive the process: the recovery journal of a
// speech-stream recording (mirrored into a durable journal when the option is
// on), the 24-hour expiry of a durable recording, and the restore of a
// journal an interrupted run left behind — transcribed once at once when the
// lane has an interrupted-recording transcriber, otherwise offered for Retry
// as a restored session.
//
// Main thread, except the journal file work, which runs on the background
// pool and returns to the main loop before it touches the lane.

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "dictation/DictationFeedbackPublisher.h"
#include "dictation/DictationRecoveryFlow.h"
#include "dictation/DictationRecoveryLane.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/caught_error.h"
#include "platform/clock.h"
#include "platform/serial_queue.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/CommittedTranscriptRecoveryPlan.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamRecoveryJournal.h"

namespace rz {

namespace {

// armExpiry subtracts a journal's age from this, so the limit runs from the journal's creation and
// not from the restore. kExpired tells the user the same 24 hours in words, so the two change
// together.
constexpr auto kDurableRecordingLifetime = std::chrono::seconds(86'400);
constexpr int64_t kRestoredTraceBytes = 33'554'432;
constexpr const char* kExpired = "The saved recording expired after 24 hours and was deleted.";
constexpr const char* kCouldNotRecover = "We couldn’t recover that recording. Please try again.";
constexpr const char* kInterruptedOffer = "The app closed during recording. Retry recovers the saved portion.";
constexpr const char* kSavedOffer = "A saved recording is available for Retry or Discard.";

using recovery_log::record;

// The accepted wording's raw and text, or the prefix for both when the run
// accepted nothing.
std::string acceptedRaw(const RestoredDurableDictation& restored) {
  // This and acceptedText have to fall back to the prefix under the same condition.
  // interruptedTranscribed measures the raw wording and appends what follows it to the text
  // wording; a pair from different sources would repeat or drop words at the join.
  return restored.accepted ? restored.accepted->raw : restored.prefix;
}
std::string acceptedText(const RestoredDurableDictation& restored) {
  return restored.accepted ? restored.accepted->text : restored.prefix;
}

}  // namespace

// attempts_ takes a reference to attemptsHost_, so attemptsHost_ has to stay declared before it in
// the class. `owner` is copied into owner_ and not moved, because attempts_ is given it
// afterwards.
DictationRecoveryLane::DictationRecoveryLane(Host& host, std::weak_ptr<void> owner, Settings settings,
                                             platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : host_(host),
      owner_(owner),
      settings_(std::move(settings)),
      scheduler_(scheduler),
      mainThread_(mainThread),
      attempts_(attemptsHost_, owner, mainThread) {
  // makeJournal and restorePending call through the store without a null check, so a default is
  // filled in here once.
  if (!settings_.journalStore) settings_.journalStore = DurableDictationJournalStore::standard();
}

DictationRecoveryLane::~DictationRecoveryLane() {
  // Deadlines that outlive the lane stop when they fire.
  if (manualDeadline_) manualDeadline_->cancel();
  // The expiry callback captures the lane as a raw pointer but tests its own copy of the token
  // first, so a cancelled one returns before it touches any member.
  if (durableExpiry_) durableExpiry_->cancel();
}

std::optional<std::filesystem::path> DictationRecoveryLane::journalDirectory() {
  // With no folder, makeJournal falls back to a journal in memory and restorePending answers
  // false.
  return DurableDictationJournal::folder(LocalRecordingLog::dataRoot(), AppBuildPolicy::channel());
}

// ---- The session's life

void DictationRecoveryLane::beginRecording() {
  restoredDurableRecovery_ = false;
  restoredAcceptedTranscript_.reset();
}

// Each deadline is cancelled before its source is dropped, because a callback already scheduled
// holds a token of its own. The generation moves even when no deadline is armed, so a replay
// answer carrying the earlier number can be told from a current one.
void DictationRecoveryLane::endSessionDeadlines() {
  if (durableExpiry_) durableExpiry_->cancel();
  durableExpiry_.reset();
  ++manualGeneration_;
  if (manualDeadline_) manualDeadline_->cancel();
  manualDeadline_.reset();
}

// Leaves the saved recording, the deadlines and the restored-run flag alone. Deadlines end in
// endSessionDeadlines, and the flag is cleared by beginRecording or at the end of an interrupted
// transcription.
void DictationRecoveryLane::resetSession() {
  preservationSessionID_.reset();
  attempts_.resetAttempts();
  manualAttemptCount_ = 0;
}

// ---- The recording's journal

// Until its journal is made, the recording's audio waits in the stream for
// it: every byte is still on its way. Once the journal is gone, nothing is
// kept.
class DictationRecoveryLane::JournalAudio final : public RetainedRecordingAudio {
 public:
  // Both fields change under one lock, so a reader can't see the handle as attached while the
  // journal is still unset, which it would take for a journal already gone.
  void attach(const std::shared_ptr<SpeechStreamRecoveryJournal>& journal) {
    std::lock_guard guard(lock_);
    journal_ = journal;
    attached_ = true;
  }
  bool retains(int64_t bytes) const override {
    std::lock_guard guard(lock_);
    // Before attach the answer is yes for any count; afterwards the journal decides, and once it
    // has been destroyed the answer is no.
    if (!attached_) return true;
    const auto journal = journal_.lock();
    return journal && journal->retains(bytes);
  }
  // Before attach this returns nothing even though retains() says yes, so a caller has to handle
  // an empty result. The pointer is copied under the lock and the read happens outside it: a long
  // copy doesn't hold up attach, and the local reference keeps the journal alive meanwhile.
  std::optional<std::vector<uint8_t>> firstBytes(int64_t bytes) const override {
    std::shared_ptr<SpeechStreamRecoveryJournal> journal;
    {
      std::lock_guard guard(lock_);
      journal = journal_.lock();
    }
    if (!journal) return std::nullopt;
    return journal->firstBytes(bytes);
  }

 private:
  mutable std::mutex lock_;
  // Weak, so a handle kept for the backup copy doesn't prolong the journal's life.
  std::weak_ptr<SpeechStreamRecoveryJournal> journal_;
  // Tells a journal not made yet from one already destroyed; the weak pointer is empty in both
  // cases.
  bool attached_ = false;
};

std::shared_ptr<RetainedRecordingAudio> DictationRecoveryLane::nextJournalAudio() {
  // Call this before the makeJournal it belongs to. A second call first replaces the handle, and
  // the earlier one is then not attached by makeJournal.
  nextJournalAudio_ = std::make_shared<JournalAudio>();
  return nextJournalAudio_;
}

void DictationRecoveryLane::makeJournal(std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) {
  // Taking the handle out ties it to this one journal. The wrapped completion serves the in-memory
  // and the durable path alike, and attaches before passing the journal on, so the receiver gets a
  // journal its handle already knows.
  if (auto audio = std::exchange(nextJournalAudio_, nullptr)) {
    completion = [audio, completion = std::move(completion)](std::shared_ptr<SpeechStreamRecoveryJournal> journal) {
      audio->attach(journal);
      completion(std::move(journal));
    };
  }
  const int64_t limit = SpeechStreamRecoveryJournal::kRecordingByteLimit;
  // Here `completion` runs before makeJournal returns, while the durable path calls it from a
  // later main-loop step. Callers have to cope with both orders.
  if (!settings_.durableRecoveryEnabled) {
    completion(std::make_shared<SpeechStreamRecoveryJournal>(limit, scheduler_.clock()));
    return;
  }
  std::weak_ptr<void> owner = owner_;
  auto store = settings_.journalStore;
  const bool capturesActivity = static_cast<bool>(settings_.interruptedBatchTranscribe);
  const auto directory = journalDirectory();
  // The clock is captured by pointer because the later step builds a journal even when the owner
  // is gone, and must not reach through the lane for it.
  const platform::Clock* clock = &scheduler_.clock();
  const auto now = clock->wallNow();
  platform::TaskRunner* mainThread = &mainThread_;
  platform::BackgroundPool::detach(
      [this, owner, store, capturesActivity, directory, now, limit, clock, mainThread,
       completion = std::move(completion)]() mutable {
        std::shared_ptr<DurableDictationJournal> durable;
        // A failure to create the journal is treated like a missing folder: `durable` stays null
        // and the main-thread step goes on with a journal in memory, so dictation isn't stopped by
        // a storage error.
        try {
          if (directory) durable = store->create(*directory, std::nullopt, now, capturesActivity);
        } catch (...) {
        }
        mainThread->post([this, owner, durable, limit, clock, completion = std::move(completion)] {
          if (!durable) {
            record("[DurableRecovery] phase=unavailable retainedInMemory=true", DiagnosticLevel::error);
            completion(std::make_shared<SpeechStreamRecoveryJournal>(limit, *clock));
            return;
          }
          // Only this line needs the lane, so only it depends on the owner. `completion` runs
          // either way and has to check for itself that whatever it touches still lives.
          if (auto alive = owner.lock()) host_.feedbackTrace()->append("recovery", {{"journal", durable->id()}});
          completion(std::make_shared<SpeechStreamRecoveryJournal>(limit, *clock, durable));
        });
      },
      platform::QualityOfService::utility);
}

void DictationRecoveryLane::armExpiry(const std::shared_ptr<DurableDictationJournal>& journal) {
  if (durableExpiry_) durableExpiry_->cancel();
  durableExpiry_.emplace();
  const auto expiry = durableExpiry_->token();
  const uint64_t sessionID = host_.sessionID();
  const auto age = scheduler_.clock().wallNow() - journal->created();
  // A journal 20 hours old has an age of 72,000 s and gets the remaining 14,400 s, or 4 hours. At
  // 30 hours the difference is -21,600 s, which is raised to zero, so the expiry is due at once
  // but still goes through the scheduler.
  const auto remaining = std::max<platform::Duration>(
      platform::Duration::zero(), std::chrono::duration_cast<platform::Duration>(kDurableRecordingLifetime) -
                                      std::chrono::duration_cast<platform::Duration>(age));
  std::weak_ptr<void> owner = owner_;
  scheduler_.schedule(
      remaining, mainThread_,
      [this, owner, expiry, sessionID] {
        if (expiry.isCancelled()) return;
        auto alive = owner.lock();
        // The owner is tested first because host_ may be read only while it lives. The session ID
        // keeps a timer armed for one session from ending a later one.
        if (!alive || host_.sessionID() != sessionID || host_.idle()) return;
        host_.failSession(kExpired);
      },
      platform::TimerClock::continuous);
}

// ---- Restore

void DictationRecoveryLane::restorePending(std::optional<std::filesystem::path> directory,
                                           std::optional<std::vector<std::string>> keys,
                                           std::function<void(bool)> completion) {
  auto answer = [completion = std::move(completion)](bool restored) {
    if (completion) completion(restored);
  };
  const auto folder = directory ? directory : journalDirectory();
  if (!settings_.durableRecoveryEnabled || !host_.idle() || !folder) {
    // Even a refusal is posted, so the caller gets its answer from the main loop as on the other
    // paths.
    mainThread_.post([answer] { answer(false); });
    return;
  }
  // Compared again once the folder has been read: a session may have started and ended meanwhile,
  // leaving the host idle but with another ID.
  const uint64_t startingSessionID = host_.sessionID();
  const bool transcribes = static_cast<bool>(settings_.interruptedBatchTranscribe);
  auto store = settings_.journalStore;
  const auto now = scheduler_.clock().wallNow();
  std::weak_ptr<void> owner = owner_;
  platform::TaskRunner* mainThread = &mainThread_;
  platform::BackgroundPool::detach(
      [this, owner, store, folder, keys, transcribes, now, startingSessionID, answer, mainThread]() mutable {
        std::vector<RestoredDurableDictation> pending;
        std::exception_ptr error;
        try {
          pending = store->pending(*folder, keys, now, transcribes);
        } catch (...) {
          error = std::current_exception();
        }
        mainThread->post(
            [this, owner, pending = std::move(pending), error, startingSessionID, answer]() mutable {
              auto alive = owner.lock();
              // Handled before the owner check, since logging and answering need nothing from the
              // lane.
              if (error) {
                // The journals stay where they are for a later restore. Told
                // in words the event history holds, the error's text last.
                record("[DurableRecovery] phase=restoreFailed reason=storage_failed error=" +
                           platform::CaughtError(error).message("unknown"),
                       DiagnosticLevel::error);
                answer(false);
                return;
              }
              if (!alive) {
                answer(false);
                return;
              }
              takeUpRestored(std::move(pending), startingSessionID, answer);
            });
      },
      platform::QualityOfService::utility);
}

void DictationRecoveryLane::takeUpRestored(std::vector<RestoredDurableDictation> pending, uint64_t startingSessionID,
                                           const std::function<void(bool)>& answer) {
  if (!host_.idle() || host_.sessionID() != startingSessionID || pending.empty() || !pending.front().journal) {
    answer(false);
    return;
  }
  // One recording is taken up per restore: the first entry, whose journal was checked above. The
  // other entries are dropped from memory unused.
  RestoredDurableDictation restored = std::move(pending.front());
  if (settings_.interruptedBatchTranscribe) {
    transcribeInterrupted(std::move(restored), answer);
    return;
  }
  answer(offerRestored(std::move(restored)));
}

bool DictationRecoveryLane::offerRestored(RestoredDurableDictation restored) {
  // The new session has to exist before the steps below: adoptRestoredRecording is given its ID,
  // and armExpiry reads the host's current ID to bind the timer to it. The restored flag and
  // wording are set before the recovery is announced, so a host that asks then finds them in
  // place.
  const uint64_t sessionID = host_.beginSession();
  auto trace = std::make_shared<DictationFeedbackTrace>(kRestoredTraceBytes, nullptr);
  trace->append("observation_cutoff", {});
  trace->append("recovery", {{"journal", restored.journal->id()},
                             {"raw", restored.prefix},
                             {"text", acceptedText(restored)}});
  host_.adoptRestoredRecording(sessionID, restored, std::move(trace));
  armExpiry(restored.journal);
  restoredAcceptedTranscript_ = restored.accepted;
  restoredDurableRecovery_ = true;
  host_.enterRecoveryAvailable();
  record(std::string("[DurableRecovery] phase=restored upload=false interrupted=") +
         (restored.interrupted ? "true" : "false"));
  host_.publishRecoveryAvailable(restored.interrupted ? kInterruptedOffer : kSavedOffer);
  return true;
}

void DictationRecoveryLane::transcribeInterrupted(RestoredDurableDictation restored,
                                                  std::function<void(bool)> completion) {
  const uint64_t sessionID = host_.beginSession();
  restoredDurableRecovery_ = true;
  host_.enterRecovering();
  std::vector<uint8_t> audio;
  for (const auto& chunk : restored.audio) audio.insert(audio.end(), chunk.begin(), chunk.end());
  // Read before `audio` is moved into the transcriber, for the log line written after the claim.
  const std::size_t bytes = audio.size();
  std::weak_ptr<void> owner = owner_;
  // Shared because the callback is copied and passed between threads; the copies refer to one
  // restored recording and its journal instead of duplicating the audio.
  auto shared = std::make_shared<RestoredDurableDictation>(std::move(restored));
  // The journal is the only copy of the recording: it is claimed (deleted)
  // only once a transcript is in hand, so a failed upload loses nothing and
  // the journal is offered again at the next launch.
  platform::TaskRunner* mainThread = &mainThread_;
  settings_.interruptedBatchTranscribe(
      std::move(audio), [this, owner, sessionID, shared, bytes, completion, mainThread](
                            std::optional<std::string> transcript, std::exception_ptr error) {
        mainThread->post([this, owner, sessionID, shared, bytes, completion, transcript, error] {
          auto alive = owner.lock();
          // The upload may outlast its session. If the session was ended or replaced, the
          // transcript is dropped and the journal stays unclaimed.
          if (alive && host_.sessionID() == sessionID && host_.recovering())
            interruptedTranscribed(*shared, bytes, transcript, error);
          // True means a recording was taken up, not that it was transcribed, so a failed or
          // outdated attempt answers true as well.
          completion(true);
        });
      });
}

void DictationRecoveryLane::interruptedTranscribed(const RestoredDurableDictation& restored, std::size_t bytes,
                                                   std::optional<std::string> transcript, std::exception_ptr error) {
  // Used when there is no usable text and when the claim fails. The journal is left unclaimed in
  // both cases.
  auto failed = [&] {
    restoredDurableRecovery_ = false;
    record("[InterruptedRecovery] phase=failed attempts=1 popup=false");
    host_.failSession(kCouldNotRecover);
  };
  std::optional<std::string> text;
  if (!error && transcript) {
    const std::string raw = acceptedRaw(restored);
    const CommittedTranscriptRecoveryPlan plan{raw, std::nullopt};
    if (auto merged = plan.mergingWholeRecordingBatch(*transcript)) {
      // Keeps the accepted text as it was and adds only what the merge has beyond the raw wording.
      // With raw "hello world", text "Hello, world" and a merge of "hello world again", n is 11
      // and the tail " again" gives "Hello, world again". The count is in characters and then
      // turned into a byte offset, since one character can take several bytes.
      const auto n = platform::characterCount(platform::trimmingWhitespaceAndNewlines(raw));
      const auto boundaries = platform::characterBoundaries(*merged, n);
      text = acceptedText(restored) + merged->substr(std::min(boundaries.back(), merged->size()));
    }
  }
  // Reached with no text after an error, a missing transcript or a merge that was refused. Text of
  // whitespace alone counts as failure too, so the journal isn't spent on an empty result.
  if (!text || platform::trimmingWhitespaceAndNewlines(*text).empty()) {
    failed();
    return;
  }
  try {
    restored.journal->claimAutomaticRecovery();
  } catch (...) {
    // Not claimed, not delivered: a later restore would deliver it again.
    failed();
    return;
  }
  record("[InterruptedRecovery] phase=claimed attempts=1 bytes=" + std::to_string(bytes) + " popup=false");
  // The owner sees the session idle before the text, as with every other
  // delivery, and still sees the text as restored: it belongs in the
  // history, never in whatever field is focused now.
  host_.deliverRestoredTranscript(*text);
  restoredDurableRecovery_ = false;
  record("[InterruptedRecovery] phase=completed insertion=false popup=false");
}

}  // namespace rz
