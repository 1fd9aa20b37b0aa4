/*
 * Checks the device sections of a scenario and turns them into steps that set up the simulated
 * hardware. Each parse method first validates its JSON, reporting a fault through `fail` with the
 * place built by `at`, and then appends closures to `steps_` that hold already converted values.
 * The desktop is reached only inside those closures, which run after the entire scenario has been
 * accepted. Checks that depend on the file system therefore happen during parsing, while a refusal
 * is still possible. A key that is absent leaves the desktop's setting or the default of the
 * structure being filled.
 */
#include "platform/scenario_parser.h"

#include <cmath>

#include "platform/event_stream.h"
#include "platform/files.h"
#include "platform/wav_file.h"

// The devices of a scenario: microphone, audio devices, output volume,
// on-device speech, trackpads, display and screen frames.

namespace rz::platform::scenario::detail {

void Parser::parseMicrophone(const json& value, const std::string& place) {
  object(value, place, {"authorization", "request", "wav"});
  if (auto wav = member(value, "wav")) {
    // Checked now, so a file that cannot be the microphone refuses the
    // whole scenario at start; read as it plays, so a recording of any
    // length can be.
    const auto name = text(*wav, at(place, "wav"));
    const auto path = resolve(folder_, name);
    std::error_code missing;
    // The error_code overload keeps a failed lookup from throwing a filesystem exception, which
    // would not be reported as a refusal; a missing file, a folder and an unreadable path all end
    // in this one message.
    if (!std::filesystem::is_regular_file(path, missing)) fail(at(place, "wav"), "no file \"" + name + "\"");
    std::shared_ptr<const WAVFileReader> file;
    try {
      file = WAVFileReader::open(path);
    } catch (const WAVFileError& error) {
      fail(at(place, "wav"), error.what());
    }
    // The closure shares ownership of the opened reader, so the reader outlives this parser and
    // stays valid until the step hands it to the audio hardware.
    steps_.push_back([file](SimulatedDesktop& d, Handles&) {
      d.audioHardware().setMicrophoneSource({audio::MicrophoneSource::Kind::wav, 440, 0.25, nullptr, file});
    });
  }
  if (auto status = member(value, "authorization")) {
    // Authorization and request answer are separate steps, so a scenario may give either one
    // without disturbing the other.
    auto v = authorization(*status, at(place, "authorization"));
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.microphoneAuthorization().setStatus(v); });
  }
  if (auto request = member(value, "request")) {
    using Answer = MicrophoneAuthorization::RequestAnswer;
    auto v = oneOf<Answer>(*request, at(place, "request"),
                           {{"grant", Answer::grant}, {"deny", Answer::deny}, {"pending", Answer::pending},
                            {"noPrompt", Answer::noPrompt}});
    steps_.push_back([v](SimulatedDesktop& d, Handles&) { d.microphoneAuthorization().setRequestAnswer(v); });
  }
}

