#pragma once
// A process-wide value that whoever sets the process up installs (a test
// harness, before or between tests) and any thread reads. Keep one in a
// static that is never destroyed: a thread still running at exit may read it.
//
// Thread safety: any thread.

#include <mutex>
#include <optional>
#include <utility>

namespace rz::platform {

template <typename T>
class InstalledValue {
 public:
  // Installs `value` (none: nothing installed) and returns what was there.
  std::optional<T> install(std::optional<T> value) {
    std::lock_guard guard(lock_);
    return std::exchange(value_, std::move(value));
  }

  std::optional<T> get() const {
    std::lock_guard guard(lock_);
    return value_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<T> value_;
};

}  // namespace rz::platform
