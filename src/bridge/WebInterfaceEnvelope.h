#pragma once
// One action request from a web page, and everything needed to accept or
// refuse it before any work is done: strict decoding, the request id rule and
// the per-surface allow lists.
//
// Thread safety: pure; any thread.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/WebInterface.h"

namespace rz {

struct WebInterfaceActionPayload {
  WebInterfaceAction action = WebInterfaceAction::ready;
  std::optional<bool> enabled;
  std::optional<OnboardingPracticeExercise> exercise;
  std::optional<std::string> microphoneUID;
  std::optional<ActionHotkeys> actionHotkeys;
  std::optional<DevelopmentStreamingBubbleLabConfiguration> developmentBubbleLabConfiguration;
  bool operator==(const WebInterfaceActionPayload&) const = default;
};

struct WebInterfaceActionEnvelope {
  int64_t bridgeVersion = kWebBridgeVersion;
  std::string type = "action";
  std::string requestID;
  WebInterfaceActionPayload payload;
  bool operator==(const WebInterfaceActionEnvelope&) const = default;

  // Decodes the bytes of one JSON object and runs every check, in order; the
  // first failing check decides. Throws WebInterfaceBridgeError only.
  static WebInterfaceActionEnvelope decode(std::string_view data);
  // The same for a value already read (a discarded value is malformed).
  static WebInterfaceActionEnvelope decodeValue(const nlohmann::json& root);
  // The envelope as a JSON object, absent optional fields left out.
  std::string json() const;
};

struct WebInterfaceRequestIDPolicy {
  // 1 to 128 UTF-8 bytes, each scalar a letter, mark or number (any script)
  // or one of "_", "." and "-".
  static bool allows(std::string_view requestID);
};

struct WebInterfaceBridgePolicy {
  // Whether `surface` may send `action` (ready and refresh everywhere).
  static bool allows(WebInterfaceAction action, WebInterfaceSurface surface);
  // The three sets, for inspection.
  static bool inCommon(WebInterfaceAction action);
  static bool inOnboarding(WebInterfaceAction action);
  static bool inSettings(WebInterfaceAction action);
  // The actions that carry `enabled`.
  static bool carriesEnabled(WebInterfaceAction action);
};

}  // namespace rz
