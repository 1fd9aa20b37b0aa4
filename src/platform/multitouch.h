#pragma once
// Pointing hardware of the simulated desktop, as the gestures read it:
//   - the device registry (the I/O Registry stand-in): entries with an id,
//     the classes they conform to, a parent and typed properties, every call
//     failable; multitouch services and the sender field of mouse events
//     point into it;
//   - the private multitouch framework: a library that may be missing or lack
//     entry points, a failable device list, per-device start statuses, hot
//     plug, and a framework thread that calls the registered C callback with
//     each device's frames in order;
//   - the window server's information list (dictionaries whose keys may be
//     missing or of another type).
//
// Journal (`SimulatedMultitouch::journal`): "register <service>",
// "start <service> status=<n>", "unregister <service>", "stop <service>";
// calls with a device the framework does not know name it "unknown".
//
// Thread safety: every member may be called from any thread. The framework
// thread calls the contact-frame callback with no lock of this file held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/views.h"

namespace rz::platform {

class WindowServer;

// A property list value as the registry and the window server hand it out.
// Booleans are numbers (0 or 1), as the target platform bridges them.
struct PropertyValue {
  enum class Kind { number, text, array, dictionary };
  Kind kind = Kind::number;
  double number = 0;
  std::string text;
  std::vector<PropertyValue> array;
  std::map<std::string, PropertyValue> dictionary;

  static PropertyValue of(double number);
  static PropertyValue of(std::string text);
  static PropertyValue of(const char* text) { return of(std::string(text)); }
  static PropertyValue list(std::vector<PropertyValue> items);
  static PropertyValue dict(std::map<std::string, PropertyValue> entries);

  const PropertyValue* find(const std::string& key) const;  // dictionaries only
  std::optional<double> numberAt(const std::string& key) const;
  std::optional<std::string> textAt(const std::string& key) const;
};
using PropertyDictionary = std::map<std::string, PropertyValue>;

// ---- Device registry.

using RegistryEntry = uint32_t;  // 0: none

class DeviceRegistry {
 public:
  virtual ~DeviceRegistry() = default;
  // IORegistryEntryGetRegistryEntryID; none when the call fails.
  virtual std::optional<uint64_t> entryID(RegistryEntry entry) const = 0;
  // IORegistryEntryCreateCFProperties; none when the call fails. The value
  // need not be a dictionary.
  virtual std::optional<PropertyValue> properties(RegistryEntry entry) const = 0;
  // IORegistryEntryIDMatching + IOServiceGetMatchingService; 0 for none.
  virtual RegistryEntry matchingService(uint64_t entryID) const = 0;
  virtual bool conformsTo(RegistryEntry entry, const std::string& className) const = 0;
  // IORegistryEntryGetParentEntry in the service plane; 0 on failure or at
  // the root.
  virtual RegistryEntry parent(RegistryEntry entry) const = 0;
};

class SimulatedDeviceRegistry final : public DeviceRegistry {
 public:
  struct Entry {
    uint64_t id = 0;
    std::set<std::string> classes;
    RegistryEntry parent = 0;
    PropertyValue properties = PropertyValue::dict({});
    bool entryIDFails = false;
    bool propertiesFail = false;
    bool parentFails = false;
  };
  // Returns the entry's handle (never 0).
  RegistryEntry add(Entry entry);
  void update(RegistryEntry handle, const std::function<void(Entry&)>& change);
  void setMatchingFails(bool fails);
  // Runs at every look-up of an entry by id, on the looking thread with no
  // lock held, before the look-up answers (none: no observer).
  void setLookupObserver(std::function<void(uint64_t entryID)> observer);

  std::optional<uint64_t> entryID(RegistryEntry entry) const override;
  std::optional<PropertyValue> properties(RegistryEntry entry) const override;
  RegistryEntry matchingService(uint64_t entryID) const override;
  bool conformsTo(RegistryEntry entry, const std::string& className) const override;
  RegistryEntry parent(RegistryEntry entry) const override;

 private:
  mutable std::mutex lock_;
  std::map<RegistryEntry, Entry> entries_;
  RegistryEntry next_ = 0x1000;
  bool matchingFails_ = false;
  std::shared_ptr<std::function<void(uint64_t)>> lookupObserver_;
};

// ---- Multitouch framework.

using MultitouchDevice = void*;
using ContactFrameCallback = int32_t (*)(MultitouchDevice device, const void* touches, int32_t count,
                                         double timestamp, int32_t frame);

// The device list MTDeviceCreateList returns; holding it keeps its device
// references valid.
struct MultitouchDeviceList {
  std::vector<MultitouchDevice> devices;
  std::vector<std::shared_ptr<void>> keepAlive;
};

// The library's entry points; an empty one stands for a missing symbol.
struct MultitouchLibrary {
  std::function<std::shared_ptr<MultitouchDeviceList>()> createList;
  std::function<uint32_t(MultitouchDevice)> getService;
  std::function<int32_t(MultitouchDevice, int32_t)> startDevice;
  std::function<int32_t(MultitouchDevice)> stopDevice;
  std::function<void(MultitouchDevice, ContactFrameCallback)> registerCallback;
  std::function<void(MultitouchDevice, ContactFrameCallback)> unregisterCallback;
};

class MultitouchFramework {
 public:
  virtual ~MultitouchFramework() = default;
  // dlopen of the framework; none when it cannot be loaded. The library
  // stays usable while the returned pointer is held.
  virtual std::shared_ptr<const MultitouchLibrary> open() = 0;
};

// One 96-byte touch record, built for scripts.
struct TouchRecord {
  int32_t pathIdentifier = 1;
  int32_t state = 4;
  float x = 0.5f;
  float y = 0.5f;
};
inline constexpr std::size_t kTouchRecordSize = 96;
// Records with noise in every byte the pipeline does not read.
std::vector<uint8_t> encodeTouchRecords(const std::vector<TouchRecord>& records, uint32_t noiseSeed = 0x5eed);

class SimulatedMultitouch final : public MultitouchFramework {
 public:
  struct Device {
    uint32_t service = 0;       // a registry entry (0: the device has none)
    std::deque<int32_t> startStatuses;  // one per start attempt; 0 once exhausted
  };
  // One frame as the framework hands it to the callback.
  struct Frame {
    std::vector<uint8_t> bytes;  // the records
    int32_t count = 0;
    double timestamp = 0;
    bool nullRecords = false;    // a null record pointer whatever `bytes` holds
  };
  using DeviceId = uint64_t;

