// The gesture interaction phase round-trips through its raw text, and no
// other text names a phase.

#include <gtest/gtest.h>

#include "gestures/GestureTypes.h"

namespace rz {
namespace {

TEST(GestureInteractionPhase, RawTexts) {
  const std::pair<GestureInteractionPhase, const char*> phases[] = {
      {GestureInteractionPhase::hidden, "hidden"},
      {GestureInteractionPhase::targetPrepared, "target_prepared"},
      {GestureInteractionPhase::activationCommitted, "activation_committed"},
      {GestureInteractionPhase::recording, "recording"},
  };
  for (const auto& [phase, text] : phases) {
    EXPECT_STREQ(rawText(phase), text);
    EXPECT_EQ(gestureInteractionPhase(text), phase) << text;
  }
  for (const char* other : {"", "targetPrepared", "Recording", "recording ", "activationCommitted"}) {
    EXPECT_EQ(gestureInteractionPhase(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace rz
