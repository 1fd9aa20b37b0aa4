/*
 * Simulates touch devices, the registry that describes them and the window information list, all
 * from scripted state held in memory. A script plugs in devices and queues frames; one worker
 * thread, started by the first delivery, takes the queued jobs in order and passes their frames to
 * the callback registered through the opened library, or to one named with the job. Device handles
 * are plain addresses of records that the simulator keeps alive even after unplugging. Each
 * simulator guards its state with its own lock, which the worker lets go of while a callback runs.
 */
#include "platform/multitouch.h"

#include <cstring>
#include <stdexcept>

#include "platform/windows.h"

namespace rz::platform {

// ---- Property values.

PropertyValue PropertyValue::of(double number) {
  PropertyValue v;
  v.kind = Kind::number;
  v.number = number;
  return v;
}

PropertyValue PropertyValue::of(std::string text) {
  PropertyValue v;
  v.kind = Kind::text;
  v.text = std::move(text);
  return v;
}

PropertyValue PropertyValue::list(std::vector<PropertyValue> items) {
  PropertyValue v;
  v.kind = Kind::array;
  v.array = std::move(items);
  return v;
}

PropertyValue PropertyValue::dict(std::map<std::string, PropertyValue> entries) {
  PropertyValue v;
  v.kind = Kind::dictionary;
  v.dictionary = std::move(entries);
  return v;
}

// The pointer leads into this value's own map, so it is good only while that entry exists. Null
// covers both a missing key and a value that is not a dictionary.
const PropertyValue* PropertyValue::find(const std::string& key) const {
  if (kind != Kind::dictionary) return nullptr;
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : &it->second;
}

std::optional<double> PropertyValue::numberAt(const std::string& key) const {
  const auto* v = find(key);
  // No conversion between kinds: a number stored as text reads as absent here, just as a missing
  // key does.
  if (!v || v->kind != Kind::number) return std::nullopt;
  return v->number;
}

std::optional<std::string> PropertyValue::textAt(const std::string& key) const {
  const auto* v = find(key);
  if (!v || v->kind != Kind::text) return std::nullopt;
  return v->text;
}

// ---- Registry.

RegistryEntry SimulatedDeviceRegistry::add(Entry entry) {
  std::lock_guard guard(lock_);
  const RegistryEntry handle = next_++;
  entries_.emplace(handle, std::move(entry));
  return handle;
}

void SimulatedDeviceRegistry::update(RegistryEntry handle, const std::function<void(Entry&)>& change) {
  std::lock_guard guard(lock_);
  auto it = entries_.find(handle);
  // The change runs with the lock held; an unknown handle is ignored and the change is not called.
  if (it != entries_.end()) change(it->second);
}

void SimulatedDeviceRegistry::setMatchingFails(bool fails) {
  std::lock_guard guard(lock_);
  matchingFails_ = fails;
}

std::optional<uint64_t> SimulatedDeviceRegistry::entryID(RegistryEntry entry) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(entry);
  if (it == entries_.end() || it->second.entryIDFails) return std::nullopt;
  return it->second.id;
}

std::optional<PropertyValue> SimulatedDeviceRegistry::properties(RegistryEntry entry) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(entry);
  if (it == entries_.end() || it->second.propertiesFail) return std::nullopt;
  return it->second.properties;
}

void SimulatedDeviceRegistry::setLookupObserver(std::function<void(uint64_t)> observer) {
  std::lock_guard guard(lock_);
  // Held by shared pointer so a lookup can take its own reference under the lock and call it
  // afterwards, even if it is replaced meanwhile. An empty function clears it.
  lookupObserver_ = observer ? std::make_shared<std::function<void(uint64_t)>>(std::move(observer)) : nullptr;
}

