// The mouse hold's selection capture and restore: each capture check refused
// in turn, restores after a collapsed caret, changed text, an unchanged
// selection, a moved target and a host that ignores the write; UTF-16
// ranges over text outside the BMP; the captured field's text in the event
// history.

#include <gtest/gtest.h>

#include <tuple>

#include "accessibility/HistoryTextCapture.h"
#include "foundation/captured_diagnostics.h"
#include "gestures/MouseHoldSelection.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"
#include "support/fake_event_history.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using Snapshot = AccessibilitySupport::TextValueSnapshot;
using Range = MouseHoldSelection::Range;

// A field whose every fact a test can change.
struct FakeField {
  // The defaults describe a field that capture accepts. A test changes one fact and can then put
  // the refusal down to that fact alone.
  bool focused = true;
  AutocompleteKeyboardFocusEvidence evidence;
  bool rangeSettable = true;
  std::optional<int32_t> pid = 501;
  bool ownsInput = true;
  std::optional<uint64_t> window = 77;
  // A range is a location and a length. {6, 5} covers "world" and ends at 11, exactly the end of
  // the text, so one more unit of length would run past it.
  std::optional<Snapshot> snapshot = Snapshot{"hello world", Range{6, 5}};
  bool enabled = true;
  // With this false and writeSucceeds true, the write reports success but the selection stays as
  // it was. Only reading the selection back can reveal that.
  bool hostAppliesWrites = true;
  bool writeSucceeds = true;
  // Counts attempts, refused and ignored ones included, so a test can tell a restore that stopped
  // before writing from one that tried and failed.
  int writes = 0;
  // What went to the event history: the text, the selection and the phase.
  std::vector<std::tuple<std::string, Range, std::string>> historyTexts;

  // The lambdas hold a pointer to this field and read it when called, not when facts() runs. A
  // change made after the capture is therefore seen by the restorer, and the field must stay alive
  // and in place as long as the facts are used.
  MouseHoldSelectionFacts facts() {
    MouseHoldSelectionFacts f;
    f.isActiveFocusTarget = [this](const AXElement&) { return focused; };
    f.autocompleteEvidence = [this](const AXElement&) { return evidence; };
    // Settable for this one attribute name: a capture that asked about another attribute would be
    // refused even with rangeSettable on.
    f.isSettable = [this](const std::string& attribute, const AXElement&) {
      return attribute == "AXSelectedTextRange" && rangeSettable;
    };
    f.processIdentifier = [this](const AXElement&) { return pid; };
    f.ownsInputContext = [this](const AXElement&) { return ownsInput; };
    f.owningWindowIdentity = [this](const AXElement&) { return window; };
    f.textValueSnapshot = [this](const AXElement&) { return snapshot; };
    f.isEnabled = [this](const AXElement&) { return enabled; };
    // The attempt is counted first. The selection then moves only if both switches are on and
    // there is a snapshot to change, while the result reports writeSucceeds alone.
    f.writeSelectedRange = [this](const AXElement&, Range range) {
      ++writes;
      if (writeSucceeds && hostAppliesWrites && snapshot) snapshot->selectedRange = range;
      return writeSucceeds;
    };
    f.recordHistoryText = [this](const AXElement&, const Snapshot& s, const std::string& phase) {
      historyTexts.emplace_back(s.value, s.selectedRange, phase);
    };
    return f;
  }
};

class SelectionTest : public ::testing::Test {
 protected:
  std::vector<std::string> lines() { return diagnostics_.messages("[MouseHoldSelection]"); }
  test::CapturedDiagnostics diagnostics_;
  // A default element is enough here, because FakeField's lambdas ignore the element they are
  // given.
  AXElement element_{};
};

