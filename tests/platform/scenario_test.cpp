// The scenario file of a whole-process run: the world it describes is applied
// whole, and a file with any fault is refused with the file and the place
// named, changing nothing.

#include "platform/scenario.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <mutex>
#include <tuple>
#include <nlohmann/json.hpp>

#include "platform/alerts.h"
#include "platform/controls.h"
#include "platform/drawing.h"
#include "platform/desktop.h"
#include "platform/event_stream.h"
#include "platform/main_loop.h"
#include "platform/wav_file.h"
#include "support/audio_signal.h"
#include "support/temp_home.h"
#include "support/test_world.h"
#include "support/wav_writer.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The world that AFileDescribesTheWholeWorldAndItsTimeline loads and checks value by value. "send"
// follows "body" because a parent must be listed before its children. The selection [11, 0] is a
// caret after the eleven characters of "Dear team," and its newline, so the paste that the command
// key triggers at 1000 ms lands at the very end. "hello.wav" and "journal.jsonl" are names beside
// the scenario file, so the test has to put the recording there first.
const char* kWorld = R"({
  "applications": [
    {"pid": 501, "bundleID": "com.example.editor", "name": "Editor", "frontmost": true, "focused": "body",
     "bundlePath": "/Applications/Editor.app",
     "windows": [{"number": 7, "frame": [100, 100, 800, 600], "title": "Draft", "alpha": 0.5,
                  "elements": [{"id": "body", "role": "AXTextArea", "frame": [120, 160, 760, 500],
                                "value": "Dear team,\n", "selection": [11, 0],
                                "settable": ["AXSelectedTextRange"],
                                "behaviour": {"pasteReadDelayMs": 0, "recase": "none"}},
                               {"id": "send", "role": "AXButton", "parent": "body", "actions": ["AXPress"],
                                "attributes": {"AXTitle": "Send", "AXEnabled": false, "AXIndex": 3}}]}]},
    {"pid": 502, "name": "Terminal", "terminate": "refuse", "hung": true,
     "windows": [{"number": 8, "frame": [0, 0, 300, 200], "onScreen": false}]}
  ],
  "pointer": [400, 600],
  "cursor": "IBeam",
  "screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 0, 1440, 875]}],
  "pasteboard": [{"type": "public.utf8-plain-text", "text": "mine"}],
  "accessibility": {"trusted": true},
  "microphone": {"authorization": "notDetermined", "request": "deny", "wav": "hello.wav"},
  "audioDevices": {"devices": [{"id": 90, "uid": "usb-mic", "name": "USB Mic", "transport": "usb",
                                "sampleRate": 44100, "channels": 2}],
                   "defaultInput": 90},
  "outputVolume": {"device": 41, "volume": 0.25},
  "openURLAccepted": false,
  "networkPath": {"status": "unsatisfied"},
  "timeline": [{"atMs": 1000, "key": {"keyCode": 9, "flags": ["command"]}},
               {"atMs": 2000, "closeWindow": 7}],
  "journal": "journal.jsonl"
})";

// Gives each test an empty folder and a simulated desktop whose clock moves only when the test
// calls advance. Tests write a JSON file, load it, start the timeline and step the clock to a
// chosen millisecond, so an assertion can stand just before a step and another just after it.
class ScenarioTest : public ::testing::Test {
 protected:
  // The test's own thread plays the main thread, so work queued for the main thread runs when the
  // test drains the world.
  void SetUp() override { world_.mainThread().bindToCurrentThread(); }
  // Writes a file into the test's folder and returns its full path for loadFile. The stream is a
  // temporary and closes at the end of its statement, so the text is on disk before the path is
  // used. Writing the same name again replaces the old text, which the table tests rely on.
  std::string write(const std::string& name, const std::string& text) {
    auto path = dir_.path() / name;
    std::ofstream(path) << text;
    return path.string();
  }
  // Moves the simulated clock and passes drain along, so that queued main-thread work is run as
  // part of the step. Steps due exactly at the new time have run when this returns: the tests go
  // to 999 ms, see nothing, then go 1 ms further and see the effect.
  void advance(Duration by) { world_.scheduler().advance(by, [this] { world_.drain(); }); }

  // Declared first and so destroyed last: the folder outlives the world, whose desktop may still
  // hold a journal or a recording in it.
  test::TempDir dir_;
  test::TestWorld world_;
  // Refers into world_, so it has to stay declared after it; members are initialised in the order
  // they are declared.
  SimulatedDesktop& desktop_ = world_.desktop();
};

