// The road for a text cursor Accessibility cannot see, on a simulated canvas
// application that draws its own field: the click, the paste through the
// lease, no send key ever, the clipboard back after the settlement (or at
// once when the attempt ends early), the transcript always recoverable, and
// the paste slot empty at the end of every attempt.

#include "coordination/OpaqueIBeamInsertion.h"

#include <gtest/gtest.h>

#include "coordination/InsertionFlow.h"
#include "foundation/captured_diagnostics.h"
#include "insertion/OpaqueIBeamPasteboardLease.h"
#include "insertion/OpaqueIBeamRuntime.h"
#include "insertion/TranscriptInsertionFormatter.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;

constexpr int32_t kCanvas = 601;
constexpr uint32_t kCanvasWindow = 11;
// Window 11 spans 100..900 by 100..700 and the field 200..600 by 200..230, so the saved point
// 300,215 lies inside both. At ten points per character, a click at x 300 puts the caret at (300 -
// 200) / 10 = 10, the end of "0123456789", which is why pasted text shows up appended.
constexpr Rect kFieldFrame{{200, 200}, {400, 30}};
constexpr Point kSaved{300, 215};

// The notices are compared word for word, behind the "notice " prefix that recordNotice adds, so a
// new wording in the insertion has to be repeated here.
const std::string kUnconfirmed = "Paste was requested, but the app did not confirm it. Your transcript is still recoverable.";
const std::string kSendNotPressed =
    "Send was not pressed because the app did not confirm the paste. Check the text and send it yourself; your "
    "transcript is still recoverable.";
const std::string kStopped =
    "Paste stopped because the original app or window changed. Your transcript is available from the Rirerezudu menu.";

// Two items, the first with two representations, so a restore that kept only plain text or only
// one item would not compare equal. The explicit length 3 matters: the bytes start with a zero,
// and without the length the string would be empty. A host that reads this clipboard pastes
// "mine", the first item's text.
std::vector<platform::PasteboardItem> userClipboard() {
  return {platform::PasteboardItem(std::vector<platform::PasteboardRepresentation>{
              {"com.example.binary", std::string("\x00\x01\xFE", 3)}, {platform::kPlainTextType, "mine"}}),
          platform::PasteboardItem{platform::kPlainTextType, "second"}};
}

// Simulated application and insertion host in one object. The insertion calls back into the
// overrides, which keep the transcript and append failures, notices, sounds and traces to a single
// journal, so a test can compare their order as well as their content.
struct CanvasWorld final : OpaqueIBeamInsertionHost {
  explicit CanvasWorld(platform::Duration pasteReadDelay = 30ms) {
    world.mainThread().bindToCurrentThread();
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({kCanvas, "com.example.canvas", "Canvas", platform::TerminateBehavior::obey(), {}});
    desktop.addWindow({.number = kCanvasWindow, .ownerPid = kCanvas, .frame = {{100, 100}, {800, 600}}});
    // The element refuses hit tests but still has a caret and a value that clicks and pastes
    // change. That lets the tests see where the text really went, although the insertion itself
    // gets no such answer.
    ax::ElementBehaviour drawn;
    drawn.clickCaretCharacterWidth = 10;
    drawn.pasteReadDelay = pasteReadDelay;
    field = desktop.addElement({.pid = kCanvas,
                                .role = "AXTextArea",
                                .frame = kFieldFrame,
                                .windowNumber = kCanvasWindow,
                                .selectedTextRange = ax::TextRange{0, 0},
                                .value = "0123456789",
                                .errors = {{"AXElementAtPosition", ax::kCannotComplete}},
                                .behaviour = drawn});
    desktop.pointer().setSystemCursor(platform::Cursor::arrow());
    // The I-beam shows only over the field's frame and the arrow everywhere else, so moving the
    // pointer off the field is enough to change what a check of the cursor finds.
    desktop.pointer().addCursorRegion({kFieldFrame, platform::Cursor::iBeam(), kCanvasWindow});
    desktop.setFrontmost(kCanvas);
    desktop.pointer().warp(kSaved);
    desktop.pasteboard().setItems(userClipboard());

    // Built in the constructor body because it takes the flow and this object as its host, and
    // both have to be ready. It is declared after the flow and is therefore destroyed before it.
    insertion = std::make_unique<OpaqueIBeamInsertion>(desktopFacilities(), flow, *this);
  }

