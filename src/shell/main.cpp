// Process entry of the dictation helper. Decides what this process is (a
// misconfigured task-test build, the update restart supervisor, or the helper
// application), prepares the few process-wide facts that must exist first,
// removes retired recovery journals, builds the application coordinator and
// hands control to the application's run loop. Launch and termination happen
// in the coordinator's delegate callbacks.

#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "foundation/NativeErrorEvidence.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "services/TaskTestBootstrap.h"
#include "platform/scenario.h"
#include "platform/settings_store.h"
#include "shell/AppController.h"
#include "shell/ProcessEntry.h"
#include "shell/WorkUnderWay.h"

namespace {

constexpr int kExitTaskTestRefused = 78;
// EX_CONFIG, as for the task-test refusal: the helper was started with a
// world it cannot take.
constexpr int kExitScenarioRefused = 78;

// Unbuffered, so the line is out before the process exits.
void writeStandardError(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace rz;
#if defined(__GLIBC__)
  // The link's reader, writer, log and pool threads each free what another
  // allocated. With a pool per thread (or four) the objects that live on
  // pin pages in every pool a burst happened to reach, and resident memory
  // crept up by a megabyte or more over a long stream of lines even after
  // the link gave its freed memory back; two pools keep that to a few
  // hundred kilobytes. One pool made the whole link a third slower (every
  // thread waiting on its lock).
  mallopt(M_ARENA_MAX, 2);
#endif
  platform::process::setArguments(argc, argv);
  platform::Bundle::setExecutablePath(argc > 0 ? argv[0] : "");
  platform::MainLoop::shared().bindToCurrentThread();
  ProcessEntry::wireProcessServices();

  // A task-test build must never fall back to the user's own stores.
  const auto identifier = platform::Bundle::main().identifier();
  if (identifier && *identifier == TaskTestRuntime::kBundleIdentifier &&
      !TaskTestRuntime::directory()) {
    return kExitTaskTestRefused;
  }
  // The log's pool starts with the sinks below: whichever way main returns
  // from here (a refusal included), its threads end before statics such as
  // the log go.
  ProcessEntry::registerDiagnosticSinks();
  try {
    TaskTestBootstrap::prepare();
  } catch (const std::exception&) {
    // The record may hold a credential: nothing of it is echoed.
    writeStandardError("[TaskTestBootstrap] result=invalid\n");
    return ProcessEntry::endThreadsBeforeExit(kExitTaskTestRefused);
  }

  // The one desktop of the process, taken whole from the scenario file or
  // not at all: nothing of the helper has started yet. Never destroyed (held
  // by a static, so still reachable at exit): timers and pool threads may
  // still reach it while statics unwind.
  static auto* const desktop =
      new platform::SimulatedDesktop(platform::SimulatedDesktop::Options{.processWide = true});
  if (auto refusal = platform::scenario::loadForProcess(*desktop)) {
    writeStandardError("[SimulatedPlatform] scenario=refused file=" + refusal->file + " place=" +
                       refusal->place + " reason=" + refusal->reason + "\n");
    return ProcessEntry::endThreadsBeforeExit(kExitScenarioRefused);
  }
  // Ends the process itself when the command line asks for the supervisor,
  // which sees the same simulated desktop (its applications and screens).
  ProcessEntry::runUpdateSupervisorIfRequested(*desktop);
  DiagnosticTimeline::setAudioHardware(&desktop->audioHardware());

  // Settings changed in quick succession (a dictation's start writes two or
  // three) reach the disk as one flushed write; the clean end writes what
  // is still held.
  platform::UserDefaults::standard().setWritesCoalesced(std::chrono::seconds(1));
  ProcessEntry::loadInstallationIdentifier();
  auto& application = platform::Application::shared();
  ProcessEntry::removeRetiredJournals();

  // The coordinator lives as long as the process (the application's delegate).
  auto arguments = ProcessEntry::coordinatorArguments(*desktop);
  static std::shared_ptr<AppController> delegate = AppController::make(std::move(arguments));
  application.setDelegate(delegate.get());
  desktop->timeline().start();
  ProcessEntry::releaseLaunchMemoryOnceSettled([] { return delegate->workUnderWay().isBusyForUpdate(); });
  application.run();
  // The threads end while the desktop and the application above still live
  // (work queued at the end may reach them).
  return ProcessEntry::endThreadsBeforeExit(0);
}
