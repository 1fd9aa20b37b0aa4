/*
 * Supplies the default feedback handover: a task that completes with a null journal.
 */
#include "speechstream/SpeechStreamSession.h"
#include "platform/coro.h"

namespace rz {

platform::Task<std::shared_ptr<SpeechStreamRecoveryJournal>>
SpeechStreamSessionControlling::detachRecordingForFeedback() {
  co_return nullptr;
}

}  // namespace rz
