// A dictation's final text from the product controller, through the
// coordinator as the application builds it, into a field on the simulated
// desktop: the user speaks, stops, and the loopback service's words land
// formatted after what the field held, the user's clipboard is theirs
// again, and the coordinator is idle. Once with the destination given, once
// started and stopped by a trackpad double tap on the field.

#include <gtest/gtest.h>

#include <thread>

#include "support/accessibility_work.h"
#include "accessibility/AccessibilitySupport.h"
#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/scenario.h"
#include "coordination/LastDictationRecovery.h"
#include "dictation/DictationController.h"
#include "shell/AppController.h"
#include "shell/assembled_editor.h"
#include "ui/controls/ActionHotkeys.h"
#include "ui/controls/BubbleController.h"
#include "platform/clock.h"
#include "support/build_paths.h"
#include "support/speaking_dictation.h"
#include "support/test_world.h"

namespace rz {
namespace {

using namespace std::chrono_literals;
namespace ax = platform::ax;

constexpr int32_t kChat = 501;

TEST(DictationInsertionEndToEnd, AFinalTextLandsFormattedAndTheClipboardIsTheUsersAgain) {
  // A chat field continues its sentence; a search field takes a query, so
  // the spoken full stop does not reach it.
  const struct {
    const char* name;
    ax::ElementDescription field;
    std::pair<int64_t, int64_t> caret;
    const char* transcript;
    std::string valueAfter;
  } cases[] = {
      {"a chat field",
       {.pid = kChat,
        .role = "AXTextArea",
        .frame = platform::Rect{{120, 160}, {760, 40}},
        .windowNumber = 7,
        .selectedTextRange = ax::TextRange{11, 0},
        .selectedTextRangeSettable = true,
        .value = "See you at.",
        .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}},
       {11, 0},
       "the office at noon",
       "See you at. The office at noon"},
      {"a search field",
       {.pid = kChat,
        .role = "AXTextField",
        .subrole = "AXSearchField",
        .frame = platform::Rect{{120, 160}, {300, 24}},
        .windowNumber = 7,
        .attributes = {{"AXEnabled", true}},
        .selectedTextRange = ax::TextRange{0, 0},
        .selectedTextRangeSettable = true,
        .value = "",
        .settable = {"AXFocused", "AXValue", "AXSelectedTextRange"}},
       {0, 0},
       "weather in Paris tomorrow, please.",
       "Weather in Paris tomorrow, please"},
  };
  // The listening cue that sounds before capture comes from the built bundle.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle()));
  struct MainBundleBack {
    ~MainBundleBack() { platform::Bundle::overrideMainForTesting(std::nullopt); }
  } mainBundleBack;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::MainLoop::shared().bindToCurrentThread();
    test::TestWorld world;
    test::CapturedDiagnostics diagnostics;
    platform::SimulatedDesktop& desktop = world.desktop();
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({kChat, "com.example.chat", "Chat", platform::TerminateBehavior::obey(), {}});
    desktop.addWindow({.number = 7, .ownerPid = kChat, .frame = {{100, 100}, {800, 600}}, .title = "Chat"});
    const auto field = desktop.addElement(c.field);
    desktop.setFrontmost(kChat);
    desktop.setFocusedElement(field);
    const std::vector<platform::PasteboardItem> clipboard = {
        platform::PasteboardItem(std::vector<platform::PasteboardRepresentation>{
            {"com.example.binary", std::string("\x00\xFF", 2)}, {platform::kPlainTextType, "mine"}}),
        platform::PasteboardItem{platform::kPlainTextType, "second"}};
    desktop.pasteboard().setItems(clipboard);

    desktop.microphoneAuthorization().setStatus(platform::MicrophoneAuthorizationStatus::authorized);
    test::SpeakingDictation speaking(desktop, c.transcript);
    AppController::Arguments arguments;

    arguments.scheduler = &world.scheduler();

    arguments.mainThread = &world.mainThread();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    arguments.dictationController = speaking.make(world.scheduler());
    auto controller = AppController::make(arguments);
    controller->configureCallbacks();

    // Where the dictation started: the field, caret where the user left it.
    EditableDestination destination;
    destination.target = field;
    destination.capturedProcessIdentifier = kChat;
    destination.windowIdentity =
        static_cast<uint32_t>(*AccessibilitySupport::owningWindowIdentity(desktop.accessibility(), field));
    destination.activationSelection = c.caret;
    controller->targets().setDestination(destination);

