/*
 * Builds the process's evidence uploader, its diagnostic audio archive and the evidence object
 * that traces use, and joins them to the account session, the event history, the local recording
 * log and the archive service. Each is made on first use and leaked, so its queues may still run
 * while the process exits. Fetching the evidence object builds no uploader; its first forwarded
 * call does. The service origin sits behind a lock and is read again for each exchange. A gate on
 * launch arguments and build channel decides whether this process counts as a collection process.
 */
#include "recordinglog/CentralEvidenceCollection.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/coro.h"
#include "platform/process.h"
#include "platform/system_log.h"
#include "recordinglog/CentralEvidenceEnvironment.h"
#include "recordinglog/CentralEvidenceUploader.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recordinglog/EvidenceArchiveExchange.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingEvidence.h"
#include "services/BetaAccountSessionStore.h"

namespace rz {
namespace {

std::mutex originLock;
std::string serviceOrigin = "https://dictation.rirerezudu.com";

// Returns a copy made under the lock, so no caller holds a reference into a string that
// `setServiceOrigin` may replace meanwhile.
std::string currentOrigin() {
  std::lock_guard guard(originLock);
  return serviceOrigin;
}

// The process's exchanges go to the service origin as it stands when they
// run: the machines may be made before launch has named the origin.
class ProcessEvidenceEnvironment final : public HTTPSEvidenceEnvironment {
 public:
  ProcessEvidenceEnvironment() : HTTPSEvidenceEnvironment(currentOrigin()) {}

  platform::Task<EvidenceReply> checkpoint(std::string body, ArchiveWire::CheckpointHeading heading,
                                           std::string token, platform::CancellationToken cancel) override {
    // The exchange is a local of this coroutine, and `co_return co_await` keeps the frame alive
    // until the reply is in. Handing the inner task back without awaiting it would destroy the
    // exchange before the task was done.
    const EvidenceArchiveExchange exchange(currentOrigin());
    co_return co_await exchange.checkpoint(std::move(body), std::move(heading), std::move(token), cancel);
  }
  platform::Task<bool> authorizeSession(std::string hash, std::string token,
                                        platform::CancellationToken cancel) override {
    const EvidenceArchiveExchange exchange(currentOrigin());
    co_return co_await exchange.authorizeSession(std::move(hash), std::move(token), cancel);
  }

  std::optional<std::string> session() override { return BetaAccountSessionStore::shared().cachedToken(); }

  platform::Task<std::optional<ArchiveDiagnosticsFile>> collectDiagnostics(std::string recording) override {
    auto history = UnifiedEventHistory::shared();
    if (!history) co_return std::nullopt;
    // Shared because the history's callback fills it from outside this coroutine. Still empty
    // after the wait means no file was claimed, and the batch then goes out without one.
    auto claimed = std::make_shared<std::optional<UnifiedEventHistory::ArchiveFile>>();
    std::function<void(std::function<void()>)> begin = [history, recording, claimed](std::function<void()> resume) {
      history->claimArchiveCheckpoint(recording, [claimed, resume](auto file) {
        *claimed = std::move(file);
        // Comes after the file is stored, since the coroutine reads `claimed` as soon as it
        // continues.
        resume();
      });
    };
    co_await platform::awaitCallback(begin);
    if (!*claimed) co_return std::nullopt;
    co_return ArchiveDiagnosticsFile{std::move((*claimed)->batchID), std::move((*claimed)->gzipBase64)};
  }

  platform::Task<void> acknowledgeDiagnostics(std::string recording, std::string fileID) override {
    // Without a history there is nothing to give up and the task ends at once; otherwise it ends
    // when the history calls `resume`.
    auto history = UnifiedEventHistory::shared();
    if (!history) co_return;
    std::function<void(std::function<void()>)> begin = [history, recording, fileID](std::function<void()> resume) {
      history->acknowledgeArchiveCheckpoint(recording, fileID, resume);
    };
    co_await platform::awaitCallback(begin);
  }

  void health(std::string_view word) override {
    log_.log(platform::SystemLogType::defaultType, "CentralEvidence " + std::string(word));
  }

  void queueHealth(std::map<std::string, std::string> report) override {
    // Recorded later on the main thread, where the logging call runs; the
    // uploader's queue never waits for it.
    servicesOf<CentralEvidenceCollection>().post([report = std::move(report)] {
      Diagnostics::shared().record("[EvidenceUpload]", DiagnosticLevel::notice, report, false);
    });
  }

 private:
  platform::SystemLog log_{"com.rirerezudu-app.Rirerezudu", "CentralEvidence"};
};

class ProcessAudioEnvironment final : public HTTPSAudioEnvironment {
 public:
  ProcessAudioEnvironment() : HTTPSAudioEnvironment(currentOrigin()) {}

  platform::Task<bool> authorize(std::string hash, std::string token, platform::CancellationToken cancel) override {
    const EvidenceArchiveExchange exchange(currentOrigin());
    co_return co_await exchange.authorizeCapture(std::move(hash), std::move(token), cancel);
  }
  platform::Task<bool> upload(std::filesystem::path wav, DiagnosticAudioMetadata metadata, std::string digest,
                              std::string token, platform::CancellationToken cancel) override {
    const EvidenceArchiveExchange exchange(currentOrigin());
    co_return co_await exchange.uploadAudio(std::move(wav), std::move(metadata), std::move(digest),
                                            std::move(token), cancel);
  }

