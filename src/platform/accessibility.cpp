/*
 * Answers Accessibility calls from a scripted desktop held in a shared DesktopState instead of
 * from real applications. A call such as copyAttributeValue or performAction first goes through
 * waitForApplication, which spends the application's scripted answer time without holding the
 * desktop's lock, and then takes the lock to look the element up and read or change its record.
 * Since the desktop can change during that wait, elements are looked up again by identity
 * afterwards. A press on a sending button empties its field through sendComposer, and notify then
 * posts the change to matching observers that were put in a run loop. Helpers whose names end in
 * "Locked", as well as childrenOf, sendComposer and notify, work on the state without locking it,
 * so their callers must hold the lock.
 */
#include "platform/accessibility.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include <unicode/unistr.h>

#include "platform/background_threads.h"
#include "platform/desktop_state.h"

namespace rz::platform {

namespace ax {

// A failed read, a missing value and a value of another type all come back as none. A caller that
// must tell them apart has to look at the read's error itself.
std::optional<std::string> stringValue(const AttributeRead& read) {
  if (read.error != kSuccess || !read.value) return std::nullopt;
  if (auto text = std::get_if<std::string>(&*read.value)) return *text;
  return std::nullopt;
}

// The pair is a start and a length, not a start and an end: {3, 2} covers units 3 and 4.
std::optional<TextRange> rangeValue(const AttributeRead& read) {
  if (read.error != kSuccess || !read.value) return std::nullopt;
  if (auto range = std::get_if<TextRange>(&*read.value)) return *range;
  return std::nullopt;
}

std::optional<Element> elementValue(const AttributeRead& read) {
  if (read.error != kSuccess || !read.value) return std::nullopt;
  if (auto element = std::get_if<Element>(&*read.value)) return *element;
  return std::nullopt;
}

}  // namespace ax

namespace {

// Application elements carry a flag bit in their identity, set by applicationElement, and are
// answered from the application's state instead of an element record. The methods below therefore
// test for them before they treat a missing record as an invalid element.
bool isApplicationElement(const ax::Element& element) {
  return (element.identity & DesktopState::kApplicationBit) != 0;
}

// Lengths and ranges here count UTF-16 units, not bytes or visible characters: an "é" in composed
// form is two UTF-8 bytes but one unit, and an emoji outside the basic plane is four bytes and two
// units.
int64_t utf16Length(const std::string& text) {
  return icu::UnicodeString::fromUTF8(text).length();
}

// The UTF-16 range of `text` as UTF-8; none when it does not lie inside.
std::optional<std::string> utf16Substring(const std::string& text, ax::TextRange range) {
  auto unicode = icu::UnicodeString::fromUTF8(text);
  // With a text of 4 units, {4, 0} lies inside and gives an empty string, while {3, 2} would end
  // at 5 and gives none.
  if (range.first < 0 || range.second < 0 || range.first + range.second > unicode.length()) return std::nullopt;
  std::string out;
  unicode.tempSubString(static_cast<int32_t>(range.first), static_cast<int32_t>(range.second)).toUTF8String(out);
  return out;
}

// Time a call spends in an element's application, on the desktop's clock:
// a virtual clock is moved on by it (the caller is the only one waiting),
// the real one is slept through.
void spendOnTheClock(DesktopState& state, Duration spent) {
  // Keeps the runtime's scheduler alive while the raw pointer below is in use. It stays empty when
  // the desktop has a scheduler of its own, which takes precedence.
  std::shared_ptr<Scheduler> installed;
  Scheduler* scheduler = state.schedulerOverride;
  if (!scheduler) {
    installed = Runtime::currentScheduler();
    scheduler = installed.get();
  }
  if (auto* virtualTime = dynamic_cast<VirtualScheduler*>(scheduler)) {
    virtualTime->advance(spent);
  } else {
    std::this_thread::sleep_for(spent);
  }
}

// Under the desktop's lock: the call answers at once and nobody keeps or
// watches it (the shipped helper's every call), so it needs no second visit
// to wait, time or log. A call on an element (`element`) pays that element's
// read cost.
bool answersAtOnceLocked(DesktopState& state, int32_t pid, std::optional<uint64_t> element) {
  // Recording and observing are served by waitForApplication, so either of them forces the slow
  // path even when there is nothing to wait for.
  if (state.recordsCalls || state.callObserver) return false;
  if (auto* application = state.application(pid)) {
    // A hang that has already ended still counts here. Only the slow path reads the clock, and it
    // finds out there that no wait is left.
    if (application->behaviour.responseDelay > Duration::zero() || application->behaviour.hangsUntil) return false;
  }
  if (element) {
    if (const auto* record = state.element(*element); record && record->description.behaviour.readCost > Duration::zero()) {
      return false;
    }
  }
  return true;
}

// The application's answer time, spent outside the desktop's lock, as a
// blocking Accessibility call spends it; logs the call with the time it
// blocked. A hung application keeps the caller until the hang ends or the
// messaging time-out passes, on the desktop's clock, and the call fails.
// A call on an element (`element`) waits by that element's own time-out
// when one is set, and pays the element's read cost.
std::optional<int32_t> waitForApplication(DesktopState& state, int32_t pid, const char* call,
                                          std::string_view name,
                                          std::optional<uint64_t> element = std::nullopt) {
  // What the wait needs is copied under the lock, which is then given up. The wait can be long,
  // and other threads must be able to reach the desktop meanwhile, for instance to end it by
  // moving virtual time on.
  Duration delay{0};
  std::optional<Duration> hangsUntil;
  Duration timeout;
  Duration cost{0};
  {
    std::lock_guard guard(state.lock);
    delay = state.responseDelay(pid);
    if (auto* application = state.application(pid)) hangsUntil = application->behaviour.hangsUntil;
    timeout = state.messagingTimeout;
    if (element) {
      // The element's own time-out replaces the desktop-wide one, whether it is shorter or longer.
      if (auto it = state.elementMessagingTimeouts.find(*element); it != state.elementMessagingTimeouts.end()) {
        timeout = it->second;
      }
      if (const auto* record = state.element(*element)) cost = record->description.behaviour.readCost;
    }
    // Almost every call answers at once and nobody keeps or watches it (the
    // shipped helper never does): nothing to wait for, time or log.
    if (delay <= Duration::zero() && !hangsUntil && cost <= Duration::zero() && !state.recordsCalls &&
        !state.callObserver) {
      return std::nullopt;
    }
  }
  const Clock& clock = state.scheduler().clock();
  const Duration started = clock.uptime();
  // Stays empty when the call may go on. Once set, it is the error the caller has to answer with
  // instead of reading or changing the desktop.
  std::optional<int32_t> failure;
  // The caller is most often a probe on the background pool: other work
  // there must not queue behind an application that takes its time.
  std::optional<BlockingWait> waiting;
  // Made only when there is a wait ahead, and held until the function returns, so it also spans
  // the observer's call below.
  if ((hangsUntil && started < *hangsUntil) || delay > Duration::zero() || cost > Duration::zero()) waiting.emplace();
  if (hangsUntil && started < *hangsUntil) {
    // A hang until 5 s met at 1 s with a time-out of 2 s holds the caller until 3 s; one that ends
    // at 2 s holds it until 2 s. The call fails in both cases.
    const Duration until = std::min(*hangsUntil, started + timeout);
    {
      std::lock_guard guard(state.lock);
      // The deadline is listed in the shared state for as long as this caller waits.
      state.hangWaits.insert(until);
    }
    // Virtual time moves only when a test advances it from another thread.
    while (clock.uptime() < until) std::this_thread::sleep_for(std::chrono::microseconds(100));
    {
      std::lock_guard guard(state.lock);
      // Erasing through the iterator takes out one entry. Erasing by value would take out every
      // equal deadline, including those of other callers still waiting.
      state.hangWaits.erase(state.hangWaits.find(until));
    }
    failure = ax::kCannotComplete;
  } else if (delay > Duration::zero()) {
    // The response delay is slept in real time whichever clock the desktop runs on, unlike the
    // read cost below, which goes through spendOnTheClock. Under virtual time it therefore adds
    // nothing to the blocked time by itself.
    std::this_thread::sleep_for(delay);
  }
  // A call that already failed on a hang does not pay the read cost as well. Otherwise a cost of
  // 50 ms against a time-out of 30 ms spends 30 ms and fails, while a cost equal to the time-out
  // still succeeds.
  if (!failure && cost > Duration::zero()) {
    spendOnTheClock(state, std::min(cost, timeout));
    if (cost > timeout) failure = ax::kCannotComplete;
  }
  // Measured on the desktop's clock and kept from going below zero.
  const Duration blocked = std::max(clock.uptime() - started, Duration::zero());
  const ax::CallRecord record{call, pid, std::string(name), blocked};
  std::shared_ptr<std::function<void(const ax::CallRecord&)>> observer;
  {
    std::lock_guard guard(state.lock);
    if (state.recordsCalls) {
      state.calls.push_back(record);
      // The log is bounded: past the limit the oldest record goes, so a long run keeps its latest
      // calls.
      if (state.calls.size() > DesktopState::kMaxCallRecords) state.calls.pop_front();
    }
    // The shared pointer is copied under the lock, so the observer stays alive through its call
    // even if another thread replaces it meanwhile.
    observer = state.callObserver;
  }
  // Outside the lock: the observer may script the desktop before the call answers.
  if (observer) (*observer)(record);
  return failure;
}

// Children are not stored but worked out by a scan of all elements, in the order they were added.
// An explicit parent decides alone; only elements without one fall to the window with their
// number. An element of window 7 whose parent is a group is thus listed under the group and not
// under the window.
std::vector<ax::Element> childrenOf(DesktopState& state, const DesktopState::ElementRecord& parent) {
  std::vector<ax::Element> children;
  const bool isWindow = parent.description.role == "AXWindow";
  for (const auto& record : state.elements) {
    if (record.destroyed || record.identity == parent.identity) continue;
    const auto& d = record.description;
    const bool child = d.parent ? *d.parent == parent.identity
                                : isWindow && d.windowNumber == parent.description.windowNumber &&
                                      d.role != "AXWindow";
    if (child) children.push_back({record.identity, d.pid});
  }
  return children;
}

}  // namespace

// With a prompt and grantOnPrompt set, the permission is granted before it is read, so the same
// call already answers true. A prompt is journalled only if permission was missing when it was
// asked for; the entry is written after the lock is released.
bool SimulatedAccessibility::isProcessTrustedWithOptions(bool prompt) {
  bool trusted;
  bool prompted = false;
  {
    std::lock_guard guard(state_.lock);
    if (prompt && !state_.trusted) {
      if (state_.grantOnPrompt) state_.trusted = true;
      prompted = true;
    }
    trusted = state_.trusted;
  }
  if (prompted) state_.journal.record("accessibilityPrompt", {{"trusted", trusted ? "true" : "false"}});
  return trusted;
}

// The hit test has to run first, because only its result says which application's answer time to
// spend. The element found then is returned after the wait without a second look, and a point that
// hits nothing answers without waiting.
ax::ElementRead SimulatedAccessibility::elementAtPosition(Point quartzPoint) {
  auto read = hitTest(quartzPoint);
  if (!read.element) return read;
  // The application under the point answers the hit test.
  if (auto failure = waitForApplication(state_, read.element->pid, "hitTest", "AXElementAtPosition")) {
    return {std::nullopt, *failure};
  }
  return read;
}

ax::ElementRead SimulatedAccessibility::hitTest(Point quartzPoint) {
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return {std::nullopt, ax::kAPIDisabled};
  // The scripted error is moved on before it is looked at, so this call already sees the new
  // state. Attribute reads look at the same error without moving it on.
  state_.advanceElementReadError();
  if (state_.elementReadError != ax::kSuccess) return {std::nullopt, state_.elementReadError};
  // Front windows hide what lies behind them; inside one window (and among
  // elements of no window) the element added last lies on top.
  const DesktopState::ElementRecord* best = nullptr;
  // Lower ranks lie further in front; the starting value loses to any real rank.
  std::size_t bestRank = SIZE_MAX;
  for (auto it = state_.elements.rbegin(); it != state_.elements.rend(); ++it) {
    // The record at hand, not looked up again by its identity: a page holds
    // thousands, and only those under the point need their owner's state.
    const auto* record = &*it;
    // The cheap tests on the record itself come first, so the lookups of owner and window below
    // are made only for elements under the point.
    if (record->destroyed || !record->description.frame || !record->description.frame->contains(quartzPoint)) continue;
    // Elements of a terminated application cannot be hit. An element whose application the desktop
    // does not know stays a candidate.
    if (auto* owner = state_.application(record->description.pid); owner && owner->state->terminated) continue;
    std::size_t rank = 0;  // elements of no window lie above every window
    if (auto number = record->description.windowNumber) {
      auto window = std::find_if(state_.windows.begin(), state_.windows.end(),
                                 [&](const WindowInfo& w) { return w.number == *number; });
      if (window == state_.windows.end()) {
        rank = 0;  // a window the list does not know: scripted without one
      } else {
        if (!window->onScreen) continue;
        // The window list runs from front to back, so the front window gets rank 1, the next one
        // 2, and 0 stays free for elements above all windows.
        rank = 1 + static_cast<std::size_t>(window - state_.windows.begin());
      }
    }
    // The comparison is strict and the walk runs backwards: among elements of equal rank the first
    // one met, which is the one added last, keeps its place.
    if (rank < bestRank) {
      best = record;
      bestRank = rank;
    }
  }
  if (!best) return {std::nullopt, ax::kNoValue};
  if (int32_t error = state_.readError(best, "AXElementAtPosition"); error != ax::kSuccess) {
    return {std::nullopt, error};
  }
  // A redirect is followed for one step only; a redirect scripted on the target itself is not
  // looked at. A target that is gone makes the hit test fail rather than fall back to the element
  // under the point.
  if (auto redirect = best->description.hitTestRedirect) {
    const auto* target = state_.liveElement(*redirect);
    if (!target) return {std::nullopt, ax::kInvalidUIElement};
    return {ax::Element{target->identity, target->description.pid}, ax::kSuccess};
  }
  return {ax::Element{best->identity, best->description.pid}, ax::kSuccess};
}

ax::ElementRead SimulatedAccessibility::focusedElement() {
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return {std::nullopt, ax::kAPIDisabled};
  state_.advanceElementReadError();
  if (state_.elementReadError != ax::kSuccess) return {std::nullopt, state_.elementReadError};
  auto identity = state_.focusedIdentity();
  // The override counts only while its element is alive; after that the desktop's own focus
  // answers again.
  if (state_.systemFocusOverride && state_.liveElement(*state_.systemFocusOverride)) {
    identity = state_.systemFocusOverride;
  }
  if (!identity) return {std::nullopt, ax::kNoValue};
  const auto* record = state_.element(*identity);
  if (int32_t error = state_.readError(record, "AXFocusedUIElement"); error != ax::kSuccess) {
    return {std::nullopt, error};
  }
  return {ax::Element{*identity, record->description.pid}, ax::kSuccess};
}

ax::Element SimulatedAccessibility::applicationElement(int32_t pid) const {
  // The pid goes through an unsigned 32-bit type so that a negative one is not sign-extended over
  // the upper bits, where it would blur the identity. Whether such an application exists is left
  // to the calls that use the element.
  return ax::Element{DesktopState::kApplicationBit | static_cast<uint32_t>(pid), pid};
}

std::optional<Point> SimulatedAccessibility::currentPointerQuartzLocation() {
  std::lock_guard guard(state_.lock);
  // The first screen is taken as the primary one; without screens there is nothing to flip
  // against. With a primary frame ending at 900, a pointer at y = 100 from the bottom is at 800 in
  // Quartz.
  if (!state_.pointerReadable || state_.screens.empty()) return std::nullopt;
  // The desktop's pointer is in bottom-left coordinates; Quartz flips them
  // against the primary screen.
  return Point{state_.pointer.x, state_.screens.front().frame.maxY() - state_.pointer.y};
}

// Looks at the script directly: permission, scripted errors and answer times play no part. The
// result is a copy, so later changes to the desktop do not show in it. An application has no
// record and gets a description with just its pid and role.
std::optional<ax::ElementDescription> SimulatedAccessibility::describe(const ax::Element& element) {
  std::lock_guard guard(state_.lock);
  if (isApplicationElement(element)) {
    if (!state_.application(element.pid)) return std::nullopt;
    ax::ElementDescription description;
    description.pid = element.pid;
    description.role = "AXApplication";
    return description;
  }
  const auto* record = state_.liveElement(element.identity);
  if (!record) return std::nullopt;
  return record->description;
}

ax::AttributeRead SimulatedAccessibility::copyAttributeValue(const ax::Element& element, const std::string& attribute) {
  {
    // A probe reads dozens of attributes: one visit to the desktop each.
    std::lock_guard guard(state_.lock);
    // The check and the read share one hold of the lock. On the slow path the block's end releases
    // it first, because waitForApplication takes the lock itself, and attributeLocked then looks
    // the element up afresh.
    if (answersAtOnceLocked(state_, element.pid, element.identity)) return attributeLocked(element, attribute);
  }
  if (auto failure = waitForApplication(state_, element.pid, "copyAttribute", attribute, element.identity)) {
    return {std::nullopt, *failure};
  }
  std::lock_guard guard(state_.lock);
  return attributeLocked(element, attribute);
}

// The names are compared as views: a probe reads dozens of attributes, and a
// comparison against a literal would measure the literal every time.
ax::AttributeRead SimulatedAccessibility::attributeLocked(const ax::Element& element, const std::string& attribute) {
  using namespace std::string_view_literals;
  // Missing permission hides everything else, then the desktop-wide error, then the element's own
  // state. Changing this order changes which error a caller sees when several apply.
  if (!state_.trusted) return {std::nullopt, ax::kAPIDisabled};
  if (state_.elementReadError != ax::kSuccess) return {std::nullopt, state_.elementReadError};

  if (isApplicationElement(element)) {
    auto* application = state_.application(element.pid);
    if (!application || application->state->terminated) return {std::nullopt, ax::kInvalidUIElement};
    // This flag fails the read at once, whereas hangsUntil keeps the caller waiting in
    // waitForApplication before the call fails.
    if (application->behaviour.hung) return {std::nullopt, ax::kCannotComplete};
    if (attribute == "AXRole"sv) return {std::string("AXApplication"), ax::kSuccess};
    if (attribute == "AXTitle"sv) return {application->handle->localizedName(), ax::kSuccess};
    if (attribute == "AXFrontmost"sv) return {state_.frontmost() == element.pid, ax::kSuccess};
    if (attribute == "AXFocusedUIElement"sv) {
      // The remembered focus can outlive its element, so it is checked before a handle to it is
      // given out.
      if (!application->focused || !state_.liveElement(*application->focused)) return {std::nullopt, ax::kNoValue};
      return {ax::Element{*application->focused, element.pid}, ax::kSuccess};
    }
    if (attribute == "AXFocusedWindow"sv) {
      // The application's front window on the window server's list.
      for (const auto& window : state_.windows) {
        if (window.ownerPid != element.pid || !window.onScreen) continue;
        // A window without an element is passed over and the next visible one of the application
        // is tried.
        if (auto it = state_.windowElements.find(window.number); it != state_.windowElements.end()) {
          return {ax::Element{it->second, element.pid}, ax::kSuccess};
        }
      }
      return {std::nullopt, ax::kNoValue};
    }
    // Unlike the focused window, this list includes windows that are off screen. An application
    // without windows answers with an empty list and success, not with a missing value.
    if (attribute == "AXWindows"sv || attribute == "AXChildren"sv) {
      std::vector<ax::Element> windows;
      for (const auto& window : state_.windows) {
        if (window.ownerPid != element.pid) continue;
        if (auto it = state_.windowElements.find(window.number); it != state_.windowElements.end()) {
          windows.push_back({it->second, element.pid});
        }
      }
      return {windows, ax::kSuccess};
    }
    return {std::nullopt, ax::kAttributeUnsupported};
  }

  auto* record = state_.liveElement(element.identity);
  if (!record) return {std::nullopt, ax::kInvalidUIElement};
  // A scripted error for an attribute wins over a scripted value for the same attribute, since it
  // is tested first.
  if (int32_t error = state_.readError(record, attribute); error != ax::kSuccess) return {std::nullopt, error};
  const auto& d = record->description;
  // Applies to the built-in answers below only. A value scripted under the attribute's name is
  // returned before this flag is looked at, even for a secure field.
  const bool secret = d.behaviour.secure;
  // A scripted value stands in for the desktop's own, whatever its type.
  if (auto it = d.attributes.find(attribute); it != d.attributes.end()) return {it->second, ax::kSuccess};

  if (attribute == "AXRole"sv) return {d.role, ax::kSuccess};
  if (attribute == "AXSubrole"sv) {
    if (!d.subrole) return {std::nullopt, ax::kNoValue};
    return {*d.subrole, ax::kSuccess};
  }
  if (attribute == "AXValue"sv) {
    if (!d.value) return {std::nullopt, ax::kNoValue};
    // Withheld text reads as a missing value, not as an unsupported attribute, so a caller sees
    // that the field has the attribute but gives nothing away.
    if (secret || d.behaviour.exposesOnlyCaret) return {std::nullopt, ax::kNoValue};
    return {*d.value, ax::kSuccess};
  }
  if (attribute == "AXNumberOfCharacters"sv) {
    // The secure flag is not tested here: a secure field holding 8 units hides its text but still
    // reports 8. A field that exposes only its caret reports no length.
    if (!d.value || d.behaviour.exposesOnlyCaret) return {std::nullopt, ax::kNoValue};
    return {utf16Length(*d.value), ax::kSuccess};
  }
  if (attribute == "AXSelectedTextRange"sv) {
    if (!d.selectedTextRange) return {std::nullopt, ax::kNoValue};
    return {*d.selectedTextRange, ax::kSuccess};
  }
  if (attribute == "AXSelectedText"sv) {
    if (!d.selectedTextRange || !d.value || secret || d.behaviour.exposesOnlyCaret) {
      return {std::nullopt, ax::kNoValue};
    }
    // A stored selection that reaches past the text gives no value instead of a shortened string.
    auto selected = utf16Substring(*d.value, *d.selectedTextRange);
    if (!selected) return {std::nullopt, ax::kNoValue};
    return {*selected, ax::kSuccess};
  }
  if (attribute == "AXPosition"sv || attribute == "AXSize"sv || attribute == "AXFrame"sv) {
    if (!d.frame) return {std::nullopt, ax::kNoValue};
    if (attribute == "AXPosition"sv) return {d.frame->origin, ax::kSuccess};
    if (attribute == "AXSize"sv) return {d.frame->size, ax::kSuccess};
    return {*d.frame, ax::kSuccess};
  }
  if (attribute == "AXWindow"sv || attribute == "AXTopLevelUIElement"sv) {
    if (!d.windowNumber) return {std::nullopt, ax::kNoValue};
    auto it = state_.windowElements.find(*d.windowNumber);
    if (it == state_.windowElements.end()) return {std::nullopt, ax::kNoValue};
    return {ax::Element{it->second, d.pid}, ax::kSuccess};
  }
  if (attribute == "AXParent"sv) {
    // The way up that matches childrenOf: an explicit parent first, then the element of the
    // window. Windows themselves and elements of no window have the application as their parent.
    if (d.parent) return {ax::Element{*d.parent, d.pid}, ax::kSuccess};
    if (d.role == "AXWindow" || !d.windowNumber) return {applicationElement(d.pid), ax::kSuccess};
    auto it = state_.windowElements.find(*d.windowNumber);
    if (it == state_.windowElements.end()) return {std::nullopt, ax::kNoValue};
    return {ax::Element{it->second, d.pid}, ax::kSuccess};
  }
  if (attribute == "AXChildren"sv) return {childrenOf(state_, *record), ax::kSuccess};
  if (attribute == "AXFocused"sv) {
    // True for the desktop's focused element and also for the one its own application remembers,
    // so an element of an application in the background can read as focused.
    return {state_.focusedIdentity() == record->identity ||
                (state_.application(d.pid) && state_.application(d.pid)->focused == record->identity),
            ax::kSuccess};
  }
  // Unsupported means the attribute is not known for the element at all; a known attribute with
  // nothing to give answers kNoValue above.
  return {std::nullopt, ax::kAttributeUnsupported};
}

std::pair<int32_t, bool> SimulatedAccessibility::isAttributeSettable(const ax::Element& element,
                                                            const std::string& attribute) {
  std::unique_lock guard(state_.lock);
  // No element is passed here or to the wait below, so the element's read cost and its own
  // time-out do not apply to this question.
  if (!answersAtOnceLocked(state_, element.pid, std::nullopt)) {
    // waitForApplication takes the lock itself, so it must be free before the call and is taken
    // again for the answer.
    guard.unlock();
    if (auto failure = waitForApplication(state_, element.pid, "isSettable", attribute)) return {*failure, false};
    guard.lock();
  }
  if (!state_.trusted) return {ax::kAPIDisabled, false};
  auto* record = state_.liveElement(element.identity);
  if (!record) return {ax::kInvalidUIElement, false};
  if (int32_t error = state_.readError(record, attribute); error != ax::kSuccess) return {error, false};
  const auto& d = record->description;
  return {ax::kSuccess, d.settable.contains(attribute) ||
                            (attribute == "AXSelectedTextRange" && d.selectedTextRangeSettable)};
}

int32_t SimulatedAccessibility::setAttributeValue(const ax::Element& element, const std::string& attribute,
                                         const ax::AttributeValue& value) {
  // The branches below only set the result and fall through to the end, so that refused and
  // timed-out writes reach the journal too. An early return would lose their entry.
  const auto failure = waitForApplication(state_, element.pid, "setAttribute", attribute);
  int32_t result = ax::kSuccess;
  // Set under the lock, used after it: the handle is kept so that the activation can be requested
  // once the lock is free.
  std::shared_ptr<RunningApplication> activate;
  if (failure) {
    result = *failure;
  } else {
    std::lock_guard guard(state_.lock);
    auto* record = state_.liveElement(element.identity);
    if (!state_.trusted) {
      result = ax::kAPIDisabled;
    } else if (isApplicationElement(element)) {
      auto* application = state_.application(element.pid);
      auto* flag = std::get_if<bool>(&value);
      if (!application || application->state->terminated) {
        result = ax::kInvalidUIElement;
      } else if (application->behaviour.hung) {
        result = ax::kCannotComplete;
      } else if (attribute != "AXFrontmost") {
        result = ax::kAttributeUnsupported;
      } else if (!flag) {
        result = ax::kIllegalArgument;
      } else if (*flag) {
        // An activation request like any other: late, refused or accepted.
        activate = application->handle;
      }
    } else if (!record) {
      result = ax::kInvalidUIElement;
    } else if (int32_t error = state_.readError(record, attribute); error != ax::kSuccess) {
      result = error;
    } else {
      auto& d = record->description;
      // The same rule as in isAttributeSettable. The two must stay alike, or a caller that asks
      // first would be told something the write then contradicts.
      const bool settable =
          d.settable.contains(attribute) || (attribute == "AXSelectedTextRange" && d.selectedTextRangeSettable);
      if (!settable) {
        result = ax::kAttributeUnsupported;
      } else if (attribute == "AXSelectedTextRange") {
        auto range = std::get_if<ax::TextRange>(&value);
        if (!range || range->first < 0 || range->second < 0) {
          result = ax::kIllegalArgument;
        } else {
          ax::TextRange stored = *range;
          // A text field clamps the selection to its text, as the real ones do.
          if (d.value) {
            const int64_t length = utf16Length(*d.value);
            // The start is clamped first because the length depends on it. In a text of 5 units,
            // {3, 10} becomes {3, 2} and {9, 1} becomes {5, 0}.
            stored.first = std::min(stored.first, length);
            stored.second = std::min(stored.second, length - stored.first);
          }
          // Runs after the clamping, so the caret lands at the end of the part that exists: {1, 3}
          // is stored as {4, 0}.
          if (d.behaviour.collapsesSelectionWrites) stored = {stored.first + stored.second, 0};
          d.selectedTextRange = stored;
        }
      } else if (attribute == "AXValue") {
        auto text = std::get_if<std::string>(&value);
        if (!text) {
          result = ax::kIllegalArgument;
        } else {
          d.value = *text;
          // Replacing the whole text leaves the caret behind its last unit, counted in UTF-16 and
          // not in bytes.
          d.selectedTextRange = ax::TextRange{utf16Length(*text), 0};
        }
      } else if (attribute == "AXSelectedText") {
        auto text = std::get_if<std::string>(&value);
        if (!text) {
          result = ax::kIllegalArgument;
        } else {
          state_.insertText(*record, *text);
        }
      } else if (attribute == "AXFocused") {
        auto focus = std::get_if<bool>(&value);
        if (!focus) {
          result = ax::kIllegalArgument;
        } else if (*focus && d.behaviour.ignoresFirstFocusWrites > 0) {
          --d.behaviour.ignoresFirstFocusWrites;
        } else if (*focus && !d.behaviour.ignoresFocusWrite) {
          // Focus is remembered per application and does not bring that application to the front.
          // An element whose application is unknown to the desktop uses the loose focus instead.
          if (auto* application = state_.application(d.pid)) {
            application->focused = record->identity;
          } else {
            state_.looseFocus = record->identity;
          }
        }
      } else {
        // Reached by an attribute that is scripted as settable but has no write behaviour here.
        result = ax::kAttributeUnsupported;
      }
    }
  }
  // The result was settled before this request is made, so success says only that the write was
  // accepted, not that the application came to the front.
  if (activate) activate->activate();
  state_.journal.record("accessibilityWrite", {{"pid", std::to_string(element.pid)},
                                               {"element", std::to_string(element.identity)},
                                               {"attribute", attribute},
                                               {"result", std::to_string(result)}});
  return result;
}

ax::AttributeRead SimulatedAccessibility::copyParameterizedAttributeValue(const ax::Element& element,
                                                                 const std::string& attribute,
                                                                 const ax::AttributeValue& parameter) {
  if (auto failure = waitForApplication(state_, element.pid, "copyParameterizedAttribute", attribute)) {
    return {std::nullopt, *failure};
  }
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return {std::nullopt, ax::kAPIDisabled};
  if (state_.elementReadError != ax::kSuccess) return {std::nullopt, state_.elementReadError};
  auto* record = state_.liveElement(element.identity);
  if (!record) return {std::nullopt, ax::kInvalidUIElement};
  if (int32_t error = state_.readError(record, attribute); error != ax::kSuccess) return {std::nullopt, error};
  if (attribute != "AXStringForRange") return {std::nullopt, ax::kParameterizedAttributeUnsupported};
  const auto& d = record->description;
  auto range = std::get_if<ax::TextRange>(&parameter);
  if (!range) return {std::nullopt, ax::kIllegalArgument};
  if (!d.value || d.behaviour.secure || d.behaviour.exposesOnlyCaret) return {std::nullopt, ax::kNoValue};
  // A range that starts inside the text (or at its end) reads what there is
  // of it, as text views answer; one that starts past the end is refused.
  ax::TextRange clamped = *range;
  // In a text of 5 units, {3, 10} reads the last 2 and {5, 4} reads an empty string. {6, 1} and
  // negative ranges are left as they are, so that utf16Substring refuses them.
  if (clamped.first >= 0 && clamped.second >= 0) {
    const int64_t length = utf16Length(*d.value);
    if (clamped.first <= length) clamped.second = std::min(clamped.second, length - clamped.first);
  }
  auto text = utf16Substring(*d.value, clamped);
  if (!text) return {std::nullopt, ax::kIllegalArgument};
  return {*text, ax::kSuccess};
}

int32_t SimulatedAccessibility::performAction(const ax::Element& element, const std::string& action) {
  // As in setAttributeValue, the outcome is collected in one result so that failed actions are
  // journalled as well.
  const auto failure = waitForApplication(state_, element.pid, "performAction", action);
  int32_t result = ax::kSuccess;
  if (failure) {
    result = *failure;
  } else {
    std::lock_guard guard(state_.lock);
    auto* record = state_.liveElement(element.identity);
    if (!state_.trusted) {
      result = ax::kAPIDisabled;
    } else if (!record) {
      result = ax::kInvalidUIElement;
    } else if (int32_t error = state_.readError(record, action); error != ax::kSuccess) {
      result = error;
    } else {
      const auto& d = record->description;
      const auto& actions = d.actions;
      result = std::find(actions.begin(), actions.end(), action) != actions.end() ? ax::kSuccess
                                                                                   : ax::kActionUnsupported;
      // The field is emptied only if the press is among the element's listed actions. The lock is
      // still held, as sendComposer requires.
      if (result == ax::kSuccess && action == "AXPress") state_.sendComposer(*record);
      // Raising a window brings it to the front of its level.
      if (result == ax::kSuccess && action == "AXRaise" && d.role == "AXWindow" && d.windowNumber) {
        for (std::size_t i = 0; i < state_.windows.size(); ++i) {
          if (state_.windows[i].number == *d.windowNumber) state_.raiseWindow(i);
        }
      }
    }
  }
  state_.journal.record("accessibilityAction", {{"pid", std::to_string(element.pid)},
                                                {"element", std::to_string(element.identity)},
                                                {"action", action},
                                                {"result", std::to_string(result)}});
  return result;
}

// An empty list means "no actions" only together with success; with an error it carries no
// information.
std::pair<int32_t, std::vector<std::string>> SimulatedAccessibility::copyActionNames(const ax::Element& element) {
  if (auto failure = waitForApplication(state_, element.pid, "copyActionNames", "AXActionNames", element.identity)) {
    return {*failure, {}};
  }
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return {ax::kAPIDisabled, {}};
  auto* record = state_.liveElement(element.identity);
  if (!record) return {ax::kInvalidUIElement, {}};
  if (int32_t error = state_.readError(record, "AXActionNames"); error != ax::kSuccess) return {error, {}};
  return {ax::kSuccess, record->description.actions};
}

ax::ActionNamesRead SimulatedAccessibility::copyActionNameList(const ax::Element& element) {
  // Called before the lock is taken here, since it waits and locks by itself.
  auto [error, names] = copyActionNames(element);
  if (error != ax::kSuccess) return {std::nullopt, error};
  std::lock_guard guard(state_.lock);
  const auto* record = state_.liveElement(element.identity);
  // Success without a list stands for an answer that could not be read as names. A caller can thus
  // tell it from a failed read and from an empty list. If the element has gone since the first
  // step, the names already read are still returned.
  if (record && record->description.behaviour.malformedActionNames) return {std::nullopt, ax::kSuccess};
  return {std::move(names), ax::kSuccess};
}

int32_t SimulatedAccessibility::setMessagingTimeout(float seconds) {
  std::lock_guard guard(state_.lock);
  if (state_.messagingTimeoutResult != ax::kSuccess) return state_.messagingTimeoutResult;
  // Written as a negation so that NaN, for which each comparison is false, is refused with the
  // negative values. The upper bound keeps the conversion below within range: a million seconds is
  // 10^15 ns, which fits in 64 bits.
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 1e6f) return ax::kIllegalArgument;
  // Zero does not mean "no waiting" but restores the default time-out.
  state_.messagingTimeout = seconds == 0 ? DesktopState::kDefaultMessagingTimeout
                                         : std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return ax::kSuccess;
}

