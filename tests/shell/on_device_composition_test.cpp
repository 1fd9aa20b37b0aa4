// Every dictation role the coordinator composes asks the desktop's on-device
// analyzer whether it is available and prepares through it: off unless the
// desktop's analyzer is turned on.

#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "providers/AppleSpeechAnalyzer.h"
#include "shell/AppController.h"
#include "platform/clock.h"

namespace rz {
namespace {

// Builds the settings of three dictation roles against one simulated desktop and calls the two
// on-device speech callbacks they carry. The same settings object is asked for availability before
// and after the analyzer is configured, so its callback has to read the desktop's state when
// called, not when built. The prepared object is awaited by running the main loop, which is why
// the loop is first bound to the test's thread.
TEST(OnDeviceCompositionTest, EveryRoleUsesTheDesktopsAnalyzer) {
  platform::MainLoop::shared().bindToCurrentThread();
  platform::SimulatedDesktop desktop;
  AppController::Arguments arguments;
  arguments.scheduler = &platform::Runtime::scheduler();
  arguments.mainThread = &platform::MainLoop::shared();
  arguments.desktop = &desktop;
  const auto start = DevelopmentStreamingBubbleLabConfiguration::startConfiguration();
  for (auto role : {AppController::DictationRole::product, AppController::DictationRole::spokenFeedback,
                    AppController::DictationRole::onboardingVoiceTest}) {
    SCOPED_TRACE(static_cast<int>(role));
    // The desktop is shared by the three passes, so the analyzer turned on for the previous role
    // is reset here; otherwise the first availability check would find it on.
    desktop.onDeviceSpeech().configure({});
    auto settings = AppController::dictationSettings(role, arguments, start);
    ASSERT_TRUE(settings.appleSpeechAvailabilityProvider);
    ASSERT_TRUE(settings.appleSpeechPreparationFactory);
    EXPECT_FALSE(settings.appleSpeechAvailabilityProvider());

    platform::OnDeviceSpeech::Settings on;
    on.transcriberAvailable = true;
    desktop.onDeviceSpeech().configure(on);
    EXPECT_TRUE(settings.appleSpeechAvailabilityProvider());
    std::shared_ptr<void> prepared;
    settings.appleSpeechPreparationFactory(12, [&](std::shared_ptr<void> p, std::exception_ptr) { prepared = p; });
    ASSERT_TRUE(platform::MainLoop::shared().runUntil([&] { return prepared != nullptr; }));
    auto preparation = AppleSpeechAnalyzerPreparation::fromOpaque(prepared);
    ASSERT_TRUE(preparation);
    // The 12 handed to the factory has to come back out of the opaque pointer, which ties this
    // preparation to its request.
    EXPECT_EQ(preparation->preparationID(), 12u);
  }
}

}  // namespace
}  // namespace rz
