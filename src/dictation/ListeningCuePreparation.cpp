#include "dictation/ListeningCuePreparation.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz {

struct ListeningCuePreparation::TaskState {
  bool done = false;
  std::shared_ptr<const ListeningCueSound> value;
  std::vector<Completion> waiters;
};

std::shared_ptr<const ListeningCueSound> ListeningCuePreparation::loadBundledCue() {
  const auto resources = platform::Bundle::main().resourcesPath();
  if (resources.empty()) return nullptr;
  const auto path = resources / "ListeningCue.wav";
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto sound = std::make_shared<ListeningCueSound>();
  sound->path = path.string();
  sound->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (sound->bytes.empty()) return nullptr;
  return sound;
}

ListeningCuePreparation::ListeningCuePreparation(Loader loader) : loader_(std::move(loader)) {}

void ListeningCuePreparation::prepare() {
  if (state_) return;
  auto state = std::make_shared<TaskState>();
  state_ = state;
  platform::BackgroundPool::detach(
      [state, loader = loader_] {
        auto value = loader ? loader() : nullptr;
        platform::MainLoop::shared().post([state, value = std::move(value)] {
          state->done = true;
          state->value = value;
          auto waiters = std::move(state->waiters);
          state->waiters.clear();
          for (auto& waiter : waiters)
            if (waiter) waiter(value);
        });
      },
      platform::QualityOfService::userInitiated);
}

void ListeningCuePreparation::value(Completion completion) {
  if (!state_) {
    platform::MainLoop::shared().post([completion = std::move(completion)] {
      if (completion) completion(nullptr);
    });
    return;
  }
  if (!state_->done) {
    state_->waiters.push_back(std::move(completion));
    return;
  }
  platform::MainLoop::shared().post([completion = std::move(completion), value = state_->value] {
    if (completion) completion(value);
  });
}

}  // namespace rz
