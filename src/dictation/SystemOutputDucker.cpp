/*
 * Lowers the default output device's volume and later puts it back, even when the process that
 * lowered it ended in between. Beginning a lowering stores a snapshot of the device, its volume
 * before and after, and the owning process; that record is written before the volume is touched.
 * Restoring works from the snapshot in memory, or from the stored one when a former process left
 * it. A stored snapshot is left alone while its owner still runs, and the old volume returns only
 * if the current one still matches what the lowering applied.
 */
#include "dictation/SystemOutputDucker.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/output_volume.h"
#include "platform/process.h"
#include "platform/settings_store.h"

namespace rz {

namespace {

using nlohmann::json;

// A float written the way the snapshot's readers expect it: the shortest
// decimal that reads back as the same single-precision value (0.02, not
// 0.019999999552965164).
json floatValue(float value) {
  // Ample for the shortest text of a float, so the conversion's error code is not looked at.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // The conversion writes no terminating zero, hence the string cut at its end pointer. Parsing as
  // double lets the JSON writer print the same short digits. A NaN would be dumped as null, which
  // decoding then refuses.
  return json(std::strtod(std::string(buffer, result.ptr).c_str(), nullptr));
}

// Three fixed decimals for log text; stored volumes go through floatValue, which loses nothing.
std::string volumeText(float value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", static_cast<double>(value));
  return buffer;
}

// Refuses a value instead of narrowing it: a missing key, a string, 5.0 or a number outside T
// gives nullopt. For int32_t, 2147483648 is refused rather than wrapping to a negative pid.
template <typename T>
std::optional<T> integerField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Non-negative numbers parse as unsigned, and one above the int64_t maximum would wrap if read
  // as signed, so they are compared unsigned.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
    return static_cast<T>(value);
  }
  const auto value = it->get<int64_t>();
  // The sign is tested before the cast to unsigned, since -1 would turn into a huge number and be
  // refused even where T is signed. For an unsigned T the minimum is 0, so -1 stops at the first
  // test.
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      (value > 0 && static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
    return std::nullopt;
  return static_cast<T>(value);
}

// Whole numbers are accepted too, so a volume stored as 1 reads as 1.0.
std::optional<float> floatField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // Checked before the cast, because converting a double beyond float's range is undefined.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) return std::nullopt;
  return static_cast<float>(value);
}