void Parser::parseAudioDevices(const json& value, const std::string& place) {
  object(value, place, {"devices", "defaultInput"});
  // Optional, so that a missing "devices" key, which keeps the desktop's own devices, differs from
  // an empty list, which replaces them with none.
  std::optional<std::vector<audio::AudioDevice>> devices;
  std::set<uint32_t> ids;
  if (auto list = member(value, "devices")) {
    devices.emplace();
    // The condition is evaluated at least once, so `array` checks the type of the value even when
    // there is nothing to loop over.
    for (std::size_t i = 0; i < array(*list, at(place, "devices")).size(); ++i) {
      const auto where = at(at(place, "devices"), i);
      const auto& item = object((*list)[i], where, {"id", "uid", "name", "transport", "hasInput", "alive",
                                                            "sampleRate", "channels"});
      audio::AudioDevice device;
      auto id = member(item, "id");
      if (!id) fail(at(where, "id"), "missing");
      device.id = static_cast<uint32_t>(integer(*id, at(where, "id"), 1, UINT32_MAX));
      // The set catches duplicates here and is used again below to check "defaultInput". Ids 73,
      // 80, 73 are refused at the third item.
      if (!ids.insert(device.id).second) fail(at(where, "id"), "listed twice");
      if (auto uid = member(item, "uid")) device.uid = text(*uid, at(where, "uid"));
      if (auto name = member(item, "name")) device.name = text(*name, at(where, "name"));
      if (auto transport = member(item, "transport")) {
        device.transportType = oneOf<uint32_t>(*transport, at(where, "transport"),
                                               {{"builtIn", audio::kTransportTypeBuiltIn},
                                                {"usb", audio::kTransportTypeUSB},
                                                {"bluetooth", audio::kTransportTypeBluetooth},
                                                {"virtual", audio::kTransportTypeVirtual}});
      }
      if (auto input = member(item, "hasInput")) device.hasInput = boolean(*input, at(where, "hasInput"));
      if (auto alive = member(item, "alive")) device.alive = boolean(*alive, at(where, "alive"));
      if (auto rate = member(item, "sampleRate")) device.sampleRate = number(*rate, at(where, "sampleRate"), 8000, 768000);
      if (auto channels = member(item, "channels")) {
        device.channelCount = static_cast<uint32_t>(
            integer(*channels, at(where, "channels"), 1, AudioFormat::kMaximumChannelCount));
      }
      devices->push_back(device);
    }
  }
  std::optional<uint32_t> defaultInput;
  if (auto input = member(value, "defaultInput")) {
    defaultInput = static_cast<uint32_t>(integer(*input, at(place, "defaultInput"), 0, UINT32_MAX));
    // The id is checked only against a list given in this scenario: with devices 73 and 80, a
    // default of 75 is refused with "no device 75". Without "devices" there is nothing here to
    // compare with, and 0 is accepted without a matching device.
    if (*defaultInput != 0 && devices && !ids.contains(*defaultInput)) {
      fail(at(place, "defaultInput"), "no device " + std::to_string(*defaultInput));
    }
  }
  steps_.push_back([devices, defaultInput](SimulatedDesktop& d, Handles&) {
    // The devices go in before the default is chosen, so the default names a device that is
    // already present.
    if (devices) d.audioHardware().setDevices(*devices);
    if (defaultInput) d.audioHardware().setDefaultInputDeviceID(*defaultInput);
  });
}

void Parser::parseOutputVolume(const json& value, const std::string& place) {
  object(value, place, {"device", "volume"});
  audio::OutputDevice device;
  // Used when "device" is absent, so {"volume": 0.2} alone describes device 73 at volume 0.2.
  device.id = 73;
  if (auto id = member(value, "device")) {
    device.id = static_cast<uint32_t>(integer(*id, at(place, "device"), 1, UINT32_MAX));
  }
  if (auto volume = member(value, "volume")) {
    device.volume = static_cast<float>(number(*volume, at(place, "volume"), 0, 1));
  }
  steps_.push_back([device](SimulatedDesktop& d, Handles&) {
    // Replaces the whole output list with this single device, then makes it the default, so both
    // calls have to use the same id.
    d.outputVolume().setDevices({device});
    d.outputVolume().setDefaultOutputDeviceID(device.id);
  });
}

// Shared by "preparationFailure" and "startFailure", so both accept the same names; `place` tells
// which of the two keys is at fault.
OnDeviceSpeechFailure Parser::speechFailure(const json& value, const std::string& place) {
  using F = OnDeviceSpeechFailure;
  return oneOf<F>(value, place,
                  {{"unavailable", F::unavailable},
                   {"localeUnavailable", F::localeUnavailable},
                   {"assetInstallationFailed", F::assetInstallationFailed},
                   {"audioFormatUnavailable", F::audioFormatUnavailable},
                   {"audioBufferUnavailable", F::audioBufferUnavailable},
                   {"audioConversionFailed", F::audioConversionFailed},
                   {"audioBackpressure", F::audioBackpressure},
                   {"analysisFailed", F::analysisFailed}});
}