// Breaks one fact per row on an otherwise acceptable field. The "past the end" row is over by a
// single unit: 6 + 6 = 12 in a text of 11.
TEST_F(SelectionTest, CaptureIsRefusedAtEachCheck) {
  struct Case {
    const char* name;
    std::function<void(FakeField&)> change;
  };
  const std::vector<Case> cases = {
      {"no focus", [](FakeField& f) { f.focused = false; }},
      {"range not settable", [](FakeField& f) { f.rangeSettable = false; }},
      {"no process", [](FakeField& f) { f.pid.reset(); }},
      {"not the input owner", [](FakeField& f) { f.ownsInput = false; }},
      {"no window", [](FakeField& f) { f.window.reset(); }},
      // A field whose range cannot be read gives no snapshot at all.
      {"no snapshot", [](FakeField& f) { f.snapshot.reset(); }},
      {"caret only", [](FakeField& f) { f.snapshot->selectedRange = Range{3, 0}; }},
      {"past the end", [](FakeField& f) { f.snapshot->selectedRange = Range{6, 6}; }},
      {"negative location", [](FakeField& f) { f.snapshot->selectedRange = Range{-1, 2}; }},
      {"autocomplete without focus evidence",
       [](FakeField& f) {
         // With direct focus gone, capture has to rest on the evidence. A frontmost combo box in
         // the same process is not enough without a sign that the focus belongs to it.
         f.focused = false;
         f.evidence = {.targetIsComboBox = true, .targetIsFrontmost = true, .sameProcess = true};
       }},
  };
  for (const auto& c : cases) {
    FakeField field;
    c.change(field);
    EXPECT_FALSE(MouseHoldSelection::capture(field.facts(), element_).has_value()) << c.name;
    EXPECT_TRUE(field.historyTexts.empty()) << c.name << ": nothing captured, nothing recorded";
  }
  // One identical line per refusal: the log does not tell which check failed. This comparison has
  // to come before the accepted captures below, which are not part of the count.
  EXPECT_EQ(lines(), std::vector<std::string>(cases.size(), "[MouseHoldSelection] phase=capture outcome=no_restorable_selection"));

  // Linked autocomplete focus stands in for focus, by either route.
  FakeField combo;
  combo.focused = false;
  // First route: the linked element itself contains the focus.
  combo.evidence = {.targetIsComboBox = true, .targetIsFrontmost = true, .sameProcess = true, .linkedContainsFocus = true};
  EXPECT_TRUE(MouseHoldSelection::capture(combo.facts(), element_).has_value());
  // Comparing the whole list also proves that an accepted capture is recorded once, not once per
  // check.
  EXPECT_EQ(combo.historyTexts, (std::vector<std::tuple<std::string, Range, std::string>>{
                                    {"hello world", Range{6, 5}, "selection_capture"}}));
  // Second route: linkedContainsFocus is left out, and an expanded, linked popup with the focus on
  // a web area in the same window takes its place.
  combo.evidence = {.targetIsComboBox = true, .targetIsFrontmost = true, .sameProcess = true, .expanded = true,
                    .hasPopup = true, .hasLinkedPopup = true, .focusedIsWebArea = true, .sameWindow = true};
  EXPECT_TRUE(MouseHoldSelection::capture(combo.facts(), element_).has_value());
}

