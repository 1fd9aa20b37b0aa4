// The speculative provider preparation of a likely gesture: one generation at
// a time, handed on or given back with a reason, and an expiry that only
// ever ends the generation it was armed for.

#include "coordination/AnticipatedSpeechPreparation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <vector>

#include "foundation/captured_diagnostics.h"
#include "platform/clock.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

class AnticipatedSpeechPreparationTest : public ::testing::Test {
 protected:
  void advance(platform::Duration by) {
    world_.scheduler().advance(by, [&] { world_.drain(); });
  }
  std::vector<std::string> lines() { return diagnostics_.messages("[SpeechAnticipation]"); }

  test::CapturedDiagnostics diagnostics_;
  test::TestWorld world_;
  // What the controller answers to the next preparations (none: owns nothing new).
  std::deque<std::optional<uint64_t>> answers_;
  bool targetPrepared_ = false;
  std::vector<std::pair<uint64_t, std::string>> cancelled_;
  std::vector<uint64_t> handedOff_;
  AnticipatedSpeechPreparation anticipation_{
      5000,
      [this]() -> std::optional<uint64_t> {
        if (answers_.empty()) return std::nullopt;
        auto answer = answers_.front();
        answers_.pop_front();
        return answer;
      },
      [this](uint64_t generation, const std::string& reason) { cancelled_.emplace_back(generation, reason); },
      [this] { return targetPrepared_; },
      [this](uint64_t generation) { handedOff_.push_back(generation); },
      world_.scheduler(), world_.mainThread()};
};

TEST_F(AnticipatedSpeechPreparationTest, OneGestureSequenceOnTheVirtualClock) {
  // Begin, then a second first tap 3 s later replaces the first generation
  // and re-arms the expiry from its own start.
  answers_ = {1, 2, 3, 4};
  anticipation_.begin("first_tap");
  EXPECT_EQ(anticipation_.generation(), 1u);
  advance(3s);
  anticipation_.begin("first_tap");
  EXPECT_EQ(anticipation_.generation(), 2u);
  EXPECT_EQ(cancelled_, (std::vector<std::pair<uint64_t, std::string>>{{1, "replaced"}}));

  // The first generation's expiry would have fallen due here: nothing.
  advance(2500ms);
  EXPECT_EQ(anticipation_.generation(), 2u);

  // Dismissed without a target: retained until its own expiry, then given back.
  anticipation_.finish(false, "second_tap_rejected");
  EXPECT_EQ(anticipation_.generation(), 2u);
  advance(2499ms);
  EXPECT_EQ(anticipation_.generation(), 2u);
  advance(1ms);
  EXPECT_FALSE(anticipation_.generation());
  EXPECT_FALSE(anticipation_.expiryArmed());
  EXPECT_EQ(cancelled_.back(), (std::pair<uint64_t, std::string>{2, "expired"}));

  // A finish after the expiry finds nothing and writes nothing.
  const auto before = lines().size();
  anticipation_.finish(true, "second_tap_accepted");
  EXPECT_EQ(lines().size(), before);

  // Accepted: handed on with the caller's reason; the expiry is disarmed.
  anticipation_.begin("first_tap");
  anticipation_.finish(true, "second_tap_accepted");
  EXPECT_EQ(handedOff_, (std::vector<uint64_t>{3}));
  advance(10s);
  EXPECT_EQ(cancelled_.size(), 2u);

  // Dismissed while a target is prepared: handed on as well.
  targetPrepared_ = true;
  anticipation_.begin("mouse_hold_100ms");
  anticipation_.finish(false, "hold_released");
  EXPECT_EQ(handedOff_, (std::vector<uint64_t>{3, 4}));

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[SpeechAnticipation] phase=started trigger=first_tap owned=true capture=false",
                         "[SpeechAnticipation] phase=started trigger=first_tap owned=true capture=false",
                         "[SpeechAnticipation] phase=retained_after_dismissal reason=second_tap_rejected capture=false",
                         "[SpeechAnticipation] phase=ended preparation=2 preserved=false reason=expired",
                         "[SpeechAnticipation] phase=started trigger=first_tap owned=true capture=false",
                         "[SpeechAnticipation] phase=ended preparation=3 preserved=true reason=second_tap_accepted",
                         "[SpeechAnticipation] phase=started trigger=mouse_hold_100ms owned=true capture=false",
                         "[SpeechAnticipation] phase=ended preparation=4 preserved=true reason=hold_released",
                     }));
}

TEST_F(AnticipatedSpeechPreparationTest, ExpiryHandsOnWhenATargetWasPreparedMeanwhile) {
  answers_ = {7};
  anticipation_.begin("first_tap");
  anticipation_.finish(false, "second_tap_rejected");
  targetPrepared_ = true;
  advance(5s);
  EXPECT_EQ(handedOff_, (std::vector<uint64_t>{7}));
  EXPECT_TRUE(cancelled_.empty());
  EXPECT_EQ(lines().back(), "[SpeechAnticipation] phase=ended preparation=7 preserved=true reason=expired");
}

TEST_F(AnticipatedSpeechPreparationTest, AControllerWithNothingToPrepareArmsNothing) {
  answers_ = {5, std::nullopt};
  anticipation_.begin("first_tap");
  // Replaced by a begin that obtains nothing: the old generation is still
  // given back, and no expiry is left running.
  anticipation_.begin("first_tap");
  EXPECT_FALSE(anticipation_.generation());
  EXPECT_FALSE(anticipation_.expiryArmed());
  EXPECT_EQ(cancelled_, (std::vector<std::pair<uint64_t, std::string>>{{5, "replaced"}}));
  anticipation_.finish(true, "second_tap_accepted");
  anticipation_.complete(false, "observer_stopped");
  advance(6s);
  EXPECT_TRUE(handedOff_.empty());
  EXPECT_EQ(cancelled_.size(), 1u);
  EXPECT_EQ(lines().back(), "[SpeechAnticipation] phase=started trigger=first_tap owned=false capture=false");
}

TEST_F(AnticipatedSpeechPreparationTest, AnExpiryOutlivingItsObjectDoesNothing) {
  auto anticipation = std::make_unique<AnticipatedSpeechPreparation>(
      5000, [] { return std::optional<uint64_t>(9); },
      [this](uint64_t generation, const std::string& reason) { cancelled_.emplace_back(generation, reason); },
      [] { return false; }, [](uint64_t) {}, world_.scheduler(), world_.mainThread());
  anticipation->begin("first_tap");
  anticipation.reset();
  advance(6s);
  EXPECT_TRUE(cancelled_.empty());
}

}  // namespace
}  // namespace rz
