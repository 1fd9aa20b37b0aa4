#pragma once
// The closed table of sentences the helper may show to the user, or hand to
// the parent app for display. Any other text (a raw error description, an
// identifier, a transcript fragment) is replaced by a fallback sentence the
// caller chooses, so nothing unvetted reaches the screen.
//
// Thread safety: pure; any thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace rz {

class UserFacingFailure {
 public:
  // In table order; a case is identified by its position and its sentence.
  enum Case : uint8_t {
    general,  // 0
    dictation,  // 1
    connection,  // 2
    serviceUnavailable,  // 3
    microphoneUnusable,  // 4
    microphoneUnavailable,  // 5
    microphoneAccessNeeded,  // 6
    microphoneRestricted,  // 7
    microphoneDeniedChangeInSettings,  // 8
    microphoneRetryAfterRelaunch,  // 9
    microphonePermissionSavedRelaunch,  // 10
    originalDictationSavedInHistory,  // 11
    feedbackStillHere,  // 12
    tryAgain,  // 13
    accountDisabled,  // 14
    signInExpired,  // 15
    signInRateLimited,  // 16
    quotaExceeded,  // 17
    recordingInterrupted,  // 18
    signInFailed,  // 19
    signInRequired,  // 20
    signOutFailed,  // 21
    updateRequired,  // 22
    savedRecordingUnavailable,  // 23
    lastWordsNotFinal,  // 24
    recoveryFailed,  // 25
    savedRecordingExpired,  // 26
    recordingSavedRetryOrDiscard,  // 27
    answerFailed,  // 28
    editorReturnFailed,  // 29
    trackpadDoubleTapUnavailable,  // 30
    trackpadRestarted,  // 31
    finishingFeedback,  // 32
    finishingPreviousInsertion,  // 33
    recoveredItemReviewOnly,  // 34
    recoveredItemUncertainRewrite,  // 35
    pasteStoppedTargetChanged,  // 36
    pasteUnconfirmed,  // 37
    signedIn,  // 38
    signedOut,  // 39
    pasteRequestedUnconfirmed,  // 40
    sendSkippedPasteUnconfirmed,  // 41
    pastedWithoutConfirmation,  // 42
    pastedUseWebsiteButton,  // 43
    submissionUnconfirmed,  // 44
    pastedPressComment,  // 45
    finishDictationBeforeMicrophoneTest,  // 46
    microphoneTestRunning,  // 47
    microphoneTestTimedOut,  // 48
    textFieldInaccessible,  // 49
    fieldUnsafeForDictation,  // 50
    originalFieldNotFocused,  // 51
    textFieldChangedBeforeRecording,  // 52
    originalFieldUnavailable,  // 53
    textFieldChangedDuringPaste,  // 54
    sendNotAccepted,  // 55
    noWordsRecognized,  // 56
    lastActionFailed,  // 57
    recoverySignIn,  // 58
    recoverySignInAgain,  // 59
    recoveryUnverified,  // 60
  };
  static constexpr std::size_t kCount = 61;

  constexpr UserFacingFailure(Case value) : value_(value) {}
  constexpr operator Case() const { return value_; }

  // The sentence, exactly as shown to the user (UTF-8).
  const std::string& rawValue() const;
  std::size_t position() const { return value_; }

  static const std::array<UserFacingFailure, kCount>& allCases();
  // The case whose sentence is exactly `text`.
  static std::optional<UserFacingFailure> fromRawValue(const std::string& text);

  // `text` unchanged when it is one of the sentences, or one of them followed
  // by " Reference: ", eight upper-case hexadecimal digits and "."; otherwise
  // the fallback's sentence. No trimming, no case folding.
  static std::string approved(const std::optional<std::string>& text, UserFacingFailure fallback);

 private:
  Case value_;
};

// What the microphone permission flow does after a refusal.
enum class MicrophonePermissionRecoveryAction { none, showDeniedMessage, retryAfterRelaunch };

class PermissionAppLocator {
 public:
  PermissionAppLocator() = delete;

  // The nearest enclosing folder with the extension "app" (any case),
  // searching the folder that holds the helper bundle and its 7 nearest
  // ancestors; the helper bundle itself is never a candidate. Nothing when
  // none of those 8 folders is an application bundle.
  static std::optional<std::filesystem::path> outerApplicationBundleURL(
      const std::filesystem::path& helperBundleURL);
};

}  // namespace rz
