#pragma once
// Lowering the system output volume while the user dictates, and putting it
// back. Every lowering is written to a persistent snapshot before the device
// is touched, so a later process (or the next lowering) can undo one left
// behind by a crash. A snapshot belongs to the process that wrote it (process
// id plus start time): a second process of this program never restores, nor
// lowers over, a volume that a still-running process has lowered.
//
// Threading: main thread only; no locks. Other processes are kept apart by the
// owner identity in the snapshot, never by a lock. No operation throws: every
// outcome is an `OutputDuckingResult`.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace rz {
namespace platform {
class UserDefaults;
namespace audio {
class OutputVolume;
}
}  // namespace platform

// A process told apart from a later process that reuses its id.
struct ProcessIdentity {
  int32_t processIdentifier = 0;
  uint64_t startTimeSeconds = 0;
  uint64_t startTimeMicroseconds = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// What is needed to undo one lowering; stored as JSON.
struct OutputDuckingSnapshot {
  uint32_t deviceID = 0;
  float originalVolume = 0;
  float appliedVolume = 0;
  std::optional<int32_t> ownerPID;
  std::optional<ProcessIdentity> ownerProcessIdentity;
  bool operator==(const OutputDuckingSnapshot&) const = default;

  // Compact JSON; the owner keys only when present.
  std::string encode() const;
  // None when the JSON is malformed, a required key ("deviceID",
  // "originalVolume", "appliedVolume"; all three identity keys) is missing
  // or a value has the wrong type or range.
  static std::optional<OutputDuckingSnapshot> decode(const std::string& json);
};

// The outcome of every ducking operation.
class OutputDuckingResult {
 public:
  enum class Kind {
    ducked,
    alreadyQuiet,
    restored,
    preservedManualChange,
    snapshotOwnedByLiveProcess,
    failed,
    alreadyDucked,
    noSnapshot,
  };

  static OutputDuckingResult ducked(uint32_t deviceID, float original, float applied);
  static OutputDuckingResult alreadyQuiet(uint32_t deviceID, float volume);
  static OutputDuckingResult restored(uint32_t deviceID, float volume);
  static OutputDuckingResult preservedManualChange(uint32_t deviceID, float current);
  static OutputDuckingResult snapshotOwnedByLiveProcess(int32_t ownerPID);
  static OutputDuckingResult failed(std::string operation, std::string reason);
  static OutputDuckingResult alreadyDucked();
  static OutputDuckingResult noSnapshot();

  Kind kind() const { return kind_; }
  uint32_t deviceID() const { return deviceID_; }
  // original (ducked) or volume/current (the other device results).
  float volume() const { return volume_; }
  float appliedVolume() const { return applied_; }
  int32_t ownerPID() const { return ownerPID_; }
  const std::string& operation() const { return operation_; }
  const std::string& reason() const { return reason_; }

  // The one-line log text, e.g. "ducked device=73 original=0.500 applied=0.020".
  std::string diagnosticDescription() const;

  bool operator==(const OutputDuckingResult&) const = default;

 private:
  explicit OutputDuckingResult(Kind kind) : kind_(kind) {}
  Kind kind_;
  uint32_t deviceID_ = 0;
  float volume_ = 0;
  float applied_ = 0;
  int32_t ownerPID_ = 0;
  std::string operation_;
  std::string reason_;
};

// Failures of the volume control; the description is what the ducking
// result carries as its reason.
class OutputVolumeControlError : public std::runtime_error {
 public:
  static OutputVolumeControlError unavailable(const std::string& message);
  static OutputVolumeControlError osStatus(const std::string& operation, int32_t status);
  bool isUnavailable() const { return unavailable_; }