RegistryEntry SimulatedDeviceRegistry::matchingService(uint64_t entryID) const {
  std::shared_ptr<std::function<void(uint64_t)>> observer;
  {
    std::lock_guard guard(lock_);
    observer = lookupObserver_;
  }
  // Called without the lock and before the search, so an observer may add or update entries and
  // this same lookup sees the result. It is told of lookups that are scripted to fail as well.
  if (observer) (*observer)(entryID);
  std::lock_guard guard(lock_);
  if (matchingFails_) return 0;
  for (const auto& [handle, entry] : entries_) {
    if (entry.id == entryID) return handle;
  }
  return 0;
}

bool SimulatedDeviceRegistry::conformsTo(RegistryEntry entry, const std::string& className) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(entry);
  return it != entries_.end() && it->second.classes.count(className) > 0;
}

RegistryEntry SimulatedDeviceRegistry::parent(RegistryEntry entry) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(entry);
  // An unknown handle and a scripted failure both answer 0, the same value a failed match gives.
  if (it == entries_.end() || it->second.parentFails) return 0;
  return it->second.parent;
}

// ---- Touch records.

std::vector<uint8_t> encodeTouchRecords(const std::vector<TouchRecord>& records, uint32_t noiseSeed) {
  std::vector<uint8_t> bytes(records.size() * kTouchRecordSize);
  // Every byte is filled with repeatable noise first, and only the four known fields are written
  // over it, so a reader using a wrong offset gets garbage rather than a plausible zero. Seed 0
  // gives the same bytes as seed 1.
  uint32_t noise = noiseSeed ? noiseSeed : 1;
  for (auto& byte : bytes) {
    noise = noise * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    byte = static_cast<uint8_t>(noise >> 24);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    uint8_t* record = bytes.data() + i * kTouchRecordSize;
    // Fields are four bytes each in the machine's own byte order, at 16, 20, 32 and 36 from the
    // record's start. The x of the second record therefore begins at kTouchRecordSize + 32, and a
    // record must be at least 40 bytes long.
    std::memcpy(record + 16, &records[i].pathIdentifier, 4);
    std::memcpy(record + 20, &records[i].state, 4);
    std::memcpy(record + 32, &records[i].x, 4);
    std::memcpy(record + 36, &records[i].y, 4);
  }
  return bytes;
}

SimulatedMultitouch::Frame SimulatedMultitouch::raw(double timestamp, const std::vector<TouchRecord>& records) {
  Frame f;
  // The noise follows from the time alone: a frame at 1.5 gets seed 1507 on every run. The
  // timestamp must lie between 0 and about 4,294,967 for the conversion to be defined.
  f.bytes = encodeTouchRecords(records, static_cast<uint32_t>(timestamp * 1000) + 7);
  f.count = static_cast<int32_t>(records.size());
  f.timestamp = timestamp;
  return f;
}

SimulatedMultitouch::Frame SimulatedMultitouch::frame(double timestamp, const std::vector<Finger>& fingers) {
  std::vector<TouchRecord> records;
  for (const auto& finger : fingers) records.push_back({finger.path, 4, finger.x, finger.y});
  return raw(timestamp, records);
}

SimulatedMultitouch::Frame SimulatedMultitouch::liftFrame(double timestamp, const std::vector<Finger>& lifted) {
  std::vector<TouchRecord> records;
  // Lifted fingers differ from those built by `frame` only in the state, 6 instead of 4; path and
  // position are kept.
  for (const auto& finger : lifted) records.push_back({finger.path, 6, finger.x, finger.y});
  return raw(timestamp, records);
}

// ---- Multitouch framework.

struct SimulatedMultitouch::DeviceRecord {
  DeviceId id = 0;
  Device script;
  // None until a callback is registered, and again after it is unregistered. The record's own
  // address serves as the device handle, so a record must not be moved or copied to a new place
  // while handles are in use.
  std::optional<ContactFrameCallback> callback;
};

SimulatedMultitouch::SimulatedMultitouch() = default;

