#pragma once
// Getting the slow parts of the configured speech provider ready before the
// user starts a dictation, so that the start can take them over: a connected
// speech-stream connection (no session handshake sent, no audio), a prepared
// on-device analyzer, and, for the alternate provider, as far as the account
// token. Nothing here opens the microphone, installs a tap or uploads audio.
//
// Three independent lanes, each with a generation that only grows, at most
// one request in flight and at most one finished preparation. A finished
// preparation leaves its lane by being taken, by idle expiry, by being found
// broken, by a mode mismatch at take time, or by cancellation. A request
// whose generation was overtaken meanwhile is stale: a speech-stream result
// is cancelled, an analyzer result is released.
//
// `preparationState` is a summary the coordinator reads (it holds account
// renewal back while `connecting`). Each event writes the value it is
// documented to write; it is deliberately not recomputed from the lanes, so
// it can lag behind them (a broken preparation that is discarded leaves it
// as it was).
//
// The gesture bookkeeping lives here too: which lane generations each
// anticipated gesture owns, so that giving one gesture up releases only what
// it alone caused and nothing a hovered field or another gesture relies on.
//
// Threading: main thread only. Requests, idle expiries, the delayed release
// and the waits of the take operations run as tasks on the main loop that
// hold this object weakly and compare the generation they captured before
// touching a lane. Times are read on the scheduler's clock, and timers run
// on its continuous clock.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "platform/clock.h"

namespace rz {

class DictationProviderPreparation : public std::enable_shared_from_this<DictationProviderPreparation> {
 public:
  using State = DictationController::State;
  using PreparationState = DictationController::PreparationState;
  using PreparedSpeechStreamConnection = DictationPreparedSpeechStreamConnection;
  using PreparedAppleSpeechAnalyzer = DictationPreparedAppleSpeechAnalyzer;
  using GesturePreparationResources = DictationGesturePreparationResources;
  using AccessTokenCompletion = std::function<void(std::optional<std::string> token, std::exception_ptr error)>;
  using AccessToken = std::function<void(double minimumValiditySeconds, AccessTokenCompletion completion)>;
  using Completion = std::function<void(std::shared_ptr<void> preparation)>;

  static constexpr platform::Duration kSpeechStreamIdleExpiry = std::chrono::seconds(5);
  static constexpr platform::Duration kAppleSpeechIdleExpiry = std::chrono::seconds(8);
  static constexpr double kGestureIdleSeconds = 5.0;
  static constexpr double kAccessTokenMinimumValiditySeconds = 60.0;

  // What the owning controller lends: its state, its fixed configuration and
  // its first-tap microphone operations.
  struct Host {
    std::function<State()> state;
    DevelopmentTranscriptionProvider provider = DevelopmentTranscriptionProvider::speechStreamTranscribe;
    SpeechStreamMode speechStreamMode = SpeechStreamMode::endpointing;
    DictationControllerConfiguration::AppleSpeechAvailabilityProvider appleSpeechAvailable;
    DictationControllerConfiguration::AppleSpeechPreparationFactory appleSpeechFactory;
    DictationControllerConfiguration::SpeechStreamPreparationFactory speechStreamFactory;
    // The account token the alternate lane checks for.
    AccessToken accessToken;
    int64_t releaseGraceMilliseconds = 2500;
    std::function<bool(const std::string& reason)> releaseFirstTapMicrophone;
    std::function<void(const std::string& reason, int64_t graceMilliseconds)> scheduleFirstTapMicrophoneRelease;
    std::function<bool()> firstTapMicrophonePrepared;
  };

  // `scheduler` and `mainThread` (the main thread's runner, where waiters
  // resume and timers run) outlive the preparation.
  static std::shared_ptr<DictationProviderPreparation> make(Host host, platform::Scheduler& scheduler,
                                                            platform::TaskRunner& mainThread);
  ~DictationProviderPreparation();
  DictationProviderPreparation(const DictationProviderPreparation&) = delete;
  DictationProviderPreparation& operator=(const DictationProviderPreparation&) = delete;

  // Whether the on-device analyzer runs beside the provider as its
  // provisional text: for the two streaming providers, when it is available.
  static bool usesAppleProvisionalBridge(DevelopmentTranscriptionProvider provider, bool appleSpeechAvailable);

  // ---- Likely start.
  // Only while idle: starts (or reuses) what the configured provider needs.
  void prepareForLikelyStart();
  void prepareAppleSpeechAnalyzerForCursorIntent();
  void adoptAppleSpeechCursorIntentPreparationForVerifiedTarget();
  // The interaction ended without a start: keep what is prepared for the
  // grace (or up to the gesture deadline), then cancel it.
  void releasePreparation(const std::string& reason);
  // A start became unlikely: every lane is emptied and its generation moves on.
  void cancelPreparation(const std::string& reason);
  // A session ends: only the speech-stream lane is emptied (its generation
  // moves on, a prepared connection is cancelled with `reason`), silently;
  // the other lanes and the preparation state are left alone.
  void cancelSpeechStreamPreparation(const std::string& reason);
  // The first-tap microphone request keeps what was prepared for the field.
  void cancelPendingRelease();

