/*
 * Pairs one log with its evidence for the whole process, and passes what a recording reports on to
 * the event history and the uploader. A single lock guards both halves of the pair, so a lookup
 * never meets a new log with old evidence. The event history is looked up afresh in each call that
 * needs it, and without one those calls yield none or do nothing.
 */
#include "recordinglog/RecordingEvidence.h"

#include <mutex>

#include "eventhistory/UnifiedEventHistory.h"
#include "recordinglog/ArchiveWire.h"
#include "recordinglog/CentralEvidenceEnvironment.h"
#include "recordinglog/CentralEvidenceUploader.h"

namespace rz {

namespace {

std::mutex installationLock;
const LocalRecordingLog* installedLog = nullptr;            // guarded by installationLock
std::shared_ptr<RecordingEvidence> installedEvidence;       // guarded by installationLock

}  // namespace

std::shared_ptr<RecordingEvidence> RecordingEvidence::of(const LocalRecordingLog& log) {
  std::lock_guard guard(installationLock);
  // Logs are matched by address; the returned copy keeps the evidence alive even if another
  // installation replaces it meanwhile.
  return installedLog == &log ? installedEvidence : nullptr;
}

void RecordingEvidence::install(const LocalRecordingLog& log, std::shared_ptr<RecordingEvidence> evidence) {
  std::lock_guard guard(installationLock);
  installedLog = evidence ? &log : nullptr;
  // If this drops the last reference to the earlier evidence, its destructor runs under the lock,
  // so it must not call of or install.
  installedEvidence = std::move(evidence);
}

UploadedRecordingEvidence::UploadedRecordingEvidence(std::shared_ptr<CentralEvidenceUploader> uploader,
                                                     std::shared_ptr<CentralEvidenceEnvironment> environment,
                                                     bool collecting)
    : uploader_(std::move(uploader)), environment_(std::move(environment)), collecting_(collecting) {}

std::optional<std::string> UploadedRecordingEvidence::captureSessionHash() {
  // The gate comes first, so a process that does not collect never asks for the session.
  if (!collecting_) return std::nullopt;
  const auto token = environment_->session();
  if (!token) return std::nullopt;
  return ArchiveWire::sessionHash(*token);
}

std::optional<std::string> UploadedRecordingEvidence::appSessionID() {
  auto history = UnifiedEventHistory::shared();
  if (!history) return std::nullopt;
  return history->appSessionID();
}

void UploadedRecordingEvidence::reserveArchiveCheckpoint(const std::string& recording) {
  if (auto history = UnifiedEventHistory::shared()) history->reserveArchiveCheckpoint(recording);
}

void UploadedRecordingEvidence::releaseArchiveCheckpoint(const std::string& recording) {
  if (auto history = UnifiedEventHistory::shared()) history->acknowledgeArchiveCheckpoint(recording, "", [] {});
}

void UploadedRecordingEvidence::changed(const std::string& recording, const std::string& captureSessionHash,
                                        bool checkpoint) {
  uploader_->changed(recording, captureSessionHash, checkpoint);
}

}  // namespace rz