SimulatedMultitouch::~SimulatedMultitouch() {
  std::thread thread;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    // The thread is moved out under the lock but joined after it is released, since the worker
    // needs the lock to see `stopping_` and return. It finishes the job in hand; jobs still queued
    // are discarded.
    thread = std::move(thread_);
  }
  changed_.notify_all();
  if (thread.joinable()) thread.join();
}

void SimulatedMultitouch::startThread() {
  // Call with the lock held. Later deliveries find the thread joinable and leave it alone, and
  // none is started once destruction has begun.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] {
    // Stored before the first job is taken, so `onFrameworkThread` is already true inside the
    // first callback.
    frameworkThread_.store(std::this_thread::get_id(), std::memory_order_release);
    run();
  });
}

void SimulatedMultitouch::note(std::string line) { journal_.push_back(std::move(line)); }

SimulatedMultitouch::DeviceRecord* SimulatedMultitouch::find(MultitouchDevice device) {
  if (!device) return nullptr;
  for (auto& [id, record] : devices_) {
    // Handles are compared by address and not followed, so an unknown one is simply not found.
    // Retired records are searched too: a device can still be stopped or unregistered after it was
    // unplugged.
    if (record.get() == device) return record.get();
  }
  for (auto& record : retired_) {
    if (record.get() == device) return record.get();
  }
  return nullptr;
}

std::shared_ptr<const MultitouchLibrary> SimulatedMultitouch::open() {
  std::lock_guard guard(lock_);
  if (!available_) return nullptr;
  auto library = std::make_shared<MultitouchLibrary>();
  auto name = [](DeviceRecord* r) { return r ? std::to_string(r->script.service) : std::string("unknown"); };
  // An entry point is left unset if its symbol was removed before this call; removing it later
  // affects only libraries opened afterwards. The functions capture the simulator itself, so it
  // must outlive the library.
  if (!missing_.count("MTDeviceCreateList")) {
    library->createList = [this]() -> std::shared_ptr<MultitouchDeviceList> {
      std::lock_guard guard(lock_);
      if (listFails_) return nullptr;
      auto list = std::make_shared<MultitouchDeviceList>();
      // Null entries come first and have no partner in `keepAlive`: two of them and one device
      // give three devices but one kept record, so the two lists must not be matched by index.
      for (std::size_t i = 0; i < nullEntries_; ++i) list->devices.push_back(nullptr);
      for (auto& [id, record] : devices_) {
        list->devices.push_back(record.get());
        list->keepAlive.push_back(record);
      }
      return list;
    };
  }
  if (!missing_.count("MTDeviceGetService")) {
    library->getService = [this](MultitouchDevice device) -> uint32_t {
      std::lock_guard guard(lock_);
      auto* record = find(device);
      return record ? record->script.service : 0;
    };
  }
  if (!missing_.count("MTDeviceStart")) {
    library->startDevice = [this, name](MultitouchDevice device, int32_t) -> int32_t {
      std::lock_guard guard(lock_);
      auto* record = find(device);
      int32_t status = record ? 0 : -1;
      // Each start uses up one queued status. With only 7 queued, the first start answers 7 and
      // the next 0; an unknown device answers -1.
      if (record && !record->script.startStatuses.empty()) {
        status = record->script.startStatuses.front();
        record->script.startStatuses.pop_front();
      }
      note("start " + name(record) + " status=" + std::to_string(status));
      return status;
    };
  }
  if (!missing_.count("MTDeviceStop")) {
    library->stopDevice = [this, name](MultitouchDevice device) -> int32_t {
      std::lock_guard guard(lock_);
      // Only a journal line results: a registered callback goes on receiving delivered frames
      // until it is unregistered.
      note("stop " + name(find(device)));
      return 0;
    };
  }
  if (!missing_.count("MTRegisterContactFrameCallback")) {
    library->registerCallback = [this, name](MultitouchDevice device, ContactFrameCallback callback) {
      std::lock_guard guard(lock_);
      auto* record = find(device);
      // There is one slot per device, so a second registration replaces the first.
      if (record) record->callback = callback;
      note("register " + name(record));
    };
  }
  if (!missing_.count("MTUnregisterContactFrameCallback")) {
    library->unregisterCallback = [this, name](MultitouchDevice device, ContactFrameCallback) {
      // A frame already handed to the callback may still be running.
      std::lock_guard guard(lock_);
      auto* record = find(device);
      if (record) record->callback.reset();
      note("unregister " + name(record));
    };
  }
  return library;
}

