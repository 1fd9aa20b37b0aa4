#pragma once
// The end of an alternate-provider dictation once capture stopped: it
// completes at once when the last automatic turn is already committed, hands
// a transport failure that came before the stop to the on-device fall-back,
// or waits for the sender to put every queued chunk on the wire, sends the
// finish command ("finalize" in manual mode, {"type":"close"} with automatic
// turns) and runs a 12-second watchdog. The provider's terminal receipts
// ("done", or the documented normal close) then complete the dictation, wait
// until the finish command was sent, or send it to recovery.
//
// The controller lends what is read and called through `Host`.
//
// Threading: main thread only; the close task and the watchdog resume on
// the main loop and re-check the session (and the state) after every wait.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "dictation/AlternateSpeechEvents.h"
#include "platform/cancellation.h"
#include "platform/clock.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

class AlternateSpeechStreamingConnection;
struct NetworkFailureSignal;

class AlternateSpeechFinish : public std::enable_shared_from_this<AlternateSpeechFinish> {
 public:
  using Mode = AlternateSpeechStreamingConfiguration::Mode;
  using ReceiptSource = AlternateSpeechEvents::ReceiptSource;

  static constexpr std::chrono::seconds kWatchdog{12};
  static constexpr int64_t kAppleFallbackAllowanceMilliseconds = 6000;

  enum class WatchdogWaitResult { elapsed, cancelled, failed };
  enum class ReceiptAction { complete, deferUntilFinishCommandSent, recover };
  enum class ExplicitFinishAction { completeImmediately, continueExistingFinalization };
  struct PendingReceipt {
    uint64_t sessionID = 0;
    ReceiptSource source = ReceiptSource::done;
    bool operator==(const PendingReceipt&) const = default;
  };

  // "done", "server_close"; "complete", "defer_until_finish_command_sent",
  // "recover"; "complete_immediately", "continue_existing_finalization".
  static std::string rawValue(ReceiptSource source);
  static std::string rawValue(ReceiptAction action);
  static std::string rawValue(ExplicitFinishAction action);

  using ConnectionReady =
      std::function<void(std::shared_ptr<AlternateSpeechStreamingConnection> connection, std::exception_ptr error)>;

  struct Host {
    std::function<uint64_t()> currentSessionID;
    std::function<bool()> finishing;
    std::function<Mode()> mode;
    // The alternate provider's event state: transcript, turns, continuity.
    std::function<const AlternateSpeechEvents&()> events;
    // A transport failure of the provider that arrived before the stop.
    std::function<std::optional<std::string>()> pendingTransportFailureMessage;
    // Flushes the streamer's last partial chunk and ends its stream.
    std::function<void()> finishStreamer;
    // Calls back once the sender loop ended (at once without one).
    std::function<void(std::function<void()>)> awaitSender;
    // Calls back with the connection once it and its handshake are ready,
    // or the error; false (and no call) without a connection task.
    std::function<bool(ConnectionReady)> awaitConnection;
    std::function<void(uint64_t sessionID, const std::string& eventType, const std::string& reason)>
        establishAuthority;
    std::function<void()> completeWithBestTranscript;
    std::function<void(uint64_t sessionID, const std::string& marker)> completeFinishedSession;
    std::function<void(uint64_t sessionID, const std::string& message, const std::string& reason,
                       int64_t allowanceMilliseconds)>
        finishWithAppleOrRecover;
    std::function<void(uint64_t sessionID, const std::string& message, const std::string& stage)>
        handleRecoverableTransportFailure;
    std::function<uint64_t()> transportGeneration;
    // A finish that failed or timed out is transport evidence for the
    // network quality warning, with what failed; may be empty.
    std::function<void(uint64_t sessionID, const NetworkFailureSignal& signal)> reportTransportFailure;
  };

  // The watchdog's timer is armed on `scheduler` and every resumption runs
  // on `mainThread` (neither owned; both outlive the finish and whatever
  // it waits for).
  static std::shared_ptr<AlternateSpeechFinish> make(Host host, platform::Scheduler& scheduler,
                                                     platform::TaskRunner& mainThread);

  // The alternate branch of the end of capture.
  void finalize(uint64_t sessionID, int64_t durationMilliseconds);
  ExplicitFinishAction explicitFinishAction(uint64_t finishingSessionID) const;
  ReceiptAction applyTerminalReceipt(uint64_t sessionID, ReceiptSource source);
  void recoverAfterIncompleteReceipt(uint64_t sessionID, ReceiptSource source);

  bool hasWatchdog() const { return watchdog_ != nullptr; }
  // Completion and clean-up end the watchdog ("action=cancelled").
  void cancelWatchdog();
  // A new recording, or the end of one: the per-dictation markers go.
  void reset();

  const std::optional<uint64_t>& finishCommandInitiatedSessionID() const { return initiated_; }
  const std::optional<uint64_t>& finishCommandSentSessionID() const { return sent_; }
  const std::optional<PendingReceipt>& pendingTerminalReceipt() const { return pending_; }
  bool completedImmediatelyFromFinalTurn() const { return completedImmediately_; }
  void clearCompletedImmediatelyFromFinalTurn() { completedImmediately_ = false; }

  AlternateSpeechFinish(Host host, platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
      : host_(std::move(host)), scheduler_(scheduler), mainThread_(mainThread) {}

 private:
  struct Watchdog {
    uint64_t sessionID = 0;
    platform::CancellationSource cancel;
    std::shared_ptr<platform::TimerHandle> timer;
  };
  bool current(uint64_t sessionID) const { return sessionID == host_.currentSessionID(); }
  void closeTask(uint64_t sessionID);
  void sendFinishCommand(uint64_t sessionID, std::shared_ptr<AlternateSpeechStreamingConnection> connection);
  void closingFailed(uint64_t sessionID, std::exception_ptr error);
  void startWatchdog(uint64_t sessionID);
  // Sleeps `duration` on the continuous clock; `completion` runs on the main
  // loop and says whether `cancelled` (the watchdog's cancellation) was
  // cancelled first.
  void waitForFinishWatchdog(platform::Duration duration, platform::CancellationToken cancelled,
                             std::function<void(WatchdogWaitResult)> completion,
                             std::shared_ptr<platform::TimerHandle> timer);
  std::string receiptFlags(uint64_t sessionID, const std::string& transcriptKey) const;

  Host host_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<uint64_t> initiated_;
  std::optional<uint64_t> sent_;
  std::optional<PendingReceipt> pending_;
  bool completedImmediately_ = false;
  std::shared_ptr<Watchdog> watchdog_;
};

}  // namespace rz
