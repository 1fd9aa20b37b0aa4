#pragma once
// What the whole-process dictation tests share: an account signed in on
// disk, the microphone's tone, the simulated editor a user dictates into
// with two trackpad double taps, a helper bundle of the test's own that
// carries the built listening cue (capture begins only after it sounds),
// and the loopback dictation service the dictation speaks to.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio_buffer.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "shell/process_harness.h"
#include "support/build_paths.h"
#include "support/bundle_fixture.h"
#include "support/dictation_draft_service.h"
#include "support/dictation_service.h"
#include "support/dictation_speech_session.h"
#include "support/evidence_archive.h"
#include "support/temp_home.h"
#include "support/test_tls.h"
// After the gtest-based support: its namespace rz::testing would shadow ::testing there.
#include "support/audio_signal.h"
#include "support/wav_writer.h"

namespace rz::test {

// The account `token` belongs to, signed in on the development channel's disk.
inline void signInOnDisk(const std::string& token) {
  namespace fs = std::filesystem;
  const fs::path folder = currentHome() / "Library/Application Support/Rirerezudu Development";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  platform::files::atomicWrite(folder / "account-session-development-v2", token);
}

// Twelve seconds of a 440 Hz tone, 48 kHz stereo, for the microphone.
inline void writeDictationTone(const std::filesystem::path& wav) {
  rz::testing::writeWAV(
      wav, rz::testing::toneBuffer(platform::AudioFormat::int16Interleaved(48000, 2), 48000 * 12, 440, 0.5, 0));
}

// An editor whose field "body" is under the pointer, a trusted helper, a
// microphone that plays `wav`, one built-in trackpad double-tapped at
// `startMs` and `finishMs`, and the desktop's journal in `journal`.
inline nlohmann::json doubleTapDictationScenario(const std::filesystem::path& wav,
                                                 const std::filesystem::path& journal, int startMs, int finishMs) {
  return {{"applications",
           {{{"pid", 501}, {"bundleID", "com.example.editor"}, {"name", "Editor"}, {"frontmost", true},
             {"focused", "body"},
             {"windows",
              {{{"number", 7}, {"frame", {100, 100, 800, 600}},
                {"elements",
                 {{{"id", "body"}, {"role", "AXTextArea"}, {"frame", {120, 160, 760, 500}}, {"value", "Dear team,\n"},
                   {"selection", {11, 0}}, {"settable", {"AXValue", "AXSelectedTextRange", "AXFocused"}}}}}}}}}}},
          {"pointer", {400, 500}},
          {"cursor", "IBeam"},
          {"cursorRegions", {{{"frame", {120, 160, 760, 500}}, {"cursor", "IBeam"}, {"window", 7}}}},
          {"accessibility", {{"trusted", true}}},
          {"microphone", {{"authorization", "authorized"}, {"wav", wav.string()}}},
          {"networkPath", {{"status", "satisfied"}, {"interfaces", {"loopback"}}}},
          {"trackpads", {{{"registryID", 1001}, {"builtIn", true}}}},
          {"timeline", {{{"atMs", startMs}, {"trackpad", "doubleTap"}}, {{"atMs", finishMs}, {"trackpad", "doubleTap"}}}},
          {"alertAnswers", {0}},
          {"journal", journal.string()}};
}

// The built helper in a bundle of `info` inside `folder`, with the built
// bundle's listening cue.
inline BundleLayout helperBundleWithCue(const std::filesystem::path& folder, const platform::PlistDictionary& info) {
  namespace fs = std::filesystem;
  auto bundle = makeBundle(folder, "Helper.app", info, kBuiltHelper);
  fs::create_directories(bundle.bundlePath / "Contents/Resources");
  fs::copy_file(builtBundle() / "Contents/Resources/ListeningCue.wav",
                bundle.bundlePath / "Contents/Resources/ListeningCue.wav");
  return bundle;
}

// Polls `done` every 50 ms of real time (the child runs on its own clock)
// until it holds or `limit` has passed.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The speech a dictation hears back: a service ready for audio receipts,
// progress and a receipt after each chunk, and "See you on Friday." once
// the recording finishes.
inline DictationSpeechScript fridaySpeech() {
  DictationSpeechScript speech;
  speech.onStart = {R"({"type":"session.ready","version":3,"audio_receipts_version":1})"};
  speech.reportProgress = true;
  speech.audioReceipts = true;
  speech.finals = {R"({"type":"speech.started","segment":1})",
                   R"({"type":"speech.completed","segment":1,"text":"See you on Friday."})"};
  return speech;
}

// The loopback dictation service: every request runs a speech session of
// `speech` beside the draft service, and the evidence archive's routes are
// answered by `archive`, as the product's service answers them.
struct LoopbackDictationRelay {
  LoopbackDictationRelay(const TestCertificateAuthority& authority, DictationSpeechScript speech,
                         LoopbackEvidenceArchive& archive)
      : sessions(std::move(speech)), service(&authority, script(sessions, *draft)) {
    service.setPlainHandler([&archive](const PeerUpgradeRequest& request, const std::string& body) {
      return archive.answerServiceRoute(request, body);
    });
  }

  DictationSpeechSessions sessions;
  std::shared_ptr<DictationDraftService> draft = std::make_shared<DictationDraftService>();
  DictationService service;

 private:
  static DictationServiceScript script(DictationSpeechSessions& sessions, DictationDraftService& draft) {
    DictationServiceScript script;
    sessions.install(script);
    draft.install(script);
    return script;
  }
};

}  // namespace rz::test
