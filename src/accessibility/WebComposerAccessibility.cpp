/*
 * Reads web page elements through Accessibility within a time budget and supplies them to
 * WebComposerDiscovery, which does the searching. reader() wraps this object's reads as callbacks;
 * capture and isSearch pass them on and then log from the reason and depth the walk left behind.
 * The start time, the budget and the cached facts form one session, which restart() begins anew.
 * documentURL works outside that session, climbing the parents on a budget of its own.
 */
#include "accessibility/WebComposerAccessibility.h"

#include <algorithm>
#include <set>

#include "foundation/Diagnostics.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

namespace ax = platform::ax;
using std::chrono::milliseconds;

constexpr platform::Duration kReadTimeout = milliseconds(30);
constexpr platform::Duration kDocumentURLBudget = milliseconds(120);
constexpr int kDocumentURLElements = 48;

// The facts read, in the order the answer holds them.
const std::vector<std::string>& factAttributes() {
  // facts() picks the answers by position, so a name added or moved here must be matched by the
  // indices there.
  static const std::vector<std::string> names{"AXRole",  "AXSubrole",       "AXTitle", "AXDescription",
                                              "AXPlaceholderValue", "AXEnabled", "AXDOMIdentifier", "AXValue"};
  return names;
}


float seconds(platform::Duration duration) { return std::chrono::duration<float>(duration).count(); }

// A messaging time-out on one element for the length of a read; back to the
// default on every way out.
class ElementTimeout {
 public:
  ElementTimeout(platform::Accessibility& accessibility, const AXElement& element, platform::Duration timeout)
      : accessibility_(accessibility), element_(element) {
    accessibility_.setElementMessagingTimeout(element_, seconds(timeout));
  }
  // A time-out of 0 gives up the element's own value. Doing this in the destructor covers early
  // returns as well.
  ~ElementTimeout() { accessibility_.setElementMessagingTimeout(element_, 0); }
  // A copy's destructor would lift the time-out while the original was still guarding a read.
  ElementTimeout(const ElementTimeout&) = delete;
  ElementTimeout& operator=(const ElementTimeout&) = delete;

 private:
  platform::Accessibility& accessibility_;
  AXElement element_;
};

// The pointer leads into the given read and is valid only as long as that lives. A failed read, a
// missing value and a value of another type all give null.
template <typename T>
const T* valueOf(const ax::AttributeRead& read) {
  if (read.error != ax::kSuccess || !read.value) return nullptr;
  return std::get_if<T>(&*read.value);
}

// An unreadable text becomes an empty string, so callers cannot tell it from one that is really
// empty.
std::string text(const ax::AttributeRead& read) {
  const auto* value = valueOf<std::string>(read);
  return value ? *value : std::string();
}

}  // namespace

// The budget starts running at construction, not at the first read.
WebComposerAccessibility::WebComposerAccessibility(platform::Accessibility& accessibility, const platform::Clock& clock,
                                                   platform::TaskRunner& mainThread, platform::Duration budget)
    : started(clock.systemUptime()), budget(budget), accessibility_(&accessibility), clock_(&clock),
      mainThread_(&mainThread) {}

WebComposerAccessibility::WebComposerAccessibility(const AXFacilities& desktop, platform::Duration budget)
    : WebComposerAccessibility(desktop.accessibility, desktop.clock, desktop.mainThread, budget) {}

// Replaces the whole object, so the start time and the facts cached in the old session are renewed
// together. The object keeps its address, which the callbacks from reader() depend on.
void WebComposerAccessibility::restart() {
  *this = WebComposerAccessibility(*accessibility_, *clock_, *mainThread_, budget);
}

// An elapsed time equal to the budget already counts as used up.
bool WebComposerAccessibility::hasTimeLeft() const { return now() - started < budget; }

