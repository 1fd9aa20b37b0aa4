// The speech bubble's live transcript: which words it shows and when. The
// first words take over from the listening indicator, later words appear
// one at a time after a minimum dwell, words the provider changes are
// replaced at once and highlighted, the newest word stays underlined until
// it has settled, and final transcripts and history pages show at once.
//
// Timed steps are timers on the environment's scheduler (continuous clock)
// posted to its runner; each holds the controller weakly and checks that it
// is still the current step of its kind when it fires.

#include <algorithm>
#include <chrono>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"

namespace rz {

using Phase = DevelopmentStreamingBubbleController::PresentationPhase;

namespace {

// A later correction restarts this span in scheduleCorrectionClear, so it counts from the most
// recent correction.
constexpr int kCorrectionHighlightMilliseconds = 650;

void notice(const std::string& line) {
  Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice);
}

// Each field brings its own leading space, so fields can be chained straight onto a message: a
// count of 3 becomes " wordCount=3". Wrap text values in std::string, because a bare literal would
// convert to bool first and log "true". Cast a plain int to int64_t, since it fits the integer and
// bool overloads equally well and will not compile.
std::string key(const char* name, const std::string& value) { return std::string(" ") + name + "=" + value; }
std::string key(const char* name, int64_t value) { return key(name, std::to_string(value)); }
std::string key(const char* name, bool value) { return key(name, std::string(value ? "true" : "false")); }

// The pieces are copied into owned strings, so the word list stays valid after the text it came
// from is gone.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  for (const auto piece : platform::whiteSpaceSeparatedPieces(text)) words.emplace_back(piece);
  return words;
}

// The size test has to come first, because std::equal would otherwise read past the end of the
// shorter list. An empty prefix matches everything and equal lists match too: "a b c" starts with
// "a b" but not with "a x".
bool startsWith(const std::vector<std::string>& words, const std::vector<std::string>& prefix) {
  return prefix.size() <= words.size() && std::equal(prefix.begin(), prefix.end(), words.begin());
}

}  // namespace

// All six timing fields must equal the values below for the configured dwell to apply. A timing
// that differs in even one field uses its own later-word cadence instead, and 0 means that words
// need not wait.
int DevelopmentStreamingBubbleController::minimumWordDisplayMilliseconds() const {
  if (!enablesMinimumWordDisplayDelay_) return 0;
  const DevelopmentSpeechIndicatorTiming application{188, 88, 68, 34, 68, 100};
  return timing_ == application ? configuration_.transcriptMinimumWordDisplayMilliseconds
                                : timing_.laterWordCadenceMilliseconds;
}

// Counts from the moment the newest word was drawn. With a dwell of 100 ms and 30 ms elapsed it
// returns 70; after 140 ms the difference is negative and is raised to 0. With no word on show
// there is nothing to wait for.
int DevelopmentStreamingBubbleController::remainingMinimumWordDisplayMilliseconds() const {
  const int dwell = minimumWordDisplayMilliseconds();
  if (!enablesMinimumWordDisplayDelay_ || dwell < 1 || !newestWordRenderedAt_) return 0;
  const int64_t elapsed = DevelopmentBubbleTimers::elapsedMilliseconds(*newestWordRenderedAt_, timers_.now());
  return static_cast<int>(std::max<int64_t>(dwell - elapsed, 0));
}

// Raising the generation makes a step that was already posted stale, since revealStep compares the
// number it captured with the current one. The queued provider words are left alone; callers
// replace or reset them.
void DevelopmentStreamingBubbleController::cancelHandoff() {
  handoff_.active = false;
  ++handoff_.generation;
  handoff_.timer.cancel();
  handoff_.timer = {};
}

