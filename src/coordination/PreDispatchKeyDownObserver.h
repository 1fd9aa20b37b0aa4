#pragma once
// Watches key-down events before the system dispatches them to any
// application, so the cursor message's education hint can step aside as soon
// as the user types, wherever the keystroke goes. The observer never changes
// or swallows an event; it tells its owner that a key went down or that the
// system disabled its tap.
//
// The tap is installed once and created disabled, armed only while the owner
// needs it (`beginObservation`), disarmed when that need ends and removed by
// `stop`. The system may disable an armed tap (a slow callback or user
// input); the owner hears of that once, and the next `beginObservation`
// re-enables the same tap. Notifications that arrive for a tap that is still
// enabled (stale) or that this observer had already disarmed are counted and
// logged once each, never signalled.
//
// Lifetime: the tap's user information is this observer's own context
// record, which it keeps until it is destroyed; `stop` marks the context
// stopped before the tap goes, so an event that still reaches it does
// nothing. The destructor stops the observer.
//
// Threads: main thread only; the tap's callbacks arrive on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rz {

namespace platform {
class EventSystem;
}

struct CursorMessagePreDispatchKeyDownSignal {
  enum class Kind { keyDown, tapDisabled };
  Kind kind = Kind::keyDown;
  std::string reason;  // tapDisabled: "timeout" or "user_input"
  bool operator==(const CursorMessagePreDispatchKeyDownSignal&) const = default;

  static CursorMessagePreDispatchKeyDownSignal keyDown() { return {}; }
  static CursorMessagePreDispatchKeyDownSignal tapDisabled(std::string reason) {
    return {Kind::tapDisabled, std::move(reason)};
  }
};

class CursorMessagePreDispatchKeyDownObserver final {
 public:
  using Tap = uint64_t;
  using SignalHandler = std::function<void(const CursorMessagePreDispatchKeyDownSignal&)>;

  // The three tap primitives; replaceable so the sequences can be driven
  // without a desktop.
  struct TapOperations {
    // Creates a disabled tap whose callback delivers each event type to
    // `receiveFromTap` with the given user information, or answers none.
    std::function<std::optional<Tap>(void* userInfo)> create;
    std::function<void(Tap, bool enabled)> setEnabled;
    std::function<bool(Tap)> isEnabled;
    // Removes the tap (the run-loop source and the port); may be empty.
    std::function<void(Tap)> invalidate;

    // A key-down tap at the head of the session's event stream of `events`.
    static TapOperations live(platform::EventSystem& events);
  };

  struct ObservationCounters {
    int64_t enableRequests = 0;
    int64_t disableRequests = 0;
    int64_t disabledNotifications = 0;
    int64_t suppressedDisabledNotifications = 0;
    int64_t staleDisabledNotifications = 0;
    bool operator==(const ObservationCounters&) const = default;
  };

  CursorMessagePreDispatchKeyDownObserver(TapOperations tapOperations, SignalHandler onSignal);
  ~CursorMessagePreDispatchKeyDownObserver();
  CursorMessagePreDispatchKeyDownObserver(const CursorMessagePreDispatchKeyDownObserver&) = delete;
  CursorMessagePreDispatchKeyDownObserver& operator=(const CursorMessagePreDispatchKeyDownObserver&) = delete;

  // Creates the disabled tap once; false when the system refuses one (the
  // owner then runs without the key-down signal). True again once installed.
  [[nodiscard]] bool install();
  // Arms the tap; true when it is armed and confirmed enabled. A call while
  // armed only re-confirms it.
  bool beginObservation();
  // Ends an observation and keeps the tap.
  void disarm();
  // Still armed only while the system keeps the tap enabled; false (and no
  // longer ready) without a tap.
  bool confirmReady();
  // Disarms and removes the tap; harmless when none is installed.
  void stop();

  // The event type (platform::EventSystem numbers) that reached the tap.
  void receive(uint32_t eventType);
  // The tap callback: `userInfo` is the context record this observer gave
  // the tap.
  static void receiveFromTap(uint32_t eventType, void* userInfo);

  bool isInstalled() const { return tap_.has_value(); }
  const std::optional<Tap>& tap() const { return tap_; }
  bool isReady() const { return isReady_; }
  const ObservationCounters& counters() const { return counters_; }

 private:
  struct Context {
    CursorMessagePreDispatchKeyDownObserver* observer = nullptr;
    bool stopped = false;
  };
  void requestEnabled(bool enabled);

  SignalHandler onSignal_;
  TapOperations tapOperations_;
  const std::unique_ptr<Context> context_;
  std::optional<Tap> tap_;
  bool isReady_ = false;
  bool disarmRequired_ = false;
  bool staleLogged_ = false;
  bool suppressedLogged_ = false;
  ObservationCounters counters_;
};

}  // namespace rz
