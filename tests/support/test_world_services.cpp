// Every test program that links the product hands its process-wide services
// the system's scheduler and the main loop before the first test, as the
// process entry does; a test that wants virtual time for them says so
// (support/handed_time.h).
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "foundation/HandedServices.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "shell/ProcessServicesHandOff.h"

namespace {

class SystemTimeForServices final : public testing::Environment {
 public:
  void SetUp() override {
    // The system scheduler lives as long as the process: shared without an owner.
    handBack_ = rz::handProcessServices(
        {std::shared_ptr<rz::platform::Scheduler>(std::shared_ptr<void>(), &rz::platform::systemScheduler()),
         &rz::platform::MainLoop::shared()});
  }
  void TearDown() override {
    if (handBack_) handBack_();
  }

 private:
  std::function<void()> handBack_;
};

[[maybe_unused]] testing::Environment* const registered = testing::AddGlobalTestEnvironment(new SystemTimeForServices);

}  // namespace