std::pair<int32_t, int32_t> SimulatedAccessibility::processIdentifier(const ax::Element& element) {
  std::lock_guard guard(state_.lock);
  if (isApplicationElement(element)) {
    auto* application = state_.application(element.pid);
    if (!application || application->state->terminated) return {ax::kInvalidUIElement, 0};
    return {ax::kSuccess, element.pid};
  }
  auto* record = state_.liveElement(element.identity);
  if (!record) return {ax::kInvalidUIElement, 0};
  // The owner comes from the element's record, not from the pid in the handle that was passed in.
  return {ax::kSuccess, record->description.pid};
}

// ---------------------------------------------------------------------------
// Observers

std::pair<int32_t, std::optional<ax::Observer>> SimulatedAccessibility::createObserver(int32_t pid,
                                                                                      ax::ObserverCallback callback) {
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return {ax::kAPIDisabled, std::nullopt};
  // Lets a desktop refuse observers for one pid while others still get theirs.
  if (auto it = state_.observerCreationErrors.find(pid); it != state_.observerCreationErrors.end()) {
    return {it->second, std::nullopt};
  }
  auto* application = state_.application(pid);
  // A positive pid the desktop does not know is accepted; a known one is refused once its
  // application has terminated.
  if (pid <= 0 || (application && application->state->terminated)) return {ax::kIllegalArgument, std::nullopt};
  const uint64_t id = state_.nextObserver++;
  // The observer starts outside the run loop, so notify passes it over until addObserverToRunLoop
  // is called.
  state_.observers[id] = DesktopState::ObserverRecord{pid, std::move(callback), false};
  return {ax::kSuccess, ax::Observer{id, pid}};
}