std::optional<WebActionFacts> WebComposerAccessibility::facts(const AXElement& element) {
  // The cache is consulted before the budget, so elements already known are still answered once
  // time has run out. Failed reads are not cached and will be tried again.
  for (const auto& [known, facts] : cached) {
    if (known == element) return facts;
  }
  const auto remaining = budget - (now() - started);
  if (remaining <= platform::Duration::zero()) return std::nullopt;
  ax::MultipleAttributeRead read;
  {
    // The wait never exceeds what is left of the budget: with 12 ms remaining the time-out is 12
    // ms, with 100 ms it is the usual 30. The inner block ends the time-out as soon as the read
    // returns.
    ElementTimeout timeout(*accessibility_, element, std::min(remaining, kReadTimeout));
    read = accessibility_->copyMultipleAttributeValues(element, factAttributes());
  }
  // The values are used by position below, so an answer of another length is refused whole.
  if (read.error != ax::kSuccess || !read.values || read.values->size() != factAttributes().size()) {
    return std::nullopt;
  }
  const auto& values = *read.values;
  // The role is the one fact that must be readable; the others fall back to empty text or false.
  const auto* role = valueOf<std::string>(values[0]);
  if (!role) return std::nullopt;
  WebActionFacts facts;
  facts.role = *role;
  facts.subrole = text(values[1]);
  facts.title = text(values[2]);
  facts.description = text(values[3]);
  facts.placeholder = text(values[4]);
  const auto* enabled = valueOf<bool>(values[5]);
  facts.enabled = enabled && *enabled;
  facts.identifier = text(values[6]);
  // The value is fetched for each element but kept only for static text, so what an editor
  // contains does not enter the cache.
  if (facts.role == "AXStaticText") facts.staticText = text(values[7]);
  facts.editable = WebActionFacts::isTextRole(facts.role) && facts.subrole != "AXSecureTextField";
  cached.emplace_back(element, facts);
  return facts;
}

// nullopt means the children could not be had, while an empty vector is a real answer from an
// element without any. More children than kChildrenLimit gives nullopt too, not a shortened list
// that would pass for complete.
std::optional<std::vector<AXElement>> WebComposerAccessibility::children(const AXElement& element) {
  if (!hasTimeLeft()) return std::nullopt;
  ElementTimeout timeout(*accessibility_, element, kReadTimeout);
  const auto [error, count] = accessibility_->attributeValueCount(element, "AXChildren");
  if (error != ax::kSuccess || count < 0 || count > static_cast<int64_t>(WebComposerDiscovery::kChildrenLimit)) {
    return std::nullopt;
  }
  if (count == 0) return std::vector<AXElement>{};
  // The count above may itself have taken up to its time-out, so the budget is asked again before
  // the larger read.
  if (!hasTimeLeft()) return std::nullopt;
  const auto read = accessibility_->copyAttributeValues(element, "AXChildren", 0, count);
  const auto* list = valueOf<std::vector<AXElement>>(read);
  // A list that differs in length from the count, as when the page changes between the two calls,
  // is refused.
  if (!list || static_cast<int64_t>(list->size()) != count) return std::nullopt;
  return *list;
}

// The callbacks hold this object's address, so the reader must not outlive it. The parent callback
// has the per-read time-out but does not consult the budget itself; the walk has hasTimeLeft for
// that.
WebActionReader<AXElement> WebComposerAccessibility::reader() {
  return {
      .facts = [this](const AXElement& element) { return facts(element); },
      .parent = [this](const AXElement& element) { return attribute<AXElement>(*accessibility_, element, "AXParent"); },
      .children = [this](const AXElement& element) { return children(element); },
      .isSameElement = [](const AXElement& a, const AXElement& b) { return a == b; },
      .hasTimeLeft = [this] { return hasTimeLeft(); },
      .noteDiscovery =
          [this](const std::string& reason, int depth) {
            discoveryReason = reason;
            discoveryDepth = depth;
          },
  };
}

// Only a positive answer is logged.
bool WebComposerAccessibility::isSearch(const AXElement& element) {
  const bool search = WebComposerDiscovery::isSearch(element, reader());
  if (search) recordDiscovery("search");
  return search;
}

std::optional<CapturedWebAction> WebComposerAccessibility::capture(const AXElement& element) {
  auto captured = WebComposerDiscovery::capture(element, reader());
  // Must follow the discovery call, which fills in the reason and depth through noteDiscovery.
  recordDiscovery(captured ? rawText(captured->presentation) : "unavailable");
  return captured;
}

