// Output-volume recovery at launch and termination: which lowered volume is
// put back, and when the launch may report the audio recovery as ready.
#include "shell/OutputVolumeRecovery.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "platform/process.h"

namespace rz {
namespace {

using Kind = OutputDuckingResult::Kind;

// Stands for some process other than this one. The cases about another process rely on it
// differing from kSelf, since the owner's pid is what separates the two termination cases with a
// running owner.
constexpr int32_t kOther = 600;
constexpr uint32_t kDevice = 7;

// Keeps at most one snapshot, in a public field, so a test can seed it before the recovery runs
// and look afterwards at whether it was cleared. Loading hands out a copy and leaves the stored
// one in place.
class MemoryStore final : public OutputDuckingSnapshotStoring {
 public:
  std::optional<OutputDuckingSnapshot> snapshot;
  std::optional<OutputDuckingSnapshot> load() override { return snapshot; }
  void save(const OutputDuckingSnapshot& value) override { snapshot = value; }
  void clear() override { snapshot.reset(); }
};

// A pid missing from the map counts as a process that is gone. The map starts empty, so an owner
// is gone unless the test registers it.
class Identities final : public ProcessIdentityChecking {
 public:
  std::map<int32_t, ProcessIdentity> live;
  std::optional<ProcessIdentity> identity(int32_t pid) override {
    auto it = live.find(pid);
    return it == live.end() ? std::nullopt : std::optional<ProcessIdentity>(it->second);
  }
};

// One output device; reading it may fail.
class Output final : public OutputVolumeControlling {
 public:
  // Starts at the lowered volume, as if a ducker had stopped before putting it back. That is why
  // the cases that restore nothing expect 0.02.
  float level = SystemOutputDucker::kDuckedVolume;
  bool unreadable = false;
  uint32_t defaultOutputDevice() override { return kDevice; }
  float volume(uint32_t) override {
    // Only reading fails; setVolume still works. The failing case therefore shows that the level
    // stays at 0.02 when the current volume cannot be read first.
    if (unreadable) throw OutputVolumeControlError::unavailable("no output device");
    return level;
  }
  void setVolume(float value, uint32_t) override { level = value; }
};

OutputDuckingSnapshot loweredBy(int32_t pid) {
  OutputDuckingSnapshot snapshot;
  snapshot.deviceID = kDevice;
  snapshot.originalVolume = 0.8f;
  snapshot.appliedVolume = SystemOutputDucker::kDuckedVolume;
  snapshot.ownerPID = pid;
  // The tests register the same three values when the owner is to count as running, so pid and
  // identity both match. Change them here and in both tests together.
  snapshot.ownerProcessIdentity = ProcessIdentity{pid, 100, 1};
  return snapshot;
}

// This process: the ducker's owner, as in the product.
const int32_t kSelf = platform::process::pid();

// Members are initialized in declaration order, so recovery has to stay last: its initializer uses
// the other three. They are shared pointers so that the test can still set up and inspect what the
// ducker holds.
struct World {
  std::shared_ptr<Output> output = std::make_shared<Output>();
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<Identities> identities = std::make_shared<Identities>();
  OutputVolumeRecovery recovery{std::make_shared<SystemOutputDucker>(output, store, kSelf, identities)};
};

TEST(OutputVolumeRecovery, LaunchRecoveryAndReadiness) {
  struct Case {
    const char* name;
    std::optional<int32_t> lowererStillRunning;  // the snapshot's owner, when it runs
    bool stored;
    bool unreadable;
    Kind result;
    bool ready;
    float volumeAfter;
    bool snapshotKept;
  } cases[] = {
      {"nothing left lowered", std::nullopt, false, false, Kind::noSnapshot, true, 0.02f, false},
      {"lowered by a process that is gone", std::nullopt, true, false, Kind::restored, true, 0.8f, false},
      {"lowered by a process that still runs", kOther, true, false, Kind::snapshotOwnedByLiveProcess, false,
       0.02f, true},
      {"the output cannot be read", std::nullopt, true, true, Kind::failed, false, 0.02f, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // A stored snapshot needs an owner even when that owner is gone. The fallback to kOther
    // supplies the pid, and the missing entry in the identities is what makes it a dead process.
    const int32_t owner = c.lowererStillRunning.value_or(kOther);
    if (c.stored) world.store->snapshot = loweredBy(owner);
    if (c.lowererStillRunning) world.identities->live[owner] = ProcessIdentity{owner, 100, 1};
    world.output->unreadable = c.unreadable;

    // Checked in every case, including the one with nothing stored: having nothing to restore does
    // not count as ready until recoverAtLaunch has run.
    EXPECT_FALSE(world.recovery.recoveryReady()) << "not ready before the launch recovery";
    EXPECT_EQ(world.recovery.recoverAtLaunch().kind(), c.result);
    EXPECT_EQ(world.recovery.recoveryReady(), c.ready);
    world.output->unreadable = false;
    EXPECT_FLOAT_EQ(world.output->level, c.volumeAfter);
    // Only a completed restore clears a stored snapshot. With a live owner or an unreadable output
    // it stays, so the original 0.8 is still on record.
    EXPECT_EQ(world.store->snapshot.has_value(), c.snapshotKept);
  }
}

TEST(OutputVolumeRecovery, TerminationRestoresWhatNoOtherLiveProcessOwns) {
  struct Case {
    const char* name;
    std::optional<int32_t> owner;  // none: nothing stored
    bool ownerRuns;
    std::optional<Kind> result;    // none: nothing to report
    float volumeAfter;
  } cases[] = {
      {"nothing stored", std::nullopt, false, std::nullopt, 0.02f},
      {"left by a process that is gone", kOther, false, Kind::restored, 0.8f},
      {"owned by another running process", kOther, true, Kind::snapshotOwnedByLiveProcess, 0.02f},
      {"left by this very process", kSelf, true, Kind::restored, 0.8f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    if (c.owner) world.store->snapshot = loweredBy(*c.owner);
    // In the last case this process registers itself as live, and the volume still goes back to
    // 0.8. Being alive blocks the restore only when the owner is another process.
    if (c.owner && c.ownerRuns) world.identities->live[*c.owner] = ProcessIdentity{*c.owner, 100, 1};

    auto result = world.recovery.restoreAtTermination();
    // Has to stop the test on a mismatch, because the kind check below dereferences the expected
    // value whenever a result came back.
    ASSERT_EQ(result.has_value(), c.result.has_value());
    if (result) {
      EXPECT_EQ(result->kind(), *c.result);
    }
    EXPECT_FLOAT_EQ(world.output->level, c.volumeAfter);
  }
}

}  // namespace
}  // namespace rz
