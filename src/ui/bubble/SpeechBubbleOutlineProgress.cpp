/*
 * Maps the dictation service's events onto outline states and shows each state on several surfaces
 * at once. An event must first pass the checks for a live recording, a running outline, the
 * adopted session and, for progress or completion, the revision. `setOutlineState` then drives the
 * outline, the ready image, the accessibility labels, the diagnostic log and the announcement.
 * Callers store the session and revision before calling it, because the log line reads both.
 */
#include "ui/bubble/SpeechBubbleOutlineProgress.h"

#include <chrono>
#include <cstdio>

#include "foundation/Diagnostics.h"
#include "platform/announcements.h"

namespace rz {

SpeechBubbleOutlineProgress::SpeechBubbleOutlineProgress(SpeechBubbleOutlineProgressHost& host,
                                                         std::shared_ptr<SpeechBubbleOutlinePresentation> outline,
                                                         const DevelopmentStreamingBubbleViews& views,
                                                         platform::DisplaySettings& display,
                                                         platform::Announcements& announcements,
                                                         const platform::Clock& clock)
    : host_(host),
      outline_(std::move(outline)),
      views_(views),
      display_(display),
      announcements_(announcements),
      clock_(clock) {}

// With the session cleared, the next event's session is adopted, whatever its number. Without the
// reset, events of a new session would be dropped as foreign.
void SpeechBubbleOutlineProgress::startRecording() {
  session_.reset();
  revision_ = 0;
  stopped_ = false;
  setOutlineState(outline_ ? SpeechBubbleOutlineState::loading : SpeechBubbleOutlineState::off,
                  outline_ ? "Listening" : "");
}

void SpeechBubbleOutlineProgress::stop() {
  stopped_ = true;
  setOutlineState(SpeechBubbleOutlineState::off, "");
}

// Repeating the current state still refreshes the texts and the Reduce Motion setting, but is
// neither logged nor announced. So "Listening" can become the longer refining text without a
// second log entry.
void SpeechBubbleOutlineProgress::setOutlineState(SpeechBubbleOutlineState state, const std::string& status) {
  if (!outline_) return;
  const bool unchanged = state == state_;
  state_ = state;
  outline_->setState(state, display_.reduceMotion());
  const bool ready = state == SpeechBubbleOutlineState::completing || state == SpeechBubbleOutlineState::ready;
  views_.outlineReadyImage->hidden = !ready;
  views_.outlineReadyImage->toolTip = status;
  views_.outlineReadyImage->accessibilityLabel = status;
  if (ready) views_.liveStatusView->setLive(false);
  views_.contentView->accessibilityLabel = status;
  if (unchanged) return;
  char uptime[64];
  std::snprintf(uptime, sizeof uptime, "%g", std::chrono::duration<double>(clock_.systemUptime()).count());
  Diagnostics::shared().recordWithRemoteReceipt(
      std::string("[SpeechBubbleOutline] state=") + rawText(state) + " trace=" + host_.traceID() +
          " session=" + std::to_string(session_.value_or(0)) + " revision=" + std::to_string(revision_) +
          " uptime=" + uptime + " legacyDots=false",
      DiagnosticLevel::notice);
  if (ready) announcements_.post({status, platform::AnnouncementPriority::medium, views_.contentView->identifier()});
}

void SpeechBubbleOutlineProgress::consumeProcessingEvent(const SpeechBubbleProcessingEvent& event) {
  using Kind = SpeechBubbleProcessingEvent::Kind;
  if (!outline_ || !host_.showsLiveRecording() || stopped_) return;
  if (session_ && *session_ != event.session) return;
  session_ = event.session;
  switch (event.kind) {
    case Kind::started:
      setOutlineState(SpeechBubbleOutlineState::loading, "Listening");
      return;
    case Kind::working:
    case Kind::refining:
      // An equal revision passes: with revision 3 stored, 2 is dropped while 3 and 4 are taken.
      if (event.revision < revision_) return;
      revision_ = event.revision;
      setOutlineState(SpeechBubbleOutlineState::loading, "Listening or refining. Send available text anytime.");
      return;
    case Kind::ended:
      stop();
      return;
    case Kind::ready:
    case Kind::failed: {
      const bool refined = event.kind == Kind::ready && event.refined;
      // Completion is taken only from loading, so a repeated ready event cannot restart the flash
      // or announce twice.
      if (event.revision < revision_ || state_ != SpeechBubbleOutlineState::loading) return;
      revision_ = event.revision;
      // When no words show, the outline stays in loading, and a later ready or failed event of the
      // same revision can still complete it.
      if (host_.settleQueuedWords()) {
        setOutlineState(SpeechBubbleOutlineState::completing, refined ? "Refined. Ready to send." : "Ready to send.");
      }
      return;
    }
  }
}

void SpeechBubbleOutlineProgress::restoreProcessingOutline(const SpeechBubbleProcessingEvent& event) {
  using Kind = SpeechBubbleProcessingEvent::Kind;
  if (!outline_ || !host_.showsLiveRecording()) return;
  stopped_ = false;
  session_ = event.session;
  // A finished entry skips the revision check, since navigation may go back to an older revision,
  // and skips the completing flash.
  if (event.kind == Kind::ready || event.kind == Kind::failed) {
    revision_ = event.revision;
    const bool refined = event.kind == Kind::ready && event.refined;
    setOutlineState(SpeechBubbleOutlineState::ready, refined ? "Refined. Ready to send." : "Ready to send.");
    return;
  }
  // The session and stopped checks pass now because both fields were just set; an ended event
  // stops the outline again.
  consumeProcessingEvent(event);
}

}  // namespace rz
