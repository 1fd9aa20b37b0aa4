#pragma once
// The owner's audio-preparation gate of a recording start (the listening
// cue, output ducking): capture begins only once the owner said it may, for
// the session that asked, while its start-up stands and the session is
// asking for permission or recording. The owner may answer late, twice or
// after the session is gone; only its first answer counts, and one that
// comes too late is logged and refused. An owner that could not prepare
// ends the session.
//
// Threading: main thread only. The owner's answer reaches the host only
// while the gate's owner lives.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace rz {

class DictationAudioPreparationGate {
 public:
  class Host {
   public:
    virtual ~Host() = default;
    virtual uint64_t currentSessionID() const = 0;
    // The session is asking for permission or recording.
    virtual bool acceptsCapture() const = 0;
    // Whether the start-up running now has been cancelled, asked again
    // whenever the returned check runs (a later start-up does not count).
    virtual std::function<bool()> startupCancellation() const = 0;
    // Asks the owner to prepare capture; `answer` tells whether capture may
    // begin.
    virtual void askOwner(std::function<void(bool)> answer) = 0;
    // Ends the session with a user-facing text.
    virtual void fail(const std::string& message) = 0;
  };

  static constexpr const char* kPreparationFailedText = "Could not prepare audio output for dictation.";

  // `owner` is held weakly and must live around each call into the host.
  DictationAudioPreparationGate(Host& host, std::weak_ptr<void> owner) : host_(host), owner_(std::move(owner)) {}

  // `completion` hears whether capture may begin for `sessionID`: at once
  // (false) when that session is no longer current or its start-up was
  // cancelled, else once the owner answers. Never after the owner is gone.
  void prepare(uint64_t sessionID, std::function<void(bool)> completion);

 private:
  Host& host_;
  std::weak_ptr<void> owner_;
};

}  // namespace rz
