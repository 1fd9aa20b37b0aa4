#pragma once
// The feedback panel's hold on a dictation. When the panel takes over, the
// draft's history is kept for a restarted dictation, the microphone stops,
// a start still asking for the microphone is cancelled and a recording
// finishes without insertion. The panel then waits for the session to
// settle; a session that does not, or that ends with a kept recording,
// hands what it recorded but did not finish (the speech stream's journal,
// the saved recording or the streamer's) to the saved recording's keeping
// for the report, and is cleaned up. While the hold lasts the session takes
// no start or stop, and a failure keeps its audio instead of ending it.
//
// Threading: main thread only. The settle wait holds the owner weakly (the
// component lives as long as it) and goes on only while it lives.

#include <chrono>
#include <functional>
#include <memory>

namespace rz {

namespace platform {
class Scheduler;
}
class RecoverableAudioRecording;
class SpeechStreamRecoveryJournal;
class SpeechStreamSessionControlling;

class DictationFeedbackFinish {
 public:
  // What the hold reads of the session and asks of it. Every method runs on
  // the main thread, synchronously.
  class Host {
   public:
    virtual ~Host() = default;

    // Asking for the microphone, recording, finishing or recovering.
    virtual bool sessionSettling() const = 0;
    virtual bool sessionIdle() const = 0;
    // The panel takes over, in this order: the draft's history is kept, the
    // microphone stops, then the start is cancelled or the recording
    // finishes without insertion.
    virtual void keepDraftForRestart() = 0;
    virtual void stopMicrophone() = 0;
    virtual void stopSession() = 0;
    // The unsettled session's audio: the input ends (what is buffered goes
    // out), then its stream gives up its journal and is let go.
    virtual void endSpeechInput() = 0;
    virtual std::shared_ptr<SpeechStreamSessionControlling> speechStream() const = 0;
    virtual void releaseSpeechStream() = 0;
    // The saved recording, or else the streamer's finished one; the
    // streamer goes either way.
    virtual std::shared_ptr<RecoverableAudioRecording> takeUnfinishedRecording() = 0;
    virtual void keepFeedbackAudio(std::shared_ptr<SpeechStreamRecoveryJournal> journal,
                                   std::shared_ptr<RecoverableAudioRecording> recording) = 0;
    virtual void cleanUp() = 0;
  };

  // `host` outlives the component; `owner` keeps it alive. The settle wait
  // polls on `scheduler`, which outlives the owner.
  DictationFeedbackFinish(Host& host, std::weak_ptr<void> owner, platform::Scheduler& scheduler);
  DictationFeedbackFinish(const DictationFeedbackFinish&) = delete;
  DictationFeedbackFinish& operator=(const DictationFeedbackFinish&) = delete;

  // From `begin` until the settle wait is over.
  bool active() const { return active_; }
  // The panel takes over. Once only while active.
  void begin();
  // Waits (25 ms polls on the continuous clock, at most `timeout`) for the
  // session to settle; keeps unfinished audio, cleans up and calls
  // `completion` (main thread) once settled.
  void settle(std::chrono::milliseconds timeout, std::function<void()> completion);

 private:
  Host& host_;
  const std::weak_ptr<void> owner_;
  platform::Scheduler& scheduler_;
  bool active_ = false;
};

}  // namespace rz
