// Output ducking: the snapshot format, the result texts, and every restore
// and lowering path against the simulated output and a real settings suite.

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "dictation/SystemOutputDucker.h"
#include "foundation/captured_diagnostics.h"
#include "platform/desktop.h"
#include "platform/output_volume.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/side_effects.h"

namespace rz {
namespace {

using Kind = OutputDuckingResult::Kind;
using platform::audio::OutputVolume;

// The tests lower without first choosing a default output, so this has to be the id the simulated
// desktop starts with as its default. The expected texts spell it out as "device=73", so changing
// it means changing them too.
constexpr uint32_t kDevice = 73;

// Identities by process id, scripted per test; unknown ids have none.
class ScriptedIdentities final : public ProcessIdentityChecking {
 public:
  // The ducker holds this object through a shared pointer, so an entry a test adds, changes or
  // clears after making the ducker is what the next lookup sees.
  std::map<int32_t, ProcessIdentity> identities;
  std::optional<ProcessIdentity> identity(int32_t pid) override {
    auto it = identities.find(pid);
    if (it == identities.end()) return std::nullopt;
    return it->second;
  }
};

// Each test gets its own desktop, identities and store object, but the settings suites behind the
// stores are shared by the whole process. Only SetUp separates one test's snapshot from the next.
class OutputDuckingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings suites live as long as the process; a snapshot an earlier
    // test left in one must not look like a crash's leftover to this one.
    for (const char* domain : {UserDefaultsOutputDuckingStore::kSuiteName, "legacy.standard", "identity.test"}) {
      platform::UserDefaults::suite(domain).remove(UserDefaultsOutputDuckingStore::kSnapshotKey);
    }
    // Starting at 0.5 keeps the output well above the ducked volume of 0.02, so a plain begin()
    // has something to lower and reports original=0.500.
    output().setVolumeAsUser(kDevice, 0.5f);
    // Without an identity for its own process id, begin() refuses to lower; tests of that path
    // clear this entry.
    identities->identities[kSelf] = ProcessIdentity{kSelf, 1000, 1};
  }

  // Every store made here reads and writes the same suite, so separate store objects see one
  // snapshot. The legacy suite takes part only when asked for; otherwise the store gets a null
  // pointer for it.
  std::shared_ptr<UserDefaultsOutputDuckingStore> makeStore(bool withLegacy = false) {
    return std::make_shared<UserDefaultsOutputDuckingStore>(
        platform::UserDefaults::suite(UserDefaultsOutputDuckingStore::kSuiteName),
        withLegacy ? &platform::UserDefaults::suite("legacy.standard") : nullptr);
  }
  // Each call builds a ducker with no snapshot in memory. Handing the same store to two of them
  // plays two successive processes that share nothing but what was stored.
  SystemOutputDucker makeDucker(std::shared_ptr<OutputDuckingSnapshotStoring> s) {
    return SystemOutputDucker(std::make_shared<CoreAudioOutputVolumeController>(output()), std::move(s), kSelf,
                              identities);
  }
  // Writes the bytes straight into the suite, past the store's own save, so that a test can plant
  // broken text or fill the legacy suite.
  static void storeRaw(platform::UserDefaults& defaults, const std::string& text) {
    defaults.set(UserDefaultsOutputDuckingStore::kSnapshotKey,
                 platform::PlistValue(platform::PlistData(text.begin(), text.end())));
  }
  // Counts only the writes made through the volume controller: setVolumeAsUser leaves no such
  // entry, which is why tests can expect 0 although SetUp has already set a volume.
  std::size_t volumeWrites() { return desktop.journal().entries("outputVolume.set").size(); }
  OutputVolume& output() { return desktop.outputVolume(); }

