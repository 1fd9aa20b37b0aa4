#pragma once
// Turns the provider's event stream into the current transcript, the stable
// completed text and a checkpoint for every turn that completes.
//
// In endpointing mode the provider opens numbered turns, revises the open
// turn's text and completes turns one by one; in push-to-talk mode it sends
// one growing partial and, once the client has ended the stream, one final.
// `consume` never fails: an event that cannot apply leaves the state as it
// was and says so in the returned observation.
//
// A plain value; the owner (one session or draft mirror) confines it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "speechstream/SpeechStreamProtocol.h"

namespace rz {

// The stable transcript at the end of a turn.
struct SpeechStreamTurnCheckpoint {
  int64_t turnID = 0;  // 0 in push-to-talk mode
  std::string transcript;  // this turn's text
  std::string reviewableCompletedTranscript;  // the stable prefix of the whole transcript
  std::optional<int64_t> audioProcessedMilliseconds;  // reported with the completing event
  bool hasPendingTurns = false;  // unresolved turns remain after this one completed

  friend bool operator==(const SpeechStreamTurnCheckpoint&, const SpeechStreamTurnCheckpoint&) = default;
};

// What one event did. Character counts are user-perceived characters.
struct SpeechStreamTranscriptObservation {
  std::string eventType;
  std::optional<int64_t> turnID;
  // Endpointing: the event's final flag is true; push-to-talk: the event
  // produced a checkpoint.
  bool transcriptFinal = false;
  int64_t previousCharacterCount = 0;
  int64_t characterCount = 0;
  bool partialRevisionAccepted = false;
  bool partialRewrotePriorText = false;
  bool partialShortened = false;
  bool partialWithoutOpenTurnIgnored = false;
  std::optional<SpeechStreamTurnCheckpoint> checkpoint;
  bool duplicateCheckpointIgnored = false;
  bool finalBeforeEndStreamIgnored = false;
  bool unknownEventIgnored = false;

  friend bool operator==(const SpeechStreamTranscriptObservation&,
                         const SpeechStreamTranscriptObservation&) = default;
};

class SpeechStreamTranscriptAccumulator {
 public:
  struct Turn {
    std::string partial;
    std::optional<std::string> completed;  // present (even empty) once the turn completed
    bool didObserveSpeechEnd = false;

    friend bool operator==(const Turn&, const Turn&) = default;
  };

  explicit SpeechStreamTranscriptAccumulator(SpeechStreamMode mode) : mode_(mode) {}

  // `acceptPushToTalkFinal`: whether a push-to-talk final may be accepted now
  // (false while the stream has not been ended); no effect in endpointing.
  SpeechStreamTranscriptObservation consume(const SpeechStreamEvent& event, bool acceptPushToTalkFinal);

  // The current transcript: completed texts and open partials in turn order.
  std::string transcript() const;
  // The completed text only.
  std::string completedTranscript() const;
  // The completed text up to the first turn that is not complete.
  std::string reviewableCompletedTranscript() const;
  bool hasUnresolvedTurns() const;

  SpeechStreamMode mode() const { return mode_; }
  // Turn ids in the order they were first seen.
  const std::vector<int64_t>& turnOrder() const { return turnOrder_; }
  const std::map<int64_t, Turn>& turns() const { return turns_; }
  std::optional<int64_t> activeTurnID() const { return activeTurnID_; }
  const std::string& pushToTalkPartial() const { return pushToTalkPartial_; }
  const std::optional<std::string>& pushToTalkCompleted() const { return pushToTalkCompleted_; }
  bool pushToTalkFinalReceived() const { return pushToTalkFinalReceived_; }
  int64_t acceptedCheckpointCount() const { return acceptedCheckpointCount_; }
  int64_t partialRevisionCount() const { return partialRevisionCount_; }

  friend bool operator==(const SpeechStreamTranscriptAccumulator&,
                         const SpeechStreamTranscriptAccumulator&) = default;

 private:
  void consumeEndpointing(const SpeechStreamEvent& event, SpeechStreamTranscriptObservation& observation);
  void consumePushToTalk(const SpeechStreamEvent& event, bool acceptFinal,
                         SpeechStreamTranscriptObservation& observation);
  Turn& knownTurn(int64_t turnID);
  // Replaces a partial text and records the revision flags.
  void revisePartial(std::string& partial, std::string text, SpeechStreamTranscriptObservation& observation);

  SpeechStreamMode mode_;
  std::vector<int64_t> turnOrder_;
  std::map<int64_t, Turn> turns_;
  std::optional<int64_t> activeTurnID_;
  std::string pushToTalkPartial_;
  std::optional<std::string> pushToTalkCompleted_;
  bool pushToTalkFinalReceived_ = false;
  int64_t acceptedCheckpointCount_ = 0;
  int64_t partialRevisionCount_ = 0;
};

}  // namespace rz
