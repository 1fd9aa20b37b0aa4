/*
 * Puts text on the pasteboard for a paste and later returns what was there before. begin copies
 * every item into a snapshot, clears, writes the text and keeps the resulting change count;
 * restoreIfOwned compares that count with the current one and writes the snapshot back if they
 * match. The change count is therefore the sole evidence of ownership: a different value means
 * another party wrote, and their content is left alone. Each transaction can be finished once.
 */
#include "insertion/PasteboardTransaction.h"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "foundation/Diagnostics.h"

namespace rz {

// The result is a little-endian byte order mark followed by the text in UTF-16LE. "A" becomes FF
// FE 41 00, and empty text gives just the two mark bytes, not none.
std::optional<std::string> utf16ExternalRepresentation(const std::string& utf8) {
  std::string bytes("\xFF\xFE", 2);
  // Two bytes per UTF-8 byte is an upper bound: one to three bytes yield one unit, four bytes
  // yield two.
  bytes.reserve(2 + utf8.size() * 2);
  const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto length = static_cast<int32_t>(utf8.size());
  int32_t i = 0;
  auto put = [&bytes](UChar unit) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  };
  while (i < length) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence; the whole conversion fails
    // instead of substituting a character.
    if (c < 0) return std::nullopt;
    if (U_IS_BMP(c)) {
      put(static_cast<UChar>(c));
    } else {
      // Characters beyond U+FFFF need a surrogate pair, lead first. U+1F600 becomes D83D DE00,
      // stored as 3D D8 00 DE.
      put(U16_LEAD(c));
      put(U16_TRAIL(c));
    }
  }
  return bytes;
}

// All or nothing: one representation that can be neither read nor rebuilt makes the whole copy
// fail, since restoring a partial snapshot would lose part of the user's clipboard.
std::optional<PasteboardSnapshot> PasteboardSnapshot::copy(const PasteboardAccess& pasteboard) {
  PasteboardSnapshot snapshot;
  const auto items = pasteboard.pasteboardItems().value_or(std::vector<platform::PasteboardItem>{});
  snapshot.items.reserve(items.size());
  for (std::size_t index = 0; index < items.size(); ++index) {
    std::vector<Entry> entries;
    for (const auto& representation : items[index].representations) {
      const std::string where = "[PasteboardSnapshot] item=" + std::to_string(index) + " type=" + representation.type;
      if (representation.data) {
        snapshot.totalBytes += static_cast<int64_t>(representation.data->size());
        entries.push_back({representation.type, *representation.data});
        continue;
      }
      std::optional<std::string> synthesized;
      // This type alone can be rebuilt, because its bytes follow from the plain text of the same
      // item.
      if (representation.type == kUTF16ExternalPlainTextType) {
        if (auto text = items[index].string()) synthesized = utf16ExternalRepresentation(*text);
      }
      if (!synthesized) {
        Diagnostics::shared().recordWithRemoteReceipt(where + " materialized=false synthesized=false",
                                                      DiagnosticLevel::warning);
        return std::nullopt;
      }
      Diagnostics::shared().recordWithRemoteReceipt(
          where + " materialized=false synthesized=true source=plain_text", DiagnosticLevel::notice);
      snapshot.totalBytes += static_cast<int64_t>(synthesized->size());
      ++snapshot.synthesizedTypeCount;
      entries.push_back({representation.type, std::move(*synthesized)});
    }
    snapshot.items.push_back(std::move(entries));
  }
  return snapshot;
}