  // The coordinator as the attempt sees it; what the tests do not look at
  // answers nothing.
  void setRecoverableTranscript(std::optional<std::string> text) override { recoverable = std::move(text); }
  bool hasRecoverableTranscript() override { return recoverable.has_value(); }
  void hideBubbleWhileSettling() override {}
  // The journal leaves out what is not compared: the second argument of the sound and the first of
  // the delivery outcome.
  void failDictation(const std::string& stage) override { journal.push_back("failed " + stage); }
  void recordNotice(const std::string& text) override { journal.push_back("notice " + text); }
  void playErrorSound(const std::string& reason, const std::string&) override { journal.push_back("beep " + reason); }
  void setBubbleIdle() override {}
  void clearInteractionState() override {}
  void deliveryOutcome(const std::string&, const std::string& outcome) override {
    journal.push_back("trace " + outcome);
  }
  void endWorkflow(const std::string&, const std::string&) override {}

  // The returned bundle refers into this world and must not outlive it. The pasteboard access is
  // shared, so a transaction begun by a test case and the attempt itself work on the same object.
  OpaqueIBeamDesktop desktopFacilities() {
    return {InsertionDesktop{{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), world.clock(), world.mainThread()},
                             desktop.events(), world.scheduler(), world.mainThread(), pasteboard, nullptr},
            desktop.windowInfoList(), desktop.pointer()};
  }

  void drain() { world.drain(); }
  // Time moves in steps of 1 ms, 150 of them for 150 ms, so that a delay started by one step's
  // work counts from that step and not from the end of the whole span. A span of zero only drains
  // what is already queued.
  void advance(platform::Duration by) {
    for (platform::Duration passed{0}; passed < by; passed += 1ms) world.advance(1ms);
    drain();
  }

  // Only key-down events count, so a press and its release make one. The journal keeps its fields
  // as text, hence the conversion of the key code before the comparison.
  std::size_t keysPosted(uint16_t keyCode) {
    std::size_t count = 0;
    for (const auto& event : desktop.journal().entries("eventPosted")) {
      if (event.field("type") == "keyDown" && event.field("keyCode") == std::to_string(keyCode)) ++count;
    }
    return count;
  }

  // Members are initialised in the order they are declared, and the later ones lean on the
  // earlier: desktop is a reference into world, pasteboard wraps the desktop's own, and the
  // callback given to flow counts in slotChanges. Moving one up could use another before it
  // exists.
  test::TestWorld world;
  test::CapturedDiagnostics diagnostics;
  platform::SimulatedDesktop& desktop = world.desktop();
  ax::Element field;
  std::shared_ptr<GeneralPasteboardAccess> pasteboard = std::make_shared<GeneralPasteboardAccess>(desktop.pasteboard());
  int slotChanges = 0;
  InsertionFlow flow{std::make_shared<OpaqueIBeamPasteboardLease>(), [this] { ++slotChanges; }};
  std::unique_ptr<OpaqueIBeamInsertion> insertion;
  std::optional<std::string> recoverable;
  std::vector<std::string> journal;
};

