#pragma once
// The general pasteboard of the simulated desktop: typed items and a change
// count that grows with every write, as the system pasteboard's does. A paste
// into another application (events.h) reads its plain text.
//
// Journal entries: "pasteboardWrite" (characters: the text's length in
// UTF-8 bytes; the text itself is never journalled).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rz::platform {

struct DesktopState;

struct PasteboardItem {
  std::string type;  // a uniform type identifier, "public.utf8-plain-text" for text
  std::string data;
  bool operator==(const PasteboardItem&) const = default;
};

inline constexpr const char* kPlainTextType = "public.utf8-plain-text";

class Pasteboard {
 public:
  explicit Pasteboard(DesktopState& state) : state_(state) {}
  Pasteboard(const Pasteboard&) = delete;
  Pasteboard& operator=(const Pasteboard&) = delete;

  // Empties the pasteboard; returns the new change count.
  int64_t clearContents();
  void setString(const std::string& text);
  // Replaces every item (one write).
  void setItems(std::vector<PasteboardItem> items);
  std::vector<PasteboardItem> items() const;
  std::optional<std::string> string() const;
  int64_t changeCount() const;

 private:
  DesktopState& state_;
};

}  // namespace rz::platform
