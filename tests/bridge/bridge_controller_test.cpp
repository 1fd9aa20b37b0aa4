// The bridge controller over an in-process link: routing to the sessions,
// pushed states, the onboarding messages and the end of the link.
#include "bridge/ElectronHelperBridgeController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "bridge/parent_link_support.h"
#include "platform/application.h"

namespace rz {
namespace {

using nlohmann::json;

// Runs a real controller in the test process, with its transport on in-process pipes. Tests push
// messages through the publish methods or feed request lines into the transport, then collect what
// came out as JSON through read(). SetUp takes the startup output first, so each test sees only
// what it caused itself. The refresh handlers do no work beyond noting their surface in
// refreshed_, which shows which session a request reached.
class BridgeController : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = ElectronHelperBridgeController::make(
        WebInterfaceStateSource{},
        [this](WebInterfaceSurface surface) {
          WebInterfaceActionHandlers handlers;
          handlers.refresh = [this, surface] { refreshed_.push_back(surface); };
          return handlers;
        },
        platform::systemClock(), pipes_.makeTransport());
    controller_->start(false);
    // at(0) throws when nothing was sent, so a silent start fails here and not later in a test
    // body.
    ready_ = read().at(0);
  }

  // Work run by the main loop can send more output, so the transport is drained again after the
  // loop goes idle and before the pipe is read.
  std::vector<json> read() {
    controller_->transport().drainForTesting();
    platform::MainLoop::shared().runUntilIdle();
    controller_->transport().drainForTesting();
    return pipes_.readObjects();
  }

  // (surface, native message type) of each object.
  static std::vector<std::pair<std::string, std::string>> routes(const std::vector<json>& objects) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& object : objects) {
      EXPECT_EQ(object.value("type", ""), "nativeMessage");
      result.emplace_back(object.value("surface", ""), object["message"].value("type", ""));
    }
    return result;
  }

  // Declared before controller_, so the pipes are destroyed after the fixture lets go of the
  // controller that uses them.
  test::LinkPipes pipes_;
  std::shared_ptr<ElectronHelperBridgeController> controller_;
  std::vector<WebInterfaceSurface> refreshed_;
  json ready_;
};

TEST_F(BridgeController, EveryRefreshSendsOneStatePerSurface) {
  EXPECT_EQ(ready_.value("type", ""), "helperReady");
  // The fallback is the opposite of the expected value, so a missing field fails too.
  EXPECT_EQ(ready_.value("audioRecoveryReady", true), false);
  controller_->refreshAll("electronHelperStarted");
  // An identical second refresh must not be merged with the first: two calls for two surfaces give
  // four states.
  controller_->refreshAll("electronHelperStarted");
  const auto objects = read();
  auto seen = routes(objects);
  // Sorting drops the order between surfaces from the check but keeps duplicates, so the count
  // still matters.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"onboarding", "state"},
                                                                    {"onboarding", "state"},
                                                                    {"settings", "state"},
                                                                    {"settings", "state"}}));
  for (const auto& object : objects) {
    EXPECT_EQ(object["message"]["state"].value("surface", ""), object.value("surface", ""));
    EXPECT_EQ(object.value("protocolVersion", 0), 1);
    EXPECT_EQ(object.value("bridgeVersion", 0), 46);
  }
}

TEST_F(BridgeController, ASurfaceRequestReachesOnlyItsSessionAndIsAnsweredThere) {
  controller_->transport().consume(test::requestLine("settings", test::envelope("refresh", "s-1")) + "\n");
  const auto objects = read();
  // Exactly one object also shows that the onboarding session stayed silent.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].value("surface", ""), "settings");
  EXPECT_EQ(objects[0]["message"].value("type", ""), "actionResult");
  EXPECT_EQ(objects[0]["message"].value("requestID", ""), "s-1");
  EXPECT_EQ(refreshed_, std::vector<WebInterfaceSurface>{WebInterfaceSurface::settings});
}

TEST_F(BridgeController, MicrophoneLevelsAreClampedAndGoToOnboardingOnly) {
  // Out-of-range levels go to the nearer end: -0.5 becomes 0 and 1.7 becomes 1. NaN has its own
  // case because every ordering comparison with it is false, so a plain clamp would let it
  // through.
  const std::pair<double, double> cases[] = {
      {-0.5, 0}, {1.7, 1}, {std::numeric_limits<double>::quiet_NaN(), 0}, {0.25, 0.25}};
  for (const auto& [given, sent] : cases) controller_->publishMicrophoneLevel(given);
  const auto objects = read();
  ASSERT_EQ(objects.size(), std::size(cases));
  for (std::size_t i = 0; i < objects.size(); ++i) {
    EXPECT_EQ(objects[i].value("surface", ""), "onboarding");
    EXPECT_EQ(objects[i]["message"].value("type", ""), "microphoneLevel");
    // Objects are matched to cases by index, so levels must arrive in the order published. The
    // fallback -1.0 lies outside the range and matches no case.
    EXPECT_DOUBLE_EQ(objects[i]["message"].value("level", -1.0), cases[i].second);
  }
}

TEST_F(BridgeController, OnboardingMessagesCarryTheirValuesAndOnlyApprovedFailureTexts) {
  controller_->publishOnboardingSpeechReady("attempt-1");
  controller_->publishOnboardingTranscript("hello there", true);
  controller_->publishOnboardingSpeechFailure("The microphone test is already running.");
  // This text is not an approved one, so the page must get the general sentence checked below,
  // without the address.
  controller_->publishOnboardingSpeechFailure("socket closed by peer 10.0.0.1");
  controller_->publishOnboardingPracticeSucceeded(OnboardingPracticeExercise::whisper);
  const auto objects = read();
  ASSERT_EQ(objects.size(), 5u);
  for (const auto& object : objects) EXPECT_EQ(object.value("surface", ""), "onboarding");
  EXPECT_EQ(objects[0]["message"].value("requestID", ""), "attempt-1");
  EXPECT_EQ(objects[1]["message"].value("text", ""), "hello there");
  EXPECT_EQ(objects[1]["message"].value("isFinal", false), true);
  EXPECT_EQ(objects[2]["message"].value("message", ""), "The microphone test is already running.");
  EXPECT_EQ(objects[3]["message"].value("message", ""), "Something went wrong with dictation. Please try again.");
  EXPECT_EQ(objects[4]["message"].value("exercise", ""), "whisper");
}

TEST_F(BridgeController, PublishGoesStraightToTheNamedSurface) {
  controller_->publish(WebInterfaceNativeMessage::makeUpdateRequired(), WebInterfaceSurface::settings);
  const auto objects = read();
  ASSERT_EQ(routes(objects), (std::vector<std::pair<std::string, std::string>>{{"settings", "updateRequired"}}));
}

TEST_F(BridgeController, TheEndOfInputLogsTheClosedPipeAndTerminates) {
  // Empty input is how the transport is told that the parent closed its end.
  controller_->transport().consume("");
  // The objects are ignored; the call is made to run the main loop, so queued work is done before
  // the checks.
  read();
  EXPECT_EQ(test::loggedWithPrefix("[ElectronHelperIPC] parentPipe="),
            (std::vector<std::string>{"[ElectronHelperIPC] parentPipe=closed action=terminate"}));
  EXPECT_TRUE(platform::Application::shared().isTerminating());
}

}  // namespace
}  // namespace rz
