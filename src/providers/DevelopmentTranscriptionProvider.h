#pragma once
// The speech providers a dictation controller can be configured with, and
// the alternate provider's streaming configuration.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace rz {

enum class DevelopmentTranscriptionProvider {
  alternateSpeech,
  appleSpeechAnalyzer,
  retiredSpeechV2Realtime,
  speechStreamTranscribe,
};

// The raw value: the case name.
std::string developmentTranscriptionProviderName(DevelopmentTranscriptionProvider provider);
std::optional<DevelopmentTranscriptionProvider> developmentTranscriptionProviderFromName(
    const std::string& name);

struct AlternateSpeechStreamingConfiguration {
  enum class Mode { manual, automaticTurns };
  Mode mode = Mode::manual;
  std::optional<int64_t> automaticTurnEndTimeoutMilliseconds;

  bool operator==(const AlternateSpeechStreamingConfiguration&) const = default;
};

// A failure of the on-device analyzer, carrying its user text as `what()`.
class AppleSpeechAnalyzerSessionError : public std::runtime_error {
 public:
  enum class Case {
    unavailable,
    localeUnavailable,
    assetInstallationFailed,
    audioFormatUnavailable,
    audioBufferUnavailable,
    audioConversionFailed,
    audioBackpressure,
    analysisFailed,
  };

  explicit AppleSpeechAnalyzerSessionError(Case errorCase);
  static AppleSpeechAnalyzerSessionError unavailable() { return AppleSpeechAnalyzerSessionError(Case::unavailable); }

  Case errorCase() const { return case_; }
  std::string userText() const { return what(); }
  static std::string userText(Case errorCase);
  // The case name, as written in logs.
  static std::string caseName(Case errorCase);

 private:
  Case case_;
};

}  // namespace rz