// The elapsed time counts from the start of the session, so it includes earlier walks since the
// last restart. The node count is the number of elements whose facts were read successfully.
void WebComposerAccessibility::recordDiscovery(const std::string& result) {
  const auto elapsed = std::chrono::duration_cast<milliseconds>(now() - started).count();
  std::string line = "[WebActionDiscovery] result=" + result + " reason=" + discoveryReason +
                     " depth=" + std::to_string(discoveryDepth) + " elapsedMs=" + std::to_string(elapsed) +
                     " nodes=" + std::to_string(cached.size());
  // Written once the walk has handed its answer on, not inside it.
  mainThread_->post([line = std::move(line)] {
    // The lambda owns its line and touches nothing of this object, which may be gone by the time
    // it runs.
    Diagnostics::shared().recordWithRemoteReceipt(line, DiagnosticLevel::notice, {}, false);
  });
}

template <typename T>
std::optional<T> WebComposerAccessibility::attribute(platform::Accessibility& accessibility, const AXElement& element,
                                                     const std::string& name) {
  ax::AttributeRead read;
  {
    ElementTimeout timeout(accessibility, element, kReadTimeout);
    read = accessibility.copyAttributeValue(element, name);
  }
  if (const auto* value = valueOf<T>(read)) return *value;
  return std::nullopt;
}

// The template's body lives in this source file, so other files can link only the types
// instantiated here; a new type needs its own line.
template std::optional<std::string> WebComposerAccessibility::attribute<std::string>(platform::Accessibility&,
                                                                                      const AXElement&,
                                                                                      const std::string&);
template std::optional<AXElement> WebComposerAccessibility::attribute<AXElement>(platform::Accessibility&,
                                                                                  const AXElement&,
                                                                                  const std::string&);
template std::optional<bool> WebComposerAccessibility::attribute<bool>(platform::Accessibility&, const AXElement&,
                                                                        const std::string&);

// Climbs from the element to the nearest web area or window that gives an address. A web area
// without one does not end the climb, so an embedded page can take the address of the page around
// it.
std::optional<std::string> WebComposerAccessibility::documentURL(platform::Accessibility& accessibility,
                                                                 const platform::Clock& clock,
                                                                 const AXElement& element) {
  const auto start = clock.systemUptime();
  // The budget is looked at between reads, so a call begun in time may still finish after the
  // limit.
  auto spent = [&] { return clock.systemUptime() - start >= kDocumentURLBudget; };
  std::set<uint64_t> seen;
  std::optional<AXElement> current = element;
  for (int examined = 0; examined < kDocumentURLElements; ++examined) {
    // The set of identities stops a parent chain that loops back on itself; the loop's count
    // limits one that is merely very deep.
    if (spent() || !current || !seen.insert(AccessibilitySupport::identity(*current)).second) return std::nullopt;
    const auto role = attribute<std::string>(accessibility, *current, "AXRole");
    if (role == "AXWebArea" || role == "AXWindow") {
      // AXURL is tried first, and AXDocument only when it gives no text.
      for (const char* name : {"AXURL", "AXDocument"}) {
        if (spent()) return std::nullopt;
        // A URL value arrives as its text on this desktop.
        if (auto address = attribute<std::string>(accessibility, *current, name)) return address;
      }
      // The page's own window is as far as its address can be.
      if (role == "AXWindow") return std::nullopt;
    }
    current = attribute<AXElement>(accessibility, *current, "AXParent");
  }
  return std::nullopt;
}

// The same three elements are not enough: a button that stays in place but now submits differently
// fails the last test. A missing later capture is never the same.
bool WebComposerAccessibility::sameCapture(const CapturedWebAction& earlier,
                                           const std::optional<CapturedWebAction>& later) {
  return later && earlier.editor == later->editor && earlier.scope == later->scope &&
         earlier.button == later->button && earlier.hasSameSubmissionMeaning(*later);
}

}  // namespace rz
