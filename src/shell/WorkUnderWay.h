#pragma once
// Whether the helper is in the middle of something a user would lose if the
// account session were renewed or the process restarted for an update now:
// a dictation of any role, an insertion, an activation, a sign-in, a
// feedback delivery, or a bubble on screen. Each question reads the
// components as they are; nothing is kept between calls.
//
// The two questions differ on purpose: a renewal also waits for the work
// that talks to the account (a provider preparation under way, the
// dictations' maintenance tasks, feedback deliveries, a sign-in), which an
// update restart does not.
//
// Threads: main thread only.

#include <memory>

namespace rz {

class AccountSignIn;
class BubbleController;
class DevelopmentStreamingBubbleController;
class DictationController;
class DictationReactions;
class FeedbackFlow;
class FeedbackReporting;
class GestureActivation;
class InsertionFlow;
class Onboarding;

class WorkUnderWay {
 public:
  // Each outlives this object; `speechBubble` may be null.
  struct Sources {
    const DictationController& product;
    const Onboarding& onboarding;
    const FeedbackFlow& feedback;
    const FeedbackReporting& feedbackReporting;
    const InsertionFlow& insertion;
    const GestureActivation& gestures;
    const AccountSignIn& accountSignIn;
    const DictationReactions& reactions;
    const BubbleController& controlBubble;
    const std::shared_ptr<DevelopmentStreamingBubbleController>& speechBubble;
  };

  explicit WorkUnderWay(Sources sources) : sources_(sources) {}
  WorkUnderWay(const WorkUnderWay&) = delete;
  WorkUnderWay& operator=(const WorkUnderWay&) = delete;

  bool accountRenewalIsBusy() const;
  bool isBusyForUpdate() const;
  // A dictation of any role, a feedback recording, an insertion or an
  // activation under way: what an update restart waits for, less the
  // bubbles on screen.
  bool dictationIsBusy() const;

 private:
  // An activation committed or recording, an insertion or a focus task.
  bool interactionIsBusy() const;
  bool bubbleIsVisible() const;

  Sources sources_;
};

}  // namespace rz
