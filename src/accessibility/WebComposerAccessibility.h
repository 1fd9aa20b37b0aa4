#pragma once
// A budgeted reader of a web page's send controls around an editor: the
// facts of web elements (labels, editability, whether pressable), whether a
// bounded discovery finds the editor to be a search field, and the send
// button found near it. Every read is refused once the budget is spent.
//
// Stand-in: the insertion subsystem owns the full discovery; this reader does
// the bounded part the destination presentation needs, with small fixed
// vocabularies for search, message and composer fields.
//
// Thread safety: main thread; one reader belongs to one caller.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/AccessibilitySupport.h"

namespace rz {

struct WebActionFacts {
  std::optional<std::string> role;
  std::optional<std::string> subrole;
  std::optional<std::string> identifier;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> placeholder;
  std::optional<std::string> staticText;
  bool editable = false;
  bool enabled = true;
  bool pressable = false;

  // Title, description and placeholder: lower-cased, white space collapsed.
  std::vector<std::string> labels() const;
  bool isSearch() const;
  bool isMessage() const;
  bool isComposer() const;
};

struct CapturedWebAction {
  AXElement editor;
  AXElement scope;
  AXElement button;
  DestinationSendPresentation presentation = DestinationSendPresentation::hidden;
  std::string buttonAction;
};

class WebComposerAccessibility {
 public:
  explicit WebComposerAccessibility(const AXFacilities& desktop, platform::Duration budget = kDefaultBudget);
  static constexpr platform::Duration kDefaultBudget = std::chrono::milliseconds(120);

  // A fresh reader on the same desktop: new start, empty cache, no discovery.
  void restart();

  std::optional<WebActionFacts> facts(const AXElement& element);
  // Logs "[WebActionDiscovery] result=search" when it finds one.
  bool isSearch(const AXElement& element);
  // Logs "[WebActionDiscovery] result=" with the presentation or "unavailable".
  std::optional<CapturedWebAction> capture(const AXElement& element);
  // "[WebActionDiscovery] result=<word> reason=<reason> depth=<n> elapsedMs=<ms> nodes=<n>"
  void recordDiscovery(const std::string& result);

  platform::Duration started;
  platform::Duration budget;
  std::vector<std::pair<AXElement, WebActionFacts>> cached;
  std::string discoveryReason = "unavailable";
  int discoveryDepth = 0;
  int nodesRead = 0;

 private:
  bool spent() const;
  std::optional<AXElement> parent(const AXElement& element);
  AXFacilities desktop_;
};

}  // namespace rz
