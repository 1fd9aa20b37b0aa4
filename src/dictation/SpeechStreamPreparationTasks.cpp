#include "dictation/SpeechStreamPreparationTasks.h"

#include "dictation/DictationProviderPreparation.h"
#include "speechstream/SpeechStreamPreparation.h"

namespace rz {

platform::Task<std::shared_ptr<void>> takePrepared(std::weak_ptr<DictationController> weak, SpeechStreamMode mode) {
  std::shared_ptr<void> taken;
  std::function<void(std::function<void()>)> begin = [&](std::function<void()> resume) {
    auto self = weak.lock();
    if (!self) return;  // the suspended task is destroyed
    auto& preparation = self->providerPreparation();
    preparation.takePreparedSpeechStreamConnection(mode, [&taken, resume](std::shared_ptr<void> prepared) {
      taken = std::move(prepared);
      resume();
    });
  };
  co_await platform::awaitCallback(begin);
  co_return taken;
}

platform::Task<std::shared_ptr<void>> makePrepared(DictationController::SpeechStreamPreparationFactory factory,
                                                   uint64_t generation, SpeechStreamMode mode) {
  std::shared_ptr<void> made;
  std::exception_ptr failure;
  std::function<void(std::function<void()>)> begin = [&](std::function<void()> resume) {
    factory(generation, mode, [&made, &failure, resume](std::shared_ptr<void> preparation, std::exception_ptr error) {
      made = std::move(preparation);
      failure = error;
      resume();
    });
  };
  co_await platform::awaitCallback(begin);
  if (failure) std::rethrow_exception(failure);
  co_return made;
}

std::shared_ptr<SpeechStreamConnectionPreparation> connectionOf(const std::shared_ptr<void>& opaque) {
  auto preparation = SpeechStreamConnectionPreparation::fromOpaque(opaque);
  if (!preparation) throw SpeechStreamSessionError::invalidHandshake();
  return preparation;
}

}  // namespace rz