// Chooses between pacing and showing at once. A first live transcript goes to the handoff, an
// update during a reveal is queued, and one that merely extends the shown words starts a new
// reveal; these three return early. Final transcripts, history pages and the remaining live
// updates fall through to the block that replaces words_ and renders.
void DevelopmentStreamingBubbleController::updateTranscript(const std::string& transcript, bool isFinal,
                                                            bool isHistorySnapshot) {
  const auto incoming = splitWords(transcript);
  const auto receipt = DevelopmentTranscriptTokenReceipt::make(incoming);
  // A hidden bubble drops the update before any state changes, so the next accepted transcript can
  // still count as the first one.
  if (phase_ == Phase::hidden) {
    notice("[DevelopmentTranscriptBubble] update suppressed trace=" + activeTraceID_ + key("phase", std::string("hidden")) +
           key("final", isFinal) + key("wordCount", receipt.tokenCount) + key("lastTokenLength", receipt.lastTokenLength) +
           key("lastToken", receipt.lastTokenHash));
    return;
  }
  // Sampled before the indicators are stopped below, because the stabilization reason and the
  // closing log line describe the state this update found.
  bool glyphsHidden = views_.voiceActivityGlyphContainer->hidden;
  bool showFinal = isFinal || isHistorySnapshot;
  // Only a final transcript leaves recovery here; a live update keeps the phase as it is.
  if (isFinal && phase_ == Phase::recovery) {
    resetRecoveryPresentation();
    phase_ = Phase::listening;
  }
  if (!showFinal) {
    // An empty live update does not use up the first-transcript step. Without the minimum dwell,
    // the first words stop the indicator and then fall through to be shown at once.
    if (!incoming.empty() && !didReceiveFirstTranscript_) {
      didReceiveFirstTranscript_ = true;
      if (!enablesMinimumWordDisplayDelay_) {
        indicators_->stopForTranscript();
      } else {
        startBalancedPulseTranscriptHandoff(incoming);
        return;
      }
    } else if (handoff_.active) {
      // The newest provider text overwrites the queued one rather than lining up behind it.
      // revealStep reads this value afresh on each pass, so if "a b" was pending and "a b c"
      // arrives, the running reveal goes on to c without a restart.
      pendingTranscriptWords_ = incoming;
      pendingTranscriptIsFinal_ = false;
      // A changed or dropped word that is already on show is put right now, without waiting for
      // the dwell timer. The reveal stays active and carries on from the corrected words.
      if (!words_.empty() && !startsWith(incoming, words_)) applyProviderCorrection(incoming);
      notice("[DevelopmentSpeechIndicator] phase=provider_update_queued" + key("trace", activeTraceID_) +
             key("providerWords", static_cast<int64_t>(incoming.size())) + key("final", false));
      return;
    } else if (didReceiveFirstTranscript_ && enablesMinimumWordDisplayDelay_ && minimumWordDisplayMilliseconds() >= 1 &&
               incoming.size() > words_.size() && startsWith(incoming, words_) && !words_.empty()) {
      // Here at least one word is shown and the update strictly extends the shown words. Repeated,
      // shortened or altered text is handled by the immediate path instead.
      startLaterWordReveal(incoming, false);
      return;
    }
  } else {
    // The paced reveal is stopped before the full text goes in, so a waiting step cannot act on
    // older queued words afterwards.
    cancelHandoff();
    pendingTranscriptWords_.reset();
    pendingTranscriptIsFinal_ = false;
    // An empty final or history text re-arms the first-transcript step for the next live words.
    didReceiveFirstTranscript_ = !incoming.empty();
    views_.rowsContainer->hidden = false;
    indicators_->stopForTranscript();
  }

  // Show at once.
  const int linesBefore = rendered_.visibleLineCount;
  // Compared before words_ is overwritten. A repeated identical update must not restart the
  // underline or the dwell.
  const bool same = incoming == words_;
  // p becomes the length of the common prefix. If it stops short of the shown words, one of them
  // was changed or removed; plain growth leaves p equal to words_.size() and highlights nothing.
  std::size_t p = 0;
  while (p < incoming.size() && p < words_.size() && incoming[p] == words_[p]) ++p;
  if (p < words_.size()) {
    if (isHistorySnapshot) {
      // A history page is a different text rather than a correction, so it drops the highlight and
      // its timer.
      correctionClearTask_.cancel();
      correctedIndices_.clear();
      resetRetainedTranscriptWidthForAuthoritativeChange();
    } else {
      resetRetainedTranscriptWidthForAuthoritativeChange();
      correctedIndices_.clear();
      for (std::size_t i = p; i < incoming.size(); ++i) correctedIndices_.insert(static_cast<int>(i));
      scheduleCorrectionClear();
    }
  } else if (isHistorySnapshot) {
    correctionClearTask_.cancel();
    correctedIndices_.clear();
    resetRetainedTranscriptWidthForAuthoritativeChange();
  }
  if (incoming.empty()) {
    // With no words left, a pending stabilization would have nothing to settle.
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
    // Scheduled ahead of the render so that the pending index already names the new last word when
    // the rows are drawn.
    scheduleLatestWordStabilization(static_cast<int>(incoming.size()) - 1, reason);
  }
  words_ = incoming;
  render(!isHistorySnapshot, false, "update_transcript");
  if (isHistorySnapshot) {
    notice("[TranscriptHistory] action=snapshot_rendered reveal=immediate" + key("queuedReveal", handoff_.active) +
           key("trace", activeTraceID_));
  }
  if (words_.empty()) {
    newestWordRenderedAt_.reset();
  } else if (!same) {
    // Identical text keeps the old stamp, so a provider that repeats itself cannot keep postponing
    // the next word.
    newestWordRenderedAt_ = timers_.now();
  }
  if (!words_.empty() && !glyphsHidden) {
    notice("[DevelopmentVoiceIndicator] phase=hidden reason=first_transcript" + key("trace", activeTraceID_) +
           key("renderRevision", static_cast<int64_t>(rendered_.renderRevision)));
  }
  logRendered(receipt, linesBefore);
}

