#pragma once
// Remembers the text selection of the field under a hold and puts it back
// later, but only while the field's text and selection are still what they
// were (apart from the caret a press leaves behind).
//
// Thread safety: main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "accessibility/AccessibilitySupport.h"
#include "platform/crypto.h"

namespace rz {

// The target-model reads a selection capture and restore make, so that the
// checks can be driven without a desktop.
struct MouseHoldSelectionFacts {
  std::function<bool(const AXElement&)> isActiveFocusTarget;
  std::function<AutocompleteKeyboardFocusEvidence(const AXElement&)> autocompleteEvidence;
  std::function<bool(const std::string& attribute, const AXElement&)> isSettable;
  std::function<std::optional<int32_t>(const AXElement&)> processIdentifier;
  std::function<bool(const AXElement&)> ownsInputContext;
  std::function<std::optional<uint64_t>(const AXElement&)> owningWindowIdentity;
  std::function<std::optional<AccessibilitySupport::TextValueSnapshot>(const AXElement&)> textValueSnapshot;
  std::function<bool(const AXElement&)> isEnabled;
  std::function<bool(const AXElement&, std::pair<int64_t, int64_t>)> writeSelectedRange;
  // Hands the field's text and selection to the event history's editor
  // text, under `phase`.
  std::function<void(const AXElement&, const AccessibilitySupport::TextValueSnapshot&, const std::string& phase)>
      recordHistoryText;

  // The reads over the desktop's facilities, with the target model's own
  // focus, autocomplete and input-context evidence; the facilities must
  // outlive every restorer made from them.
  static MouseHoldSelectionFacts over(const AXFacilities& desktop);
};

struct MouseHoldSelection {
  using Range = std::pair<int64_t, int64_t>;  // UTF-16 location, length
  using Restorer = std::function<std::optional<Range>()>;

  Range range;
  platform::SHA256Digest valueDigest{};

  // A non-empty selection inside the text; none otherwise.
  static std::optional<MouseHoldSelection> fromSnapshot(const AccessibilitySupport::TextValueSnapshot& snapshot);
  // A restorer when the element is a focused, owned field with a non-empty
  // selection, whose text and selection then go to the event history; none
  // otherwise. Both outcomes are logged.
  static std::optional<Restorer> capture(const MouseHoldSelectionFacts& facts, const AXElement& element);
  // Whether the selection is back and read back as written.
  bool restore(const std::function<std::optional<AccessibilitySupport::TextValueSnapshot>()>& read,
               const std::function<bool(Range)>& write) const;
};

}  // namespace rz
