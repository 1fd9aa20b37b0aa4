#pragma once
// Turns the contact frames of one trackpad into tap verdicts: a valid first
// tap, a recognised double tap, or why a tap was refused. Pure values: no
// threads, clocks or platform calls.
//
// Thread safety: none of its own; the raw trackpad monitor mutates a bank
// only under its state lock.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/views.h"

namespace rz {

struct TrackpadContact {
  float x = 0;
  float y = 0;
  int32_t pathIdentifier = 0;
  bool operator==(const TrackpadContact&) const = default;
};

// One verdict. The cases keep their declaration order; `precedence` ranks
// them for the bank.
struct TrackpadTapDecision {
  struct FirstTap {
    int64_t fingerCount = 0;
    int64_t durationMilliseconds = 0;
    bool operator==(const FirstTap&) const = default;
  };
  struct RejectedPhysicalClick {
    std::optional<int64_t> fingerCount;
    bool operator==(const RejectedPhysicalClick&) const = default;
  };
  struct RejectedTouchCount {
    int64_t observedMaximumFingerCount = 0;
    bool operator==(const RejectedTouchCount&) const = default;
  };
  struct RejectedMovement {
    int64_t fingerCount = 0;
    bool operator==(const RejectedMovement&) const = default;
  };
  struct RejectedDuration {
    int64_t fingerCount = 0;
    bool operator==(const RejectedDuration&) const = default;
  };
  struct RejectedContactContinuation {
    int64_t fingerCount = 0;
    bool operator==(const RejectedContactContinuation&) const = default;
  };
  struct TransportInvalid {
    std::string reason;
    bool operator==(const TransportInvalid&) const = default;
  };
  struct DoubleTap {
    int64_t fingerCount = 0;
    int64_t intervalMilliseconds = 0;
    bool reusedPathIdentifier = false;
    bool operator==(const DoubleTap&) const = default;
  };
  struct None {
    bool operator==(const None&) const = default;
  };
  struct TransportHealthy {
    bool operator==(const TransportHealthy&) const = default;
  };
  using Value = std::variant<FirstTap, RejectedPhysicalClick, RejectedTouchCount, RejectedMovement, RejectedDuration,
                             RejectedContactContinuation, TransportInvalid, DoubleTap, None, TransportHealthy>;

  Value value = None{};

  TrackpadTapDecision() = default;
  template <typename Case>
  TrackpadTapDecision(Case c) : value(std::move(c)) {}  // NOLINT: cases convert implicitly

  template <typename Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }
  template <typename Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  int precedence() const;
  // "firstTap(fingerCount: 1, durationMilliseconds: 100)" and so on, for
  // failure messages.
  std::string description() const;
  bool operator==(const TrackpadTapDecision&) const = default;
};

struct TrackpadGestureContext {
  std::optional<platform::Point> quartzPoint;
  double capturedAtUptime = 0;
  std::optional<int32_t> windowOwnerPID;
  std::optional<int64_t> windowNumber;
  bool operator==(const TrackpadGestureContext&) const = default;
};

struct TrackpadTapEvent {
  TrackpadTapDecision decision;
  std::optional<TrackpadGestureContext> context;
  std::optional<uint64_t> deviceSlot;
  bool operator==(const TrackpadTapEvent&) const = default;
};

struct TrackpadDoubleTapRecognizer {
  struct ActiveTap {
    double startedAt = 0;
    TrackpadContact start;
    TrackpadContact last;
    int64_t frameCount = 0;
    float maximumTravel = 0;
    int64_t maximumTouchCount = 0;
    bool sawPhysicalClick = false;
    std::set<int32_t> pathIdentifiers;
  };
  struct CompletedTap {
    double endedAt = 0;
    TrackpadContact position;
    std::set<int32_t> pathIdentifiers;
    bool hasExplicitLiftBoundary = false;
  };

  double minimumDuration = 0.015;
  float maximumInterTapDistance = 0.08f;
  int64_t requiredFingerCount = 1;
  std::optional<ActiveTap> activeTap;
  std::optional<CompletedTap> firstTap;
  bool rejectsContactsUntilLift = false;
  int64_t rejectedMaximumTouchCount = 0;

  TrackpadTapDecision process(double timestamp, const std::vector<TrackpadContact>& contacts,
                              bool hasExplicitLiftBoundary);
  TrackpadTapDecision finish(ActiveTap tap, double endedAt, bool hasExplicitLiftBoundary);
  // Only ever asked for a non-empty list.
  static TrackpadContact centroid(const std::vector<TrackpadContact>& contacts);
  // Back to idle: no tap in progress or waiting, no lock-out.
  void clear();
};

class TrackpadDoubleTapRecognizerBank {
 public:
  // Finger counts must be 1 or 3, at least one of them; any other set throws
  // std::invalid_argument and no bank is built.
  explicit TrackpadDoubleTapRecognizerBank(const std::set<int64_t>& requiredFingerCounts);

  TrackpadTapDecision process(double timestamp, const std::vector<TrackpadContact>& contacts,
                              bool hasExplicitLiftBoundary);
  void reset();

  std::map<int64_t, TrackpadDoubleTapRecognizer> recognizers;
  // Exposed so that the monitor can mark physical clicks.
  int64_t maximumObservedContactCount = 0;
  bool physicalClickSeenInCurrentContactSequence = false;
};

}  // namespace rz