// A recording longer than one buffer holds (2^24 frames, under six minutes
// at 48 kHz) is read as it plays, so a long dictation can be driven whole.
TEST_F(ScenarioTest, AMicrophoneRecordingLongerThanABufferPlaysToItsEnd) {
  // 16,777,216 frames plus 3000, which is 16,780,216: just past the size one buffer can hold, so
  // the recording can't be loaded in one piece.
  const uint64_t frames = (uint64_t{1} << 24) + 3000;
  // Gives every frame a value that can be worked out again from its index, so nothing has to be
  // kept for the comparison. 7919 is odd, so the low 16 bits take all 65,536 values before they
  // repeat, and neighbouring frames differ: frame 1 gives 7919, frame 9 gives 71,271 - 65,536 =
  // 5735. A read that is off by one frame fails at once.
  const auto sample = [](uint64_t frame) { return static_cast<int16_t>(static_cast<uint16_t>(frame * 7919)); };
  {
    std::vector<uint8_t> header;
    // Appends a number low byte first, as RIFF wants it, whatever the host's own order: 16000 is
    // 0x3E80 and becomes 80 3E 00 00.
    const auto le = [&](uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) header.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // Two bytes for each mono 16-bit frame: 33,560,432 bytes, which fits the 32-bit size field.
    const uint32_t dataBytes = static_cast<uint32_t>(frames * 2);
    header.insert(header.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size counts what follows the field itself: the 44 header bytes less the first 8,
    // plus the samples.
    le(36 + dataBytes, 4);
    header.insert(header.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // The format chunk in its fixed order: 16 bytes long, format 1 for plain PCM, one channel,
    // 16,000 frames a second, 32,000 bytes a second, 2 bytes a frame, 16 bits a sample. The byte
    // rate and frame size must agree with the others: 16,000 times 2 is 32,000.
    le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
    header.insert(header.end(), {'d', 'a', 't', 'a'});
    le(dataBytes, 4);
    // The inner scope closes this stream before the scenario is loaded; otherwise the last samples
    // could still sit in its buffer and the file would be shorter than its header says.
    std::ofstream out(dir_.path() / "long.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    // Written in blocks of 65,536 samples, so the test doesn't hold over 32 MB at once.
    std::vector<int16_t> block(1 << 16);
    for (uint64_t at = 0; at < frames; at += block.size()) {
      // The last block is a short one: 256 full blocks make 2^24 frames and 3000 are left over.
      const auto count = static_cast<std::size_t>(std::min<uint64_t>(block.size(), frames - at));
      for (std::size_t i = 0; i < count; ++i) block[i] = sample(at + i);
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(count * 2));
    }
  }
  ASSERT_EQ(scenario::loadFile(desktop_, write("long.json", R"({"microphone": {"wav": "long.wav"}})")), std::nullopt);
  const auto microphone = desktop_.audioHardware().microphoneSource();
  ASSERT_TRUE(microphone.file);
  EXPECT_EQ(microphone.file->frameCount(), frames);
  auto heard = PCMBuffer::make(AudioFormat::int16Interleaved(16000, 1), 4096);
  ASSERT_TRUE(heard);
  // Three places matter: the start, the first frame past one buffer's capacity, and the tail. At
  // 2^24 only 3000 frames are left and at frames - 1000 only 1000, so both ask for 4096 and must
  // get a short read rather than padding or an error.
  for (const uint64_t at : {uint64_t{0}, uint64_t{1} << 24, frames - 1000}) {
    const uint32_t read = microphone.file->read(at, *heard);
    ASSERT_EQ(read, std::min<uint64_t>(4096, frames - at)) << at;
    for (uint32_t i = 0; i < read; ++i) ASSERT_EQ(heard->int16ChannelData(0)[i], sample(at + i)) << at + i;
  }
  EXPECT_EQ(microphone.file->read(frames, *heard), 0u) << "nothing past the end";
}

TEST_F(ScenarioTest, AFileDescribesTheWholeWorldAndItsTimeline) {
  const auto hello = testing::toneBuffer(AudioFormat::int16Interleaved(16000, 1), 1600, 440, 0.5, 0);
  // The recording has to exist before the load, because a "wav" that names a missing file refuses
  // the whole scenario.
  testing::writeWAV(dir_.path() / "hello.wav", hello);
  auto file = write("world.json", kWorld);
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);

  auto& ax = desktop_.accessibility();
  auto focused = ax.focusedElement();
  ASSERT_EQ(focused.error, ax::kSuccess);
  EXPECT_EQ(focused.element->pid, 501);
  EXPECT_EQ(ax.describe(*focused.element)->value, "Dear team,\n");
  // The pointer at (400, 600) lies inside "body", which spans x 120 to 880 and y 160 to 660.
  // Measured from the other edge of the 900-high screen its y would be 300, still inside, so the
  // lookup must find the focused element.
  auto quartz = ax.currentPointerQuartzLocation();
  EXPECT_EQ(ax.elementAtPosition(*quartz).element, focused.element);
  auto children = ax.copyAttributeValue(*focused.element, "AXChildren");
  ASSERT_EQ(children.error, ax::kSuccess);
  // "send" sits in the window's element list, but its "parent" key hangs it under "body", so it is
  // found among the text area's children.
  auto send = std::get<std::vector<ax::Element>>(*children.value).at(0);
  EXPECT_EQ(ax::stringValue(ax.copyAttributeValue(send, "AXTitle")), "Send");
  EXPECT_EQ(ax.copyAttributeValue(send, "AXEnabled").value, ax::AttributeValue(false));
  EXPECT_EQ(ax.copyAttributeValue(send, "AXIndex").value, ax::AttributeValue(int64_t{3}));
  // Performed on purpose before the journal is read: this is the first entry expected at the end
  // of the test.
  EXPECT_EQ(ax.performAction(send, "AXPress"), ax::kSuccess);

  EXPECT_EQ(desktop_.workspace().frontmostApplication()->localizedName(), "Editor");
  EXPECT_EQ(desktop_.workspace().application(501)->bundleURL(), fs::path("/Applications/Editor.app"));
  EXPECT_EQ(desktop_.windows().window(7)->alpha, 0.5);
  EXPECT_EQ(desktop_.windows().windowList().size(), 1u) << "the terminal's window is off screen";
  // Passing false asks for the windows that are not on screen as well, so the terminal's window 8
  // joins the editor's window 7.
  EXPECT_EQ(desktop_.windows().windowList(false).size(), 2u);
  // "hung" makes the application fail its accessibility reads with an error instead of blocking
  // the caller or giving an empty list.
  EXPECT_EQ(ax.copyAttributeValue(ax.applicationElement(502), "AXWindows").error, ax::kCannotComplete);
  EXPECT_EQ(desktop_.pointer().currentCursor(), Cursor::iBeam());
  EXPECT_EQ(desktop_.pasteboard().string(), "mine");
  EXPECT_EQ(desktop_.microphoneAuthorization().status(), MicrophoneAuthorizationStatus::notDetermined);
  EXPECT_EQ(desktop_.audioHardware().defaultInputDevice().value, 90u);
  EXPECT_EQ(desktop_.audioHardware().device(90)->transportType, audio::kTransportTypeUSB);
  EXPECT_EQ(desktop_.audioHardware().device(90)->sampleRate, 44100);
  EXPECT_EQ(desktop_.audioHardware().device(90)->channelCount, 2u);
  const auto microphone = desktop_.audioHardware().microphoneSource();
  ASSERT_TRUE(microphone.file);
  EXPECT_EQ(microphone.file->format(), hello.format);
  EXPECT_EQ(microphone.file->frameCount(), 1600u);
  auto heard = PCMBuffer::make(hello.format, 2048);
  ASSERT_TRUE(heard);
  // The buffer has room for 2048 frames but the recording has 1600. Storing the count that read
  // returned as the length keeps the unused rest out of the comparison, which would otherwise
  // differ in size.
  heard->frameLength = microphone.file->read(0, *heard);
  EXPECT_EQ(testing::wavBytes(*heard), testing::wavBytes(hello));
  EXPECT_EQ(desktop_.outputVolume().defaultOutputDevice().value, 41u);
  EXPECT_FLOAT_EQ(*desktop_.outputVolume().currentVolume(41), 0.25f);
  // The refusal is journalled like an accepted one, so this call gives the second journal entry
  // expected below.
  EXPECT_FALSE(desktop_.workspace().openURL("https://example.com"));
  EXPECT_EQ(desktop_.network().currentPath().status, NetworkPathStatus::unsatisfied);

  // The timeline runs once started, on the desktop's clock.
  desktop_.timeline().start();
  advance(999ms);
  EXPECT_EQ(ax.describe(*focused.element)->value, "Dear team,\n");
  // At exactly 1000 ms the command key goes down and "body" takes the pasteboard text. Its paste
  // delay is 0, so the text is already there when this step of the clock ends.
  advance(1ms);
  EXPECT_EQ(ax.describe(*focused.element)->value, "Dear team,\nmine");
  // The clock reaches 2000 ms and window 7 closes. The handle the test still holds must now be
  // answered as an invalid element, not with the old text.
  advance(1s);
  EXPECT_EQ(ax.copyAttributeValue(*focused.element, "AXValue").error, ax::kInvalidUIElement);

  // The journal file holds what happened after the world was set up.
  std::ifstream in(dir_.path() / "journal.jsonl");
  std::vector<std::string> kinds;
  for (std::string line; std::getline(in, line);) kinds.push_back(nlohmann::json::parse(line).at("kind"));
  // The one key step gives two posted events, down and up, with the paste applied between them.
  // Nothing from the loading itself appears, and the window that closed at 2000 ms adds no entry.
  EXPECT_EQ(kinds, (std::vector<std::string>{"accessibilityAction", "openURL", "eventPosted", "pasteApplied",
                                             "eventPosted"}));
}

TEST_F(ScenarioTest, HostsThatRefuseActivationIgnoreEarlyFocusWritesAndNormaliseSelections) {
  auto file = write("hosts.json", R"({
    "accessibility": {"trusted": true},
    "applications": [
      {"pid": 501, "name": "Editor", "frontmost": true,
       "windows": [{"number": 7, "frame": [100, 100, 800, 600],
                    "elements": [{"id": "body", "role": "AXTextArea", "value": "abcd", "selection": [0, 0],
                                  "settable": ["AXFocused", "AXSelectedTextRange"],
                                  "behaviour": {"ignoresFirstFocusWrites": 1, "collapsesSelectionWrites": true}}]}]},
      {"pid": 502, "name": "Stubborn", "refusesActivation": true}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  // Refusing is a plain false to the caller; the application is still listed and can be looked up.
  EXPECT_FALSE(desktop_.workspace().application(502)->activate());
  auto& ax = desktop_.accessibility();
  // The file names no focused element, so the test walks down from the application to its window
  // and on to the field instead of asking for the focus.
  auto body = ax.copyAttributeValue(ax.applicationElement(501), "AXChildren");
  auto window = std::get<std::vector<ax::Element>>(*body.value).at(0);
  auto field = std::get<std::vector<ax::Element>>(*ax.copyAttributeValue(window, "AXChildren").value).at(0);
  EXPECT_EQ(ax.setAttributeValue(field, "AXFocused", true), ax::kSuccess);
  // The ignored write still reported success. Code that sets the focus can't trust the result and
  // has to read the focus back, which is what this host lets a test exercise.
  EXPECT_NE(ax.focusedElement().element, field) << "the first write is ignored";
  EXPECT_EQ(ax.setAttributeValue(field, "AXFocused", true), ax::kSuccess);
  EXPECT_EQ(ax.focusedElement().element, field);
  EXPECT_EQ(ax.setSelectedTextRange(field, {1, 2}), ax::kSuccess);
  // Writing the range that starts at 1 and is 2 long reports success but leaves a caret at its
  // end: 1 + 2 = 3, length 0.
  EXPECT_EQ(ax::rangeValue(ax.copyAttributeValue(field, "AXSelectedTextRange")), (ax::TextRange{3, 0}));

  // A count below zero makes no sense for "how many writes to ignore", so it must be refused at
  // load time and not taken as zero.
  auto faulty = write("faulty.json", R"({"applications": [{"pid": 501, "windows": [{"number": 7,
    "frame": [0, 0, 10, 10], "elements": [{"id": "x", "role": "AXTextArea",
    "behaviour": {"ignoresFirstFocusWrites": -1}}]}]}]})");
  auto error = scenario::loadFile(desktop_, faulty);
  ASSERT_TRUE(error);
  EXPECT_NE(error->place.find("ignoresFirstFocusWrites"), std::string::npos) << error->message();
}