int32_t SimulatedAccessibility::addNotification(const ax::Observer& observer, const ax::Element& element,
                                                const std::string& notification, ax::ObserverContext context) {
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return ax::kAPIDisabled;
  if (!state_.observers.contains(observer.id)) return ax::kIllegalArgument;
  if (isApplicationElement(element)) {
    auto* application = state_.application(element.pid);
    if (!application || application->state->terminated) return ax::kInvalidUIElement;
  } else if (!state_.liveElement(element.identity)) {
    return ax::kInvalidUIElement;
  }
  // An entry "*" refuses all notifications for that pid.
  if (auto it = state_.unsupportedNotifications.find(element.pid);
      it != state_.unsupportedNotifications.end() && (it->second.contains(notification) || it->second.contains("*"))) {
    return ax::kNotificationUnsupported;
  }
  // Registering the same observer, element and notification again adds nothing, which keeps one
  // change from being delivered twice for it. The first registration's context stays in force and
  // the new one is dropped.
  for (const auto& registration : state_.notificationRegistrations) {
    if (registration.observer == observer.id && registration.element == element.identity &&
        registration.notification == notification) {
      return ax::kSuccess;  // already there (the real API answers a distinct code; nothing here depends on it)
    }
  }
  state_.notificationRegistrations.push_back({observer.id, element.identity, notification, std::move(context)});
  return ax::kSuccess;
}

