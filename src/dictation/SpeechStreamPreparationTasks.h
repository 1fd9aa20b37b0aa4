#pragma once
// The speech-stream preparations a recording's attempts open, as tasks: a
// fresh one from the preparation factory, and the connection inside one.
//
// Threading: main thread (the tasks run on the main loop).

#include <memory>

#include "dictation/DictationControllerConfiguration.h"
#include "platform/task.h"

namespace rz {

class DictationFeedbackTrace;
class SpeechStreamConnectionPreparation;

// A preparation from the factory; the factory's error is thrown. `trace`
// (may be null) is the current feedback trace for the length of the
// factory's call, so what the preparation sets up is filed under its
// dictation.
platform::Task<std::shared_ptr<void>> makePrepared(DictationControllerConfiguration::SpeechStreamPreparationFactory factory,
                                                   uint64_t generation, SpeechStreamMode mode,
                                                   std::shared_ptr<DictationFeedbackTrace> trace = nullptr);
// The connection inside an opaque preparation; throws invalidHandshake when
// it holds none.
std::shared_ptr<SpeechStreamConnectionPreparation> connectionOf(const std::shared_ptr<void>& opaque);

}  // namespace rz