TEST_F(ScenarioTest, ChatHostsThatShowOnlyTheirCaretAndClearOnReturn) {
  auto file = write("chat.json", R"({
    "accessibility": {"trusted": true},
    "applications": [
      {"pid": 501, "name": "Chat", "frontmost": true, "focused": "composer",
       "windows": [{"number": 7, "frame": [100, 100, 800, 600],
                    "elements": [{"id": "composer", "role": "AXTextArea", "value": "Hi ", "selection": [3, 0],
                                  "behaviour": {"exposesOnlyCaret": true, "onReturn": "clear",
                                                "ignoresPaste": false}}]}]}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  auto& ax = desktop_.accessibility();
  auto composer = ax.focusedElement().element;
  ASSERT_TRUE(composer);
  // The element exists and has the text "Hi ", but the host gives no value for it. describe, used
  // below, looks at the simulated element directly and so still sees the real text.
  EXPECT_EQ(ax.copyAttributeValue(*composer, "AXValue").error, ax::kNoValue);
  // Only the key going down is posted; that is enough to make the host clear its field.
  desktop_.events().post(InputEvent::key(InputEvent::kKeyCodeReturn, true));
  EXPECT_EQ(desktop_.accessibility().describe(*composer)->value, "");
  // The caret was at 3, behind "Hi ". After the clearing it must be at 0, or it would point past
  // the end of an empty text.
  EXPECT_EQ(ax::rangeValue(ax.copyAttributeValue(*composer, "AXSelectedTextRange")), (ax::TextRange{0, 0}));

  auto faulty = write("faulty-return.json", R"({"applications": [{"pid": 501, "windows": [{"number": 7,
    "frame": [0, 0, 10, 10], "elements": [{"id": "x", "role": "AXTextArea",
    "behaviour": {"onReturn": "explode"}}]}]}]})");
  auto error = scenario::loadFile(desktop_, faulty);
  ASSERT_TRUE(error);
  EXPECT_NE(error->place.find("onReturn"), std::string::npos) << error->message();
}

// Each case is a scenario that must be refused, with the exact place and reason. All of them run
// against the same desktop, so a refused file that left something behind could change what later
// cases find.
TEST_F(ScenarioTest, AFaultyFileIsRefusedWithItsPlaceAndChangesNothing) {
  // The place is a path into the JSON such as /timeline/0/closeWindow, with array positions
  // counted from 0. Text that can't be parsed has no such path, so it is named by line and column
  // instead: in the first case "oops" begins in the third column of the third line.
  struct Case {
    const char* name;
    std::string text;
    std::string place;
    std::string reason;
  };
  const Case cases[] = {
      {"malformed", "{\n  \"pointer\": [1, 2],\n  oops\n}", "line 3 column 3", "malformed JSON"},
      {"not an object", "[]", "/", "expected an object"},
      // The JSON reader cannot hold this number and says so without a place.
      {"number out of range", R"({"pointer": [1e999999, 2]})", "document",
       "malformed JSON (a number out of range)"},
      {"unknown top-level key", R"({"pointr": [1, 2]})", "/pointr", "unknown key"},
      {"unknown nested key",
       R"({"applications": [{"pid": 5, "windows": [{"number": 1, "elements": [{"id": "a", "role": "AXButton", "colour": "red"}]}]}]})",
       "/applications/0/windows/0/elements/0/colour", "unknown key"},
      {"wrong type", R"({"accessibility": {"trusted": "yes"}})", "/accessibility/trusted", "expected true or false"},
      {"microphone file missing", R"({"microphone": {"wav": "nowhere.wav"}})", "/microphone/wav",
       "no file \"nowhere.wav\""},
      {"microphone file not a WAV", R"({"microphone": {"wav": "scenario.json"}})", "/microphone/wav",
       "not a RIFF/WAVE file"},
      {"device rate out of range", R"({"audioDevices": {"devices": [{"id": 5, "sampleRate": 0}]}})",
       "/audioDevices/devices/0/sampleRate", "out of range"},
      {"wrong word", R"({"microphone": {"authorization": "maybe"}})", "/microphone/authorization",
       "expected one of authorized, denied, notDetermined, restricted"},
      {"missing element", R"({"applications": [{"pid": 5, "focused": "body"}]})", "/applications/0/focused",
       "no element \"body\""},
      {"element of another application",
       R"({"applications": [{"pid": 5, "focused": "b"}, {"pid": 6, "windows": [{"number": 1, "elements": [{"id": "b", "role": "AXTextField"}]}]}]})",
       "/applications/0/focused", "element \"b\" belongs to another application"},
      {"missing parent",
       R"({"applications": [{"pid": 5, "windows": [{"number": 1, "elements": [{"id": "a", "role": "AXButton", "parent": "ghost"}]}]}]})",
       "/applications/0/windows/0/elements/0/parent", "no element \"ghost\" listed before this one"},
      {"missing window", R"({"timeline": [{"atMs": 5, "closeWindow": 9}]})", "/timeline/0/closeWindow",
       "no window 9"},
      {"missing application", R"({"timeline": [{"atMs": 5, "frontmost": 77}]})", "/timeline/0/frontmost",
       "no application 77"},
      {"missing element in the timeline", R"({"timeline": [{"atMs": 5, "focus": "x"}]})", "/timeline/0/focus",
       "no element \"x\""},
      {"two actions at once", R"({"timeline": [{"atMs": 5, "pointer": [1, 1], "pasteboard": "x"}]})", "/timeline/0",
       "expected \"atMs\" and exactly one action"},
      {"a hold without its duration", R"({"timeline": [{"atMs": 5, "mouse": "hold"}]})", "/timeline/0/durationMs",
       "missing"},
      {"a duration on something else", R"({"timeline": [{"atMs": 5, "pointer": [1, 1], "durationMs": 3}]})",
       "/timeline/0/durationMs", "only a mouse hold lasts"},
      {"the same pid twice", R"({"applications": [{"pid": 5}, {"pid": 5}]})", "/applications/1/pid",
       "listed twice"},
      {"a wait with no action", R"({"timeline": [{"atMs": 5, "waitFor": {"file": "l", "line": "x", "withinMs": 9}}]})",
       "/timeline/0", "expected \"atMs\" and exactly one action"},
      {"a wait for no file", R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"line": "x", "withinMs": 9}}]})",
       "/timeline/0/waitFor/file", "missing"},
      {"a wait for no line", R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "withinMs": 9}}]})",
       "/timeline/0/waitFor/line", "missing"},
      {"a wait for an empty line",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "", "withinMs": 9}}]})",
       "/timeline/0/waitFor/line", "empty"},
      {"a wait for no lines", R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": [], "withinMs": 9}}]})",
       "/timeline/0/waitFor/line", "empty"},
      {"a wait for an empty line among others",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": ["x", ""], "withinMs": 9}}]})",
       "/timeline/0/waitFor/line/1", "empty"},
      {"a wait withdrawn by an empty line",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x", "withdrawnBy": ["v", ""], "withinMs": 9}}]})",
       "/timeline/0/waitFor/withdrawnBy/1", "empty"},
      {"a wait withdrawn by a single line",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x", "withdrawnBy": "v", "withinMs": 9}}]})",
       "/timeline/0/waitFor/withdrawnBy", "expected an array"},
      {"a wait for new lines that is not true or false",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x", "newOnly": 1, "withinMs": 9}}]})",
       "/timeline/0/waitFor/newOnly", "expected true or false"},
      {"a wait left out by an empty line",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x", "unless": "", "withinMs": 9}}]})",
       "/timeline/0/waitFor/unless", "empty"},
      {"a wait without its limit", R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x"}}]})",
       "/timeline/0/waitFor/withinMs", "missing"},
      {"a wait that may never end",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x", "withinMs": 0}}]})",
       "/timeline/0/waitFor/withinMs", "out of range 1...3600000"},
      {"a wait for something else",
       R"({"timeline": [{"atMs": 5, "report": "r", "waitFor": {"file": "l", "line": "x", "withinMs": 9, "pixel": 1}}]})",
       "/timeline/0/waitFor/pixel", "unknown key"},
      {"a journal that cannot be written", R"({"journal": "no/such/folder/journal.jsonl"})", "/journal",
       "cannot be written (No such file or directory)"},
      {"an analyzer failure nobody knows", R"({"onDeviceSpeech": {"startFailure": "tired"}})",
       "/onDeviceSpeech/startFailure",
       "expected one of unavailable, localeUnavailable, assetInstallationFailed, audioFormatUnavailable, "
       "audioBufferUnavailable, audioConversionFailed, audioBackpressure, analysisFailed"},
      {"a partial without its text", R"({"onDeviceSpeech": {"partials": [{"afterFrames": 10}]}})",
       "/onDeviceSpeech/partials/0/text", "missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The name is fixed for a reason: the case whose microphone file is not a WAV names
    // "scenario.json" itself, a file that is sure to exist and is sure not to be one.
    auto file = write("scenario.json", c.text);
    auto refusal = scenario::loadFile(desktop_, file);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->file, file);
    EXPECT_EQ(refusal->place, c.place);
    EXPECT_EQ(refusal->reason, c.reason);
    // The full message is the file, the place and the reason joined by colons, so a caller can
    // print it as it stands.
    EXPECT_EQ(refusal->message(), file + ": " + c.place + ": " + c.reason);
  }
  // Good parts come first here: none of them may be applied when a later
  // part is bad.
  auto partly = write("partly.json", R"({"pasteboard": [{"type": "public.utf8-plain-text", "text": "x"}],
                                         "accessibility": {"trusted": true},
                                         "applications": [{"pid": 5, "focused": "nowhere"}]})");
  ASSERT_TRUE(scenario::loadFile(desktop_, partly));
  // The pasteboard entry in this file is valid and comes first, yet the count of changes is still
  // 0. The whole file has to be checked before its first part is applied.
  EXPECT_EQ(desktop_.pasteboard().changeCount(), 0);
  EXPECT_FALSE(desktop_.accessibility().isProcessTrusted());
  // One application is there without any scenario; pid 5 must not have joined it.
  EXPECT_EQ(desktop_.workspace().runningApplications().size(), 1u);

  // A file that can't be opened has no place inside it, so the place is the word "file".
  auto missing = scenario::loadFile(desktop_, (dir_.path() / "absent.json").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->place, "file");
}