  static constexpr int32_t kSelf = 500;
  // Whether this process counts as running depends on the identity map alone. With no entry, or
  // one whose start time differs from the snapshot's, it is a gone owner.
  static constexpr int32_t kOther = 600;
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop desktop;
  std::shared_ptr<ScriptedIdentities> identities = std::make_shared<ScriptedIdentities>();
  // Runs as a member initialiser, before SetUp. That works because makeStore touches only the
  // process-wide suites and no other member of the fixture.
  std::shared_ptr<UserDefaultsOutputDuckingStore> store = makeStore();
};

TEST(OutputDuckingResultTest, DiagnosticDescriptions) {
  // The extreme ids pin the number formats: 4294967295 is the largest uint32_t and would print as
  // -1 if a device id went through a signed type, while a process id is signed and must print as
  // -1. Volumes have three decimals.
  const std::vector<std::pair<OutputDuckingResult, std::string>> cases = {
      {OutputDuckingResult::ducked(73, 0.5f, 0.02f), "ducked device=73 original=0.500 applied=0.020"},
      {OutputDuckingResult::alreadyQuiet(73, 0.01f), "unchanged_already_quiet device=73 volume=0.010"},
      {OutputDuckingResult::restored(4294967295u, 1.0f), "restored device=4294967295 volume=1.000"},
      {OutputDuckingResult::preservedManualChange(9, 0.25f), "manual_change_preserved device=9 current=0.250"},
      {OutputDuckingResult::snapshotOwnedByLiveProcess(-1), "live_owner_preserved pid=-1"},
      {OutputDuckingResult::failed("restore", "read output volume failed with OSStatus 560947818"),
       "failed operation=restore reason=read output volume failed with OSStatus 560947818"},
      {OutputDuckingResult::alreadyDucked(), "already_ducked"},
      {OutputDuckingResult::noSnapshot(), "no_snapshot"},
  };
  for (const auto& [result, text] : cases) EXPECT_EQ(result.diagnosticDescription(), text);
}

TEST(OutputDuckingSnapshotTest, EncodesTheStoredKeysAndReadsThemBack) {
  OutputDuckingSnapshot full{7, 0.5f, 0.02f, 42, ProcessIdentity{42, 1700000000, 123456}};
  const auto json = nlohmann::json::parse(full.encode());
  // Widened to double, 0.02f is about 0.01999999955, and dump() would show those digits if the
  // encoder had written the widened value.
  EXPECT_EQ(json.at("appliedVolume").dump(), "0.02");  // the float's shortest text
  EXPECT_EQ(json.at("ownerProcessIdentity").at("startTimeMicroseconds"), 123456);
  EXPECT_EQ(OutputDuckingSnapshot::decode(full.encode()), full);

  // A missing owner is encoded by leaving its key out, and decoding must bring back the same empty
  // optional rather than some default process id.
  OutputDuckingSnapshot ownerless{7, 0.5f, 0.02f, std::nullopt, std::nullopt};
  EXPECT_FALSE(nlohmann::json::parse(ownerless.encode()).contains("ownerPID"));
  EXPECT_EQ(OutputDuckingSnapshot::decode(ownerless.encode()), ownerless);
}

