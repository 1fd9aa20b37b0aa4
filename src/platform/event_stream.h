#pragma once
// The session's event stream of the simulated desktop, as Quartz event taps
// see it. Every event posted to the session (`EventSystem::post`, or `post`
// here) runs the stream:
//   head taps (the newest head tap first) -> tail taps (in the order they
//   were appended) -> the application sink (recorded, then dispatched to the
//   frontmost application as events.h describes).
// An active tap may change or drop the event; the poster waits for its
// answer, which the tap's callback gives on the tap's own runner (its
// run-loop thread). A listen-only tap sees the event later on its runner and
// never changes it. A tap may post events ahead of the one it is judging
// (`postFromTap`, the tap proxy): they run the rest of the stream from just
// after that tap before the judged event goes on.
//
// A tap that does not answer within a second is disabled by time-out, as
// the system would: its event passes unchanged and it is told so.
//
// The pointer and the left button follow the input as it enters the
// stream, before any tap, so a press a tap drops still holds the button
// down (the system's own state); events a tap posts change neither.
//
// Thread safety: every member may be called from any thread. No lock is held
// while a callback runs.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/events.h"
#include "platform/views.h"

namespace rz::platform {

class TaskRunner;

// One Quartz event: geometry in Quartz points (top-left origin of the main
// screen), time in nanoseconds of system uptime.
struct SessionEvent {
  static constexpr uint32_t kLeftMouseDown = 1;
  static constexpr uint32_t kLeftMouseUp = 2;
  static constexpr uint32_t kRightMouseDown = 3;
  static constexpr uint32_t kRightMouseUp = 4;
  static constexpr uint32_t kMouseMoved = 5;
  static constexpr uint32_t kLeftMouseDragged = 6;
  static constexpr uint32_t kKeyDown = 10;
  static constexpr uint32_t kKeyUp = 11;
  static constexpr uint32_t kFlagsChanged = 12;
  static constexpr uint32_t kScrollWheel = 22;
  static constexpr uint32_t kOtherMouseDown = 25;
  static constexpr uint32_t kTapDisabledByTimeout = 0xFFFFFFFE;
  static constexpr uint32_t kTapDisabledByUserInput = 0xFFFFFFFF;
  // Modifier flag bits.
  static constexpr uint64_t kShiftFlag = 0x20000;
  static constexpr uint64_t kControlFlag = 0x40000;
  static constexpr uint64_t kOptionFlag = 0x80000;
  static constexpr uint64_t kCommandFlag = 0x100000;

  uint32_t type = kMouseMoved;
  Point location;
  uint64_t timestamp = 0;
  uint64_t flags = 0;
  int64_t clickState = 0;             // field 1
  int64_t userData = 0;               // field 42: the poster's tag
  int64_t senderRegistryEntryID = 0;  // field 87: 0 for none
  uint16_t keyCode = 0;
  bool autorepeat = false;  // the keyboard's auto-repeat field
  // The posting process's id (field 41); 0 for input from the hardware.
  // Events this process posts through `EventSystem::post` carry its own.
  int64_t sourceProcessID = 0;
  std::string characters;
  InputEvent::SourceState sourceState = InputEvent::SourceState::hidSystem;
  bool operator==(const SessionEvent&) const = default;
};

class SessionEventStream {
 public:
  enum class Placement { head, tail };
  enum class Option { active, listenOnly };
  // Returns the event to pass on (changed or not), or none to drop it; a
  // listen-only tap's answer is ignored. Tap notifications come with the
  // notification's type and an empty event.
  using Callback = std::function<std::optional<SessionEvent>(uint64_t tap, uint32_t type, const SessionEvent& event)>;
  // The kinds of pointing device that can send events.
  enum class SenderKind { mouse, trackpad, unknown };

  // The stream as threads that may outlive it reach it (a tap's thread
  // closing its tap after the desktop went away).
  class Handle {
   public:
    // Runs `use` with the stream while it exists (its end waits for a
    // running `use`); false, running nothing, once it is gone.
    bool with(const std::function<void(SessionEventStream&)>& use) {
      std::shared_lock guard(lock_);
      if (!stream_) return false;
      use(*stream_);
      return true;
    }

