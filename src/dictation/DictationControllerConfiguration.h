#pragma once
// What a dictation controller is built with: its configuration (the
// providers, their preparations, the microphone and the desktop's devices),
// and the prepared resources that a likely start hands to a recording.
//
// Threading: plain values; the functions they hold are called on the main
// thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationPendingOutcome.h"
#include "dictation/LaunchMicrophone.h"
#include "dictation/NetworkPathSnapshotProviding.h"
#include "dictation/SavedRecordingRecovering.h"
#include "platform/microphone_authorization.h"
#include "providers/AlternateSpeechBatchTranscriber.h"
#include "providers/DevelopmentTranscriptionProvider.h"
#include "speechstream/SpeechStreamProtocol.h"

namespace rz {
namespace platform {
class AudioEngine;
class TaskRunner;
class OnDeviceSpeech;
namespace audio {
class AudioHardware;
}
}  // namespace platform

class DiagnosticAudioArchive;
class DictationNetworkQualityTracker;
class DictationAppleSpeechStarting;
class SpeechStreamAudioInput;
class SpeechStreamSessionControlling;
class SpeechStreamSessionError;
struct SpeechStreamTranscriptObservation;
struct SpeechStreamTurnCheckpoint;
class DurableDictationJournalStore;
struct HybridAppleAnalyzer;
class RecoveryRecordingWriting;
class SupplementalDictationRecovering;
struct SupplementalRecoveryContext;
class TranscriptReviewing;
class TranscriptRewriteTransport;

// A prewarmed alternate-speech connection and its handshake, which ends
// once: on success without an error.
struct DictationPreparedConnection {
  std::string id;
  std::shared_ptr<AlternateSpeechStreamingConnection> connection;
  std::shared_ptr<DictationPendingOutcome> handshake;
  double startedAt = 0;
  std::string source;
  AlternateSpeechStreamingConfiguration streamingConfiguration;
};
// A prewarmed speech-stream preparation, opaque to the controller.
struct DictationPreparedSpeechStreamConnection {
  uint64_t generation = 0;
  SpeechStreamMode mode = SpeechStreamMode::endpointing;
  std::shared_ptr<void> preparation;
  double startedAt = 0;
  double preparedAt = 0;
};
// A prewarmed on-device analyzer, opaque to the controller.
struct DictationPreparedAppleSpeechAnalyzer {
  uint64_t generation = 0;
  std::shared_ptr<void> preparation;
  double startedAt = 0;
  double preparedAt = 0;
};
// What a speech stream reports for its recording, each report reaching the
// controller as a connected stream's own would.
struct DictationSpeechStreamReports {
  std::function<void(const std::string& text)> partial;
  std::function<void(const SpeechStreamTurnCheckpoint&)> checkpoint;
  std::function<void(const SpeechStreamTranscriptObservation&)> observation;
  std::function<void(const SpeechStreamSessionError&)> failure;
};

// The generations of what one anticipated gesture prepared.
struct DictationGesturePreparationResources {
  std::optional<uint64_t> speech;
  std::optional<uint64_t> apple;
  std::optional<uint64_t> alternate;
  bool operator==(const DictationGesturePreparationResources&) const = default;
};

// The initializer's arguments, in their order. Unset functions take their
// defaults: Apple speech unavailable (no on-device analyzer here); an Apple
// preparation that fails as unavailable; a speech-stream preparation that
// asks the credential provider and fails with `notConfigured`; no primary
// credential; no alternate connection; the platform microphone
// authorization and request; a prewarm driver over `audioEngine`; the UID
// stored under "RirerezuduMicrophoneInputUID" in the task-test-aware
// settings; a new engine when none is given; the account service's token.
struct DictationControllerConfiguration {
  // Completion of an asynchronous preparation: an opaque preparation object
  // or an error.
  using PreparationCompletion =
      std::function<void(std::shared_ptr<void> preparation, std::exception_ptr error)>;
  using TextCompletion =
      std::function<void(std::optional<std::string> text, std::exception_ptr error)>;

  using AppleSpeechAvailabilityProvider = std::function<bool()>;
  using AppleSpeechPreparationFactory =
      std::function<void(uint64_t generation, PreparationCompletion completion)>;
  using SpeechStreamPreparationFactory = std::function<void(
      uint64_t generation, SpeechStreamMode mode, PreparationCompletion completion)>;
  using PrimarySpeechCredentialProvider = std::function<std::optional<std::string>()>;
  using SupplementalRecoveryFactory = std::function<std::shared_ptr<SupplementalDictationRecovering>(
      const SupplementalRecoveryContext& context)>;
  using InterruptedBatchTranscribe = SavedRecordingRecovering::InterruptedBatchTranscribe;
  using HybridAppleFallbackFinisher =
      std::function<void(uint64_t sessionID, TextCompletion completion)>;
  using AlternateSpeechConnectionFactory =
      std::function<std::shared_ptr<AlternateSpeechStreamingConnection>(const std::string& url)>;
  using MicrophoneAuthorizationProvider = std::function<platform::MicrophoneAuthorizationStatus()>;
  using MicrophonePermissionRequest = std::function<void(std::function<void(bool allowed)>)>;
  using MicrophoneUIDProvider = std::function<std::string()>;
  using SpeechStreamSessionFactory = std::function<std::shared_ptr<SpeechStreamSessionControlling>(
      uint64_t sessionID, std::shared_ptr<SpeechStreamAudioInput> input, DictationSpeechStreamReports reports)>;
  // The account token the alternate provider's preparation checks for.
  using AccessTokenCompletion = std::function<void(std::optional<std::string> token, std::exception_ptr error)>;
  using AlternateSpeechAccessToken =
      std::function<void(double minimumValiditySeconds, AccessTokenCompletion completion)>;

