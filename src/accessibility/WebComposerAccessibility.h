#pragma once
// One discovery around a web page's field: its facts, whether it is a search
// field, and the composer's send button (WebComposerDiscovery.h), read from
// another application through the Accessibility API under a time budget.
//
// The budget counts from creation: every read is refused once it is spent,
// while an element already read answers its cached facts at once (each
// element is read at most once per object). Every read sets a messaging
// time-out on the element it reads (the facts read: what is left of the
// budget, at most 30 ms; every other read: 30 ms) and resets it afterwards,
// so a slow page costs the caller at most that. Errors, time-outs and values
// of the wrong type never throw: a fact becomes empty or false, a read gives
// nothing, a walk answers "not a search field" or no capture.
//
// Each walk writes one discovery line to the log ("[WebActionDiscovery]
// result=... reason=... depth=... elapsedMs=... nodes=..."), from a task of
// its own on the main loop once the walk has returned.
//
// Thread safety: main thread only; an object belongs to the caller that made
// it (which may hand it on with its answer).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accessibility/AccessibilitySupport.h"
#include "accessibility/WebComposerDiscovery.h"
#include "platform/clock.h"

namespace rz {

using CapturedWebAction = BasicCapturedWebAction<AXElement>;

class WebComposerAccessibility {
 public:
  // The budget the destination presentation reads with.
  static constexpr platform::Duration kPresentationBudget = std::chrono::milliseconds(120);
  // The budget of a capture for a send, and of the check just before it.
  static constexpr platform::Duration kSendBudget = std::chrono::milliseconds(200);

  // Reads `desktop`'s Accessibility against its clock and writes the
  // discovery line from its main thread's runner.
  explicit WebComposerAccessibility(const AXFacilities& desktop, platform::Duration budget = kPresentationBudget);

  // Starts over as a new object with the same budget would: a new start,
  // nothing cached, no discovery noted.
  void restart();

  std::optional<WebActionFacts> facts(const AXElement& element);
  // Logs the discovery line with result "search" when it finds one.
  bool isSearch(const AXElement& element);
  // Always logs the discovery line, with the presentation or "unavailable".
  std::optional<CapturedWebAction> capture(const AXElement& element);
  // Logs the discovery line with `result` and what the object holds now.
  void recordDiscovery(const std::string& result);

  // The walks' view of the page through this object.
  WebActionReader<AXElement> reader();

  // One attribute as a string, an element or a boolean (T), read with a
  // 30 ms time-out; nothing on any error or another type.
  template <typename T>
  static std::optional<T> attribute(platform::Accessibility& accessibility, const AXElement& element,
                                    const std::string& name);
  // The address of the web document that holds the element: the nearest
  // page or window above it that names one, never above the window; at
  // most 48 elements and 120 ms.
  static std::optional<std::string> documentURL(platform::Accessibility& accessibility, const platform::Clock& clock,
                                                const AXElement& element);
  // Whether `later` captured the same editor, region and button with the
  // same meaning as `earlier`.
  static bool sameCapture(const CapturedWebAction& earlier, const std::optional<CapturedWebAction>& later);

  platform::Duration started;  // system uptime at creation
  platform::Duration budget;
  std::vector<std::pair<AXElement, WebActionFacts>> cached;  // in reading order; never trimmed
  std::string discoveryReason = "unavailable";
  int discoveryDepth = 0;

 private:
  WebComposerAccessibility(platform::Accessibility& accessibility, const platform::Clock& clock,
                           platform::TaskRunner& mainThread, platform::Duration budget);
  bool hasTimeLeft() const;
  std::optional<std::vector<AXElement>> children(const AXElement& element);
  platform::Duration now() const { return clock_->systemUptime(); }

  platform::Accessibility* accessibility_;
  const platform::Clock* clock_;
  platform::TaskRunner* mainThread_;
};

}  // namespace rz
