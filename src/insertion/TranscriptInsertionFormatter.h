#pragma once
// Fits a final transcript to the text around the insertion point before it is
// pasted: a short dictation loses a lone final full stop, a spoken web
// address becomes a real one, a sentence start gets its capital, and a space
// goes in front of or behind the text where the neighbouring characters need
// one. A pure computation on strings: it reads no Accessibility attribute,
// logs nothing and keeps no state; the caller reads the context, pastes the
// plan's text and logs the plan's other fields by their raw texts.
//
// "Character" means a user-perceived character (an extended grapheme
// cluster), passed as its UTF-8 bytes. Only the ends of the context are
// read, so a large document costs no more than a small one.
//
// Thread safety: any thread. The constant expressions are compiled once, on
// first use, thread-safely.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "accessibility/DictationFieldIdentity.h"
#include "insertion/TranscriptInsertion.h"
#include "platform/regex.h"
#include "transcript/TranscriptDestination.h"

namespace rz {

// Why a transcript is not pasted at all. A paste types into another
// application (a terminal among them), so bytes that are not text, or that
// a receiver may act on rather than show, are refused instead of guessed at.
enum class TranscriptTextRefusal {
  illFormedText,     // not UTF-8: a bad sequence or an encoded lone surrogate
  controlCharacter,  // a control character other than tab, line feed and carriage return
};
const char* rawText(TranscriptTextRefusal refusal);

// The context source a raw text names; nothing for any other text.
std::optional<TranscriptInsertionBoundaryContext::Source> transcriptInsertionContextSourceNamed(std::string_view raw);

struct TranscriptInsertionFormatter {
  // Written directly after the preceding text, without a space.
  static constexpr std::array<char32_t, 13> punctuationThatAttachesToPreviousText{
      U'.', U',', U'!', U'?', U';', U':', U'%', U')', U']', U'}', U'\u2026', U'\'', U'\u2019'};
  // Join the text on both sides into one token ("cloud" + "-based").
  static constexpr std::array<char32_t, 10> charactersThatContinueThePreviousToken{
      U'/', U'\\', U'-', U'\u2013', U'\u2014', U'_', U'@', U'#', U'\'', U'\u2019'};

  static const platform::Regex& directURLExpression();
  static const platform::Regex& spokenSchemeExpression();
  static const platform::Regex& spokenDotExpression();
  static const platform::Regex& spokenSlashExpression();
  static const platform::Regex& separatorWhitespaceExpression();
  static const platform::Regex& terminalSentencePunctuationExpression();

  struct TerminalPunctuationFormatting {
    std::string text;
    TranscriptTerminalPunctuationAction action = TranscriptTerminalPunctuationAction::unchanged;
    int wordCount = 0;
    bool operator==(const TerminalPunctuationFormatting&) const = default;
  };
  struct URLFormatting {
    std::string text;
    TranscriptURLFormattingAction action = TranscriptURLFormattingAction::notURL;
    bool operator==(const URLFormatting&) const = default;
  };

  // Why `transcript` cannot be pasted; nothing when it can.
  static std::optional<TranscriptTextRefusal> refusal(std::string_view transcript);

  // The plan for pasting `transcript` at the selection the context
  // describes. `preserveVerbatim` (a terminal application) skips every
  // rewrite except that each line break becomes one space, so the paste
  // never runs a command by itself. Nothing when `refusal` refuses the
  // transcript.
  static std::optional<TranscriptInsertionPlan> prepare(std::string_view transcript,
                                                        const TranscriptInsertionBoundaryContext& context,
                                                        bool preserveVerbatim, TranscriptDestination destination);

  // The building blocks of `prepare`. They accept any bytes: ill-formed
  // UTF-8 is read as U+FFFD.
  static TerminalPunctuationFormatting formatTerminalPunctuation(std::string_view text,
                                                                 TranscriptDestination destination);
  static URLFormatting formatURLIfExplicit(std::string_view text);
  // Each line break (line feed, carriage return, the two together, line and
  // paragraph separators) replaced by one space.
  static std::string joiningLineBreaks(std::string_view text);
  static std::string lowercasingURLSchemeAndHost(std::string_view url);
  // Whether text inserted after `textBefore` starts a sentence.
  static bool beginsSentence(std::string_view textBefore);
  static std::string capitalizingFirstLetter(std::string_view text);
  static bool isTokenCharacter(std::string_view character);
  static bool isWhitespaceOrNewline(std::string_view character);
  static bool isPunctuation(std::string_view character);
};

}  // namespace rz