// Captures "world" from a default field, changes something, then runs the restorer. A write is
// attempted only when the target and the text are the same and the selection has collapsed to a
// caret. A different non-empty selection is left alone.
TEST_F(SelectionTest, RestoreOutcomes) {
  struct Case {
    const char* name;
    std::function<void(FakeField&)> afterCapture;
    std::optional<Range> restored;
    // Zero means that the restorer gave up, or found the range already selected, before touching
    // the field.
    int writes;
    const char* line;
  };
  // In the "text changed" row the new selection is a valid caret at the end of twelve units, so it
  // is the changed text that stops the restore and not the range.
  const std::vector<Case> cases = {
      {"collapsed caret", [](FakeField& f) { f.snapshot->selectedRange = Range{2, 0}; }, Range{6, 5}, 1, "verified"},
      {"already selected", [](FakeField&) {}, Range{6, 5}, 0, "verified"},
      {"text changed", [](FakeField& f) { f.snapshot = Snapshot{"hello world!", Range{12, 0}}; }, std::nullopt, 0,
       "changed_or_unreadable"},
      {"another range selected", [](FakeField& f) { f.snapshot->selectedRange = Range{0, 5}; }, std::nullopt, 0,
       "changed_or_unreadable"},
      {"unreadable", [](FakeField& f) { f.snapshot.reset(); }, std::nullopt, 0, "changed_or_unreadable"},
      {"write refused", [](FakeField& f) { f.snapshot->selectedRange = Range{0, 0}; f.writeSucceeds = false; },
       std::nullopt, 1, "write_or_readback_failed"},
      {"host ignores the write", [](FakeField& f) { f.snapshot->selectedRange = Range{0, 0}; f.hostAppliesWrites = false; },
       std::nullopt, 1, "write_or_readback_failed"},
      {"another window", [](FakeField& f) { f.window = 78; }, std::nullopt, 0, "target_changed"},
      {"another process", [](FakeField& f) { f.pid = 502; }, std::nullopt, 0, "target_changed"},
      {"process unreadable", [](FakeField& f) { f.pid.reset(); }, std::nullopt, 0, "target_changed"},
      {"lost focus", [](FakeField& f) { f.focused = false; }, std::nullopt, 0, "target_changed"},
      {"lost the input context", [](FakeField& f) { f.ownsInput = false; }, std::nullopt, 0, "target_changed"},
      {"disabled", [](FakeField& f) { f.enabled = false; }, std::nullopt, 0, "target_changed"},
      {"range no longer settable", [](FakeField& f) { f.rangeSettable = false; }, std::nullopt, 0, "target_changed"},
  };
  for (const auto& c : cases) {
    FakeField field;
    auto restorer = MouseHoldSelection::capture(field.facts(), element_);
    ASSERT_TRUE(restorer.has_value()) << c.name;
    lines();
    // Has to come between capture and restore: made earlier, several of these changes would refuse
    // the capture itself.
    c.afterCapture(field);
    EXPECT_EQ((*restorer)(), c.restored) << c.name;
    EXPECT_EQ(field.writes, c.writes) << c.name;
    // The last line belongs to this row's restore, so lines left by the capture or by earlier rows
    // do not matter.
    EXPECT_EQ(lines().back(), std::string("[MouseHoldSelection] phase=restore outcome=") + c.line) << c.name;
  }
}

// The literal is written in two pieces because a hex escape takes in as many hex digits as follow
// it, and "b" is one.
TEST_F(SelectionTest, RangesCountUtf16CodeUnits) {
  // "a😀b": the emoji is two UTF-16 units and four UTF-8 bytes.
  const std::string text = "a\xF0\x9F\x98\x80" "b";
  // The text has 1 + 2 + 1 = 4 units, and 1 + 3 ends exactly there.
  EXPECT_TRUE(MouseHoldSelection::fromSnapshot({text, Range{1, 3}}).has_value());
  // Ends at 5, one unit too far. A check that counted the six UTF-8 bytes would accept it.
  EXPECT_FALSE(MouseHoldSelection::fromSnapshot({text, Range{1, 4}}).has_value());
  // Selects the "b". A check that counted the three code points would refuse it, since 3 + 1 = 4.
  EXPECT_TRUE(MouseHoldSelection::fromSnapshot({text, Range{3, 1}}).has_value());
  auto selection = MouseHoldSelection::fromSnapshot({text, Range{1, 2}});
  ASSERT_TRUE(selection.has_value());
  // The digest covers the whole text, not just the selected emoji, so an edit outside the
  // selection is noticed too.
  EXPECT_EQ(selection->valueDigest, platform::sha256(text));
}

