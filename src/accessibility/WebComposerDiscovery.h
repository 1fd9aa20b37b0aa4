#pragma once
// What a web page says about a field the text went into, and the two walks
// that decide from it: whether the field is a search field, and which button
// sends what is typed in it (the composer's own send button) with what the
// send means (post, reply, comment).
//
// The walks read the page only through a `WebActionReader`, so they work on
// any tree: the Accessibility elements of another application in use, a
// plain tree in tests. They are bounded (ancestors, elements seen per
// region, children per element, the reader's time) and give up at once on
// anything they cannot trust: a cycle, an element without facts, a page,
// window or application boundary inside a region, too many elements, the end
// of the time. Giving up answers "not a search field" or no capture.
//
// Thread safety: pure; any thread (the reader's operations decide where a
// walk may run; the Accessibility one is main-thread only).

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "accessibility/DestinationSendPresentation.h"

namespace rz {

// What one read of an element yields. Strings are empty when the attribute
// is missing or not a string.
struct WebActionFacts {
  std::string role;
  std::string subrole;
  std::string identifier;   // "AXDOMIdentifier"
  std::string title;
  std::string description;
  std::string placeholder;
  std::string staticText;   // "AXValue", kept for static text only
  bool editable = false;    // a text role, not a secure field
  bool enabled = false;     // "AXEnabled" when it is a boolean

  bool operator==(const WebActionFacts&) const = default;

  // Lower-cased, split at white space, joined by single spaces.
  static std::string normalized(std::string_view text);
  // The normalised title, description and placeholder, in that order.
  std::array<std::string, 3> labels() const;
  bool hasLabel(std::string_view label) const;

  bool isSearch() const;
  bool isReply() const;
  bool isComposer() const;
  bool isMessage() const;
  bool isSearchScope() const;
  bool isThreadContinuationHint() const;
  // What a button's own label says it sends: post, reply or comment, when
  // its labels name exactly one of them.
  std::optional<DestinationSendPresentation> buttonAction() const;

  // Roles a walk never crosses (the page, its window, the application) and
  // roles it never descends into.
  static bool isBoundaryRole(std::string_view role);
  static bool isLeafRole(std::string_view role);
  // Whether a role is one of the text roles that make a field editable.
  static bool isTextRole(std::string_view role);
};

// A composer and its send button.
template <typename Element>
struct BasicCapturedWebAction {
  Element editor;  // the field the text went into
  Element scope;   // the nearest ancestor of the editor whose region decided
  Element button;  // the send button inside `scope`
  DestinationSendPresentation presentation = DestinationSendPresentation::hidden;  // how the send is shown
  DestinationSendPresentation buttonAction = DestinationSendPresentation::hidden;  // what the button says

  bool operator==(const BasicCapturedWebAction&) const = default;

