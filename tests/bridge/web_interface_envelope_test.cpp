#include "bridge/WebInterfaceEnvelope.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace rz {
namespace {

using nlohmann::json;
using Action = WebInterfaceAction;
using Kind = WebInterfaceBridgeError::Kind;

json envelope(json payload, json version = 46, json type = "action", json requestID = "req-1") {
  return json{{"bridgeVersion", version}, {"type", type}, {"requestID", requestID}, {"payload", payload}};
}

json hotkeys(const char* send = "enter", const char* close = "escape") {
  return json{{"send", send},   {"paste", "space"},          {"undo", "leftArrow"},
              {"redo", "rightArrow"}, {"deleteWord", "backspace"}, {"close", close}};
}

json bubble(const char* provider = "speechStreamTranscribe") {
  DevelopmentStreamingBubbleLabConfiguration configuration;
  auto object = json::parse(configuration.json());
  object["transcriptionProvider"] = provider;
  return object;
}

std::optional<WebInterfaceBridgeError> decodeError(const std::string& data) {
  try {
    WebInterfaceActionEnvelope::decode(data);
  } catch (const WebInterfaceBridgeError& error) {
    return error;
  }
  return std::nullopt;
}

struct DecodeCase {
  const char* name;
  std::string data;
  std::optional<Kind> error;  // none: decodes
};

TEST(WebInterfaceEnvelope, DecodesOrRefusesEachShapeAsTheChecksSay) {
  const std::vector<DecodeCase> cases = {
      {"plain ready", envelope({{"action", "ready"}}).dump(), std::nullopt},
      {"not JSON", "{\"bridgeVersion\":46,", Kind::malformedMessage},
      {"array", "[1,2]", Kind::malformedMessage},
      {"missing payload", json{{"bridgeVersion", 46}, {"type", "action"}, {"requestID", "a"}}.dump(),
       Kind::malformedMessage},
      {"version as text", envelope({{"action", "ready"}}, "46").dump(), Kind::malformedMessage},
      {"version fractional", envelope({{"action", "ready"}}, 46.5).dump(), Kind::malformedMessage},
      {"version null", envelope({{"action", "ready"}}, nullptr).dump(), Kind::malformedMessage},
      {"version beyond 64 bits", R"({"bridgeVersion":18446744073709551615,"type":"action","requestID":"a","payload":{"action":"ready"}})",
       Kind::malformedMessage},
      {"huge number", R"({"bridgeVersion":1e400,"type":"action","requestID":"a","payload":{"action":"ready"}})",
       Kind::malformedMessage},
      {"unknown action", envelope({{"action", "launchMissiles"}}).dump(), Kind::malformedMessage},
      {"action in another case", envelope({{"action", "Ready"}}).dump(), Kind::malformedMessage},
      {"requestID a number", envelope({{"action", "ready"}}, 46, "action", 7).dump(), Kind::malformedMessage},
      {"enabled as text", envelope({{"action", "setProductAnalytics"}, {"enabled", "true"}}).dump(),
       Kind::malformedMessage},
      {"unknown exercise",
       envelope({{"action", "setOnboardingPracticeActive"}, {"enabled", true}, {"exercise", "shout"}}).dump(),
       Kind::malformedMessage},
      {"version 45 checked before the type", envelope({{"action", "ready"}}, 45, "nonsense").dump(),
       Kind::unsupportedVersion},
      {"negative version", envelope({{"action", "ready"}}, -1).dump(), Kind::unsupportedVersion},
      {"type not action", envelope({{"action", "ready"}}, 46, "Action").dump(), Kind::malformedMessage},
      {"request id with a slash", envelope({{"action", "ready"}}, 46, "action", "a/b").dump(),
       Kind::malformedMessage},
      {"analytics without enabled", envelope({{"action", "setProductAnalytics"}}).dump(),
       Kind::missingEnabledValue},
      {"analytics with enabled null", envelope({{"action", "setProductAnalytics"}, {"enabled", nullptr}}).dump(),
       Kind::missingEnabledValue},
      {"ready with enabled false", envelope({{"action", "ready"}, {"enabled", false}}).dump(),
       Kind::unexpectedEnabledValue},
      {"practice without enabled",
       envelope({{"action", "setOnboardingPracticeActive"}, {"exercise", "whisper"}}).dump(),
       Kind::missingEnabledValue},
      {"practice without exercise", envelope({{"action", "setOnboardingPracticeActive"}, {"enabled", true}}).dump(),
       Kind::malformedMessage},
      {"practice complete",
       envelope({{"action", "setOnboardingPracticeActive"}, {"enabled", true}, {"exercise", "whisper"}}).dump(),
       std::nullopt},
      {"refresh with a microphone", envelope({{"action", "refresh"}, {"microphoneUID", "x"}}).dump(),
       Kind::malformedMessage},
      {"microphone empty uid", envelope({{"action", "setMicrophoneInput"}, {"microphoneUID", ""}}).dump(),
       std::nullopt},
      {"microphone without uid", envelope({{"action", "setMicrophoneInput"}}).dump(), Kind::malformedMessage},
      {"microphone uid with a control character",
       envelope({{"action", "setMicrophoneInput"}, {"microphoneUID", "mic\x01"}}).dump(), Kind::malformedMessage},
      {"microphone uid over 1024 bytes",
       envelope({{"action", "setMicrophoneInput"}, {"microphoneUID", std::string(1025, 'a')}}).dump(),
       Kind::malformedMessage},
      {"hotkeys sharing enter", envelope({{"action", "setActionHotkeys"}, {"actionHotkeys", hotkeys("enter", "enter")}}).dump(),
       Kind::malformedMessage},
      {"hotkeys two off", envelope({{"action", "setActionHotkeys"}, {"actionHotkeys", hotkeys("off", "off")}}).dump(),
       std::nullopt},
      {"hotkeys on another action", envelope({{"action", "ready"}, {"actionHotkeys", hotkeys()}}).dump(),
       Kind::malformedMessage},
      {"hotkeys missing a key", envelope({{"action", "setActionHotkeys"}, {"actionHotkeys", {{"send", "enter"}}}}).dump(),
       Kind::malformedMessage},
      {"bubble configuration accepted",
       envelope({{"action", "setDevelopmentBubbleLabConfiguration"}, {"developmentBubbleLabConfiguration", bubble()}})
           .dump(),
       std::nullopt},
      {"bubble configuration of another provider",
       envelope({{"action", "setDevelopmentBubbleLabConfiguration"},
                 {"developmentBubbleLabConfiguration", bubble("appleSpeechAnalyzer")}})
           .dump(),
       Kind::malformedMessage},
      {"bubble configuration invalid",
       envelope({{"action", "setDevelopmentBubbleLabConfiguration"},
                 {"developmentBubbleLabConfiguration", [] {
                    auto object = bubble();
                    object["transcriptFontSize"] = 30;
                    return object;
                  }()}})
           .dump(),
       Kind::malformedMessage},
      {"bubble configuration missing", envelope({{"action", "setDevelopmentBubbleLabConfiguration"}}).dump(),
       Kind::malformedMessage},
      {"extra keys ignored",
       [] {
         auto object = envelope({{"action", "ready"}, {"surprise", 1}});
         object["extra"] = {1, 2};
         return object.dump();
       }(),
       std::nullopt},
      {"null optionals are absent", envelope({{"action", "ready"}, {"exercise", nullptr}, {"microphoneUID", nullptr}}).dump(),
       std::nullopt},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    auto error = decodeError(entry.data);
    if (!entry.error) {
      EXPECT_FALSE(error.has_value()) << (error ? error->errorDescription() : "");
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->kind(), *entry.error) << error->errorDescription();
    }
  }
}

