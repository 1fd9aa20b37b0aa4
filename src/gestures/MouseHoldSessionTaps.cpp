/*
 * Connects the hold to the session event stream through two taps and converts events between the
 * stream's form and the hold's. The active tap at the head lets its callback decide whether an
 * event goes on or is withheld, and can post events of its own; the listen-only tap at the tail
 * just reports. Each keeps its tap id in a locked slot that is empty while no tap is open, so
 * re-enabling, posting or closing then does nothing.
 */
#include "gestures/MouseHoldSessionTaps.h"

#include <cmath>
#include <mutex>

#include "platform/event_stream.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

using platform::SessionEvent;
using platform::SessionEventStream;

// These two types report on the tap itself and carry no input, so callers must not read the event
// that comes with them.
bool isNotification(uint32_t type) {
  return type == SessionEvent::kTapDisabledByTimeout || type == SessionEvent::kTapDisabledByUserInput;
}

// Builds an event from the fields the hold keeps; everything else, including a location the hold
// lacks, stays at its default.
SessionEvent sessionEvent(const MouseHoldEvent& event) {
  SessionEvent result;
  result.type = event.type;
  if (event.location) result.location = *event.location;
  result.timestamp = event.timestamp;
  result.flags = event.flags;
  result.clickState = event.clickState;
  result.userData = event.userData;
  result.senderRegistryEntryID = event.senderRegistryEntryID;
  return result;
}

// A tap id shared by the tap's callback and its owner's calls.
class TapSlot {
 public:
  void set(std::optional<uint64_t> id) {
    std::lock_guard guard(lock_);
    id_ = id;
  }
  std::optional<uint64_t> get() const {
    std::lock_guard guard(lock_);
    return id_;
  }
  // Reads and clears the id under one lock, so when two threads close at once only one of them
  // gets the id to invalidate.
  std::optional<uint64_t> take() {
    std::lock_guard guard(lock_);
    return std::exchange(id_, std::nullopt);
  }

 private:
  mutable std::mutex lock_;
  std::optional<uint64_t> id_;
};

// The click's thread may close its tap after the desktop is gone (it serves
// a held-back press to its end), so it reaches the stream through its handle.
class SessionSelectionTap final : public CachedSelectionTap {
 public:
  explicit SessionSelectionTap(SessionEventStream& stream) : stream_(stream), handle_(stream.handle()) {}
  ~SessionSelectionTap() override { close(); }

  bool open(uint64_t mask, platform::TaskRunner& runner, Callback callback) override {
    // Drops any earlier tap first; otherwise its id would be overwritten below and it could no
    // longer be closed.
    close();
    auto& stream = stream_;
    auto tap = stream_.createTap(
        SessionEventStream::Placement::head, SessionEventStream::Option::active, mask, runner,
        [&stream, callback = std::move(callback)](uint64_t, uint32_t type,
                                                  const SessionEvent& event) -> std::optional<SessionEvent> {
          // Stays empty for a notification or a failed copy; the callback still runs and has to
          // judge by the type alone.
          std::optional<MouseHoldEvent> copy;
          if (!isNotification(type)) {
            if (auto copied = stream.copy(event)) copy = mouseHoldEvent(*copied);
          }
          // A false answer withholds the event from everything after this tap. Otherwise the
          // original is passed on, not the copy.
          if (!callback(type, copy)) return std::nullopt;
          return event;
        });
    // Stores none when the stream refused the tap, which leaves the slot as if nothing had been
    // opened.
    slot_.set(tap);
    return tap.has_value();
  }

  void postAhead(const MouseHoldEvent& event) override {
    // The id is copied out here, so the slot's lock is not held during the calls into the stream.
    auto tap = slot_.get();
    if (!tap) return;
    SessionEvent posted = sessionEvent(event);
    handle_->with([&](SessionEventStream& stream) {
      // A replay keeps its own source when no private one can be made.
      if (stream.createPrivateSource()) posted.sourceState = platform::InputEvent::SourceState::privateState;
      stream.postFromTap(*tap, std::move(posted));
    });
  }