// An editor's text area holding "hello world" with "world" selected, the
// frontmost application's focused field.
struct EditorDesktop {
  EditorDesktop() {
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = 501, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addWindow({.number = 1, .ownerPid = 501, .frame = {{0, 0}, {800, 600}}});
    // The pid and the window number tie the field to the application and the window added above.
    // The three have to agree for the field to have an owner and a window.
    field = desktop.addElement({.pid = 501, .role = "AXTextArea", .frame = platform::Rect{{10, 10}, {400, 300}},
                                .windowNumber = 1, .selectedTextRange = Range{6, 5},
                                .selectedTextRangeSettable = true, .value = "hello world", .settable = {"AXValue"}});
    desktop.setFrontmost(501);
    desktop.setFocusedElement(field);
  }
  // Builds the facts from the desktop's services instead of from FakeField's lambdas, so these
  // tests also cover how each fact is read.
  MouseHoldSelectionFacts facts() {
    return MouseHoldSelectionFacts::over({desktop.accessibility(), desktop.workspace(), desktop.screens(),
                                          desktop.windows(), platform::Runtime::clock(),
                                          platform::MainLoop::shared()});
  }
  // Changes the element directly, as a user moving the caret would, without going through the
  // write that restore uses.
  void select(Range range) {
    desktop.updateElement(field, [range](platform::ax::ElementDescription& d) { d.selectedTextRange = range; });
  }

  platform::SimulatedDesktop desktop;
  platform::ax::Element field;
};

TEST_F(SelectionTest, OverTheSimulatedDesktop) {
  EditorDesktop editor;
  auto restorer = MouseHoldSelection::capture(editor.facts(), editor.field);
  ASSERT_TRUE(restorer.has_value());
  editor.select(Range{3, 0});
  EXPECT_EQ((*restorer)(), (Range{6, 5}));
  // Reads the desktop itself, so the test does not depend on the restorer's own report.
  EXPECT_EQ(editor.desktop.accessibility().describe(editor.field)->selectedTextRange, (Range{6, 5}));
}

// A remembered selection reaches the event history as the field's editor
// text, under the phase "selection_capture"; a refused one does not.
TEST(SelectionHistory, ARememberedSelectionIsRecordedAsEditorText) {
  platform::MainLoop::shared().bindToCurrentThread();
  test::TempDir dir{"rz-selection-history"};
  auto log = std::make_shared<PersistentDiagnosticLog>(dir.path() / "logs");
  auto history = std::make_shared<test::FakeEventHistory>();
  Diagnostics diagnostics(log, [history] { return history; }, [] { return false; });
  // Declared after diagnostics and so destroyed before it: the shared pointer is cleared while the
  // object it points to still exists, even when an ASSERT leaves the test early.
  struct Installed {
    explicit Installed(Diagnostics& d) { Diagnostics::setSharedForTesting(&d); }
    ~Installed() { Diagnostics::setSharedForTesting(nullptr); }
  } installed(diagnostics);

  EditorDesktop editor;
  ASSERT_TRUE(MouseHoldSelection::capture(editor.facts(), editor.field).has_value());
  // Recording finishes on this queue. Without the drain, the texts could be read before the
  // capture's entry has arrived.
  HistoryTextCapture::securityQueue().drain();
  auto texts = history->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].values.kind, HistoryTextKind::editor);
  EXPECT_EQ(texts[0].values.text, "hello world");
  EXPECT_EQ(texts[0].values.selection, (Range{6, 5}));
  EXPECT_EQ(texts[0].source.metadata.at("phase"), "selection_capture");

  // Only a caret: refused, and nothing more in the history.
  editor.select(Range{3, 0});
  EXPECT_FALSE(MouseHoldSelection::capture(editor.facts(), editor.field).has_value());
  // Drained again so that a text recorded by mistake would be counted. Without it the count of 1
  // could pass merely by being read too early.
  HistoryTextCapture::securityQueue().drain();
  EXPECT_EQ(history->texts().size(), 1u);
}

}  // namespace
}  // namespace rz
