// Text around the caret and the check of a paste: the value snapshot, the
// boundary context from the whole value and from ranged reads, verification
// outcomes, error words and the insertion diagnostic line. Positions are
// UTF-16 code units; halves of a surrogate pair read as U+FFFD.

#include <gtest/gtest.h>

#include <limits>

#include "accessibility/AccessibilitySupport.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace rz {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of the type and outside the unnamed namespace below.
void PrintTo(const TranscriptInsertionBoundaryContext& c, std::ostream* out) {
  // Quotes mark a text that is present, so an empty string prints as "" and a missing one as none.
  // The tests depend on that difference: empty means nothing stands there, missing means it could
  // not be read.
  auto text = [](const std::optional<std::string>& t) { return t ? "\"" + *t + "\"" : std::string("none"); };
  *out << "{before=" << text(c.textBeforeSelection) << " selected=" << text(c.selectedBoundaryText)
       << " after=" << text(c.textAfterSelection) << " atEnd="
       << (c.isAtDocumentEnd ? (*c.isAtDocumentEnd ? "true" : "false") : "none") << " source=" << rawText(c.source)
       << "}";
}

namespace {

namespace ax = platform::ax;
using platform::Rect;
using Context = TranscriptInsertionBoundaryContext;
using Source = TranscriptInsertionBoundaryContext::Source;
using Verification = AccessibilitySupport::InsertionVerification;
using Snapshot = AccessibilitySupport::TextValueSnapshot;
constexpr int32_t kEditor = 501;
// The largest 64-bit location. Adding any positive length to it overflows, so the cases that use
// it require the end of a range to be checked without a plain addition.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// One editor with one text area that holds "abcd" and has its caret at 2, between "b" and "c". No
// focus is set here; the diagnostic test sets it for itself.
class InsertionText : public ::testing::Test {
 protected:
  InsertionText() {
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop_.addWindow({.number = 7, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}});
    field_ = desktop_.addElement({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}},
                                  .windowNumber = 7, .selectedTextRange = ax::TextRange{2, 0}, .value = "abcd"});
  }
  // Replaces both the value and the selection; nullopt leaves the field without that attribute.
  // Overrides placed in the attributes and errors maps are not touched, so a test that reuses the
  // field after setting them has to clear them.
  void set(std::optional<std::string> value, std::optional<ax::TextRange> selection) {
    desktop_.updateElement(field_, [&](ax::ElementDescription& d) {
      d.value = value;
      d.selectedTextRange = selection;
    });
  }
  AXFacilities facilities() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}; }
  platform::Accessibility& ax() { return desktop_.accessibility(); }

  platform::SimulatedDesktop desktop_;
  ax::Element field_;
};

TEST_F(InsertionText, ValueSnapshotNeedsATextValueAndARange) {
  EXPECT_EQ(AccessibilitySupport::textValueSnapshot(ax(), field_), (Snapshot{"abcd", {2, 0}}));
  set("abcd", std::nullopt);
  // The value is still there and only the range is missing. The next check turns this round, so
  // each half is shown to be required.
  EXPECT_EQ(AccessibilitySupport::textValueSnapshot(ax(), field_), std::nullopt);
  set(std::nullopt, ax::TextRange{0, 0});
  EXPECT_EQ(AccessibilitySupport::textValueSnapshot(ax(), field_), std::nullopt);
  // A value of another type is no text.
  desktop_.updateElement(field_, [](ax::ElementDescription& d) { d.attributes["AXValue"] = int64_t{4}; });
  EXPECT_EQ(AccessibilitySupport::textValueSnapshot(ax(), field_), std::nullopt);
}