  // ---- Takes. Each completes exactly once on the main thread: at once when
  // nothing is in flight, after the in-flight request otherwise. The caller
  // owns what it receives (a speech-stream preparation is consumed once).
  void takePreparedSpeechStreamConnection(SpeechStreamMode expectedMode, Completion completion);
  void takePreparedAppleSpeechAnalyzer(Completion completion);

  // ---- Gesture anticipation.
  // Only while idle: the number of the new anticipation, none when it owns
  // nothing.
  std::optional<uint64_t> prepareForAnticipatedGesture();
  // Releases only lane preparations this anticipation is the last owner of.
  void cancelAnticipatedSpeechPreparation(uint64_t number, const std::string& reason);
  // Keeps the anticipation's preparations for the coming dictation.
  void preserveAnticipatedSpeechPreparation(uint64_t number);

  // ---- State the controller and its tests read.
  PreparationState preparationState() const { return preparationState_; }
  // The controller's clean-up summarises the lanes as idle.
  void setPreparationState(PreparationState state) { preparationState_ = state; }
  uint64_t speechStreamGeneration() const { return speech_.generation; }
  uint64_t appleSpeechGeneration() const { return apple_.generation; }
  bool hasSpeechStreamRequest() const { return speech_.task != nullptr; }
  bool hasAppleSpeechRequest() const { return apple_.task != nullptr; }
  bool hasAlternateRequest() const { return alternate_.task != nullptr; }
  const std::optional<PreparedSpeechStreamConnection>& preparedSpeechStreamConnection() const {
    return preparedSpeechStream_;
  }
  const std::optional<PreparedAppleSpeechAnalyzer>& preparedAppleSpeechAnalyzer() const {
    return preparedAppleSpeech_;
  }
  bool hasPendingRelease() const { return release_.has_value(); }
  bool hasAppleSpeechCursorIntentPreparation() const { return cursorIntent_; }
  double gesturePreparationIdleDeadline() const { return gestureDeadline_; }
  const std::map<uint64_t, GesturePreparationResources>& gesturePreparations() const { return gestures_; }

  struct Request;

 private:
  DictationProviderPreparation(Host host, platform::Scheduler& scheduler, platform::TaskRunner& mainThread);

  struct Lane {
    uint64_t generation = 0;
    std::shared_ptr<Request> task;
  };

  State state() const { return host_.state(); }
  bool appleLaneHolds() const { return preparedAppleSpeech_.has_value() || apple_.task != nullptr; }
  bool speechLaneHolds() const { return preparedSpeechStream_.has_value() || speech_.task != nullptr; }
  bool appleSpeechWanted(bool available) const;

  void prepareSpeechStreamForLikelyStart();
  void prepareAppleSpeechAnalyzerForLikelyStart();
  void prepareAlternateForLikelyStart();
  void refreshSpeechPreparationExpiry(uint64_t generation);
  void expirePreparedSpeechStreamConnection(uint64_t generation, const std::string& reason);
  void discardClosedSpeechPreparation();
  void expirePreparedAppleSpeechAnalyzer(uint64_t generation);
  void scheduleAppleSpeechExpiry(uint64_t generation, platform::Duration delay);

  void speechStreamResult(uint64_t generation, SpeechStreamMode mode, double startedAt,
                          const std::shared_ptr<Request>& request, std::shared_ptr<void> result,
                          std::exception_ptr error);
  void appleSpeechResult(uint64_t generation, double startedAt, const std::shared_ptr<Request>& request,
                         std::shared_ptr<void> result, std::exception_ptr error);
  void alternateTokenResult(uint64_t generation, const std::shared_ptr<Request>& request,
                            std::optional<std::string> token, std::exception_ptr error);

  void finishSpeechStreamTake(uint64_t generation, SpeechStreamMode expectedMode, const Completion& completion);
  void finishAppleSpeechTake(uint64_t generation, const Completion& completion);
  void releaseGestureLanes(const GesturePreparationResources& removed, const std::string& reason);
  void cancelSpeechStreamObject(const std::shared_ptr<void>& preparation, const std::string& reason);
  platform::TimerHandle scheduleOnMain(platform::Duration delay, std::function<void()> task);

  Host host_;
  platform::Scheduler& scheduler_;
  const platform::Clock& clock_;
  platform::TaskRunner& mainThread_;
  PreparationState preparationState_ = PreparationState::idle;

  Lane speech_;
  Lane apple_;
  Lane alternate_;
  std::optional<PreparedSpeechStreamConnection> preparedSpeechStream_;
  std::optional<PreparedAppleSpeechAnalyzer> preparedAppleSpeech_;
  platform::TimerHandle speechIdle_;
  platform::TimerHandle appleIdle_;
  std::optional<platform::TimerHandle> release_;
  bool cursorIntent_ = false;

  double gestureDeadline_ = 0;
  uint64_t gestureSequence_ = 0;
  std::map<uint64_t, GesturePreparationResources> gestures_;
};

}  // namespace rz