  void reenable() override {
    if (auto tap = slot_.get()) handle_->with([&](SessionEventStream& stream) { stream.setTapEnabled(*tap, true); });
  }

  void close() override {
    if (auto tap = slot_.take()) handle_->with([&](SessionEventStream& stream) { stream.invalidateTap(*tap); });
  }

 private:
  SessionEventStream& stream_;  // for opening, on the owner's thread
  std::shared_ptr<SessionEventStream::Handle> handle_;
  TapSlot slot_;
};

// Uses the stream directly rather than through a handle, so the stream must still exist when an
// open tap is closed, including from the destructor. Its return values are all none, since a
// listen-only tap cannot alter or stop an event.
class SessionListenTap final : public MouseHoldEventTap {
 public:
  SessionListenTap(SessionEventStream& stream, platform::TaskRunner& mainThread)
      : stream_(stream), mainThread_(mainThread) {}
  ~SessionListenTap() override { close(); }

  bool open(uint64_t mask, Callback callback) override {
    close();
    auto& stream = stream_;
    auto tap = stream_.createTap(
        SessionEventStream::Placement::tail, SessionEventStream::Option::listenOnly, mask, mainThread_,
        [&stream, callback = std::move(callback)](uint64_t, uint32_t type,
                                                  const SessionEvent& event) -> std::optional<SessionEvent> {
          if (isNotification(type)) {
            callback(type, std::nullopt);
            return std::nullopt;
          }
          // An event AppKit cannot read is no event the hold can use.
          if (!stream.appKitEvent(event)) {
            // The type is still reported, so the receiver learns that something happened even
            // though it gets no details.
            callback(type, std::nullopt);
            return std::nullopt;
          }
          callback(type, mouseHoldEvent(event));
          return std::nullopt;
        });
    slot_.set(tap);
    return tap.has_value();
  }

  void reenable() override {
    if (auto tap = slot_.get()) stream_.setTapEnabled(*tap, true);
  }

  void close() override {
    if (auto tap = slot_.take()) stream_.invalidateTap(*tap);
  }

 private:
  SessionEventStream& stream_;
  platform::TaskRunner& mainThread_;
  TapSlot slot_;
};

}  // namespace

MouseHoldEvent mouseHoldEvent(const SessionEvent& event) {
  MouseHoldEvent result;
  result.type = event.type;
  // Both coordinates must be finite: a NaN in either one drops the whole location rather than
  // passing on half a point.
  if (std::isfinite(event.location.x) && std::isfinite(event.location.y)) result.location = event.location;
  result.timestamp = event.timestamp;
  result.flags = event.flags;
  result.clickState = event.clickState;
  result.userData = event.userData;
  result.senderRegistryEntryID = event.senderRegistryEntryID;
  return result;
}

MouseHoldSessionInputs MouseHoldSessionInputs::over(SessionEventStream& stream,
                                                    const platform::DeviceRegistry& registry,
                                                    platform::TaskRunner& mainThread) {
  MouseHoldSessionInputs inputs;
  inputs.eventTap = std::make_shared<SessionListenTap>(stream, mainThread);
  inputs.selectionTap = std::make_shared<SessionSelectionTap>(stream);
  // The press arrives in the hold's form and is turned back into a stream event for the AppKit
  // reading; the sender's registry id survives both conversions, and the device lookup starts from
  // it.
  inputs.identifySource = [&stream, &registry](const MouseHoldEvent& event) {
    return MouseHoldSourceClassifier::identify(stream.appKitEvent(sessionEvent(event)), registry);
  };
  inputs.sampleInput = [&stream] { return MouseHoldInputSample{stream.pointerLocation(), stream.leftButtonDown()}; };
  return inputs;
}

}  // namespace rz
