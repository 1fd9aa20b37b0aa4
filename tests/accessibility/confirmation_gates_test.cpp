// The detector's small judgements: the cursor classifier's identity, TIFF
// and hot-spot order, the cursor transition gate, the two-sample
// confirmation gate and the continuity counter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accessibility/CursorClassifier.h"

namespace rz {
namespace {

using platform::Cursor;

// The "AppDrawn" rows carry an identity that belongs to no system cursor, so the image or the hot
// spot has to decide them.
TEST(CursorClassifier, IdentityThenImageThenHotSpotAgainstEachIBeam) {
  auto withImage = [](std::string identity, std::optional<std::string> tiff, platform::Point hotSpot) {
    return Cursor{std::move(identity), std::move(tiff), hotSpot};
  };
  const auto iBeam = Cursor::iBeam();
  const auto vertical = Cursor::iBeamForVerticalLayout();
  struct Row {
    const char* name;
    std::optional<Cursor> cursor;
    bool text;
  };
  // An empty image still counts as an image: it differs from both I-beams, so the row expects
  // false although the hot spot matches. With no image at all, the same hot spot is enough for
  // true.
  const Row rows[] = {
      {"no cursor", std::nullopt, false},
      {"the I-beam", iBeam, true},
      {"the vertical I-beam", vertical, true},
      {"the arrow", Cursor::arrow(), false},
      {"an application's copy of the I-beam image", withImage("AppDrawn", iBeam.tiff, {0, 0}), true},
      {"a copy of the vertical image", withImage("AppDrawn", vertical.tiff, {1, 1}), true},
      {"no image, the I-beam's hot spot", withImage("AppDrawn", std::nullopt, iBeam.hotSpot), true},
      {"no image, the vertical hot spot", withImage("AppDrawn", std::nullopt, vertical.hotSpot), true},
      {"no image, another hot spot", withImage("AppDrawn", std::nullopt, {0, 0}), false},
      // Both have images and they differ: the hot spot is not consulted.
      {"another image at the I-beam's hot spot", withImage("AppDrawn", std::string("other"), iBeam.hotSpot), false},
      {"an empty image", withImage("AppDrawn", std::string(), iBeam.hotSpot), false},
  };
  for (const auto& row : rows) EXPECT_EQ(CursorClassifier::isTextCursor(row.cursor), row.text) << row.name;
}

TEST(TextCursorIntentTransitionGate, ReportsOnlyChangesOfClass) {
  using T = TextCursorIntentTransitionGate::Transition;
  TextCursorIntentTransitionGate gate;
  std::vector<std::string> seen;
  // The gate starts outside text: the first true is reported as "entered", the repeated one as
  // "unchanged".
  for (bool sample : {true, true, false, false, true}) seen.push_back(rawText(gate.observe(sample)));
  EXPECT_EQ(seen, (std::vector<std::string>{"entered", "unchanged", "exited", "unchanged", "entered"}));
  TextCursorIntentTransitionGate fresh;
  // A first false changes nothing for the same reason, so a new gate never opens with "exited".
  EXPECT_EQ(fresh.observe(false), T::unchanged);
}

TEST(ConsecutiveEditableTargetGate, ConfirmsOnTheSecondEqualObservation) {
  using Gate = ConsecutiveEditableTargetGate<std::string>;
  using T = Gate::Transition;
  Gate gate;
  EXPECT_EQ(gate.inconclusiveDisposition(), InconclusiveDisposition::empty);
  std::vector<T> seen;
  std::vector<InconclusiveDisposition> dispositions;
  // The disposition is read after each observation, so both vectors share their indexes: 0 to 2
  // belong to "A", 3 and 4 to "B".
  for (const char* element : {"A", "A", "A", "B", "B"}) {
    seen.push_back(gate.observe(element));
    dispositions.push_back(gate.inconclusiveDisposition());
  }
  EXPECT_EQ(seen, (std::vector<T>{T::newCandidate, T::confirmed, T::reconfirmed, T::changedCandidate, T::confirmed}));
  EXPECT_EQ(dispositions[0], InconclusiveDisposition::retainedCandidate);
  EXPECT_EQ(dispositions[1], InconclusiveDisposition::retainedConfirmedTarget);
  // A single "B" is enough to give up the confirmed "A". The gate then holds an unconfirmed
  // candidate until "B" is seen again.
  EXPECT_EQ(dispositions[3], InconclusiveDisposition::retainedCandidate);
  gate.reset();
  EXPECT_EQ(gate.inconclusiveDisposition(), InconclusiveDisposition::empty);
  // Had the reset kept "B", this would be a changed candidate.
  EXPECT_EQ(gate.observe("A"), T::newCandidate) << "a reset gate has no candidate to change";
  EXPECT_STREQ(rawText(InconclusiveDisposition::retainedConfirmedTarget), "retained_confirmed_target");
}

TEST(HybridProbeContinuityCounter, OneStreakFromTheFirstRetainedResultToTheResolution) {
  HybridProbeContinuityCounter counter;
  EXPECT_FALSE(counter.retain(InconclusiveDisposition::empty)) << "an empty gate starts no streak";
  EXPECT_FALSE(counter.resolve());
  // retain returns true just for the result that opens a streak; the next two extend it and return
  // false.
  EXPECT_TRUE(counter.retain(InconclusiveDisposition::retainedCandidate));
  EXPECT_FALSE(counter.retain(InconclusiveDisposition::retainedConfirmedTarget));
  EXPECT_FALSE(counter.retain(InconclusiveDisposition::retainedCandidate));
  // Three results were retained. The flag is true because the second held a confirmed target, even
  // though the last was a mere candidate.
  EXPECT_EQ(counter.resolve(), (std::pair<int64_t, bool>{3, true}));
  // Resolving ends the streak, so a second call has nothing to return.
  EXPECT_FALSE(counter.resolve());
  EXPECT_TRUE(counter.retain(InconclusiveDisposition::retainedCandidate)) << "a new streak";
  // The count and the flag both start afresh: one result, and no confirmed target from the earlier
  // streak.
  EXPECT_EQ(counter.resolve(), (std::pair<int64_t, bool>{1, false}));
}

}  // namespace
}  // namespace rz