  SimulatedMultitouch();
  ~SimulatedMultitouch() override;

  std::shared_ptr<const MultitouchLibrary> open() override;

  // ---- Scripting.
  void setAvailable(bool available);
  // Entry points missing from the library, by their symbol name
  // ("MTDeviceStart", ...).
  void removeEntryPoint(const std::string& symbol);
  // Hot plug: the device appears in later lists / leaves them.
  DeviceId plug(Device device);
  void unplug(DeviceId device);
  // A list entry that is a null reference.
  void addNullListEntry();
  void setListFails(bool fails);
  void queueStartStatus(DeviceId device, int32_t status);
  // The reference a list hands out for the device (valid while listed).
  MultitouchDevice reference(DeviceId device) const;

  // Queues frames for the framework thread, which calls the device's
  // registered callback with each in order (nothing when none is
  // registered). `device` may be any reference, null or retired. A frame
  // with records but fewer than its count is refused (invalid_argument):
  // the framework never hands over a short record buffer. Records left
  // empty stand for a null record pointer.
  void deliver(MultitouchDevice device, std::vector<Frame> frames);
  void deliver(DeviceId device, std::vector<Frame> frames) { deliver(reference(device), std::move(frames)); }
  // Calls `callback` for a reference no longer registered, as a framework
  // still running a frame for it would.
  void deliverWithCallback(MultitouchDevice device, ContactFrameCallback callback, std::vector<Frame> frames);
  // Waits until the framework thread has delivered everything queued.
  void waitIdle();
  bool onFrameworkThread() const;

  // A tap script: each step is a frame of touching fingers at a time, or an
  // empty frame (lift: the last fingers reported in state 6 instead).
  struct Finger {
    int32_t path = 1;
    float x = 0.5f, y = 0.5f;
  };
  static Frame frame(double timestamp, const std::vector<Finger>& fingers);
  static Frame liftFrame(double timestamp, const std::vector<Finger>& lifted = {});
  static Frame raw(double timestamp, const std::vector<TouchRecord>& records);

  std::vector<std::string> journal() const;
  void clearJournal();
  std::size_t registeredCallbackCount() const;

 private:
  struct DeviceRecord;
  struct Job {
    MultitouchDevice device;
    std::optional<ContactFrameCallback> callback;
    std::vector<Frame> frames;
  };
  void run();
  // Starts the framework thread with the first frames queued: a process
  // that is never touched (most launches) never pays for the thread. Lock held.
  void startThread();
  void note(std::string line);
  DeviceRecord* find(MultitouchDevice device);  // lock held

  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool available_ = true;
  std::set<std::string> missing_;
  bool listFails_ = false;
  std::size_t nullEntries_ = 0;
  std::map<DeviceId, std::shared_ptr<DeviceRecord>> devices_;  // plugged
  std::vector<std::shared_ptr<DeviceRecord>> retired_;         // unplugged, kept for stray references
  DeviceId nextDevice_ = 1;
  std::vector<std::string> journal_;
  std::deque<Job> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // started by startThread, under lock_
  std::atomic<std::thread::id> frameworkThread_{};
};

// ---- Window information list (CGWindowListCopyWindowInfo).

class WindowInfoList {
 public:
  virtual ~WindowInfoList() = default;
  // On-screen windows front to back as dictionaries with "kCGWindowLayer",
  // "kCGWindowBounds" ({"X","Y","Width","Height"}), "kCGWindowOwnerPID",
  // "kCGWindowNumber", "kCGWindowAlpha"; none when the call fails.
  virtual std::optional<PropertyValue> copyWindowInfo(uint32_t options, uint32_t relativeToWindow) const = 0;
};

class SimulatedWindowInfoList final : public WindowInfoList {
 public:
  explicit SimulatedWindowInfoList(const WindowServer& windows) : windows_(windows) {}
  std::optional<PropertyValue> copyWindowInfo(uint32_t options, uint32_t relativeToWindow) const override;
  // Edits every list before it is handed out (remove or mistype keys,
  // replace the whole value); none restores the plain list.
  void setEditor(std::function<void(std::optional<PropertyValue>&)> editor);

 private:
  const WindowServer& windows_;
  mutable std::mutex lock_;
  std::function<void(std::optional<PropertyValue>&)> editor_;
};

}  // namespace rz::platform
