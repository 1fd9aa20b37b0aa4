#pragma once
// One speculative provider preparation for a gesture that is likely to start
// a dictation (a first tap, a press that may become a hold). The dictation
// controller prepares a generation as soon as the gesture announces itself,
// so that an accepted gesture starts faster.
//
// At most one generation is held. It is handed on when the gesture is
// accepted or a target is prepared anyway, kept in place for its expiry when
// the gesture is dismissed, and given back with a reason when a new gesture
// replaces it or the expiry runs out. Every completion ends the generation
// once; later completions do nothing.
//
// Threads: main thread only. The expiry is a main-thread timer on the
// continuous clock that captures the generation it was armed for and does
// nothing once that generation is no longer the one held.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TaskHandle.h"
#include "platform/clock.h"

namespace rz {

class AnticipatedSpeechPreparation {
 public:
  using Prepare = std::function<std::optional<uint64_t>()>;
  using Cancel = std::function<void(uint64_t generation, const std::string& reason)>;
  using PreserveForTarget = std::function<bool()>;
  using HandOff = std::function<void(uint64_t generation)>;

  // Empty closures count as "nothing prepared" and "no target". The expiry
  // waits on `scheduler` and runs on `mainThread`, which both outlive the
  // preparation.
  AnticipatedSpeechPreparation(int64_t expirationMilliseconds, Prepare prepare, Cancel cancel,
                               PreserveForTarget preserveForTarget, HandOff handOff, platform::Scheduler& scheduler,
                               platform::TaskRunner& mainThread);
  ~AnticipatedSpeechPreparation();
  AnticipatedSpeechPreparation(const AnticipatedSpeechPreparation&) = delete;
  AnticipatedSpeechPreparation& operator=(const AnticipatedSpeechPreparation&) = delete;

  // A gesture announced itself: a new generation replaces the one held.
  void begin(const std::string& trigger);
  // The gesture was decided. Accepted, or with a target prepared anyway, the
  // generation is handed on; otherwise it stays until its expiry.
  void finish(bool accepted, const std::string& reason);
  // Ends the current generation once: handed on or cancelled with `reason`.
  void complete(bool preserve, const std::string& reason);

  std::optional<uint64_t> generation() const { return generation_; }
  bool expiryArmed() const { return expiry_.has_value(); }
  int64_t expirationMilliseconds() const { return expirationMilliseconds_; }

 private:
  void armExpiry(uint64_t generation);

  int64_t expirationMilliseconds_;
  Prepare prepare_;
  Cancel cancel_;
  PreserveForTarget preserveForTarget_;
  HandOff handOff_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::optional<uint64_t> generation_;
  std::optional<TaskHandle> expiry_;
  // Expiry timers check this before touching the object.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace rz
