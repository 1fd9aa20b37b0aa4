// The configuration's defaults for the functions its builder left unset:
// providers that answer "unavailable" or "not configured" on the main
// thread, the desktop's microphone gate, the stored microphone choice and
// the account service's token.

#include "dictation/DictationControllerConfiguration.h"

#include "dictation/MicrophoneInput.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "services/BetaServiceClient.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

void DictationControllerConfiguration::fillDefaults(platform::TaskRunner& mainThread) {
  auto& configuration = *this;
  if (!configuration.appleSpeechAvailabilityProvider) configuration.appleSpeechAvailabilityProvider = [] { return false; };
  if (!configuration.appleSpeechPreparationFactory) {
    configuration.appleSpeechPreparationFactory = [mainThread = &mainThread](uint64_t,
                                                                 DictationControllerConfiguration::PreparationCompletion completion) {
      mainThread->post([completion = std::move(completion)] {
        completion(nullptr, std::make_exception_ptr(AppleSpeechAnalyzerSessionError::unavailable()));
      });
    };
  }
  if (!configuration.primarySpeechCredentialProvider) configuration.primarySpeechCredentialProvider = [] { return std::optional<std::string>(); };
  if (!configuration.speechStreamPreparationFactory) {
    auto credential = configuration.primarySpeechCredentialProvider;
    configuration.speechStreamPreparationFactory = [credential, mainThread = &mainThread](
                                          uint64_t, SpeechStreamMode, DictationControllerConfiguration::PreparationCompletion completion) {
      // The credential is consulted and its answer ignored: without an
      // injected transport there is nothing to connect with.
      (void)credential();
      mainThread->post([completion = std::move(completion)] {
        completion(nullptr, std::make_exception_ptr(SpeechStreamSessionError::notConfigured()));
      });
    };
  }
  if (!configuration.alternateSpeechConnectionFactory) {
    // No endpoint of the alternate provider is configured in this build.
    configuration.alternateSpeechConnectionFactory = [](const std::string&) {
      return std::shared_ptr<AlternateSpeechStreamingConnection>();
    };
  }
  if (!configuration.microphoneAuthorizationProvider) {
    configuration.microphoneAuthorizationProvider = [authorization = configuration.microphoneAuthorization] { return authorization->status(); };
  }
  if (!configuration.microphonePermissionRequest) {
    configuration.microphonePermissionRequest = [authorization = configuration.microphoneAuthorization,
                                    mainThread = &mainThread](std::function<void(bool)> completion) {
      authorization->requestAccess(
          [completion = std::move(completion), mainThread](bool granted) {
            mainThread->post([completion, granted] { completion(granted); });
          });
    };
  }
  if (!configuration.microphoneUIDProvider) {
    configuration.microphoneUIDProvider = [] {
      return TaskTestRuntime::defaults().string(MicrophoneInput::kSelectedUIDKey).value_or("");
    };
  }
  if (!configuration.alternateSpeechAccessToken) {
    configuration.alternateSpeechAccessToken = [](double minimumValiditySeconds, DictationControllerConfiguration::AccessTokenCompletion completion) {
      BetaServiceClient::shared().accessToken(minimumValiditySeconds, std::move(completion));
    };
  }
}

}  // namespace rz
