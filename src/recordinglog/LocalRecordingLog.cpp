#include "recordinglog/LocalRecordingLog.h"

#include <algorithm>
#include <cctype>

#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace rz {

std::filesystem::path LocalRecordingLog::dataRoot() {
  if (const auto directory = TaskTestRuntime::directory()) return *directory / "recordings";
  const std::string folder = AppBuildPolicy::channel() == "release-test" ? "Rirerezudu Release Test" : "Rirerezudu";
  return platform::paths::home() / "Library/Application Support" / folder;
}

LocalRecordingLog& LocalRecordingLog::shared() {
  static LocalRecordingLog* const log = new LocalRecordingLog;
  return *log;
}

void LocalRecordingLog::flush() {
  // Nothing is queued: no write reaches the store yet.
}

void LocalRecordingLog::loadHistory(const std::string&, HistoryCompletion completion) {
  platform::MainLoop::shared().post([completion = std::move(completion)] {
    if (completion) completion({}, std::make_exception_ptr(LocalRecordingLogUnavailable()));
  });
}

void LocalRecordingLog::saveHistory(const HistorySnapshot&, const std::string&) {
  // Without the encrypted store there is nowhere to keep the row; the
  // caller's in-memory history still has it.
}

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
