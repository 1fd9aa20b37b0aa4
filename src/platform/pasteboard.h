#pragma once
// The general pasteboard of the simulated desktop: an ordered list of items,
// each an ordered list of types that hold bytes or only a promise of them
// (a type offered without data), and a change count. The change count grows
// with every `clearContents()` and with every write by another party
// (`setItems`, `setString(text)`); the helper's own writes after its clear
// (`setString(text, type)`, `writeObjects`) leave it, as the system
// pasteboard's does for its owner. A paste into another application
// (events.h) reads the first item's plain text when the host gets to it.
//
// Journal entries: "pasteboardWrite" (characters: the plain text's length in
// UTF-8 bytes; the text itself is never journalled; result "failed" on a
// scripted write failure).
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rz::platform {

inline constexpr const char* kPlainTextType = "public.utf8-plain-text";

// One type of one item: its bytes, or none when the type is only promised.
struct PasteboardRepresentation {
  std::string type;  // a uniform type identifier
  std::optional<std::string> data;
  bool operator==(const PasteboardRepresentation&) const = default;
};

struct PasteboardItem {
  std::vector<PasteboardRepresentation> representations;  // in the item's order

  PasteboardItem() = default;
  explicit PasteboardItem(std::vector<PasteboardRepresentation> types) : representations(std::move(types)) {}
  // An item of one type with bytes.
  PasteboardItem(std::string type, std::string data)
      : representations{{std::move(type), std::optional<std::string>(std::move(data))}} {}

  std::vector<std::string> types() const;
  // The bytes stored for `type`; none when the type is absent or promised.
  std::optional<std::string> data(const std::string& type) const;
  // The plain-text type read as a string: none when absent, promised or not
  // UTF-8.
  std::optional<std::string> string() const;
  bool operator==(const PasteboardItem&) const = default;
};

// The general pasteboard as the helper uses it. Implemented by the simulated
// desktop (desktop.h).
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Empties the pasteboard; returns the new change count.
  virtual int64_t clearContents() = 0;
  // Another party's copy of one plain text: replaces every item (one write).
  void setString(const std::string& text) { setItems({PasteboardItem{kPlainTextType, text}}); }
  // Another party's copy: replaces every item (one write).
  virtual void setItems(std::vector<PasteboardItem> items) = 0;
  // The owner's write of one string for one type (after `clearContents`):
  // adds an item holding it; answers whether the write succeeded.
  virtual bool setString(const std::string& text, const std::string& type) = 0;
  // The owner's write of whole items, in order, in one call; answers whether
  // it succeeded (a failed write adds nothing).
  virtual bool writeObjects(const std::vector<PasteboardItem>& items) = 0;
  virtual std::vector<PasteboardItem> items() const = 0;
  // The first item's plain text that is readable.
  std::optional<std::string> string() const;
  virtual int64_t changeCount() const = 0;
};

}  // namespace rz::platform
