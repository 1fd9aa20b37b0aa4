// The web-interface sessions of the built helper, driven through the test
// parent: the first states, and one result for every envelope of every
// action on every surface, with only approved texts and the versions on
// every line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "bridge/WebInterfaceEnvelope.h"
#include "support/test_parent.h"

namespace rz {
namespace {

using nlohmann::json;
using test::TestParent;

constexpr const char* kGeneric = "Something went wrong. Please try again.";

// The one payload field each action needs besides its name.
json extraFor(WebInterfaceAction action) {
  using Action = WebInterfaceAction;
  switch (action) {
    case Action::setOnboardingPracticeActive: return {{"enabled", true}, {"exercise", "normal"}};
    case Action::setLaunchAtLogin:
    case Action::setProductAnalytics: return {{"enabled", false}};
    case Action::setMicrophoneInput: return {{"microphoneUID", ""}};
    case Action::setActionHotkeys: return {{"actionHotkeys", json::parse(ActionHotkeys().json())}};
    case Action::setDevelopmentBubbleLabConfiguration:
      return {{"developmentBubbleLabConfiguration", json::parse(DevelopmentStreamingBubbleLabConfiguration().json())}};
    default: return json::object();
  }
}

// Which actions each surface handles, and what a handled action may still
// refuse in a fresh helper (signed out, microphone access granted, nothing
// recording). Nothing: the action succeeds.
std::optional<std::string> expectedRefusal(WebInterfaceAction action, WebInterfaceSurface surface) {
  using Action = WebInterfaceAction;
  if (!WebInterfaceBridgePolicy::allows(action, surface)) return kGeneric;
  const bool onboarding = surface == WebInterfaceSurface::onboarding;
  switch (action) {
    case Action::ready:
    case Action::refresh:
    case Action::requestAccessibility:
    case Action::openAccessibilitySettings:
    case Action::requestMicrophone:
    case Action::revealPermissionApp:
    case Action::signInWithGoogle:
    case Action::updateCheckFinished:
    case Action::updateHandoffFailed:
    case Action::updateAvailable:
    case Action::updateDownloaded:
    case Action::requestUpdateRestart: return std::nullopt;
    case Action::startOnboardingSpeechTest:
      if (!onboarding) return kGeneric;
      return std::string("Please sign in to Rirerezudu and try again.");
    case Action::stopOnboardingSpeechTest:
    case Action::openSoundInputSettings:
    case Action::setOnboardingPracticeActive:
    case Action::completeOnboarding: return onboarding ? std::nullopt : std::optional<std::string>(kGeneric);
    case Action::signOut:
    case Action::setMicrophoneInput:
    case Action::setActionHotkeys:
    case Action::setProductAnalytics: return onboarding ? std::optional<std::string>(kGeneric) : std::nullopt;
    default: return kGeneric;
  }
}

// States, the history's availability, and what the update actions make the
// helper ask of the settings page (the update is required, then nothing
// records, so the restart is asked for).
bool expectedBesideResults(const json& object) {
  if (TestParent::isNativeMessage(object, "state") || object.value("type", "") == "historyAvailability") return true;
  return object.value("surface", "") == "settings" && (TestParent::isNativeMessage(object, "updateRequired") ||
                                                        TestParent::isNativeMessage(object, "updateRestartRequested"));
}

void expectVersions(const json& object) {
  EXPECT_EQ(object.value("protocolVersion", 0), 1) << object.dump();
  EXPECT_EQ(object.value("bridgeVersion", 0), 46) << object.dump();
  if (object.value("type", "") == "nativeMessage") {
    EXPECT_EQ(object["message"].value("bridgeVersion", 0), 46) << object.dump();
  }
}

TEST(WebSessionProcess, FirstStatesCarryTheirSurface) {
  TestParent parent;
  auto first = parent.nextObject();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value("type", ""), "helperReady");
  expectVersions(*first);
  std::set<std::string> surfaces;
  while (surfaces.size() < 2) {
    auto object = parent.waitFor([](const json& o) { return TestParent::isNativeMessage(o, "state"); });
    ASSERT_TRUE(object);
    expectVersions(*object);
    const auto& state = (*object)["message"]["state"];
    EXPECT_EQ(state["surface"], (*object)["surface"]);
    EXPECT_EQ(state["bridgeVersion"], 46);
    EXPECT_EQ(state["developerControls"], false);
    EXPECT_FALSE(state.contains("developmentBubbleLab"));
    EXPECT_EQ(state["launchAtLogin"]["label"],
              state["surface"] == "onboarding" ? "Available in Settings" : "Managed by Rirerezudu");
    surfaces.insert((*object)["surface"].get<std::string>());
  }
  EXPECT_EQ(surfaces, (std::set<std::string>{"onboarding", "settings"}));
}

TEST(WebSessionProcess, EveryEnvelopeGetsExactlyOneResult) {
  TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }));

  int sequence = 0;
  for (const char* surface : {"onboarding", "settings"}) {
    const auto surfaceValue = *webInterfaceSurfaceFromText(surface);
    for (auto action : allWebInterfaceActions()) {
      const std::string id = "req-" + std::to_string(++sequence);
      parent.sendRequest(surface, TestParent::actionEnvelope(rawText(action), id, extraFor(action)));
    }
    // Read the answers in order; nothing but results and states may come.
    sequence -= static_cast<int>(kWebInterfaceActionCount);
    for (auto action : allWebInterfaceActions()) {
      SCOPED_TRACE(std::string(surface) + " " + rawText(action));
      const std::string id = "req-" + std::to_string(++sequence);
      std::vector<json> skipped;
      auto result = parent.waitForResult(id, TestParent::kDefaultTimeout, &skipped);
      ASSERT_TRUE(result);
      for (const auto& other : skipped) {
        expectVersions(other);
        EXPECT_TRUE(expectedBesideResults(other)) << other.dump();
      }
      expectVersions(*result);
      EXPECT_EQ((*result)["surface"], surface);
      const auto& message = (*result)["message"];
      const auto refusal = expectedRefusal(action, surfaceValue);
      EXPECT_EQ(message["ok"], !refusal);
      if (!refusal) {
        EXPECT_FALSE(message.contains("message"));
      } else {
        EXPECT_EQ(message["message"], *refusal);
      }
      EXPECT_EQ(message["state"]["surface"], surface);
    }
  }
  // A duplicate answer would show up before the sentinel's result.
  for (const auto& object : parent.objectsBeforeSentinel("sentinel")) {
    EXPECT_TRUE(expectedBesideResults(object)) << object.dump();
  }
}

}  // namespace
}  // namespace rz
