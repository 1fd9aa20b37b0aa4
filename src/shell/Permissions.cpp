#include "shell/Permissions.h"

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz {

std::shared_ptr<Permissions> Permissions::make(platform::MicrophoneAuthorizationStatus microphoneStatus,
                                               ProbeWithoutPrompt probe, ProbeResult applyProbe,
                                               OffMainRunner offMain) {
  if (!offMain) {
    offMain = [](std::function<void()> job) {
      platform::BackgroundPool::detach(std::move(job), platform::QualityOfService::utility);
    };
  }
  return std::shared_ptr<Permissions>(
      new Permissions(microphoneStatus, std::move(probe), std::move(applyProbe), std::move(offMain)));
}

void Permissions::observeOnboardingPermissionReadiness(const std::string& reason) {
  RZ_ASSERT_MAIN_THREAD();
  if (accessibilityProbeTask_) return;
  const int64_t probeNumber = ++accessibilityProbeCount_;
  Diagnostics::shared().record("[PermissionProbe] state=scheduled count=" + std::to_string(probeNumber) +
                                   " reason=" + reason,
                               DiagnosticLevel::notice);
  const TaskHandle task;
  accessibilityProbeTask_ = task;
  std::weak_ptr<Permissions> weak = weak_from_this();
  offMain_([weak, task, probe = probeWithoutPrompt_, reason, probeNumber] {
    if (task.isCancelled()) return;
    const auto result = probe();
    platform::MainLoop::shared().post([weak, task, result, reason, probeNumber] {
      auto self = weak.lock();
      if (!self || task.isCancelled()) return;
      self->accessibilityProbeTask_.reset();
      if (self->applyProbe_) self->applyProbe_(result, reason, probeNumber);
    });
  });
}

}  // namespace rz
