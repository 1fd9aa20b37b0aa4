#pragma once
// The speech-stream preparations a recording's attempts open, as tasks: the
// one the controller prepared ahead of the start, or a fresh one from the
// preparation factory.
//
// Threading: main thread (the tasks run on the main loop).

#include <memory>

#include "dictation/DictationController.h"
#include "platform/coro.h"

namespace rz {

class SpeechStreamConnectionPreparation;

// A preparation from the controller's take operation: none when the take
// found nothing (or the controller is gone).
platform::Task<std::shared_ptr<void>> takePrepared(std::weak_ptr<DictationController> weak, SpeechStreamMode mode);
// A preparation from the factory; the factory's error is thrown.
platform::Task<std::shared_ptr<void>> makePrepared(DictationController::SpeechStreamPreparationFactory factory,
                                                   uint64_t generation, SpeechStreamMode mode);
// The connection inside an opaque preparation; throws invalidHandshake when
// it holds none.
std::shared_ptr<SpeechStreamConnectionPreparation> connectionOf(const std::shared_ptr<void>& opaque);

}  // namespace rz