    // Background Accessibility work may post back to the main loop, so the
    // loop keeps running while it is out.
    const auto settle = [] { test::settleAccessibilityWork(); };
    // The user starts and speaks, then adds the words with the bubble's
    // Space key; the service confirms them.
    ASSERT_TRUE(test::startProductRecording(*controller, &world));
    ASSERT_TRUE(speaking.speakInto(*controller, [&] { world.scheduler().advance(10ms, settle); }));
    const auto dictation = controller->dictation();
    // The key takes effect once the bar's controls have finished arriving.
    bool added = false;
    for (int i = 0; i < 200 && !added; ++i) {
      added = controller->bubble()->actionBar().performHotkey(BubbleHotkeyAction::paste);
      if (!added) world.scheduler().advance(10ms, settle);
    }
    ASSERT_TRUE(added) << controller->bubble()->presentationDiagnosticDescription();
    ASSERT_TRUE(world.mainThread().runUntil([&] { return dictation->state() == DictationController::State::idle; },
                                            10s));
    for (int i = 0; i < 3000; ++i) {
      settle();
      world.scheduler().advance(1ms, settle);
    }
    settle();

    EXPECT_EQ(desktop.accessibility().describe(field)->value, c.valueAfter);
    EXPECT_EQ(desktop.pasteboard().items(), clipboard);
    EXPECT_FALSE(controller->insertion().pasteInsertionTask());
    EXPECT_FALSE(controller->transcript().recoverableTranscript());
    EXPECT_EQ(diagnostics.messages("[Beep]").size(), 0u);
  }
}

// An editor's text area under the pointer (the pasteboard holds the user's
// text and an image), a built-in trackpad, and the helper as the
// application assembles it, once it has found the field ready. `behaviour`,
// when given, is the text area's scripted behaviour (JSON members).
class TrackpadEditor {
 public:
  explicit TrackpadEditor(const std::string& behaviour = {})
      : speaking_(world_.desktop(), "the office at noon") {
    refusal_ = platform::scenario::apply(desktop, "editor.json", scenario(behaviour));
    if (refusal_) return;
    clipboard = desktop.pasteboard().items();
    using PV = platform::PropertyValue;
    const auto service = desktop.deviceRegistry().add(
        {.id = 1001,
         .classes = {"AppleMultitouchDevice"},
         .properties = PV::dict(
             {{"DeviceUsagePairs",
               PV::list({PV::dict({{"DeviceUsagePage", PV::of(0x0D)}, {"DeviceUsage", PV::of(0x05)}})})},
              {"MT Built-In", PV::of(1)}})});
    trackpad_ = desktop.multitouch().plug({.service = service});

    AppController::Arguments arguments;
    arguments.scheduler = &world_.scheduler();
    arguments.mainThread = &world_.mainThread();
    arguments.runtimeMode = AppRuntimeMode::electronHelper;
    arguments.serverOwnedDictation = true;
    arguments.desktop = &desktop;
    // The dictation's service hears the user and answers with these words.
    arguments.dictationController = speaking_.make(world_.scheduler());
    controller = AppController::make(arguments);
    controller->configureCallbacks();
    controller->startCursorRuntime("launch");
  }

  // Nothing refused the scenario and the helper found the field ready.
  ::testing::AssertionResult ready() {
    if (refusal_) return ::testing::AssertionFailure() << refusal_->message();
    if (!paced(3000, [&] {
          return !diagnostics.messages("[DictationTargetPreparation] state=ready trigger=verified_editable").empty();
        }))
      return ::testing::AssertionFailure() << log();
    return ::testing::AssertionSuccess();
  }

  // The trackpad's frames and the detector's Accessibility probe come from
  // threads of their own: nothing is judged until they have reported.
  void settle() {
    test::settleAccessibilityWork(std::chrono::seconds(10), [this] { desktop.multitouch().waitIdle(); });
  }
  bool run(int milliseconds, const std::function<bool()>& until) {
    for (int i = 0; i < milliseconds; ++i) {
      settle();
      if (until()) return true;
      world_.scheduler().advance(1ms, [this] { settle(); });
    }
    settle();
    return until();
  }
  // The detector's probe and the trackpad monitor work on threads of their
  // own, on the real clock: until the gesture is taken, each millisecond of
  // the clock also gives them a millisecond of real time, so a time-out of
  // theirs means what it would mean on a user's machine.
  bool paced(int milliseconds, const std::function<bool()>& until) {
    for (int i = 0; i < milliseconds; ++i) {
      settle();
      if (until()) return true;
      world_.scheduler().advance(1ms, [this] { settle(); });
      std::this_thread::sleep_for(1ms);
    }
    settle();
    return until();
  }
  std::vector<std::string> lines(const std::string& prefix) { return diagnostics.messages(prefix); }
  bool recording() const { return controller->dictation()->state() == DictationController::State::recording; }
  std::string log() {
    std::string all;
    for (const auto& line : diagnostics.messages("[")) all += line + "\n";
    return all;
  }

