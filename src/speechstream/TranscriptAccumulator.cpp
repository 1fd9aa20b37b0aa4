/*
 * Folds speech events into turn texts and reports what each event changed. `consume` measures the
 * transcript, hands the event to the handler for the current mode, then measures again.
 * Endpointing keeps its turns in a map beside a list of ids in first-seen order, and the joined
 * texts follow that list, not the numeric ids. Push-to-talk leaves both alone and works with one
 * partial, one completed text and a flag that freezes them.
 */
#include "speechstream/TranscriptAccumulator.h"

#include <utility>

#include "platform/text.h"

namespace rz {

namespace {

std::string preparedText(const SpeechStreamEvent& event) {
  // A missing transcript reads as empty, so a "transcript" event without text clears the partial
  // it revises.
  return event.transcript ? platform::trimmingWhitespaceAndNewlines(*event.transcript) : std::string();
}

// Joins with one space, skipping pieces that are empty after trimming.
class Joiner {
 public:
  void add(std::string_view piece) {
    std::string trimmed = platform::trimmingWhitespaceAndNewlines(piece);
    if (trimmed.empty()) return;
    if (!text_.empty()) text_ += ' ';
    text_ += trimmed;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

bool isQuietType(const std::string& type) {
  return type == "audioProgress" || type == "speaker" || type == "warning";
}

int64_t countOf(const std::string& text) { return static_cast<int64_t>(platform::characterCount(text)); }

}  // namespace

SpeechStreamTranscriptObservation SpeechStreamTranscriptAccumulator::consume(const SpeechStreamEvent& event,
                                                                             bool acceptPushToTalkFinal) {
  SpeechStreamTranscriptObservation observation;
  observation.eventType = event.type;
  observation.turnID = event.turnID;
  // Must be counted before the handlers run, since they change the texts it measures.
  observation.previousCharacterCount = countOf(transcript());
  if (mode_ == SpeechStreamMode::endpointing) {
    observation.transcriptFinal = event.final.value_or(false);
    consumeEndpointing(event, observation);
  } else {
    consumePushToTalk(event, acceptPushToTalkFinal, observation);
    // Read after the handler has run: a final that was refused or repeated leaves no checkpoint
    // and so reports false.
    observation.transcriptFinal = observation.checkpoint.has_value();
  }
  observation.characterCount = countOf(transcript());
  return observation;
}

SpeechStreamTranscriptAccumulator::Turn& SpeechStreamTranscriptAccumulator::knownTurn(int64_t turnID) {
  // Registers an unseen id in the map and the order list together; an id missing from the list
  // would never show up in a transcript.
  auto [it, inserted] = turns_.try_emplace(turnID);
  if (inserted) turnOrder_.push_back(turnID);
  return it->second;
}

void SpeechStreamTranscriptAccumulator::revisePartial(std::string& partial, std::string text,
                                                      SpeechStreamTranscriptObservation& observation) {
  // `old` is a reference to `partial`, so every comparison has to come before the move below.
  // Going from "hello wor" to "hello world" sets neither flag; going on to "hello word" sets both,
  // as the prior text is no prefix and 10 characters follow 11.
  const std::string& old = partial;
  observation.partialRevisionAccepted = true;
  observation.partialRewrotePriorText =
      !old.empty() && !platform::canonicallyEquivalent(text, old) && !platform::hasCharacterPrefix(text, old);
  observation.partialShortened = platform::characterCount(text) < platform::characterCount(old);
  partial = std::move(text);
  partialRevisionCount_ += 1;
}

void SpeechStreamTranscriptAccumulator::consumeEndpointing(const SpeechStreamEvent& event,
                                                           SpeechStreamTranscriptObservation& observation) {
  // A negative turn id names no turn.
  const int64_t turnID = event.turnID.value_or(-1);
  const bool namesTurn = turnID >= 0;

  if (event.type == "speechStart") {
    if (!namesTurn) return;
    // A completed turn is never reopened.
    if (!knownTurn(turnID).completed) activeTurnID_ = turnID;
    return;
  }
  if (event.type == "transcript") {
    // The open turn takes the text, whatever turn id the event names.
    auto it = activeTurnID_ ? turns_.find(*activeTurnID_) : turns_.end();
    if (it == turns_.end() || it->second.completed) {
      observation.partialWithoutOpenTurnIgnored = true;
      return;
    }
    revisePartial(it->second.partial, preparedText(event), observation);
    return;
  }
  if (event.type == "speechEnd") {
    if (!namesTurn) return;
    auto it = turns_.find(turnID);
    // The turn stays active here, so later transcript events can still revise it until it
    // completes.
    if (it != turns_.end() && !it->second.completed) it->second.didObserveSpeechEnd = true;
    return;
  }
  if (event.type == "speechComplete") {
    if (!namesTurn) return;
    // A completion for an id never seen before still counts: the turn is created here and takes
    // the next place in the order.
    Turn& turn = knownTurn(turnID);
    if (turn.completed) {
      observation.duplicateCheckpointIgnored = true;
    } else {
      std::string text = preparedText(event);
      // Stored before the checkpoint is built, because both calls below read it. If turns 1 and 2
      // are open and 2 completes first, its checkpoint has an empty reviewable text and pending
      // turns; when 1 completes, the reviewable text holds both.
      turn.completed = text;
      acceptedCheckpointCount_ += 1;
      observation.checkpoint = SpeechStreamTurnCheckpoint{turnID, std::move(text), reviewableCompletedTranscript(),
                                                          event.audioProcessedMilliseconds, hasUnresolvedTurns()};
    }
    // Another turn may have started meanwhile; completing an older one must not close it.
    if (activeTurnID_ == turnID) activeTurnID_.reset();
    return;
  }
  if (isQuietType(event.type)) return;
  observation.unknownEventIgnored = true;
}

void SpeechStreamTranscriptAccumulator::consumePushToTalk(const SpeechStreamEvent& event, bool acceptFinal,
                                                          SpeechStreamTranscriptObservation& observation) {
  if (event.type == "transcript") {
    const bool final = event.final.value_or(false);
    if (pushToTalkFinalReceived_) {
      // Nothing changes the texts once the final was accepted.
      if (final)
        observation.duplicateCheckpointIgnored = true;
      else
        observation.partialWithoutOpenTurnIgnored = true;
      return;
    }
    std::string text = preparedText(event);
    revisePartial(pushToTalkPartial_, text, observation);
    if (!final) return;
    // The refused final's text has already become the partial, and a later final can still be
    // accepted.
    if (!acceptFinal) {
      observation.finalBeforeEndStreamIgnored = true;
      return;
    }
    pushToTalkCompleted_ = text;
    pushToTalkPartial_.clear();
    // Set before the checkpoint is built, so that it reports no pending turns.
    pushToTalkFinalReceived_ = true;
    acceptedCheckpointCount_ += 1;
    observation.checkpoint =
        SpeechStreamTurnCheckpoint{0, text, text, event.audioProcessedMilliseconds, hasUnresolvedTurns()};
    return;
  }
  if (event.type == "speechStart" || event.type == "speechEnd" || event.type == "speechComplete" ||
      isQuietType(event.type))
    return;
  observation.unknownEventIgnored = true;
}

std::string SpeechStreamTranscriptAccumulator::transcript() const {
  if (mode_ == SpeechStreamMode::pushToTalk) return pushToTalkCompleted_.value_or(pushToTalkPartial_);
  Joiner joiner;
  for (int64_t id : turnOrder_) {
    auto it = turns_.find(id);
    if (it == turns_.end()) continue;
    // A completed text wins even when empty, which hides whatever partial the turn had.
    joiner.add(it->second.completed ? *it->second.completed : it->second.partial);
  }
  return joiner.take();
}

std::string SpeechStreamTranscriptAccumulator::completedTranscript() const {
  if (mode_ == SpeechStreamMode::pushToTalk) return pushToTalkCompleted_.value_or(std::string());
  Joiner joiner;
  for (int64_t id : turnOrder_) {
    auto it = turns_.find(id);
    if (it != turns_.end() && it->second.completed) joiner.add(*it->second.completed);
  }
  return joiner.take();
}

std::string SpeechStreamTranscriptAccumulator::reviewableCompletedTranscript() const {
  if (mode_ == SpeechStreamMode::pushToTalk) return completedTranscript();
  Joiner joiner;
  for (int64_t id : turnOrder_) {
    auto it = turns_.find(id);
    // Stops at the first open turn instead of skipping it. With "a" complete, the next turn open
    // and "c" complete, this gives "a", while `completedTranscript` gives "a c".
    if (it == turns_.end() || !it->second.completed) break;
    joiner.add(*it->second.completed);
  }
  return joiner.take();
}

bool SpeechStreamTranscriptAccumulator::hasUnresolvedTurns() const {
  // True from the start, before any event; endpointing with no turns yet gives false.
  if (mode_ == SpeechStreamMode::pushToTalk) return !pushToTalkFinalReceived_;
  for (int64_t id : turnOrder_) {
    auto it = turns_.find(id);
    if (it == turns_.end() || !it->second.completed) return true;
  }
  return false;
}

}  // namespace rz
