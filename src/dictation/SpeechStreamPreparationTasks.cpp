/*
 * Turns the callback-style preparation factory into an awaitable task, and unwraps the connection
 * from the untyped preparation it yields.
 */
#include "dictation/SpeechStreamPreparationTasks.h"

#include "platform/coro.h"
#include "reporting/DictationFeedback.h"
#include "speechstream/SpeechStreamPreparation.h"

namespace rz {

platform::Task<std::shared_ptr<void>> makePrepared(DictationControllerConfiguration::SpeechStreamPreparationFactory factory,
                                                   uint64_t generation, SpeechStreamMode mode,
                                                   std::shared_ptr<DictationFeedbackTrace> trace) {
  std::shared_ptr<void> made;
  std::exception_ptr failure;
  std::function<void(std::function<void()>)> begin = [&](std::function<void()> resume) {
    // The binding ends when the factory call returns, so a callback that comes later runs outside
    // it.
    const DictationFeedbackTrace::Binding bound(trace);
    factory(generation, mode, [&made, &failure, resume](std::shared_ptr<void> preparation, std::exception_ptr error) {
      made = std::move(preparation);
      failure = error;
      // Resuming comes last: the coroutine may then run to its end, and made and failure live in
      // its frame.
      resume();
    });
  };
  co_await platform::awaitCallback(begin);
  // An error wins even if a preparation came with it.
  if (failure) std::rethrow_exception(failure);
  co_return made;
}

std::shared_ptr<SpeechStreamConnectionPreparation> connectionOf(const std::shared_ptr<void>& opaque) {
  auto preparation = SpeechStreamConnectionPreparation::fromOpaque(opaque);
  if (!preparation) throw SpeechStreamSessionError::invalidHandshake();
  return preparation;
}

}  // namespace rz