  // One finger taps twice, 300 ms apart, in the middle of the trackpad.
  void doubleTap() {
    using Touch = platform::SimulatedMultitouch;
    const double at = world_.clock().systemUptimeSeconds();
    std::vector<Touch::Frame> frames;
    for (int tap = 0; tap < 2; ++tap) {
      const Touch::Finger finger{1 + tap, 0.5f, 0.5f};
      frames.push_back(Touch::frame(at + 0.3 * tap, {finger}));
      frames.push_back(Touch::frame(at + 0.3 * tap + 0.05, {finger}));
      frames.push_back(Touch::liftFrame(at + 0.3 * tap + 0.1));
    }
    desktop.multitouch().deliver(trackpad_, std::move(frames));
  }
  // The user speaks; the service hears the words.
  bool speak() {
    return speaking_.speakInto(*controller, [this] { world_.scheduler().advance(10ms, [this] { settle(); }); });
  }

 private:
  static std::string scenario(const std::string& behaviour) {
    return R"({
    "applications": [
      {"pid": 501, "bundleID": "com.example.editor", "name": "Editor", "frontmost": true, "focused": "body",
       "bundlePath": "/Applications/Editor.app",
       "windows": [{"number": 7, "frame": [100, 100, 800, 600], "title": "Draft",
                    "elements": [{"id": "body", "role": "AXTextArea", "frame": [120, 160, 760, 500],
                                  "value": "Dear team,\n", "selection": [11, 0],
                                  "settable": ["AXValue", "AXSelectedTextRange", "AXFocused"])" +
           (behaviour.empty() ? std::string() : ", \"behaviour\": {" + behaviour + "}") + R"(}]}]}],
    "pointer": [400, 500],
    "cursor": "IBeam",
    "cursorRegions": [{"frame": [120, 160, 760, 500], "cursor": "IBeam", "window": 7}],
    "screens": [{"frame": [0, 0, 1440, 900], "visibleFrame": [0, 0, 1440, 875]}],
    "pasteboard": [{"type": "public.utf8-plain-text", "text": "mine"},
                   {"type": "public.png", "base64": "iVBORw0KGgo="}],
    "accessibility": {"trusted": true},
    "microphone": {"authorization": "authorized"}})";
  }

  struct BoundLoop {
    BoundLoop() { platform::MainLoop::shared().bindToCurrentThread(); }
  } boundLoop_;
  // The listening cue that sounds before capture comes from the built bundle.
  struct BuiltBundle {
    BuiltBundle() { platform::Bundle::overrideMainForTesting(platform::Bundle::at(rz::test::builtBundle())); }
    ~BuiltBundle() { platform::Bundle::overrideMainForTesting(std::nullopt); }
  } builtBundle_;
  test::TestWorld world_;

 public:
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop& desktop = world_.desktop();
  // What the pasteboard held before the dictation.
  std::vector<platform::PasteboardItem> clipboard;

 private:
  test::SpeakingDictation speaking_;
  std::optional<platform::scenario::Refusal> refusal_;
  platform::SimulatedMultitouch::DeviceId trackpad_{};

 public:
  std::shared_ptr<AppController> controller;
};

// The same road from its start to its end: the pointer rests over an
// editor's text area, a trackpad double tap on it starts the dictation
// there, the user speaks and taps twice again to stop, and the service's
// words land in that field, all under the one attempt id the start was
// given.
TEST(DictationInsertionEndToEnd, ADoubleTapOnAFieldDictatesIntoIt) {
  TrackpadEditor editor;
  ASSERT_TRUE(editor.ready());

  editor.doubleTap();
  ASSERT_TRUE(editor.paced(2000, [&] { return editor.recording(); })) << editor.log();

  // The gesture chose the field under the pointer.
  ASSERT_TRUE(editor.controller->targets().destination().has_value());
  ASSERT_TRUE(editor.controller->targets().destination()->target.has_value());
  const AXElement field = *editor.controller->targets().destination()->target;
  EXPECT_EQ(editor.desktop.accessibility().describe(field)->role, "AXTextArea");
  EXPECT_EQ(editor.lines("[TrackpadGesture] activation=accepted action=dictate_to_editable_field").size(), 1u);
  // The start's id is the attempt's, from the gesture to the paste.
  const std::string startPrefix = "[DictationLatency] attempt=";
  const auto accepted = editor.lines(startPrefix);
  ASSERT_FALSE(accepted.empty());
  const std::string attempt =
      accepted.front().substr(startPrefix.size(), accepted.front().find(' ', startPrefix.size()) - startPrefix.size());
  EXPECT_EQ(editor.lines("[DictationLatency] attempt=" + attempt + " phase=immediate_ui_feedback").size(), 1u);
  EXPECT_EQ(editor.lines("[Activation] transition=committed_to_starting trigger=trackpad_double_tap").size(), 1u)
      << "the trackpad's double tap began it";
  // Every start-up line of the recording names the gesture's attempt.
  for (const auto& line : editor.lines(startPrefix)) {
    EXPECT_TRUE(line.starts_with(startPrefix + attempt + " ")) << line;
  }

  // The user speaks, then taps twice again to stop; the service confirms
  // the words.
  ASSERT_TRUE(editor.speak()) << editor.log();
  editor.doubleTap();
  ASSERT_TRUE(editor.paced(3000, [&] {
    return !editor.controller->insertion().pasteInsertionTask().has_value() &&
           !editor.lines("[PasteboardRestore]").empty();
  })) << editor.log();
  editor.run(100, [] { return false; });

  EXPECT_EQ(editor.controller->dictation()->state(), DictationController::State::idle);
  // The last dictation was remembered for this attempt, and let go once the
  // paste of that same attempt was confirmed.
  EXPECT_EQ(editor.lines("[LastDictationRecovery] action=remembered").size(), 1u);
  EXPECT_EQ(editor.lines("[LastDictationRecovery] action=cleared reason=insertion_confirmed id=" + attempt)
                .size(),
            1u)
      << editor.log();
  EXPECT_FALSE(editor.controller->lastDictation().candidate());
  EXPECT_EQ(editor.lines("[Insert] id=" + attempt + " ").size(), 1u);
  EXPECT_EQ(editor.lines("[PasteOutcome] id=" + attempt + " ").size(), 1u);
  EXPECT_EQ(editor.desktop.accessibility().describe(field)->value, "Dear team,\nThe office at noon");
  EXPECT_EQ(editor.desktop.pasteboard().items(), editor.clipboard);
  const auto restores = editor.lines("[PasteboardRestore]");
  ASSERT_EQ(restores.size(), 1u) << editor.log();
  EXPECT_NE(restores.front().find("outcome=restored source=settlement"), std::string::npos) << restores.front();
  EXPECT_FALSE(editor.controller->insertion().pasteInsertionTask());
  EXPECT_FALSE(editor.controller->transcript().recoverableTranscript());
  EXPECT_EQ(editor.lines("[Beep]").size(), 0u);
}

// The application quits while a dictation's paste is still settling (the
// editor reads its pasteboard late): the user's clipboard is written back on
// the way out, since nothing runs after the termination.
TEST(DictationInsertionEndToEnd, QuittingWhileAPasteSettlesGivesTheUsersClipboardBack) {
  TrackpadEditor editor(R"("pasteReadDelayMs": 5000)");
  ASSERT_TRUE(editor.ready());

  editor.doubleTap();
  ASSERT_TRUE(editor.paced(2000, [&] { return editor.recording(); })) << editor.log();
  ASSERT_TRUE(editor.speak()) << editor.log();
  editor.doubleTap();
  ASSERT_TRUE(editor.paced(3000, [&] {
    return !editor.lines("[PasteDispatch] id=").empty();
  })) << editor.log();
  ASSERT_EQ(editor.desktop.pasteboard().string(), "The office at noon") << editor.log();
  ASSERT_TRUE(editor.lines("[PasteboardRestore]").empty()) << "the paste is still settling";

  editor.controller->applicationWillTerminate();
  EXPECT_EQ(editor.desktop.pasteboard().items(), editor.clipboard);
  EXPECT_EQ(editor.lines("[PasteboardRestore]"),
            std::vector<std::string>{"[PasteboardRestore] outcome=restored source=application_termination"});
}

}  // namespace
}  // namespace rz