int32_t SimulatedAccessibility::removeNotification(const ax::Observer& observer, const ax::Element& element,
                                                   const std::string& notification) {
  std::lock_guard guard(state_.lock);
  // Observer, element and notification must all match what was registered; if nothing matched, the
  // call fails.
  const auto removed = std::erase_if(state_.notificationRegistrations, [&](const auto& registration) {
    return registration.observer == observer.id && registration.element == element.identity &&
           registration.notification == notification;
  });
  return removed ? ax::kSuccess : ax::kFailure;
}

void SimulatedAccessibility::addObserverToRunLoop(const ax::Observer& observer) {
  std::lock_guard guard(state_.lock);
  if (auto it = state_.observers.find(observer.id); it != state_.observers.end()) it->second.inRunLoop = true;
}

void SimulatedAccessibility::removeObserverFromRunLoop(const ax::Observer& observer) {
  std::lock_guard guard(state_.lock);
  // Registrations are kept, so deliveries resume once the observer is added back.
  if (auto it = state_.observers.find(observer.id); it != state_.observers.end()) it->second.inRunLoop = false;
}

// Plays the page's side of a send: the button's script names the field it clears, and that field
// loses its text and gets its caret at 0. A button without such a field, or with one that is gone,
// can still be pressed with success but changes nothing. The caller must hold the desktop's lock.
void DesktopState::sendComposer(const ElementRecord& sender) {
  const auto& clears = sender.description.behaviour.sendClears;
  if (!clears) return;
  auto* field = liveElement(*clears);
  if (!field) return;
  field->description.value = std::string();
  field->description.selectedTextRange = ax::TextRange{0, 0};
  notify(field->identity, field->description.pid, "AXValueChanged");
}