// Reads what the last render left in rendered_ and the row labels, so it must run after render. It
// is called from the immediate path; the paced steps write their own lines.
void DevelopmentStreamingBubbleController::logRendered(const DevelopmentTranscriptTokenReceipt& receipt, int linesBefore) {
  const auto frames = visibleTranscriptGlyphFrames();
  double left = 0, right = 0, top = 0, bottom = 0;
  // With no glyph frames the four paddings stay 0. Otherwise at least one row must be unhidden,
  // since the first and last visible rows are read below.
  if (!frames.empty()) {
    double minX = frames.front().minX(), maxX = frames.front().maxX();
    for (const auto& f : frames) {
      minX = std::min(minX, f.minX());
      // Widths are rounded up to whole units before the right edge is taken: a glyph at 10 with
      // width 20.3 ends at 31.
      maxX = std::max(maxX, f.minX() + std::ceil(f.size.width));
    }
    const auto content = views_.contentView->bounds();
    std::vector<platform::Rect> rows;
    for (const auto& row : rowLabels_) {
      if (!row->hidden) rows.push_back(row->convertRect(row->bounds(), views_.contentView.get()));
    }
    left = minX;
    right = content.maxX() - maxX;
    // Y grows upward here, so the top padding runs from the first row's upper edge to the
    // content's maxY. With a maxY of 80 and a row ending at 72, it is 8.
    top = content.maxY() - rows.front().maxY();
    bottom = rows.back().minY();
  }
  // Looks from the bottom for the last visible row with text. The newest word counts as underlined
  // only if the final run is underlined and reaches the end of the text, such as a run at 6 of
  // length 5 in a text of 11.
  bool underlined = false;
  for (auto it = rowLabels_.rbegin(); it != rowLabels_.rend(); ++it) {
    if ((*it)->hidden || (*it)->text.empty()) continue;
    underlined = !(*it)->runs.empty() && (*it)->runs.back().underline &&
                 (*it)->runs.back().start + (*it)->runs.back().length == (*it)->text.size();
    break;
  }
  std::string foreground = "none";
  // The underline takes precedence over the correction highlight when the last word has both.
  if (!words_.empty()) {
    foreground = underlined ? "adaptive_opaque_gray"
                 : correctedIndices_.contains(static_cast<int>(words_.size()) - 1) ? "corrected_label"
                                                                                   : "standard_label";
  }
  // The row may overshoot the bounds by up to half a unit before the result becomes "mismatch".
  // This is a logged diagnosis and does not change the layout.
  const bool retained = rendered_.retainedTranscriptWordCount == static_cast<int>(words_.size()) &&
                        rendered_.renderedTranscriptWordCount == rendered_.expectedRenderedTranscriptWordCount &&
                        !(rendered_.lastRenderedRowFrame.minY() < rendered_.transcriptRowsBounds.minY() - 0.5) &&
                        !(rendered_.lastRenderedRowFrame.maxY() > rendered_.transcriptRowsBounds.maxY() + 0.5);
  char delta[32];
  std::snprintf(delta, sizeof delta, "%.1f", rendered_.lastTranscriptReadingAnchorDeltaX);
  // Paddings and clearance are rounded down while widths and heights are rounded up, so the whole
  // numbers never overstate the spare room.
  notice("[DevelopmentTranscriptBubble] rendered" + key("trace", activeTraceID_) +
         key("revision", static_cast<int64_t>(rendered_.renderRevision)) + key("sourceWordCount", static_cast<int64_t>(words_.size())) +
         key("retainedWordCount", static_cast<int64_t>(rendered_.retainedTranscriptWordCount)) +
         key("expectedVisibleWordCount", static_cast<int64_t>(rendered_.expectedRenderedTranscriptWordCount)) +
         key("renderedWordCount", static_cast<int64_t>(rendered_.renderedTranscriptWordCount)) +
         key("lastTokenLength", receipt.lastTokenLength) + key("lastToken", receipt.lastTokenHash) +
         key("lineCount", static_cast<int64_t>(rendered_.visibleLineCount)) + key("lineTransition", rendered_.visibleLineCount != linesBefore) +
         key("lastLineWords", static_cast<int64_t>(rendered_.lastRenderedLineWordCount)) +
         key("lastLineWidth", static_cast<int64_t>(std::ceil(rendered_.lastRenderedLineMeasuredWidth))) +
         key("minimumRightClearance", static_cast<int64_t>(std::floor(rendered_.minimumRenderedLineRightClearance))) +
         key("contentWidth", static_cast<int64_t>(std::ceil(rendered_.transcriptRowsBounds.size.width))) +
         key("modelGlyphLeftPadding", static_cast<int64_t>(std::floor(left))) +
         key("modelGlyphRightPadding", static_cast<int64_t>(std::floor(right))) +
         key("modelGlyphTopPadding", static_cast<int64_t>(std::floor(top))) +
         key("modelGlyphBottomPadding", static_cast<int64_t>(std::floor(bottom))) +
         key("readingAnchorDeltaX", std::string(delta)) +
         key("lastRowMinY", static_cast<int64_t>(std::floor(rendered_.lastRenderedRowFrame.minY()))) +
         key("lastRowMaxY", static_cast<int64_t>(std::ceil(rendered_.lastRenderedRowFrame.maxY()))) +
         key("contentHeight", static_cast<int64_t>(std::ceil(rendered_.transcriptRowsBounds.size.height))) +
         key("latestDecorated", underlined) + key("latestForeground", foreground) +
         key("historyCue", std::string(views_.showAllArrowView->hidden ? "hidden" : "micro_arrow")) +
         " historyCuePosition=top_center" + key("placement", std::string(rawText(placement_))) +
         key("result", std::string(retained ? "retained" : "mismatch")));
}

