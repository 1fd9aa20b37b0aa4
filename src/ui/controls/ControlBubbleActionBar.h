#pragma once
// The control bubble's action bar as the dictation flow drives it: the Send
// action hidden for the parent app's own practice field, the last-dictation
// action offered in the field it went to, the controls hidden while a
// completed action's paste settles, and the completion progress dismissed
// once the paste's outcome can be seen ("paste_confirmed",
// "submission_dispatched", "submission_observed").
//
// The control bubble has no action bar yet: what should show is only
// remembered, nothing is hidden, and a completion progress still shown ends
// with the bubble's completion time-out. The control bubble's action bar
// and completion progress replace this object.
//
// Threads: main thread only.

#include <string>

namespace rz {

class ControlBubbleActionBar {
 public:
  void setSendActionSuppressed(bool suppressed) { sendActionSuppressed_ = suppressed; }
  bool sendActionSuppressed() const { return sendActionSuppressed_; }
  void setLastDictationActionAvailable(bool available) { lastDictationActionAvailable_ = available; }
  bool lastDictationActionAvailable() const { return lastDictationActionAvailable_; }
  void hideWhileCompletedActionSettles() {}
  void dismissCompletionProgressAfterVisibleOutcome(const char* /*outcome*/, const std::string& /*attemptID*/) {}

 private:
  bool sendActionSuppressed_ = false;
  bool lastDictationActionAvailable_ = false;
};

}  // namespace rz
