/*
 * Feeds scripted trackpad frames to the double-tap recogniser bank and checks the verdicts and the
 * state it keeps. In the table test, tap() builds the frames of one touch, operator+ joins touches
 * into a script, run() plays the script through a new bank, and describe() turns verdict lists
 * into text to compare. The bank carries state from frame to frame, so the order and times of the
 * frames decide the result. The other tests call the bank directly, for the finger counts it
 * refuses and for what an empty frame and reset() clear.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "gestures/TrackpadDoubleTapRecognizer.h"

namespace rz {
namespace {

using D = TrackpadTapDecision;

struct Frame {
  // Seconds, while the verdicts carry whole milliseconds: a tap from 1.0 to 1.1 is reported as
  // 100.
  double t;
  std::vector<TrackpadContact> contacts;
  // Separate from an empty contact list, which already ends a tap. Without this flag, a second tap
  // on the same path counts as a continuation of the first contact.
  bool lift = false;
};

// A tap of `fingers` fingers at (x, y): down at `start`, a second frame
// `travel` to the right half-way, lifted at start + duration.
std::vector<Frame> tap(double start, double duration, float x = 0.5f, float y = 0.5f, int32_t path = 1,
                       int fingers = 1, float travel = 0.01f, bool lift = false) {
  auto contacts = [&](float dx) {
    std::vector<TrackpadContact> list;
    // The fingers share one position and differ only in path, so three fingers from path 5 get
    // paths 5, 6 and 7.
    for (int i = 0; i < fingers; ++i) list.push_back({x + dx, y, path + i});
    return list;
  };
  // With start 1.0 and duration 0.1 the frames fall at 1.0, 1.05 and 1.1. The last has no
  // contacts, and only it carries the lift flag.
  return {{start, contacts(0)}, {start + duration / 2, contacts(travel)}, {start + duration, {}, lift}};
}

// The left side is taken by value, so a chain of taps grows a copy and leaves its operands
// unchanged.
std::vector<Frame> operator+(std::vector<Frame> a, const std::vector<Frame>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  const char* name;
  std::set<int64_t> counts;
  std::vector<Frame> frames;
  std::vector<D> verdicts;  // the non-none verdicts, in order
  // An index into frames; -1 matches none, so no click is marked.
  int clickAfterFrame = -1;  // a physical click marked after this frame
};

std::vector<D> run(const Case& c) {
  // A new bank for each case keeps a first tap from pairing across cases.
  TrackpadDoubleTapRecognizerBank bank(c.counts);
  std::vector<D> out;
  for (std::size_t i = 0; i < c.frames.size(); ++i) {
    const auto& f = c.frames[i];
    auto d = bank.process(f.t, f.contacts, f.lift);
    if (!d.is<D::None>()) out.push_back(d);
    if (static_cast<int>(i) == c.clickAfterFrame) {
      // A click is marked in two places: on the bank, if the current contact sequence has shown a
      // finger, and on every tap in progress. It is set after process(), so the frames that follow
      // are the first to see it.
      if (bank.maximumObservedContactCount >= 1) bank.physicalClickSeenInCurrentContactSequence = true;
      for (auto& [n, r] : bank.recognizers)
        if (r.activeTap) r.activeTap->sawPhysicalClick = true;
    }
  }
  return out;
}

// Comparing text makes a failed case readable, but two verdicts with the same description count as
// equal.
std::string describe(const std::vector<D>& list) {
  std::string s;
  for (const auto& d : list) s += d.description() + "; ";
  return s;
}

TEST(TrackpadRecognizer, FrameScriptsGiveTheirVerdicts) {
  // The gap runs from the end of the first tap to the start of the second: 1.1 to 1.4 gives 300.
  // Distance runs from where the first tap ended, 0.51 after the default travel, so a second tap
  // at 0.58 is 0.07 away and pairs, while 0.60 is 0.09 away and does not. In the last case the
  // final one-finger tap starts about 0.4 s after the first one and close to it, yet is a fresh
  // first tap because the three-finger tap between them displaced the earlier one.
  const std::vector<Case> cases = {
      {"one tap", {1}, tap(1.0, 0.1), {D::FirstTap{1, 100}}},
      {"double tap, new path, then a third is a new first tap",
       {1},
       tap(1.0, 0.1) + tap(1.4, 0.1, 0.55f, 0.5f, 2) + tap(1.6, 0.1, 0.55f, 0.5f, 3),
       {D::FirstTap{1, 100}, D::DoubleTap{1, 300, false}, D::FirstTap{1, 100}}},
      {"same path, no lift: continuation",
       {1},
       tap(1.0, 0.1) + tap(1.4, 0.1, 0.55f, 0.5f, 1),
       {D::FirstTap{1, 100}, D::RejectedContactContinuation{1}}},
      {"same path, lift on the ending frame",
       {1},
       tap(1.0, 0.1, 0.5f, 0.5f, 1, 1, 0.01f, true) + tap(1.4, 0.1, 0.55f, 0.5f, 1),
       {D::FirstTap{1, 100}, D::DoubleTap{1, 300, true}}},
      {"same path, lift on a later empty frame",
       {1},
       tap(1.0, 0.1) + std::vector<Frame>{{1.2, {}, true}} + tap(1.4, 0.1, 0.55f, 0.5f, 1),
       {D::FirstTap{1, 100}, D::DoubleTap{1, 300, true}}},
      {"0.23 s is too long", {1}, tap(1.0, 0.23), {D::RejectedDuration{1}}},
      {"exactly 0.22 s is accepted", {1}, tap(1.0, 0.22), {D::FirstTap{1, 220}}},
      {"0.01 s is too short", {1}, tap(1.0, 0.01), {D::RejectedDuration{1}}},
      {"one frame only", {1}, {{1.0, {{0.5f, 0.5f, 1}}}, {1.1, {}}}, {D::RejectedDuration{1}}},
      {"travel 0.036", {1}, tap(1.0, 0.1, 0.5f, 0.5f, 1, 1, 0.036f), {D::RejectedMovement{1}}},
      {"travel exactly 0.035",
       {1},
       {{1.0, {{0.0f, 0.5f, 1}}}, {1.05, {{0.035f, 0.5f, 1}}}, {1.1, {}}},
       {D::FirstTap{1, 100}}},
      {"a second tap starting at NaN fails the distance test: a fresh first tap",
       {1},
       tap(1.0, 0.1) + tap(1.3, 0.1, std::numeric_limits<float>::quiet_NaN(), 0.5f, 2),
       {D::FirstTap{1, 100}, D::FirstTap{1, 100}}},
      {"second tap 0.41 s later is a fresh first tap",
       {1},
       tap(1.0, 0.1) + tap(1.51, 0.1, 0.5f, 0.5f, 2),
       {D::FirstTap{1, 100}, D::FirstTap{1, 100}}},
      {"second tap exactly 0.4 s later pairs",
       {1},
       tap(1.0, 0.125) + tap(1.525, 0.1, 0.5f, 0.5f, 2),
       {D::FirstTap{1, 125}, D::DoubleTap{1, 400, false}}},
      {"second tap 0.09 away is a fresh first tap",
       {1},
       tap(1.0, 0.1) + tap(1.3, 0.1, 0.60f, 0.5f, 2),
       {D::FirstTap{1, 100}, D::FirstTap{1, 100}}},
      {"second tap 0.07 away pairs",
       {1},
       tap(1.0, 0.1) + tap(1.3, 0.1, 0.58f, 0.5f, 2),
       {D::FirstTap{1, 100}, D::DoubleTap{1, 200, false}}},
      {"a late frame with no tap drops the first tap silently",
       {1},
       tap(1.0, 0.1) + std::vector<Frame>{{1.55, {}}} + tap(1.56, 0.1, 0.5f, 0.5f, 2),
       {D::FirstTap{1, 100}, D::FirstTap{1, 100}}},
      {"two fingers before a tap: none until the lift",
       {1},
       {{1.0, {{0.5f, 0.5f, 1}, {0.6f, 0.5f, 2}}}, {1.05, {{0.5f, 0.5f, 1}, {0.6f, 0.5f, 2}}}, {1.1, {}}},
       {D::RejectedTouchCount{2}}},
      {"a tap growing from one finger to two",
       {1},
       {{1.0, {{0.5f, 0.5f, 1}}}, {1.05, {{0.5f, 0.5f, 1}, {0.6f, 0.5f, 2}}}, {1.1, {}}},
       {D::RejectedTouchCount{2}}},
      {"physical click during the tap", {1}, tap(1.0, 0.1), {D::RejectedPhysicalClick{1}}, 0},
      {"three fingers on a {1, 3} bank: the three-finger first tap wins",
       {1, 3},
       tap(1.0, 0.1, 0.5f, 0.5f, 1, 3),
       {D::FirstTap{3, 100}}},
      {"three fingers that moved: the matching recogniser's rejection wins",
       {1, 3},
       tap(1.0, 0.1, 0.5f, 0.5f, 1, 3, 0.05f),
       {D::RejectedMovement{3}}},
      {"lift frame keeps only the largest count's first tap",
       {1, 3},
       tap(1.0, 0.1, 0.5f, 0.5f, 1, 1) + tap(1.3, 0.1, 0.5f, 0.5f, 5, 3) + tap(1.5, 0.1, 0.5f, 0.5f, 9, 1),
       {D::FirstTap{1, 100}, D::FirstTap{3, 100}, D::FirstTap{1, 100}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(run(c)), describe(c.verdicts)) << c.name;
  }
}

TEST(TrackpadRecognizer, BankRefusesUnsupportedFingerCounts) {
  EXPECT_THROW(TrackpadDoubleTapRecognizerBank({2}), std::invalid_argument);
  EXPECT_THROW(TrackpadDoubleTapRecognizerBank({}), std::invalid_argument);
  // One unsupported count is enough to refuse the whole set, even beside a supported one.
  EXPECT_THROW(TrackpadDoubleTapRecognizerBank({1, 4}), std::invalid_argument);
  EXPECT_NO_THROW(TrackpadDoubleTapRecognizerBank({1, 3}));
}

TEST(TrackpadRecognizer, LiftFrameAndResetForgetState) {
  TrackpadDoubleTapRecognizerBank bank({1, 3});
  // These frames never set the lift flag, so the empty frame alone must bring the observed contact
  // count back to zero.
  for (const auto& f : tap(1.0, 0.1)) bank.process(f.t, f.contacts, f.lift);
  EXPECT_TRUE(bank.recognizers.at(1).firstTap.has_value());
  EXPECT_FALSE(bank.recognizers.at(3).firstTap.has_value());
  EXPECT_EQ(bank.maximumObservedContactCount, 0);
  // Puts a finger down without ending the touch, so that reset() is called in the middle of a
  // contact sequence.
  bank.process(1.2, {{0.5f, 0.5f, 4}}, false);
  bank.physicalClickSeenInCurrentContactSequence = true;
  bank.reset();
  EXPECT_FALSE(bank.recognizers.at(1).firstTap.has_value());
  EXPECT_FALSE(bank.recognizers.at(1).activeTap.has_value());
  EXPECT_EQ(bank.maximumObservedContactCount, 0);
  EXPECT_FALSE(bank.physicalClickSeenInCurrentContactSequence);
}

}  // namespace
}  // namespace rz
