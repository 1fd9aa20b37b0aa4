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

// The on-device analyzer's failure: this platform has no on-device speech
// analyzer, so every preparation fails as unavailable.
class AppleSpeechAnalyzerSessionError : public std::runtime_error {
 public:
  static AppleSpeechAnalyzerSessionError unavailable() {
    return AppleSpeechAnalyzerSessionError("The on-device speech analyzer is unavailable.");
  }

 private:
  using std::runtime_error::runtime_error;
};

}  // namespace rz
