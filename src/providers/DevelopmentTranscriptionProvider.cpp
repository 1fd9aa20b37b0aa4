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
  return "speechStreamTranscribe";
}

std::optional<DevelopmentTranscriptionProvider> developmentTranscriptionProviderFromName(const std::string& name) {
  for (auto provider : {DevelopmentTranscriptionProvider::alternateSpeech,
                        DevelopmentTranscriptionProvider::appleSpeechAnalyzer,
                        DevelopmentTranscriptionProvider::retiredSpeechV2Realtime,
                        DevelopmentTranscriptionProvider::speechStreamTranscribe}) {
    if (developmentTranscriptionProviderName(provider) == name) return provider;
  }
  return std::nullopt;
}

std::string alternateSpeechBatchTranscriptionStageName(AlternateSpeechBatchTranscriptionStage stage) {
  switch (stage) {
    case AlternateSpeechBatchTranscriptionStage::preparing: return "preparing";
    case AlternateSpeechBatchTranscriptionStage::uploading: return "uploading";
    case AlternateSpeechBatchTranscriptionStage::transcribing: return "transcribing";
  }
  return "preparing";
}

}  // namespace rz