// Shows the first word at once in place of the indicator and leaves the others to the paced
// reveal. With a 100 ms dwell, "one two three" shows its words at about 0, 100 and 200 ms. A
// single word starts no reveal, so handoff_ stays inactive until more arrive.
void DevelopmentStreamingBubbleController::startBalancedPulseTranscriptHandoff(const std::vector<std::string>& incoming) {
  if (incoming.empty()) return;
  const platform::Duration started = timers_.now();
  indicators_->stopForTranscript();
  views_.rowsContainer->hidden = false;
  words_ = {incoming.front()};
  correctedIndices_.clear();
  scheduleLatestWordStabilization(0, "balanced_first_word");
  render(true, false, "balanced_pulse_handoff");
  // Stamped before the reveal starts, because the second word's wait is measured from here.
  newestWordRenderedAt_ = timers_.now();
  notice("[DevelopmentSpeechIndicator] phase=balanced_pulse_handoff" + key("trace", activeTraceID_) +
         key("style", std::string("balancedPulse")) + key("providerWords", static_cast<int64_t>(incoming.size())) +
         key("durationMs", DevelopmentBubbleTimers::elapsedMilliseconds(started, timers_.now())) +
         key("result", std::string("single_shaped_run")));
  if (incoming.size() > 1) startLaterWordReveal(incoming, false);
}

// Closes a reveal once the shown words have caught up with the provider, leaving the rows visible
// and no queued text.
void DevelopmentStreamingBubbleController::finishTranscriptHandoff(bool isFinal, platform::Duration startedAt) {
  indicators_->clearTargetWord();
  views_.voiceActivityGlyphContainer->hidden = true;
  views_.rowsContainer->hidden = false;
  if (!words_.empty()) {
    const int last = static_cast<int>(words_.size()) - 1;
    // If the last word is already waiting to settle, its timer keeps running. An empty index also
    // counts as different, and then the underline period starts anew.
    if (pendingLatestWordIndex_ != last) {
      scheduleLatestWordStabilization(last, isFinal ? "final_handoff" : "handoff_complete");
      render(false, false, "handoff_complete");
    }
  } else {
    latestWordStabilizationTask_.cancel();
    latestWordStabilizationTask_ = {};
    pendingLatestWordIndex_.reset();
  }
  // Counted before the queue is reset, since the log line below still needs it.
  const auto providerWords = pendingTranscriptWords_ ? pendingTranscriptWords_->size() : words_.size();
  pendingTranscriptWords_.reset();
  pendingTranscriptIsFinal_ = false;
  handoff_.active = false;
  handoff_.timer = {};
  notice("[DevelopmentSpeechIndicator] phase=handoff_complete trace=" + activeTraceID_ +
         key("displayedWords", static_cast<int64_t>(words_.size())) +
         key("providerWords", static_cast<int64_t>(providerWords)) +
         key("elapsedMs", DevelopmentBubbleTimers::elapsedMilliseconds(startedAt, timers_.now())));
}

