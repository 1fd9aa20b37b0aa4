#pragma once
// What the files of PersistentDictationTransport share: a member of an
// envelope read as the wire gives it (any thread), and the transport's
// awaited opening and cancel write (actor only).

#include <exception>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancellation.h"
#include "platform/coro.h"
#include "transport/PersistentDictationTransport.h"

namespace rz::persistent_dictation {

inline std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace rz::persistent_dictation

namespace rz {

// ---------------------------------------------------------------------------
// The opening shared by every caller of ensureConnected. Actor only.

struct PersistentDictationTransport::Opening {
  platform::CancellationSource cancel;
  bool done = false;
  std::exception_ptr error;
  std::vector<std::function<void()>> waiters;

  void finish(std::exception_ptr outcome) {
    done = true;
    error = std::move(outcome);
    auto resume = std::move(waiters);
    waiters.clear();
    for (auto& waiter : resume) waiter();
  }

  platform::Task<void> wait(std::shared_ptr<Opening> self) {
    if (!self->done) {
      std::function<void(std::function<void()>)> begin = [self](std::function<void()> resume) {
        self->waiters.push_back(std::move(resume));
      };
      co_await platform::awaitCallback(std::move(begin));
    }
    if (self->error) std::rethrow_exception(self->error);
  }
};

// One cancel-envelope write, awaited by the next cancel and prepare. Actor
// only.
struct PersistentDictationTransport::CancellationWrite {
  bool done = false;
  std::vector<std::function<void()>> waiters;

  void finish() {
    done = true;
    auto resume = std::move(waiters);
    waiters.clear();
    for (auto& waiter : resume) waiter();
  }

  static platform::Task<void> wait(std::shared_ptr<CancellationWrite> self) {
    if (self->done) co_return;
    std::function<void(std::function<void()>)> begin = [self](std::function<void()> resume) {
      self->waiters.push_back(std::move(resume));
    };
    co_await platform::awaitCallback(std::move(begin));
  }
};

}  // namespace rz
