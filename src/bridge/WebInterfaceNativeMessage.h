#pragma once
// Everything the helper tells a web page: one native message, which the
// parent link wraps with its target surface in a "nativeMessage" object.
// Native messages are only written, never read.
//
// Thread safety: plain values; any thread. The state is shared, never
// changed once made: answers that carry the same state (most of them) share
// one, and the thread that writes a message frees none of its texts.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "bridge/WebInterface.h"

namespace rz {

struct WebInterfaceNativeMessage {
  // In protocol order; the raw text is the case name.
  enum class Kind {
    state,
    actionResult,
    microphoneLevel,
    onboardingTranscript,
    onboardingSpeechReady,
    onboardingSpeechFailure,
    onboardingPracticeSucceeded,
    updateRestartRequested,
    updateRequired,
    updateProgressRequested,
  };

  // A message that cannot be written as JSON (a level that is not finite).
  class EncodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  Kind kind = Kind::updateRequired;
  std::shared_ptr<const WebNativeAppState> state;  // state, actionResult
  std::string requestID;                   // actionResult, onboardingSpeechReady
  bool ok = false;                         // actionResult
  std::optional<std::string> message;      // actionResult (failures only), onboardingSpeechFailure
  double level = 0;                        // microphoneLevel
  std::string text;                        // onboardingTranscript
  bool isFinal = false;                    // onboardingTranscript
  OnboardingPracticeExercise exercise = OnboardingPracticeExercise::normal;  // onboardingPracticeSucceeded

  static WebInterfaceNativeMessage makeState(WebNativeAppState state);
  static WebInterfaceNativeMessage makeState(std::shared_ptr<const WebNativeAppState> state);
  static WebInterfaceNativeMessage makeActionResult(std::string requestID, bool ok, std::optional<std::string> message,
                                                    WebNativeAppState state);
  static WebInterfaceNativeMessage makeActionResult(std::string requestID, bool ok, std::optional<std::string> message,
                                                    std::shared_ptr<const WebNativeAppState> state);
  static WebInterfaceNativeMessage makeMicrophoneLevel(double level);
  static WebInterfaceNativeMessage makeOnboardingTranscript(std::string text, bool isFinal);
  static WebInterfaceNativeMessage makeOnboardingSpeechReady(std::string requestID);
  static WebInterfaceNativeMessage makeOnboardingSpeechFailure(std::string message);
  static WebInterfaceNativeMessage makeOnboardingPracticeSucceeded(OnboardingPracticeExercise exercise);
  static WebInterfaceNativeMessage makeUpdateRestartRequested();
  static WebInterfaceNativeMessage makeUpdateRequired();
  static WebInterfaceNativeMessage makeUpdateProgressRequested();

  // Compact JSON text of the message; throws EncodingError (and the JSON
  // writer's own error for text that is not UTF-8).
  std::string json() const;
};
const char* rawText(WebInterfaceNativeMessage::Kind kind);

// The message object: "bridgeVersion" 46, "type" and exactly the case's
// keys. Throws WebInterfaceNativeMessage::EncodingError for a level that is
// not finite.
void to_json(nlohmann::json& json, const WebInterfaceNativeMessage& message);

}  // namespace rz