void DesktopState::notify(uint64_t elementIdentity, int32_t pid, const std::string& notification) {
  // A registration on the application's element hears about all of that application's elements. An
  // observer registered on both the element and the application is therefore called twice for one
  // change.
  const uint64_t applicationIdentity = kApplicationBit | static_cast<uint32_t>(pid);
  for (const auto& registration : notificationRegistrations) {
    if (registration.notification != notification) continue;
    if (registration.element != elementIdentity && registration.element != applicationIdentity) continue;
    auto observer = observers.find(registration.observer);
    // Run-loop membership is checked when the callback is posted, not when it runs; taking the
    // observer out later does not call back what is already queued. The posted work holds its own
    // copies, so it does not need the records any more.
    if (observer == observers.end() || observer->second.pid != pid || !observer->second.inRunLoop) continue;
    // Posting runs nothing inline, so the lock may stay held.
    runner().post([callback = observer->second.callback, element = ax::Element{elementIdentity, pid}, notification,
                   context = registration.context] { callback(element, notification, context); });
  }
}

ax::MultipleAttributeRead SimulatedAccessibility::copyMultipleAttributeValues(
    const ax::Element& element, const std::vector<std::string>& attributes) {
  // The names are joined into one text, such as "AXRole,AXValue", because the batch is logged as a
  // single call. It also waits and pays the element's read cost once, not once per attribute.
  std::string names;
  for (const auto& name : attributes) names += (names.empty() ? "" : ",") + name;
  if (auto failure = waitForApplication(state_, element.pid, "copyMultipleAttributes", names, element.identity)) {
    return {std::nullopt, *failure};
  }
  std::lock_guard guard(state_.lock);
  if (!state_.trusted) return {std::nullopt, ax::kAPIDisabled};
  if (state_.elementReadError != ax::kSuccess) return {std::nullopt, state_.elementReadError};
  const DesktopState::ElementRecord* record = nullptr;
  // An application has no record, so the checks here are skipped for it; attributeLocked reports a
  // terminated one in each value instead.
  if (!isApplicationElement(element)) {
    record = state_.liveElement(element.identity);
    if (!record) return {std::nullopt, ax::kInvalidUIElement};
    // An error scripted for the batch itself fails the whole call. Errors of single attributes
    // stay inside their own entries below, in the order the names were given.
    if (int32_t error = state_.readError(record, ax::kMultipleAttributeRead); error != ax::kSuccess) {
      return {std::nullopt, error};
    }
  }
  std::vector<ax::AttributeRead> values;
  values.reserve(attributes.size());
  for (const auto& name : attributes) values.push_back(attributeLocked(element, name));
  if (record) {
    if (auto count = record->description.behaviour.multipleAttributeAnswerCount) {
      // Scripts an answer whose length does not match the question: with 5 names, a count of 3
      // drops the last two answers and a count of 7 adds two without a value.
      values.resize(*count, ax::AttributeRead{std::nullopt, ax::kNoValue});
    }
  }
  return {std::move(values), ax::kSuccess};
}

