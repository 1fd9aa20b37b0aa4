#include "platform/pasteboard.h"

#include "platform/desktop_state.h"

namespace rz::platform {

int64_t SimulatedPasteboard::clearContents() {
  std::lock_guard guard(state_.lock);
  state_.pasteboardItems.clear();
  return ++state_.changeCount;
}

void SimulatedPasteboard::setItems(std::vector<PasteboardItem> items) {
  std::size_t characters = 0;
  for (const auto& item : items) {
    if (item.type == kPlainTextType) characters += item.data.size();
  }
  {
    std::lock_guard guard(state_.lock);
    state_.pasteboardItems = std::move(items);
    ++state_.changeCount;
  }
  state_.journal.record("pasteboardWrite", {{"characters", std::to_string(characters)}});
}

std::vector<PasteboardItem> SimulatedPasteboard::items() const {
  std::lock_guard guard(state_.lock);
  return state_.pasteboardItems;
}

std::optional<std::string> Pasteboard::string() const {
  for (const auto& item : items()) {
    if (item.type == kPlainTextType) return item.data;
  }
  return std::nullopt;
}

int64_t SimulatedPasteboard::changeCount() const {
  std::lock_guard guard(state_.lock);
  return state_.changeCount;
}

}  // namespace rz::platform
