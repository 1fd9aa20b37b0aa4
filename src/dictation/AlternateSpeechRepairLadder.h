#pragma once
// The alternate provider's repair ladder while capture goes on: a live
// repair into a fresh connection that replays the whole session (at most two
// repairs per session, two connection attempts each, 250 ms apart); when that
// cannot be done, deferral (capture and the recovery recording go on, the
// failure is remembered for the finish). What follows at the finish (the
// on-device text within its allowance, else the kept recording) is the
// session's owner's; it reads and settles the remembered failure here.
//
// The ladder belongs to the provider's transport session
// (AlternateSpeechProviderSession) and drives its connections: a repair
// advances the transport generation, tears the old lanes down and opens the
// replacement. What it needs of the recording (its session and state, the
// streamer with its continuity journal, the shown text) comes from the host.
//
// Threading: main thread only. Every task holds the ladder and the owner
// weakly and re-checks the session (and the transport generation and the
// recording state) before it acts; the access token's answer may come from
// any thread and hops to the main runner first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dictation/AlternateSpeechLiveRepair.h"
#include "dictation/DictationControllerConfiguration.h"
#include "dictation/DictationTask.h"

namespace rz {
namespace platform {
class Scheduler;
class TaskRunner;
}  // namespace platform

class AlternateSpeechAudioStreamer;
class AlternateSpeechProviderSession;
struct DictationNetworkQualityState;
struct NetworkPathSnapshot;

class AlternateSpeechRepairLadder : public std::enable_shared_from_this<AlternateSpeechRepairLadder> {
 public:
  using AccessToken = DictationControllerConfiguration::AlternateSpeechAccessToken;

  // What the ladder reads of the recording and tells it; main thread, only
  // while the owner lives.
  class Host {
   public:
    virtual ~Host() = default;
    virtual bool isCurrentSession(uint64_t sessionID) const = 0;
    // `sessionID` is the current session and it records (not yet finishing).
    virtual bool isRecording(uint64_t sessionID) const = 0;
    // The recording runs on the alternate provider.
    virtual bool runsOnAlternateSpeech() const = 0;
    // The session's streamer, with its recovery writer and continuity
    // journal; none before the start made it.
    virtual std::shared_ptr<AlternateSpeechAudioStreamer> repairAudioStreamer() const = 0;
    virtual AlternateSpeechStreamingConfiguration repairStreamingConfiguration() const = 0;
    // A repair began: the shown text must move on before the repair counts
    // as visible (a second repair keeps the first baseline); the request id
    // of the old connection no longer applies.
    virtual void repairStarted() = 0;
    // Repairs are over for now: nothing waits for the shown text.
    virtual void repairWaitEnded() = 0;
    // A replacement connection opens; `replays` when it resends audio.
    virtual void replacementStarting(bool replays) = 0;
    // The owner's network-quality report (`degradedState`).
    virtual void transportDegraded(bool repair) = 0;
  };

  // `owner` is held weakly and must live around each call into the host;
  // `transport` owns the ladder; `mainRunner` (the main thread's) and
  // `scheduler` outlive it.
  AlternateSpeechRepairLadder(Host& host, std::weak_ptr<void> owner, AlternateSpeechProviderSession& transport,
                              platform::Scheduler& scheduler, platform::TaskRunner& mainRunner,
                              AccessToken accessToken);
  AlternateSpeechRepairLadder(const AlternateSpeechRepairLadder&) = delete;
  AlternateSpeechRepairLadder& operator=(const AlternateSpeechRepairLadder&) = delete;

  // The degraded report of a repair that began (`repair`) or of a stream
  // deferred, on `path`.
  static DictationNetworkQualityState degradedState(bool repair, const NetworkPathSnapshot& path);

  // A new recording starts with no repair made.
  void beginRecording() { state_.beginRecording(); }
  // The session ends: its tasks stop and its failure is forgotten.
  void endSession() { state_.endSession(); }

  // Whether the streamer's recovery recording can still keep the session
  // (read afresh: the writer can fail on the capture thread).
  bool recoveryRecordingUsable() const;

  // A transport failure while capture goes on: a live repair begins, or
  // the stream is deferred with the failure remembered (a duplicate while
  // one is remembered is ignored).
  void transportFailedWhileCapturing(uint64_t sessionID, const std::string& message);
  // Starts a live repair when the session records on the alternate provider
  // with a usable recovery recording; true when the failure is taken care
  // of (a repair began or already runs, or the limit deferred the stream).
  bool beginRepair(uint64_t sessionID, const std::string& message);
  // Gives up repairs for the session: the failure is remembered for the
  // finish while capture goes on.
  void deferToBatchRecovery(uint64_t sessionID, const std::string& message, const std::string& reason);

  int starts() const { return state_.starts; }
  bool inProgress() const { return state_.inProgress; }
  bool hasTask() const { return state_.task != nullptr; }
  const std::optional<std::string>& pendingTransportFailureMessage() const {
    return state_.pendingTransportFailureMessage;
  }
  // The session's ladder state, which the finish and the speech stream's
  // take-over share.
  AlternateSpeechLiveRepair& state() { return state_; }

 private:
  void runAttempt(uint64_t sessionID, uint64_t generation, DictationTask task, int attempt,
                  const std::string& message);
  void connected(uint64_t sessionID, uint64_t generation, const DictationTask& task);
  // Runs `step` on the main runner while the ladder and its owner live.
  void postWhileOwned(std::function<void(AlternateSpeechRepairLadder&)> step);

  Host& host_;
  std::weak_ptr<void> owner_;
  AlternateSpeechProviderSession& transport_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainRunner_;
  AccessToken accessToken_;
  AlternateSpeechLiveRepair state_;
};

}  // namespace rz
