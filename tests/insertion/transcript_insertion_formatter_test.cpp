// Fitting a final transcript to the text around the caret: punctuation, web
// addresses, capitals, spaces, the verbatim terminal text and the
// transcripts that are refused.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "insertion/TranscriptInsertionFormatter.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "support/sanitizer_room.h"
#include "support/thread_cpu_clock.h"

namespace rz {

// Checks how the formatter turns a raw transcript into an insertion plan, mostly through tables of
// inputs and complete expected results. The first tests cover the plan itself and the web address
// rewriting inside it; later ones compare the regular expressions with plainer equivalents, time
// them on long input, and pin character classes, refusals and the raw names of the enum values.
// The context builders in the unnamed namespace supply the text around the caret for the tests
// that call prepare. This printer sits outside that namespace, in the namespace of the plan type,
// because GoogleTest finds it by argument-dependent lookup; without it a failed comparison would
// not show the plan's fields in readable form.
void PrintTo(const TranscriptInsertionPlan& plan, std::ostream* out) {
  *out << "{\"" << plan.text << "\", " << rawText(plan.action) << ", " << rawText(plan.contextSource) << ", "
       << rawText(plan.urlAction) << ", " << rawText(plan.terminalPunctuationAction) << ", words=" << plan.wordCount
       << "}";
}

namespace {

using Context = TranscriptInsertionBoundaryContext;
using Source = TranscriptInsertionBoundaryContext::Source;
using Action = TranscriptInsertionPlan::Action;
using Url = TranscriptURLFormattingAction;
using Stop = TranscriptTerminalPunctuationAction;
using Formatter = TranscriptInsertionFormatter;

// The field's whole value was read: the text before the selection, the
// selection's first and last unit, the text after it.
Context full(std::string before, std::string after, std::string selectionEdges = "") {
  // Must be computed before the return below moves from the parameter: a moved-from string has an
  // unspecified value, so testing it afterwards could report the wrong end state.
  const bool atEnd = after.empty();
  return Context{std::move(before), std::move(selectionEdges), std::move(after), atEnd, Source::fullValue};
}
// Text on both sides is known, but whether the field ends there is not, so the end flag stays
// nullopt instead of being derived from an empty string as in full(). The selection edges are
// empty, as for a bare caret.
Context ranged(std::string before, std::string after) {
  return Context{std::move(before), "", std::move(after), std::nullopt, Source::parameterizedRange};
}
// A field known to be empty, which is not the same as Context{}, where nothing is known. The
// difference shows in capitals: "hello" becomes "Hello" here, while "see example dot com." with
// Context{} keeps its small s.
const Context kEmptyField = full("", "");

// Each row passes through prepare once and is compared as a whole plan, so a change in one step,
// such as the word count, fails a row even if the inserted text is still right.
TEST(TranscriptInsertionFormatter, FitsTheTranscriptToTheTextAroundTheCaret) {
  struct Case {
    const char* name;
    std::string transcript;
    // Spaces depend on both neighbours. Between "salt" and "pepper" the caret is inside a word and
    // "and" stays bare, but after "salt," it becomes " and ". Selection edges matter because the
    // selection disappears: replacing " d" between "hello" and "!" also removes the space, so
    // "world" is inserted as " world", with none before the exclamation mark. If one side is
    // nullopt, neither spaces nor capitals are added, even after "Done.".
    Context context;
    // When set, capitals, spacing and punctuation are left alone: "ls -la" directly after "prompt"
    // gets no space, and "ls." keeps its stop even for search. Only line breaks change, one space
    // for each, with CR LF as a single break: "a\r\n\rb" holds two breaks and gives two spaces.
    bool verbatim;
    // Decides which closing punctuation goes. Search drops the question mark of "weather in
    // paris?", prose keeps the one in "Really?". A search text made only of punctuation, such as
    // "...", is left whole, since stripping it would leave nothing to insert.
    TranscriptDestination destination;
    // Values follow the order text, action, context source, URL action, punctuation action, word
    // count. The count belongs to the words as spoken, not to the result: "Example dot com."
    // counts 3 although "example.com" is inserted. Punctuation standing alone counts 0 in prose,
    // but verbatim text counts each piece between white space, so "cd .. && ls." is 4.
    TranscriptInsertionPlan expected;
  };
  const auto prose = TranscriptDestination::prose;
  const auto search = TranscriptDestination::search;
  // Two limits are pinned from both sides. A single closing full stop is dropped at four words
  // ("Visit example dot com.") and kept at five ("Thanks so much, see you."). A lone line feed
  // before the caret brings a capital, but CR LF or a lone carriage return does not by itself:
  // "word\r\n" leaves "hello" small, while "end.\r\n" gives "Hello" because of the full stop. A
  // transcript rewritten as a web address gets no capital, even in an empty field.
  const std::vector<Case> cases = {
      // Worked examples.
      {"after a sentence", "see you soon.", full("I said hello.", ""), false, prose,
       {" See you soon", Action::prependedSpaceAndCapitalized, Source::fullValue, Url::notURL,
        Stop::removedShortFullStop, 3}},
      {"after a sentence and a space", "see you soon.", full("I said hello. ", ""), false, prose,
       {"See you soon", Action::capitalized, Source::fullValue, Url::notURL, Stop::removedShortFullStop, 3}},
      {"between words, a space follows", "great", full("This is", " news"), false, prose,
       {" great", Action::prependedSpace, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"inside a word", "big", full("hel", "lo"), false, prose,
       {"big", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"before a comma", "quickly", full("run", ", then stop"), false, prose,
       {" quickly", Action::prependedSpace, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"spoken web address, no capital", "Example dot com.", kEmptyField, false, prose,
       {"example.com", Action::unchanged, Source::fullValue, Url::normalizedURL, Stop::removedShortFullStop, 3}},
      {"web address path keeps its case", "example dot com slash Docs", kEmptyField, false, prose,
       {"example.com/Docs", Action::unchanged, Source::fullValue, Url::normalizedURL, Stop::unchanged, 5}},
      {"spoken scheme", "HTTPS colon slash slash Example dot COM slash Path", kEmptyField, false, prose,
       {"https://example.com/Path", Action::unchanged, Source::fullValue, Url::normalizedURL, Stop::unchanged, 9}},
      {"address inside a sentence stays words", "Visit example dot com.", kEmptyField, false, prose,
       {"Visit example dot com", Action::unchanged, Source::fullValue, Url::notURL, Stop::removedShortFullStop, 4}},
      {"search query", "weather in paris?", kEmptyField, false, search,
       {"Weather in paris", Action::capitalized, Source::fullValue, Url::notURL, Stop::removedSearchSuffix, 3}},
      {"replacing a selection with a leading space", "world", full("hello", "!", " d"), false, prose,
       {" world", Action::prependedSpace, Source::fullValue, Url::notURL, Stop::unchanged, 1}},

      // Missing or empty context.
      {"empty transcript", "", full("Done.", "x"), false, prose,
       {"", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 0}},
      {"context unavailable", "see example dot com.", Context{}, false, prose,
       {"see example dot com", Action::unchanged, Source::unavailable, Url::notURL, Stop::removedShortFullStop, 4}},
      {"one side unreadable", "hello", Context{"Done.", "", std::nullopt, std::nullopt, Source::parameterizedRange},
       false, prose, {"hello", Action::unchanged, Source::parameterizedRange, Url::notURL, Stop::unchanged, 1}},
      {"empty field", "hello", kEmptyField, false, prose,
       {"Hello", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"ranged read", "then", ranged("one two.", "x"), false, prose,
       {" Then ", Action::surroundedWithSpacesAndCapitalized, Source::parameterizedRange, Url::notURL,
        Stop::unchanged, 1}},

      // Line breaks before the caret.
      {"after a line feed", "hello", full("first line\n", ""), false, prose,
       {"Hello", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"after CR LF inside a sentence", "hello", full("word\r\n", ""), false, prose,
       {"hello", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"after CR LF ending a sentence", "hello", full("end.\r\n", ""), false, prose,
       {"Hello", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"after a lone carriage return", "hello", full("word\r", ""), false, prose,
       {"hello", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"only white space before", "hello", full(" \r\n\t", ""), false, prose,
       {"Hello", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"an abbreviation ends a sentence", "smith", full("Mr. ", ""), false, prose,
       {"Smith", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"after a closing quotation mark", "she said", full("\"Stop.\u201D", ""), false, prose,
       {" she said", Action::prependedSpace, Source::fullValue, Url::notURL, Stop::unchanged, 2}},

      // Terminal punctuation.
      {"one word loses its full stop", "Okay.", kEmptyField, false, prose,
       {"Okay", Action::unchanged, Source::fullValue, Url::notURL, Stop::removedShortFullStop, 1}},
      {"five words keep it", "Thanks so much, see you.", kEmptyField, false, prose,
       {"Thanks so much, see you.", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 5}},
      {"an ellipsis stays", "Wait...", kEmptyField, false, prose,
       {"Wait...", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"a question mark stays for prose", "Really?", kEmptyField, false, prose,
       {"Really?", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"a full stop then a space stays", "okay. ", kEmptyField, false, prose,
       {"Okay. ", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"punctuation alone counts no word", ".", kEmptyField, false, prose,
       {".", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 0}},
      {"search: only punctuation stays", "...", kEmptyField, false, search,
       {"...", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 0}},
      {"search: symbols stay", "what is 2+2?", kEmptyField, false, search,
       {"What is 2+2", Action::capitalized, Source::fullValue, Url::notURL, Stop::removedSearchSuffix, 3}},

      // Spaces around tokens.
      {"selection edge of white space", "world", full("hello", "ly", " d"), false, prose,
       {" world ", Action::surroundedWithSpaces, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"selection without white space edges", "world", full("hello", "ly", "wd"), false, prose,
       {"world", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"after a commercial at", "example", full("mail name@", ""), false, prose,
       {"example", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"after a hyphen", "art", full("state-of-", ""), false, prose,
       {"art", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"a hyphen continues the word", "-based", full("cloud", ""), false, prose,
       {"-based", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"leading comma", ", then", full("first", ""), false, prose,
       {", then", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"leading closing parenthesis", ")", full("(see above", ""), false, prose,
       {")", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 0}},
      {"followed by an apostrophe", "John", full("ask ", "'s car"), false, prose,
       {"John", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"before a word, after a word", "and", full("salt", "pepper"), false, prose,
       {"and", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"before a word after a comma", "and", full("salt,", "pepper"), false, prose,
       {" and ", Action::surroundedWithSpaces, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"trailing hyphen joins what follows", "e-", full("an ", "mail"), false, prose,
       {"e-", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},

      // Characters beyond ASCII: whole characters decide.
      {"a decomposed accent stays in its word", "t", full("cafe\u0301", "x"), false, prose,
       {"t", Action::unchanged, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"an accented capital", "\u00E9lan", full("Done. ", ""), false, prose,
       {"\u00C9lan", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"a capital that is longer", "\u00DFig", kEmptyField, false, prose,
       {"SSig", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"digits before the first letter", "3 apples", kEmptyField, false, prose,
       {"3 Apples", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 2}},
      {"first letter far into the text", "(\"1234567890\") apples", kEmptyField, false, prose,
       {"(\"1234567890\") Apples", Action::capitalized, Source::fullValue, Url::notURL, Stop::unchanged, 2}},
      {"after an emoji", "yes", full("\U0001F44D\U0001F3FD", ""), false, prose,
       {" yes", Action::prependedSpace, Source::fullValue, Url::notURL, Stop::unchanged, 1}},
      {"ill-formed bytes in the context read as one symbol", "x", full("ab\xFF", ""), false, prose,
       {" x", Action::prependedSpace, Source::fullValue, Url::notURL, Stop::unchanged, 1}},

      // Verbatim (terminal) text.
      {"verbatim command", "ls -la", full("prompt", ""), true, prose,
       {"ls -la", Action::preservedVerbatim, Source::fullValue, Url::notURL, Stop::unchanged, 2}},
      {"verbatim counts every piece", "cd .. && ls.", kEmptyField, true, search,
       {"cd .. && ls.", Action::preservedVerbatim, Source::fullValue, Url::notURL, Stop::unchanged, 4}},
      {"verbatim line breaks become spaces", "echo hi\nrm x\r\n", kEmptyField, true, prose,
       {"echo hi rm x ", Action::preservedVerbatim, Source::fullValue, Url::notURL, Stop::unchanged, 4}},
      {"each line break one space", "a\r\n\rb\u2028c\u2029d\te", Context{}, true, prose,
       {"a  b c d\te", Action::preservedVerbatim, Source::unavailable, Url::notURL, Stop::unchanged, 5}},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the row's name in the
  // message tells which one failed.
  for (const auto& c : cases) {
    // prepare returns an optional, and an empty optional never equals a plan, so a row that is
    // refused by mistake fails here without a separate check.
    EXPECT_EQ(Formatter::prepare(c.transcript, c.context, c.verbatim, c.destination), c.expected) << c.name;
  }
}

// Rewriting is all or nothing. On success the outer spaces and closing punctuation go, spoken
// separators become symbols and the host is lowercased. On failure the input comes back byte for
// byte, so "  just words  " keeps its outer spaces.
TEST(TranscriptInsertionFormatter, RewritesOnlyATranscriptThatIsWhollyAWebAddress) {
  struct Case {
    std::string text;
    // Holds text and action together, so a row fails if the text is right but reported under the
    // wrong action, or the reverse.
    Formatter::URLFormatting expected;
  };
  // "Example.COM : 8080 / Path" shows the steps: spaces around the colon and slash go, giving
  // "Example.COM:8080/Path", then only the host is lowercased. "ex ample dot com" fails because
  // the space inside the host is not next to a separator and survives. "dot com" fails because a
  // spoken dot needs white space on both sides. In "a.com.b" the "com" does not help, as the last
  // label must be a listed domain.
  for (const auto& c : std::vector<Case>{
           {"  Example DOT com  ", {"example.com", Url::normalizedURL}},
           {"www dot Example dot co dot uk slash A?b#C", {"www.example.co.uk/A?b#C", Url::normalizedURL}},
           {"Example.COM : 8080 / Path", {"example.com:8080/Path", Url::normalizedURL}},
           {"http colon slash slash Example dot io!?", {"http://example.io", Url::normalizedURL}},
           {"my-site dot dev", {"my-site.dev", Url::normalizedURL}},
           {"example dot comma", {"example dot comma", Url::notURL}},
           {"ex ample dot com", {"ex ample dot com", Url::notURL}},
           {"example dot invalid", {"example dot invalid", Url::notURL}},
           {"ftp colon slash slash example dot com", {"ftp colon slash slash example dot com", Url::notURL}},
           // The host's last label decides early; a port or a path may
           // follow it, in any case.
           {"Docs.Example.DEV:8080", {"docs.example.dev:8080", Url::normalizedURL}},
           {"HTTPS://A.B.US#Top", {"https://a.b.us#Top", Url::normalizedURL}},
           {"a.com.b", {"a.com.b", Url::notURL}},
           {"a.b.c.d.e", {"a.b.c.d.e", Url::notURL}},
           // Case-insensitive matching folds the long s and the Kelvin sign
           // onto ASCII letters: such text is never judged by its ASCII alone.
           {"example dot com \u017Flash docs", {"example.com/docs", Url::normalizedURL}},
           {"\u212Aite dot com", {"kite.com", Url::normalizedURL}},
           {"  just words  ", {"  just words  ", Url::notURL}},
           {"dot com", {"dot com", Url::notURL}},
           {"", {"", Url::notURL}},
       }) {
    EXPECT_EQ(Formatter::formatURLIfExplicit(c.text), c.expected) << c.text;
  }
  // Lowercasing ends where the path, query or fragment begins, because those parts can be
  // case-sensitive. Here "/Path?Q#F" keeps its capitals while scheme and host lose theirs, and the
  // port passes through unchanged.
  EXPECT_EQ(Formatter::lowercasingURLSchemeAndHost("HTTP://WWW.Ex.COM:80/Path?Q#F"), "http://www.ex.com:80/Path?Q#F");
  // With no path, the question mark itself has to end the host; a search for a slash alone would
  // lowercase the query too. The next line asks the same of "#".
  EXPECT_EQ(Formatter::lowercasingURLSchemeAndHost("Ex.COM?Q=A"), "ex.com?Q=A");
  EXPECT_EQ(Formatter::lowercasingURLSchemeAndHost("Ex.COM#Top"), "ex.com#Top");
}

// The expressions are written to stay linear on any text; they must match
// exactly what their plain forms match, group by group.
TEST(TranscriptInsertionFormatter, ExpressionsMatchWhatTheirPlainFormsMatch) {
  // The expression is held by reference, not by value, because the loop below recognises the
  // address expression by its object address. With a copy that comparison would be false, and the
  // generated addresses would silently never be tried.
  struct Pair {
    const char* plain;
    const platform::Regex& written;
  };
  // The left side is the readable definition of what must match. When an accepted form changes,
  // such as a new top-level domain, both sides have to change together or the comparison below
  // fails for texts that reach the difference.
  const std::vector<Pair> pairs = {
      {"(?i)^(?:https?://)?(?:www\\.)?(?:[a-z0-9](?:[a-z0-9-]{0,62})?\\.)+"
       "(?:com|org|net|edu|gov|io|ai|co|app|dev|me|tv|xyz|info|biz|us|uk|ca|au|de|fr|jp|in)"
       "(?::[0-9]{1,5})?(?:[/?#][^\\s]*)?$",
       Formatter::directURLExpression()},
      {"(?i)\\s+colon\\s+slash\\s+slash\\s+", Formatter::spokenSchemeExpression()},
      {"(?i)\\s+dot\\s+", Formatter::spokenDotExpression()},
      {"(?i)\\s+slash\\s+", Formatter::spokenSlashExpression()},
      {"\\s*([./:])\\s*", Formatter::separatorWhitespaceExpression()},
      {"[.!?,;:]+$", Formatter::terminalSentencePunctuationExpression()},
  };
  // The longest label the plain pattern allows: one letter or digit plus up to 62 more characters.
  // So 63 letters before ".com" match, and the variants with one more letter, at the end or at the
  // start, do not.
  const std::string label63(63, 'a');
  // Run against every pair, including those a text was not written for. The entries sit close to
  // the limits: "a.com:123456" has one port digit too many, "-bad.com" starts a label with a
  // hyphen, and "a.com\n" tests how the end anchor treats a final line break. No expected result
  // is written down, since the plain form supplies it.
  const std::vector<std::string> texts = {
      "example.com", "Example.COM", "https://www.example.co.uk/A?b#C", "http://a.b.c.io:8080", "a.com:123456",
      "my-site.dev", "-bad.com", "a-.com", "a..com", ".com", "com", "a.b.c.d.e.f", "a.b.c.d.e.f.com",
      "A. B. C. D. E.", "a.a.a.a.a.a.a.a.a.a.x", label63 + ".com", label63 + "a.com", "x" + label63 + ".com",
      "example.com/path with space", "example.com?", "example.co", "example.comm", "example.com.",
      "ex ample.com", "caf\u00E9.com", "\U0001F600.com", "a.com\n", "a.com\nb",
      "https colon slash slash docs dot example dot com slash guide",
      "x  colon  slash\tslash  y", "x colon slash slash", "colon slash slash y", "a dot dot b", "a  dot  b dot c",
      "dot com", "a DOT b", "a\u00A0dot\u00A0b", "a slash slash b", "a  slash  b",
      "a . b", "a  .  b  :  c / d", "a.b", " . ", "a :  : b", "a\t\t/\t\tb", "...", "  ", "a   b   c",
      "end.", "end!?", "end ,;: ", "end..!", "a.b.c.", "a!b!", "Wait... what?!", "x\u3002", "a\u2026",
      "", ".", " ", "a",
  };
  // Generated addresses and near-addresses: a scheme or none, hosts of one
  // to three labels (hyphens, capitals, letters that fold onto ASCII ones),
  // a top-level domain or a near miss, then what may or may not follow one,
  // text outside ASCII among it.
  std::vector<std::string> generated;
  // The four lists multiply to 4 * 8 * 7 * 9 = 2016 texts, so one more entry in any list adds
  // hundreds of checks.
  for (const char* scheme : {"", "www.", "HTTP://", "https://www."}) {
    for (const char* host : {"a.", "a.a.", "www.", "a-b.C.", "\u017F.\u212A.", "a..", "-a.", "x\u00E9.y."}) {
      for (const char* domain : {"com", "CO", "c\u017Fom", "comm", "uk.", "", "\u212Aa"}) {
        for (const char* after : {"", "\u00E9", ":80", ":80\u00E9", "/\u00E9 x", "#", ".", "\u017F", " "}) {
          generated.push_back(std::string(scheme) + host + domain + after);
        }
      }
    }
  }
  // Built in a lambda called on the spot so that the combined list can be const. That also gives
  // it the same type as texts, which lets the choice below bind a reference to either list without
  // copying.
  const std::vector<std::string> addressTexts = [&] {
    std::vector<std::string> all = texts;
    all.insert(all.end(), generated.begin(), generated.end());
    return all;
  }();
  for (const auto& pair : pairs) {
    // Only the address expression gets the generated texts; the other five use the handwritten
    // list. The test by identity needs directURLExpression() to return the same object at each
    // call.
    const auto& checked = &pair.written == &Formatter::directURLExpression() ? addressTexts : texts;
    const auto plain = platform::Regex::compile(pair.plain);
    // Ends the test if the plain pattern does not compile, since the lines below dereference the
    // result.
    ASSERT_TRUE(plain) << pair.plain;
    for (const auto& text : checked) {
      const std::u16string units = platform::utf16(text);
      const auto expected = plain->matches(units);
      const auto found = pair.written.matches(units);
      // Must be ASSERT: the loop below indexes both lists by the same number, and with unequal
      // sizes it could read past the end of expected.
      ASSERT_EQ(found.size(), expected.size()) << pair.plain << " on \"" << text << "\"";
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].groups, expected[i].groups) << pair.plain << " on \"" << text << "\" match " << i;
      }
      // Covers replacement as well as matching, on the UTF-8 string instead of the UTF-16 units.
      // Each match is put in angle brackets, so with the dot expression "a  dot  b dot c" becomes
      // "a<  dot  >b< dot >c", and a match one space too short shows at once.
      EXPECT_EQ(pair.written.replaceAll(text, "<$0>"), plain->replaceAll(text, "<$0>")) << pair.plain;
    }
  }
}

// Text from the service, of any shape, is formatted at once: no expression
// backtracks beyond linear time on it.
TEST(TranscriptInsertionFormatter, FormatsLongTextsOfAnyShapeQuickly) {
  // Adds whole pieces until the length in bytes is reached, so the result can run over by less
  // than one piece: "a dot " has 6 bytes and gives 16667 pieces, 100002 bytes. The piece must not
  // be empty, or the loop would never end.
  const auto repeated = [](const std::string& piece, std::size_t length) {
    std::string text;
    while (text.size() < length) text += piece;
    return text;
  };
  // Each text almost matches, over and over, and then fails late. In "a", 100000 dots and "b", a
  // pattern for closing punctuation that starts afresh at every dot and runs to the "b" would take
  // about 100000 * 100000 / 2, or 5 billion, steps. The long runs of spaces and the chains of
  // labels ending in a bad character do the same to the separator and address patterns.
  const std::vector<std::string> texts = {
      repeated("a. ", 100000), repeated("A. ", 100000), repeated("a.", 100000), repeated("ab-", 100000),
      "a" + std::string(100000, ' ') + "b", "a" + std::string(100000, '.') + "b", "a" + std::string(100000, '!'),
      repeated("a dot ", 100000), repeated(" dot", 100000) + "x", repeated("1.", 100000) + "com?" + std::string(5000, ' ') + "x",
      "www." + repeated("a.", 100000) + "com\u00E9",
      "x" + repeated(" .", 100000), "x" + repeated("\u2026", 100000), repeated("\u00E9 ", 100000) + "?",
      "\u00E9" + std::string(100000, ' ') + "dot" + std::string(100000, ' '),
  };
  // Both destinations are timed because they strip closing punctuation by different rules, and a
  // slow path in one would not show in the other.
  for (const auto destination : {TranscriptDestination::prose, TranscriptDestination::search}) {
    for (const auto& text : texts) {
      // CPU time of this thread, not wall time, so that a busy machine running other work does not
      // push the measurement over the limit.
      const auto start = test::threadCPUTime();
      const auto plan = Formatter::prepare(text, full("Note: ", " end"), false, destination);
      const auto elapsed = test::threadCPUTime() - start;
      // Stops before the plan is dereferenced below. None of these texts holds a control character
      // or bad bytes, so a refusal would itself be an error.
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->urlAction, Url::notURL) << text.substr(0, 12);
      // A backtracking pattern takes seconds to minutes here; linear work is a
      // few milliseconds, a sanitizer's build several times that.
      EXPECT_LT(elapsed, std::chrono::milliseconds(500) * test::kSanitizerSlowdown)
          << text.substr(0, 12) << "... of " << text.size();
    }
  }
  // A long address is still one.
  EXPECT_EQ(Formatter::formatURLIfExplicit(repeated("a.", 2000) + "com").action, Url::normalizedURL);
}

TEST(TranscriptInsertionFormatter, ClassifiesWholeCharacters) {
  struct Case {
    std::string character;
    // Punctuation and token are not opposites. Hyphen, slash, at sign, number sign, underscore,
    // apostrophe and em dash are both, which lets them join words: "example" after "mail name@"
    // gets no space. A comma is punctuation only, so a word after "salt," does get one.
    bool whitespace, punctuation, token;
  };
  for (const auto& c : std::vector<Case>{
           {"a", false, false, true},
           {"7", false, false, true},
           {"+", false, false, true},  // a symbol, not punctuation
           {"$", false, false, true},
           {"\U0001F600", false, false, true},
           {"e\u0301", false, false, true},
           {".", false, true, false},
           {",", false, true, false},
           {"(", false, true, false},
           {"\u00AB", false, true, false},
           {"-", false, true, true},
           {"/", false, true, true},
           {"@", false, true, true},
           {"#", false, true, true},
           {"_", false, true, true},
           {"'", false, true, true},
           {"\u2014", false, true, true},
           {" ", true, false, false},
           {"\u00A0", true, false, false},
           {"\r\n", true, false, false},
           {"\u2028", true, false, false},
           {"\u0085", true, false, false},
       }) {
    EXPECT_EQ(Formatter::isWhitespaceOrNewline(c.character), c.whitespace) << c.character;
    EXPECT_EQ(Formatter::isPunctuation(c.character), c.punctuation) << c.character;
    EXPECT_EQ(Formatter::isTokenCharacter(c.character), c.token) << c.character;
  }
}

// Asks refusal() and prepare() about the same text, so the stated reason and the actual result
// cannot drift apart.
TEST(TranscriptInsertionFormatter, RefusesTextThatIsNotSafeToPaste) {
  struct Case {
    const char* name;
    std::string transcript;
    // nullopt means the text is accepted and a plan must be produced.
    std::optional<TranscriptTextRefusal> refusal;
  };
  // Encoding is judged before content: "\x1B\xFF" holds both an escape and a bad byte and is
  // reported as ill-formed. The NUL row passes its length of 3 because a string built from the
  // bare literal would stop at the NUL and leave "a", which is accepted. Tab, line feed, CR LF and
  // U+2028 pass, but U+0085 is refused as a control even though the classifier above counts it as
  // white space.
  for (const auto& c : std::vector<Case>{
           {"encoded lone high surrogate", "ok \xED\xA0\x80", TranscriptTextRefusal::illFormedText},
           {"encoded lone low surrogate", "\xED\xBF\xBF", TranscriptTextRefusal::illFormedText},
           {"stray byte", "caf\xE9", TranscriptTextRefusal::illFormedText},
           {"truncated sequence at the end", "ok \xE2\x82", TranscriptTextRefusal::illFormedText},
           {"overlong encoding", "\xC0\xAF", TranscriptTextRefusal::illFormedText},
           {"bad bytes win over a control", "\x1B\xFF", TranscriptTextRefusal::illFormedText},
           {"escape sequence", "ls\x1B[201~ rm", TranscriptTextRefusal::controlCharacter},
           {"bell", "hi\x07", TranscriptTextRefusal::controlCharacter},
           {"NUL", std::string("a\0b", 3), TranscriptTextRefusal::controlCharacter},
           {"delete", "\x7F", TranscriptTextRefusal::controlCharacter},
           {"C1 control", "next\u0085line", TranscriptTextRefusal::controlCharacter},
           {"form feed", "page\fbreak", TranscriptTextRefusal::controlCharacter},
           {"tab and line breaks are text", "a\tb\nc\r\nd\u2028e", std::nullopt},
           {"format characters are text", "a\u200Db\u202Ec", std::nullopt},
       }) {
    EXPECT_EQ(Formatter::refusal(c.transcript), c.refusal) << c.name;
    // Verbatim mode skips most formatting but not the refusal, so terminal text with an escape
    // sequence yields no plan either.
    for (const bool verbatim : {false, true}) {
      const auto plan = Formatter::prepare(c.transcript, full("x", "y"), verbatim, TranscriptDestination::prose);
      EXPECT_EQ(plan.has_value(), !c.refusal) << c.name << " verbatim=" << verbatim;
    }
  }
  EXPECT_STREQ(rawText(TranscriptTextRefusal::illFormedText), "ill_formed_text");
  EXPECT_STREQ(rawText(TranscriptTextRefusal::controlCharacter), "control_character");
}

// Pins the exact spelling of each raw name and checks that reading it back gives the same value.
// Renaming one breaks whatever compares or parses the old text, so a new enum value needs a row
// here as well as its name.
TEST(TranscriptInsertionFormatter, RawTextsAreTheLogVocabularyAndReadBack) {
  const std::vector<std::pair<Action, const char*>> actions = {
      {Action::unchanged, "unchanged"},
      {Action::preservedVerbatim, "preserved_verbatim"},
      {Action::prependedSpace, "prepended_space"},
      {Action::appendedSpace, "appended_space"},
      {Action::surroundedWithSpaces, "surrounded_with_spaces"},
      {Action::capitalized, "capitalized"},
      {Action::prependedSpaceAndCapitalized, "prepended_space_and_capitalized"},
      {Action::appendedSpaceAndCapitalized, "appended_space_and_capitalized"},
      {Action::surroundedWithSpacesAndCapitalized, "surrounded_with_spaces_and_capitalized"},
  };
  for (const auto& [action, raw] : actions) {
    EXPECT_STREQ(rawText(action), raw);
    EXPECT_EQ(transcriptInsertionActionNamed(raw), action) << raw;
  }
  for (const auto& [action, raw] : std::vector<std::pair<Url, const char*>>{{Url::notURL, "not_url"},
                                                                            {Url::normalizedURL, "normalized_url"}}) {
    EXPECT_STREQ(rawText(action), raw);
    EXPECT_EQ(transcriptURLFormattingActionNamed(raw), action) << raw;
  }
  // "unchanged" is also a name in the action table above. That causes no clash, because each enum
  // has its own reader and the caller chooses the reader by the kind of value expected.
  for (const auto& [action, raw] : std::vector<std::pair<Stop, const char*>>{
           {Stop::unchanged, "unchanged"},
           {Stop::removedShortFullStop, "removed_short_full_stop"},
           {Stop::removedSearchSuffix, "removed_search_suffix"}}) {
    EXPECT_STREQ(rawText(action), raw);
    EXPECT_EQ(transcriptTerminalPunctuationActionNamed(raw), action) << raw;
  }
  for (const auto& [source, raw] : std::vector<std::pair<Source, const char*>>{
           {Source::fullValue, "full_value"},
           {Source::parameterizedRange, "parameterized_range"},
           {Source::unavailable, "unavailable"}}) {
    EXPECT_EQ(transcriptInsertionContextSourceNamed(raw), source) << raw;
  }
  // Names are matched exactly: a capital, another spelling, a shortened form or a space in place
  // of the underscore is unknown. An unknown or empty name must give an empty result, not fall
  // back to some default value, so that a caller can tell it from a real one.
  for (const char* unknown : {"", "Unchanged", "capitalised", "url", "full value"}) {
    EXPECT_FALSE(transcriptInsertionActionNamed(unknown)) << unknown;
    EXPECT_FALSE(transcriptURLFormattingActionNamed(unknown)) << unknown;
    EXPECT_FALSE(transcriptTerminalPunctuationActionNamed(unknown)) << unknown;
    EXPECT_FALSE(transcriptInsertionContextSourceNamed(unknown)) << unknown;
  }
}

}  // namespace
}  // namespace rz