  std::optional<std::string> token() override { return BetaAccountSessionStore::shared().cachedToken(); }
  std::array<uint8_t, 32> key() override { return LocalRecordingLog::ownerKey(true, LocalRecordingLog::directory()); }
  void health(std::string_view word) override {
    log_.log(platform::SystemLogType::defaultType, "DiagnosticAudio " + std::string(word));
  }

 private:
  platform::SystemLog log_{"com.rirerezudu-app.Rirerezudu", "DiagnosticAudio"};
};


// Keeps the environment beside the uploader because `ProcessRecordingEvidence` is built from both.
struct SharedUploader {
  std::shared_ptr<CentralEvidenceEnvironment> environment;
  std::shared_ptr<CentralEvidenceUploader> uploader;
};

// Never torn down: its queues may still run as the process exits.
const SharedUploader& sharedUploader() {
  // A function-local static is initialised once even when several threads arrive together, so this
  // function never makes a second uploader.
  static const auto* const made = [] {
    CentralEvidenceUploader::Settings settings;
    // The channel is part of the path, so builds of different channels keep separate pending
    // entries.
    settings.directory = LocalRecordingLog::dataRoot() / "CentralEvidencePending" / AppBuildPolicy::channel();
    settings.store = &LocalRecordingLog::shared();
    settings.environment = std::make_shared<ProcessEvidenceEnvironment>();
    // Copied out before `settings` is moved into `make`.
    auto environment = settings.environment;
    auto uploader = CentralEvidenceUploader::make(std::move(settings), servicesOf<CentralEvidenceCollection>());
    return new SharedUploader{std::move(environment), std::move(uploader)};
  }();
  return *made;
}

// The shared log's evidence, made on first use so that the uploader is made
// only once the service origin is known (traces start after launch).
class ProcessRecordingEvidence final : public RecordingEvidence {
 public:
  std::optional<std::string> captureSessionHash() override { return made().captureSessionHash(); }
  std::optional<std::string> appSessionID() override { return made().appSessionID(); }
  void reserveArchiveCheckpoint(const std::string& recording) override { made().reserveArchiveCheckpoint(recording); }
  void releaseArchiveCheckpoint(const std::string& recording) override { made().releaseArchiveCheckpoint(recording); }
  void changed(const std::string& recording, const std::string& captureSessionHash, bool checkpoint) override {
    made().changed(recording, captureSessionHash, checkpoint);
  }

 private:
  UploadedRecordingEvidence& made() {
    // Traces on several threads may make the first call together; `call_once` lets one build while
    // the others wait. The collection gate is read here once, and its answer holds for the life of
    // the object.
    std::call_once(once_, [this] {
      const auto& shared = sharedUploader();
      made_ = std::make_unique<UploadedRecordingEvidence>(shared.uploader, shared.environment,
                                                          CentralEvidenceCollection::isCollectionProcess());
    });
    return *made_;
  }

  std::once_flag once_;
  std::unique_ptr<UploadedRecordingEvidence> made_;
};

}  // namespace


bool CentralEvidenceCollection::shouldResume(const std::vector<std::string>& arguments, bool isolated) {
  if (isolated) return false;
  static const char* const kMarkers[] = {"validate", "acceptance", "e2e", "preview", "smoke", "canary", "test"};
  // Starts at 1 because the first argument is normally the program's path, so a program in a
  // folder named `test` is not refused. Later arguments match anywhere: `--E2E-run` is lowered to
  // `--e2e-run` and refused, and so is `--latest`, which contains `test`. A new launch option must
  // avoid the markers if the process is to collect.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    std::string lowered = arguments[i];
    // `std::tolower` is undefined for most negative values, which bytes above 127 become where
    // `char` is signed; the lambda's `unsigned char` keeps them in range.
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

ProcessServices CentralEvidenceCollection::attach(ProcessServices services) {
  return servicesOf<CentralEvidenceCollection>().attach(std::move(services));
}

void CentralEvidenceCollection::setServiceOrigin(std::string origin) {
  // Reaches exchanges built from now on; one already under way keeps the origin it was made with.
  std::lock_guard guard(originLock);
  serviceOrigin = std::move(origin);
}

CentralEvidenceUploader& CentralEvidenceCollection::shared() { return *sharedUploader().uploader; }

std::shared_ptr<RecordingEvidence> CentralEvidenceCollection::recordingEvidence() {
  // The leaked pointer holds one count for good, so the object outlives the copies handed out.
  static const auto* const evidence = new std::shared_ptr<RecordingEvidence>(std::make_shared<ProcessRecordingEvidence>());
  return *evidence;
}

DiagnosticAudioArchive& CentralEvidenceCollection::audio() {
  // Leaked like the uploader, so the returned reference stays valid until the process ends.
  static const auto* const archive = new std::shared_ptr<DiagnosticAudioArchive>(DiagnosticAudioArchive::make(
      LocalRecordingLog::dataRoot() / "DiagnosticAudioPending" / AppBuildPolicy::channel(),
      std::make_shared<ProcessAudioEnvironment>(), servicesOf<CentralEvidenceCollection>()));
  return **archive;
}

}  // namespace rz
