#pragma once
// The update hand-off of the parent link: the update admission learns from
// the coordinator whether dictation work is busy, and asks the parent app
// (through the link's publish) to restart into the update or to show the
// required-update notice. Until `connect` runs, the admission keeps its inert
// defaults (always busy, nothing sent), as in standalone mode.
//
// Threads: main thread only, like the admission.

#include <functional>

namespace rz {

class AppUpdateAdmission;
struct WebInterfaceNativeMessage;

class UpdateHandOff {
 public:
  // Sends a message to the parent app's settings surface; does nothing when
  // no link is open.
  using Publish = std::function<void(WebInterfaceNativeMessage message)>;

  explicit UpdateHandOff(AppUpdateAdmission& admission) : admission_(admission) {}
  UpdateHandOff(const UpdateHandOff&) = delete;
  UpdateHandOff& operator=(const UpdateHandOff&) = delete;

  // Installs the admission's three callbacks. `isBusy` must answer true once
  // its owner is gone, so nothing is committed without one.
  void connect(std::function<bool()> isBusy, Publish publish);
  // Work the admission counts as busy started or ended.
  void reevaluate();

 private:
  AppUpdateAdmission& admission_;
};

}  // namespace rz