TEST(WebInterfaceEnvelope, UnsupportedVersionCarriesTheNumber) {
  auto error = decodeError(envelope({{"action", "ready"}}, 45, "other").dump());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, WebInterfaceBridgeError::unsupportedVersion(45));
  EXPECT_EQ(error->errorDescription(), "The interface bridge version 45 is not supported.");
}

TEST(WebInterfaceEnvelope, DecodedFieldsAndRoundTrip) {
  auto decoded = WebInterfaceActionEnvelope::decode(
      envelope({{"action", "setOnboardingPracticeActive"}, {"enabled", false}, {"exercise", "whisper"}}, 46, "action",
               "Ünïcødé_1.2-3")
          .dump());
  EXPECT_EQ(decoded.requestID, "Ünïcødé_1.2-3");
  EXPECT_EQ(decoded.payload.action, Action::setOnboardingPracticeActive);
  EXPECT_EQ(decoded.payload.enabled, false);
  EXPECT_EQ(decoded.payload.exercise, OnboardingPracticeExercise::whisper);
  EXPECT_EQ(WebInterfaceActionEnvelope::decode(decoded.json()), decoded);
  EXPECT_FALSE(json::parse(decoded.json())["payload"].contains("microphoneUID"));
}

TEST(WebInterfaceEnvelope, ErrorTexts) {
  EXPECT_EQ(WebInterfaceBridgeError::actionNotAllowed(Action::signOut, WebInterfaceSurface::onboarding)
                .errorDescription(),
            "The action signOut is not allowed from onboarding.");
  EXPECT_EQ(WebInterfaceBridgeError::unavailableAction(Action::checkForUpdates).errorDescription(),
            "The native action checkForUpdates is unavailable.");
  EXPECT_EQ(WebInterfaceBridgeError::malformedMessage().errorDescription(), "The interface sent an invalid request.");
  EXPECT_EQ(WebInterfaceBridgeError::missingEnabledValue().errorDescription(),
            "The settings request is missing its enabled value.");
  EXPECT_EQ(WebInterfaceBridgeError::unexpectedEnabledValue().errorDescription(),
            "This interface action does not accept an enabled value.");
  EXPECT_NE(WebInterfaceBridgeError::unsupportedVersion(45), WebInterfaceBridgeError::unsupportedVersion(47));
}

