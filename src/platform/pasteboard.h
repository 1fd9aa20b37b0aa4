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

struct PasteboardItem {
  std::string type;  // a uniform type identifier, "public.utf8-plain-text" for text
  std::string data;
  bool operator==(const PasteboardItem&) const = default;
};

inline constexpr const char* kPlainTextType = "public.utf8-plain-text";

// The general pasteboard as the helper uses it. Implemented by the simulated
// desktop (desktop.h).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Empties the pasteboard; returns the new change count.
  virtual int64_t clearContents() = 0;
  void setString(const std::string& text) { setItems({PasteboardItem{kPlainTextType, text}}); }
  // Replaces every item (one write).
  virtual void setItems(std::vector<PasteboardItem> items) = 0;
  virtual std::vector<PasteboardItem> items() const = 0;
  // The first plain-text item.
  std::optional<std::string> string() const;
  virtual int64_t changeCount() const = 0;
};

}  // namespace rz::platform
