#pragma once
// The simulated general pasteboard: plain text and a change count that grows
// with every write, as the system pasteboard's does.
//
// Journal entries: "pasteboardWrite" (characters: the text's length in
// UTF-8 bytes; the text itself is never journalled).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace rz::platform {

class Pasteboard {
 public:
  static Pasteboard& general();

  // Empties the pasteboard; returns the new change count.
  int64_t clearContents();
  void setString(const std::string& text);
  std::optional<std::string> string() const;
  int64_t changeCount() const;

 private:
  Pasteboard() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  int64_t changeCount_ = 0;
};

}  // namespace rz::platform