// Replaces a reveal in progress with one for the new words. The cancel must come first: it raises
// the generation, and the new step has to capture the raised number.
void DevelopmentStreamingBubbleController::startLaterWordReveal(const std::vector<std::string>& incoming, bool isFinal) {
  cancelHandoff();
  pendingTranscriptWords_ = incoming;
  pendingTranscriptIsFinal_ = isFinal;
  handoff_.active = true;
  handoff_.startedAt = timers_.now();
  notice("[DevelopmentSpeechIndicator] phase=word_dwell_queued trace=" + activeTraceID_ +
         key("displayedWords", static_cast<int64_t>(words_.size())) +
         key("providerWords", static_cast<int64_t>(incoming.size())) +
         key("minimumDisplayMs", static_cast<int64_t>(minimumWordDisplayMilliseconds())));
  const uint64_t generation = handoff_.generation;
  // The task starts on the next turn of the runner, as a new task would.
  handoff_.timer = after(0, [generation](DevelopmentStreamingBubbleController& self) { self.revealStep(generation); });
}

// The paced reveal, pass after pass; a wait ends the call and its timer
// resumes the passes.
void DevelopmentStreamingBubbleController::revealStep(uint64_t generation) {
  // Each pass finishes, corrects, waits or reveals one word. The condition stops a superseded step
  // as well as one whose reveal has ended. With a dwell of 0 the passes run on without a timer and
  // show the remaining words in a single call.
  while (handoff_.active && handoff_.generation == generation) {
    const auto pending = pendingTranscriptWords_.value_or(words_);
    if (pending == words_) return finishTranscriptHandoff(pendingTranscriptIsFinal_, handoff_.startedAt);
    // Text withdrawn by the provider disappears at once, with no dwell.
    if (pending.empty()) {
      words_.clear();
      newestWordRenderedAt_.reset();
      render(true, false, "paced_reveal");
      return finishTranscriptHandoff(pendingTranscriptIsFinal_, handoff_.startedAt);
    }
    if (!startsWith(pending, words_)) {
      // The provider changed a shown word.
      applyProviderCorrection(pending);
      // The correction leaves no more words than pending holds. Equal sizes mean all is shown;
      // otherwise another pass adds the rest. From "a b" with "a c d" pending, the first pass
      // shows "a c" and d follows after a fresh dwell.
      if (words_.size() == pending.size()) {
        return finishTranscriptHandoff(pendingTranscriptIsFinal_, handoff_.startedAt);
      }
      continue;
    }
    const int remaining = remainingMinimumWordDisplayMilliseconds();
    if (remaining >= 1) {
      notice("[DevelopmentSpeechIndicator] phase=word_dwell_waiting" + key("trace", activeTraceID_) +
             key("displayedWords", static_cast<int64_t>(words_.size())) +
             key("providerWords", static_cast<int64_t>(pending.size())) +
             key("minimumDisplayMs", static_cast<int64_t>(minimumWordDisplayMilliseconds())) +
             key("remainingMs", static_cast<int64_t>(remaining)));
      // The wait is worked out again when the timer fires, so an early wake-up merely waits for
      // the rest.
      handoff_.timer = after(remaining, [generation](DevelopmentStreamingBubbleController& self) {
        self.revealStep(generation);
      });
      return;
    }
    // Measured before the stamp moves to the new word. Without a stamp the dwell itself is
    // reported.
    const int64_t previousVisible = newestWordRenderedAt_ ? DevelopmentBubbleTimers::elapsedMilliseconds(*newestWordRenderedAt_, timers_.now())
                                                          : minimumWordDisplayMilliseconds();
    latestWordStabilizationTask_.cancel();
    latestWordStabilizationTask_ = {};
    const int index = static_cast<int>(words_.size());
    pendingLatestWordIndex_ = index;
    // This index is in range because pending starts with words_ and is not equal to it, so it must
    // be longer.
    words_.push_back(pending[static_cast<std::size_t>(index)]);
    scheduleLatestWordStabilization(index, "paced_reveal");
    render(true, false, "paced_reveal");
    // Taken after the render, so the next word's dwell counts from when this one was drawn.
    newestWordRenderedAt_ = timers_.now();
    notice("[DevelopmentSpeechIndicator] phase=word_revealed trace=" + activeTraceID_ +
           key("displayedWords", static_cast<int64_t>(words_.size())) +
           key("providerWords", static_cast<int64_t>(pending.size())) +
           key("minimumDisplayMs", static_cast<int64_t>(minimumWordDisplayMilliseconds())) +
           key("previousWordVisibleMs", static_cast<int64_t>(previousVisible)));
  }
}

