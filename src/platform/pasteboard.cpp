#include "platform/pasteboard.h"

#include "platform/side_effects.h"

namespace rz::platform {

Pasteboard& Pasteboard::general() {
  static Pasteboard pasteboard;
  return pasteboard;
}

int64_t Pasteboard::clearContents() {
  std::lock_guard guard(mutex_);
  text_.reset();
  return ++changeCount_;
}

void Pasteboard::setString(const std::string& text) {
  {
    std::lock_guard guard(mutex_);
    text_ = text;
    ++changeCount_;
  }
  SideEffectJournal::shared().record("pasteboardWrite", {{"characters", std::to_string(text.size())}});
}

std::optional<std::string> Pasteboard::string() const {
  std::lock_guard guard(mutex_);
  return text_;
}

int64_t Pasteboard::changeCount() const {
  std::lock_guard guard(mutex_);
  return changeCount_;
}

}  // namespace rz::platform