void SimulatedMultitouch::setAvailable(bool available) {
  std::lock_guard guard(lock_);
  available_ = available;
}

void SimulatedMultitouch::removeEntryPoint(const std::string& symbol) {
  std::lock_guard guard(lock_);
  missing_.insert(symbol);
}

SimulatedMultitouch::DeviceId SimulatedMultitouch::plug(Device device) {
  std::lock_guard guard(lock_);
  auto record = std::make_shared<DeviceRecord>();
  record->id = nextDevice_++;
  record->script = std::move(device);
  devices_.emplace(record->id, record);
  return record->id;
}

void SimulatedMultitouch::unplug(DeviceId device) {
  std::lock_guard guard(lock_);
  auto it = devices_.find(device);
  if (it == devices_.end()) return;
  // Keeping the record means old handles stay valid and its address is not reused for a device
  // plugged in later. Its callback stays as well, so frames can still be delivered to an unplugged
  // device.
  retired_.push_back(it->second);
  devices_.erase(it);
}

void SimulatedMultitouch::addNullListEntry() {
  std::lock_guard guard(lock_);
  ++nullEntries_;
}

void SimulatedMultitouch::setListFails(bool fails) {
  std::lock_guard guard(lock_);
  listFails_ = fails;
}

void SimulatedMultitouch::queueStartStatus(DeviceId device, int32_t status) {
  std::lock_guard guard(lock_);
  auto it = devices_.find(device);
  if (it != devices_.end()) it->second->script.startStatuses.push_back(status);
}

MultitouchDevice SimulatedMultitouch::reference(DeviceId device) const {
  std::lock_guard guard(lock_);
  auto it = devices_.find(device);
  if (it != devices_.end()) return it->second.get();
  for (const auto& record : retired_) {
    if (record->id == device) return record.get();
  }
  return nullptr;
}

namespace {

// The framework hands over `count` whole records behind a non-null pointer
// and the pipeline reads that many; a script frame holding fewer would be
// read past its end.
void refuseShortFrames(const std::vector<SimulatedMultitouch::Frame>& frames) {
  for (const auto& f : frames) {
    // These frames promise no readable records: either the pointer handed over is null or the
    // count is not positive.
    if (f.nullRecords || f.bytes.empty() || f.count <= 0) continue;
    // The division counts whole records only: bytes for two and a half records count as two, so a
    // frame announcing three is refused.
    if (f.bytes.size() / kTouchRecordSize < static_cast<std::size_t>(f.count)) {
      throw std::invalid_argument("frame announces " + std::to_string(f.count) + " touch records but holds " +
                                  std::to_string(f.bytes.size()) + " bytes");
    }
  }
}

}  // namespace

void SimulatedMultitouch::deliver(MultitouchDevice device, std::vector<Frame> frames) {
  // Checked on the caller's thread before anything is queued, so one bad frame rejects the whole
  // batch.
  refuseShortFrames(frames);
  {
    std::lock_guard guard(lock_);
    jobs_.push_back(Job{device, std::nullopt, std::move(frames)});
    startThread();
  }
  // The worker and `waitIdle` wait on the same condition; waking just one could pick the wrong one
  // and leave the job unnoticed.
  changed_.notify_all();
}

void SimulatedMultitouch::deliverWithCallback(MultitouchDevice device, ContactFrameCallback callback,
                                              std::vector<Frame> frames) {
  refuseShortFrames(frames);
  {
    std::lock_guard guard(lock_);
    // A callback carried by the job is used as it is, without a look at the device, so it gets the
    // frames even if it was unregistered or the handle is unknown.
    jobs_.push_back(Job{device, callback, std::move(frames)});
    startThread();
  }
  changed_.notify_all();
}