TEST(OutputDuckingSnapshotTest, RefusesMalformedSnapshots) {
  // The rows cover text that is not a JSON object, missing keys, device ids outside uint32_t
  // (4294967296 is one past the largest), and values of the wrong type. A half-filled owner
  // identity spoils the whole snapshot instead of being dropped. NaN is not JSON at all, and null
  // is what the JSON library writes for a non-finite number, so neither may pass as a volume.
  const char* const refused[] = {
      "",
      "not json",
      "[]",
      R"({"originalVolume":0.5,"appliedVolume":0.02})",
      R"({"deviceID":7,"appliedVolume":0.02})",
      R"({"deviceID":-1,"originalVolume":0.5,"appliedVolume":0.02})",
      R"({"deviceID":4294967296,"originalVolume":0.5,"appliedVolume":0.02})",
      R"({"deviceID":"7","originalVolume":0.5,"appliedVolume":0.02})",
      R"({"deviceID":7,"originalVolume":0.5,"appliedVolume":0.02,"ownerPID":"x"})",
      R"({"deviceID":7,"originalVolume":0.5,"appliedVolume":0.02,"ownerProcessIdentity":{"processIdentifier":1}})",
      R"({"deviceID":7,"originalVolume":NaN,"appliedVolume":0.02})",
      R"({"deviceID":7,"originalVolume":null,"appliedVolume":0.02})",
      R"({"deviceID":7,"originalVolume":0.5,"appliedVolume":"0.02"})",
      R"({"deviceID":7,"originalVolume":0.5,"appliedVolume":[0.02]})",
  };
  for (const char* text : refused) EXPECT_FALSE(OutputDuckingSnapshot::decode(text)) << text;
  // The limits of what is accepted: whole numbers serve as volumes, 0 and 1 are both allowed, the
  // owner may be absent, and an unknown key is ignored.
  EXPECT_TRUE(OutputDuckingSnapshot::decode(R"({"deviceID":7,"originalVolume":1,"appliedVolume":0,"extra":true})"));
}

TEST_F(OutputDuckingTest, RestoreAtLaunchCases) {
  struct Case {
    const char* name;
    std::optional<OutputDuckingSnapshot> stored;
    float deviceVolume;
    bool readFails;
    Kind expected;
    std::string description;
    // Only the live-owner and unreadable-volume rows keep the snapshot: in the first it belongs to
    // someone else, in the second it is still needed for another try. A preserved manual change
    // drops it, since the user's volume now stands.
    bool snapshotKept;
    float volumeAfter;
  };
  // Differs from the identity the map gives for this process id by a single microsecond, 5 against
  // 6, which is enough to make the snapshot's owner a gone process.
  const ProcessIdentity otherIdentity{kOther, 2000, 5};
  // Whether the output is still lowered is judged against the applied volume with some tolerance:
  // 0.024 against 0.02 still counts as lowered and goes back to 0.7, while 0.3 counts as the
  // user's own choice and stays.
  const std::vector<Case> cases = {
      {"dead owner, still lowered", OutputDuckingSnapshot{kDevice, 0.7f, 0.02f, kOther, otherIdentity}, 0.024f,
       false, Kind::restored, "restored device=73 volume=0.700", false, 0.7f},
      {"owner without identity", OutputDuckingSnapshot{kDevice, 0.7f, 0.02f, std::nullopt, std::nullopt}, 0.02f,
       false, Kind::restored, "restored device=73 volume=0.700", false, 0.7f},
      {"user moved the volume", OutputDuckingSnapshot{kDevice, 0.7f, 0.02f, kOther, otherIdentity}, 0.3f, false,
       Kind::preservedManualChange, "manual_change_preserved device=73 current=0.300", false, 0.3f},
      {"live owner", OutputDuckingSnapshot{kDevice, 0.7f, 0.02f, kSelf + 1, ProcessIdentity{kSelf + 1, 1, 2}},
       0.02f, false, Kind::snapshotOwnedByLiveProcess, "live_owner_preserved pid=501", true, 0.02f},
      {"volume unreadable", OutputDuckingSnapshot{kDevice, 0.7f, 0.02f, kOther, otherIdentity}, 0.02f, true,
       Kind::failed, "failed operation=restore reason=read output volume failed with OSStatus -50", true, 0.02f},
      {"nothing stored", std::nullopt, 0.5f, false, Kind::noSnapshot, "no_snapshot", false, 0.5f},
  };
  // Equals the identity in the live-owner row field for field, so process 501 counts as still
  // running.
  identities->identities[kSelf + 1] = ProcessIdentity{kSelf + 1, 1, 2};
  // The other process id now belongs to a later process.
  identities->identities[kOther] = ProcessIdentity{kOther, 2000, 6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one store and one simulated output. The live-owner row leaves its snapshot
    // behind and the unreadable row leaves reads failing, so both are reset before the next row is
    // set up.
    store->clear();
    output().failVolumeRead(platform::audio::kNoError);
    if (c.stored) store->save(*c.stored);
    output().setVolumeAsUser(kDevice, c.deviceVolume);
    if (c.readFails) output().failVolumeRead(-50);
    auto ducker = makeDucker(store);
    const auto result = ducker.restoreAtLaunch();
    EXPECT_EQ(result.kind(), c.expected);
    EXPECT_EQ(result.diagnosticDescription(), c.description);
    EXPECT_EQ(store->load().has_value(), c.snapshotKept);
    // currentVolume looks at the simulated device directly and still answers in the row where the
    // controller's reads fail.
    EXPECT_FLOAT_EQ(*output().currentVolume(kDevice), c.volumeAfter);
  }
}

