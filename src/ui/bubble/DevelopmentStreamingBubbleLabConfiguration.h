#pragma once
// The presentation and behaviour settings of the two floating bubbles: one
// record built at start-up and never replaced.
//
// Thread safety: a plain value.

#include <optional>
#include <string>

#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

enum class DevelopmentBubblePlacement { automatic, northeast, southeast, southwest, northwest };
enum class DevelopmentActionForegroundColor { automatic, black, white };
enum class DevelopmentActionBarSize { standard, compact, mini };
enum class DevelopmentGlassStyle { regular, clear };
enum class DevelopmentTranscriptPresentationStyle { adaptive, fixedLargeOpening };
enum class DevelopmentTranscriptCompletedLineAlignment { left, center, right };
enum class DevelopmentSpeechIndicatorStyle { rollingLetters, balancedPulse };
enum class DevelopmentWaveformResponseMode { amplitude, frequencyBands };
enum class DevelopmentListeningHeartbeatStrength { gentle, balanced, pronounced, dramatic };
enum class DevelopmentBubbleLabScenario { center, topLeft, topRight, bottomLeft, bottomRight };
enum class DevelopmentBubbleLabFixture { corrections, wideWords, linePromotion };

enum class DevelopmentTranscriptReadingRail { left, right };
// The side the transcript is read on: left for left, right otherwise.
inline DevelopmentTranscriptReadingRail readingRail(DevelopmentTranscriptCompletedLineAlignment alignment) {
  return alignment == DevelopmentTranscriptCompletedLineAlignment::left ? DevelopmentTranscriptReadingRail::left
                                                                        : DevelopmentTranscriptReadingRail::right;
}

const char* rawText(DevelopmentBubblePlacement value);  // "auto", "ne", "se", "sw", "nw"
const char* rawText(DevelopmentTranscriptPresentationStyle value);

// Field order is the record's declaration order; the defaults are the
// default record's.
struct DevelopmentStreamingBubbleLabConfiguration {
  DevelopmentBubblePlacement placement = DevelopmentBubblePlacement::automatic;
  double activationControlDistance = 35.0;
  DevelopmentActionForegroundColor actionForegroundColor = DevelopmentActionForegroundColor::automatic;
  DevelopmentActionBarSize actionBarSize = DevelopmentActionBarSize::standard;
  DevelopmentGlassStyle glassStyle = DevelopmentGlassStyle::regular;
  int glassStrengthPercent = 20;
  int transcriptFontSize = 20;
  int transcriptLineWidth = 300;
  DevelopmentTranscriptPresentationStyle transcriptPresentationStyle = DevelopmentTranscriptPresentationStyle::adaptive;
  int transcriptLineHeightPercent = 150;
  int transcriptActiveLineCount = 2;
  int transcriptMinimumWordDisplayMilliseconds = 50;
  DevelopmentTranscriptCompletedLineAlignment transcriptCompletedLineAlignment =
      DevelopmentTranscriptCompletedLineAlignment::right;
  DevelopmentSpeechIndicatorStyle speechIndicatorStyle = DevelopmentSpeechIndicatorStyle::balancedPulse;
  double voiceActivityThreshold = 0.25;
  DevelopmentWaveformResponseMode waveformResponseMode = DevelopmentWaveformResponseMode::amplitude;
  int waveformSensitivityPercent = 400;
  DevelopmentListeningHeartbeatStrength listeningHeartbeatStrength = DevelopmentListeningHeartbeatStrength::pronounced;
  DevelopmentTranscriptionProvider transcriptionProvider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
  std::string retiredSpeechLanguage = "eng";
  bool retiredSpeechNoVerbatim = true;
  int trailingCaptureMilliseconds = 300;
  DevelopmentBubbleLabScenario scenario = DevelopmentBubbleLabScenario::topLeft;
  DevelopmentBubbleLabFixture fixture = DevelopmentBubbleLabFixture::corrections;
  double scriptedSpeed = 1.0;

  bool operator==(const DevelopmentStreamingBubbleLabConfiguration&) const = default;

  // The record in force at start-up: the default with the fixed large
  // opening presentation.
  static DevelopmentStreamingBubbleLabConfiguration startConfiguration();

  // Every numeric option one of its allowed values (exact), glass regular,
  // and a supported retired speech language code.
  bool isValid() const;
  // Why `isValid` refuses the record: the first failing field, its value and
  // "is not an allowed value"; none for a valid record.
  std::optional<std::string> invalidReason() const;
  // The JSON form: one object with all 25 members, enumerations as raw text.
  std::string json() const;
  // All 25 members required, each of its JSON type; unknown keys ignored.
  // Nothing for anything else (an unknown raw text or language code too),
  // with the first failure in `failure` when given ("<key>: missing",
  // "<key>: not an integer", "Unsupported retired speech language code", …).
  // Reading does not apply `isValid`.
  static std::optional<DevelopmentStreamingBubbleLabConfiguration> decode(const std::string& json,
                                                                         std::string* failure = nullptr);
};

struct DevelopmentStreamingBubbleLabStore {
  // Logs "[DevelopmentTranscriptPresentation] phase=loaded result=<style>
  // reason=<reason>" at notice and returns the configuration unchanged.
  static DevelopmentStreamingBubbleLabConfiguration recordSelection(
      const DevelopmentStreamingBubbleLabConfiguration& configuration, const std::string& reason);
};

struct DevelopmentSpeechIndicatorTiming {
  int loadingCadenceMilliseconds = 0;
  int loadingHalfFadeMilliseconds = 0;
  int firstWordCadenceMilliseconds = 0;
  int firstWordHalfFadeMilliseconds = 0;
  int firstWordSettledHoldMilliseconds = 0;
  int laterWordCadenceMilliseconds = 0;
  bool operator==(const DevelopmentSpeechIndicatorTiming&) const = default;
};

}  // namespace rz
