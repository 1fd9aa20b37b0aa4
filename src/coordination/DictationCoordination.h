#pragma once
// The value records and small helpers that the dictation-flow components of
// this folder share: the gesture that asked for a dictation, the identity of
// a text field and the speculative provider preparation of a likely gesture.
//
// The flow itself lives in the components beside this header (target
// tracking, gesture activation, trackpad activation, context observation,
// cursor message, destination control, insertion, last-dictation recovery,
// transcript presentation, feedback and the dictation reactions). Each
// receives what it needs through its constructor; none reaches back into the
// application shell that owns it.
//
// Threads: main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "accessibility/DictationFieldIdentity.h"
#include "platform/views.h"

namespace rz {

// The gesture that asked for a dictation.
enum class GestureActivationTrigger { trackpadDoubleTap, mouseHold };
const char* rawText(GestureActivationTrigger trigger);


// One speculative provider preparation for a gesture that is likely to start
// a dictation. A preparation has at most one live generation; completing it
// either hands the generation on (the gesture became a start) or cancels it.
class AnticipatedSpeechPreparation {
 public:
  using Prepare = std::function<std::optional<uint64_t>()>;
  using Cancel = std::function<void(uint64_t generation, const std::string& reason)>;
  using PreserveForTarget = std::function<bool()>;
  using HandOff = std::function<void(uint64_t generation)>;

  AnticipatedSpeechPreparation(int64_t expirationMilliseconds, Prepare prepare, Cancel cancel,
                               PreserveForTarget preserveForTarget, HandOff handOff);
  ~AnticipatedSpeechPreparation();
  AnticipatedSpeechPreparation(const AnticipatedSpeechPreparation&) = delete;
  AnticipatedSpeechPreparation& operator=(const AnticipatedSpeechPreparation&) = delete;

  void begin(const std::string& trigger);
  void finish(bool accepted, const std::string& reason);
  // Ends the current generation once; later calls do nothing.
  void complete(bool preserve, const std::string& reason);

  std::optional<uint64_t> generation() const { return generation_; }
  int64_t expirationMilliseconds() const { return expirationMilliseconds_; }

 private:
  int64_t expirationMilliseconds_;
  Prepare prepare_;
  Cancel cancel_;
  PreserveForTarget preserveForTarget_;
  HandOff handOff_;
  std::optional<uint64_t> generation_;
};

}  // namespace rz