TEST_F(OutputDuckingTest, AnUnreadableSnapshotReadsAsNoneIsReportedAndStaysStored) {
  auto& suite = platform::UserDefaults::suite(UserDefaultsOutputDuckingStore::kSuiteName);
  // The value has the right type but its JSON stops after a key, so decoding fails rather than the
  // lookup.
  storeRaw(suite, "{\"deviceID\": 73, \"originalVolume\": ");
  auto ducker = makeDucker(store);
  EXPECT_EQ(ducker.restoreAtLaunch(), OutputDuckingResult::noSnapshot());
  // Asks the suite and not the store, because the store's load() reports an undecodable value as
  // nothing and could not show that the bytes are still there.
  EXPECT_TRUE(suite.data(UserDefaultsOutputDuckingStore::kSnapshotKey).has_value());
  EXPECT_EQ(diagnostics.messages("[AudioDucking] action=load outcome=failed reason=invalidInput").size(), 1u);

  // A value of another type is unreadable too.
  suite.set(UserDefaultsOutputDuckingStore::kSnapshotKey, platform::PlistValue(std::string("73")));
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::noSnapshot());
  EXPECT_EQ(volumeWrites(), 0u);
}

TEST_F(OutputDuckingTest, ALegacySnapshotIsRestoredAndRemovedFromBothStores) {
  auto legacyStore = makeStore(true);
  auto& legacy = platform::UserDefaults::suite("legacy.standard");
  // This snapshot names no owner, so no running process can hold it back, and the device is set to
  // exactly the applied volume so that the restore does not take it for a manual change.
  storeRaw(legacy, OutputDuckingSnapshot{kDevice, 0.6f, 0.02f, std::nullopt, std::nullopt}.encode());
  output().setVolumeAsUser(kDevice, 0.02f);
  auto ducker = makeDucker(legacyStore);
  EXPECT_EQ(ducker.restoreAtLaunch(), OutputDuckingResult::restored(kDevice, 0.6f));
  EXPECT_FALSE(legacy.object(UserDefaultsOutputDuckingStore::kSnapshotKey));
  EXPECT_FALSE(legacyStore->load());
}

TEST_F(OutputDuckingTest, BeginLowersOnceAndRestoreUndoesIt) {
  auto ducker = makeDucker(store);
  EXPECT_EQ(ducker.begin().diagnosticDescription(), "ducked device=73 original=0.500 applied=0.020");
  ASSERT_TRUE(store->load());
  EXPECT_EQ(store->load()->ownerProcessIdentity, identities->identities[kSelf]);
  // The second begin() must not measure again: the output now stands at 0.02, and recording that
  // as the original would lose the 0.5 to return to.
  EXPECT_EQ(ducker.begin(), OutputDuckingResult::alreadyDucked());
  EXPECT_EQ(volumeWrites(), 1u);

  // A drift of 0.004 from the applied 0.02 is within the tolerance, so the restore still goes
  // ahead.
  output().setVolumeAsUser(kDevice, 0.024f);
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::restored(kDevice, 0.5f));
  EXPECT_FALSE(ducker.activeSnapshot());
  EXPECT_FALSE(store->load());
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::noSnapshot());
}

