#pragma once
// The parent app's link as the helper answers it: the bridge to the parent
// app (made once, when the launch starts the link), what each of its web
// surfaces is built from, what each surface may ask, and the state push
// every change of what they show ends with.
//
// What a surface reads and asks for lives in the coordinator's components;
// the link reaches them through the references it is built with (the
// coordinator owns them, and this link, which it destroys before them). The
// link owns the bridge and whether it still answers: once termination has
// put things back (`close`), an action that arrives finds nothing to act on,
// since its prompts, alerts and tasks would outlive the process's clean-up.
//
// Threads: main thread only. The state source and the handlers it makes hold
// the link weakly: once it is gone, states answer their fallbacks and
// handlers do nothing.

#include <memory>
#include <string>

#include "bridge/WebInterface.h"

namespace rz::platform {
class Scheduler;
class TaskRunner;
}  // namespace rz::platform

namespace rz {

class AccountSignIn;
class BackgroundServices;
class ContextObservation;
class DictationController;
class ElectronHelperBridgeController;
class MicrophoneCatalogue;
class Onboarding;
class OutputVolumeRecovery;
class Permissions;
class TrackpadActivation;
class UpdateHandOff;
class UserNoticeController;
class WorkUnderWay;

class ParentAppLink final : public std::enable_shared_from_this<ParentAppLink> {
 public:
  // The components the surfaces read and ask; all outlive the link.
  struct Surroundings {
    Permissions& permissions;
    MicrophoneCatalogue& microphones;
    AccountSignIn& account;
    Onboarding& onboarding;
    BackgroundServices& services;
    TrackpadActivation& trackpad;
    UserNoticeController& notices;
    // The action hotkeys a settings change reaches.
    ContextObservation& context;
    DictationController& dictation;
    UpdateHandOff& updateHandOff;
    WorkUnderWay& workUnderWay;
    OutputVolumeRecovery& outputVolume;
    platform::Scheduler& scheduler;
    platform::TaskRunner& mainThread;
  };

  static std::shared_ptr<ParentAppLink> make(Surroundings surroundings);
  ParentAppLink(const ParentAppLink&) = delete;
  ParentAppLink& operator=(const ParentAppLink&) = delete;

  // Connects the update hand-off to the settings surface, makes the bridge
  // over the transport that `secret` opens, starts it, reports the helper
  // ready and pushes every surface's state. Once only: a started link
  // stays as it is.
  void start(const std::string& secret);
  // None until the link has started.
  const std::shared_ptr<ElectronHelperBridgeController>& bridge() const { return bridge_; }

  WebInterfaceStateSource stateSource();
  WebInterfaceActionHandlers handlers(WebInterfaceSurface surface);
  // Every path that changes what a surface shows ends here: the update
  // admission re-evaluates, then every open surface gets a fresh state.
  void refresh(const std::string& reason);

  // Termination: actions are refused from here on and the link's input is
  // detached.
  void close();

 private:
  explicit ParentAppLink(Surroundings surroundings);

  const Surroundings surroundings_;
  std::shared_ptr<ElectronHelperBridgeController> bridge_;
  bool answering_ = true;
};

}  // namespace rz