// Makes at most two attempts. The items are copied rather than moved, so the snapshot is unchanged
// afterwards.
bool PasteboardSnapshot::restore(PasteboardAccess& pasteboard, std::string_view purpose) const {
  std::vector<platform::PasteboardItem> written;
  written.reserve(items.size());
  for (const auto& entries : items) {
    platform::PasteboardItem item;
    for (const auto& entry : entries) item.representations.push_back({entry.type, entry.bytes});
    written.push_back(std::move(item));
  }
  int64_t cleared = 0;
  // Each attempt clears first and remembers the count that clear returned. An empty snapshot needs
  // no write, so clearing alone counts as success.
  auto writeBack = [&] {
    cleared = pasteboard.clearContents();
    return written.empty() || pasteboard.writeObjects(written);
  };
  const std::string line = "[PasteboardWriteBack] purpose=" + std::string(purpose) +
                           " items=" + std::to_string(items.size());
  if (writeBack()) return true;
  // A write refused because another party took the pasteboard meanwhile is
  // not tried again: clearing it once more would destroy their newer copy.
  if (pasteboard.changeCount() != cleared) {
    // For example, if the clear returned 8 and the count now reads 9, someone else wrote in
    // between.
    Diagnostics::shared().recordWithRemoteReceipt(
        line + " attempt=1 written=false retrying=false reason=newer_clipboard", DiagnosticLevel::warning);
    return false;
  }
  Diagnostics::shared().recordWithRemoteReceipt(line + " attempt=1 written=false retrying=true",
                                                DiagnosticLevel::warning);
  if (writeBack()) {
    Diagnostics::shared().recordWithRemoteReceipt(line + " attempt=2 written=true", DiagnosticLevel::notice);
    return true;
  }
  Diagnostics::shared().recordWithRemoteReceipt(line + " attempt=2 written=false", DiagnosticLevel::error);
  return false;
}

const char* rawText(PasteboardRestoration restoration) {
  switch (restoration) {
    case PasteboardRestoration::restored: return "restored";
    case PasteboardRestoration::preservedNewerClipboard: return "preserved_newer_clipboard";
    case PasteboardRestoration::restoreFailed: return "restore_failed";
    case PasteboardRestoration::alreadyFinished: return "already_finished";
  }
  return "restore_failed";
}

PasteboardTransaction::PasteboardTransaction(std::shared_ptr<PasteboardAccess> pasteboard, PasteboardSnapshot snapshot,
                                             int64_t stagedChangeCount)
    : pasteboard_(std::move(pasteboard)), snapshot_(std::move(snapshot)), stagedChangeCount_(stagedChangeCount) {}

std::shared_ptr<PasteboardTransaction> PasteboardTransaction::begin(const std::string& text,
                                                                    std::shared_ptr<PasteboardAccess> pasteboard) {
  // Text that is not UTF-8 (a lone surrogate, a cut sequence) is no string
  // the pasteboard could hold; refuse it before anything is touched.
  if (!utf16ExternalRepresentation(text)) return nullptr;
  // Must come before the clear, which discards the contents being saved. If the copy fails, the
  // pasteboard is still as the user left it.
  auto snapshot = PasteboardSnapshot::copy(*pasteboard);
  if (!snapshot) return nullptr;
  const int64_t cleared = pasteboard->clearContents();
  const bool textWritten = pasteboard->setString(text, platform::kPlainTextType);
  const int64_t staged = pasteboard->changeCount();
  // The owner's own write leaves the change count where its clear put it; a
  // count that moved means another party wrote in between. The pasteboard
  // then holds their copy, not the text: pasting it would insert the wrong
  // text, and writing the snapshot back over it would destroy a copy newer
  // than the snapshot. Their copy stays and nothing is staged.
  if (staged != cleared) {
    Diagnostics::shared().recordWithRemoteReceipt(
        "[PasteboardWriteBack] purpose=stage items=" + std::to_string(snapshot->items.size()) +
            " written=false reason=newer_clipboard",
        DiagnosticLevel::warning);
    return nullptr;
  }
  // Here the count still matches the clear, so the pasteboard holds no one else's copy and the
  // snapshot can go back.
  if (!textWritten) {
    (void)snapshot->restore(*pasteboard, "stage");  // logged inside; the paste is refused either way
    return nullptr;
  }
  return std::shared_ptr<PasteboardTransaction>(
      new PasteboardTransaction(std::move(pasteboard), std::move(*snapshot), staged));
}

PasteboardRestoration PasteboardTransaction::restoreIfOwned() {
  if (finished_) return PasteboardRestoration::alreadyFinished;
  // Set before the outcome is known, so the single chance is used up even when the clipboard is
  // preserved or the restore fails; later calls answer alreadyFinished.
  finished_ = true;
  // With a staged count of 8, a copy the user makes after the paste raises it to 9, and that newer
  // copy stays.
  if (pasteboard_->changeCount() != stagedChangeCount_) return PasteboardRestoration::preservedNewerClipboard;
  return snapshot_.restore(*pasteboard_, "restore") ? PasteboardRestoration::restored
                                                    : PasteboardRestoration::restoreFailed;
}

}  // namespace rz
