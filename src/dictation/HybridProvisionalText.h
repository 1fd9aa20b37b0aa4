#pragma once
// What the on-device analyzer's text does beside a server provider. With the
// alternate provider each analyzer partial is shown in full as provisional
// text until the provider's own transcript takes authority. With the speech
// stream only the opening word of the first usable partial is shown; every
// partial is evidence: it goes to the service's draft and to the
// supplemental batch recovery, never to the screen. An analyzer failure ends
// the bridge for the session while the server provider goes on.
//
// The counts and texts live on the session's HybridAppleBridge (reset with
// it at every recording start and clean-up); this component is the lane the
// live transcript reads them through.
//
// Threading: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/DictationLiveTranscript.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

class AppleSpeechAnalyzerSessionError;
class DictationFeedbackTrace;
class DictationRecordingReview;
class HybridAppleBridge;
class SupplementalDictationRecovering;

class HybridProvisionalText final : public DictationOnDeviceProvisional {
 public:
  // What one call needs of its controller, taken when it is called.
  struct Context {
    uint64_t currentSessionID = 0;
    DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    // The state is requestingPermission, recording or finishing.
    bool sessionInProgress = false;
    bool authorityEstablished = false;
    // The controller's own mark that the analyzer did not start.
    bool startupFailed = false;
    DictationFeedbackTrace* trace = nullptr;
    DictationRecordingReview* review = nullptr;
    SupplementalDictationRecovering* recovery = nullptr;
    std::string speechStreamTranscript;
    // Reference-date seconds.
    std::optional<double> recordingStartedAt;
    double wallNow = 0;
    double uptimeNow = 0;
    // Shows a text as the system recognizer's partial with a reason word.
    std::function<void(const std::string& text, const std::string& reason)> publish;
    // Republishes the server provider's transcript with an event type.
    std::function<void(const std::string& eventType)> republish;
    std::function<void()> markStartupFailed;
  };

  explicit HybridProvisionalText(std::shared_ptr<HybridAppleBridge> bridge);

  void consumePartial(const std::string& text, uint64_t sessionID, const Context& context);
  void handleFailure(const AppleSpeechAnalyzerSessionError& error, uint64_t sessionID, const Context& context);

  // The live transcript's view.
  int64_t provisionalWordsShown() const override;
  std::string latestEvidenceTranscript() const override;
  void clearLatestProvisionalTranscript() override;
  std::string latestProvisionalTranscript() const override;

 private:
  bool failed(const Context& context) const;
  void consumeAsProvisional(const std::string& cleaned, uint64_t sessionID, const Context& context);
  void consumeAsEvidence(const std::string& cleaned, uint64_t sessionID, const Context& context);

  std::shared_ptr<HybridAppleBridge> bridge_;
};

}  // namespace rz