void Parser::parseOnDeviceSpeech(const json& value, const std::string& place) {
  object(value, place,
         {"available", "osMajorVersion", "locale", "analyzerSampleRate", "preparationLatencyMs", "assetsInstalled",
          "assetInstallLatencyMs", "preparationFailure", "startLatencyMs", "startFailure", "consumesAudio",
          "partials", "analysisFailsAfterFrames", "finalTranscript", "finishFails"});
  // Filled key by key from its defaults and handed over in one `configure` call at the end, so the
  // desktop never sees a half-read set of settings.
  OnDeviceSpeech::Settings settings;
  if (auto v = member(value, "available")) settings.transcriberAvailable = boolean(*v, at(place, "available"));
  if (auto v = member(value, "osMajorVersion")) {
    settings.osMajorVersion = static_cast<int>(integer(*v, at(place, "osMajorVersion"), 1, 1000));
  }
  if (auto v = member(value, "locale")) settings.localeIdentifier = text(*v, at(place, "locale"));
  if (auto v = member(value, "analyzerSampleRate")) {
    settings.analyzerSampleRate = number(*v, at(place, "analyzerSampleRate"), 1000, 384000);
  }
  if (auto v = member(value, "preparationLatencyMs")) {
    settings.preparationLatency = milliseconds(*v, at(place, "preparationLatencyMs"));
  }
  if (auto v = member(value, "assetsInstalled")) settings.assetsInstalled = boolean(*v, at(place, "assetsInstalled"));
  if (auto v = member(value, "assetInstallLatencyMs")) {
    settings.assetInstallLatency = milliseconds(*v, at(place, "assetInstallLatencyMs"));
  }
  if (auto v = member(value, "preparationFailure")) {
    settings.preparationFailure = speechFailure(*v, at(place, "preparationFailure"));
  }
  if (auto v = member(value, "startLatencyMs")) settings.startLatency = milliseconds(*v, at(place, "startLatencyMs"));
  if (auto v = member(value, "startFailure")) settings.startFailure = speechFailure(*v, at(place, "startFailure"));
  if (auto v = member(value, "consumesAudio")) settings.consumesAudio = boolean(*v, at(place, "consumesAudio"));
  if (auto v = member(value, "partials")) {
    const auto where = at(place, "partials");
    for (std::size_t i = 0; i < array(*v, where).size(); ++i) {
      const auto itemPlace = at(where, i);
      const auto& item = object((*v)[i], itemPlace, {"afterFrames", "text", "final"});
      auto after = member(item, "afterFrames");
      auto said = member(item, "text");
      // A partial needs both its moment and its text, while "final" may be left out and then
      // counts as false. An entry {"afterFrames": 16000, "text": "hello"} becomes a non-final
      // partial at 16000 frames.
      if (!after) fail(at(itemPlace, "afterFrames"), "missing");
      if (!said) fail(at(itemPlace, "text"), "missing");
      const auto isFinal = member(item, "final");
      // Partials keep the order of the file; their frame counts are neither sorted nor compared
      // with each other.
      settings.partials.push_back({integer(*after, at(itemPlace, "afterFrames"), 0, INT64_MAX),
                                   text(*said, at(itemPlace, "text")),
                                   isFinal ? boolean(*isFinal, at(itemPlace, "final")) : false});
    }
  }
  if (auto v = member(value, "analysisFailsAfterFrames")) {
    settings.analysisFailsAfterFrames = integer(*v, at(place, "analysisFailsAfterFrames"), 0, INT64_MAX);
  }
  if (auto v = member(value, "finalTranscript")) settings.finalTranscript = text(*v, at(place, "finalTranscript"));
  if (auto v = member(value, "finishFails")) settings.finishFails = boolean(*v, at(place, "finishFails"));
  steps_.push_back([settings](SimulatedDesktop& d, Handles&) { d.onDeviceSpeech().configure(settings); });
}

