#pragma once
// Staging a transcript on the general pasteboard without losing what the
// user had copied. A transaction first copies every item of the clipboard
// (each item's types in their order, with their bytes), then writes the
// text; the caller gives it back exactly once, and the copy is written back
// unless the pasteboard changed after staging (the user or another
// application copied something newer, which is then left alone).
//
// A type offered without data cannot be copied, except the UTF-16 plain
// text, which is made from the item's plain-text string (a byte-order mark
// and little-endian code units, as the target platform's UTF-16 string
// encoding gives). Any other such type refuses the whole copy: staging over
// a clipboard that could not be given back would lose it.
//
// A write-back that fails is tried once more and always logged
// ("[PasteboardWriteBack]"), at error when the second try fails too, since
// the user's clipboard is then gone. It is not tried again when another
// party wrote the pasteboard meanwhile: their copy is newer and stays.
//
// Thread safety: main thread only; not reentrant.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pasteboard.h"

namespace rz {

// The pasteboard as a transaction sees it. The general pasteboard answers
// through `GeneralPasteboardAccess`; tests may stand in their own. As on the
// system pasteboard, the owner's writes after its `clearContents()` leave
// the change count where the clear put it: a count that moved means another
// party wrote.
class PasteboardAccess {
 public:
  virtual ~PasteboardAccess() = default;
  virtual int64_t changeCount() const = 0;
  // None when the pasteboard answers no list at all (counts as empty).
  virtual std::optional<std::vector<platform::PasteboardItem>> pasteboardItems() const = 0;
  // Answers the new change count.
  virtual int64_t clearContents() = 0;
  virtual bool setString(const std::string& text, const std::string& type) = 0;
  virtual bool writeObjects(const std::vector<platform::PasteboardItem>& items) = 0;
};

class GeneralPasteboardAccess final : public PasteboardAccess {
 public:
  explicit GeneralPasteboardAccess(platform::Pasteboard& pasteboard) : pasteboard_(pasteboard) {}
  int64_t changeCount() const override { return pasteboard_.changeCount(); }
  std::optional<std::vector<platform::PasteboardItem>> pasteboardItems() const override { return pasteboard_.items(); }
  int64_t clearContents() override { return pasteboard_.clearContents(); }
  bool setString(const std::string& text, const std::string& type) override { return pasteboard_.setString(text, type); }
  bool writeObjects(const std::vector<platform::PasteboardItem>& items) override {
    return pasteboard_.writeObjects(items);
  }

 private:
  platform::Pasteboard& pasteboard_;
};

inline constexpr const char* kUTF16ExternalPlainTextType = "public.utf16-external-plain-text";

// A value copy of the clipboard.
struct PasteboardSnapshot {
  struct Entry {
    std::string type;
    std::string bytes;
    bool operator==(const Entry&) const = default;
  };
  // One list per item, in the pasteboard's order; each in the item's type order.
  std::vector<std::vector<Entry>> items;
  int64_t totalBytes = 0;  // every stored entry, synthesized ones included
  int64_t synthesizedTypeCount = 0;

  // None when an item's type can be neither read nor synthesized (logged).
  static std::optional<PasteboardSnapshot> copy(const PasteboardAccess& pasteboard);
  // Clears the pasteboard and writes the items back in one call (nothing for
  // an empty clipboard), retrying once unless another party wrote the
  // pasteboard meanwhile; answers success. `purpose` names the
  // write-back in its log lines ("restore", "stage").
  bool restore(PasteboardAccess& pasteboard, std::string_view purpose) const;
};

// UTF-8 text as UTF-16 with a byte-order mark, little-endian; none for text
// that is not UTF-8.
std::optional<std::string> utf16ExternalRepresentation(const std::string& utf8);

enum class PasteboardRestoration { restored, preservedNewerClipboard, restoreFailed, alreadyFinished };
// The word every log line uses: "restored", "preserved_newer_clipboard",
// "restore_failed", "already_finished".
const char* rawText(PasteboardRestoration restoration);

class PasteboardTransaction {
 public:
  // Snapshots the clipboard and writes `text` as plain text; none when the
  // text is not UTF-8 or the clipboard cannot be copied (nothing touched),
  // the text cannot be written (the copy is written back first), or another
  // party wrote the pasteboard while the text was being staged (their copy
  // is left as it is).
  static std::shared_ptr<PasteboardTransaction> begin(const std::string& text,
                                                      std::shared_ptr<PasteboardAccess> pasteboard);
  virtual ~PasteboardTransaction() = default;
  PasteboardTransaction(const PasteboardTransaction&) = delete;
  PasteboardTransaction& operator=(const PasteboardTransaction&) = delete;

  int64_t originalItemCount() const { return static_cast<int64_t>(snapshot_.items.size()); }
  int64_t originalTotalBytes() const { return snapshot_.totalBytes; }
  int64_t originalSynthesizedTypeCount() const { return snapshot_.synthesizedTypeCount; }
  int64_t stagedChangeCount() const { return stagedChangeCount_; }
  const PasteboardSnapshot& snapshot() const { return snapshot_; }

  virtual bool isFinished() const { return finished_; }
  // Only the first call acts; later ones answer alreadyFinished.
  virtual PasteboardRestoration restoreIfOwned();

 protected:
  PasteboardTransaction() = default;  // transactions scripted by tests

 private:
  PasteboardTransaction(std::shared_ptr<PasteboardAccess> pasteboard, PasteboardSnapshot snapshot,
                        int64_t stagedChangeCount);

  std::shared_ptr<PasteboardAccess> pasteboard_;
  PasteboardSnapshot snapshot_;
  int64_t stagedChangeCount_ = 0;
  bool finished_ = false;
};

}  // namespace rz