// Each row gets a new world, captures its target while the pointer rests on the field, and only
// then applies its disturbance. The checks after the run are the same for success, refusal and
// cancellation; only the expected values differ.
TEST(OpaqueIBeamInsertion, EveryAttemptKeepsTheTranscriptAndGivesTheClipboardBack) {
  struct Case {
    const char* name;
    // How long the simulated host waits after the paste key before it reads the clipboard. It
    // pastes whatever is there at that moment, so this delay decides between the transcript and
    // the user's own text.
    platform::Duration pasteReadDelay;
    std::optional<SubmissionShortcut> send;
    // Runs after the target is captured and before the attempt starts, so the attempt meets a
    // world that no longer matches its target or its clipboard.
    std::function<void(CanvasWorld&)> before;
    std::function<void(CanvasWorld&)> during;  // 150 ms after the start
    std::string outcome;
    std::vector<std::string> journal;
    std::string fieldAfter;
    std::size_t pastes;
    std::string restoreSource;  // none when nothing was staged
  };
  // The delays bracket the settlement: a read after 200 ms still finds "ls -la", one after 400 ms
  // finds "mine" because the clipboard is back by then. The cancelled row uses 400 ms as well, so
  // its paste key is posted but the host reads only the restored text. The last row moves the
  // pointer to 700,650, which is within the window's frame but off the field, and nothing is
  // clicked into or pasted.
  const std::vector<Case> cases = {
      {"pasted, nothing to send", 30ms, std::nullopt, {}, {}, "opaque_paste_posted_unconfirmed",
       {"failed paste_unconfirmed", "notice " + kUnconfirmed, "trace events_posted_unconfirmed"},
       "0123456789ls -la", 1, "opaque_settlement"},
      {"a send was asked for: pasted, never sent", 30ms, SubmissionShortcut::returnKey, {}, {},
       "opaque_paste_posted_submit_unverified",
       {"failed paste_unconfirmed", "notice " + kSendNotPressed, "trace events_posted_unconfirmed"},
       "0123456789ls -la", 1, "opaque_settlement"},
      // Late, but inside the settlement: the text lands; still unconfirmed,
      // for nothing there can be read back.
      {"a host that reads late, inside the settlement", 200ms, std::nullopt, {}, {},
       "opaque_paste_posted_unconfirmed",
       {"failed paste_unconfirmed", "notice " + kUnconfirmed, "trace events_posted_unconfirmed"},
       "0123456789ls -la", 1, "opaque_settlement"},
      // Reading after the settlement, the host gets the user's own text back:
      // the reason the outcome is never more than unconfirmed.
      {"a host that reads after the settlement", 400ms, std::nullopt, {}, {}, "opaque_paste_posted_unconfirmed",
       {"failed paste_unconfirmed", "notice " + kUnconfirmed, "trace events_posted_unconfirmed"},
       "0123456789mine", 1, "opaque_settlement"},
      {"cancelled during the settlement", 400ms, std::nullopt, {},
       [](CanvasWorld& w) { cancelTask(w.flow.pasteInsertionTask()); }, "opaque_cancelled_during_settlement",
       {"trace failed"}, "0123456789mine", 1, "opaque_defer"},
      {"an earlier paste still settles", 30ms, std::nullopt,
       [](CanvasWorld& w) { w.flow.pasteboardLease()->hold(PasteboardTransaction::begin("earlier", w.pasteboard)); },
       {}, "opaque_clipboard_ownership_conflict", {"failed insertion_dispatch", "trace failed"}, "0123456789", 0, ""},
      {"the window went away before the click", 30ms, std::nullopt,
       [](CanvasWorld& w) { w.desktop.pointer().warp({700, 650}); }, {}, "opaque_focus_rejected",
       {"failed insertion_target", "notice " + kStopped, "beep insertion_target_lost_focus", "trace failed"},
       "0123456789", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasWorld w(c.pasteReadDelay);
    const auto target = OpaqueIBeamRuntime::capture(w.desktopFacilities(), kSaved);
    ASSERT_TRUE(target);
    if (c.before) c.before(w);
    // The clipboard the user has when the attempt starts.
    const auto clipboard = w.desktop.pasteboard().items();
    // Set before the insertion starts, since the attempt takes the shortcut from the flow. It must
    // be used up by the end of every row, including those that fail, or a later paste would
    // inherit a send request.
    w.flow.setPendingSubmission({c.send, DestinationSendPresentation::hidden, std::nullopt});
    w.insertion->insert("ls -la", *target, "o1");
    // By now the paste key has been posted and the settlement is still running, the only stretch
    // in which the cancellation can show that the clipboard returns early.
    w.advance(150ms);
    if (c.during) c.during(w);
    // Longer than the slowest read delay of 400 ms, so the host has read the clipboard before the
    // field's value is checked.
    w.advance(1s);

    EXPECT_EQ(w.diagnostics.messages("[OpaqueIBeamOutcome]"),
              std::vector<std::string>{"[OpaqueIBeamOutcome] id=o1 outcome=" + c.outcome + " recoveryAvailable=true"});
    EXPECT_EQ(w.journal, c.journal);
    EXPECT_EQ(w.recoverable, "ls -la");
    EXPECT_EQ(w.desktop.accessibility().describe(w.field)->value, c.fieldAfter);
    EXPECT_EQ(w.keysPosted(platform::InputEvent::kKeyCodeV), c.pastes);
    EXPECT_EQ(w.keysPosted(platform::InputEvent::kKeyCodeReturn), 0u);
    // Contents are compared and not the change count, because staging and restoring both write to
    // the pasteboard and raise the count even when the user's items come back intact.
    EXPECT_EQ(w.desktop.pasteboard().items(), clipboard);
    const auto restores = w.diagnostics.messages("[PasteboardRestore]");
    if (c.restoreSource.empty()) {
      EXPECT_TRUE(restores.empty());
    } else {
      EXPECT_EQ(restores, std::vector<std::string>{"[PasteboardRestore] id=o1 outcome=restored source=" +
                                                   c.restoreSource});
    }
    EXPECT_FALSE(w.flow.pasteInsertionTask().has_value());
    // The slot is empty at the end, so two changes mean it was taken once and given up once, also
    // on the roads that end before the click.
    EXPECT_EQ(w.slotChanges, 2);
    EXPECT_FALSE(w.flow.pendingSubmission().shortcut.has_value());
  }
}

// A second paste while the first still settles: refused before anything is
// staged or posted, so the first paste's restore gives the user's own
// clipboard back, and the field gets the first text only.
TEST(OpaqueIBeamInsertion, ASecondPasteWhileOneSettlesIsRefusedBeforeItStagesAnything) {
  CanvasWorld w(30ms);
  const auto target = OpaqueIBeamRuntime::capture(w.desktopFacilities(), kSaved);
  ASSERT_TRUE(target);
  const auto clipboard = w.desktop.pasteboard().items();
  w.insertion->insert("first", *target, "o1");
  // Late enough for the first paste to have staged its text, early enough for its restore to be
  // still ahead; the assertion below stops the test if that timing no longer holds.
  w.advance(120ms);
  ASSERT_TRUE(w.flow.pasteboardLease()->transaction()) << "the first paste is settling";
  // The first paste's restore would raise this count too, so the comparison happens 120 + 100 =
  // 220 ms after the start, before that restore.
  const int64_t changes = w.desktop.pasteboard().changeCount();
  w.insertion->insert("second", *target, "o2");
  w.advance(100ms);
  EXPECT_EQ(w.desktop.pasteboard().changeCount(), changes) << "the second paste never touched the clipboard";
  w.advance(1s);

  // The second attempt's line comes first: it is refused at once, while the first reports only
  // when its settlement is over.
  EXPECT_EQ(w.diagnostics.messages("[OpaqueIBeamOutcome]"),
            (std::vector<std::string>{
                "[OpaqueIBeamOutcome] id=o2 outcome=opaque_clipboard_ownership_conflict recoveryAvailable=true",
                "[OpaqueIBeamOutcome] id=o1 outcome=opaque_paste_posted_unconfirmed recoveryAvailable=true"}));
  EXPECT_EQ(w.keysPosted(platform::InputEvent::kKeyCodeV), 1u);
  EXPECT_EQ(w.desktop.accessibility().describe(w.field)->value, "0123456789first");
  EXPECT_EQ(w.desktop.pasteboard().items(), clipboard);
  EXPECT_EQ(w.diagnostics.messages("[PasteboardRestore]"),
            std::vector<std::string>{"[PasteboardRestore] id=o1 outcome=restored source=opaque_settlement"});
  // Even a refused attempt hands over its transcript, and the newer one replaces the older, so
  // "second" is what the user can recover.
  EXPECT_EQ(w.recoverable, "second");
  EXPECT_FALSE(w.flow.pasteInsertionTask().has_value());
  EXPECT_FALSE(w.flow.pasteboardLease()->transaction());
}

TEST(OpaqueIBeamInsertion, TerminalsGetTheirCommandAsDictatedWithLineBreaksJoined) {
  using Action = TranscriptInsertionPlan::Action;
  struct Case {
    const char* bundle;
    std::string transcript;
    OpaqueIBeamInsertion::Formatted formatted;
  };
  // A line break pasted into a terminal can run the line before it, so the two lines become one
  // with a space between. The full stop of "make test." stays, as it may belong to the command.
  // Outside a terminal the web address is put in lower case instead. The last number is the word
  // count: git, status., rm, -rf and build make 5.
  const std::vector<Case> cases = {
      {"com.apple.Terminal", "git status.\nrm -rf build", {"git status. rm -rf build", Action::preservedVerbatim,
       TranscriptURLFormattingAction::notURL, TranscriptTerminalPunctuationAction::unchanged, 5}},
      {"org.alacritty", "make test.", {"make test.", Action::preservedVerbatim, TranscriptURLFormattingAction::notURL,
       TranscriptTerminalPunctuationAction::unchanged, 2}},
      {"com.example.canvas", "Example.com", {"example.com", Action::unchanged,
       TranscriptURLFormattingAction::normalizedURL, TranscriptTerminalPunctuationAction::unchanged, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpaqueIBeamInsertion::format(c.transcript, c.bundle), c.formatted) << c.bundle;
  }
}

// Nothing around the point can be read, and the road has one boundary line
// for every transcript it is handed.
TEST(OpaqueIBeamInsertion, TheBoundaryLineIsTheLiveDictationsWithNothingReadAround) {
  CanvasWorld w;
  const auto target = OpaqueIBeamRuntime::capture(w.desktopFacilities(), kSaved);
  ASSERT_TRUE(target);
  w.insertion->insert("", *target, "o2");
  w.advance(100ms);
  EXPECT_EQ(w.diagnostics.messages("[InsertBoundary]"),
            std::vector<std::string>{"[InsertBoundary] id=o2 source=unavailable insertionSource=live_dictation "
                                     "targetKind=opaque_ibeam action=unchanged urlAction=not_url "
                                     "terminalPunctuationAction=unchanged words=0"});
  // An empty text is never clicked or pasted, and nothing is left to recover.
  EXPECT_EQ(w.diagnostics.messages("[OpaqueIBeamOutcome]"),
            std::vector<std::string>{"[OpaqueIBeamOutcome] id=o2 outcome=empty_transcript recoveryAvailable=false"});
  EXPECT_EQ(w.keysPosted(platform::InputEvent::kKeyCodeV), 0u);
  EXPECT_FALSE(w.flow.pasteInsertionTask().has_value());
}

// Hostile service text reaches the field by neither road: the opaque road
// refuses exactly what the road with a readable field refuses, says why in
// the log, and never clicks, stages or pastes; the transcript stays
// recoverable.
TEST(OpaqueIBeamInsertion, RefusesWhatThePasteRoadRefusesAndSaysWhy) {
  // The list mixes escape sequences, control characters, a lone Latin-1 byte, an encoded
  // surrogate, line breaks and a direction override with plain words. No row states its verdict:
  // the formatter's own answer is the expectation, so both roads have to change together.
  const std::vector<std::string> texts = {
      "Roses are \x1b[0;31mred\x1b[0m, violets are \x1b[0;34mblue", "back\bspace", "ring\x07", "caf\xE9",
      "ok \xED\xA0\x80", "make test.\n", "tab\tand line\r\nbreak", "\u202Eright to left", "plain words"};
  for (const auto& text : texts) {
    const auto refusal = TranscriptInsertionFormatter::refusal(text);
    for (const char* bundle : {"com.apple.Terminal", "org.alacritty", "com.example.canvas"}) {
      const auto formatted = OpaqueIBeamInsertion::format(text, bundle);
      EXPECT_EQ(formatted.refusal, refusal) << bundle << ": " << text;
      // The verdict must not depend on whether the text would be kept verbatim, so both settings
      // are held against the same refusal.
      for (const bool verbatim : {false, true}) {
        EXPECT_EQ(!TranscriptInsertionFormatter::prepare(text, {}, verbatim, TranscriptDestination::prose),
                  formatted.refusal.has_value())
            << bundle << ": " << text;
      }
      // A refused text comes back empty, which leaves a caller that overlooks the refusal with
      // nothing to paste.
      if (refusal) {
        EXPECT_EQ(formatted.text, "") << bundle;
      }
    }
  }

  CanvasWorld w;
  const auto target = OpaqueIBeamRuntime::capture(w.desktopFacilities(), kSaved);
  ASSERT_TRUE(target);
  const auto clipboard = w.desktop.pasteboard().items();
  const int64_t changes = w.desktop.pasteboard().changeCount();
  const std::string hostile = "Roses are \x1b[0;31mred";
  w.insertion->insert(hostile, *target, "o3");
  w.advance(1s);
  EXPECT_EQ(w.diagnostics.messages("[Insert] result=rejected"),
            std::vector<std::string>{"[Insert] result=rejected reason=invalidInput id=o3 refusal=control_character"});
  // The refusal comes before the boundary line is logged, so a refused text leaves only its
  // rejection and its outcome.
  EXPECT_TRUE(w.diagnostics.messages("[InsertBoundary]").empty());
  EXPECT_EQ(w.diagnostics.messages("[OpaqueIBeamOutcome]"),
            std::vector<std::string>{"[OpaqueIBeamOutcome] id=o3 outcome=transcript_refused recoveryAvailable=true"});
  EXPECT_EQ(w.journal, (std::vector<std::string>{"failed insertion_dispatch", "beep insertion_dispatch_failed",
                                                 "trace failed"}));
  // The transcript is kept as it was spoken, escape character included; refusing it does not alter
  // what can be recovered.
  EXPECT_EQ(w.recoverable, hostile);
  EXPECT_EQ(w.keysPosted(platform::InputEvent::kKeyCodeV), 0u);
  EXPECT_EQ(w.desktop.accessibility().describe(w.field)->value, "0123456789");
  EXPECT_EQ(w.desktop.pasteboard().changeCount(), changes);
  EXPECT_EQ(w.desktop.pasteboard().items(), clipboard);
  EXPECT_TRUE(w.desktop.journal().entries("eventPosted").empty()) << "not even the click";
  EXPECT_FALSE(w.flow.pasteInsertionTask().has_value());
}

}  // namespace
}  // namespace rz
