// The microphone choice and the launch microphone against the desktop's
// devices: a device unplugged after it was listed, a bound device that died,
// an engine without an input unit, and a prepared engine that is bound and
// prepared but never started and has no tap.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dictation/LaunchMicrophone.h"
#include "dictation/MicrophoneInput.h"
#include "platform/audio_engine.h"
#include "platform/desktop.h"

namespace rz {
namespace {

using platform::audio::AudioDevice;
using platform::audio::AudioHardware;

// Two devices stand on the simulated desktop: the built-in microphone with ID 73, which an engine
// uses when nothing is bound, and a USB one with ID 90 that the tests bind, unplug or kill.
class DesktopMicrophoneTest : public ::testing::Test {
 protected:
  // Replaces the whole device list, so a second call brings back a device that was unplugged. It
  // touches neither the default input nor the permission; a test that changed those has to reset
  // them itself.
  void SetUp() override {
    AudioDevice usb{90, "usb-mic", "USB Mic", platform::audio::kTransportTypeUSB};
    // The prepared-microphone test reads these two values back from the engine's input format to
    // show that it follows the bound device.
    usb.sampleRate = 44100;
    usb.channelCount = 2;
    desktop_.audioHardware().setDevices(
        {AudioDevice{73, "BuiltInMicrophoneDevice", "Built-in Microphone"}, usb});
  }
  AudioHardware& hardware() { return desktop_.audioHardware(); }
  platform::SimulatedDesktop desktop_;
};

// The order matters: the device is listed, then removed, and only then is the engine made, so the
// UID was valid when chosen and stale when bound.
TEST_F(DesktopMicrophoneTest, ADeviceUnpluggedAfterListingCannotBeBound) {
  const auto listed = MicrophoneInput::catalog(hardware());
  ASSERT_EQ(listed.size(), 2u);
  hardware().unplug(90, AudioHardware::Unplug::gone);
  platform::AudioEngine engine(hardware());
  // A try block instead of EXPECT_THROW, because the text of the error is compared too and not
  // just its type.
  try {
    MicrophoneInput::bind(engine, "usb-mic");
    FAIL() << "bound a device that is gone";
  } catch (const MicrophoneInput::Unavailable& error) {
    EXPECT_STREQ(error.what(), MicrophoneInput::Unavailable::kUserText);
  }
  EXPECT_EQ(engine.inputDevice().value, 73u);  // still the default: nothing was touched
}

// Names are for display and get repaired; a UID has to find the device again, so a device whose
// UID holds an invalid byte, an escape character or 4096 characters is left out. Three of the six
// remain.
TEST_F(DesktopMicrophoneTest, OddNamesAreListedAsTheyAreAndOddUIDsAreNot) {
  const std::string longName(4096, 'n');
  hardware().setDevices({
      AudioDevice{1, "tab", "Tab\tName"},
      AudioDevice{2, "bad-utf8-name", "Mic \xFF\xFE"},
      AudioDevice{3, "long", longName},
      AudioDevice{4, "uid\xFF", "Bad UID"},
      AudioDevice{5, std::string(4096, 'u'), "Long UID"},
      AudioDevice{6, "uid\x1B", "Escape UID"},
  });
  const auto listed = MicrophoneInput::catalog(hardware());
  std::vector<std::string> uids;
  std::vector<std::string> names;
  for (const auto& entry : listed) {
    uids.push_back(entry.device.uid);
    names.push_back(entry.device.name);
  }
  // The tab device was given first and comes back last, so this also checks that the catalogue has
  // an order of its own and doesn't echo the hardware's.
  EXPECT_EQ(uids, (std::vector<std::string>{"bad-utf8-name", "long", "tab"}));
  // Each of the two invalid bytes, FF and FE, becomes its own replacement character (EF BF BD).
  // The tab and the 4096-letter name pass through unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{"Mic \xEF\xBF\xBD\xEF\xBF\xBD", longName, "Tab\tName"}));
  // What the settings page is sent can always be written.
  MicrophoneInputState state{"", {}, true, ""};
  for (const auto& entry : listed) state.devices.push_back(entry.device);
  // dump() throws on a string that isn't valid UTF-8, so a single unrepaired name would lose the
  // whole state.
  EXPECT_NO_THROW((void)nlohmann::json(state).dump());
}

TEST_F(DesktopMicrophoneTest, ABoundDeviceThatDiesFailsVerificationAndStopsItsEngine) {
  platform::AudioEngine engine(hardware());
  MicrophoneInput::bind(engine, "usb-mic");
  engine.setClocking(platform::AudioEngine::Clocking::stepped);
  ASSERT_TRUE(engine.start());
  int changes = 0;
  // Registered after the start, so that the count holds only changes from the unplug onwards.
  engine.addConfigurationChangeObserver([&] { ++changes; });
  hardware().unplug(90, AudioHardware::Unplug::notAlive);
  EXPECT_EQ(engine.inputDevice().value, 90u);  // the unit still names it
  // Verification has to look at whether the device is alive: the engine still reports ID 90, so
  // comparing IDs alone would pass.
  EXPECT_THROW(MicrophoneInput::verify(engine, "usb-mic"), MicrophoneInput::Unavailable);
  EXPECT_FALSE(engine.isRunning());
  EXPECT_EQ(changes, 1);
  EXPECT_NO_THROW(MicrophoneInput::verify(engine, ""));  // the default is never checked
}

// The missing unit matters only to a named device. An empty UID asks for the default and needs no
// binding, so it goes through.
TEST_F(DesktopMicrophoneTest, AnEngineWithoutAnInputUnitCannotBeBound) {
  platform::AudioEngine engine(hardware());
  engine.setInputUnitMissingForTesting(true);
  EXPECT_THROW(MicrophoneInput::bind(engine, "usb-mic"), MicrophoneInput::Unavailable);
  EXPECT_THROW(MicrophoneInput::verify(engine, "usb-mic"), MicrophoneInput::Unavailable);
  EXPECT_NO_THROW(MicrophoneInput::bind(engine, ""));
}

// Everything up to the start is done ahead: device bound, format read, engine prepared. Running or
// tapping it is left to whoever takes it over.
TEST_F(DesktopMicrophoneTest, APreparedLaunchMicrophoneIsBoundAndPreparedButNeverStarted) {
  const auto prepared =
      PreparedLaunchMicrophone::prepare("usb-mic", desktop_.microphoneAuthorization(), hardware(),
                                        platform::Runtime::clock());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->microphoneUID, "usb-mic");
  EXPECT_EQ(prepared->engine->inputDevice().value, 90u);
  EXPECT_EQ(prepared->engine->inputFormat().sampleRate, 44100);
  EXPECT_EQ(prepared->engine->inputFormat().channelCount, 2u);
  EXPECT_TRUE(prepared->engine->isPrepared());
  EXPECT_FALSE(prepared->engine->isRunning());
  EXPECT_FALSE(prepared->engine->hasTap());
  EXPECT_GE(prepared->inputMilliseconds, 0);
  EXPECT_GE(prepared->prepareMilliseconds, 0);
}

// Every obstacle gives an empty result and no exception, whether it lies in the permission, the
// UID, the device or the default input.
TEST_F(DesktopMicrophoneTest, NoPreparedLaunchMicrophone) {
  struct Case {
    const char* name;
    // Runs after the desktop has been put back in order, so it introduces the one obstacle its
    // case is about.
    std::function<void()> script;
    std::string uid;
  };
  const std::vector<Case> cases = {
      {"no permission",
       [&] { desktop_.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::denied); },
       ""},
      {"unknown device", [] {}, "nowhere"},
      {"unplugged device", [&] { hardware().unplug(90, AudioHardware::Unplug::gone); }, "usb-mic"},
      {"dead device", [&] { hardware().unplug(90, AudioHardware::Unplug::notAlive); }, "usb-mic"},
      {"a device without channels",
       [&] {
         AudioDevice silent{91, "silent", "Silent"};
         // The device exists and is asked for by its UID, so the lookup succeeds and the missing
         // channels are what stops the preparation.
         silent.channelCount = 0;
         hardware().setDevices({silent});
       },
       "silent"},
      {"no default input", [&] { hardware().setDefaultInputDeviceID(0); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one desktop. Devices, default input and permission are all restored here, or
    // an earlier case's obstacle would make a later one pass for the wrong reason.
    SetUp();
    hardware().setDefaultInputDeviceID(73);
    desktop_.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
    c.script();
    EXPECT_FALSE(
        PreparedLaunchMicrophone::prepare(c.uid, desktop_.microphoneAuthorization(), hardware(), platform::Runtime::clock()));
  }
}

}  // namespace
}  // namespace rz
