#pragma once
// The alternate provider's transcript as its events build it. In manual
// mode each final "transcript" event appends its text as received; in
// automatic-turns mode the completed turns are kept and the open turn is
// shown after them. After
// a live repair that replays the dictation from its first chunk, the new
// connection's text starts from the beginning again: what was shown before
// (the replay prefix) never changes, and the new text only adds what goes
// past it.
//
// All lengths are user-perceived characters. Values and pure functions;
// the accumulator is used on the main thread only.

#include <cstdint>
#include <optional>
#include <string>

#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechTranscriptObservation.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

namespace AlternateSpeechTurnBoundaryInspector {

struct Join {
  std::string text;
  bool suspectedJoinedBoundary = false;
  bool insertedBoundarySpace = false;
  bool operator==(const Join&) const = default;
};
// `currentTurn` after `completed`, with one space between them when neither
// side has white space at the seam and no punctuation there needs none.
Join join(const std::string& completed, const std::string& currentTurn);

}  // namespace AlternateSpeechTurnBoundaryInspector

namespace AlternateSpeechTranscriptReplayMerger {

struct Merge {
  std::string transcript;
  std::string newSuffix;
  int64_t overlapCharacters = 0;
  bool continuityProven = false;
  bool operator==(const Merge&) const = default;
};
// What `replacementTranscript`, re-transcribed after a repair, adds to
// `immutablePrefix`, which is never changed.
Merge merge(const std::string& immutablePrefix, const std::string& replacementTranscript);

}  // namespace AlternateSpeechTranscriptReplayMerger

class AlternateSpeechTranscriptAccumulator {
 public:
  using Mode = AlternateSpeechStreamingConfiguration::Mode;

  AlternateSpeechTranscriptObservation consume(const AlternateSpeechSTTEvent& event, Mode mode);
  void beginReplacementGeneration(bool replaysPriorAudio);

  const std::string& transcript() const { return transcript_; }
  bool hasUnresolvedReplacementContinuity() const { return unresolvedContinuity_; }
  const std::string& completedTurns() const { return completedTurns_; }
  bool activeTurnStarted() const { return activeTurnStarted_; }
  const std::optional<std::string>& replacementReplayPrefix() const { return replayPrefix_; }

  bool operator==(const AlternateSpeechTranscriptAccumulator&) const = default;

 private:
  void consumeManual(const AlternateSpeechSTTEvent& event);
  void consumeTurn(const AlternateSpeechSTTEvent& event, AlternateSpeechTranscriptObservation& observation);

  std::string transcript_;
  bool unresolvedContinuity_ = false;
  std::string completedTurns_;
  bool activeTurnStarted_ = false;
  std::optional<std::string> replayPrefix_;
  // Manual mode after a replaying repair: the final texts of the new
  // connection, which re-hear the dictation from its start and so are
  // merged after the prefix as one text.
  std::string replayedFinals_;
};

}  // namespace rz
