/*
 * Judges contact frames to decide whether fingers tapped once, tapped twice or did something that
 * rules a tap out. A recogniser handles one finger count: frames with contacts open or extend its
 * active tap, and the next empty frame hands that tap to finish(), which rejects it, keeps it as
 * the waiting first tap or pairs it with one. The bank feeds each frame to its recognisers and
 * reduces their answers to one verdict. Frames must arrive in time order, and an empty frame
 * closes a contact sequence.
 */
#include "gestures/TrackpadDoubleTapRecognizer.h"

#include <cmath>
#include <stdexcept>

namespace rz {

namespace {

constexpr double kMaximumTapDuration = 0.22;
constexpr float kMaximumTravel = 0.035f;
constexpr double kSecondTapWindow = 0.4;

// Rounds to the nearest millisecond and turns negative spans into 0, so 0.1236 s becomes 124.
int64_t wholeMilliseconds(double seconds) {
  const double rounded = std::round(seconds * 1000.0);
  return rounded < 0 ? 0 : static_cast<int64_t>(rounded);
}

float distance(const TrackpadContact& a, const TrackpadContact& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

bool sharesMember(const std::set<int32_t>& a, const std::set<int32_t>& b) {
  for (int32_t id : a) {
    if (b.count(id)) return true;
  }
  return false;
}

}  // namespace

// The index follows the order of the cases in Value, so reordering the variant changes these
// ranks. Cases 6, 8 and 9 rank 0 and cannot displace the bank's initial None.
int TrackpadTapDecision::precedence() const {
  switch (value.index()) {
    case 0: return 3;  // firstTap
    case 1: return 2;  // rejectedPhysicalClick
    case 2:            // rejectedTouchCount
    case 3:            // rejectedMovement
    case 4: return 1;  // rejectedDuration
    case 5: return 2;  // rejectedContactContinuation
    case 7: return 4;  // doubleTap
    default: return 0;
  }
}

std::string TrackpadTapDecision::description() const {
  auto n = [](int64_t v) { return std::to_string(v); };
  if (auto* c = as<FirstTap>())
    return "firstTap(fingerCount: " + n(c->fingerCount) + ", durationMilliseconds: " + n(c->durationMilliseconds) + ")";
  if (auto* c = as<RejectedPhysicalClick>())
    return "rejectedPhysicalClick(fingerCount: " + (c->fingerCount ? n(*c->fingerCount) : std::string("nil")) + ")";
  if (auto* c = as<RejectedTouchCount>()) return "rejectedTouchCount(" + n(c->observedMaximumFingerCount) + ")";
  if (auto* c = as<RejectedMovement>()) return "rejectedMovement(fingerCount: " + n(c->fingerCount) + ")";
  if (auto* c = as<RejectedDuration>()) return "rejectedDuration(fingerCount: " + n(c->fingerCount) + ")";
  if (auto* c = as<RejectedContactContinuation>())
    return "rejectedContactContinuation(fingerCount: " + n(c->fingerCount) + ")";
  if (auto* c = as<TransportInvalid>()) return "transportInvalid(" + c->reason + ")";
  if (auto* c = as<DoubleTap>())
    return "doubleTap(fingerCount: " + n(c->fingerCount) + ", intervalMilliseconds: " + n(c->intervalMilliseconds) +
           ", reusedPathIdentifier: " + (c->reusedPathIdentifier ? "true" : "false") + ")";
  if (is<TransportHealthy>()) return "transportHealthy";
  return "none";
}

TrackpadContact TrackpadDoubleTapRecognizer::centroid(const std::vector<TrackpadContact>& contacts) {
  float x = 0, y = 0;
  for (const auto& c : contacts) {
    x += c.x;
    y += c.y;
  }
  const float count = static_cast<float>(contacts.size());
  return TrackpadContact{x / count, y / count, 0};
}

void TrackpadDoubleTapRecognizer::clear() {
  activeTap.reset();
  firstTap.reset();
  rejectsContactsUntilLift = false;
  rejectedMaximumTouchCount = 0;
}

TrackpadTapDecision TrackpadDoubleTapRecognizer::process(double t, const std::vector<TrackpadContact>& contacts,
                                                         bool lift) {
  const auto n = static_cast<int64_t>(contacts.size());
  // The window limits when the second tap starts, not when it ends, so expiry is skipped while a
  // tap is active. With a first tap ended at 10.0, a second from 10.35 to 10.5 still counts.
  if (!activeTap && firstTap && t - firstTap->endedAt > kSecondTapWindow) firstTap.reset();

  if (n > 0 && activeTap) {
    auto& tap = *activeTap;
    tap.maximumTouchCount = std::max(tap.maximumTouchCount, n);
    for (const auto& c : contacts) tap.pathIdentifiers.insert(c.pathIdentifier);
    // Frames with another number of fingers are left out of the travel, because a finger landing
    // or leaving shifts the centroid without real movement. Their count still reaches
    // maximumTouchCount.
    if (n == requiredFingerCount) {
      const auto c = centroid(contacts);
      tap.last = c;
      tap.frameCount += 1;
      const float travel = distance(tap.start, c);
      if (travel > tap.maximumTravel) tap.maximumTravel = travel;
    }
    return TrackpadTapDecision::None{};
  }
  if (n > 0) {
    if (n > requiredFingerCount) {
      // Locks out new taps until an empty frame, so that three fingers lifting one at a time are
      // not taken for a one-finger tap.
      rejectsContactsUntilLift = true;
      rejectedMaximumTouchCount = std::max(rejectedMaximumTouchCount, n);
      firstTap.reset();
    }
    if (n == requiredFingerCount && !rejectsContactsUntilLift) {
      ActiveTap tap;
      tap.startedAt = t;
      tap.start = tap.last = centroid(contacts);
      tap.frameCount = 1;
      tap.maximumTouchCount = n;
      for (const auto& c : contacts) tap.pathIdentifiers.insert(c.pathIdentifier);
      activeTap = std::move(tap);
    }
    return TrackpadTapDecision::None{};
  }
  if (activeTap) {
    ActiveTap tap = std::move(*activeTap);
    activeTap.reset();
    return finish(std::move(tap), t, lift);
  }
  // The explicit lift may come on a later empty frame than the one that ended the tap, so the
  // waiting first tap can still gain its boundary here.
  if (lift && firstTap) firstTap->hasExplicitLiftBoundary = true;
  if (rejectsContactsUntilLift) {
    rejectsContactsUntilLift = false;
    const int64_t taken = rejectedMaximumTouchCount;
    rejectedMaximumTouchCount = 0;
    return TrackpadTapDecision::RejectedTouchCount{taken};
  }
  return TrackpadTapDecision::None{};
}

// The first check to fail decides the verdict and also drops the waiting first tap, so a failed
// attempt between two good taps prevents a double tap.
TrackpadTapDecision TrackpadDoubleTapRecognizer::finish(ActiveTap tap, double endedAt, bool lift) {
  const int64_t fingers = requiredFingerCount;
  if (tap.sawPhysicalClick) {
    firstTap.reset();
    return TrackpadTapDecision::RejectedPhysicalClick{fingers};
  }
  if (tap.maximumTouchCount != requiredFingerCount) {
    firstTap.reset();
    return TrackpadTapDecision::RejectedTouchCount{tap.maximumTouchCount};
  }
  if (!(tap.maximumTravel <= kMaximumTravel)) {
    firstTap.reset();
    return TrackpadTapDecision::RejectedMovement{fingers};
  }
  if (tap.frameCount < 2) {
    firstTap.reset();
    return TrackpadTapDecision::RejectedDuration{fingers};
  }
  const double duration = endedAt - tap.startedAt;
  if (!(minimumDuration <= duration && duration <= kMaximumTapDuration)) {
    firstTap.reset();
    return TrackpadTapDecision::RejectedDuration{fingers};
  }
  const int64_t durationMilliseconds = wholeMilliseconds(duration);
  auto remember = [&]() -> TrackpadTapDecision {
    firstTap = CompletedTap{endedAt, tap.last, tap.pathIdentifiers, lift};
    return TrackpadTapDecision::FirstTap{fingers, durationMilliseconds};
  };
  if (!firstTap) return remember();
  const double gap = tap.startedAt - firstTap->endedAt;
  // A tap too far from the first starts a new pair instead of failing: centroids 0.1 apart exceed
  // the default 0.08, so this tap replaces the first and a third can pair with it. The negated
  // comparison sends a NaN distance the same way.
  if (gap < 0 || gap > kSecondTapWindow || !(distance(firstTap->position, tap.start) <= maximumInterTapDistance)) {
    return remember();
  }
  const CompletedTap first = std::move(*firstTap);
  firstTap.reset();
  const bool reused = sharesMember(first.pathIdentifiers, tap.pathIdentifiers);
  // Identifiers shared by both taps may mean the contact never ended, so reuse is accepted only
  // with an explicit lift on record. Either way the first tap is used up and a third tap starts
  // afresh.
  if (!reused || first.hasExplicitLiftBoundary) {
    return TrackpadTapDecision::DoubleTap{fingers, wholeMilliseconds(gap), reused};
  }
  return TrackpadTapDecision::RejectedContactContinuation{fingers};
}

TrackpadDoubleTapRecognizerBank::TrackpadDoubleTapRecognizerBank(const std::set<int64_t>& requiredFingerCounts) {
  if (requiredFingerCounts.empty()) throw std::invalid_argument("a trackpad recogniser bank needs a finger count");
  for (int64_t count : requiredFingerCounts) {
    if (count != 1 && count != 3) {
      throw std::invalid_argument("unsupported trackpad finger count " + std::to_string(count));
    }
    TrackpadDoubleTapRecognizer recognizer;
    recognizer.requiredFingerCount = count;
    recognizers.emplace(count, recognizer);
  }
}

TrackpadTapDecision TrackpadDoubleTapRecognizerBank::process(double timestamp,
                                                              const std::vector<TrackpadContact>& contacts,
                                                              bool hasExplicitLiftBoundary) {
  const auto n = static_cast<int64_t>(contacts.size());
  const int64_t previous = maximumObservedContactCount;
  maximumObservedContactCount = std::max(previous, n);

  TrackpadTapDecision best;
  std::map<int64_t, TrackpadTapDecision> byCount;
  for (auto& [count, recognizer] : recognizers) {  // ascending
    auto decision = recognizer.process(timestamp, contacts, hasExplicitLiftBoundary);
    // Marked after process() so that a tap opened by this very frame is covered too; finish()
    // reads the flag at lift.
    if (physicalClickSeenInCurrentContactSequence && recognizer.activeTap) {
      recognizer.activeTap->sawPhysicalClick = true;
    }
    if (decision.precedence() > best.precedence()) best = decision;
    byCount.emplace(count, std::move(decision));
  }
  // Without a recognised tap, the recogniser for the highest finger count seen gives the reason.
  // If three fingers travel too far in a bank of 1 and 3, the one-finger RejectedTouchCount comes
  // first and holds the tie at rank 1, and this step replaces it with RejectedMovement.
  if (!best.is<TrackpadTapDecision::FirstTap>() && !best.is<TrackpadTapDecision::DoubleTap>()) {
    auto matching = byCount.find(maximumObservedContactCount);
    if (matching != byCount.end() && !matching->second.is<TrackpadTapDecision::None>()) best = matching->second;
  }
  if (n > 0) return best;

  // Runs only when contacts have just ended. On a repeated empty frame the maximum is 0, which
  // matches no recogniser, so clearing would wipe a first tap that is still waiting.
  if (previous >= 1) {
    for (auto& [count, recognizer] : recognizers) {
      if (count != maximumObservedContactCount) recognizer.clear();
    }
  }
  maximumObservedContactCount = 0;
  physicalClickSeenInCurrentContactSequence = false;
  return best;
}

void TrackpadDoubleTapRecognizerBank::reset() {
  for (auto& [count, recognizer] : recognizers) recognizer.clear();
  maximumObservedContactCount = 0;
  physicalClickSeenInCurrentContactSequence = false;
}

}  // namespace rz
