// What the permission component reaches of the coordinator, and the end of
// the process with a status.

#include <cstdio>
#include <unistd.h>

#include "bridge/ElectronHelperBridgeController.h"
#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "platform/bundle.h"
#include "platform/process.h"
#include "shell/AppController.h"
#include "shell/AppControllerHosts.h"
#include "ui/bubble/DevelopmentStreamingBubbleController.h"
#include "ui/controls/BubbleController.h"

namespace rz {

void AppController::terminateWithStatus(int status) {
  // The user still finds their volume and clipboard, and the recording log
  // is on disk, whatever status the parent app is asked to read.
  applicationWillTerminate();
  std::fflush(nullptr);
  ::_exit(status);
}

void AppController::wireShellActions() {
  Permissions::Surroundings surroundings;
  surroundings.accessibility = &desktop_.accessibility();
  surroundings.workspace = &desktop_.workspace();
  surroundings.microphone = &desktop_.microphoneAuthorization();
  surroundings.helperMode = runtimeMode_ == AppRuntimeMode::electronHelper;
  surroundings.processArguments = platform::process::arguments();
  surroundings.mainBundleURL = platform::Bundle::main().bundlePath();
  surroundings.buildChannel = AppBuildPolicy::channel();
  permissions_->attach(std::move(surroundings));
}

}  // namespace rz