TEST_F(ScenarioTest, ReadinessThatChangesASilentPromptAnOpenedAppAndAlertAnswers) {
  auto file = write("scenario.json", R"({"accessibility": {"trusted": true, "elementReadErrors": [-25211, 0]},
                                         "microphone": {"authorization": "notDetermined", "request": "noPrompt"},
                                         "openApplication": {"error": "damaged"},
                                         "alertAnswers": [1]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);

  // Each read takes the next error; the last one stays.
  EXPECT_EQ(desktop_.accessibility().focusedElement().error, -25211);
  // The last entry in the list, 0, stands for a read that doesn't fail. What remains is the
  // ordinary answer on a desktop where nothing has the focus, and it must be the same on each
  // later read.
  EXPECT_EQ(desktop_.accessibility().focusedElement().error, ax::kNoValue);
  EXPECT_EQ(desktop_.accessibility().focusedElement().error, ax::kNoValue);

  // The prompt never shows: refused at once, and still undecided.
  std::optional<bool> granted;
  // The answer is checked without draining first, so the callback has to run before requestAccess
  // returns.
  desktop_.microphoneAuthorization().requestAccess([&](bool answer) { granted = answer; });
  EXPECT_EQ(granted, false);
  EXPECT_EQ(desktop_.microphoneAuthorization().status(), MicrophoneAuthorizationStatus::notDetermined);
  EXPECT_EQ(desktop_.journal().entries("microphone.accessRequested").back().field("answer"), "no_prompt");

  std::optional<Workspace::OpenApplicationOutcome> opened;
  // The two option values ask for a new instance and pass one argument; both are looked up in the
  // journal below.
  desktop_.workspace().openApplication("/Applications/Rirerezudu.app", {true, {"--again"}},
                                       [&](Workspace::OpenApplicationOutcome outcome) { opened = outcome; });
  EXPECT_FALSE(opened) << "the answer comes later, never inline";
  // Delivers the queued answer. Callers may therefore finish their own setup after openApplication
  // returns and before the callback runs.
  world_.drain();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->pid, std::nullopt);
  EXPECT_EQ(opened->error, "damaged");
  const auto journalled = desktop_.journal().entries("openApplication").back();
  EXPECT_EQ(journalled.field("newInstance"), "true");
  EXPECT_EQ(journalled.field("arguments"), "--again");
  // A failed opening is journalled too, with what was asked for and "launched" set to false, so a
  // run can show that the attempt was made.
  EXPECT_EQ(journalled.field("launched"), "false");

  // The scripted answer 1 is the position of the button pressed, counted from 0: here "No".
  // Without a scripted answer the modal alert would have nobody to press a button.
  EXPECT_EQ(runModalAlert(AlertStyle::warning, "Sure?", "", {"Yes", "No"}), 1);
  // Scripted answers are kept behind free functions and not in the desktop, so whatever is left of
  // them would reach the tests that follow.
  alerts::clearScriptedAnswers();
}

// Only the place is compared here, not the reason. Each text keeps to one fault: the unknown
// gesture, for one, comes with a listed trackpad so that only the word can be wrong. An item with
// both text and bytes is blamed on "base64", and one with neither on "text".
TEST_F(ScenarioTest, FaultyValuesOfTheNewerKeysAreRefusedWithTheirPlace) {
  struct Case {
    const char* name;
    std::string text;
    std::string place;
  } cases[] = {
      {"a read error that is not a number", R"({"accessibility": {"elementReadErrors": ["x"]}})",
       "/accessibility/elementReadErrors/0"},
      {"a microphone answer nobody knows", R"({"microphone": {"request": "later"}})", "/microphone/request"},
      {"a pid of zero", R"({"openApplication": {"pid": 0}})", "/openApplication/pid"},
      {"an unknown key of the opening", R"({"openApplication": {"pdi": 5}})", "/openApplication/pdi"},
      {"a negative alert answer", R"({"alertAnswers": [-1]})", "/alertAnswers/0"},
      {"pasteboard bytes that are not base64", R"({"pasteboard": [{"type": "public.png", "base64": "iVBOR*=="}]})",
       "/pasteboard/0/base64"},
      {"a pasteboard item with text and bytes",
       R"({"pasteboard": [{"type": "public.png", "text": "x", "base64": "AAE="}]})", "/pasteboard/0/base64"},
      {"a pasteboard item with neither", R"({"pasteboard": [{"type": "public.png"}]})", "/pasteboard/0/text"},
      {"a report that is not a path", R"({"timeline": [{"atMs": 5, "report": 7}]})", "/timeline/0/report"},
      {"a double tap without a trackpad", R"({"timeline": [{"atMs": 5, "trackpad": "doubleTap"}]})",
       "/timeline/0/trackpad"},
      {"a trackpad gesture nobody knows",
       R"({"trackpads": [{"registryID": 1}], "timeline": [{"atMs": 5, "trackpad": "swipe"}]})",
       "/timeline/0/trackpad"},
      {"two trackpads with one id", R"({"trackpads": [{"registryID": 1}, {"registryID": 1}]})",
       "/trackpads/1/registryID"},
      {"a trackpad without its id", R"({"trackpads": [{"builtIn": false}]})", "/trackpads/0/registryID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = scenario::loadFile(desktop_, write("scenario.json", c.text));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->place, c.place);
  }
}

// Needs no scenario. Before any event the time counts from the start of the desktop, so 3 s on the
// clock reads as 3.0; posting a key brings it back to 0, and the clock alone moves it again.
TEST_F(ScenarioTest, SecondsSinceTheLastInputCountFromTheLastEventPosted) {
  advance(3s);
  EXPECT_DOUBLE_EQ(desktop_.events().secondsSinceLastInput(), 3.0);
  desktop_.events().post(InputEvent::key(9, true));
  EXPECT_DOUBLE_EQ(desktop_.events().secondsSinceLastInput(), 0.0);
  advance(1500ms);
  EXPECT_DOUBLE_EQ(desktop_.events().secondsSinceLastInput(), 1.5);
}

TEST_F(ScenarioTest, TheOnDeviceAnalyzerIsOffUnlessTheFileTurnsItOn) {
  // Checked before the load, so that the values below are known to come from the file.
  EXPECT_FALSE(desktop_.onDeviceSpeech().isAvailable());
  auto file = write("speech.json", R"({"onDeviceSpeech": {
      "available": true, "osMajorVersion": 27, "locale": "fr_FR", "analyzerSampleRate": 48000,
      "preparationLatencyMs": 120, "assetsInstalled": false, "assetInstallLatencyMs": 900,
      "preparationFailure": "assetInstallationFailed", "startLatencyMs": 40, "startFailure": "audioFormatUnavailable",
      "consumesAudio": false, "partials": [{"afterFrames": 16000, "text": "bonjour"}],
      "analysisFailsAfterFrames": 48000}})");
  // loadFile returns the refusal, so an empty result means that the file was applied.
  ASSERT_FALSE(scenario::loadFile(desktop_, file));
  // Every value in the file goes into the settings; the millisecond numbers become durations, and
  // the two failure words become values of the failure type.
  const auto settings = desktop_.onDeviceSpeech().settings();
  EXPECT_TRUE(desktop_.onDeviceSpeech().isAvailable());
  EXPECT_EQ(settings.osMajorVersion, 27);
  EXPECT_EQ(settings.localeIdentifier, "fr_FR");
  EXPECT_EQ(settings.analyzerSampleRate, 48000);
  EXPECT_EQ(settings.preparationLatency, 120ms);
  EXPECT_FALSE(settings.assetsInstalled);
  EXPECT_EQ(settings.assetInstallLatency, 900ms);
  EXPECT_EQ(settings.preparationFailure, OnDeviceSpeechFailure::assetInstallationFailed);
  EXPECT_EQ(settings.startLatency, 40ms);
  EXPECT_EQ(settings.startFailure, OnDeviceSpeechFailure::audioFormatUnavailable);
  EXPECT_FALSE(settings.consumesAudio);
  ASSERT_EQ(settings.partials.size(), 1u);
  EXPECT_EQ(settings.partials[0].afterFrames, 16000);
  EXPECT_EQ(settings.partials[0].text, "bonjour");
  EXPECT_EQ(settings.analysisFailsAfterFrames, 48000);
}

