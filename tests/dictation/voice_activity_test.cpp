#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "dictation/DictationVoiceActivity.h"
#include "recovery/RecoveryStorage.h"

namespace rz {
namespace {

class WatchingRecovery final : public SupplementalDictationRecovering {
 public:
  bool ownsPresentation() const override { return false; }
  void stopMonitoring() override {}
  void cancel() override {}
  bool isCancelled() const override { return cancelled; }
  bool isFinishing() const override { return finishing; }
  uint64_t voiceRevision() const override { return revision; }
  void setVoiceRevision(uint64_t value) override { revision = value; }
  bool cancelled = false;
  bool finishing = false;
  uint64_t revision = 0;
};

TEST(DictationVoiceActivityTest, OnlyALevelAtTheThresholdOrAboveCountsWhileTheRecoveryWatches) {
  struct Case {
    const char* name;
    double level;
    bool cancelled;
    bool finishing;
    uint64_t before;
    uint64_t after;
  };
  constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {"exactly the threshold", 0.18, false, false, 4, 5},
      {"just below it", 0.179, false, false, 4, 4},
      {"silence", 0.0, false, false, 4, 4},
      {"full scale", 1.0, false, false, 4, 5},
      {"the revision wraps", 0.5, false, false, kLast, 0},
      {"a finishing recovery", 0.5, false, true, 4, 4},
      {"a cancelled recovery", 0.5, true, false, 4, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchingRecovery recovery;
    recovery.cancelled = c.cancelled;
    recovery.finishing = c.finishing;
    recovery.revision = c.before;
    DictationVoiceActivity::observeLevel(c.level, &recovery);
    EXPECT_EQ(recovery.revision, c.after);
  }
  DictationVoiceActivity::observeLevel(1.0, nullptr);  // nothing to tell, no crash
}

}  // namespace
}  // namespace rz