  std::shared_ptr<AlternateSpeechConnectionCredentialProviding> credentialProvider;
  std::shared_ptr<AlternateSpeechBatchTranscribing> batchTranscriber;
  std::shared_ptr<NetworkPathSnapshotProviding> networkPathObserver;
  std::shared_ptr<DictationNetworkQualityTracker> networkQualityTracker;
  DevelopmentTranscriptionProvider transcriptionProvider =
      DevelopmentTranscriptionProvider::speechStreamTranscribe;
  SpeechStreamMode speechStreamMode = SpeechStreamMode::endpointing;
  int64_t trailingCaptureMilliseconds = 300;
  AlternateSpeechStreamingConfiguration streamingConfiguration;
  SupplementalRecoveryFactory supplementalRecoveryFactory;
  // The process's diagnostic audio archive, given only to a process that
  // collects evidence: each speech-stream recording spools a copy of the
  // audio it streams there. None: nothing is spooled.
  std::shared_ptr<DiagnosticAudioArchive> diagnosticAudioArchive;
  AppleSpeechAvailabilityProvider appleSpeechAvailabilityProvider;
  AppleSpeechPreparationFactory appleSpeechPreparationFactory;
  SpeechStreamPreparationFactory speechStreamPreparationFactory;
  PrimarySpeechCredentialProvider primarySpeechCredentialProvider;
  std::shared_ptr<TranscriptReviewing> dictationReviewer;
  bool serverOwnedDictation = false;
  bool durableRecoveryEnabled = false;
  InterruptedBatchTranscribe interruptedBatchTranscribe;
  // Where durable journals are created and read back. None: the standard
  // store.
  std::shared_ptr<DurableDictationJournalStore> durableJournalStore;
  HybridAppleFallbackFinisher hybridAppleFallbackFinisher;
  AlternateSpeechConnectionFactory alternateSpeechConnectionFactory;
  MicrophoneAuthorizationProvider microphoneAuthorizationProvider;
  MicrophonePermissionRequest microphonePermissionRequest;
  std::shared_ptr<MicrophoneInputPrewarmDriving> microphoneInputPrewarmDriver;
  MicrophoneUIDProvider microphoneUIDProvider;
  std::shared_ptr<platform::AudioEngine> audioEngine;
  int64_t preparationReleaseGraceMilliseconds = 2500;
  AlternateSpeechAccessToken alternateSpeechAccessToken;
  // The desktop's microphone gate and audio hardware (not owned; they
  // outlive the controller). None: a machine of the controller's own, with
  // access granted and one built-in microphone.
  platform::MicrophoneAuthorization* microphoneAuthorization = nullptr;
  platform::audio::AudioHardware* audioHardware = nullptr;
  // The desktop's on-device analyzer (not owned; it outlives the
  // controller), on which analyzer sessions start; their analyzers are
  // prepared through `appleSpeechPreparationFactory`. None: no session
  // starts (each start fails as unavailable).
  platform::OnDeviceSpeech* onDeviceSpeech = nullptr;
  // Whether a destination application keeps command text as dictated (a
  // terminal); its opening is then never capitalised. None: no
  // destination does.
  std::function<bool(const std::optional<std::string>& bundleIdentifier)> terminalCommandTextPolicy;
  // The stream a speech-stream recording runs on, made at its start-up from
  // the recording's audio input and what the stream reports to, in place of
  // a connection. None: the stream opens on a prepared connection (a
  // recovering one over its journal when the recording is reviewed).
  SpeechStreamSessionFactory speechStreamSessionFactory;
  // The connection to the alternate provider prewarmed ahead of a start,
  // asked for as each recording on that provider connects; none when nothing
  // is prewarmed. One of another streaming configuration is cancelled and a
  // fresh one sought. None: every start seeks a fresh connection.
  std::function<std::optional<DictationPreparedConnection>()> preparedAlternateSpeechConnection;
  // Makes the recovery recording an alternate-provider recording keeps
  // beside its live stream (at most `maximumPlaintextBytes`; `onFailure`
  // hears a write that failed); throws when it cannot be made. None: an
  // encrypted one in the standard folder.
  std::function<std::shared_ptr<RecoveryRecordingWriting>(int64_t maximumPlaintextBytes,
                                                          std::function<void(const std::string&)> onFailure)>
      alternateSpeechRecoveryRecordingFactory;
  // Starts the on-device analyzer of a recording on it. None: the
  // desktop's analyzer (`onDeviceSpeech`), prepared through
  // `appleSpeechPreparationFactory`.
  std::shared_ptr<DictationAppleSpeechStarting> appleSpeechStarter;
  // The major version of the system the helper runs on: the on-device
  // analyzer finishes a transcription only from 26 on.
  int operatingSystemMajorVersion = 26;
  // Prepares and starts the on-device analyzer that runs beside a server
  // provider (HybridAppleBridge.h). None: the desktop's analyzer
  // (`onDeviceSpeech`), prepared through `appleSpeechPreparationFactory`.
  std::shared_ptr<const HybridAppleAnalyzer> hybridAppleAnalyzer;

  // Gives every function left unset its default; a default that answers
  // later posts its answer to `mainThread` (DictationConfigurationDefaults.cpp).
  void fillDefaults(platform::TaskRunner& mainThread);
};

}  // namespace rz
