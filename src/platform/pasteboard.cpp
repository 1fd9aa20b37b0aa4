/*
 * Keeps the simulated pasteboard's items and change count in the shared desktop state, which each
 * access locks. Replacing all items or clearing them raises the count, while appending through
 * `writeObjects` leaves it alone. Both kinds of write journal the size of their plain text after
 * the lock is released, so entries from concurrent writers may be in another order than the
 * writes. Scripted failures affect appends only.
 */
#include "platform/pasteboard.h"

#include <algorithm>

#include <unicode/utf8.h>

#include "platform/desktop_state.h"

namespace rz::platform {

namespace {

bool isUTF8(const std::string& bytes) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Advances `i` past one sequence and sets `c` negative if it is ill-formed: bytes 41 C3 pass
    // "A", then fail on the cut-off C3.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Counts bytes, not characters: "é" adds 2. Promised text adds nothing, but text that is not valid
// UTF-8 still counts.
std::size_t plainTextBytes(const std::vector<PasteboardItem>& items) {
  std::size_t characters = 0;
  for (const auto& item : items) {
    if (auto text = item.data(kPlainTextType)) characters += text->size();
  }
  return characters;
}

}  // namespace

std::vector<std::string> PasteboardItem::types() const {
  std::vector<std::string> names;
  names.reserve(representations.size());
  for (const auto& representation : representations) names.push_back(representation.type);
  return names;
}

std::optional<std::string> PasteboardItem::data(const std::string& type) const {
  for (const auto& representation : representations) {
    // The first entry of a type decides: if it is only a promise, a later duplicate with bytes is
    // not reached.
    if (representation.type == type) return representation.data;
  }
  return std::nullopt;
}

std::optional<std::string> PasteboardItem::string() const {
  auto bytes = data(kPlainTextType);
  if (!bytes || !isUTF8(*bytes)) return std::nullopt;
  return bytes;
}

SimulatedPasteboard::SimulatedPasteboard(const std::shared_ptr<DesktopState>& state) : state_(*state), weak_(state) {}

int64_t SimulatedPasteboard::clearContents() {
  std::lock_guard guard(state_.lock);
  state_.pasteboardItems.clear();
  return ++state_.changeCount;
}

void SimulatedPasteboard::setItems(std::vector<PasteboardItem> items) {
  // Counted before the move below empties `items`.
  const std::size_t characters = plainTextBytes(items);
  {
    std::lock_guard guard(state_.lock);
    state_.pasteboardItems = std::move(items);
    ++state_.changeCount;
  }
  state_.journal.record("pasteboardWrite", {{"characters", std::to_string(characters)}});
}

bool SimulatedPasteboard::writeObjects(const std::vector<PasteboardItem>& items) {
  bool failed = false;
  {
    std::lock_guard guard(state_.lock);
    if (state_.pasteboardWriteFailures > 0) {
      // Each failing call uses up one scripted failure, however many items it carries.
      --state_.pasteboardWriteFailures;
      failed = true;
    } else {
      state_.pasteboardItems.insert(state_.pasteboardItems.end(), items.begin(), items.end());
    }
  }
  state_.journal.record("pasteboardWrite", {{"characters", std::to_string(plainTextBytes(items))},
                                            {"result", failed ? "failed" : "written"}});
  return !failed;
}

bool SimulatedPasteboard::setString(const std::string& text, const std::string& type) {
  return writeObjects({PasteboardItem{type, text}});
}

std::vector<PasteboardItem> SimulatedPasteboard::items() const {
  std::lock_guard guard(state_.lock);
  return state_.pasteboardItems;
}

std::optional<std::string> Pasteboard::string() const {
  // Works on a copy, so the lock is not held while text is checked; items without readable text
  // are skipped.
  for (const auto& item : items()) {
    if (auto text = item.string()) return text;
  }
  return std::nullopt;
}

int64_t SimulatedPasteboard::changeCount() const {
  std::lock_guard guard(state_.lock);
  return state_.changeCount;
}

// ---- Scripting.

void SimulatedPasteboard::failWrites(int count) {
  std::lock_guard guard(state_.lock);
  state_.pasteboardWriteFailures = std::max(0, count);
}

void SimulatedPasteboard::copyAfter(Duration after, std::vector<PasteboardItem> items) {
  // The weak pointer keeps a pending copy from prolonging the desktop state's life; if the state
  // is gone, nothing happens.
  state_.scheduler().schedule(after, state_.runner(), [weak = weak_, items] {
    auto state = weak.lock();
    if (!state) return;
    SimulatedPasteboard(state).setItems(items);
  });
}

}  // namespace rz::platform
