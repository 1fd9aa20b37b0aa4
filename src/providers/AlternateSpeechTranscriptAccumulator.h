#pragma once
// The alternate provider's transcript as its events build it. In manual
// mode each final "transcript" event appends its text; in automatic-turns
// mode the completed turns are kept and the turn in progress is shown after
// them. After a live repair that replays the whole session, the new
// connection's text starts from the beginning again: until it has caught up
// with what was shown before (the replay prefix), the prefix stays.
//
// Threading: main thread only.

#include <string>

#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechTranscriptObservation.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

class AlternateSpeechTranscriptAccumulator {
 public:
  using Mode = AlternateSpeechStreamingConfiguration::Mode;

  AlternateSpeechTranscriptObservation consume(const AlternateSpeechSTTEvent& event, Mode mode);
  void beginReplacementGeneration(bool replaysPriorAudio);

  const std::string& transcript() const { return transcript_; }
  bool hasUnresolvedReplacementContinuity() const { return unresolvedContinuity_; }
  bool turnActive() const { return turnActive_; }

 private:
  // `completed` followed by `turn`, with one space between when neither
  // side has one; `spaceInserted` says whether it added it.
  static std::string joined(const std::string& completed, const std::string& turn, bool* spaceInserted);
  // The text a new-generation transcript shows while a replay prefix waits.
  void show(std::string candidate);

  std::string transcript_;
  std::string completedTurns_;
  std::string replayPrefix_;
  bool turnActive_ = false;
  bool unresolvedContinuity_ = false;
};

}  // namespace rz
