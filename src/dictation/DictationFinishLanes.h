#pragma once
// The end of a stopped dictation: capture ends once for every provider, then
// the provider the session runs on gives its final transcript — the
// on-device analyzer under a 12-second watchdog, the speech stream once its
// provider has sent the input it was given, the alternate provider through its own finish. It owns
// the two finish tasks of a session (the speech stream's finish and the
// watchdog), which the session's other finishes (the reviewed finish, the
// supplemental recovery, a Retry's replay, the finish on the on-device text)
// take and call off through it, so one session never runs two of either.
//
// Threading: main thread only. Every step that resumes later runs only while
// the owner lives and re-checks that its session is still the current one
// and finishing, so a discard or a new dictation in between is left alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationTask.h"
#include "providers/DevelopmentTranscriptionProvider.h"

namespace rz {

namespace platform {
class Scheduler;
class TaskRunner;
}
class DictationAppleSpeechSession;
class DictationProviderSession;
class SpeechStreamSessionControlling;
class SpeechStreamSessionError;

class DictationFinishLanes {
 public:
  class Host {
   public:
    virtual ~Host() = default;
    // `sessionID` is the current session and it is finishing.
    virtual bool finishing(uint64_t sessionID) const = 0;
    virtual DevelopmentTranscriptionProvider provider() const = 0;
    // Stops the engine and the tap; the on-device fan-out gives what it holds.
    virtual void endCapture() = 0;
    // When the recording started (reference-date seconds), forgotten here.
    virtual std::optional<double> takeRecordingStart() = 0;
    // The analyzer finishes only from system 26 on.
    virtual bool analyzerCanFinish() const = 0;
    virtual std::shared_ptr<DictationAppleSpeechSession> analyzerSession() const = 0;
    virtual void releaseAnalyzerSession() = 0;
    virtual std::shared_ptr<SpeechStreamSessionControlling> speechSession() const = 0;
    // No more audio reaches the speech stream.
    virtual void endSpeechInput() = 0;
    // The speech stream's provider: its stream is finished only once it was
    // handed all the input it was given (a start-up still running hands it
    // over when it ends, however it ends).
    virtual DictationProviderSession& speechStreamProvider() = 0;
    virtual void speechStreamFailed(const SpeechStreamSessionError& error, uint64_t sessionID) = 0;
    virtual void finishAlternate(uint64_t sessionID, int64_t durationMilliseconds) = 0;
    // Delivers the final text with the source the log names.
    virtual void complete(const std::string& text, const std::string& source) = 0;
    // Ends the session with a user-facing text.
    virtual void fail(const std::string& message) = 0;
  };

  // A finish task, held while it runs.
  using Task = DictationTask;

  // `host` outlives this component; `owner` keeps the host alive (the host
  // itself, in the product). `scheduler` runs the watchdog and reads the time;
  // the watchdog fires on `mainThread`.
  DictationFinishLanes(Host& host, std::weak_ptr<void> owner, platform::Scheduler& scheduler,
                       platform::TaskRunner& mainThread);
  ~DictationFinishLanes();
  DictationFinishLanes(const DictationFinishLanes&) = delete;
  DictationFinishLanes& operator=(const DictationFinishLanes&) = delete;

  // Ends capture and asks the session's provider for its final transcript;
  // only while `sessionID` is current and finishing.
  void finalize(uint64_t sessionID);

  // The speech stream's finish: `hold` calls off the one held and holds a
  // new one; `replace` holds a new one and leaves the old running (a Retry's
  // replay); `release` lets go of `task` if it is still the one held.
  Task holdSpeechStreamFinish();
  Task replaceSpeechStreamFinish();
  void cancelSpeechStreamFinish();
  void releaseSpeechStreamFinish(const Task& task);
  bool hasSpeechStreamFinish() const { return speechStreamFinish_ != nullptr; }

  // The finish's watchdog, in the same way.
  Task holdWatchdog();
  void cancelWatchdog();
  void releaseWatchdog(const Task& task);
  bool hasWatchdog() const { return watchdog_ != nullptr; }

 private:
  void finishAnalyzer(uint64_t sessionID, int64_t durationMilliseconds);
  void analyzerFinished(uint64_t sessionID, const std::shared_ptr<DictationAppleSpeechSession>& session,
                        std::optional<std::string> transcript, std::exception_ptr error);
  void finishSpeechStream(uint64_t sessionID, int64_t durationMilliseconds);
  void speechStreamFinished(uint64_t sessionID, int64_t durationMilliseconds,
                            const std::shared_ptr<SpeechStreamSessionControlling>& session, const Task& task,
                            const SpeechStreamSessionError* failure, const std::string& transcript);

  Host& host_;
  std::weak_ptr<void> owner_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  Task speechStreamFinish_;
  Task watchdog_;
};

}  // namespace rz
