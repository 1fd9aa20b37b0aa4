#pragma once
// The alternate provider's events and lane failures as one session consumes
// them: stale deliveries (another session or an older connection) are
// dropped with a line, "connected" fixes the provider request the session
// listens to, transcript and turn events fold into the accumulated
// transcript, which is published once it covers the on-device provisional
// text (and then takes authority over it), turn ends are reported to the
// owner, and "error", "flush_done" and "done" hand on to the failure ladder,
// the completion and the finish's terminal receipts.
//
// The controller lends what is read and called through `Host`.
//
// Threading: main thread only.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "providers/AlternateSpeechEvent.h"
#include "providers/AlternateSpeechTranscriptAccumulator.h"

namespace rz {
namespace platform {
class Clock;
}

struct NetworkFailureSignal;

class AlternateSpeechEvents {
 public:
  using Mode = AlternateSpeechStreamingConfiguration::Mode;

  // The finish's answer to a terminal receipt: whether the dictation must
  // go to recovery.
  enum class ReceiptSource { done, documentedServerClose };

  struct Host {
    std::function<uint64_t()> currentSessionID;
    std::function<uint64_t()> transportGeneration;
    std::function<Mode()> mode;
    std::function<bool()> recording;
    std::function<bool()> finishing;
    std::function<void(const std::string& kind, const std::map<std::string, std::string>& fields)> trace;
    std::function<void(const std::string& text)> publishPartial;
    std::function<void(uint64_t sessionID, const AlternateSpeechTranscriptObservation&)> recordObservation;
    std::function<void(const std::string& cumulativeTranscript, uint64_t sessionID, int64_t turnIndex)>
        automaticTurnCompleted;
    std::function<void(uint64_t sessionID, const std::string& marker)> completeFinishedSession;
    // Applies a terminal receipt; true when it answered "recover".
    std::function<bool(uint64_t sessionID, ReceiptSource source)> applyTerminalReceipt;
    std::function<void(uint64_t sessionID, ReceiptSource source)> recoverAfterIncompleteReceipt;
    std::function<void(uint64_t sessionID, const std::string& message, const std::string& stage,
                       const NetworkFailureSignal* signal)>
        handleRecoverableTransportFailure;
    std::function<void(const std::string& message)> fail;
    // The shared authority flag of the session's transcript.
    std::function<bool()> authorityEstablished;
    std::function<void()> markAuthorityEstablished;
    std::function<int64_t()> appleProvisionalWords;
    std::function<int64_t()> appleProvisionalCharacters;
    // The start of the hybrid session (reference-date seconds), if any.
    std::function<std::optional<double>()> hybridStartedAt;
    // Stops the on-device lane for good: no further audio reaches it.
    std::function<void()> stopOnDeviceLane;
  };

  // The authority's elapsed time is read on `clock`, which outlives this object.
  AlternateSpeechEvents(Host host, const platform::Clock& clock) : host_(std::move(host)), clock_(clock) {}

  // One decoded event of the connection stamped `transportGeneration`.
  void consume(uint64_t sessionID, uint64_t transportGeneration, const AlternateSpeechSTTEvent& event);
  // A failure of the lanes of that connection.
  void failure(uint64_t sessionID, uint64_t transportGeneration, const std::string& message,
               const std::string& diagnostic, const std::string& stage, bool recoverCurrentRecording,
               bool documentedAutomaticServerClose, const NetworkFailureSignal* signal = nullptr);
  void sendReceipt(uint64_t sessionID, uint64_t transportGeneration, int64_t chunks, int64_t bytes);

  void publishIfReady(uint64_t sessionID, const std::string& eventType);
  // Once per session.
  void establishAuthority(uint64_t sessionID, const std::string& eventType, const std::string& authorityReason);

  // A new recording, or the end of one.
  void reset();
  // A live repair: the new connection's "connected" names its request.
  void clearRequestID() { requestID_.reset(); }

  AlternateSpeechTranscriptAccumulator& accumulator() { return accumulator_; }
  const AlternateSpeechTranscriptAccumulator& accumulator() const { return accumulator_; }
  bool automaticTurnInProgress() const { return turnInProgress_; }
  const std::optional<uint64_t>& finalAutomaticTurnSessionID() const { return finalTurnSessionID_; }
  int64_t acceptedAutomaticTurnCount() const { return acceptedTurns_; }

 private:
  bool stale(uint64_t sessionID, uint64_t transportGeneration) const;
  void transcript(uint64_t sessionID, const AlternateSpeechSTTEvent& event);
  void turnEnd(uint64_t sessionID, const AlternateSpeechSTTEvent& event);
  void providerError(uint64_t sessionID, uint64_t transportGeneration, const AlternateSpeechSTTEvent& event);
  void turnSummary(uint64_t sessionID, const std::string& type);
  void traceRevision();

  Host host_;
  const platform::Clock& clock_;
  AlternateSpeechTranscriptAccumulator accumulator_;
  std::optional<std::string> requestID_;
  bool turnInProgress_ = false;
  std::optional<uint64_t> finalTurnSessionID_;
  int64_t acceptedTurns_ = 0;
};

}  // namespace rz
