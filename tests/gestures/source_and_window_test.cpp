// Which device sent a press, from registry properties and parent walks; which
// window lies under a point, from scripted window tables.

#include <gtest/gtest.h>

#include <cmath>

#include "gestures/GestureTypes.h"
#include "gestures/MouseHoldSource.h"
#include "gestures/trackpad_fixture.h"

namespace rz {
namespace {

using testing::PV;
using testing::usagePairs;

// The number in a row's name is the rule that should decide it. Several rows also satisfy a later
// rule, so they would fail if the order changed: a touch pad usage wins although the mouse usage
// and USB would make the device a mouse.
TEST(MouseHoldSource, ClassifyAppliesTheFirstMatchingRule) {
  // In the HID usage tables, page 0x01 with usage 0x02 is a mouse. Page 0x0D holds the digitizers,
  // among them the pen, touch screen and touch pad used below.
  const auto mouseUsage = usagePairs({{0x01, 0x02}});
  struct Case {
    const char* name;
    platform::PropertyDictionary properties;
    MouseHoldSource expected;
  };
  // A value of the wrong type counts as missing. One entry that is no dictionary spoils the whole
  // list of usage pairs, even next to a valid mouse pair, and leaves the device unknown. A
  // "Built-In" given as text is ignored, so that device still counts as a mouse.
  const std::vector<Case> cases = {
      {"1 touch pad usage beats mouse usage and USB",
       {{"DeviceUsagePairs", usagePairs({{0x01, 0x02}, {0x0D, 0x05}})}, {"Transport", PV::of("USB")}},
       MouseHoldSource::trackpad},
      {"2 product contains trackpad in any case",
       {{"Product", PV::of("Magic TrackPad 2")}, {"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of("USB")}},
       MouseHoldSource::trackpad},
      {"3 product contains touchpad", {{"Product", PV::of("ELAN TOUCHPAD")}}, MouseHoldSource::trackpad},
      {"4 trackpad acceleration",
       {{"HIDPointerAccelerationType", PV::of("HIDTrackpadAcceleration")}},
       MouseHoldSource::trackpad},
      {"5 no mouse usage", {{"Transport", PV::of("USB")}}, MouseHoldSource::unknown},
      {"5 mistyped usage pairs",
       {{"DeviceUsagePairs", PV::of("0x01 0x02")}, {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"5 usage pairs not all dictionaries",
       {{"DeviceUsagePairs", PV::list({PV::dict({{"DeviceUsagePage", PV::of(1)}, {"DeviceUsage", PV::of(2)}}), PV::of(3)})},
        {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"5 usage as text", 
       {{"DeviceUsagePairs", PV::list({PV::dict({{"DeviceUsagePage", PV::of("1")}, {"DeviceUsage", PV::of(2)}})})},
        {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"6 touch screen",
       {{"DeviceUsagePairs", usagePairs({{0x01, 0x02}, {0x0D, 0x04}})}, {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"6 pen", {{"DeviceUsagePairs", usagePairs({{0x01, 0x02}, {0x0D, 0x02}})}, {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"7 built in", {{"DeviceUsagePairs", mouseUsage}, {"Built-In", PV::of(1)}, {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"7 built-in as text is ignored",
       {{"DeviceUsagePairs", mouseUsage}, {"Built-In", PV::of("yes")}, {"Transport", PV::of("USB")}},
       MouseHoldSource::mouse},
      {"8 virtual", {{"DeviceUsagePairs", mouseUsage}, {"VirtualHIDDevice", PV::of(1)}, {"Transport", PV::of("USB")}},
       MouseHoldSource::unknown},
      {"9 USB", {{"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of("USB")}}, MouseHoldSource::mouse},
      {"9 Bluetooth", {{"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of("Bluetooth")}}, MouseHoldSource::mouse},
      {"9 Bluetooth Low Energy",
       {{"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of("Bluetooth Low Energy")}},
       MouseHoldSource::mouse},
      {"10 lower-case transport", {{"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of("usb")}},
       MouseHoldSource::unknown},
      {"10 other transport", {{"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of("SPI")}}, MouseHoldSource::unknown},
      {"10 transport a number", {{"DeviceUsagePairs", mouseUsage}, {"Transport", PV::of(1)}}, MouseHoldSource::unknown},
      {"10 no transport", {{"DeviceUsagePairs", mouseUsage}}, MouseHoldSource::unknown},
  };
  for (const auto& c : cases) {
    // Compares the names and not the enum values, so that a failure prints readable words.
    EXPECT_EQ(rawText(MouseHoldSourceClassifier::classify(c.properties)), std::string(rawText(c.expected))) << c.name;
  }
  EXPECT_EQ(mouseHoldSourceFromRawText("trackpad"), MouseHoldSource::trackpad);
  // Reading the text back is case-sensitive, and an unknown word gives no value instead of
  // MouseHoldSource::unknown.
  EXPECT_EQ(mouseHoldSourceFromRawText("Mouse"), std::nullopt);
}

class IdentifyTest : public ::testing::Test {
 protected:
  // A chain of `depth` plain entries under the sender, then a HID mouse.
  platform::RegistryEntry chain(int depth) {
    // The top of the chain carries the only HID class and the only properties, so a walk has to
    // reach it to find a mouse.
    auto hid = registry.add({.id = 900, .classes = {"IOHIDDevice", "IOService"},
                             .properties = PV::dict({{"DeviceUsagePairs", usagePairs({{1, 2}})},
                                                     {"Transport", PV::of("USB")}})});
    auto below = hid;
    // Ids grow downwards: 100 sits directly under the HID device and 100 + depth - 1 is the
    // lowest. The tests below name their starting points by these ids.
    for (int i = 0; i < depth; ++i) {
      below = registry.add({.id = static_cast<uint64_t>(100 + i), .classes = {"IOService"}, .parent = below});
    }
    return below;
  }
  // Only the sender matters here; the event's type and location are fixed.
  MouseHoldSource identify(int64_t sender) {
    platform::InputEvent event = platform::InputEvent::mouse(platform::InputEvent::Type::leftMouseDown, {1, 1});
    event.senderRegistryEntryID = sender;
    return MouseHoldSourceClassifier::identify(event, registry);
  }
  platform::SimulatedDeviceRegistry registry;
};

TEST_F(IdentifyTest, FindsTheHidDeviceWithinSixteenEntries) {
  chain(15);  // from the lowest entry, the HID device is the sixteenth looked at
  // Id 114 is the lowest of the fifteen. The walk looks at 114 down to 100, which is fifteen
  // entries, and at the HID device as the sixteenth.
  EXPECT_EQ(identify(114), MouseHoldSource::mouse);
  EXPECT_EQ(identify(100), MouseHoldSource::mouse);
  // The sender may be the HID device itself: the walk looks at the starting entry before asking
  // for a parent.
  EXPECT_EQ(identify(900), MouseHoldSource::mouse);
}

TEST_F(IdentifyTest, PastTheWalkLimitItIsUnknown) {
  chain(16);
  // One entry more puts the HID device seventeenth, just out of reach. Starting from 114 in the
  // same chain makes it the sixteenth again, so it is the distance that decides.
  EXPECT_EQ(identify(115), MouseHoldSource::unknown);
  EXPECT_EQ(identify(114), MouseHoldSource::mouse);
}

// Brings in one failure at a time and undoes it before the next, so each unknown has a single
// cause.
TEST_F(IdentifyTest, FailuresAreUnknown) {
  chain(3);
  EXPECT_EQ(MouseHoldSourceClassifier::identify(std::nullopt, registry), MouseHoldSource::unknown);
  // Zero stands for an event without a sending device.
  EXPECT_EQ(identify(0), MouseHoldSource::unknown);
  EXPECT_EQ(identify(4242), MouseHoldSource::unknown);  // no such entry
  registry.setMatchingFails(true);
  EXPECT_EQ(identify(102), MouseHoldSource::unknown);
  registry.setMatchingFails(false);
  // The walk from 102 goes through 101 and 100 to 900, so a parent that cannot be read at 101 cuts
  // it off before the HID device.
  const auto middle = registry.matchingService(101);
  registry.update(middle, [](auto& e) { e.parentFails = true; });
  EXPECT_EQ(identify(102), MouseHoldSource::unknown);
  registry.update(middle, [](auto& e) { e.parentFails = false; });
  // The same walk succeeds once the parent can be read again, which proves that the unknown above
  // came from that failure.
  EXPECT_EQ(identify(102), MouseHoldSource::mouse);
  const auto hid = registry.matchingService(900);
  registry.update(hid, [](auto& e) { e.propertiesFail = true; });
  EXPECT_EQ(identify(102), MouseHoldSource::unknown);
  // The properties can be read again but are now a list instead of a dictionary, so this tests the
  // wrong type and not the failed read.
  registry.update(hid, [](auto& e) {
    e.propertiesFail = false;
    e.properties = PV::list({});
  });
  EXPECT_EQ(identify(102), MouseHoldSource::unknown);
}

// Neither loop contains a HID device, so without a limit on the walk it would go round forever.
TEST_F(IdentifyTest, CyclicChainsEndAtTheWalkLimit) {
  // Added without a parent because b does not exist yet; the update below closes the loop.
  auto a = registry.add({.id = 1, .classes = {"IOService"}});
  auto b = registry.add({.id = 2, .classes = {"IOService"}, .parent = a});
  registry.update(a, [b](auto& e) { e.parent = b; });
  EXPECT_EQ(identify(1), MouseHoldSource::unknown);
  auto self = registry.add({.id = 3, .classes = {"IOService"}});
  registry.update(self, [self](auto& e) { e.parent = self; });
  EXPECT_EQ(identify(3), MouseHoldSource::unknown);
}

// ---- Window identity.

class WindowIdentityTest : public ::testing::Test {
 protected:
  // The last two applications share a bundle identifier and a name and differ in their bundle
  // path, so the path has to be what tells the real search window from the look-alike.
  static constexpr int32_t kEditor = 501, kSpotlight = 504, kFakeSpotlight = 505;
  // The system path is given with a trailing slash and the application is still recognised below,
  // so the path comparison has to allow for one.
  WindowIdentityTest() {
    desktop.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addApplication({.pid = kSpotlight, .bundleIdentifier = "com.apple.Spotlight", .localizedName = "Spotlight",
                            .bundleURL = std::filesystem::path("/System/Library/CoreServices/Spotlight.app/")});
    desktop.addApplication({.pid = kFakeSpotlight, .bundleIdentifier = "com.apple.Spotlight",
                            .localizedName = "Spotlight", .bundleURL = std::filesystem::path("/tmp/Spotlight.app")});
  }
  // Reads the window list anew on each call, so windows and edits added between two checks take
  // effect.
  std::optional<TrackpadWindowIdentity> at(platform::Point p) {
    return TrackpadWindowIdentityPolicy::identity(p, desktop.windowInfoList(), desktop.workspace());
  }
  platform::SimulatedDesktop desktop;
};

// Builds up a stack of overlapping windows, each new one in front of the last, and asks about the
// same point {10, 10} after each step.
TEST_F(WindowIdentityTest, FrontmostQualifyingWindowUnderThePoint) {
  desktop.addWindow({.number = 1, .ownerPid = kEditor, .frame = {{0, 0}, {800, 600}}});
  // The last member tells whether the window is a search window; it is false for an ordinary
  // application's window.
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false}));
  EXPECT_EQ(at({900, 10}), std::nullopt);
  EXPECT_EQ(at({800, 10}), std::nullopt);  // the far edge is outside

  // An overlay of another layer is passed over; a visible search window of
  // any layer is taken.
  desktop.addWindow({.number = 2, .ownerPid = kEditor, .frame = {{0, 0}, {100, 100}}, .level = 25});
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false}));
  desktop.addWindow({.number = 3, .ownerPid = kSpotlight, .frame = {{0, 0}, {50, 50}}, .level = 8});
  // Window 3 is not on the normal layer either, yet it is taken where window 2 was passed over,
  // because its owner is the system's own search application.
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kSpotlight, 3, true}));
  // A look-alike outside the system folder is an ordinary application.
  desktop.addWindow({.number = 4, .ownerPid = kFakeSpotlight, .frame = {{0, 0}, {40, 40}}, .level = 8});
  // Window 4 lies in front but is held to the ordinary layer rule, so the answer stays with window
  // 3.
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kSpotlight, 3, true}));
  desktop.closeWindow(4);

  // A fully transparent search window is passed over for the one behind.
  desktop.windowInfoList().setEditor([](std::optional<platform::PropertyValue>& list) {
    for (auto& w : list->array) {
      // A numeric alpha of zero is what makes the window invisible; its owner, layer and bounds
      // stay as they were.
      if (w.numberAt("kCGWindowNumber") == 3) w.dictionary["kCGWindowAlpha"] = platform::PropertyValue::of(0.0);
    }
  });
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false}));
  // Alpha as text is no alpha: the search window counts.
  desktop.windowInfoList().setEditor([](std::optional<platform::PropertyValue>& list) {
    for (auto& w : list->array) {
      if (w.numberAt("kCGWindowNumber") == 3) w.dictionary["kCGWindowAlpha"] = platform::PropertyValue::of("0");
    }
  });
  // The text "0" is not read as the number zero, so the window is treated as if it gave no alpha
  // and is visible.
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kSpotlight, 3, true}));
}

// Both windows cover {10, 10}, with window 2 in front. An answer of window 1 therefore means that
// the broken front entry was skipped, and no answer means that the list as a whole was rejected.
TEST_F(WindowIdentityTest, BrokenWindowListsAndEntries) {
  desktop.addWindow({.number = 1, .ownerPid = kEditor, .frame = {{0, 0}, {800, 600}}});
  desktop.addWindow({.number = 2, .ownerPid = kEditor, .frame = {{0, 0}, {400, 400}}});
  using Edit = std::function<void(platform::PropertyValue&)>;
  // The first entry of the list is the frontmost window. Setting an editor replaces the one
  // before, so the edits do not pile up.
  auto editFront = [&](Edit edit) {
    desktop.windowInfoList().setEditor([edit](std::optional<platform::PropertyValue>& list) { edit(list->array[0]); });
  };
  // Four values an entry cannot do without. Each is tried missing and then as text, and even "2"
  // is not accepted in place of a number.
  for (const char* key : {"kCGWindowLayer", "kCGWindowBounds", "kCGWindowOwnerPID", "kCGWindowNumber"}) {
    editFront([key](platform::PropertyValue& w) { w.dictionary.erase(key); });
    EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false})) << "without " << key;
    editFront([key](platform::PropertyValue& w) { w.dictionary[key] = platform::PropertyValue::of("2"); });
    EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false})) << "mistyped " << key;
  }
  // The bounds are still a dictionary here but incomplete, which must rule the window out just as
  // missing bounds do.
  editFront([](platform::PropertyValue& w) { w.dictionary["kCGWindowBounds"].dictionary.erase("Width"); });
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false}));
  editFront([](platform::PropertyValue& w) {
    // NaN is a number by type, so a type check alone would let it through; the window still has to
    // be skipped.
    w.dictionary["kCGWindowBounds"].dictionary["X"] = platform::PropertyValue::of(std::nan(""));
  });
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 1, false}));

  // With no list at all the answer is empty, not an error. The same holds for the list that is
  // plain text below.
  desktop.windowInfoList().setEditor([](std::optional<platform::PropertyValue>& list) { list.reset(); });
  EXPECT_EQ(at({10, 10}), std::nullopt);
  desktop.windowInfoList().setEditor(
      [](std::optional<platform::PropertyValue>& list) { list = platform::PropertyValue::of("windows"); });
  EXPECT_EQ(at({10, 10}), std::nullopt);
  // One entry that is no dictionary makes the whole list unusable although both windows in it are
  // intact. A dictionary with bad values costs just its own window.
  desktop.windowInfoList().setEditor(
      [](std::optional<platform::PropertyValue>& list) { list->array.push_back(platform::PropertyValue::of(1)); });
  EXPECT_EQ(at({10, 10}), std::nullopt);  // not an array of dictionaries
  desktop.windowInfoList().setEditor({});
  // With the edits gone, window 2 is found again, so it was the edits that made the lookups above
  // pass it over.
  EXPECT_EQ(at({10, 10}), (TrackpadWindowIdentity{kEditor, 2, false}));
}

}  // namespace
}  // namespace rz