TEST_F(InsertionText, BoundaryContextFromTheWholeValue) {
  // An expected nullopt means that the snapshot can't be used at all, which differs from a context
  // whose texts are empty.
  struct Case {
    const char* name;
    Snapshot snapshot;
    std::optional<Context> expected;
  };
  // Text before and after the selection comes back beside the selection's outer units. In "abcdef"
  // the range {1, 4} covers "bcde" and is reduced to "be", while a one-unit selection gives its
  // unit once. The end may equal the length, as with {4, 0} in "abcd", but not pass it: {3, 2}
  // ends at 5 and is refused.
  const Case cases[] = {
      {"caret mid-text", {"abcd", {2, 0}}, Context{"ab", "", "cd", false, Source::fullValue}},
      {"caret at end", {"abcd", {4, 0}}, Context{"abcd", "", "", true, Source::fullValue}},
      {"one-unit selection", {"abcd", {1, 1}}, Context{"a", "b", "cd", false, Source::fullValue}},
      {"long selection: first and last units", {"abcdef", {1, 4}}, Context{"a", "be", "f", false, Source::fullValue}},
      // "x😀y": the emoji is two code units; cutting it keeps U+FFFD halves.
      {"range cuts a surrogate pair", {"x\xF0\x9F\x98\x80y", {2, 0}},
       Context{"x\xEF\xBF\xBD", "", "\xEF\xBF\xBDy", false, Source::fullValue}},
      {"end past the value", {"abcd", {3, 2}}, std::nullopt},
      {"negative location", {"abcd", {-1, 0}}, std::nullopt},
      {"negative length", {"abcd", {1, -1}}, std::nullopt},
      {"overflowing end", {"abcd", {kMax, 1}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessibilitySupport::insertionBoundaryContext(c.snapshot), c.expected) << c.name;
  }
}

TEST_F(InsertionText, BoundaryContextFromRangedReads) {
  // One code unit per character, so an offset is also an index: 10 is "a", 20 is "k" and 23 is
  // "n".
  const std::string twentyFour = "0123456789abcdefghijklmn";
  struct Case {
    // The script runs after the value and selection are set, so it can override what the field
    // answers for a single attribute.
    const char* name;
    std::string value;
    ax::TextRange selection;
    std::function<void(ax::ElementDescription&)> script;
    Context expected;
  };
  // A default context, with its parts missing rather than empty. It is the expected result when
  // the selection or the ranged text can't be used.
  const Context unavailable;
  // At most eight units are read before the selection and one after it. For a caret at 20 that is
  // 12 to 19, "cdefghij", and then "k". A character count settles the document end only when it
  // equals the selection's end, as 24 does for {20, 4}. A count of 3 against a caret at 24 is not
  // believed, and the empty read after the caret shows the end instead.
  const Case cases[] = {
      {"caret at 20 reads eight units before", twentyFour, {20, 0}, nullptr,
       Context{"cdefghij", "", "k", false, Source::parameterizedRange}},
      {"count equals the end: no after read", twentyFour, {20, 4},
       [](ax::ElementDescription& d) { d.attributes["AXNumberOfCharacters"] = int64_t{24}; },
       Context{"cdefghij", "kn", "", true, Source::parameterizedRange}},
      {"count that lies low: after read decides", twentyFour, {24, 0},
       [](ax::ElementDescription& d) { d.attributes["AXNumberOfCharacters"] = int64_t{3}; },
       Context{"ghijklmn", "", "", true, Source::parameterizedRange}},
      {"count unreadable", twentyFour, {2, 0},
       [](ax::ElementDescription& d) { d.errors["AXNumberOfCharacters"] = ax::kCannotComplete; },
       Context{"01", "", "2", false, Source::parameterizedRange}},
      {"caret at 0 with a failing before read", twentyFour, {0, 0},
       [](ax::ElementDescription& d) { d.errors["AXStringForRange"] = ax::kCannotComplete; }, unavailable},
      {"count of another type falls back to the read", "ab", {2, 0},
       [](ax::ElementDescription& d) { d.attributes["AXNumberOfCharacters"] = std::string("2"); },
       Context{"ab", "", "", true, Source::parameterizedRange}},
      {"selection of another type", "ab", {0, 0},
       [](ax::ElementDescription& d) { d.attributes["AXSelectedTextRange"] = std::string("0,0"); }, unavailable},
      {"negative selection", "ab", {-1, 0}, nullptr, unavailable},
      {"overflowing selection", "ab", {kMax, 2}, nullptr, unavailable},
      {"ranged reads unsupported", "ab", {1, 0},
       [](ax::ElementDescription& d) { d.errors["AXStringForRange"] = ax::kParameterizedAttributeUnsupported; },
       unavailable},
  };
  for (const auto& c : cases) {
    set(c.value, c.selection);
    // Clears the overrides of the case before, since set() leaves them in place; a failing read
    // would otherwise carry over into the cases after it.
    desktop_.updateElement(field_, [&](ax::ElementDescription& d) {
      d.attributes.clear();
      d.errors.clear();
      if (c.script) c.script(d);
    });
    // With no snapshot passed, the context has to come from the field itself.
    EXPECT_EQ(AccessibilitySupport::insertionBoundaryContext(ax(), field_, std::nullopt), c.expected) << c.name;
  }
}

TEST_F(InsertionText, BoundaryContextPrefersAUsableSnapshotAndFallsBackOtherwise) {
  set("abcd", ax::TextRange{1, 0});
  // The snapshot's text differs from the field's "abcd" on purpose, so the result shows which of
  // the two was used.
  EXPECT_EQ(AccessibilitySupport::insertionBoundaryContext(ax(), field_, Snapshot{"wxyz", {2, 0}}),
            (Context{"wx", "", "yz", false, Source::fullValue}));
  // A snapshot whose selection ends past its value falls back to the field.
  EXPECT_EQ(AccessibilitySupport::insertionBoundaryContext(ax(), field_, Snapshot{"wx", {2, 5}}),
            (Context{"a", "", "b", false, Source::parameterizedRange}));
  // At location 0 the before read is never needed.
  set("abcd", ax::TextRange{0, 0});
  // The text before is empty but present, because nothing can stand before location 0. The single
  // unit read after the caret, "a", shows that this is not the end.
  EXPECT_EQ(AccessibilitySupport::insertionBoundaryContext(ax(), field_, std::nullopt),
            (Context{"", "", "a", false, Source::parameterizedRange}));
  // With its window closed the field gives no usable selection or text, and the result is the
  // default context, not a failure the caller has to handle.
  desktop_.closeWindow(7);
  EXPECT_EQ(AccessibilitySupport::insertionBoundaryContext(ax(), field_, std::nullopt), Context{});
}

TEST_F(InsertionText, Verification) {
  // before holds the value and selection ahead of the paste, after the value read once it is done.
  // Either may be missing, and the outcome is then unavailable.
  struct Case {
    const char* name;
    std::optional<Snapshot> before;
    std::string inserted;
    std::optional<std::string> after;
    Verification expected;
  };
  // The text wanted is the prefix, the insert and the suffix: "Hi you there" with {3, 4} drops
  // "you " and gives "Hi allthere". An exact match is tested ahead of no change, so an empty
  // insert counts as verified. For hostTransformed, prefix and suffix must survive exactly and the
  // middle must match apart from case, punctuation and diacritics. "?!" has no letters left to
  // compare, so it can't qualify. In "aba" the prefix "ab" and suffix "ab" would overlap, needing
  // 4 units where there are 3.
  const Case cases[] = {
      {"pasted as asked", Snapshot{"Hi there", {3, 0}}, "dear ", "Hi dear there", Verification::verified},
      {"selection replaced", Snapshot{"Hi you there", {3, 4}}, "all", "Hi allthere", Verification::verified},
      {"empty insert into empty selection", Snapshot{"abc", {1, 0}}, "", "abc", Verification::verified},
      {"nothing happened", Snapshot{"abc", {1, 0}}, "x", "abc", Verification::noChange},
      {"host re-cased and stripped punctuation", Snapshot{"ab", {1, 0}}, "Hello, world!", "aHELLO WORLDb",
       Verification::hostTransformed},
      {"host folded diacritics", Snapshot{"ab", {1, 0}}, "Café", "acafeb", Verification::hostTransformed},
      {"host changed other text", Snapshot{"abc", {1, 0}}, "x", "zbc", Verification::unavailable},
      {"different letters inserted", Snapshot{"ab", {1, 0}}, "hello", "aworldb", Verification::unavailable},
      {"punctuation-only insert altered", Snapshot{"ab", {1, 0}}, "?!", "a.b", Verification::unavailable},
      {"after shorter than prefix and suffix", Snapshot{"abab", {2, 0}}, "x", "aba", Verification::unavailable},
      {"no before snapshot", std::nullopt, "x", "x", Verification::unavailable},
      {"no after value", Snapshot{"a", {0, 0}}, "x", std::nullopt, Verification::unavailable},
      {"selection past the value", Snapshot{"a", {1, 1}}, "x", "ax", Verification::unavailable},
      {"negative selection", Snapshot{"a", {-1, 0}}, "x", "xa", Verification::unavailable},
      {"overflowing selection", Snapshot{"a", {kMax, kMax}}, "x", "xa", Verification::unavailable},
      {"surrogate pair counts two units", Snapshot{"\xF0\x9F\x98\x80", {2, 0}}, "!", "\xF0\x9F\x98\x80!",
       Verification::verified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccessibilitySupport::verifyInsertion(c.before, c.inserted, c.after), c.expected) << c.name;
  }
  // rawText returns a C string, so the contents are compared here and not the pointers.
  EXPECT_STREQ(rawText(Verification::hostTransformed), "hostTransformed");
  EXPECT_STREQ(rawText(Verification::noChange), "noChange");
}

// Runs the check on a real write to the simulated field, where the cases above use strings made by
// hand.
TEST_F(InsertionText, PasteByARecasingHostVerifiesAsTransformed) {
  desktop_.updateElement(field_, [](ax::ElementDescription& d) {
    // The field now upper-cases text written to it, and AXSelectedText is made settable because
    // the paste below is a write to that attribute.
    d.behaviour.recase = ax::ElementBehaviour::Recase::upper;
    d.settable.insert("AXSelectedText");
  });
  // Has to be taken before the write: verification needs the old value and caret to work out the
  // prefix "ab" and the suffix "cd".
  auto before = AccessibilitySupport::textValueSnapshot(ax(), field_);
  ASSERT_EQ(ax().setAttributeValue(field_, "AXSelectedText", std::string("hi ")), ax::kSuccess);
  auto after = AccessibilitySupport::copyAttribute<std::string>(ax(), "AXValue", field_);
  // The caret was at 2 with nothing selected, so the text goes in between "ab" and "cd". Only the
  // inserted part changes case, which is why the outcome is transformed and not unavailable.
  EXPECT_EQ(after, "abHI cd");
  EXPECT_EQ(AccessibilitySupport::verifyInsertion(before, "hi ", after), Verification::hostTransformed);
}

TEST_F(InsertionText, ErrorWordsAndDiagnosticLine) {
  struct Case {
    int32_t code;
    const char* word;
  };
  // The named codes run from -25200 down to -25214. -25215 lies just past them and 1 on the other
  // side of success; such codes keep their number in the word, so a log line still shows which
  // error came back.
  const Case cases[] = {{0, "success"},
                        {-25200, "failure"},
                        {-25201, "illegal_argument"},
                        {-25202, "invalid_ui_element"},
                        {-25203, "invalid_ui_element_observer"},
                        {-25204, "cannot_complete"},
                        {-25205, "attribute_unsupported"},
                        {-25206, "action_unsupported"},
                        {-25207, "notification_unsupported"},
                        {-25208, "not_implemented"},
                        {-25209, "notification_already_registered"},
                        {-25210, "notification_not_registered"},
                        {-25211, "api_disabled"},
                        {-25212, "no_value"},
                        {-25213, "parameterized_attribute_unsupported"},
                        {-25214, "not_enough_precision"},
                        {-25299, "unknown_-25299"},
                        {-25215, "unknown_-25215"},
                        {1, "unknown_1"}};
  for (const auto& c : cases) {
    EXPECT_EQ(AccessibilitySupport::InsertionDiagnosticSnapshot::describe(c.code), c.word) << c.code;
  }

  // The fixture sets no focus, and the line expected below reports the field as the exact focused
  // element.
  desktop_.setFocusedElement(field_);
  set("h\xC3\xA9llo", ax::TextRange{5, 0});
  // The value takes 6 bytes in UTF-8 but has 5 UTF-16 units, so valueLength=5 shows which of the
  // two is counted, and the caret at 5 is at the end. The line gives the length of the value and
  // not its text.
  auto snapshot = AccessibilitySupport::insertionDiagnosticSnapshot(facilities(), field_);
  EXPECT_EQ(snapshot.diagnosticDescription(),
            "element=" + std::to_string(field_.identity) +
                " pid=501 role=AXTextArea valueRead=success valueLength=5 selectionRead=success "
                "selection=location=5,length=0 targetPID=501 frontmostPID=501 systemFocusedPID=501 axFocused=true "
                "relationship=exact applicationFocusedExact=true collapsedWebSink=false systemSearchOwnsKeyboard=false "
                "systemConfirmed=true");
  // Two different faults: the value can be read but is a number, and reading the selection fails
  // with a code that has no name.
  desktop_.updateElement(field_, [](ax::ElementDescription& d) {
    d.attributes["AXValue"] = int64_t{3};
    d.errors["AXSelectedTextRange"] = -25299;
  });
  snapshot = AccessibilitySupport::insertionDiagnosticSnapshot(facilities(), field_);
  // The read error describes the call and not the type that came back. It stays success while the
  // length is missing, so a missing length alone does not mean that the read failed.
  EXPECT_EQ(snapshot.valueReadError, ax::kSuccess);
  EXPECT_EQ(snapshot.valueLength, std::nullopt);
  EXPECT_NE(snapshot.diagnosticDescription().find("valueLength=unavailable selectionRead=unknown_-25299 "
                                                  "selection=unavailable"),
            std::string::npos);
}

}  // namespace
}  // namespace rz