TEST_F(ScenarioTest, AMouseHoldPressesWhereThePointerIsAndReleasesAfterItsDuration) {
  // The hold is listed before the pointer move but is due later. Steps run by their time and not
  // by their order in the file, so the press at 1000 ms happens where the move at 500 ms left the
  // pointer.
  auto file = write("hold.json", R"({"timeline": [{"atMs": 1000, "mouse": "hold", "durationMs": 600},
                                                  {"atMs": 500, "pointer": [40, 50]}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  std::vector<std::pair<InputEvent::Type, Point>> seen;
  // Records what passes and returns each event unchanged, so that watching doesn't alter what the
  // rest of the desktop receives.
  desktop_.events().addTap([&](const InputEvent& event) -> std::optional<InputEvent> {
    seen.emplace_back(event.type, event.location);
    return event;
  });
  desktop_.timeline().start();
  // One millisecond before the release, which is due at 1000 + 600 = 1600 ms. The move and the
  // press must be there, and the button must still be down.
  advance(1599ms);
  using Type = InputEvent::Type;
  EXPECT_EQ(seen, (std::vector<std::pair<Type, Point>>{{Type::mouseMoved, {40, 50}}, {Type::leftMouseDown, {40, 50}}}));
  advance(1ms);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2], (std::pair<Type, Point>{Type::leftMouseUp, {40, 50}}));
}

TEST_F(ScenarioTest, AReportShowsTheFieldsAndTheBinaryPasteboardAsTheyAreAtItsMoment) {
  auto file = write("report.json", R"({
    "applications": [{"pid": 501, "bundleID": "com.example.editor", "name": "Editor", "frontmost": true,
      "focused": "body", "windows": [{"number": 7, "frame": [100, 100, 800, 600],
        "elements": [{"id": "body", "role": "AXTextArea", "frame": [120, 160, 760, 500], "value": "Dear team,\n"},
                     {"id": "label", "role": "AXStaticText", "frame": [120, 120, 760, 20]}]}]}],
    "pasteboard": [{"type": "public.utf8-plain-text", "text": "mine"}, {"type": "public.png", "base64": "AP8Aiw=="}],
    "timeline": [{"atMs": 1000, "report": "out/first.json"}, {"atMs": 3000, "report": "out/second.json"}]})");
  // Both reports are written below this folder, named relative to the scenario file.
  fs::create_directories(dir_.path() / "out");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  const auto items = desktop_.pasteboard().items();
  ASSERT_EQ(items.size(), 2u);
  // The length 4 is needed because the data begins with a zero byte: built from the bare literal,
  // the string would end there and be empty.
  EXPECT_EQ(items[1].representations[0].data, std::string("\x00\xff\x00\x8b", 4));

  desktop_.timeline().start();
  advance(1000ms);
  // Changed between the two reports, at 1000 and 3000 ms. The first must keep the old pasteboard
  // and the second must show the new one, which proves that a report is taken at its own moment.
  desktop_.pasteboard().setString("changed");
  advance(2000ms);
  auto read = [&](const char* name) { return nlohmann::json::parse(std::ifstream(dir_.path() / "out" / name)); };
  const auto first = read("first.json");
  EXPECT_EQ(first["elements"]["body"], "Dear team,\n");
  // The label has no value in the file. The report shows it as null, which keeps it apart from a
  // field whose text is empty.
  EXPECT_TRUE(first["elements"]["label"].is_null());
  ASSERT_EQ(first["pasteboard"].size(), 2u);
  // The first index picks the pasteboard item and the second its representation; both items here
  // have one representation each.
  EXPECT_EQ(first["pasteboard"][0][0]["text"], "mine");
  EXPECT_EQ(first["pasteboard"][1][0]["type"], "public.png");
  // Bytes are written back as base64 in the report, the same form in which the scenario gave them.
  EXPECT_EQ(first["pasteboard"][1][0]["base64"], "AP8Aiw==");
  const auto second = read("second.json");
  // Setting a string replaces the whole pasteboard, so the image item is gone along with the old
  // text.
  ASSERT_EQ(second["pasteboard"].size(), 1u);
  EXPECT_EQ(second["pasteboard"][0][0]["text"], "changed");
}

// What the framework thread hands the registered callback.
struct ContactFrame {
  // Whole milliseconds rather than the seconds the callback gets, so that frames can be compared
  // exactly.
  long milliseconds;
  int32_t count;
  bool operator==(const ContactFrame&) const = default;
};
// Guards gFrames, which the framework's thread fills while the test's thread reads it.
std::mutex gFramesLock;
// Global because the callback is a plain function with no pointer to a test of its own. It
// outlives each test, so a test has to clear it before it registers the callback.
std::vector<ContactFrame> gFrames;
int32_t recordFrame(MultitouchDevice, const void*, int32_t count, double timestamp, int32_t) {
  std::lock_guard guard(gFramesLock);
  // Rounds instead of cutting off: 2.05 s has no exact binary form, and a product slightly under
  // 2050 would otherwise be recorded as 2049.
  gFrames.push_back({std::lround(timestamp * 1000), count});
  return 0;
}