// Lets decode treat a missing key and an explicit null alike, while a value of the wrong type
// still fails the decoding.
bool presentAndNotNull(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

// ---- OutputDuckingSnapshot

std::string OutputDuckingSnapshot::encode() const {
  json object = json::object();
  object["deviceID"] = deviceID;
  object["originalVolume"] = floatValue(originalVolume);
  object["appliedVolume"] = floatValue(appliedVolume);
  // The owner fields are left out when unset; such a snapshot decodes again but counts as having
  // no live owner.
  if (ownerPID) object["ownerPID"] = *ownerPID;
  if (ownerProcessIdentity) {
    object["ownerProcessIdentity"] = {
        {"processIdentifier", ownerProcessIdentity->processIdentifier},
        {"startTimeSeconds", ownerProcessIdentity->startTimeSeconds},
        {"startTimeMicroseconds", ownerProcessIdentity->startTimeMicroseconds},
    };
  }
  return object.dump();
}

std::optional<OutputDuckingSnapshot> OutputDuckingSnapshot::decode(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  const json object = json::parse(text, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  OutputDuckingSnapshot snapshot;
  const auto device = integerField<uint32_t>(object, "deviceID");
  const auto original = floatField(object, "originalVolume");
  const auto applied = floatField(object, "appliedVolume");
  if (!device || !original || !applied) return std::nullopt;
  snapshot.deviceID = *device;
  snapshot.originalVolume = *original;
  snapshot.appliedVolume = *applied;
  // A malformed owner rejects the whole snapshot. Dropping just the field would make the snapshot
  // look ownerless, and liveOwner would then let another process undo a lowering still in use.
  if (presentAndNotNull(object, "ownerPID")) {
    const auto pid = integerField<int32_t>(object, "ownerPID");
    if (!pid) return std::nullopt;
    snapshot.ownerPID = *pid;
  }
  if (presentAndNotNull(object, "ownerProcessIdentity")) {
    const json& identity = object.at("ownerProcessIdentity");
    if (!identity.is_object()) return std::nullopt;
    const auto pid = integerField<int32_t>(identity, "processIdentifier");
    const auto seconds = integerField<uint64_t>(identity, "startTimeSeconds");
    const auto micros = integerField<uint64_t>(identity, "startTimeMicroseconds");
    if (!pid || !seconds || !micros) return std::nullopt;
    snapshot.ownerProcessIdentity = ProcessIdentity{*pid, *seconds, *micros};
  }
  return snapshot;
}

// ---- OutputDuckingResult

OutputDuckingResult OutputDuckingResult::ducked(uint32_t deviceID, float original, float applied) {
  // What volume_ means depends on the kind: here the volume before the lowering, for a preserved
  // manual change the one just read, for a restore the one put back.
  OutputDuckingResult r(Kind::ducked);
  r.deviceID_ = deviceID;
  r.volume_ = original;
  r.applied_ = applied;
  return r;
}

OutputDuckingResult OutputDuckingResult::alreadyQuiet(uint32_t deviceID, float volume) {
  OutputDuckingResult r(Kind::alreadyQuiet);
  r.deviceID_ = deviceID;
  r.volume_ = volume;
  return r;
}

OutputDuckingResult OutputDuckingResult::restored(uint32_t deviceID, float volume) {
  OutputDuckingResult r(Kind::restored);
  r.deviceID_ = deviceID;
  r.volume_ = volume;
  return r;
}

OutputDuckingResult OutputDuckingResult::preservedManualChange(uint32_t deviceID, float current) {
  OutputDuckingResult r(Kind::preservedManualChange);
  r.deviceID_ = deviceID;
  r.volume_ = current;
  return r;
}

OutputDuckingResult OutputDuckingResult::snapshotOwnedByLiveProcess(int32_t ownerPID) {
  OutputDuckingResult r(Kind::snapshotOwnedByLiveProcess);
  r.ownerPID_ = ownerPID;
  return r;
}

OutputDuckingResult OutputDuckingResult::failed(std::string operation, std::string reason) {
  OutputDuckingResult r(Kind::failed);
  r.operation_ = std::move(operation);
  r.reason_ = std::move(reason);
  return r;
}

OutputDuckingResult OutputDuckingResult::alreadyDucked() { return OutputDuckingResult(Kind::alreadyDucked); }
OutputDuckingResult OutputDuckingResult::noSnapshot() { return OutputDuckingResult(Kind::noSnapshot); }

// Prints just the fields the kind's factory filled in, for example "ducked device=73
// original=0.500 applied=0.020".
std::string OutputDuckingResult::diagnosticDescription() const {
  const std::string device = std::to_string(deviceID_);
  switch (kind_) {
    case Kind::ducked:
      return "ducked device=" + device + " original=" + volumeText(volume_) +
             " applied=" + volumeText(applied_);
    case Kind::alreadyQuiet:
      return "unchanged_already_quiet device=" + device + " volume=" + volumeText(volume_);
    case Kind::restored: return "restored device=" + device + " volume=" + volumeText(volume_);
    case Kind::preservedManualChange:
      return "manual_change_preserved device=" + device + " current=" + volumeText(volume_);
    case Kind::snapshotOwnedByLiveProcess: return "live_owner_preserved pid=" + std::to_string(ownerPID_);
    case Kind::failed: return "failed operation=" + operation_ + " reason=" + reason_;
    case Kind::alreadyDucked: return "already_ducked";
    case Kind::noSnapshot: return "no_snapshot";
  }
  // Reached only by a kind the switch does not list.
  return "no_snapshot";
}

// ---- OutputVolumeControlError

OutputVolumeControlError OutputVolumeControlError::unavailable(const std::string& message) {
  // The flag is true here and false for osStatus, which keeps a missing volume control apart from
  // a system call that failed.
  return OutputVolumeControlError(message, true);
}

OutputVolumeControlError OutputVolumeControlError::osStatus(const std::string& operation, int32_t status) {
  return OutputVolumeControlError(operation + " failed with OSStatus " + std::to_string(status), false);
}

// ---- CoreAudioOutputVolumeController

uint32_t CoreAudioOutputVolumeController::defaultOutputDevice() {
  const auto answer = output_.defaultOutputDevice();
  if (answer.status != platform::audio::kNoError)
    throw OutputVolumeControlError::osStatus("read default output device", answer.status);
  // The call can succeed and still name no device. That is thrown as an error as well, with status
  // 0 in its message, so callers never get the unknown id.
  if (answer.value == platform::audio::kAudioObjectUnknown)
    throw OutputVolumeControlError::osStatus("read default output device", 0);
  return answer.value;
}

float CoreAudioOutputVolumeController::volume(uint32_t device) {
  auto& output = output_;
  // Asked first, so that a device without such a control is reported as unavailable and not as a
  // failed read.
  if (!output.hasVolumeProperty(device))
    throw OutputVolumeControlError::unavailable("default output device has no software main-volume control");
  const auto answer = output.volume(device);
  if (answer.status != platform::audio::kNoError)
    throw OutputVolumeControlError::osStatus("read output volume", answer.status);
  return answer.value;
}

void CoreAudioOutputVolumeController::setVolume(float value, uint32_t device) {
  auto& output = output_;
  // A failed query and a plain "no" are both reported as unavailable. Past this point the value is
  // clamped to 0 to 1, so 1.4 is written as 1 and -0.2 as 0.
  const auto settable = output.isVolumeSettable(device);
  if (settable.status != platform::audio::kNoError || !settable.value)
    throw OutputVolumeControlError::unavailable("default output device volume is not software-settable");
  // NaN compares false both ways and stays NaN; treat it as silence.
  const float clamped = !(value > 0) ? 0.0f : (value > 1 ? 1.0f : value);
  const auto status = output.setVolume(device, clamped);
  if (status != platform::audio::kNoError) throw OutputVolumeControlError::osStatus("set output volume", status);
}

bool CoreAudioOutputVolumeController::isListed(uint32_t device) {
  // Presence is inferred from a current volume being known for the device; begin() relies on this
  // before it tries to restore a stored snapshot.
  return output_.currentVolume(device).has_value();
}

// ---- DarwinProcessIdentityChecker

std::optional<ProcessIdentity> DarwinProcessIdentityChecker::identity(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const auto start = platform::process::startTime(pid);
  if (!start) return std::nullopt;
  // The system reuses pids, so the start time is kept with the pid to tell one process from a
  // later one with the same number.
  return ProcessIdentity{pid, start->seconds, start->microseconds};
}

// ---- UserDefaultsOutputDuckingStore

std::shared_ptr<UserDefaultsOutputDuckingStore> UserDefaultsOutputDuckingStore::makeDefault() {
  // With a test directory set there is no legacy store, so a test run neither reads nor clears the
  // standard defaults.
  platform::UserDefaults* legacy =
      TaskTestRuntime::directory() ? nullptr : &platform::UserDefaults::standard();
  auto& suite = platform::UserDefaults::suite(kSuiteName);
  // The snapshot is read back by the next process after this one crashed or
  // was killed, which the written file survives without a flush; a power
  // loss ends the lowering's owner and its volume change alike.
  suite.setWritesOutliveProcessOnly();
  return std::make_shared<UserDefaultsOutputDuckingStore>(suite, legacy);
}

UserDefaultsOutputDuckingStore::UserDefaultsOutputDuckingStore(platform::UserDefaults& defaults,
                                                               platform::UserDefaults* legacyDefaults)
    : defaults_(defaults), legacyDefaults_(legacyDefaults) {}

std::optional<OutputDuckingSnapshot> UserDefaultsOutputDuckingStore::load() {
  platform::UserDefaults* source = &defaults_;
  auto value = defaults_.object(kSnapshotKey);
  // The legacy store is asked only when the suite holds nothing. A suite value that cannot be
  // decoded does not fall back to it.
  if (!value && legacyDefaults_) {
    source = legacyDefaults_;
    value = legacyDefaults_->object(kSnapshotKey);
  }
  if (!value) return std::nullopt;
  std::optional<OutputDuckingSnapshot> snapshot;
  // A value of another type than data leaves the snapshot empty and takes the same warning path as
  // undecodable bytes.
  if (const auto* bytes = std::get_if<platform::PlistData>(&value->storage()))
    snapshot = OutputDuckingSnapshot::decode(std::string(bytes->begin(), bytes->end()));
  if (!snapshot) {
    // Reads as no snapshot; the stored value is left for whoever can tell
    // what it was (the next lowering replaces it). Told in words the event
    // history holds; the key and store follow for the local log.
    Diagnostics::shared().record(
        std::string("[AudioDucking] action=load outcome=failed reason=invalidInput key=") + kSnapshotKey +
            " store=" + (source == &defaults_ ? "suite" : "legacy"),
        DiagnosticLevel::warning);
  }
  return snapshot;
}

void UserDefaultsOutputDuckingStore::save(const OutputDuckingSnapshot& snapshot) {
  const std::string text = snapshot.encode();
  // Written to the suite alone, which load() reads first, so a legacy value is hidden from here
  // on.
  defaults_.set(kSnapshotKey, platform::PlistValue(platform::PlistData(text.begin(), text.end())));
}

void UserDefaultsOutputDuckingStore::clear() {
  defaults_.remove(kSnapshotKey);
  // Without this, the next load() would fall through to the old legacy snapshot and a finished
  // restore could be repeated.
  if (legacyDefaults_) legacyDefaults_->remove(kSnapshotKey);
}

// ---- SystemOutputDucker

SystemOutputDucker::SystemOutputDucker(std::shared_ptr<OutputVolumeControlling> controller,
                                       std::shared_ptr<OutputDuckingSnapshotStoring> store,
                                       int32_t ownerPID,
                                       std::shared_ptr<ProcessIdentityChecking> processIdentity)
    : controller_(std::move(controller)),
      store_(std::move(store)),
      ownerPID_(ownerPID),
      processIdentity_(std::move(processIdentity)) {}

// Gives the owner's pid only while that very process runs. If pid 412 was stored with start second
// 1000 and the 412 running now started at 2000, the pid was reused and the snapshot is free to
// restore. A snapshot lacking either owner field is free too.
std::optional<int32_t> SystemOutputDucker::liveOwner(const OutputDuckingSnapshot& snapshot) {
  if (!snapshot.ownerPID || !snapshot.ownerProcessIdentity) return std::nullopt;
  const auto current = processIdentity_->identity(*snapshot.ownerPID);
  if (!current) return std::nullopt;
  const ProcessIdentity& stored = *snapshot.ownerProcessIdentity;
  // The pid is stored twice, and a snapshot whose two copies disagree proves no owner.
  if (*snapshot.ownerPID != stored.processIdentifier) return std::nullopt;
  if (current->startTimeSeconds != stored.startTimeSeconds ||
      current->startTimeMicroseconds != stored.startTimeMicroseconds)
    return std::nullopt;
  return *snapshot.ownerPID;
}

// The shared last step of begin(), restore() and restoreAtLaunch(), which check ownership before
// calling it. A failure leaves the snapshot in memory and in the store, so a later call can try
// again.
OutputDuckingResult SystemOutputDucker::restore(const std::optional<OutputDuckingSnapshot>& snapshot) {
  if (!snapshot) return OutputDuckingResult::noSnapshot();
  float current = 0;
  try {
    // Reads the device that was lowered, which need not be the default output any more.
    current = controller_->volume(snapshot->deviceID);
  } catch (const std::exception& error) {
    return OutputDuckingResult::failed("restore", error.what());
  }
  // Still at the applied volume means nobody moved it: applied 0.02 and read 0.02 differ by 0, so
  // an original 0.5 is written back. A larger difference, or a NaN reading, counts as a manual
  // change and is kept.
  if (std::fabs(current - snapshot->appliedVolume) <= kRestoreTolerance) {
    try {
      controller_->setVolume(snapshot->originalVolume, snapshot->deviceID);
    } catch (const std::exception& error) {
      return OutputDuckingResult::failed("restore", error.what());
    }
    activeSnapshot_.reset();
    // Cleared only after the volume is back. Were the process to end in between, the stored
    // snapshot would still be there for the next launch to settle.
    store_->clear();
    return OutputDuckingResult::restored(snapshot->deviceID, snapshot->originalVolume);
  }
  // The user's volume stands, and the snapshot must go, or a later restore could overwrite that
  // choice.
  activeSnapshot_.reset();
  store_->clear();
  return OutputDuckingResult::preservedManualChange(snapshot->deviceID, current);
}

OutputDuckingResult SystemOutputDucker::begin() {
  // A second lowering would record the already lowered volume as the original and lose the real
  // one.
  if (activeSnapshot_) return OutputDuckingResult::alreadyDucked();
  // A snapshot left by an earlier process is settled first, because the save further down replaces
  // it and with it the only record of that original volume.
  if (auto stored = store_->load()) {
    if (const auto owner = liveOwner(*stored)) return OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
    if (!controller_->isListed(stored->deviceID)) {
      // Unplugged since it was lowered: its volume is gone with it, and a
      // later device with the same id must not be "restored".
      Diagnostics::shared().record("[AudioDucking] action=discarded reason=retired_device device=" +
                                       std::to_string(stored->deviceID) +
                                       " originalVolume=" + volumeText(stored->originalVolume),
                                   DiagnosticLevel::warning);
      store_->clear();
    } else {
      auto leftOver = restore(stored);
      // Only a failure stops here, with the old snapshot kept; after a restore or a preserved
      // manual change the lowering goes on from the volume now set.
      if (leftOver.kind() == OutputDuckingResult::Kind::failed) return leftOver;
    }
  }
  // The owner is this process, whose start time never changes: read from the
  // process table once, not at every dictation's start. A failed read is
  // not kept, so a later lowering tries again.
  if (!ownerIdentity_) ownerIdentity_ = processIdentity_->identity(ownerPID_);
  const auto& identity = ownerIdentity_;
  // Refused before the volume is touched: without an identity, liveOwner could not recognise this
  // process, and another one might restore the volume in the middle of the lowering.
  if (!identity)
    return OutputDuckingResult::failed(
        "duck", "could not establish a stable process identity for output-volume recovery");
  uint32_t device = 0;
  float original = 0;
  try {
    device = controller_->defaultOutputDevice();
    original = controller_->volume(device);
  } catch (const std::exception& error) {
    return OutputDuckingResult::failed("duck", error.what());
  }
  // Not a number, or an infinity no snapshot could hold, is left alone.
  if (!(original > kDuckedVolume) || !std::isfinite(original))
    return OutputDuckingResult::alreadyQuiet(device, original);
  OutputDuckingSnapshot snapshot{device, original, kDuckedVolume, ownerPID_, *identity};
  // Saved before the volume changes, with the target as applied volume. If the process ends right
  // after this, the next one finds a volume that does not match and drops the snapshot; in the
  // reverse order the original would be lost.
  store_->save(snapshot);
  try {
    controller_->setVolume(kDuckedVolume, device);
  } catch (const std::exception& error) {
    // The lowering counts as not done, so nothing may be left for a later launch to restore.
    store_->clear();
    return OutputDuckingResult::failed("duck", error.what());
  }
  float applied = kDuckedVolume;
  try {
    // A device may round to its own steps. If 0.02 was asked for and 0.03 is read back, restore()
    // has to compare with 0.03 to recognise the lowering as untouched.
    applied = controller_->volume(device);
  } catch (const std::exception&) {
    // The lowering took; the target stands in for the value read back.
  }
  // A read-back that is not a finite number is never stored: JSON cannot
  // hold it, and the snapshot would then read as none.
  if (!std::isfinite(applied)) applied = kDuckedVolume;
  snapshot.appliedVolume = applied;
  // Replaces the first save, so a later process compares with the volume read back as well.
  store_->save(snapshot);
  activeSnapshot_ = snapshot;
  return OutputDuckingResult::ducked(device, original, applied);
}

OutputDuckingResult SystemOutputDucker::restore() {
  // No owner check here, since the live owner would be this process itself. The explicit copy
  // matters: restore takes a reference and resets activeSnapshot_ before it reads the device and
  // volume for its result.
  if (activeSnapshot_) return restore(std::optional<OutputDuckingSnapshot>(activeSnapshot_));
  const auto stored = store_->load();
  if (!stored) return OutputDuckingResult::noSnapshot();
  if (const auto owner = liveOwner(*stored)) return OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
  return restore(stored);
}

OutputDuckingResult SystemOutputDucker::restoreAtLaunch() {
  // A lowering this object has already begun is in use, so the launch-time recovery must not undo
  // it; restore() is the call that ends it.
  if (activeSnapshot_) return OutputDuckingResult::noSnapshot();
  const auto stored = store_->load();
  if (!stored) return OutputDuckingResult::noSnapshot();
  if (const auto owner = liveOwner(*stored)) return OutputDuckingResult::snapshotOwnedByLiveProcess(*owner);
  return restore(stored);
}

}  // namespace rz