TEST_F(OutputDuckingTest, RestoreLeavesAVolumeTheUserChangedWhileDucked) {
  auto ducker = makeDucker(store);
  ASSERT_EQ(ducker.begin().kind(), Kind::ducked);
  // The user's choice happens to equal the original volume. The comparison is with the applied
  // 0.02, so this is still reported as a manual change and not as a restore.
  output().setVolumeAsUser(kDevice, 0.5f);
  EXPECT_EQ(ducker.restore().diagnosticDescription(), "manual_change_preserved device=73 current=0.500");
  EXPECT_FLOAT_EQ(*output().currentVolume(kDevice), 0.5f);
  EXPECT_FALSE(store->load());
}

TEST_F(OutputDuckingTest, AQuietOutputIsLeftAndNothingIsStored) {
  // 0.02 is the ducked volume itself, so equality already counts as quiet. NaN is false in every
  // ordered comparison, so a plain "not above the target" test and a plain "above the target" test
  // would disagree about it; the rule is that it is left alone.
  for (float volume : {0.02f, 0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    output().setVolumeAsUser(kDevice, volume);
    auto ducker = makeDucker(store);
    EXPECT_EQ(ducker.begin().kind(), Kind::alreadyQuiet) << volume;
    EXPECT_FALSE(store->load());
  }
  EXPECT_EQ(volumeWrites(), 0u);
}

TEST_F(OutputDuckingTest, AnotherLiveProcessesSnapshotIsNeitherRestoredNorLoweredOver) {
  // The map and the stored snapshot agree on the start time, so the owner is running. Both begin()
  // and restore() must then step back, leaving its snapshot and the lowered volume to it.
  identities->identities[kOther] = ProcessIdentity{kOther, 2000, 5};
  const OutputDuckingSnapshot theirs{kDevice, 0.8f, 0.02f, kOther, ProcessIdentity{kOther, 2000, 5}};
  store->save(theirs);
  output().setVolumeAsUser(kDevice, 0.02f);
  auto ducker = makeDucker(store);
  EXPECT_EQ(ducker.begin(), OutputDuckingResult::snapshotOwnedByLiveProcess(kOther));
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::snapshotOwnedByLiveProcess(kOther));
  EXPECT_EQ(store->load(), theirs);
  EXPECT_EQ(volumeWrites(), 0u);
}

TEST_F(OutputDuckingTest, ADeadProcessesSnapshotIsRestoredBeforeLoweringAgain) {
  // The map has no entry for this process id, so its owner is gone. begin() first brings the
  // output from 0.02 back to 0.8 and then lowers it again; without that first step it would find
  // the output already quiet and the 0.8 would be lost.
  store->save(OutputDuckingSnapshot{kDevice, 0.8f, 0.02f, kOther, ProcessIdentity{kOther, 1, 1}});
  output().setVolumeAsUser(kDevice, 0.02f);
  auto ducker = makeDucker(store);
  EXPECT_EQ(ducker.begin().diagnosticDescription(), "ducked device=73 original=0.800 applied=0.020");
  EXPECT_EQ(store->load()->originalVolume, 0.8f);
}

