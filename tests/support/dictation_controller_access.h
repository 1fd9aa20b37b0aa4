/*
 * Gives tests static functions that forward to the parts a dictation controller holds, and keeps
 * no state of its own. One group puts objects into those parts, one calls the operations that
 * callbacks would otherwise trigger, and one reads values back. Calls go straight through the
 * controller's part pointers with no null check, so the controller must already have the part
 * concerned. What a test sets up or triggers here takes effect in the real components, and the
 * readers show their current state.
 */
#pragma once
// The dictation controller's session parts as tests stand them in and read
// them: what a recording start or the session's flow would otherwise make or
// hold. Only tests use this; the product reaches the controller through its
// public operations.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "dictation/AlternateSpeechProviderSession.h"
#include "dictation/AlternateSpeechRepairLadder.h"
#include "dictation/DictationAlternateLane.h"
#include "dictation/AppleSpeechProviderSession.h"
#include "dictation/DictationController.h"
#include "dictation/DictationProviderPreparation.h"
#include "dictation/HybridOnDeviceLane.h"
#include "dictation/SpeechStreamLiveLane.h"
#include "dictation/SpeechStreamProviderSession.h"

namespace rz {

struct DictationControllerTestAccess {
  // ---- Standing parts in.
  static void setDictationRecordingReview(DictationController& c, std::shared_ptr<DictationRecordingReview> review) {
    c.review_->adopt(std::move(review));
  }
  // Goes through the lane's own `beginRecording`, so the lane takes the configuration the way it
  // does at a recording start, not as a bare field change.
  static void setActiveStreamingConfiguration(DictationController& c,
                                              AlternateSpeechStreamingConfiguration configuration) {
    c.alternate_->beginRecording(configuration);
  }
  // Leaving out `metrics` hands the recording over with none, which is different from metrics that
  // are all zero.
  static void setRecoveryRecording(DictationController& c, std::shared_ptr<RecoverableAudioRecording> recording,
                                   std::optional<AudioSpeechMetrics> metrics = std::nullopt) {
    c.recovery_->holdRecording(std::move(recording), metrics);
  }
  static void setSupplementalRecovery(DictationController& c,
                                      std::shared_ptr<SupplementalDictationRecovering> recovery) {
    // Replaces the controller's pointer directly, with no part told of it. The controller drops
    // its share in the previous object, and a null pointer leaves it with none.
    c.supplementalRecovery_ = std::move(recovery);
  }
  static void setSpeechStreamSession(DictationController& c,
                                     std::shared_ptr<SpeechStreamSessionControlling> session) {
    c.speechStream_->adopt(std::move(session));
  }

  // ---- Entry points of the session's own callbacks and components, driven
  // directly.
  static const AlternateSpeechEvents& alternateSpeechEvents(const DictationController& c) { return c.alternate_->events(); }
  static const AlternateSpeechFinish& alternateSpeechFinish(const DictationController& c) { return c.alternate_->finish(); }
  // Returns nothing about the outcome; `awaitingVisibleRepairProgress` tells whether a baseline is
  // held afterwards.
  static void awaitVisibleRepairProgress(DictationController& c, const std::string& baseline) { return c.completer_->awaitVisibleRepairProgress(baseline); }
  static void beginFeedbackRecordingTrace(DictationController& c) { return c.feedback_.beginRecordingTrace(); }
  // Both numbers are passed on unchanged. A test can take the current generation from
  // `alternateSpeechTransportGeneration`, or pass a different one to present an event from another
  // transport.
  static void consumeAlternateSpeechEvent(DictationController& c, uint64_t sessionID, uint64_t transportGeneration, const AlternateSpeechSTTEvent& event) { return c.alternate_->consumeEvent(sessionID, transportGeneration, event); }
  // The text comes first and the session second, the other way round from
  // `consumeAlternateSpeechEvent`.
  static void consumeHybridApplePartial(DictationController& c, const std::string& text, uint64_t sessionID) { return c.onDevice_->consumePartial(text, sessionID); }
  static void fail(DictationController& c, const std::string& message, bool requiresAppUpdate) { return c.fail(message, requiresAppUpdate); }
  // The journal arrives only through `completion`, so whatever that function captures must live
  // until it has been called.
  static void makeRecoveryJournal(DictationController& c, std::function<void(std::shared_ptr<SpeechStreamRecoveryJournal>)> completion) { return c.recovery_->makeJournal(std::move(completion)); }
  static void startNextAutomaticRecoveryAttempt(DictationController& c, const std::string& source) { return c.recovery_->attempts().startNext(source); }

  // ---- Reading them.
  static uint64_t alternateSpeechTransportGeneration(const DictationController& c) { return c.alternate_->session().transportGeneration(); }
  // True exactly while the completer holds a baseline, even if that baseline is an empty string.
  static bool awaitingVisibleRepairProgress(const DictationController& c) { return c.completer_->repairVisibleBaseline().has_value(); }
  // This is the controller's own pointer by reference, so a reference kept by the test shows a
  // later replacement. Copy it to hold on to the present fanout.
  static const std::shared_ptr<HybridProviderAudioFanout>& hybridAudioFanout(const DictationController& c) { return c.hybridFanout_; }
  // Also a reference: copy the string before driving the controller further if the old text is to
  // be compared with the new.
  static const std::string& latestAcknowledgedVisibleTranscript(const DictationController& c) { return c.completer_->latestAcknowledgedVisibleTranscript(); }
};

}  // namespace rz