void DevelopmentStreamingBubbleController::applyProviderCorrection(const std::vector<std::string>& providerWords) {
  const std::size_t k = std::min(providerWords.size(), words_.size());
  const std::vector<std::string> replacement(providerWords.begin(), providerWords.begin() + static_cast<std::ptrdiff_t>(k));
  std::size_t p = 0;
  while (p < k && words_[p] == replacement[p]) ++p;
  resetRetainedTranscriptWidthForAuthoritativeChange();
  words_ = replacement;
  correctedIndices_.clear();
  for (std::size_t i = p; i < k; ++i) correctedIndices_.insert(static_cast<int>(i));
  if (!correctedIndices_.empty()) scheduleCorrectionClear();
  render(true, false, "correction");
  if (words_.empty()) {
    newestWordRenderedAt_.reset();
  } else {
    // Corrected text earns a full dwell of its own before the next word follows.
    newestWordRenderedAt_ = timers_.now();
  }
  notice("[DevelopmentSpeechIndicator] phase=correction_applied" + key("trace", activeTraceID_) +
         key("displayedWords", static_cast<int64_t>(words_.size())) +
         key("providerWords", static_cast<int64_t>(providerWords.size())) + key("result", std::string("immediate")));
}

// Keeps a single clear timer. When it fires, the indices are emptied before the render so that the
// rows are drawn without the highlight.
void DevelopmentStreamingBubbleController::scheduleCorrectionClear() {
  correctionClearTask_.cancel();
  correctionClearTask_ = after(kCorrectionHighlightMilliseconds, [](DevelopmentStreamingBubbleController& self) {
    self.correctedIndices_.clear();
    self.correctionClearTask_ = {};
    self.render(false, false, "correction_cleared");
  });
}

// Restarts the underline period for the word at this index. The cancel covers a word rescheduled
// at the same index, which the index test in the callback could not tell apart; the test covers an
// index that has since moved or been reset.
void DevelopmentStreamingBubbleController::scheduleLatestWordStabilization(int index, const std::string& reason) {
  latestWordStabilizationTask_.cancel();
  pendingLatestWordIndex_ = index;
  ++latestWordDecorationGeneration_;
  latestWordDecorationReason_ = reason;
  latestWordStabilizationTask_ =
      after(latestWordStabilizationDelayMilliseconds_, [index](DevelopmentStreamingBubbleController& self) {
        if (self.pendingLatestWordIndex_ != index) return;
        self.pendingLatestWordIndex_.reset();
        self.latestWordStabilizationTask_ = {};
        self.render(false, false, "latest_word_stabilized");
        notice("[DevelopmentTranscriptBubble] latest word stabilized" +
               key("delayMilliseconds", static_cast<int64_t>(self.latestWordStabilizationDelayMilliseconds_)) +
               key("wordCount", static_cast<int64_t>(self.words_.size())));
      });
}

// Callers do this before they render, so the next layout starts from 32 rather than from the width
// kept for the replaced words.
void DevelopmentStreamingBubbleController::resetRetainedTranscriptWidthForAuthoritativeChange() {
  const double previous = retainedTranscriptBubbleWidth_;
  retainedTranscriptBubbleWidth_ = 32;
  notice("[DevelopmentTranscriptBubble] phase=width_retention_reset" + key("trace", activeTraceID_) +
         key("reason", std::string("authoritative_lexical_change")) +
         key("previousWidth", static_cast<int64_t>(std::ceil(previous))));
}

}  // namespace rz