TEST_F(OutputDuckingTest, FailuresOfTheLowering) {
  {
    SCOPED_TRACE("set fails: no snapshot stays");
    output().failVolumeWrite(-1);
    auto ducker = makeDucker(store);
    EXPECT_EQ(ducker.begin().diagnosticDescription(),
              "failed operation=duck reason=set output volume failed with OSStatus -1");
    // A snapshot left behind by a lowering that never happened would give a later restore
    // something to act on, so neither the store nor the ducker may keep one.
    EXPECT_FALSE(store->load());
    EXPECT_FALSE(ducker.activeSnapshot());
    output().failVolumeWrite(platform::audio::kNoError);
  }
  {
    SCOPED_TRACE("no identity");
    identities->identities.clear();
    auto ducker = makeDucker(store);
    EXPECT_EQ(ducker.begin().reason(), "could not establish a stable process identity for output-volume recovery");
    // Put back so that the blocks below fail for their own reason and not for the missing
    // identity.
    identities->identities[kSelf] = ProcessIdentity{kSelf, 1000, 1};
  }
  {
    SCOPED_TRACE("no volume control");
    output().setDevices({platform::audio::OutputDevice{kDevice, 0.5f, false, false}});
    auto ducker = makeDucker(store);
    EXPECT_EQ(ducker.begin().reason(), "default output device has no software main-volume control");
    EXPECT_FALSE(store->load());
  }
  {
    SCOPED_TRACE("no default device");
    // Brings back a device with a volume control after the previous block, so that the missing
    // default is the only thing wrong.
    output().reset();
    // Device id 0 means there is no device. The query itself succeeds, which is why the reason
    // carries OSStatus 0.
    output().setDefaultOutputDeviceID(0);
    auto ducker = makeDucker(store);
    EXPECT_EQ(ducker.begin().reason(), "read default output device failed with OSStatus 0");
  }
}

TEST_F(OutputDuckingTest, OneDuckerLowersAgainAfterItsOwnerIdentityWasUnreadable) {
  // Made while the identity is still readable, yet the begin() after the clearing fails: the
  // identity is looked up when lowering. One failed lookup must not stick, and the two rounds
  // below show the same ducker working again, each time with the fresh identity stored.
  auto ducker = makeDucker(store);
  identities->identities.clear();
  EXPECT_EQ(ducker.begin().reason(), "could not establish a stable process identity for output-volume recovery");
  EXPECT_FALSE(store->load());
  identities->identities[kSelf] = ProcessIdentity{kSelf, 1000, 1};
  for (int lowering = 0; lowering < 2; ++lowering) {
    SCOPED_TRACE(lowering);
    ASSERT_EQ(ducker.begin().kind(), Kind::ducked);
    ASSERT_TRUE(store->load());
    EXPECT_EQ(store->load()->ownerProcessIdentity, (ProcessIdentity{kSelf, 1000, 1}));
    ASSERT_EQ(ducker.restore().kind(), Kind::restored);
    EXPECT_FALSE(store->load());
  }
}

TEST_F(OutputDuckingTest, AFailedRestoreKeepsEverythingForALaterTry) {
  auto ducker = makeDucker(store);
  ASSERT_EQ(ducker.begin().kind(), Kind::ducked);
  // Only the write back fails. The snapshot must survive in the ducker and in the store, since it
  // is the one record of the 0.5 that the later try restores.
  output().failVolumeWrite(-2);
  EXPECT_EQ(ducker.restore().kind(), Kind::failed);
  EXPECT_TRUE(ducker.activeSnapshot());
  EXPECT_TRUE(store->load());
  output().failVolumeWrite(platform::audio::kNoError);
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::restored(kDevice, 0.5f));
}

TEST_F(OutputDuckingTest, ASnapshotOfAnUnlistedDeviceIsLoggedAndReplacedByTheNextLowering) {
  // An id the simulated output does not list. No restore can ever reach such a device, so begin()
  // gives the snapshot up, logs its volume, and lowers the current default from its own 0.5, not
  // from the stored 0.7.
  constexpr uint32_t kGone = 41;
  store->save(OutputDuckingSnapshot{kGone, 0.7f, 0.02f, kOther, ProcessIdentity{kOther, 1, 1}});
  auto ducker = makeDucker(store);
  EXPECT_EQ(ducker.begin().diagnosticDescription(), "ducked device=73 original=0.500 applied=0.020");
  EXPECT_EQ(diagnostics.messages("[AudioDucking] action=discarded"),
            std::vector<std::string>{"[AudioDucking] action=discarded reason=retired_device "
                                     "device=41 originalVolume=0.700"});
  EXPECT_EQ(store->load()->deviceID, kDevice);
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::restored(kDevice, 0.5f));
  EXPECT_FALSE(store->load());
}

