// How a destination field presents its send action and shapes the
// transcript, and the bounded send context of a paste. Every walk runs
// under a time budget; running out hides the send action (or reports
// "budget_exhausted") rather than guessing.

#include <chrono>
#include <cmath>
#include <set>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/WebComposerAccessibility.h"
#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"
#include "platform/text.h"
#include "reporting/SendDiagnosticPolicy.h"

namespace rz {

namespace {

using std::chrono::milliseconds;
// The climb to the web area stops at whichever of these two limits is met first. The time is
// checked between elements, so one slow read can overrun it.
constexpr milliseconds kWebAreaWalkBudget{60};
constexpr int kWebAreaWalkLimit = 48;
constexpr milliseconds kSendContextBudget{40};
constexpr int kSendContextElements = 12;
// A group with more children than this marks the sample as truncated, even though its first eight
// are still examined.
constexpr int kSampledChildren = 8;

// Compares whole labels exactly, so a label that merely contains the word does not match.
bool labelIs(const WebActionFacts& facts, const char* word) {
  for (const auto& text : facts.labels()) {
    if (text == word) return true;
  }
  return false;
}

std::optional<std::string> bundleOf(const AXFacilities& desktop, const AXElement& element) {
  auto pid = AccessibilitySupport::processIdentifier(desktop.accessibility, element);
  if (!pid) return std::nullopt;
  auto application = desktop.workspace.application(*pid);
  if (!application) return std::nullopt;
  return application->bundleIdentifier();
}

// A URL value arrives as its text on this desktop.
std::string siteOf(platform::Accessibility& accessibility, const AXElement& webArea) {
  return SendDiagnosticPolicy::site(AccessibilitySupport::copyAttribute<std::string>(accessibility, "AXURL", webArea));
}

// Goes from cheap to costly: the table by application, the general editable check, the field's web
// facts, the climb to the page, the table again with the site, and last an inspection of the page
// around the field. Whatever cannot be established ends as `hidden`.
DestinationSendPresentation sendPresentation(const AXFacilities& desktop, const AXElement& element,
                                             WebComposerAccessibility& reader,
                                             const DestinationSendPresentationResolver::Table& resolve) {
  auto& ax = desktop.accessibility;
  const auto bundle = bundleOf(desktop, element);
  if (auto known = resolve(bundle, std::nullopt);
      known != DestinationSendPresentation::hidden) {
    // The caller goes on to read facts through this same reader, so it is restarted on the early
    // return as well.
    reader.restart();
    return known;
  }
  const auto elementFacts = AccessibilitySupport::facts(ax, element);
  if (!AccessibilitySupport::editableDecision(desktop, element, elementFacts).show) {
    return DestinationSendPresentation::hidden;
  }
  reader.restart();
  const auto webFacts = reader.facts(element);
  if (!webFacts || !webFacts->enabled) return DestinationSendPresentation::hidden;
  // Answered before the climb, so a field whose own facts say search needs no web area above it.
  if (webFacts->isSearch()) return DestinationSendPresentation::search;

  // Up to the page: the web area says which site this is.
  const auto walkStarted = desktop.clock.systemUptime();
  std::set<uint64_t> visited;
  std::optional<AXElement> current = element;
  std::optional<std::string> site;
  for (int examined = 0; current && examined < kWebAreaWalkLimit && desktop.clock.systemUptime() - walkStarted < kWebAreaWalkBudget;
       ++examined) {
    // A parent chain that loops back ends here instead of using up the whole limit.
    if (!visited.insert(AccessibilitySupport::identity(*current)).second) break;
    const auto role = AccessibilitySupport::copyAttribute<std::string>(ax, "AXRole", *current);
    // An unreadable role, or reaching the window or application first, means that the field was
    // not shown to be in a web page.
    if (!role || *role == "AXWindow" || *role == "AXApplication") return DestinationSendPresentation::hidden;
    if (*role == "AXWebArea") {
      site = siteOf(ax, *current);
      break;
    }
    current = AccessibilitySupport::copyAttribute<AXElement>(ax, "AXParent", *current);
  }
  // One exit for every climb that found no web area: time or count used up, a loop, or a missing
  // parent.
  if (!site) return DestinationSendPresentation::hidden;
  reader.restart();
  // The same table, now with the site: a browser matches no bundle entry, but with the site
  // "slack" the built-in table gives `message`.
  if (auto known = resolve(bundle, site);
      known != DestinationSendPresentation::hidden) {
    return known;
  }
  // The table answers `hidden` both for Google Docs and for what it does not know, so the two
  // cannot be told apart above. Without this check a document would fall through to the page
  // inspection and could end as `addAndReturn`.
  if (*site == "google_docs") return DestinationSendPresentation::hidden;
  if (reader.isSearch(element)) return DestinationSendPresentation::search;
  if (auto captured = reader.capture(element)) return captured->presentation;
  // Reached when no composer was captured. The reason and depth are set first because
  // recordDiscovery receives just the outcome.
  if (auto again = reader.facts(element); again && again->isMessage()) {
    reader.discoveryReason = "message_field";
    reader.discoveryDepth = 0;
    reader.recordDiscovery("webMessage");
    return DestinationSendPresentation::webMessage;
  }
  // A composer without a captured action shows nothing rather than a wrong one, and neither does a
  // field labelled "title". What remains is an enabled web field with no better description, which
  // gets `addAndReturn`.
  if (webFacts->isComposer()) return DestinationSendPresentation::hidden;
  return labelIs(*webFacts, "title") ? DestinationSendPresentation::hidden : DestinationSendPresentation::addAndReturn;
}

}  // namespace

// Decides two things separately: how sending looks, and whether the transcript is shaped for a
// search. A search box in a messaging application can keep `message` for the first and still get
// `search` for the second.
AccessibilitySupport::DestinationFieldPresentation AccessibilitySupport::destinationFieldPresentation(
    const AXFacilities& desktop, const AXElement& element, const DestinationSendPresentationResolver::Table& table) {
  const auto started = desktop.clock.systemUptime();
  WebComposerAccessibility reader(desktop);
  DestinationFieldPresentation presentation;
  // An empty table falls back to the built-in resolver, so `resolve` can be called without a
  // check.
  const DestinationSendPresentationResolver::Table resolve =
      table ? table : DestinationSendPresentationResolver::Table(&DestinationSendPresentationResolver::resolve);
  presentation.sendPresentation = sendPresentation(desktop, element, reader, resolve);
  if (presentation.sendPresentation != DestinationSendPresentation::terminal) {
    bool searchCandidate = false;
    const auto facts = reader.facts(element);
    // Disabled, read-only and secure fields are ruled out before any label is considered.
    if (!facts || !facts->enabled || !facts->editable || facts->subrole == "AXSecureTextField") {
      searchCandidate = false;
    } else if (facts->isSearch()) {
      searchCandidate = true;
    } else {
      // A field that does not call itself a search remains possible as long as it is not a
      // message, a composer or a title; the test below still has to confirm it.
      searchCandidate = !facts->isMessage() && !facts->isComposer() && !labelIs(*facts, "title");
    }
    if (searchCandidate &&
        (presentation.sendPresentation == DestinationSendPresentation::search || reader.isSearch(element))) {
      presentation.transcriptDestination = TranscriptDestination::search;
    }
  }
  const auto elapsed = std::chrono::duration<double, std::milli>(desktop.clock.systemUptime() - started).count();
  const std::string line = std::string("[TranscriptDestination] mode=") + transcriptDestinationName(presentation.transcriptDestination) +
                           " submission=" + rawText(presentation.sendPresentation) +
                           " elapsedMs=" + std::to_string(static_cast<int64_t>(std::max(0.0, std::round(elapsed))));
  // Written after the presentation has been handed on, not before.
  desktop.mainThread.post([line] {
    // `line` is captured by value because this runs after the function's locals are gone.
    Diagnostics::shared().record(line, DiagnosticLevel::notice, {}, false);
  });
  return presentation;
}

// Works in two phases under one shared budget: climb the ancestors for role, site and nearby
// groups, then sample the children of those groups for a send button.
std::map<std::string, std::string> AccessibilitySupport::sendDiagnosticContext(const AXFacilities& desktop,
                                                                              const AXElement& element) {
  auto& ax = desktop.accessibility;
  std::map<std::string, std::string> context{{"sendStage", "context"},
                                             {"sendApp", SendDiagnosticPolicy::app(bundleIdentifier(desktop, element))},
                                             {"sendSite", "unknown"},
                                             {"sendAncestryCoverage", "target_ancestors"},
                                             {"sendButtonCoverage", "unavailable"}};
  const auto started = desktop.clock.systemUptime();
  auto spent = [&] { return desktop.clock.systemUptime() - started > kSendContextBudget; };

  std::vector<AXElement> groups;
  std::set<uint64_t> visited;
  std::optional<AXElement> current = element;
  for (int index = 0; current && index < kSendContextElements; ++index) {
    if (spent()) {
      // Groups collected so far still reach the second phase, where the spent budget marks the
      // button sample as truncated too.
      context["sendAncestryCoverage"] = "budget_exhausted";
      break;
    }
    if (!visited.insert(identity(*current)).second) break;
    if (copyAttribute<std::string>(ax, "AXSubrole", *current) == "AXSecureTextField") {
      // Replaces the whole context instead of adding to it, so the application and role gathered
      // so far are dropped for a secure field.
      return {{"sendStage", "context"},
              {"sendAncestryCoverage", "secure_excluded"},
              {"sendApp", "unknown"},
              {"sendSite", "unknown"}};
    }
    const auto role = copyAttribute<std::string>(ax, "AXRole", *current);
    if (index == 0) {
      context["sendRole"] = role ? SendDiagnosticPolicy::validated("sendRole", *role).value_or("unknown") : "unknown";
      if (auto enabled = copyAttribute<bool>(ax, "AXEnabled", *current)) context["sendEnabled"] = *enabled ? "true" : "false";
    } else if (index <= 3 && role == "AXGroup") {
      // Groups come from the three nearest ancestors, nearest first, and that order decides which
      // one is sampled first below.
      groups.push_back(*current);
    }
    if (role == "AXWebArea") {
      context["sendSite"] = siteOf(ax, *current);
      break;
    }
    if (role == "AXWindow" || role == "AXApplication") break;
    current = copyAttribute<AXElement>(ax, "AXParent", *current);
  }

  struct Candidate {
    std::string label;
    std::optional<bool> enabled;
    bool press = false;
  };
  std::vector<Candidate> candidates;
  bool truncated = false;
  bool sampled = false;
  for (const auto& group : groups) {
    if (spent()) {
      truncated = true;
      break;
    }
    // One read stands for the count and the bounded copy of the children.
    auto children = copyAttribute<std::vector<AXElement>>(ax, "AXChildren", group);
    // Unreadable children do not count as a sample; if no group can be read, coverage stays
    // "unavailable" rather than claiming that there is no button.
    if (!children) continue;
    sampled = true;
    // With nine children the ninth goes unseen, so the button state becomes "unknown" even if one
    // of the first eight matched.
    if (children->size() > static_cast<std::size_t>(kSampledChildren)) truncated = true;
    const std::size_t count = std::min(children->size(), static_cast<std::size_t>(kSampledChildren));
    for (std::size_t i = 0; i < count; ++i) {
      if (spent()) {
        truncated = true;
        break;
      }
      const auto& child = (*children)[i];
      if (copyAttribute<std::string>(ax, "AXRole", child) != "AXButton") continue;
      auto title = copyAttribute<std::string>(ax, "AXTitle", child);
      // The description is asked for when the title cannot be read; an empty title that was read
      // is kept and matches nothing.
      if (!title) title = copyAttribute<std::string>(ax, "AXDescription", child);
      const std::string label = platform::lowercased(title.value_or(""));
      // Whole words after lowercasing: "Send" passes, "Send message" does not.
      if (label != "send" && label != "reply" && label != "post" && label != "comment") continue;
      auto [error, actions] = ax.copyActionNames(child);
      candidates.push_back({label, copyAttribute<bool>(ax, "AXEnabled", child),
                            error == platform::ax::kSuccess &&
                                std::find(actions.begin(), actions.end(), "AXPress") != actions.end()});
    }
    // The nearest group with a match settles it. Farther groups are not mixed in, since their
    // buttons could make a clear answer ambiguous.
    if (truncated || !candidates.empty()) break;
  }
  context["sendButtonCoverage"] = truncated ? "budget_exhausted" : sampled ? "bounded_sibling_sample" : "unavailable";
  if (truncated || !sampled) {
    context["sendButtonState"] = "unknown";
  } else if (candidates.empty()) {
    context["sendButtonState"] = "none";
  } else if (candidates.size() > 1) {
    context["sendButtonState"] = "ambiguous";
  } else {
    const auto& only = candidates.front();
    // The label is one of the four words accepted above, so no free text from the application
    // enters the context.
    context["sendButtonSemantic"] = only.label;
    context["sendButtonState"] = only.enabled ? (*only.enabled ? "enabled" : "disabled") : "unknown";
    context["sendButtonPress"] = only.press ? "true" : "false";
  }
  return context;
}

}  // namespace rz
