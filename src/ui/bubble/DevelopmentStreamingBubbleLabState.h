#pragma once
// The bubble lab state: a snapshot of the speech bubble for the web pages
// (its configuration, provider availability, phase, counts, placement and
// the room around it, panel visibility, render revision, providers,
// correction facts and a trace of provider diagnostics), with its JSON form.
// The helper produces none today; the records, their JSON form and their
// equality are part of the parent-app protocol.
//
// Thread safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"

namespace rz {

struct DevelopmentBubbleRoomAvailability {
  int64_t top = 0, right = 0, bottom = 0, left = 0;
  bool operator==(const DevelopmentBubbleRoomAvailability&) const = default;
};

struct DevelopmentBubbleLabDiagnostic {
  int64_t sequence = 0;
  std::string kind;
  std::optional<std::string> phase;
  std::optional<int64_t> count;
  std::optional<int64_t> durationMilliseconds;
  std::optional<std::string> placement;
  std::optional<std::string> result;
  bool operator==(const DevelopmentBubbleLabDiagnostic&) const = default;
};

struct DevelopmentStreamingBubbleLabState {
  DevelopmentStreamingBubbleLabConfiguration configuration;
  bool appleSpeechAnalyzerAvailable = false;
  std::string appleSpeechAnalyzerAvailabilityLabel;
  bool retiredSpeechAvailable = false;
  std::string retiredSpeechAvailabilityLabel;
  std::string phase;
  int64_t transcriptWordCount = 0;
  int64_t visibleLineCount = 0;
  std::string placement;
  DevelopmentBubbleRoomAvailability room;
  bool nativePanelVisible = false;
  int64_t nativeRenderRevision = 0;
  std::vector<std::string> activeTranscriptProviders;
  std::string correctionRoute;
  std::string latestFastTurnEvent;
  std::optional<double> latestFastContinuationScore;
  std::string latestGPTCorrectionStatus;
  std::vector<DevelopmentBubbleLabDiagnostic> providerTrace;
  bool operator==(const DevelopmentStreamingBubbleLabState&) const = default;

  // One object; every member written except an absent score (and absent
  // optional members of the diagnostics), never null.
  std::string json() const;
  // Every key required but "latestFastContinuationScore" (missing or null:
  // absent); unknown keys ignored; the nested configuration read by its own
  // rules. Nothing, with the first failure in `failure`, otherwise.
  static std::optional<DevelopmentStreamingBubbleLabState> decode(const std::string& json,
                                                                  std::string* failure = nullptr);
};

}  // namespace rz
