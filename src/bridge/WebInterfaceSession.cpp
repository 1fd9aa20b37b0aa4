/*
 * Carries out web page action requests for one surface and answers them with the surface's current
 * state. A request first passes the allow list, then a switch calls the matching handler, and
 * whatever is thrown on the way becomes the text of a failed answer. The state is read only after
 * the handler has returned or failed, so an answer can show what the action changed. Each reading
 * is also compared with the last observed values, which decides what is logged and whether the
 * previous shared state is handed out again.
 */
#include "bridge/WebInterfaceSession.h"

#include <chrono>
#include <cmath>

#include "foundation/DiagnosticRateGate.h"
#include "foundation/Diagnostics.h"
#include "foundation/UserFacingFailure.h"
#include "platform/clock.h"

namespace rz {

namespace {

using Action = WebInterfaceAction;

// Compared with the rounded duration, and inclusive: 99.6 ms rounds to 100 and is logged, 99.4 ms
// rounds to 99 and is not.
constexpr int64_t kSlowSnapshotMilliseconds = 100;

const char* flag(bool value) { return value ? "true" : "false"; }

// Runs a slot that must be filled; an empty one makes the action unavailable.
template <typename Slot, typename... Arguments>
void require(const Slot& slot, Action action, Arguments&&... arguments) {
  if (!slot) throw WebInterfaceBridgeError::unavailableAction(action);
  slot(std::forward<Arguments>(arguments)...);
}

// Returns a reference into the payload's own optional, so it is valid only while the payload
// lives. A missing field raises the same error as an empty slot, so the answer does not tell the
// two apart.
template <typename Value>
const Value& requireField(const std::optional<Value>& field, Action action) {
  if (!field) throw WebInterfaceBridgeError::unavailableAction(action);
  return *field;
}

// The text a failure shows on its log line (and offers to the page).
std::string failureDescription(const std::exception& error) {
  // The two bridge types are tried first because they carry their text in accessors of their own;
  // what() serves every other exception.
  if (const auto* bridge = dynamic_cast<const WebInterfaceBridgeError*>(&error)) return bridge->errorDescription();
  if (const auto* failure = dynamic_cast<const WebInterfaceActionFailure*>(&error)) return failure->message();
  return error.what();
}

}  // namespace

WebInterfaceSession::WebInterfaceSession(WebInterfaceSurface surface, WebInterfaceStateSource stateSource,
                                         WebInterfaceActionHandlers handlers, Publish publish,
                                         const platform::Clock& clock, DiagnosticRateGate& rejections)
    : surface_(surface),
      stateSource_(std::move(stateSource)),
      handlers_(std::move(handlers)),
      publish_(std::move(publish)),
      clock_(clock),
      rejections_(rejections) {}

void WebInterfaceSession::receive(const WebInterfaceActionEnvelope& envelope, bool logged) {
  const Action action = envelope.payload.action;
  const std::string surfaceText = rawText(surface_);
  const std::string name = rawText(action);

  // This check comes before anything else, so a refused action never reaches a handler and leaves
  // no action record.
  if (!WebInterfaceBridgePolicy::allows(action, surface_)) {
    const auto error = WebInterfaceBridgeError::actionNotAllowed(action, surface_);
    // Every refusal is answered; the gate only bounds how many are logged.
    if (rejections_.admit()) {
      Diagnostics::shared().record(
          "[WebInterface] request rejected surface=" + surfaceText + " error=" + error.errorDescription(),
          DiagnosticLevel::error);
    }
    // The log gets the error text itself, while the page gets what the approval step returns for
    // it.
    auto message = UserFacingFailure::approved(error.errorDescription(), UserFacingFailure::general);
    // A refusal carries a state as well: an action result without one cannot be encoded, as
    // to_json throws for it.
    auto state = observedSharedState("rejectedAction");
    publish_(WebInterfaceNativeMessage::makeActionResult(envelope.requestID, false, std::move(message),
                                                         std::move(state)));
    return;
  }

  if (logged && action != Action::refresh) {
    Diagnostics::shared().record("[WebInterface] action surface=" + surfaceText + " name=" + name, DiagnosticLevel::notice);
  }
  // Being set is what marks a failure, not the content: an empty error text still leads to a
  // failed answer.
  std::optional<std::string> failure;
  try {
    perform(envelope.payload, envelope.requestID);
  } catch (const std::exception& error) {
    failure = failureDescription(error);
  } catch (...) {
    // Catches thrown values not derived from std::exception, which would otherwise leave receive
    // without an answer being published.
    failure = "unknown error";
  }

  if (!failure) {
    // Must follow perform, or the answer would show the state from before the action.
    auto state = observedSharedState("action:" + name);
    publish_(WebInterfaceNativeMessage::makeActionResult(envelope.requestID, true, std::nullopt, std::move(state)));
    return;
  }
  Diagnostics::shared().record("[WebInterface] action failed surface=" + surfaceText + " name=" + name + " error=" + *failure,
      DiagnosticLevel::error);
  auto message = UserFacingFailure::approved(*failure, UserFacingFailure::general);
  auto state = observedSharedState("failedAction:" + name);
  publish_(WebInterfaceNativeMessage::makeActionResult(envelope.requestID, false, std::move(message),
                                                       std::move(state)));
}

// Returning normally means success and throwing means failure; receive ignores the returned value.
// The switch has no default, so an action without a case would drop through to the end and be
// answered as a success.
std::optional<std::string> WebInterfaceSession::perform(const WebInterfaceActionPayload& payload,
                                                        const std::string& requestID) {
  const auto& h = handlers_;
  const Action action = payload.action;
  switch (action) {
    // Needs no handler: the state in the answer is the whole reply.
    case Action::ready:
      break;
    case Action::refresh:
      // Unlike the other slots, an empty one here is not an error; the answer still brings a fresh
      // state.
      if (h.refresh) h.refresh();
      break;
    case Action::restartDevelopmentApp:
      throw WebInterfaceBridgeError::unavailableAction(action);
    case Action::startOnboardingSpeechTest:
      // The only handler that is given the request id.
      require(h.startOnboardingSpeechTest, action, requestID);
      break;
    case Action::setOnboardingPracticeActive: {
      if (!h.setOnboardingPracticeActive) throw WebInterfaceBridgeError::unavailableAction(action);
      // Both fields are read before the handler runs, so it is never called with half a request.
      // Even enabled=false without an exercise is refused.
      const bool enabled = requireField(payload.enabled, action);
      h.setOnboardingPracticeActive(enabled, requireField(payload.exercise, action));
      break;
    }
    case Action::setLaunchAtLogin: {
      if (!h.setLaunchAtLogin) throw WebInterfaceBridgeError::unavailableAction(action);
      // A returned text is the reason for failure; an empty result means success.
      if (auto message = h.setLaunchAtLogin(requireField(payload.enabled, action))) {
        throw WebInterfaceActionFailure(*message);
      }
      break;
    }
    case Action::setMicrophoneInput:
      if (!h.setMicrophoneInput) throw WebInterfaceBridgeError::unavailableAction(action);
      h.setMicrophoneInput(requireField(payload.microphoneUID, action));
      break;
    case Action::setActionHotkeys:
      if (!h.setActionHotkeys) throw WebInterfaceBridgeError::unavailableAction(action);
      h.setActionHotkeys(requireField(payload.actionHotkeys, action));
      break;
    case Action::setProductAnalytics:
      if (!h.setProductAnalytics) throw WebInterfaceBridgeError::unavailableAction(action);
      h.setProductAnalytics(requireField(payload.enabled, action));
      break;
    case Action::setDevelopmentBubbleLabConfiguration: {
      if (!h.setDevelopmentBubbleLabConfiguration) throw WebInterfaceBridgeError::unavailableAction(action);
      // Here the handler answers with a bool, and false is the failure, which gets a fixed text.
      if (!h.setDevelopmentBubbleLabConfiguration(requireField(payload.developmentBubbleLabConfiguration, action))) {
        throw WebInterfaceActionFailure("The Lab settings were rejected.");
      }
      break;
    }
    // The handlers from here on take no arguments and can fail only by throwing, so ok tells the
    // page that the handler returned, not that work it may have started is finished.
    case Action::requestAccessibility: require(h.requestAccessibility, action); break;
    case Action::openAccessibilitySettings: require(h.openAccessibilitySettings, action); break;
    case Action::requestMicrophone: require(h.requestMicrophone, action); break;
    case Action::revealPermissionApp: require(h.revealPermissionApp, action); break;
    case Action::stopOnboardingSpeechTest: require(h.stopOnboardingSpeechTest, action); break;
    case Action::openSoundInputSettings: require(h.openSoundInputSettings, action); break;
    case Action::signInWithGoogle: require(h.signInWithGoogle, action); break;
    case Action::signOut: require(h.signOut, action); break;
    case Action::startDevelopmentBubbleLabScriptedPreview:
      require(h.startDevelopmentBubbleLabScriptedPreview, action);
      break;
    case Action::stopDevelopmentBubbleLabScriptedPreview:
      require(h.stopDevelopmentBubbleLabScriptedPreview, action);
      break;
    case Action::openPrivacy: require(h.openPrivacy, action); break;
    case Action::openSupport: require(h.openSupport, action); break;
    case Action::openAbout: require(h.openAbout, action); break;
    case Action::checkForUpdates: require(h.checkForUpdates, action); break;
    case Action::updateAvailable: require(h.updateAvailable, action); break;
    case Action::updateCheckFinished: require(h.updateCheckFinished, action); break;
    case Action::updateHandoffFailed: require(h.updateHandoffFailed, action); break;
    case Action::updateDownloaded: require(h.updateDownloaded, action); break;
    case Action::requestUpdateRestart: require(h.requestUpdateRestart, action); break;
    case Action::completeOnboarding: require(h.completeOnboarding, action); break;
  }
  // No action answers with a success message of its own.
  return std::nullopt;
}

// Copies the whole state, and updates the same last observed values as the shared form.
WebNativeAppState WebInterfaceSession::observedState(const std::string& reason) {
  return *observedSharedState(reason);
}

std::shared_ptr<const WebNativeAppState> WebInterfaceSession::observedSharedState(const std::string& reason) {
  const std::string surfaceText = rawText(surface_);
  // Only the snapshot call lies between the two clock readings, so logging does not count towards
  // the duration.
  const auto before = clock_.systemUptime();
  WebNativeAppState state = stateSource_.snapshot(surface_);
  const auto elapsed = clock_.systemUptime() - before;
  const auto durationMs = static_cast<int64_t>(
      std::llround(std::chrono::duration<double, std::milli>(elapsed).count()));

  // The first snapshot is logged however fast it was, later ones only when slow.
  if (!didLogInitialSnapshotPerformance_ || durationMs >= kSlowSnapshotMilliseconds) {
    Diagnostics::shared().record("[WebInterfacePerformance] snapshot surface=" + surfaceText + " reason=" + reason +
            " durationMs=" + std::to_string(durationMs) +
            " launchAtLoginQueried=" + flag(surface_ == WebInterfaceSurface::settings),
        DiagnosticLevel::notice);
    didLogInitialSnapshotPerformance_ = true;
  }

  const auto accessibility = state.permissions.accessibility.status;
  const auto microphone = state.permissions.microphone.status;
  // The remembered statuses start empty, and an empty optional differs from any value, so the
  // first observation counts as a change.
  const bool permissionsChanged =
      lastObservedAccessibilityStatus_ != accessibility || lastObservedMicrophoneStatus_ != microphone;

  // Only the stored version triggers this record; a change in completed alone goes unlogged.
  if (lastObservedOnboardingVersion_ != state.onboarding.storedVersion) {
    Diagnostics::shared().record("[WebInterface] onboarding state surface=" + surfaceText + " reason=" + reason +
            " storedVersion=" + std::to_string(state.onboarding.storedVersion) +
            " currentVersion=" + std::to_string(state.onboarding.currentVersion) +
            " completed=" + flag(state.onboarding.completed),
        DiagnosticLevel::notice);
    lastObservedOnboardingVersion_ = state.onboarding.storedVersion;
  }

  // One record covers both permissions, so a change in either logs both. A new label with the same
  // status does not.
  if (permissionsChanged) {
    Diagnostics::shared().record("[WebInterface] permission state surface=" + surfaceText + " reason=" + reason +
            " accessibility=" + rawText(accessibility) +
            " accessibilityLabel=" + state.permissions.accessibility.label + " microphone=" + rawText(microphone),
        DiagnosticLevel::notice);
    lastObservedAccessibilityStatus_ = accessibility;
    lastObservedMicrophoneStatus_ = microphone;
  }

  // The reasons built in receive begin with "action:", "failedAction:" or "rejectedAction", so
  // this record appears only for callers that pass a matching reason themselves.
  if (reason.starts_with("developmentBubble") && state.developmentBubbleLab) {
    const auto& lab = *state.developmentBubbleLab;
    Diagnostics::shared().record("[DevelopmentBubbleBridge] stage=native_snapshot reason=" + reason +
            " phase=" + lab.phase + " words=" + std::to_string(lab.transcriptWordCount) +
            " lines=" + std::to_string(lab.visibleLineCount) + " panelVisible=" + flag(lab.nativePanelVisible) +
            " renderRevision=" + std::to_string(lab.nativeRenderRevision) +
            " trace=" + std::to_string(lab.providerTrace.size()),
        DiagnosticLevel::notice);
  }
  // Keeping the old pointer for an equal state lets the message encoder find its stored text by
  // address. A changed state gets a new object, so messages still holding the old one are
  // unaffected. The move must stay last, since the logging above reads from state.
  if (!lastState_ || !(*lastState_ == state)) lastState_ = std::make_shared<const WebNativeAppState>(std::move(state));
  return lastState_;
}

}  // namespace rz
