#pragma once
// The process-wide gate that decides when the parent app may restart the
// helper into a downloaded update: only while no dictation work is busy, an
// optional update after the next completed dictation, a required one at the
// first idle moment (announced to the user once).
//
// Threading: main thread only: the one handed by `attach` (the process
// entry's; until one is handed, evaluations wait).
// Evaluations run as main-loop tasks posted after the current work returns, so `reevaluate()` never calls `restart()` inline
// and a burst of calls yields one evaluation. A posted evaluation holds the
// admission weakly and does nothing once it is gone.
//
// The three callbacks keep their inert defaults until the parent-app bridge
// replaces them (helper mode only): `isBusy` answers true, so without a bridge
// no restart is ever committed.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rz {

struct ProcessServices;

class AppUpdateAdmission : public std::enable_shared_from_this<AppUpdateAdmission> {
 public:
  static constexpr const char* kStartupCheckVariable = "RIREREZUDU_STARTUP_UPDATE_CHECK";

  // Created on first use, with `startupCheckPending` from the environment.
  static AppUpdateAdmission& shared();
  static std::shared_ptr<AppUpdateAdmission> sharedPointer();
  // True exactly when `value` is "1".
  static bool startupCheckRequested(const std::optional<std::string>& value);

  // Admissions are always owned by a shared_ptr (evaluations hold them weakly).
  static std::shared_ptr<AppUpdateAdmission> make(bool startupCheckPending);

  // Hands every admission the main thread its evaluations run on; returns
  // what was handed before.
  static ProcessServices attach(ProcessServices services);

  // ---- State (read and written from outside on the main thread).
  bool startupCheckPending = false;
  bool requiresUpdate = false;
  bool restartCommitted = false;
  bool prepared = false;
  bool completedDictationWithPreparedUpdate = false;
  bool requiredNoticeShown = false;
  // True while an evaluation is posted and has not run yet.
  bool evaluationScheduled() const { return evaluation_ != nullptr; }

  std::function<bool()> isBusy = [] { return true; };
  std::function<void()> restart = [] {};
  std::function<void()> showRequiredUpdate = [] {};

  // Schedules at most one evaluation (when something is prepared or required
  // and no restart is committed).
  void reevaluate();
  // A dictation completed: remembers whether an update was prepared, logs it
  // and re-evaluates.
  void dictationCompleted();
  // The parent app could not hand the restart over: forgets the prepared
  // update and the commitment; does not re-evaluate.
  void handoffFailed();

  // ---- What the parent app's update actions do.
  // updateAvailable: the update is required.
  void updateRequired();
  // updateDownloaded / requestUpdateRestart: the update is prepared; logs
  // "waiting" when nothing was prepared or required before.
  void updatePrepared();
  // updateCheckFinished.
  void startupCheckFinished();
  // A dictation started recording: a completion seen before no longer counts.
  void dictationStartedRecording() { completedDictationWithPreparedUpdate = false; }

  explicit AppUpdateAdmission(bool startupCheckPending);

 private:
  void evaluate();
  std::shared_ptr<bool> evaluation_;  // the posted evaluation's cancel flag
};

}  // namespace rz