TEST_F(ScenarioTest, ADoubleTapReachesTheTrackpadAsTwoTapsTimedOnTheTimeline) {
  auto file = write("tap.json", R"({"trackpads": [{"registryID": 1001}],
                                    "timeline": [{"atMs": 2000, "trackpad": "doubleTap"}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  auto library = desktop_.multitouch().open();
  ASSERT_TRUE(library);
  auto list = library->createList();
  ASSERT_EQ(list->devices.size(), 1u);
  // The trackpad in the library and its entry in the device registry are two views of one device;
  // the service links them, and its entry must have the registryID the file gave, 1001.
  const auto service = library->getService(list->devices[0]);
  ASSERT_EQ(desktop_.deviceRegistry().entryID(service), 1001u);
  EXPECT_TRUE(desktop_.deviceRegistry().conformsTo(service, "AppleMultitouchDevice"));
  const auto properties = desktop_.deviceRegistry().properties(service);
  ASSERT_TRUE(properties);
  // The file leaves out "builtIn", and the trackpad then counts as built in.
  EXPECT_EQ(properties->numberAt("MT Built-In"), 1.0);
  gFrames.clear();
  library->registerCallback(list->devices[0], recordFrame);

  desktop_.timeline().start();
  advance(1999ms);
  // Frames come on another thread. Without this wait the list could be empty just because they had
  // not arrived yet, and the check would prove nothing.
  desktop_.multitouch().waitIdle();
  EXPECT_TRUE(gFrames.empty());
  advance(1ms);
  desktop_.multitouch().waitIdle();
  // Taken only after waitIdle. recordFrame needs the same lock, so holding it while waiting could
  // block the very callback that is being waited for.
  std::lock_guard guard(gFramesLock);
  // Each tap: down, still down, lifted (an empty frame).
  EXPECT_EQ(gFrames, (std::vector<ContactFrame>{{2000, 1}, {2050, 1}, {2100, 0}, {2300, 1}, {2350, 1}, {2400, 0}}));
}

// A step that depends on what the process shows waits for its line in the
// process's log (whole lines only, not one a later line took back), and every
// later step comes as much later; a wait that outlasts its limit stops the
// timeline and says what it waited for.
TEST_F(ScenarioTest, AStepWaitsForItsLineInTheLogAndPutsOffTheStepsAfterIt) {
  const auto log = dir_.path() / "helper.log";
  // Opens and closes the file on each call, so the text is in the log when the timeline next
  // looks. It can also leave a line unfinished, which this test needs.
  auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app) << text; };
  // Six steps, three of which wait on the log. The times in the file are those of a run without
  // delays; each wait that takes longer than its due moment moves everything behind it by that
  // much.
  auto file = write("wait.json", R"({"trackpads": [{"registryID": 1001}],
    "pasteboard": [{"type": "public.utf8-plain-text", "text": "mine"}],
    "timeline": [{"atMs": 1000, "pasteboard": "tapped",
                  "waitFor": {"file": "helper.log", "line": "state=ready", "withdrawnBy": ["vetoed"], "withinMs": 5000}},
                 {"atMs": 1000, "trackpad": "doubleTap"},
                 {"atMs": 1001, "pasteboard": "again",
                  "waitFor": {"file": "helper.log", "line": "state=ready", "withdrawnBy": ["vetoed"],
                              "unless": "next=recording", "newOnly": true, "withinMs": 5000}},
                 {"atMs": 3000, "pasteboard": "finished"},
                 {"atMs": 4000, "pasteboard": "reported",
                  "waitFor": {"file": "helper.log", "line": "[PasteOutcome]", "withinMs": 2000}},
                 {"atMs": 4500, "pasteboard": "never"}],
    "journal": "journal.jsonl"})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  auto library = desktop_.multitouch().open();
  ASSERT_TRUE(library);
  auto list = library->createList();
  gFrames.clear();
  library->registerCallback(list->devices[0], recordFrame);
  desktop_.timeline().start();

  // No log yet; then a line still being written; then ready, taken back.
  advance(1500ms);
  append("{\"message\":\"[DictationTargetPreparation] state=ready\"}\n{\"message\":\"[Hybrid] vetoed\"}\n");
  append("{\"message\":\"[DictationTargetPreparation] state=re");
  advance(500ms);
  // At 2000 ms the log holds a ready line that a later "vetoed" took back, and the beginning of
  // another one. Neither may count.
  EXPECT_EQ(desktop_.pasteboard().string(), "mine");
  append("ady\"}\n");
  // The step has been due since 1000 ms and looks at the log every 100 ms, so the line completed
  // at 2000 ms is not seen until 2100 ms.
  advance(99ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "mine");
  advance(1ms);
  // Ready at 2.1 s, 1.1 s late: the tap beside it is timed that much later.
  EXPECT_EQ(desktop_.pasteboard().string(), "tapped");
  // Seen at 2100 ms instead of 1000 ms, so all later steps are now 1100 ms late.
  EXPECT_EQ(desktop_.timeline().delay(), 1100ms);
  desktop_.multitouch().waitIdle();
  {
    // The lock is held for this block alone, since the clock goes on afterwards and the callback
    // may need it.
    std::lock_guard guard(gFramesLock);
    ASSERT_FALSE(gFrames.empty());
    EXPECT_EQ(gFrames.front(), (ContactFrame{2100, 1}));
  }
  // The step that would tap again waits for ready anew, and is left out
  // once the process records.
  advance(200ms);
  append("{\"message\":\"next=recording\"}\n");
  advance(1ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "tapped");
  // The step looks again at 2301 ms, finds the recording line and is left out. The time it spent
  // waiting still counts: 2301 - 1001 = 1300 ms.
  EXPECT_EQ(desktop_.timeline().delay(), 1300ms);
  // The next step is due at 3000 + 1300 = 4300 ms, and this stops the clock at 4299 ms.
  advance(1998ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "tapped");
  advance(1ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "finished");

  // Nothing says the paste ended: 2 s after its time the rest is dropped.
  advance(3s);
  EXPECT_EQ(desktop_.pasteboard().string(), "finished");
  // Long enough for the step listed at 4500 ms to run if it had only been put off; it must have
  // been dropped.
  advance(10s);
  EXPECT_EQ(desktop_.pasteboard().string(), "finished");
  std::ifstream in(dir_.path() / "journal.jsonl");
  std::vector<nlohmann::json> expired;
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line);
    if (record.at("kind") == "timelineWaitExpired") expired.push_back(record.at("fields"));
  }
  ASSERT_EQ(expired.size(), 1u);
  // The entry names the waiting step by its place in the file, position 4 counted from 0, and
  // gives the line and the full path of the log, so that a stopped run explains itself.
  EXPECT_EQ(expired[0].at("waitedFor"),
            "/timeline/4/waitFor: a line with \"[PasteOutcome]\" in " + (dir_.path() / "helper.log").string());
  EXPECT_EQ(expired[0].at("waitedMs"), "2000");
}

// A user who acts on either of two things: tapping again once the process
// shows it is ready anew or once it says the tap was not taken.
TEST_F(ScenarioTest, AStepWaitingForEitherOfTwoLinesActsOnWhicheverComesFirst) {
  const auto log = dir_.path() / "helper.log";
  auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app) << text; };
  // Both awaited lines are in the log before the first step is due, and "newOnly" must pass over
  // them.
  append("{\"message\":\"state=ready\"}\n{\"message\":\"activation=rejected\"}\n");
  auto file = write("either.json", R"({"timeline": [
    {"atMs": 100, "pasteboard": "again",
     "waitFor": {"file": "helper.log", "line": ["state=ready", "activation=rejected"], "withdrawnBy": ["vetoed"],
                 "unless": "next=recording", "newOnly": true, "withinMs": 5000}},
    {"atMs": 200, "pasteboard": "once more",
     "waitFor": {"file": "helper.log", "line": ["state=ready", "activation=rejected"], "newOnly": true,
                 "withinMs": 5000}}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  desktop_.timeline().start();

  // The lines written before the step was due do not count; a withdrawn one
  // does not either.
  advance(500ms);
  append("{\"message\":\"state=ready\"}\n{\"message\":\"vetoed\"}\n");
  advance(500ms);
  // The ready line was new, but "vetoed" followed it before the step looked again, so the step
  // goes on waiting.
  EXPECT_NE(desktop_.pasteboard().string(), "again");
  append("{\"message\":\"[TrackpadGesture] activation=rejected reason=stale\"}\n");
  advance(100ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "again");
  // The first step ran 1000 ms late, so the second is due at 1200 ms, within this half second. The
  // ready line written after it is therefore new to that step, while the rejection that released
  // the first one is not.
  advance(500ms);
  append("{\"message\":\"[DictationTargetPreparation] state=ready\"}\n");
  advance(100ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "once more");
}