TEST_F(OutputDuckingTest, AListedDeviceThatCannotBeReadStillBlocksTheLowering) {
  store->save(OutputDuckingSnapshot{kDevice, 0.7f, 0.02f, kOther, ProcessIdentity{kOther, 1, 1}});
  // A failing read does not prove the device is gone. As it is still listed, its snapshot may yet
  // be restored, so begin() fails without writing or discarding anything.
  output().failVolumeRead(-5);
  auto ducker = makeDucker(store);
  EXPECT_EQ(ducker.begin().kind(), Kind::failed);
  EXPECT_TRUE(store->load());
  EXPECT_EQ(volumeWrites(), 0u);
  EXPECT_TRUE(diagnostics.messages("[AudioDucking] action=discarded").empty());
}

TEST_F(OutputDuckingTest, ARestoreWritesOnlyToTheSnapshotsOwnDevice) {
  constexpr uint32_t kOtherDevice = 42;
  output().setDevices({platform::audio::OutputDevice{kDevice, 0.5f}, platform::audio::OutputDevice{kOtherDevice, 0.9f}});
  output().setDefaultOutputDeviceID(kDevice);
  auto ducker = makeDucker(store);
  ASSERT_EQ(ducker.begin().kind(), Kind::ducked);
  output().setDefaultOutputDeviceID(kOtherDevice);  // the user switched outputs while ducked
  EXPECT_EQ(ducker.restore(), OutputDuckingResult::restored(kDevice, 0.5f));
  // Covers the lowering and the restore alike: both go to device 73 although the default had
  // changed to 42 in between.
  for (const auto& write : desktop.journal().entries("outputVolume.set")) EXPECT_EQ(write.field("device"), "73");
  EXPECT_FLOAT_EQ(*output().currentVolume(kOtherDevice), 0.9f);
}

TEST_F(OutputDuckingTest, ADeviceThatVanishesWhileDuckedFailsTheRestoreUntilTheNextLoweringReplacesIt) {
  output().setDevices({platform::audio::OutputDevice{kDevice, 0.5f}, platform::audio::OutputDevice{42, 0.9f}});
  output().setDefaultOutputDeviceID(kDevice);
  auto first = makeDucker(store);
  ASSERT_EQ(first.begin().kind(), Kind::ducked);
  output().removeDevice(kDevice);
  output().setDefaultOutputDeviceID(42);
  EXPECT_EQ(first.restore().kind(), Kind::failed);  // only a lowering replaces it
  // The next process: the snapshot is its predecessor's, whose device is gone.
  identities->identities[kSelf] = ProcessIdentity{kSelf, 2000, 1};
  // The process id is the same but its start time is now 2000 instead of 1000, so the stored owner
  // counts as gone. With device 73 no longer listed, the snapshot is dropped and device 42 is
  // lowered from its own 0.9.
  auto next = makeDucker(store);
  EXPECT_EQ(next.begin().diagnosticDescription(), "ducked device=42 original=0.900 applied=0.020");
}

TEST_F(OutputDuckingTest, ReadBackQuantisationAndNonFiniteVolumes) {
  {
    SCOPED_TRACE("quantised read-back is what the snapshot keeps");
    // The last value is the step the device rounds to. The target 0.02 is 1.28 steps of 1/64, so
    // it reads back as one step, 0.015625, and the snapshot must hold that for the later
    // comparison. The original 0.5 is exactly 32 steps and returns unchanged.
    output().setDevices({platform::audio::OutputDevice{kDevice, 0.5f, true, true, 1.0f / 64}});
    auto ducker = makeDucker(store);
    const auto result = ducker.begin();
    ASSERT_EQ(result.kind(), Kind::ducked);
    EXPECT_FLOAT_EQ(result.appliedVolume(), 1.0f / 64);
    EXPECT_FLOAT_EQ(store->load()->appliedVolume, 1.0f / 64);
    EXPECT_EQ(ducker.restore(), OutputDuckingResult::restored(kDevice, 0.5f));
  }
  // Infinity is above any target, yet it is treated as quiet like NaN: an original that is not
  // finite could not be stored and read back.
  for (const float original : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(original);
    output().setDevices({platform::audio::OutputDevice{kDevice, original}});
    auto ducker = makeDucker(store);
    EXPECT_EQ(ducker.begin().kind(), Kind::alreadyQuiet);
    EXPECT_FALSE(store->load());
  }
}

