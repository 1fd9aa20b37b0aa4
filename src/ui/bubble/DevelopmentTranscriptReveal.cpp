// The live transcript's pacing. Each timed step holds a generation or an
// index and does nothing when a later step of its kind replaced it.

#include "ui/bubble/DevelopmentTranscriptReveal.h"

#include <algorithm>
#include <utility>

#include "foundation/Diagnostics.h"

namespace rz {

namespace {

constexpr int kCorrectionHighlightMilliseconds = 650;

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

// Each piece brings its own leading blank, so pieces can be chained after any text. Callers must
// pass exact types: a bare string literal would pick the bool overload, and a plain int would be
// ambiguous between int64_t and bool, hence the casts and `std::string(...)` at the calls.
std::string key(const char* name, const std::string& value) { return std::string(" ") + name + "=" + value; }
std::string key(const char* name, int64_t value) { return key(name, std::to_string(value)); }
std::string key(const char* name, bool value) { return key(name, std::string(value ? "true" : "false")); }

// An empty prefix matches any list, and equal lists match too. The size test comes first because
// `std::equal` would otherwise read past the end of `words`.
bool startsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  return prefix.size() <= words.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

}  // namespace

DevelopmentTranscriptReveal::DevelopmentTranscriptReveal(DevelopmentTranscriptRevealHost& host, Pacing pacing,
                                                         const DevelopmentStreamingBubbleLabConfiguration& configuration,
                                                         platform::Scheduler& scheduler, platform::TaskRunner& runner)
    : host_(host), pacing_(pacing), configuration_(configuration), timers_(scheduler, runner) {}

// Partial words take one of four ways: the first ones start the hand-off, those arriving during a
// hand-off are queued, a pure extension of the shown words starts a paced reveal, and everything
// else falls through to be shown at once. Final words and history pages skip the pacing and always
// fall through.
bool DevelopmentTranscriptReveal::update(const std::vector<std::string>& incoming, bool isFinal, bool isHistorySnapshot,
                                         bool glyphsHidden) {
  const bool showFinal = isFinal || isHistorySnapshot;
  if (!showFinal) {
    if (!incoming.empty() && !didReceiveFirstTranscript_) {
      didReceiveFirstTranscript_ = true;
      if (!pacing_.enablesMinimumWordDisplayDelay) {
        host_.stopIndicatorsForTranscript();
      } else {
        startBalancedPulseTranscriptHandoff(incoming);
        return false;
      }
    } else if (handoff_.active) {
      // Only the newest snapshot is kept. No timer is started, because the running reveal reads
      // the queue afresh on its next pass; only a change to words already on screen is applied
      // without waiting.
      pendingTranscriptWords_ = incoming;
      pendingTranscriptIsFinal_ = false;
      if (!words_.empty() && !startsWith(incoming, words_)) applyProviderCorrection(incoming);
      notice("[DevelopmentSpeechIndicator] phase=provider_update_queued" + key("trace", host_.traceID()) +
             key("providerWords", static_cast<int64_t>(incoming.size())) + key("final", false));
      return false;
    } else if (didReceiveFirstTranscript_ && pacing_.enablesMinimumWordDisplayDelay &&
               minimumWordDisplayMilliseconds() >= 1 && incoming.size() > words_.size() &&
               startsWith(incoming, words_) && !words_.empty()) {
      startLaterWordReveal(incoming, false);
      return false;
    }
  } else {
    // A paced step still waiting would otherwise go on adding words over the final text.
    cancelHandoff();
    pendingTranscriptWords_.reset();
    pendingTranscriptIsFinal_ = false;
    // An empty final text leaves the flag down, so the next partial words count as the first
    // again.
    didReceiveFirstTranscript_ = !incoming.empty();
    host_.showTranscriptRows();
    host_.stopIndicatorsForTranscript();
  }

  // Show at once.
  const bool same = incoming == words_;
  // `p` is the length of the common start; if it is shorter than the shown words, one of them was
  // changed or dropped. With "a b c" shown and "a x c d" incoming, p is 1 and indices 1, 2 and 3
  // are highlighted, including the unchanged "c" and the new "d". A history page is never
  // highlighted.
  std::size_t p = 0;
  while (p < incoming.size() && p < words_.size() && incoming[p] == words_[p]) ++p;
  if (p < words_.size()) {
    if (isHistorySnapshot) {
      correctionClearTask_.cancel();
      correctedIndices_.clear();
      host_.resetRetainedTranscriptWidth();
    } else {
      host_.resetRetainedTranscriptWidth();
      correctedIndices_.clear();
      for (std::size_t i = p; i < incoming.size(); ++i) correctedIndices_.insert(static_cast<int>(i));
      scheduleCorrectionClear();
    }
  } else if (isHistorySnapshot) {
    correctionClearTask_.cancel();
    correctedIndices_.clear();
    host_.resetRetainedTranscriptWidth();
  }
  // Without words there is nothing to underline. A repeated identical snapshot takes neither
  // branch, so the running underline countdown is not started over.
  if (incoming.empty()) {
    latestWordStabilizationTask_.cancel();
    latestWordStabilizationTask_ = {};
    pendingLatestWordIndex_.reset();
  } else if (!same) {
    std::string reason = "provider_snapshot";
    if (showFinal) {
      reason = glyphsHidden ? "final_snapshot"
                            : std::string(configuration_.speechIndicatorStyle == DevelopmentSpeechIndicatorStyle::rollingLetters
                                              ? "rollingLetters"
                                              : "balancedPulse") + "_final_snapshot";
    }
    scheduleLatestWordStabilization(static_cast<int>(incoming.size()) - 1, reason);
  }
  // The words, the highlight and the underline index are all set before the render call, since the
  // bubble reads them from here while drawing.
  words_ = incoming;
  host_.renderTranscript(!isHistorySnapshot, "update_transcript");
  if (isHistorySnapshot) {
    notice("[TranscriptHistory] action=snapshot_rendered reveal=immediate" + key("queuedReveal", handoff_.active) +
           key("trace", host_.traceID()));
  }
  // This time starts the newest word's dwell. It is taken after rendering and left alone for an
  // identical snapshot, which therefore does not prolong the wait.
  if (words_.empty()) {
    newestWordRenderedAt_.reset();
  } else if (!same) {
    newestWordRenderedAt_ = timers_.now();
  }
  return true;
}

// Nothing is rendered here; that is left to the caller. The flag must be set after
// `forgetHandoff`, which clears it.
void DevelopmentTranscriptReveal::showWhole(std::vector<std::string> words, bool asFirstTranscript) {
  correctionClearTask_.cancel();
  latestWordStabilizationTask_.cancel();
  pendingLatestWordIndex_.reset();
  forgetHandoff();
  words_ = std::move(words);
  correctedIndices_.clear();
  didReceiveFirstTranscript_ = asFirstTranscript;
}

// Clearing the render time also means that the next paced word has no dwell to wait for. The shown
// words stay.
void DevelopmentTranscriptReveal::forgetHandoff() {
  cancelHandoff();
  pendingTranscriptWords_.reset();
  pendingTranscriptIsFinal_ = false;
  newestWordRenderedAt_.reset();
  didReceiveFirstTranscript_ = false;
}

void DevelopmentTranscriptReveal::stopDecorations() {
  correctionClearTask_.cancel();
  latestWordStabilizationTask_.cancel();
  pendingLatestWordIndex_.reset();
}

// The decoration generation is not set back, so the first underline of the new session still has a
// number that was not reported yet.
void DevelopmentTranscriptReveal::reset() {
  stopDecorations();
  forgetHandoff();
  words_.clear();
  correctedIndices_.clear();
}

void DevelopmentTranscriptReveal::latestWordUnderlineRendered() {
  // Several render passes can draw the same underline. The generation rises with each newly
  // scheduled underline, so a repeated pass finds its number already reported.
  if (!pendingLatestWordIndex_ || reportedLatestWordDecorationGeneration_ == latestWordDecorationGeneration_) return;
  reportedLatestWordDecorationGeneration_ = latestWordDecorationGeneration_;
  notice("[DevelopmentTranscriptBubble] latest word underlined trace=" + host_.traceID() +
         " wordIndex=" + std::to_string(*pendingLatestWordIndex_) +
         " displayedWords=" + std::to_string(std::max<int>(static_cast<int>(words_.size()), *pendingLatestWordIndex_ + 1)) +
         " reason=" + latestWordDecorationReason_ + " result=rendered");
}

// The configured dwell applies only when the pacing's timing equals the values below; any other
// timing brings its own cadence. The configuration is read through a reference on each call, so a
// changed value counts from the next step.
int DevelopmentTranscriptReveal::minimumWordDisplayMilliseconds() const {
  if (!pacing_.enablesMinimumWordDisplayDelay) return 0;
  const DevelopmentSpeechIndicatorTiming application{188, 88, 68, 34, 68, 100};
  return pacing_.speechIndicatorTiming == application ? configuration_.transcriptMinimumWordDisplayMilliseconds
                                : pacing_.speechIndicatorTiming.laterWordCadenceMilliseconds;
}

// With a dwell of 100 ms, a word rendered 30 ms ago leaves 70, and one rendered 130 ms ago leaves
// 0. No render time means no wait.
int DevelopmentTranscriptReveal::remainingMinimumWordDisplayMilliseconds() const {
  const int dwell = minimumWordDisplayMilliseconds();
  if (!pacing_.enablesMinimumWordDisplayDelay || dwell < 1 || !newestWordRenderedAt_) return 0;
  const int64_t elapsed = DevelopmentBubbleTimers::elapsedMilliseconds(*newestWordRenderedAt_, timers_.now());
  return static_cast<int>(std::max<int64_t>(dwell - elapsed, 0));
}

void DevelopmentTranscriptReveal::cancelHandoff() {
  handoff_.active = false;
  // A step that still runs after the cancel finds a different number and does nothing. The queued
  // words are not touched here; callers clear or replace them.
  ++handoff_.generation;
  handoff_.timer.cancel();
  handoff_.timer = {};
}

// Of "one two three" only "one" appears now, and all three words are queued. A single word starts
// no paced reveal; the next longer partial does that through `update`.
void DevelopmentTranscriptReveal::startBalancedPulseTranscriptHandoff(const std::vector<std::string>& incoming) {
  if (incoming.empty()) return;
  const platform::Duration started = timers_.now();
  host_.stopIndicatorsForTranscript();
  host_.showTranscriptRows();
  words_ = {incoming.front()};
  correctedIndices_.clear();
  scheduleLatestWordStabilization(0, "balanced_first_word");
  host_.renderTranscript(true, "balanced_pulse_handoff");
  // Set before the reveal is started, so that the second word waits out the first one's dwell.
  newestWordRenderedAt_ = timers_.now();
  notice("[DevelopmentSpeechIndicator] phase=balanced_pulse_handoff" + key("trace", host_.traceID()) +
         key("style", std::string("balancedPulse")) + key("providerWords", static_cast<int64_t>(incoming.size())) +
         key("durationMs", DevelopmentBubbleTimers::elapsedMilliseconds(started, timers_.now())) +
         key("result", std::string("single_shaped_run")));
  if (incoming.size() > 1) startLaterWordReveal(incoming, false);
}

void DevelopmentTranscriptReveal::finishTranscriptHandoff(bool isFinal, platform::Duration startedAt) {
  host_.endIndicatorHandoff();
  if (!words_.empty()) {
    const int last = static_cast<int>(words_.size()) - 1;
    // After a paced word the index is already the last one and its countdown runs on. If a
    // correction shortened the words, or the underline has settled, the last word is underlined
    // anew and needs another render.
    if (pendingLatestWordIndex_ != last) {
      scheduleLatestWordStabilization(last, isFinal ? "final_handoff" : "handoff_complete");
      host_.renderTranscript(false, "handoff_complete");
    }
  } else {
    latestWordStabilizationTask_.cancel();
    latestWordStabilizationTask_ = {};
    pendingLatestWordIndex_.reset();
  }
  // Counted before the queue is cleared, because the log line below still reports it.
  const auto providerWords = pendingTranscriptWords_ ? pendingTranscriptWords_->size() : words_.size();
  pendingTranscriptWords_.reset();
  pendingTranscriptIsFinal_ = false;
  handoff_.active = false;
  handoff_.timer = {};
  notice("[DevelopmentSpeechIndicator] phase=handoff_complete trace=" + host_.traceID() +
         key("displayedWords", static_cast<int64_t>(words_.size())) +
         key("providerWords", static_cast<int64_t>(providerWords)) +
         key("elapsedMs", DevelopmentBubbleTimers::elapsedMilliseconds(startedAt, timers_.now())));
}

void DevelopmentTranscriptReveal::startLaterWordReveal(const std::vector<std::string>& incoming, bool isFinal) {
  // Raises the generation, so a step of an earlier reveal cannot run beside the new one. The
  // number captured for the timer below must be read after this.
  cancelHandoff();
  pendingTranscriptWords_ = incoming;
  pendingTranscriptIsFinal_ = isFinal;
  handoff_.active = true;
  handoff_.startedAt = timers_.now();
  notice("[DevelopmentSpeechIndicator] phase=word_dwell_queued trace=" + host_.traceID() +
         key("displayedWords", static_cast<int64_t>(words_.size())) +
         key("providerWords", static_cast<int64_t>(incoming.size())) +
         key("minimumDisplayMs", static_cast<int64_t>(minimumWordDisplayMilliseconds())));
  const uint64_t generation = handoff_.generation;
  // The task starts on the next turn of the runner, as a new task would.
  handoff_.timer = timers_.after(0, [this, generation] { revealStep(generation); });
}

// The paced reveal, pass after pass; a wait ends the call and its timer
// resumes the passes.
void DevelopmentTranscriptReveal::revealStep(uint64_t generation) {
  while (handoff_.active && handoff_.generation == generation) {
    // Copied on every pass: words queued during a wait are picked up here, and the copy stays
    // valid when finishing clears the queue.
    const auto pending = pendingTranscriptWords_.value_or(words_);
    if (pending == words_) return finishTranscriptHandoff(pendingTranscriptIsFinal_, handoff_.startedAt);
    // The empty list is rendered before finishing, which then also stops the underline's timer.
    if (pending.empty()) {
      words_.clear();
      newestWordRenderedAt_.reset();
      host_.renderTranscript(true, "paced_reveal");
      return finishTranscriptHandoff(pendingTranscriptIsFinal_, handoff_.startedAt);
    }
    if (!startsWith(pending, words_)) {
      // The provider changed a shown word.
      applyProviderCorrection(pending);
      // Equal sizes mean that nothing is left to reveal. Otherwise the shown words are now a true
      // start of the pending ones: "a b" against "a x c" becomes "a x", and "c" follows after a
      // new dwell, as the correction restarted it.
      if (words_.size() == pending.size()) {
        return finishTranscriptHandoff(pendingTranscriptIsFinal_, handoff_.startedAt);
      }
      continue;
    }
    // The dwell is measured again when the timer resumes, so an early timer or a correction in
    // between only leads to another wait. With a dwell of 0 the loop shows all remaining words in
    // this one call.
    const int remaining = remainingMinimumWordDisplayMilliseconds();
    if (remaining >= 1) {
      notice("[DevelopmentSpeechIndicator] phase=word_dwell_waiting" + key("trace", host_.traceID()) +
             key("displayedWords", static_cast<int64_t>(words_.size())) +
             key("providerWords", static_cast<int64_t>(pending.size())) +
             key("minimumDisplayMs", static_cast<int64_t>(minimumWordDisplayMilliseconds())) +
             key("remainingMs", static_cast<int64_t>(remaining)));
      handoff_.timer = timers_.after(remaining, [this, generation] { revealStep(generation); });
      return;
    }
    // Taken before the new word replaces the render time; it serves only the log line below.
    const int64_t previousVisible = newestWordRenderedAt_ ? DevelopmentBubbleTimers::elapsedMilliseconds(*newestWordRenderedAt_, timers_.now())
                                                          : minimumWordDisplayMilliseconds();
    latestWordStabilizationTask_.cancel();
    latestWordStabilizationTask_ = {};
    // The index is in range: the pending words start with the shown ones and are not equal to
    // them, so there is at least one more. With 2 shown and 5 pending, it is 2.
    const int index = static_cast<int>(words_.size());
    pendingLatestWordIndex_ = index;
    words_.push_back(pending[static_cast<std::size_t>(index)]);
    scheduleLatestWordStabilization(index, "paced_reveal");
    host_.renderTranscript(true, "paced_reveal");
    newestWordRenderedAt_ = timers_.now();
    notice("[DevelopmentSpeechIndicator] phase=word_revealed trace=" + host_.traceID() +
           key("displayedWords", static_cast<int64_t>(words_.size())) +
           key("providerWords", static_cast<int64_t>(pending.size())) +
           key("minimumDisplayMs", static_cast<int64_t>(minimumWordDisplayMilliseconds())) +
           key("previousWordVisibleMs", static_cast<int64_t>(previousVisible)));
  }
}

void DevelopmentTranscriptReveal::applyProviderCorrection(const std::vector<std::string>& providerWords) {
  const std::size_t k = std::min(providerWords.size(), words_.size());
  const std::vector<std::string> replacement(providerWords.begin(), providerWords.begin() + static_cast<std::ptrdiff_t>(k));
  std::size_t p = 0;
  while (p < k && words_[p] == replacement[p]) ++p;
  host_.resetRetainedTranscriptWidth();
  words_ = replacement;
  correctedIndices_.clear();
  for (std::size_t i = p; i < k; ++i) correctedIndices_.insert(static_cast<int>(i));
  // When words were only dropped, nothing is highlighted and no clearing is needed.
  if (!correctedIndices_.empty()) scheduleCorrectionClear();
  host_.renderTranscript(true, "correction");
  if (words_.empty()) {
    newestWordRenderedAt_.reset();
  } else {
    // Changed words get a full dwell of their own before the next word may appear.
    newestWordRenderedAt_ = timers_.now();
  }
  notice("[DevelopmentSpeechIndicator] phase=correction_applied" + key("trace", host_.traceID()) +
         key("displayedWords", static_cast<int64_t>(words_.size())) +
         key("providerWords", static_cast<int64_t>(providerWords.size())) + key("result", std::string("immediate")));
}

void DevelopmentTranscriptReveal::scheduleCorrectionClear() {
  // A later correction restarts the whole period: corrections at 0 and 400 ms are cleared together
  // at 1050 ms.
  correctionClearTask_.cancel();
  correctionClearTask_ = timers_.after(kCorrectionHighlightMilliseconds, [this] {
    correctedIndices_.clear();
    correctionClearTask_ = {};
    host_.renderTranscript(false, "correction_cleared");
  });
}

// Underlines the word at `index` and starts its countdown. It does not render, so callers do that
// afterwards to make the underline appear.
void DevelopmentTranscriptReveal::scheduleLatestWordStabilization(int index, const std::string& reason) {
  latestWordStabilizationTask_.cancel();
  pendingLatestWordIndex_ = index;
  ++latestWordDecorationGeneration_;
  latestWordDecorationReason_ = reason;
  latestWordStabilizationTask_ =
      timers_.after(pacing_.latestWordStabilizationDelayMilliseconds, [this, index] {
        // The index may have been reset or moved to another word since; the underline then belongs
        // to that later state.
        if (pendingLatestWordIndex_ != index) return;
        // Cleared before the render, so that this pass draws the word without its underline.
        pendingLatestWordIndex_.reset();
        latestWordStabilizationTask_ = {};
        host_.renderTranscript(false, "latest_word_stabilized");
        notice("[DevelopmentTranscriptBubble] latest word stabilized" +
               key("delayMilliseconds", static_cast<int64_t>(pacing_.latestWordStabilizationDelayMilliseconds)) +
               key("wordCount", static_cast<int64_t>(words_.size())));
      });
}

}  // namespace rz
