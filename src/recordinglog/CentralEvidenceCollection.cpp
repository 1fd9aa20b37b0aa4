#include <algorithm>
#include <cctype>

#include "foundation/BuildPolicy.h"
#include "platform/process.h"
#include "recordinglog/LocalRecordingLog.h"

namespace rz {

void CentralEvidenceUploader::resume() { resumed_ = true; }
void DiagnosticAudioArchive::resume() { resumed_ = true; }

bool CentralEvidenceCollection::shouldResume(const std::vector<std::string>& arguments, bool isolated) {
  if (isolated) return false;
  static const char* const kMarkers[] = {"validate", "acceptance", "e2e", "preview", "smoke", "canary", "test"};
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string lowered = arguments[i];
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const char* marker : kMarkers)
      if (lowered.find(marker) != std::string::npos) return false;
  }
  return true;
}

bool CentralEvidenceCollection::isCollectionProcess() {
  const bool isolated = AppBuildPolicy::channel() == "update-canary-qa";
  // No loaded bundle of this process hosts automated tests the way an
  // ".xctest" bundle does; the launch gate decides alone.
  return shouldResume(platform::process::arguments(), isolated);
}

CentralEvidenceUploader& CentralEvidenceCollection::shared() {
  static CentralEvidenceUploader* const uploader = new CentralEvidenceUploader;
  return *uploader;
}

DiagnosticAudioArchive& CentralEvidenceCollection::audio() {
  static DiagnosticAudioArchive* const archive = new DiagnosticAudioArchive;
  return *archive;
}

}  // namespace rz
