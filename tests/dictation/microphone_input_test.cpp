// The microphone choice: which UIDs may be stored, which devices are
// offered and in what order, and binding an engine to one.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/MicrophoneInput.h"
#include "platform/audio_devices.h"
#include "platform/audio_engine.h"

namespace rz {
namespace {

using platform::audio::AudioDevice;
using platform::audio::AudioHardware;

// Sets only the identity. The other flags keep AudioDevice's defaults, which must describe a
// usable input, because the catalog test expects devices made here to be offered. A test that
// needs an unusable device turns off one flag afterwards.
AudioDevice input(uint32_t id, std::string uid, std::string name) {
  AudioDevice device;
  device.id = id;
  device.uid = std::move(uid);
  device.name = std::move(name);
  return device;
}

class MicrophoneInputTest : public ::testing::Test {
 protected:
  AudioHardware hardware_;
};

TEST(MicrophoneInputValidUID, Table) {
  // The limit counts bytes, not characters: 1023 letters plus a two-byte scalar are 1024
  // characters but 1025 bytes, and are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"BuiltInMicrophoneDevice", true},
      {std::string(1024, 'a'), true},
      {std::string(1025, 'a'), false},
      {std::string(511, 'a') + "\xC3\xA9", true},  // 1024 bytes with a two-byte scalar
      {std::string(1023, 'a') + "\xC3\xA9", false},
      {"usb\tmic", false},
      {"usb\nmic", false},
      {"usb\x7Fmic", false},
      {"usb\xE2\x80\x8Bmic", false},  // U+200B, a format character
      {"usb\xFFmic", false},          // not UTF-8
      {"Mikrofon \xC3\xBC", true},
  };
  for (const auto& [uid, valid] : cases) EXPECT_EQ(MicrophoneInput::validUID(uid), valid) << uid;
}

TEST_F(MicrophoneInputTest, CatalogOffersUsableInputsInFinderOrder) {
  auto outputOnly = input(1, "speakers", "Speakers");
  outputOnly.hasInput = false;
  auto nameless = input(2, "nameless", "Nameless");
  nameless.nameReadable = false;
  auto uidless = input(3, "uidless", "Uidless");
  uidless.uidReadable = false;
  // Each device before the last five breaks a different rule, so a filter that stops working shows
  // up as one extra UID. The survivors come in mixed order. Plain byte order would put "Mic 10"
  // first and "alpha" after "Twin"; the expected order ignores case and compares 2 with 10 as
  // numbers.
  hardware_.setDevices({
      outputOnly, nameless, uidless,
      input(4, "bad\nuid", "Bad"),
      input(5, "", "Empty"),
      input(6, std::string(1025, 'x'), "Long"),
      input(7, "mic-10", "Mic 10"),
      input(8, "mic-2", "mic 2"),
      input(9, "twin-a", "Twin"),
      input(10, "twin-b", "Twin"),
      input(11, "alpha", "alpha"),
  });
  // UIDs are compared because the two "Twin" entries can't be told apart by name.
  std::vector<std::string> uids;
  for (const auto& entry : MicrophoneInput::catalog(hardware_)) uids.push_back(entry.device.uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"alpha", "mic-2", "mic-10", "twin-a", "twin-b"}));
}

TEST_F(MicrophoneInputTest, CatalogIsEmptyWhenTheDeviceListCannotBeRead) {
  hardware_.failDeviceListQuery(-1);
  EXPECT_TRUE(MicrophoneInput::catalog(hardware_).empty());
}

TEST_F(MicrophoneInputTest, BindingAndVerifying) {
  hardware_.setDevices({input(73, "BuiltInMicrophoneDevice", "Built-in Microphone"),
                                      input(80, "usb-mic", "USB Mic")});
  platform::AudioEngine engine(hardware_);
  EXPECT_NO_THROW(MicrophoneInput::bind(engine, ""));
  EXPECT_NO_THROW(MicrophoneInput::verify(engine, ""));
  MicrophoneInput::bind(engine, "usb-mic");
  // The UID is looked up in the device list and the engine receives that device's numeric id, here
  // 80.
  EXPECT_EQ(engine.inputDevice().value, 80u);

  // A plain try block, since the message text is checked as well as the type. FAIL() leaves the
  // test at once if nothing is thrown.
  try {
    MicrophoneInput::bind(engine, "unplugged");
    FAIL() << "bound a device that is gone";
  } catch (const MicrophoneInput::Unavailable& error) {
    EXPECT_STREQ(error.what(),
                 "That microphone is unavailable. Reconnect it or choose another microphone in Dictation settings.");
  }
  EXPECT_EQ(engine.inputDevice().value, 80u);  // unchanged

  // Same id and UID as the bound device, so only the alive flag can make verify throw.
  auto dead = input(80, "usb-mic", "USB Mic");
  dead.alive = false;
  hardware_.setDevices({input(73, "BuiltInMicrophoneDevice", "Built-in Microphone"), dead});
  EXPECT_THROW(MicrophoneInput::verify(engine, "usb-mic"), MicrophoneInput::Unavailable);
  // This device is present and alive, but the engine is still bound to 80, not 73. Verify
  // therefore checks the engine's binding, not just the device list.
  EXPECT_THROW(MicrophoneInput::verify(engine, "BuiltInMicrophoneDevice"), MicrophoneInput::Unavailable);
}

TEST(MicrophoneInputStateTest, EveryKeyIsRequiredAndUnknownKeysAreIgnored) {
  MicrophoneInputState state{"usb-mic", {{"usb-mic", "USB Mic"}}, true, ""};
  const nlohmann::json json = state;
  EXPECT_EQ(json.at("message"), "");
  EXPECT_EQ(json.get<MicrophoneInputState>(), state);

  auto extra = json;
  extra["later"] = 1;
  EXPECT_EQ(extra.get<MicrophoneInputState>(), state);
  // Each round removes one key from a fresh copy, so a key that were quietly defaulted would be
  // named in the failure output.
  for (const char* key : {"selectedUID", "devices", "canChange", "message"}) {
    auto missing = json;
    missing.erase(key);
    EXPECT_THROW((void)missing.get<MicrophoneInputState>(), nlohmann::json::exception) << key;
  }
  auto wrongType = json;
  wrongType["canChange"] = "yes";
  EXPECT_THROW((void)wrongType.get<MicrophoneInputState>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace rz