   private:
    friend class SessionEventStream;
    std::shared_mutex lock_;
    SessionEventStream* stream_ = nullptr;
  };

  SessionEventStream() : handle_(std::make_shared<Handle>()) { handle_->stream_ = this; }
  virtual ~SessionEventStream() { retire(); }
  SessionEventStream(const SessionEventStream&) = delete;
  SessionEventStream& operator=(const SessionEventStream&) = delete;
  const std::shared_ptr<Handle>& handle() const { return handle_; }

  // CGEventTapCreate: an enabled tap for the types whose bit (1 << type) is
  // in `mask`, its callbacks on `runner`, which must outlive the tap. None
  // when the system refuses it.
  virtual std::optional<uint64_t> createTap(Placement placement, Option option, uint64_t mask, TaskRunner& runner,
                                            Callback callback) = 0;
  virtual void setTapEnabled(uint64_t tap, bool enabled) = 0;
  // False for an invalidated or unknown tap.
  virtual bool isTapEnabled(uint64_t tap) const = 0;
  // Removes the tap: its callback is not called again once this returns
  // (one already running on another thread may finish).
  virtual void invalidateTap(uint64_t tap) = 0;

  // CGEventPost to the session: the whole stream, from the head. The event
  // is stamped with the current uptime when it carries no timestamp.
  virtual void post(SessionEvent event) = 0;
  // CGEventTapPostEvent: inside a callback, ahead of the event being judged;
  // otherwise from just after the tap. Nothing for an invalidated tap.
  virtual void postFromTap(uint64_t tap, SessionEvent event) = 0;

  // CGEventCreateCopy; none when the copy fails.
  virtual std::optional<SessionEvent> copy(const SessionEvent& event) const = 0;
  // CGEventSourceCreate with a private state; false when none can be made.
  virtual bool createPrivateSource() const = 0;
  // The AppKit event made from a Quartz event (AppKit coordinates); none
  // when it cannot be made.
  virtual std::optional<InputEvent> appKitEvent(const SessionEvent& event) const = 0;
  // CGEventCreate(NULL)'s location, in Quartz points; none when unreadable.
  virtual std::optional<Point> pointerLocation() const = 0;
  // CGEventSourceButtonState of the HID system for the left button.
  virtual bool leftButtonDown() const = 0;

  // ---- Scripting.
  // The taps now in the stream, in stream order.
  virtual std::vector<uint64_t> tapIDs() const = 0;
  // Taps created with `option` are refused (or allowed again).
  virtual void setTapCreationRefused(Option option, bool refused) = 0;
  // The system disables the tap and tells its callback (on its runner).
  virtual void disableTap(uint64_t tap, bool byTimeout) = 0;
  virtual void setCopiesFail(bool fail) = 0;
  virtual void setSourceCreationFails(bool fail) = 0;
  virtual void setAppKitConversionFails(bool fail) = 0;
  // A pointing device in the desktop's device registry; answers the id its
  // events carry in field 87.
  virtual int64_t addSender(SenderKind kind) = 0;
  // The sender hardware input comes from unless an event names its own
  // (the first mouse added, made on first use).
  virtual int64_t defaultMouse() = 0;

  // What the application sink received, in order.
  virtual std::vector<SessionEvent> arrived() const = 0;
  virtual void clearArrived() = 0;

  // ---- The session around the stream: the active Space and the frontmost
  // application. Observers are called on the desktop's runner.
  virtual uint64_t addActiveSpaceObserver(std::function<void()> handler) = 0;
  virtual uint64_t addFrontmostApplicationObserver(std::function<void(int32_t pid)> handler) = 0;
  virtual void removeObserver(uint64_t token) = 0;
  // The user switches to another Space.
  virtual void switchSpace() = 0;

 protected:
  // The first thing a stream's destructor does: handles reach nothing from
  // here on.
  void retire() {
    std::unique_lock guard(handle_->lock_);
    handle_->stream_ = nullptr;
  }

 private:
  std::shared_ptr<Handle> handle_;
};

}  // namespace rz::platform