 private:
  OutputVolumeControlError(std::string description, bool unavailable)
      : std::runtime_error(std::move(description)), unavailable_(unavailable) {}
  bool unavailable_;
};

class OutputVolumeControlling {
 public:
  virtual ~OutputVolumeControlling() = default;
  // Each throws OutputVolumeControlError.
  virtual uint32_t defaultOutputDevice() = 0;
  virtual float volume(uint32_t device) = 0;
  virtual void setVolume(float value, uint32_t device) = 0;
  // Whether the hardware still lists the device at all (a device that is
  // listed but cannot be read still counts as listed).
  virtual bool isListed(uint32_t /*device*/) { return true; }
};

class OutputDuckingSnapshotStoring {
 public:
  virtual ~OutputDuckingSnapshotStoring() = default;
  virtual std::optional<OutputDuckingSnapshot> load() = 0;
  virtual void save(const OutputDuckingSnapshot& snapshot) = 0;
  virtual void clear() = 0;
};

class ProcessIdentityChecking {
 public:
  virtual ~ProcessIdentityChecking() = default;
  virtual std::optional<ProcessIdentity> identity(int32_t pid) = 0;
};

// The system's output volume (the simulated output in platform/output_volume.h).
class CoreAudioOutputVolumeController final : public OutputVolumeControlling {
 public:
  // `output` is the desktop's, which must outlive this controller.
  explicit CoreAudioOutputVolumeController(platform::audio::OutputVolume& output) : output_(output) {}
  uint32_t defaultOutputDevice() override;
  float volume(uint32_t device) override;
  // Clamps to 0...1.
  void setVolume(float value, uint32_t device) override;
  bool isListed(uint32_t device) override;

 private:
  platform::audio::OutputVolume& output_;
};

// Process start times from the kernel's process table.
class DarwinProcessIdentityChecker final : public ProcessIdentityChecking {
 public:
  std::optional<ProcessIdentity> identity(int32_t pid) override;
};

// The snapshot in the settings suite "com.rirerezudu-app.Rirerezudu.OutputVolumeRecovery"
// under "OutputDuckingSnapshot.v1" (the JSON's bytes as a data value), with an
// optional legacy store (the standard settings) that is read and cleared but
// never written. Loading ignores data that does not decode.
class UserDefaultsOutputDuckingStore final : public OutputDuckingSnapshotStoring {
 public:
  static constexpr const char* kSuiteName = "com.rirerezudu-app.Rirerezudu.OutputVolumeRecovery";
  static constexpr const char* kSnapshotKey = "OutputDuckingSnapshot.v1";

  // The product's store: the suite, and the standard settings as legacy store
  // unless this is a task-test run.
  static std::shared_ptr<UserDefaultsOutputDuckingStore> makeDefault();

  UserDefaultsOutputDuckingStore(platform::UserDefaults& defaults,
                                 platform::UserDefaults* legacyDefaults);

  std::optional<OutputDuckingSnapshot> load() override;
  void save(const OutputDuckingSnapshot& snapshot) override;
  void clear() override;

  platform::UserDefaults& defaults() const { return defaults_; }
  platform::UserDefaults* legacyDefaults() const { return legacyDefaults_; }

 private:
  platform::UserDefaults& defaults_;
  platform::UserDefaults* legacyDefaults_;
};

class SystemOutputDucker {
 public:
  static constexpr float kDuckedVolume = 0.02f;
  static constexpr float kRestoreTolerance = 0.005f;

  SystemOutputDucker(std::shared_ptr<OutputVolumeControlling> controller,
                     std::shared_ptr<OutputDuckingSnapshotStoring> store, int32_t ownerPID,
                     std::shared_ptr<ProcessIdentityChecking> processIdentity);

  // Lowers the default output to 0.02 for a new listening phase. A stored
  // snapshot whose device the hardware no longer lists can never be
  // restored: it is logged (device, original volume) and replaced rather
  // than blocking every later lowering.
  OutputDuckingResult begin();
  // Undoes this object's lowering, or one left behind by a process that is gone.
  OutputDuckingResult restore();
  // At start-up: undoes a lowering left behind by an earlier process.
  OutputDuckingResult restoreAtLaunch();

  // Undoes one snapshot (noSnapshot for none).
  OutputDuckingResult restore(const std::optional<OutputDuckingSnapshot>& snapshot);
  // The owner's process id when that very process still runs, else none.
  std::optional<int32_t> liveOwner(const OutputDuckingSnapshot& snapshot);

  const std::optional<OutputDuckingSnapshot>& activeSnapshot() const { return activeSnapshot_; }
  const std::shared_ptr<OutputDuckingSnapshotStoring>& store() const { return store_; }
  int32_t ownerPID() const { return ownerPID_; }

 private:
  std::shared_ptr<OutputVolumeControlling> controller_;
  std::shared_ptr<OutputDuckingSnapshotStoring> store_;
  int32_t ownerPID_;
  std::shared_ptr<ProcessIdentityChecking> processIdentity_;
  std::optional<ProcessIdentity> ownerIdentity_;
  std::optional<OutputDuckingSnapshot> activeSnapshot_;
};

}  // namespace rz