std::pair<int32_t, int64_t> SimulatedAccessibility::attributeValueCount(const ax::Element& element,
                                                                        const std::string& attribute) {
  if (auto failure = waitForApplication(state_, element.pid, "getAttributeValueCount", attribute, element.identity)) {
    return {*failure, 0};
  }
  std::lock_guard guard(state_.lock);
  auto read = attributeLocked(element, attribute);
  if (read.error != ax::kSuccess) return {read.error, 0};
  // Only lists of elements can be counted; an attribute with a single value, such as a role, is
  // refused as an illegal argument.
  const auto* list = read.value ? std::get_if<std::vector<ax::Element>>(&*read.value) : nullptr;
  if (!list) return {ax::kIllegalArgument, 0};
  auto count = static_cast<int64_t>(list->size());
  // The scripted count replaces only what is reported for the children. copyAttributeValues still
  // hands out the real list, so the two can disagree.
  if (const auto* record = isApplicationElement(element) ? nullptr : state_.liveElement(element.identity);
      record && attribute == "AXChildren" && record->description.behaviour.reportedChildCount) {
    count = *record->description.behaviour.reportedChildCount;
  }
  return {ax::kSuccess, count};
}

ax::AttributeRead SimulatedAccessibility::copyAttributeValues(const ax::Element& element, const std::string& attribute,
                                                              int64_t index, int64_t maxValues) {
  if (auto failure = waitForApplication(state_, element.pid, "copyAttributeValues", attribute, element.identity)) {
    return {std::nullopt, *failure};
  }
  std::lock_guard guard(state_.lock);
  auto read = attributeLocked(element, attribute);
  if (read.error != ax::kSuccess) return read;
  const auto* list = read.value ? std::get_if<std::vector<ax::Element>>(&*read.value) : nullptr;
  if (!list) return {std::nullopt, ax::kIllegalArgument};
  const auto size = static_cast<int64_t>(list->size());
  // An index equal to the size is allowed and gives an empty list, so a caller paging through the
  // list can stop there without an error.
  if (index < 0 || maxValues < 0 || index > size) return {std::nullopt, ax::kIllegalArgument};
  // With 10 entries, index 8 and a maximum of 5, only 2 are left and the end is 10. The maximum is
  // compared with what is left instead of being added first, because index plus a very large
  // maximum would overflow.
  const int64_t end = maxValues > size - index ? size : index + maxValues;
  return {std::vector<ax::Element>(list->begin() + index, list->begin() + end), ax::kSuccess};
}

// The time-out is used by the calls that pass the element on to waitForApplication, such as
// reading attributes or action names. Writes and actions pass none and go by the desktop-wide
// time-out.
int32_t SimulatedAccessibility::setElementMessagingTimeout(const ax::Element& element, float seconds) {
  std::lock_guard guard(state_.lock);
  if (state_.messagingTimeoutResult != ax::kSuccess) return state_.messagingTimeoutResult;
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 1e6f) return ax::kIllegalArgument;
  if (!isApplicationElement(element) && !state_.liveElement(element.identity)) return ax::kInvalidUIElement;
  if (seconds == 0) {
    // Zero removes the element's own time-out, after which the desktop-wide one applies to it
    // again.
    state_.elementMessagingTimeouts.erase(element.identity);
  } else {
    // To the microsecond: a single-precision 0.03 means 30 ms, not a hair less.
    state_.elementMessagingTimeouts[element.identity] =
        std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
  }
  return ax::kSuccess;
}

}  // namespace rz::platform
