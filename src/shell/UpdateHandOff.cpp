#include "shell/UpdateHandOff.h"

#include <memory>
#include <utility>

#include "bridge/WebInterfaceNativeMessage.h"
#include "services/AppUpdateAdmission.h"

namespace rz {

void UpdateHandOff::connect(std::function<bool()> isBusy, Publish publish) {
  auto shared = std::make_shared<Publish>(std::move(publish));
  admission_.isBusy = std::move(isBusy);
  admission_.restart = [shared] { (*shared)(WebInterfaceNativeMessage::makeUpdateRestartRequested()); };
  AppUpdateAdmission* admission = &admission_;
  admission_.showRequiredUpdate = [shared, admission] {
    // While the start-up check is still out, the page shows its progress
    // instead of claiming an update is required.
    auto message = (!admission->startupCheckPending || admission->requiresUpdate)
                       ? WebInterfaceNativeMessage::makeUpdateRequired()
                       : WebInterfaceNativeMessage::makeUpdateProgressRequested();
    (*shared)(std::move(message));
  };
}

void UpdateHandOff::reevaluate() { admission_.reevaluate(); }

}  // namespace rz
