#include "shell/ProcessEntry.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "eventhistory/SpooledEventHistory.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/HandedServices.h"
#include "recordinglog/CentralEvidenceCollection.h"
#include "recordinglog/DiagnosticAudioArchive.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingEvidence.h"
#include "recovery/RecoveryStorage.h"
#include "reporting/DictationFeedback.h"
#include "reporting/DictationFeedbackStore.h"
#include "reporting/SendTraces.h"
#include "reporting/SentryDiagnosticReporter.h"
#include "services/UpdateRestartSupervisor.h"
#include "shell/ProcessServicesHandOff.h"
#include "transport/BackupBatchTranscription.h"
#include "transport/BackupRecoveryFactory.h"
#include "transport/DictationRelay.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/file_system.h"
#include "platform/main_loop.h"
#include "platform/main_loop_timers.h"
#include "platform/memory_release.h"
#include "platform/process.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"

namespace rz::ProcessEntry {

namespace {

// The deployment's diagnostics collectors; "RirerezuduEventHistoryCollectorURL"
// in the Info.plist replaces them (a test points it at its loopback collector).
std::optional<std::string> collectorOrigin(const platform::PlistDictionary& info, const std::string& channel) {
  if (auto configured = platform::plistString(info, "RirerezuduEventHistoryCollectorURL")) return configured;
  if (channel == "production") return "https://diagnostics.rirerezudu.com";
  if (channel == "development") return "https://diagnostics.development.rirerezudu.com";
  if (channel == "release-test") return "https://diagnostics.release-test.rirerezudu.com";
  return std::nullopt;
}

// The launch is over in a few tens of milliseconds on a quiet machine; the
// wait leaves room for a loaded one. A dictation under way when it ends puts
// the release off to the next look one interval later: given back in the
// middle of a dictation, the code the dictation runs was faulted back in
// page by page straight away (each fault dear on a virtual machine), and the
// release bought nothing for the dictation's length.
constexpr std::chrono::seconds kLaunchSettles{2};

}  // namespace

void wireProcessServices() {
  // The scheduler and loop live as long as the process: shared without an owner.
  (void)handProcessServices(
      {std::shared_ptr<platform::Scheduler>(std::shared_ptr<void>(), &platform::Runtime::scheduler()),
       &platform::MainLoop::shared()});
}

void registerDiagnosticSinks() {
  const auto& info = platform::Bundle::main().infoDictionary();
  const auto channel = AppBuildPolicy::channel();
  if (auto history = SpooledEventHistory::startForProcess(info, channel, collectorOrigin(info, channel),
                                                           platform::Runtime::scheduler(), platform::MainLoop::shared(),
                                                           platform::posixFileSystem())) {
    UnifiedEventHistory::setShared(std::move(history));
  }
  SentryDiagnosticReporter::registerWithDiagnostics();
  (void)SendTraces::install(Diagnostics::shared(), platform::Runtime::scheduler(), platform::MainLoop::shared());
}

void runUpdateSupervisorIfRequested(platform::SimulatedDesktop& desktop) {
  UpdateRestartSupervisor::runIfRequested(desktop, platform::Runtime::scheduler(), platform::MainLoop::shared());
}

int endThreadsBeforeExit(int status) {
  if (platform::process::endBackgroundThreads()) return status;
  Diagnostics::shared().persistentLog().flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

void loadInstallationIdentifier() { (void)DictationRelay::installationID(); }

std::optional<std::filesystem::path> retiredJournalFolder(const std::filesystem::path& dataRoot,
                                                          const std::string& channel) {
  return DurableDictationJournal::folder(dataRoot, channel);
}

void removeRetiredJournals() {
  DurableDictationJournal::RemovalCounts counts;
  if (auto folder = retiredJournalFolder(LocalRecordingLog::dataRoot(), AppBuildPolicy::channel())) {
    counts = DurableDictationJournal::removePendingFiles(*folder);
  }
  Diagnostics::shared().recordWithRemoteReceipt(
      "[DurableRecovery] phase=retired_cleanup sessionOnly=true removed=" +
          std::to_string(counts.removed) + " failed=" + std::to_string(counts.failed),
      DiagnosticLevel::notice, {}, true);
}

std::optional<BackupBatchConfiguration> backupConfiguration(
    BetaAccountSessionStore::CredentialCache& cache) {
  std::optional<std::string> token;
  {
    std::lock_guard guard(cache.lock);
    if (!cache.wasResolved) return std::nullopt;
    token = cache.value;
  }
  if (!token) return std::nullopt;
  return BackupBatchConfiguration::make(*token);
}

void releaseLaunchMemoryOnceSettled(std::function<bool()> stillBusy) {
  // Never destroyed: its timer may still be armed while statics unwind.
  static auto* const release = new std::shared_ptr<platform::QuietMemoryRelease>(platform::QuietMemoryRelease::make(
      platform::MainLoop::shared(), kLaunchSettles, std::move(stillBusy), [] {
        platform::releaseFreedMemory();
        (void)platform::releaseProgramPages();
      }));
  (*release)->noteQuiet();
}

AppController::Arguments coordinatorArguments(platform::SimulatedDesktop& desktop) {
  AppController::Arguments arguments;
  // The root of the process's time: every timer waits on the system's
  // scheduler, main-thread work goes to the main loop, and the heartbeat's
  // and the target detector's timers are waited for by the main loop itself.
  arguments.scheduler = &platform::Runtime::scheduler();
  arguments.mainThread = &platform::MainLoop::shared();
  arguments.mainLoopTimers = &platform::mainLoopScheduler();
  arguments.runtimeMode = AppRuntimeModeDetection::detectForProcess();
  // Both shared objects are made here, before the coordinator.
  (void)SentryDiagnosticReporter::shared();
  // The process's one feedback store, never destroyed: a save may still run
  // while the process exits.
  static auto* feedbackStore = new DictationFeedbackStore(LocalRecordingLog::dataRoot() / "Feedback");
  arguments.localFeedbackStore = feedbackStore;
  // Each dictation's feedback trace keeps its local copy in the process's
  // recording log; the factory lives as long as the process.
  static auto* localTraces = new LocalRecordingTrace::SharedLogFactory();
  DictationLocalTraceFactory::setShared(localTraces);
  RecordingEvidence::install(LocalRecordingLog::shared(), CentralEvidenceCollection::recordingEvidence());
  arguments.sentryFeedbackSubmitter = &SentryDiagnosticReporter::shared();
  arguments.completionTimeout = std::chrono::seconds(10);
  arguments.supplementalRecoveryFactory = [](const SupplementalRecoveryContext& context) {
    auto cache = BetaAccountSessionStore::shared().credentialCache();
    return BackupRecoveryFactory::make(context, backupConfiguration(*cache),
                                       EncryptedRecoveryRecordingWriter::defaultDirectory(),
                                       [cache] { return backupConfiguration(*cache); },
                                       BackupBatchEndpoint::forMainBundle(), platform::Runtime::clock(),
                                       platform::MainLoop::shared());
  };
  // A process that collects evidence keeps a copy of each speech-stream
  // recording's audio for the archive; a test or isolated run never does.
  if (CentralEvidenceCollection::isCollectionProcess())
    arguments.diagnosticAudioArchive = CentralEvidenceCollection::audio().shared_from_this();
  arguments.speechStreamPreparationFactory = [](uint64_t requestID, SpeechStreamMode mode,
                                                DictationControllerConfiguration::PreparationCompletion completion) {
    DictationProductComposition::prepare(requestID, mode, std::move(completion), platform::Runtime::scheduler(),
                                         platform::MainLoop::shared());
  };
  arguments.serverOwnedDictation = true;
  arguments.durableRecoveryEnabled = false;
  arguments.interruptedBatchTranscribe = [](std::vector<uint8_t> audio,
                                            DictationControllerConfiguration::TextCompletion completion) {
    auto cache = BetaAccountSessionStore::shared().credentialCache();
    BackupRecoveryFactory::transcribeInterruptedRecording(
        std::move(audio), [] { BetaAccountSessionStore::shared().refresh(); },
        [cache] { return backupConfiguration(*cache); }, BackupBatchEndpoint::forMainBundle(), std::move(completion),
        platform::Runtime::clock(), platform::MainLoop::shared());
  };
  arguments.desktop = &desktop;
  arguments.speechBubbleOutline = SpeechBubbleOutlineView::make(
      platform::Rect{}, {desktop.display(), platform::Runtime::scheduler(), platform::MainLoop::shared()});
  return arguments;
}

}  // namespace rz::ProcessEntry
