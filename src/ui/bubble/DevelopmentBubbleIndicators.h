#pragma once
// The speech bubble's listening indicators: the live dot that follows the
// microphone level, takes the provider lane's colour and plays a first
// heartbeat once per live period; the level buckets it logs; the local voice
// activity it reports before the first words; and the glyph container that
// the first words take over from. The bubble owns one, tells it when a
// session begins, and asks it to stand aside when words show.
//
// Thread safety: main thread only. Its timers run on the main-thread runner
// and die with it.

#include <cstddef>
#include <optional>
#include <string>

#include "dictation/AudioSpeechMetrics.h"
#include "platform/display.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentBubbleGlass.h"
#include "ui/bubble/DevelopmentBubbleTimers.h"
#include "ui/bubble/DevelopmentListeningIndicators.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentStreamingBubbleViews.h"

namespace rz {

// What the indicators ask of the bubble they sit in.
class DevelopmentBubbleIndicatorsHost {
 public:
  virtual ~DevelopmentBubbleIndicatorsHost() = default;
  // Listening, or showing a history page (the dot is live in both).
  virtual bool showsTranscript() const = 0;
  // Listening to a live recording (voice activity counts only then).
  virtual bool showsLiveRecording() const = 0;
  // The first words of this session arrived.
  virtual bool hasFirstTranscript() const = 0;
  virtual std::size_t shownWordCount() const = 0;
  virtual int renderRevision() const = 0;
  virtual const std::string& traceID() const = 0;
  virtual platform::TextAlignment transcriptAlignment() const = 0;
  // The voice feedback changed what the bubble shows: render it again.
  virtual void voiceFeedbackChanged() = 0;
};

class DevelopmentBubbleIndicators {
 public:
  enum class VoiceFeedbackState { quiet, hearing, heard };

  struct Environment {
    platform::DisplaySettings& display;
    platform::Scheduler& scheduler;
    platform::TaskRunner& runner;
  };
  // `views`, `configuration` and `glass` belong to the bubble and outlive
  // this. With an outline, the outline stands in for the glyph indicator.
  DevelopmentBubbleIndicators(DevelopmentBubbleIndicatorsHost& host, Environment environment,
                              const DevelopmentStreamingBubbleViews& views,
                              const DevelopmentStreamingBubbleLabConfiguration& configuration,
                              DevelopmentBubbleGlass& glass, bool hasOutline);
  DevelopmentBubbleIndicators(const DevelopmentBubbleIndicators&) = delete;
  DevelopmentBubbleIndicators& operator=(const DevelopmentBubbleIndicators&) = delete;

  // A listening session begins now, with the configured heartbeat.
  void beginSession();
  // The dot back to streaming, silent and not live; levels forgotten.
  void resetSession();
  // Back to quiet with the detector and the first-word state cleared.
  void resetVoiceFeedback();
  void cancelHeartbeat() { heartbeatCompletionTask_.cancel(); }

  // A microphone level (0…1; anything else is clamped, not finite is 0):
  // the live dot's size, the level buckets' log, and voice activity while
  // listening. Ignored unless the bubble shows a transcript.
  void consumeAudioLevel(double level);
  // The live provider lane's colour for the dot (red streaming, blue
  // on-device); logged on change.
  void setLiveTranscriptionMode(DictationLiveTranscriptionMode mode);
  void setVoiceFeedbackState(VoiceFeedbackState state);
  // The live dot goes live when the bubble listens (or shows history) and
  // plays its first heartbeat once per live period when asked.
  void showLivePulseIfNeeded(bool playsInitialHeartbeat);

  // Words show: the indicator stands aside.
  void stopForTranscript();
  void clearTargetWord() { targetWord_.reset(); }
  void hideVoiceActivityIndicator();
  void startListeningGlyphAnimation();
  // Lays the glyph container's labels and dots out in its current frame.
  void layoutIndicatorContent();
  void layoutVoiceActivityGlyphLabelFrames();
  double balancedPulseRunOriginX() const;
  void applyBalancedPulseFrame(int phase, bool animated);

  // The word the indicator is shaping, which the bubble keeps room for.
  const std::optional<std::string>& targetWord() const { return targetWord_; }
  double lastAudioLevel() const { return lastAudioLevel_; }
  VoiceFeedbackState voiceFeedbackState() const { return voiceFeedbackState_; }
  DevelopmentListeningHeartbeatStrength listeningHeartbeatStrengthForCurrentSession() const {
    return heartbeatStrength_;
  }
  const LocalVoiceActivityDetector& voiceActivityDetector() const { return voiceActivityDetector_; }

 private:
  void recordVoiceActivity(const char* phase, VoiceFeedbackState indicatorState);

  DevelopmentBubbleIndicatorsHost& host_;
  platform::DisplaySettings& display_;
  const DevelopmentStreamingBubbleViews& views_;
  const DevelopmentStreamingBubbleLabConfiguration& configuration_;
  DevelopmentBubbleGlass& glass_;
  const bool hasOutline_;
  DevelopmentListeningHeartbeatStrength heartbeatStrength_;
  LocalVoiceActivityDetector voiceActivityDetector_;
  double lastAudioLevel_ = 0;
  std::optional<DevelopmentAudioLevelResponse::Bucket> lastAudioBucket_, lastPulseResponseBucket_;
  VoiceFeedbackState voiceFeedbackState_ = VoiceFeedbackState::quiet;
  platform::TimerHandle heartbeatCompletionTask_;
  platform::TimerHandle voiceActivityAnimationTask_;
  int balancedPulsePhase_ = 0;
  std::optional<platform::Duration> listeningBeganAt_;
  std::optional<std::string> targetWord_;
  DevelopmentBubbleTimers timers_;  // last: its tasks die before the rest
};

}  // namespace rz
