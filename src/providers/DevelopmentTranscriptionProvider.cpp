/*
 * Maps the speech provider, batch stage and analyzer failure enums to fixed strings and, for
 * providers, back again. Three tables give case names; the fourth gives the sentences that the
 * exception's constructor hands to its base, so that what() returns them. Each switch names its
 * cases without a default, and the return after it answers for a value outside them.
 */
#include "providers/DevelopmentTranscriptionProvider.h"

#include "providers/AlternateSpeechBatchTranscriptionStage.h"

namespace rz {

std::string developmentTranscriptionProviderName(DevelopmentTranscriptionProvider provider) {
  switch (provider) {
    case DevelopmentTranscriptionProvider::alternateSpeech: return "alternateSpeech";
    case DevelopmentTranscriptionProvider::appleSpeechAnalyzer: return "appleSpeechAnalyzer";
    case DevelopmentTranscriptionProvider::retiredSpeechV2Realtime: return "retiredSpeechV2Realtime";
    case DevelopmentTranscriptionProvider::speechStreamTranscribe: return "speechStreamTranscribe";
  }
  // Reached only by a value outside the listed cases, such as an integer cast to the enum.
  return "speechStreamTranscribe";
}

// Compares the name with the forward table's text for each provider, so the spellings live in one
// place. The match is exact: "AlternateSpeech" or an empty name gives none. A provider added to
// the enum must join this list too, or its name will not read back.
std::optional<DevelopmentTranscriptionProvider> developmentTranscriptionProviderFromName(const std::string& name) {
  for (auto provider : {DevelopmentTranscriptionProvider::alternateSpeech,
                        DevelopmentTranscriptionProvider::appleSpeechAnalyzer,
                        DevelopmentTranscriptionProvider::retiredSpeechV2Realtime,
                        DevelopmentTranscriptionProvider::speechStreamTranscribe}) {
    if (developmentTranscriptionProviderName(provider) == name) return provider;
  }
  return std::nullopt;
}

// userText(Case) is static, so it can run here before the object exists to build the base's
// message.
AppleSpeechAnalyzerSessionError::AppleSpeechAnalyzerSessionError(Case errorCase)
    : std::runtime_error(userText(errorCase)), case_(errorCase) {}

std::string AppleSpeechAnalyzerSessionError::userText(Case errorCase) {
  switch (errorCase) {
    case Case::unavailable: return "Apple SpeechAnalyzer is unavailable on this Mac.";
    case Case::localeUnavailable: return "Apple SpeechAnalyzer does not support the current language on this Mac.";
    case Case::assetInstallationFailed:
      return "Apple could not install the on-device speech model for the current language.";
    case Case::audioFormatUnavailable: return "Apple SpeechAnalyzer could not use the selected microphone format.";
    case Case::audioBufferUnavailable: return "Apple SpeechAnalyzer could not allocate an audio buffer.";
    case Case::audioConversionFailed: return "Apple SpeechAnalyzer could not convert microphone audio.";
    case Case::audioBackpressure: return "Apple SpeechAnalyzer could not keep up with microphone audio.";
    case Case::analysisFailed: return "Apple SpeechAnalyzer could not finish this transcription.";
  }
  return "Apple SpeechAnalyzer could not finish this transcription.";
}

// Kept apart from the sentences above, so rewording one of those leaves the logged names
// unchanged.
std::string AppleSpeechAnalyzerSessionError::caseName(Case errorCase) {
  switch (errorCase) {
    case Case::unavailable: return "unavailable";
    case Case::localeUnavailable: return "localeUnavailable";
    case Case::assetInstallationFailed: return "assetInstallationFailed";
    case Case::audioFormatUnavailable: return "audioFormatUnavailable";
    case Case::audioBufferUnavailable: return "audioBufferUnavailable";
    case Case::audioConversionFailed: return "audioConversionFailed";
    case Case::audioBackpressure: return "audioBackpressure";
    case Case::analysisFailed: return "analysisFailed";
  }
  return "analysisFailed";
}

std::string alternateSpeechBatchTranscriptionStageName(AlternateSpeechBatchTranscriptionStage stage) {
  switch (stage) {
    case AlternateSpeechBatchTranscriptionStage::preparing: return "preparing";
    case AlternateSpeechBatchTranscriptionStage::uploading: return "uploading";
    case AlternateSpeechBatchTranscriptionStage::transcribing: return "transcribing";
  }
  // A value outside the three cases reads as the first stage.
  return "preparing";
}

}  // namespace rz