void SimulatedMultitouch::waitIdle() {
  std::unique_lock guard(lock_);
  // An empty queue is not enough, because a job leaves it before its frames are delivered. Do not
  // call this from a callback: `busy_` stays set until that callback returns.
  changed_.wait(guard, [&] { return (jobs_.empty() && !busy_) || stopping_; });
}

bool SimulatedMultitouch::onFrameworkThread() const {
  return std::this_thread::get_id() == frameworkThread_.load(std::memory_order_acquire);
}

void SimulatedMultitouch::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    // Numbering restarts with each job and counts delivered frames only: if the first of three
    // frames finds no callback, the other two are numbered 1 and 2.
    int32_t frameNumber = 0;
    for (const auto& f : job.frames) {
      // The callback is looked up per frame: unregistering ends the calls.
      std::optional<ContactFrameCallback> callback = job.callback;
      if (!callback) {
        if (auto* record = find(job.device)) callback = record->callback;
      }
      if (!callback || !*callback) continue;
      // Released so the callback can use the library or queue more frames. The frame's bytes stay
      // valid because the job has already been moved out of the queue into this function.
      guard.unlock();
      const void* records = f.nullRecords ? nullptr : (f.bytes.empty() ? nullptr : f.bytes.data());
      (*callback)(job.device, records, f.count, f.timestamp, ++frameNumber);
      guard.lock();
    }
    busy_ = false;
    changed_.notify_all();
  }
}

std::vector<std::string> SimulatedMultitouch::journal() const {
  std::lock_guard guard(lock_);
  return journal_;
}

void SimulatedMultitouch::clearJournal() {
  std::lock_guard guard(lock_);
  journal_.clear();
}

std::size_t SimulatedMultitouch::registeredCallbackCount() const {
  std::lock_guard guard(lock_);
  std::size_t n = 0;
  // Unplugged devices are not counted, even if their callback was left registered.
  for (const auto& [id, record] : devices_) n += record->callback ? 1 : 0;
  return n;
}

// ---- Window information list.

std::optional<PropertyValue> SimulatedWindowInfoList::copyWindowInfo(uint32_t options, uint32_t) const {
  // Only the lowest bit of the options matters here; the second argument is ignored.
  const bool onScreenOnly = (options & 1u) != 0;
  std::vector<PropertyValue> list;
  for (const auto& window : windows_.windowList(onScreenOnly)) {
    list.push_back(PropertyValue::dict({
        {"kCGWindowLayer", PropertyValue::of(window.level)},
        {"kCGWindowBounds", PropertyValue::dict({{"X", PropertyValue::of(window.frame.origin.x)},
                                                 {"Y", PropertyValue::of(window.frame.origin.y)},
                                                 {"Width", PropertyValue::of(window.frame.size.width)},
                                                 {"Height", PropertyValue::of(window.frame.size.height)}})},
        {"kCGWindowOwnerPID", PropertyValue::of(window.ownerPid)},
        {"kCGWindowNumber", PropertyValue::of(window.number)},
        {"kCGWindowAlpha", PropertyValue::of(window.alpha)},
    }));
  }
  // No windows gives an empty array; an absent result can come only from the editor.
  std::optional<PropertyValue> result = PropertyValue::list(std::move(list));
  std::function<void(std::optional<PropertyValue>&)> editor;
  {
    std::lock_guard guard(lock_);
    editor = editor_;
  }
  // Runs last and without the lock, on a copy of the function, so it can alter or clear the
  // finished list and may itself install another editor for later calls.
  if (editor) editor(result);
  return result;
}

void SimulatedWindowInfoList::setEditor(std::function<void(std::optional<PropertyValue>&)> editor) {
  std::lock_guard guard(lock_);
  editor_ = std::move(editor);
}

}  // namespace rz::platform