// Trackpads as discovery finds them: a multitouch device whose registry
// entry reads as a digitizer touch pad.
void Parser::parseTrackpads(const json& value, const std::string& place) {
  std::vector<std::pair<uint64_t, bool>> pads;
  std::set<uint64_t> seen;
  for (std::size_t i = 0; i < array(value, place).size(); ++i) {
    const auto where = at(place, i);
    const auto& item = object(value[i], where, {"registryID", "builtIn"});
    auto id = member(item, "registryID");
    if (!id) fail(at(where, "registryID"), "missing");
    // The upper bound is that of a signed 64-bit integer, so the cast to unsigned keeps the value
    // unchanged.
    const auto registryID = static_cast<uint64_t>(integer(*id, at(where, "registryID"), 1, INT64_MAX));
    // The id becomes the registry entry's id below, so two pads may not share one.
    if (!seen.insert(registryID).second) fail(at(where, "registryID"), "a second trackpad with this id");
    bool builtIn = true;
    if (auto b = member(item, "builtIn")) builtIn = boolean(*b, at(where, "builtIn"));
    pads.emplace_back(registryID, builtIn);
  }
  // The count is known during parsing, whereas the ids of the plugged pads exist only once the
  // step below has run.
  trackpadCount_ = pads.size();
  // `ids` is a copy of the pointer, not of the list, so the ids pushed here reach whoever else
  // holds `trackpadIds_`. They are added in file order, which puts the first pad described at the
  // front.
  steps_.push_back([pads, ids = trackpadIds_](SimulatedDesktop& d, Handles&) {
    for (const auto& [registryID, builtIn] : pads) {
      const PropertyDictionary properties{
          {"DeviceUsagePairs",
           PropertyValue::list({PropertyValue::dict(
               {{"DeviceUsagePage", PropertyValue::of(0x0D)}, {"DeviceUsage", PropertyValue::of(0x05)}})})},
          {"MT Built-In", PropertyValue::of(builtIn ? 1 : 0)}};
      // The registry entry has to be added first, because plugging the multitouch device takes the
      // service that `add` returns.
      auto service = d.deviceRegistry().add(
          {.id = registryID, .classes = {"AppleMultitouchDevice"}, .properties = PropertyValue::dict(properties)});
      ids->push_back(d.multitouch().plug({.service = service}));
    }
  });
}

// Opened while the file is still being checked, so that a journal that
// cannot be written refuses the scenario like any other fault.
void Parser::parseDisplay(const json& value, const std::string& place) {
  object(value, place, {"reduceMotion", "osMajorVersion", "appearance"});
  // Each key given becomes a step of its own, so {"appearance": "dark"} changes the appearance and
  // leaves Reduce Motion and the system version as they are.
  if (auto reduce = member(value, "reduceMotion")) {
    const bool on = boolean(*reduce, at(place, "reduceMotion"));
    steps_.push_back([on](SimulatedDesktop& d, Handles&) { d.display().setReduceMotion(on); });
  }
  if (auto version = member(value, "osMajorVersion")) {
    const int major = static_cast<int>(integer(*version, at(place, "osMajorVersion"), 1, 1000));
    steps_.push_back([major](SimulatedDesktop& d, Handles&) { d.display().setOSMajorVersion(major); });
  }
  if (auto appearance = member(value, "appearance")) {
    auto chosen = oneOf<Appearance>(*appearance, at(place, "appearance"),
                                    {{"light", Appearance::aqua()}, {"dark", Appearance::darkAqua()}});
    steps_.push_back([chosen](SimulatedDesktop& d, Handles&) { d.display().setSystemAppearance(chosen); });
  }
}

void Parser::parseScreenFrames(const json& value, const std::string& place) {
  object(value, place, {"folder", "minIntervalMs"});
  auto folder = member(value, "folder");
  if (!folder) fail(at(place, "folder"), "missing");
  ScreenFrameOptions options;
  // Resolved before it is stored, so the step does not depend on the scenario's folder any more.
  options.folder = resolve(folder_, text(*folder, at(place, "folder"))).string();
  if (auto interval = member(value, "minIntervalMs")) {
    // In milliseconds, from 0 to one minute; without the key the default of ScreenFrameOptions
    // holds.
    options.minimumInterval = std::chrono::milliseconds(integer(*interval, at(place, "minIntervalMs"), 0, 60000));
  }
  std::error_code ec;
  // Made during the checks because a step has no way to refuse the scenario. A folder that already
  // exists is no error, but a plain file of that name fails the test below. The folder stays on
  // disk even if a later section is refused.
  std::filesystem::create_directories(options.folder, ec);
  if (ec || !std::filesystem::is_directory(options.folder)) fail(at(place, "folder"), "cannot be made");
  steps_.push_back([options](SimulatedDesktop& d, Handles&) {
    std::string ignored;
    (void)d.startScreenFrames(options, ignored);
  });
}

}  // namespace rz::platform::scenario::detail
