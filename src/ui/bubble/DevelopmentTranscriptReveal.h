#pragma once
// Which words of the live transcript the speech bubble shows, and when. The
// first words take over from the listening indicator, later words appear one
// at a time after a minimum dwell, words the provider changes are replaced at
// once and highlighted for a moment, the newest word stays underlined until
// it has settled, and final transcripts and history pages show at once. It
// owns the shown words and every timer of their pacing; the bubble draws
// them, asked through the host.
//
// Thread safety: main thread only. Timed steps are timers on the bubble's
// scheduler (continuous clock) posted to its runner; they die with this
// object and each checks that it is still the current step of its kind when
// it fires.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "ui/bubble/DevelopmentBubbleTimers.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {

// What the reveal asks of the bubble that draws its words.
class DevelopmentTranscriptRevealHost {
 public:
  virtual ~DevelopmentTranscriptRevealHost() = default;
  virtual const std::string& traceID() const = 0;
  // A render pass of the shown words (`trigger` names what asked for it).
  virtual void renderTranscript(bool animated, const std::string& trigger) = 0;
  // The transcript takes the listening indicator's place.
  virtual void stopIndicatorsForTranscript() = 0;
  virtual void showTranscriptRows() = 0;
  // The paced reveal is over: the indicator's glyphs go, the rows show.
  virtual void endIndicatorHandoff() = 0;
  // A change of the words the provider stands by: the bubble's width, kept
  // so that it does not shrink as words come, starts again.
  virtual void resetRetainedTranscriptWidth() = 0;
};

class DevelopmentTranscriptReveal {
 public:
  // How the words are paced, fixed for the bubble's life.
  struct Pacing {
    // How long the newest word stays underlined.
    int latestWordStabilizationDelayMilliseconds = 0;
    DevelopmentSpeechIndicatorTiming speechIndicatorTiming;
    // Whether later words wait a minimum dwell each.
    bool enablesMinimumWordDisplayDelay = false;
  };

  // `configuration` belongs to the bubble and outlives this.
  DevelopmentTranscriptReveal(DevelopmentTranscriptRevealHost& host, Pacing pacing,
                              const DevelopmentStreamingBubbleLabConfiguration& configuration,
                              platform::Scheduler& scheduler, platform::TaskRunner& runner);
  DevelopmentTranscriptReveal(const DevelopmentTranscriptReveal&) = delete;
  DevelopmentTranscriptReveal& operator=(const DevelopmentTranscriptReveal&) = delete;

  const Pacing& pacing() const { return pacing_; }

  // The provider's words: a partial transcript (neither flag), the final one
  // or a history page. True when they were shown at once (and rendered);
  // false when the reveal took them to pace or to queue behind a hand-off.
  // `indicatorGlyphsHidden`: the listening glyphs were already gone.
  [[nodiscard]] bool update(const std::vector<std::string>& incoming, bool isFinal, bool isHistorySnapshot,
                            bool indicatorGlyphsHidden);
  // A text shown whole (history, recovery): nothing of the live transcript's
  // reveal, correction or hand-off is left running over it.
  // `asFirstTranscript`: the indicator counts it as the first words.
  void showWhole(std::vector<std::string> words, bool asFirstTranscript);
  // The hand-off and what waits behind it are dropped; no word counts as
  // the session's first yet.
  void forgetHandoff();
  // The correction highlight's and the newest word's timers stop and the
  // newest word is no longer underlined; the words stay.
  void stopDecorations();
  // Back to no words and no timer, for a new session.
  void reset();
  // The render pass drew the newest word's underline: logged once for each
  // word underlined.
  void latestWordUnderlineRendered();

  const std::vector<std::string>& words() const { return words_; }
  // Indices of words the provider just changed.
  const std::set<int>& correctedIndices() const { return correctedIndices_; }
  // The newest word while it is underlined.
  const std::optional<int>& pendingLatestWordIndex() const { return pendingLatestWordIndex_; }
  bool hasTranscriptHandoff() const { return handoff_.active; }
  bool hasFirstTranscript() const { return didReceiveFirstTranscript_; }
  // The provider's newest words waiting behind a paced reveal, if any.
  const std::optional<std::vector<std::string>>& queuedWords() const { return pendingTranscriptWords_; }

 private:
  void startBalancedPulseTranscriptHandoff(const std::vector<std::string>& words);
  void finishTranscriptHandoff(bool isFinal, platform::Duration startedAt);
  void startLaterWordReveal(const std::vector<std::string>& words, bool isFinal);
  void revealStep(uint64_t generation);
  int minimumWordDisplayMilliseconds() const;
  int remainingMinimumWordDisplayMilliseconds() const;
  void applyProviderCorrection(const std::vector<std::string>& providerWords);
  void scheduleCorrectionClear();
  void scheduleLatestWordStabilization(int index, const std::string& reason);
  void cancelHandoff();

  DevelopmentTranscriptRevealHost& host_;
  Pacing pacing_;
  const DevelopmentStreamingBubbleLabConfiguration& configuration_;

  std::vector<std::string> words_;
  std::set<int> correctedIndices_;
  platform::TimerHandle correctionClearTask_;
  std::optional<int> pendingLatestWordIndex_;
  platform::TimerHandle latestWordStabilizationTask_;
  uint64_t latestWordDecorationGeneration_ = 0;
  std::optional<uint64_t> reportedLatestWordDecorationGeneration_;
  std::string latestWordDecorationReason_ = "provider_snapshot";
  struct Handoff {
    bool active = false;
    uint64_t generation = 0;
    platform::Duration startedAt{0};
    platform::TimerHandle timer;
  } handoff_;
  std::optional<std::vector<std::string>> pendingTranscriptWords_;
  bool pendingTranscriptIsFinal_ = false;
  std::optional<platform::Duration> newestWordRenderedAt_;
  bool didReceiveFirstTranscript_ = false;
  DevelopmentBubbleTimers timers_;  // last: its tasks die before the rest
};

}  // namespace rz
