#include "accessibility/WebComposerAccessibility.h"

#include <algorithm>
#include <cmath>

#include "foundation/Diagnostics.h"
#include "platform/text.h"

namespace rz {

namespace {

constexpr int kSearchDepth = 4;
constexpr int kCaptureDepth = 6;

std::optional<std::string> label(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string lowered = platform::lowercased(*text);
  std::string collapsed;
  for (auto piece : platform::whiteSpaceSeparatedPieces(lowered)) {
    if (!collapsed.empty()) collapsed += " ";
    collapsed += piece;
  }
  return collapsed;
}

bool anyLabelContains(const WebActionFacts& facts, std::initializer_list<const char*> words) {
  for (const auto& text : facts.labels()) {
    for (const char* word : words) {
      if (text.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<DestinationSendPresentation> sendPresentationOfButton(const std::string& text) {
  if (text == "send") return DestinationSendPresentation::webMessage;
  if (text == "reply") return DestinationSendPresentation::reply;
  if (text == "post") return DestinationSendPresentation::post;
  if (text == "comment") return DestinationSendPresentation::comment;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> WebActionFacts::labels() const {
  std::vector<std::string> out;
  for (const auto* text : {&title, &description, &placeholder}) {
    if (auto collapsed = label(*text)) out.push_back(*collapsed);
  }
  return out;
}

bool WebActionFacts::isSearch() const {
  return subrole == "AXSearchField" || anyLabelContains(*this, {"search"});
}

bool WebActionFacts::isMessage() const { return anyLabelContains(*this, {"message"}); }

bool WebActionFacts::isComposer() const { return anyLabelContains(*this, {"compose", "write"}); }

WebComposerAccessibility::WebComposerAccessibility(const AXFacilities& desktop, platform::Duration budget)
    : started(platform::Runtime::clock().systemUptime()), budget(budget), desktop_(desktop) {}

void WebComposerAccessibility::restart() {
  started = platform::Runtime::clock().systemUptime();
  cached.clear();
  discoveryReason = "unavailable";
  discoveryDepth = 0;
  nodesRead = 0;
}

bool WebComposerAccessibility::spent() const {
  return platform::Runtime::clock().systemUptime() - started >= budget;
}

std::optional<WebActionFacts> WebComposerAccessibility::facts(const AXElement& element) {
  for (const auto& [known, facts] : cached) {
    if (known == element) return facts;
  }
  if (spent()) return std::nullopt;
  auto& ax = desktop_.accessibility;
  WebActionFacts facts;
  facts.role = AccessibilitySupport::copyAttribute<std::string>(ax, "AXRole", element);
  if (!facts.role || spent()) return std::nullopt;
  ++nodesRead;
  facts.subrole = AccessibilitySupport::copyAttribute<std::string>(ax, "AXSubrole", element);
  facts.identifier = AccessibilitySupport::copyAttribute<std::string>(ax, "AXDOMIdentifier", element);
  if (!facts.identifier) facts.identifier = AccessibilitySupport::copyAttribute<std::string>(ax, "AXIdentifier", element);
  facts.title = AccessibilitySupport::copyAttribute<std::string>(ax, "AXTitle", element);
  facts.description = AccessibilitySupport::copyAttribute<std::string>(ax, "AXDescription", element);
  facts.placeholder = AccessibilitySupport::copyAttribute<std::string>(ax, "AXPlaceholderValue", element);
  if (facts.role == "AXStaticText") facts.staticText = AccessibilitySupport::copyAttribute<std::string>(ax, "AXValue", element);
  const auto elementFacts = AccessibilitySupport::facts(ax, element);
  facts.enabled = elementFacts.enabled;
  facts.editable = EditableClassifier::decision(elementFacts).show;
  auto [error, actions] = ax.copyActionNames(element);
  facts.pressable = error == platform::ax::kSuccess && std::find(actions.begin(), actions.end(), "AXPress") != actions.end();
  if (spent()) return std::nullopt;
  cached.emplace_back(element, facts);
  return facts;
}

std::optional<AXElement> WebComposerAccessibility::parent(const AXElement& element) {
  if (spent()) return std::nullopt;
  return AccessibilitySupport::copyAttribute<AXElement>(desktop_.accessibility, "AXParent", element);
}

bool WebComposerAccessibility::isSearch(const AXElement& element) {
  std::optional<AXElement> current = element;
  for (int depth = 0; current && depth <= kSearchDepth; ++depth) {
    auto found = facts(*current);
    if (!found || found->role == "AXWebArea") return false;
    if (found->isSearch()) {
      discoveryReason = "search_field";
      discoveryDepth = depth;
      recordDiscovery("search");
      return true;
    }
    current = parent(*current);
  }
  return false;
}

std::optional<CapturedWebAction> WebComposerAccessibility::capture(const AXElement& element) {
  std::optional<AXElement> scope = parent(element);
  for (int depth = 1; scope && depth <= kCaptureDepth && !spent(); ++depth) {
    const auto scopeFacts = facts(*scope);
    if (!scopeFacts || scopeFacts->role == "AXWebArea") break;
    auto children = AccessibilitySupport::copyAttribute<std::vector<AXElement>>(desktop_.accessibility, "AXChildren", *scope);
    for (const auto& child : children.value_or(std::vector<AXElement>{})) {
      if (child == element) continue;
      auto button = facts(child);
      if (!button) break;
      if (button->role != "AXButton") continue;
      const auto text = label(button->title ? button->title : button->description).value_or("");
      if (auto presentation = sendPresentationOfButton(text)) {
        discoveryReason = "send_button";
        discoveryDepth = depth;
        recordDiscovery(rawText(*presentation));
        return CapturedWebAction{element, *scope, child, *presentation, button->pressable ? "AXPress" : ""};
      }
    }
    scope = parent(*scope);
  }
  recordDiscovery("unavailable");
  return std::nullopt;
}

void WebComposerAccessibility::recordDiscovery(const std::string& result) {
  const auto elapsed = std::chrono::duration<double, std::milli>(platform::Runtime::clock().systemUptime() - started);
  Diagnostics::shared().record("[WebActionDiscovery] result=" + result + " reason=" + discoveryReason +
                               " depth=" + std::to_string(discoveryDepth) +
                               " elapsedMs=" + std::to_string(static_cast<int64_t>(std::max(0.0, std::round(elapsed.count())))) +
                               " nodes=" + std::to_string(nodesRead));
}

}  // namespace rz
