#pragma once
// The dictation service's processing progress as the speech bubble's outline
// shows it: one processing session at a time, revisions that only move
// forward, loading while the service listens or refines, a ready check
// (announced) once the service is done and words show, off when the
// service's session ends. A stopped outline (a history page or a recovery
// message shows instead of the live words) ignores events until the next
// recording starts it again. Without an outline presentation every call
// does nothing.
//
// Thread safety: main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "dictation/SpeechBubbleProcessingEvent.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "ui/bubble/DevelopmentStreamingBubbleViews.h"
#include "ui/bubble/SpeechBubbleOutlineView.h"

namespace rz::platform {
class Announcements;
}

namespace rz {

// What the outline asks of the bubble it rings.
class SpeechBubbleOutlineProgressHost {
 public:
  virtual ~SpeechBubbleOutlineProgressHost() = default;
  // The bubble shows a live recording (not history, recovery or nothing).
  virtual bool showsLiveRecording() const = 0;
  virtual const std::string& traceID() const = 0;
  // The service is done: words still queued for a paced reveal show at
  // once. Whether any words show afterwards.
  virtual bool settleQueuedWords() = 0;
};

class SpeechBubbleOutlineProgress {
 public:
  // `views` belongs to the bubble and outlives this; `outline` may be null.
  SpeechBubbleOutlineProgress(SpeechBubbleOutlineProgressHost& host,
                              std::shared_ptr<SpeechBubbleOutlinePresentation> outline,
                              const DevelopmentStreamingBubbleViews& views, platform::DisplaySettings& display,
                              platform::Announcements& announcements, const platform::Clock& clock);
  SpeechBubbleOutlineProgress(const SpeechBubbleOutlineProgress&) = delete;
  SpeechBubbleOutlineProgress& operator=(const SpeechBubbleOutlineProgress&) = delete;

  // A recording starts: any session, from revision 0, loading ("Listening").
  void startRecording();
  // Off and stopped (hide, history, recovery).
  void stop();
  // The dictation service's processing progress.
  void consumeProcessingEvent(const SpeechBubbleProcessingEvent& event);
  // History navigation: the outline as it stood for the shown entry (a
  // ready or failed event goes straight to ready).
  void restoreProcessingOutline(const SpeechBubbleProcessingEvent& event);
  void setOutlineState(SpeechBubbleOutlineState state, const std::string& status);
  void setOutlineStopped(bool stopped) { stopped_ = stopped; }

  SpeechBubbleOutlineState outlineState() const { return state_; }
  bool stopped() const { return stopped_; }

 private:
  SpeechBubbleOutlineProgressHost& host_;
  std::shared_ptr<SpeechBubbleOutlinePresentation> outline_;
  const DevelopmentStreamingBubbleViews& views_;
  platform::DisplaySettings& display_;
  platform::Announcements& announcements_;
  const platform::Clock& clock_;
  std::optional<uint64_t> session_;
  uint64_t revision_ = 0;
  SpeechBubbleOutlineState state_ = SpeechBubbleOutlineState::off;
  bool stopped_ = true;
};

}  // namespace rz
