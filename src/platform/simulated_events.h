#pragma once
// The simulated desktop's event system (events.h), and what a test or a
// scenario scripts of it: whether event sources can be made and whether a
// posted click acts on the world.
//
// A posted event first runs the session's event stream (event_stream.h) and
// its taps, then reaches these taps and the frontmost application: a key is
// typed into the focused field, Command-V inserts the pasteboard's text, a
// click raises the window under it and focuses the element there. All of it
// acts on the desktop's one world, under its lock.
//
// Thread safety: every member may be called from any thread; taps and
// callbacks into other code run with no lock held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/events.h"

namespace rz::platform {

struct DesktopState;
class SimulatedSessionEventStream;

class SimulatedEventSystem final : public EventSystem {
 public:
  explicit SimulatedEventSystem(const std::shared_ptr<DesktopState>& state);
  // The stream posted events run first; set once, before any post.
  void attach(SimulatedSessionEventStream& stream) { stream_ = &stream; }
  // The end of the stream: these taps, then the frontmost application.
  void arrive(const InputEvent& event);
  void post(const InputEvent& event) override;
  // The same event from the device itself: no posting process.
  void postFromHardware(const InputEvent& event);
  bool canCreateEvents() const override;
  double secondsSinceLastInput() const override;
  uint64_t addTap(TapCallback callback) override;
  void removeTap(uint64_t tap) override;
  std::optional<uint64_t> createObservingTap(uint64_t eventsOfInterest, ObservingTapCallback callback,
                                             void* userInfo) override;
  void setObservingTapEnabled(uint64_t tap, bool enabled) override;
  bool isObservingTapEnabled(uint64_t tap) const override;
  void invalidateObservingTap(uint64_t tap) override;
  void setObservingTapCreationFails(bool fails) override;
  void disableObservingTapBySystem(uint64_t tap, bool byTimeout, bool stillEnabled = false) override;

  // ---- Scripting.
  // Whether event sources can be created (CGEventSourceCreate answers none
  // while false).
  void setCreationAvailable(bool available);
  // Whether a posted left click acts (brings the window under it forward
  // and focuses the element there) or is only journaled and moves the pointer.
  void setClicksApplied(bool applied);

 private:
  void deliver(const InputEvent& event);
  void enter(const InputEvent& event, bool fromHardware);
  void insertIntoFocusedElement(const std::optional<std::string>& text, bool fromPasteboard);
  void pressReturn(const EventFlags& flags);
  DesktopState& state_;
  std::weak_ptr<DesktopState> weak_;  // for delayed pastes, which may outlive the desktop
  SimulatedSessionEventStream* stream_ = nullptr;
};

}  // namespace rz::platform
