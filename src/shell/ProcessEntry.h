#pragma once
// The steps of the process entry between the task-test gate and the run loop:
// the logging call's sinks, the update supervisor, the installation identifier, the retired-journal
// clean-up and the coordinator's arguments.
//
// Threads: main thread, before the run loop starts.

#include <filesystem>
#include <functional>
#include <optional>

#include "recovery/RecoveryStorage.h"
#include "services/BetaAccountSessionStore.h"
#include "shell/AppController.h"

namespace rz::ProcessEntry {

// Hands the process-wide services the system's scheduler and the main loop,
// before anything logs or starts a timer.
void wireProcessServices();

// Registers what the logging call feeds besides the log file: crash
// reporting and the send traces of the shared facade. Before anything logs.
void registerDiagnosticSinks();
// Runs the update restart supervisor and ends the process when the command
// line asks for it; returns at once otherwise.
void runUpdateSupervisorIfRequested(platform::SimulatedDesktop& desktop);
// Loads (or creates and stores) the installation identifier once.
void loadInstallationIdentifier();
// Removes durable journals left by an earlier process from the data root's
// "Recovery-<channel>" folder and logs the counts.
void removeRetiredJournals();
// The recovery folder of a channel; a channel that is not a plain name (a
// separator, "." or "..") gets no folder, so it can never reach outside the
// data root.
std::optional<std::filesystem::path> retiredJournalFolder(const std::filesystem::path& dataRoot,
                                                          const std::string& channel);
// The recovery factory's backup configuration from the account session cache:
// only a resolved cache holding a valid token gives one; the cache is never
// loaded here.
std::optional<BackupBatchConfiguration> backupConfiguration(
    BetaAccountSessionStore::CredentialCache& cache);
// The arguments the entry builds the coordinator with.
AppController::Arguments coordinatorArguments(platform::SimulatedDesktop& desktop);
// Arms the one give-back of the launch's memory, a while after the run loop
// starts: the heap's free pages and the program's read-only pages that only
// the launch used (most of an idle helper's memory otherwise). While
// `stillBusy` answers true (asked on the main thread) the give-back waits.
void releaseLaunchMemoryOnceSettled(std::function<bool()> stillBusy);
// Ends the helper's threads before `main` returns `status`, which it
// answers. A thread still running past the time limit could touch static
// objects while they are destroyed: the process then ends here with
// `status`, the log on disk, without destroying them.
int endThreadsBeforeExit(int status);

}  // namespace rz::ProcessEntry