TEST(WebInterfaceRequestIDPolicy, BoundsAndCharacters) {
  struct Case {
    std::string id;
    bool allowed;
  };
  std::string twoByteLetters64, twoByteLetters65;
  for (int i = 0; i < 64; ++i) twoByteLetters64 += "é";
  twoByteLetters65 = twoByteLetters64 + "é";
  const std::vector<Case> cases = {
      {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false},
      {twoByteLetters64, true},      {twoByteLetters65, false},      {"a b", false},
      {"a/b", false},                {"a:b", false},                 {"Ab_9.x-Z", true},
      {"日本語٣", true},             {"e\xCC\x81", true},            {"\xFF\xFE", false},
      {"emoji😀", false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(WebInterfaceRequestIDPolicy::allows(entry.id), entry.allowed) << entry.id;
  }
}

TEST(WebInterfaceBridgePolicy, AllowListsPerSurface) {
  // action: onboarding, settings
  const std::map<Action, std::pair<bool, bool>> expected = {
      {Action::ready, {true, true}},
      {Action::refresh, {true, true}},
      {Action::requestAccessibility, {true, true}},
      {Action::openAccessibilitySettings, {true, true}},
      {Action::requestMicrophone, {true, true}},
      {Action::restartDevelopmentApp, {false, true}},
      {Action::revealPermissionApp, {true, true}},
      {Action::startOnboardingSpeechTest, {true, false}},
      {Action::stopOnboardingSpeechTest, {true, false}},
      {Action::openSoundInputSettings, {true, false}},
      {Action::setOnboardingPracticeActive, {true, false}},
      {Action::signInWithGoogle, {true, true}},
      {Action::signOut, {false, true}},
      {Action::setLaunchAtLogin, {false, true}},
      {Action::setMicrophoneInput, {false, true}},
      {Action::setActionHotkeys, {false, true}},
      {Action::setProductAnalytics, {false, true}},
      {Action::setDevelopmentBubbleLabConfiguration, {false, true}},
      {Action::startDevelopmentBubbleLabScriptedPreview, {false, true}},
      {Action::stopDevelopmentBubbleLabScriptedPreview, {false, true}},
      {Action::openPrivacy, {false, true}},
      {Action::openSupport, {false, true}},
      {Action::openAbout, {false, true}},
      {Action::checkForUpdates, {false, true}},
      {Action::updateAvailable, {false, true}},
      {Action::updateCheckFinished, {false, true}},
      {Action::updateHandoffFailed, {false, true}},
      {Action::updateDownloaded, {false, true}},
      {Action::requestUpdateRestart, {false, true}},
      {Action::completeOnboarding, {true, false}},
  };
  ASSERT_EQ(expected.size(), kWebInterfaceActionCount);
  int both = 0, onboardingOnly = 0, settingsOnly = 0;
  for (auto action : allWebInterfaceActions()) {
    const auto [onboarding, settings] = expected.at(action);
    EXPECT_EQ(WebInterfaceBridgePolicy::allows(action, WebInterfaceSurface::onboarding), onboarding) << rawText(action);
    EXPECT_EQ(WebInterfaceBridgePolicy::allows(action, WebInterfaceSurface::settings), settings) << rawText(action);
    both += onboarding && settings;
    onboardingOnly += onboarding && !settings;
    settingsOnly += settings && !onboarding;
    EXPECT_EQ(webInterfaceActionFromText(rawText(action)), action);
  }
  EXPECT_EQ(both, 7);
  EXPECT_EQ(onboardingOnly, 5);
  EXPECT_EQ(settingsOnly, 18);
}

}  // namespace
}  // namespace rz