// A second dictation's step that would tap again is left out once that
// dictation records, not on the line the first one wrote and then took
// back by finishing.
TEST_F(ScenarioTest, AStepIsLeftOutOnlyWhileItsLineStandsNotTakenBack) {
  const auto log = dir_.path() / "helper.log";
  auto append = [&](const std::string& text) { std::ofstream(log, std::ios::app) << text; };
  // The earlier dictation's two lines: recording began, then finishing took it back. The recording
  // line is still in the log, so a search for it alone would wrongly leave the first step out.
  append("{\"message\":\"previous=requestingPermission next=recording\"}\n"
         "{\"message\":\"previous=recording next=finishing\"}\n");
  auto file = write("second.json", R"({"timeline": [
    {"atMs": 100, "pasteboard": "again",
     "waitFor": {"file": "helper.log", "line": "activation=rejected", "unless": "next=recording",
                 "unlessWithdrawnBy": ["next=finishing", "next=idle"], "newOnly": true, "withinMs": 5000}},
    {"atMs": 200, "pasteboard": "once more",
     "waitFor": {"file": "helper.log", "line": "activation=rejected", "unless": "next=recording",
                 "unlessWithdrawnBy": ["next=finishing", "next=idle"], "newOnly": true, "withinMs": 5000}}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  desktop_.timeline().start();
  advance(300ms);
  // Arrives after the first step was due at 100 ms, so it counts as new and releases the step at
  // its next look.
  append("{\"message\":\"[TrackpadGesture] activation=rejected reason=insertion_in_flight\"}\n");
  advance(100ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "again") << "the first dictation's recording was taken back";
  // No finishing or idle line follows this one, so it stands and the second step must not write
  // "once more", even with the rejection that comes after it.
  append("{\"message\":\"[DictationState] previous=requestingPermission next=recording\"}\n");
  append("{\"message\":\"[TrackpadGesture] activation=rejected reason=dictation_not_idle\"}\n");
  advance(100ms);
  EXPECT_EQ(desktop_.pasteboard().string(), "again") << "left out: this dictation records";
}

// A log rotated by size is renamed aside and begun anew under its name: a
// step waiting for a line sees it wherever the rotation put it, even when
// the new file has outgrown what was read of the old one by the next look.
TEST_F(ScenarioTest, AWaitSeesItsLineAcrossTheLogsRotation) {
  struct Case {
    const char* name;
    // Written to the live file before the rotation, then to the new file.
    std::string before;
    std::string after;
  };
  // One log line of 4015 bytes. The log starts with two, 8030 bytes, so a step that has looked
  // once has read that far.
  const std::string filler = "{\"message\":\"" + std::string(4000, 'x') + "\"}\n";
  // The three ways a log can move on under a waiting step. In the second, the new file has 28 +
  // 8030 = 8058 bytes, more than the 8030 already read: a reader that went by size alone would go
  // on near its end and miss the line at its start. In the third, the file shrinks to 28 bytes
  // without being renamed.
  const std::vector<Case> cases = {
      {"the line was the old file's last", filler + "{\"message\":\"[Insert] id=7\"}\n", filler + filler},
      {"the line opens a new file longer than the old", filler, "{\"message\":\"[Insert] id=7\"}\n" + filler + filler},
      {"the line in a file rewritten in place", "", "{\"message\":\"[Insert] id=7\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("rz-rotation");
    world_.drain();
    // A desktop of its own for each case, so no timeline or pasteboard carries over. It still runs
    // on the fixture's clock, which is why advance drives it.
    SimulatedDesktop desktop;
    const auto log = dir.path() / "helper.log";
    std::ofstream(log) << filler << filler;
    const auto file = dir.path() / "wait.json";
    std::ofstream(file) << R"({"timeline": [{"atMs": 100, "pasteboard": "inserted",
        "waitFor": {"file": "helper.log", "line": "[Insert]", "withinMs": 60000}}]})";
    ASSERT_EQ(scenario::loadFile(desktop, file.string()), std::nullopt);
    desktop.timeline().start();
    // Takes the step past its due time of 100 ms, so it has already looked at the old file when
    // the rotation happens.
    advance(300ms);
    ASSERT_NE(desktop.pasteboard().string(), "inserted");
    std::ofstream(log, std::ios::app) << c.before;
    // The path taken depends on the words "in place" in the case's name, so that name can't be
    // reworded freely.
    if (std::string(c.name).find("in place") != std::string::npos) {
      // Empties the same file and writes to it again; the other branch renames the old file and
      // creates a second one under its name.
      std::ofstream(log, std::ios::trunc) << c.after;
    } else {
      fs::rename(log, dir.path() / "helper.log.1");
      std::ofstream(log) << c.after;
    }
    advance(300ms);
    EXPECT_EQ(desktop.pasteboard().string(), "inserted");
  }
}

// A long run (fifty dictations, several waits each) must not keep what its
// finished steps watched: every wait holds its file open while it waits, and
// one kept per step ran the process out of descriptors and grew its memory
// with every dictation. Whether the steps ran, were left out or the run
// stopped at a wait that expired, no file stays open once they are done.
TEST_F(ScenarioTest, StepsThatWaitedLetTheirFilesGoOnceTheyAreDone) {
  // Counts the process's open descriptors through Linux's /proc. Listing the folder opens one
  // more, but it does so in each count, so comparing two counts is still right.
  const auto openFiles = [] {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  };
  struct Case {
    const char* name;
    const char* waitFor;  // each of the 40 steps' wait
    const char* last;     // the pasteboard once the run is over
  };
  const std::vector<Case> cases = {
      {"every wait met", R"({"file": "helper.log", "line": "state=ready", "withinMs": 5000})", "step 39"},
      {"every step left out", R"({"file": "helper.log", "line": "never", "unless": "next=idle", "withinMs": 5000})",
       "mine"},
      {"the first wait expires", R"({"file": "helper.log", "line": "never", "withinMs": 500})", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("rz-waits");
    world_.drain();
    SimulatedDesktop desktop;
    desktop.pasteboard().setString("mine");
    // One line serves all the cases: "state=ready" meets the first wait, "next=idle" leaves out
    // the steps of the second, and neither is the "never" that the third waits for.
    std::ofstream(dir.path() / "helper.log") << "{\"message\":\"state=ready next=idle\"}\n";
    std::string timeline;
    // Builds forty steps from 100 to 490 ms, 10 ms apart. Each writes its own number to the
    // pasteboard, so the final text tells which step ran last.
    for (int i = 0; i < 40; ++i) {
      timeline += std::string(i ? "," : "") + R"({"atMs": )" + std::to_string(100 + i * 10) +
                  R"(, "pasteboard": "step )" + std::to_string(i) + R"(", "waitFor": )" + c.waitFor + "}";
    }
    const auto file = dir.path() / "waits.json";
    std::ofstream(file) << R"({"timeline": [)" + timeline + "]}";
    // Counted before the load, so files opened while loading are included in what must be closed
    // again.
    const auto before = openFiles();
    ASSERT_EQ(scenario::loadFile(desktop, file.string()), std::nullopt);
    desktop.timeline().start();
    // Covers all three endings: the last step is due at 490 ms, and the first wait of the third
    // case expires at 100 + 500 = 600 ms, which also drops the 39 steps behind it.
    advance(2s);
    EXPECT_EQ(desktop.pasteboard().string(), c.last);
    EXPECT_EQ(openFiles(), before);
  }
}

// A key typed on the keyboard reaches the session with no posting process,
// as the process's own taps tell it from a key some process posted.
TEST_F(ScenarioTest, KeysComeFromTheKeyboardOrFromThePostingProcess) {
  auto file = write("keys.json", R"({"timeline": [
    {"atMs": 100, "key": {"keyCode": 53, "hardware": true}},
    {"atMs": 200, "key": {"keyCode": 53}},
    {"atMs": 300, "key": {"keyCode": 53, "hardware": false}}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  // Drops whatever arrived before the timeline starts, so that only its three keys are looked at.
  desktop_.sessionEvents().clearArrived();
  desktop_.timeline().start();
  advance(400ms);
  std::vector<std::pair<uint32_t, bool>> keys;
  for (const auto& event : desktop_.sessionEvents().arrived()) {
    // Keeps the event type and whether the source process is 0, the mark of a key typed on the
    // keyboard.
    if (event.keyCode == 53) keys.emplace_back(event.type, event.sourceProcessID == 0);
  }
  using Keys = std::vector<std::pair<uint32_t, bool>>;
  // Each key step sends down and then up. Leaving "hardware" out gives the same as setting it to
  // false: a key posted by a process.
  EXPECT_EQ(keys, (Keys{{SessionEvent::kKeyDown, true}, {SessionEvent::kKeyUp, true},
                        {SessionEvent::kKeyDown, false}, {SessionEvent::kKeyUp, false},
                        {SessionEvent::kKeyDown, false}, {SessionEvent::kKeyUp, false}}));
  EXPECT_EQ(desktop_.journal().entries("eventPosted").size(), 6u) << "each journalled alike";

  auto bad = write("bad-key.json", R"({"timeline": [{"atMs": 1, "key": {"keyCode": 53, "hardware": "yes"}}]})");
  auto refusal = scenario::loadFile(desktop_, bad);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->place, "/timeline/0/key/hardware");
}

// A step may tell another program something at its moment (the loopback
// service's command pipe): the line is appended whole once the step's wait
// is over, and never before.
TEST_F(ScenarioTest, AStepAppendsItsLineToAFileOnceItsWaitIsOver) {
  const auto log = dir_.path() / "helper.log";
  auto file = write("tell.json", R"({"timeline": [
    {"atMs": 100, "append": {"file": "service.in", "line": "stop"},
     "waitFor": {"file": "helper.log", "line": "previous=recording", "withinMs": 5000}}],
    "journal": "journal.jsonl"})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  // The file already has a line, which must survive: the step adds to the file and doesn't replace
  // it.
  std::ofstream(dir_.path() / "service.in") << "sample hello\n";
  desktop_.timeline().start();
  // The step has been due since 100 ms, but the log doesn't exist yet. A missing log counts as a
  // line not yet seen and not as an error.
  advance(1s);
  auto told = [&] {
    std::ifstream in(dir_.path() / "service.in");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(told(), "sample hello\n");
  std::ofstream(log) << "{\"message\":\"[DictationState] previous=recording next=finishing\"}\n";
  advance(200ms);
  EXPECT_EQ(told(), "sample hello\nstop\n");

  struct Bad {
    const char* text;
    const char* place;
  };
  // The line may not contain a line break, since it would reach the reader as two commands. The
  // other texts leave out a needed key or add an unknown one.
  for (const auto& bad : std::vector<Bad>{
           {R"({"timeline": [{"atMs": 1, "append": {"file": "f"}}]})", "/timeline/0/append/line"},
           {R"({"timeline": [{"atMs": 1, "append": {"line": "stop"}}]})", "/timeline/0/append/file"},
           {R"({"timeline": [{"atMs": 1, "append": {"file": "f", "line": "a\nb"}}]})", "/timeline/0/append/line"},
           {R"({"timeline": [{"atMs": 1, "append": {"file": "f", "line": "a", "mode": "x"}}]})",
            "/timeline/0/append/mode"}}) {
    SCOPED_TRACE(bad.text);
    auto refusal = scenario::loadFile(desktop_, write("bad.json", bad.text));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->place, bad.place);
  }
}