  // Whether pressing `other`'s button would mean the same send. One-sided: a
  // capture shown as a reply through the thread rule still matches a later
  // capture of the same post button shown as a post, not conversely.
  bool hasSameSubmissionMeaning(const BasicCapturedWebAction& other) const {
    if (buttonAction != other.buttonAction) return false;
    if (presentation == other.presentation) return true;
    return presentation == DestinationSendPresentation::reply &&
           other.presentation == DestinationSendPresentation::post &&
           buttonAction == DestinationSendPresentation::post;
  }
};

// The operations the walks read a tree with.
template <typename Element>
struct WebActionReader {
  std::function<std::optional<WebActionFacts>(const Element&)> facts;
  std::function<std::optional<Element>(const Element&)> parent;
  std::function<std::optional<std::vector<Element>>(const Element&)> children;
  std::function<bool(const Element&, const Element&)> isSameElement;
  std::function<bool()> hasTimeLeft;
  // Why the last walk ended the way it did, and how many ancestors it visited.
  std::function<void(const std::string& reason, int depth)> noteDiscovery;
};

namespace WebComposerDiscovery {

inline constexpr std::size_t kAncestorLimit = 48;
inline constexpr std::size_t kSeenLimit = 127;     // a region walk stops once more have been seen
inline constexpr std::size_t kChildrenLimit = 128;

namespace detail {

template <typename Element>
bool holds(const std::vector<Element>& list, const Element& element, const WebActionReader<Element>& reader) {
  for (const auto& known : list) {
    if (reader.isSameElement(known, element)) return true;
  }
  return false;
}

// Whether the search region holds the editor and no other editable field.
template <typename Element>
bool searchRegionHoldsOnlyTheEditor(const Element& editor, const Element& scope, int depth,
                                    const WebActionReader<Element>& reader) {
  std::vector<Element> stack{scope};
  std::vector<Element> seen;
  bool found = false;
  while (!stack.empty()) {
    const Element element = std::move(stack.back());
    stack.pop_back();
    if (!reader.hasTimeLeft() || seen.size() > kSeenLimit || holds(seen, element, reader)) return false;
    const auto facts = reader.facts(element);
    if (!facts || WebActionFacts::isBoundaryRole(facts->role)) return false;
    seen.push_back(element);
    if (reader.isSameElement(element, editor)) {
      found = true;
      continue;
    }
    if (facts->editable) return false;
    if (WebActionFacts::isLeafRole(facts->role)) continue;
    auto children = reader.children(element);
    if (!children || children->size() > kChildrenLimit) return false;
    for (auto& child : *children) stack.push_back(std::move(child));
  }
  reader.noteDiscovery(found ? "search_scope" : "search_editor_missing", depth);
  return found;
}

template <typename Element>
struct RegionWalk {
  bool sawEditor = false;
  bool otherEditor = false;
  std::vector<std::pair<Element, DestinationSendPresentation>> candidates;
};

// The send buttons of one region around the editor; none when the walk
// gave up.
template <typename Element>
std::optional<RegionWalk<Element>> walkComposerRegion(const Element& editor, const Element& scope, bool& hint,
                                                      const WebActionReader<Element>& reader) {
  RegionWalk<Element> walk;
  std::vector<Element> stack{scope};
  std::vector<Element> seen;
  while (!stack.empty()) {
    if (!reader.hasTimeLeft() || seen.size() > kSeenLimit) return std::nullopt;
    const Element element = std::move(stack.back());
    stack.pop_back();
    if (holds(seen, element, reader)) return std::nullopt;
    const auto facts = reader.facts(element);
    if (!facts) return std::nullopt;
    seen.push_back(element);
    if (WebActionFacts::isBoundaryRole(facts->role)) return std::nullopt;
    if (reader.isSameElement(element, editor)) {
      walk.sawEditor = true;
      continue;
    }
    if (facts->isThreadContinuationHint()) hint = true;
    if (facts->editable) {
      // A post's title field belongs to the same composer.
      if (!facts->hasLabel("title")) walk.otherEditor = true;
      continue;
    }
    if (auto action = facts->buttonAction()) {
      walk.candidates.emplace_back(element, *action);
      continue;
    }
    if (WebActionFacts::isLeafRole(facts->role)) continue;
    auto children = reader.children(element);
    if (!children || children->size() > kChildrenLimit) return std::nullopt;
    for (auto& child : *children) stack.push_back(std::move(child));
  }
  // Another field in the region: the button may be that field's.
  if (walk.otherEditor) return std::nullopt;
  return walk;
}

}  // namespace detail

// Whether the field is a search field: by its own facts, or because it is
// the only field of a search region of the page.
template <typename Element>
bool isSearch(const Element& editor, const WebActionReader<Element>& reader) {
  const auto facts = reader.facts(editor);
  if (!facts || !facts->editable || facts->subrole == "AXSecureTextField") return false;
  if (facts->isSearch()) return true;
  if (facts->isComposer() || facts->hasLabel("title")) return false;
  std::vector<Element> visited;
  std::optional<Element> ancestor = reader.parent(editor);
  while (visited.size() < kAncestorLimit) {
    if (!reader.hasTimeLeft() || !ancestor || detail::holds(visited, *ancestor, reader)) return false;
    const auto ancestorFacts = reader.facts(*ancestor);
    if (!ancestorFacts || WebActionFacts::isBoundaryRole(ancestorFacts->role)) return false;
    visited.push_back(*ancestor);
    if (ancestorFacts->isSearchScope()) {
      return detail::searchRegionHoldsOnlyTheEditor(editor, *ancestor, static_cast<int>(visited.size()), reader);
    }
    ancestor = reader.parent(*ancestor);
  }
  return false;
}

// The one send button that belongs to the field's composer, found by
// growing the region around the field one ancestor at a time; the first
// region holding any send button decides.
template <typename Element>
std::optional<BasicCapturedWebAction<Element>> capture(const Element& editor, const WebActionReader<Element>& reader) {
  const auto editorFacts = reader.facts(editor);
  if (!editorFacts || !editorFacts->editable || editorFacts->isSearch() || editorFacts->hasLabel("title") ||
      editorFacts->subrole == "AXSecureTextField") {
    return std::nullopt;
  }
  bool hint = false;
  std::vector<Element> visited;
  std::optional<Element> ancestor = reader.parent(editor);
  while (true) {
    if (!reader.hasTimeLeft() || !ancestor || detail::holds(visited, *ancestor, reader)) return std::nullopt;
    const auto ancestorFacts = reader.facts(*ancestor);
    if (!ancestorFacts || WebActionFacts::isBoundaryRole(ancestorFacts->role)) return std::nullopt;
    visited.push_back(*ancestor);
    auto walk = detail::walkComposerRegion(editor, *ancestor, hint, reader);
    if (!walk) return std::nullopt;
    if (!walk->candidates.empty()) {
      if (walk->candidates.size() != 1 || !walk->sawEditor) return std::nullopt;
      auto& [button, action] = walk->candidates.front();
      auto presentation = action;
      if (editorFacts->isReply() && action == DestinationSendPresentation::comment) {
        presentation = DestinationSendPresentation::reply;
      } else if (editorFacts->hasLabel("post text") && hint && action == DestinationSendPresentation::post) {
        // A post composer that continues a thread answers the thread.
        presentation = DestinationSendPresentation::reply;
      }
      reader.noteDiscovery("owned_button", static_cast<int>(visited.size()));
      return BasicCapturedWebAction<Element>{editor, *ancestor, std::move(button), presentation, action};
    }
    if (visited.size() == kAncestorLimit) {
      reader.noteDiscovery("ancestor_limit", static_cast<int>(kAncestorLimit));
      return std::nullopt;
    }
    ancestor = reader.parent(*ancestor);
  }
}

}  // namespace WebComposerDiscovery

}  // namespace rz