// An output whose read-back after a write answers a scripted value.
class ReadBackOutput final : public OutputVolumeControlling {
 public:
  float volumeNow = 0.5f;
  std::optional<float> readBack;
  uint32_t defaultOutputDevice() override { return kDevice; }
  float volume(uint32_t) override { return volumeNow; }
  // The scripted value replaces whatever was written, so begin() reads 0.5 as the original and
  // meets the odd value only after its own write.
  void setVolume(float value, uint32_t) override { volumeNow = readBack.value_or(value); }
};

TEST_F(OutputDuckingTest, ANonFiniteReadBackIsNeverStored) {
  for (const float readBack : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    SCOPED_TRACE(readBack);
    auto output = std::make_shared<ReadBackOutput>();
    output->readBack = readBack;
    // Built by hand because makeDucker always wraps the simulated output, while this test needs
    // its own; the local variable hides the fixture's output().
    SystemOutputDucker ducker(output, store, kSelf, identities);
    const auto result = ducker.begin();
    ASSERT_EQ(result.kind(), Kind::ducked);
    EXPECT_FLOAT_EQ(result.appliedVolume(), SystemOutputDucker::kDuckedVolume);
    const auto stored = store->load();
    ASSERT_TRUE(stored);  // still decodes: the target stands in for the read-back
    EXPECT_FLOAT_EQ(stored->appliedVolume, SystemOutputDucker::kDuckedVolume);
    EXPECT_FLOAT_EQ(stored->originalVolume, 0.5f);
    // The next round makes a new ducker on the same store and must not find this round's snapshot
    // there.
    store->clear();
  }
}

TEST(DarwinProcessIdentityCheckerTest, TellsARunningProcessFromAGoneOne) {
  DarwinProcessIdentityChecker checker;
  const auto self = checker.identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->processIdentifier, ::getpid());
  EXPECT_EQ(checker.identity(::getpid()), self);
  EXPECT_FALSE(checker.identity(0));
  EXPECT_FALSE(checker.identity(-5));

  const pid_t child = ::fork();
  // _exit ends the child at once, without running the test program's exit handlers or flushing its
  // copy of the buffered output a second time.
  if (child == 0) ::_exit(0);
  // The child has to be reaped before the check: until then it remains as a zombie and its process
  // id is still taken.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(checker.identity(child));

  // The real checker sees this very process as the live owner of its snapshot.
  auto store = std::make_shared<UserDefaultsOutputDuckingStore>(platform::UserDefaults::suite("identity.test"), nullptr);
  platform::SimulatedDesktop desktop;
  SystemOutputDucker ducker(std::make_shared<CoreAudioOutputVolumeController>(desktop.outputVolume()), store,
                            ::getpid(),
                            std::make_shared<DarwinProcessIdentityChecker>());
  OutputDuckingSnapshot mine{73, 0.5f, 0.02f, ::getpid(), *self};
  EXPECT_EQ(ducker.liveOwner(mine), ::getpid());
  // One microsecond is enough to make it another process. The process id alone does not prove
  // ownership, because the system reuses ids.
  mine.ownerProcessIdentity->startTimeMicroseconds += 1;
  EXPECT_FALSE(ducker.liveOwner(mine));
}

}  // namespace
}  // namespace rz