// The user presses the process's own controls on the timeline, after what
// the process shows: a control that is not there takes nothing, and the
// journal says so.
TEST_F(ScenarioTest, AStepPressesAControlOfTheProcesssPanelsByItsName) {
  PanelSettings settings;
  settings.contentRect = {{100, 100}, {200, 60}};
  auto panel = desktop_.panels().makePanel(settings, "bubble");
  int sent = 0;
  // "send" is the name that the timeline's "press" looks for.
  auto send = Button::make({{10, 10}, {44, 44}}, "send");
  send->action = [&sent] { ++sent; };
  panel->contentView()->addSubview(send);
  auto file = write("press.json", R"({"timeline": [
    {"atMs": 100, "press": "send"},
    {"atMs": 200, "press": "send", "waitFor": {"file": "helper.log", "line": "next=recording", "withinMs": 5000}},
    {"atMs": 300, "press": "Retry"}]})");
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  desktop_.timeline().start();
  // By now the first press has been tried and found nothing, the second is waiting for the log,
  // and the third is held back behind it although it is listed for 300 ms.
  advance(500ms);
  EXPECT_EQ(sent, 0) << "the panel is not on screen yet";
  // Put on screen before the log line is written, so that the button can be found once the waiting
  // step goes ahead.
  panel->orderFrontRegardless();
  std::ofstream(dir_.path() / "helper.log") << "{\"message\":\"[DictationState] next=recording\"}\n";
  advance(200ms);
  EXPECT_EQ(sent, 1);
  advance(200ms);
  std::vector<std::pair<std::string, std::string>> pressed;
  for (const auto& entry : desktop_.journal().entries("controlPressed")) {
    pressed.emplace_back(entry.field("name"), entry.field("ok"));
  }
  // Each attempt is journalled, including the two that found no control. A press that fails
  // doesn't stop the timeline: the steps after it still run.
  EXPECT_EQ(pressed, (std::vector<std::pair<std::string, std::string>>{
                         {"send", "false"}, {"send", "true"}, {"Retry", "false"}}));
  // An empty name could match no control, so it is refused when the file is loaded.
  auto refusal = scenario::loadFile(desktop_, write("bad.json", R"({"timeline": [{"atMs": 1, "press": ""}]})"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->place, "/timeline/0/press");
}

// The control file gives a run the user's hands at any moment: the pointer
// moved, a click anywhere, a key typed on the keyboard or posted.
TEST_F(ScenarioTest, TheControlFileMovesAndClicksThePointerAndTypesKeys) {
  const auto control = dir_.path() / "control";
  desktop_.watchControlFile(control);
  desktop_.sessionEvents().clearArrived();
  // Four good commands and then four bad ones: an unknown modifier, a missing key code, a
  // coordinate that is not a number and a button that doesn't exist.
  std::ofstream(control, std::ios::app) << "pointer 300 200\nclick 310 210\nkey hardware 53\nkey 9 command\n"
                                        << "key 9 sideways\nkey hardware\npointer 1 two\nclick-button Nothing\n";
  // The control file is looked at as the clock moves; 150 ms is enough for all eight lines to be
  // read and carried out.
  advance(150ms);
  std::vector<std::tuple<uint32_t, uint16_t, bool>> arrived;
  for (const auto& event : desktop_.sessionEvents().arrived()) {
    arrived.emplace_back(event.type, event.keyCode, event.sourceProcessID == 0);
  }
  using Events = std::vector<std::tuple<uint32_t, uint16_t, bool>>;
  // The click gives only a press and a release, with no move before them, although the pointer
  // ends at its position. Pointer events and the "hardware" key come with no source process, while
  // the plain key comes from a posting one. The bad lines add no events.
  EXPECT_EQ(arrived, (Events{{SessionEvent::kMouseMoved, 0, true},
                             {SessionEvent::kLeftMouseDown, 0, true},
                             {SessionEvent::kLeftMouseUp, 0, true},
                             {SessionEvent::kKeyDown, 53, true},
                             {SessionEvent::kKeyUp, 53, true},
                             {SessionEvent::kKeyDown, 9, false},
                             {SessionEvent::kKeyUp, 9, false}}));
  EXPECT_EQ(desktop_.pointer().location().x, 310);
  std::vector<std::pair<std::string, std::string>> commands;
  for (const auto& entry : desktop_.journal().entries("controlCommand")) {
    commands.emplace_back(entry.field("command"), entry.field("ok"));
  }
  // Each line is answered on its own, so a bad one is journalled as "false" and those after it are
  // still tried.
  EXPECT_EQ(commands, (std::vector<std::pair<std::string, std::string>>{{"pointer 300 200", "true"},
                                                                        {"click 310 210", "true"},
                                                                        {"key hardware 53", "true"},
                                                                        {"key 9 command", "true"},
                                                                        {"key 9 sideways", "false"},
                                                                        {"key hardware", "false"},
                                                                        {"pointer 1 two", "false"},
                                                                        {"click-button Nothing", "false"}}));
}

TEST_F(ScenarioTest, TheOlderVariablesStillScriptTheDesktopAndWinOverTheFile) {
  auto file = write("world.json", R"({"accessibility": {"trusted": false}, "outputVolume": {"volume": 0.9}})");
  // The file is applied first and the variables after it; what they set replaces the file's
  // values, as with "trusted", which the file turns off.
  ASSERT_EQ(scenario::loadFile(desktop_, file), std::nullopt);
  std::map<std::string, std::string> environment{
      {"RIREREZUDU_SIM_AX_TRUSTED", "1"},           {"RIREREZUDU_SIM_AX_GRANT_ON_PROMPT", "1"},
      {"RIREREZUDU_SIM_OUTPUT_VOLUME", "0.02"},     {"RIREREZUDU_SIM_OUTPUT_DEVICE", "44"},
      {"RIREREZUDU_SIM_MICROPHONE", "denied"},      {"RIREREZUDU_SIM_MICROPHONE_REQUEST", "pending"},
      {"RIREREZUDU_SIM_NETWORK_PATH", "requiresConnection"}};
  // The lookup is passed in as a function, so the test needs no real environment variables. A name
  // that isn't in the map gives null, as an unset variable would. The returned pointers belong to
  // the map, which must not change during the call.
  scenario::applyEnvironment(desktop_, [&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
  EXPECT_TRUE(desktop_.accessibility().isProcessTrusted());
  EXPECT_EQ(desktop_.outputVolume().defaultOutputDevice().value, 44u);
  // The volume is read on device 44, the one the variables chose, and is their 0.02 instead of the
  // file's 0.9.
  EXPECT_FLOAT_EQ(*desktop_.outputVolume().currentVolume(44), 0.02f);
  EXPECT_EQ(desktop_.microphoneAuthorization().status(), MicrophoneAuthorizationStatus::denied);
  EXPECT_EQ(desktop_.network().currentPath().status, NetworkPathStatus::requiresConnection);
}

}  // namespace
}  // namespace rz::platform
