/*
 * Reduces what is known about a send to a small fixed vocabulary and checks key and value pairs
 * against it. assignments() cuts a log message into pairs without judging them; validated() is the
 * step that holds a pair against the tables and refuses what they do not list. app(), site() and
 * mutation() work from raw input and answer with labels that are also listed in enums(), so their
 * results pass validated() under the matching keys. Adding a label therefore means changing both
 * the lookup and the enumerated words. The only shared state is constant tables, so the functions
 * need no particular call order.
 */
#include "reporting/SendDiagnosticPolicy.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>

#include "platform/url.h"

namespace rz::SendDiagnosticPolicy {

namespace {

// Shared by three keys in enums() and returned by mutations(). Each result of mutation() has to be
// listed here, or validated() would refuse it under those keys.
const std::set<std::string> kMutationWords = {"unavailable", "unchanged",       "cleared",
                                              "newline_only", "whitespace_only", "other_edit"};

// Accepts one spelling per number: "0" and "42" pass, while "", "007", "+5" and "-1" do not. The
// bound is inclusive.
bool isCanonicalWholeNumber(std::string_view value, int64_t bound) {
  // Eighteen digits reach at most 999,999,999,999,999,999, which fits in int64_t, so the
  // multiplication below cannot overflow before the bound is compared.
  if (value.empty() || value.size() > 18) return false;
  if (value.size() > 1 && value.front() == '0') return false;
  int64_t number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  return number <= bound;
}

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Eight, four, four, four and twelve hexadecimal digits joined by dashes, in
// either case; answered in lower case.
std::optional<std::string> canonicalUUID(std::string_view value) {
  // 32 digits plus four dashes. Braced or undashed spellings fail here.
  if (value.size() != 36) return std::nullopt;
  std::string lower(value);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // The dash positions follow from the group lengths: 8, then 8+1+4=13, 18 and 23. A dash
    // anywhere else fails the hex test, and a digit in a dash position fails the first.
    if (dash ? lower[i] != '-' : !isHex(lower[i])) return std::nullopt;
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  }
  return lower;
}

// The range covers line feed, vertical tab, form feed and carriage return; the others are next
// line, line separator and paragraph separator.
bool isNewline(UChar32 c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Tab and the newline controls are tested by value because Unicode classes them as control
// characters, not separators. No-break space counts as white space here, being a space separator;
// zero-width space does not, being a format character.
bool isWhitespaceOrNewline(UChar32 c) {
  if (c == 0x09 || isNewline(c)) return true;
  const int8_t type = u_charType(c);
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

// Copies the text minus the code points that `drop` accepts. The index moves by one or two UTF-16
// units, so a surrogate pair is tested and kept as one character.
icu::UnicodeString without(const icu::UnicodeString& text, bool (*drop)(UChar32)) {
  icu::UnicodeString kept;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    if (!drop(c)) kept.append(c);
    i += U16_LENGTH(c);
  }
  return kept;
}

}  // namespace

// Words match exactly, case included. verdicts() looks up "sendVerdict" with at(), which throws if
// that row is removed, and keys() takes its enumerated keys from here.
const std::map<std::string, std::set<std::string>>& enums() {
  static const std::map<std::string, std::set<std::string>> table = {
      {"sendAncestryCoverage",
       {"budget_exhausted", "secure_excluded", "target_ancestors", "unavailable"}},
      {"sendApp",
       {"arc", "chatgpt", "chrome", "codex", "edge", "firefox", "ghostty", "iterm", "mail",
        "messages", "safari", "slack", "terminal", "textedit", "unknown", "warp", "whatsapp"}},
      {"sendButtonCoverage",
       {"bounded_sibling_sample", "budget_exhausted", "not_inspected", "unavailable"}},
      {"sendButtonSemantic", {"comment", "post", "reply", "send", "unknown"}},
      {"sendButtonState", {"ambiguous", "disabled", "enabled", "none", "unknown"}},
      {"sendCoverage", {"complete_window", "deadline", "event_cap", "shutdown", "superseded"}},
      {"sendDecision",
       {"continue_waiting", "message_changed_or_cleared", "message_still_present", "not_observed",
        "ready_to_submit", "timed_out", "unsafe_ownership"}},
      {"sendElapsedBucket",
       {"100_to_499ms", "2_to_10s", "500ms_to_2s", "over_10s", "under_100ms"}},
      {"sendEndReason", {"complete_window", "deadline", "shutdown", "superseded"}},
      {"sendEvidence",
       {"caret_advanced", "exact_transcript", "host_transformed", "mismatch", "unavailable",
        "unchanged", "verified_insertion"}},
      {"sendFailure",
       {"automatic_submit_failed_after_retry", "destination_restore_failed", "empty_transcript",
        "event_creation_failed", "insertion_dispatch_failed", "insertion_target_missing",
        "missing_target_pid", "none", "paste_target_lost_focus_after_dispatch",
        "return_dispatch_failed", "return_retry_dispatch_failed", "target_not_system_focused",
        "terminal_return_dispatch_failed"}},
      {"sendFocusRelation",
       {"exact", "system_descendant_of_target", "target_descendant_of_system", "unavailable",
        "unrelated"}},
      {"sendInitialMutation", kMutationWords},
      {"sendMutation", kMutationWords},
      {"sendNotification",
       {"AXApplicationActivated", "AXApplicationDeactivated", "AXCreated", "AXElementBusyChanged",
        "AXFocusedUIElementChanged", "AXFocusedWindowChanged", "AXLayoutChanged", "AXMenuClosed",
        "AXMenuOpened", "AXSelectedTextChanged", "AXUIElementDestroyed", "AXValueChanged"}},
      {"sendObserverScope", {"application", "target"}},
      {"sendPhase",
       {"initial", "paste_ready", "retry_1", "retry_outcome", "return_outcome",
        "terminal_explicit_send", "unknown"}},
      {"sendReadStatus",
       {"action_unsupported", "api_disabled", "attribute_unsupported", "cannot_complete", "failure",
        "illegal_argument", "invalid_ui_element", "invalid_ui_element_observer", "no_value",
        "not_enough_precision", "not_implemented", "notification_already_registered",
        "notification_not_registered", "notification_unsupported",
        "parameterized_attribute_unsupported", "success", "unavailable"}},
      {"sendRegistration", {"failed", "stopped", "success", "unsupported"}},
      {"sendRestore",
       {"already_finished", "not_needed", "preserved_newer_clipboard", "restore_failed",
        "restored", "unknown"}},
      {"sendRetryMutation", kMutationWords},
      {"sendRole",
       {"AXComboBox", "AXSearchField", "AXTextArea", "AXTextField", "AXWebArea", "unknown"}},
      {"sendRoute",
       {"event_creation_failed", "frontmost_hid", "target_not_system_focused", "unknown"}},
      {"sendSchema", {"send-v1"}},
      {"sendSelectionReadStatus",
       {"api_disabled", "attribute_unsupported", "cannot_complete", "failure",
        "invalid_ui_element", "no_value", "success", "unavailable"}},
      {"sendShortcut", {"command_return", "return"}},
      {"sendSite",
       {"chatgpt", "claude", "discord", "github", "gmail", "google_docs", "reddit", "slack",
        "unknown", "whatsapp", "x", "youtube"}},
      {"sendStage",
       {"ax_event", "clipboard_restore", "context", "destination", "error", "final", "mutation",
        "observer_stop", "opaque_outcome", "paste_dispatch", "paste_outcome", "registration",
        "requested", "retry", "return_dispatch", "return_outcome", "text_observed"}},
      {"sendVerdict",
       {"cancelled", "dispatch_failed", "dispatched_unobserved", "draft_remains",
        "editor_changed_unconfirmed", "focus_blocked", "incomplete", "newline_draft_remains",
        "outcome_timeout", "paste_unconfirmed", "preparation_failed"}},
      {"sendTimingMeaning", {"action", "dispatch", "observation_upper_bound", "other"}},
      {"senderStage", {"waiting_audio", "pacing", "sending"}},
  };
  return table;
}

const std::set<std::string>& booleans() {
  static const std::set<std::string> table = {
      "sendDispatched",     "sendFocusConfirmed",  "sendSameProcess",  "sendSameWindow",
      "sendFrontmost",      "sendTargetReplaced",  "sendTargetDestroyed", "sendValueChanged",
      "sendButtonPress",    "sendEnabled",         "sendEditable",     "sendExpanded",
      "sendHasPopup"};
  return table;
}

// Bounds are inclusive, so "sendRetry" admits "0" and "1" and refuses "2". A signed value is
// refused whatever its size, so a negative code passes only when written without its minus sign.
const std::map<std::string, int64_t>& counts() {
  static const std::map<std::string, int64_t> table = {
      {"sendSequence", 10000}, {"sendEventCount", 10000}, {"sendDropped", 10000},
      {"sendElement", 10000},  {"sendAXError", 25220},    {"sendRetry", 1}};
  return table;
}

const std::set<std::string>& mutations() { return kMutationWords; }

const std::set<std::string>& verdicts() { return enums().at("sendVerdict"); }

// Each label must also be a word of "sendApp" in enums(). Identifiers are compared exactly,
// including case.
const std::map<std::string, std::string>& apps() {
  static const std::map<std::string, std::string> table = {
      {"com.google.Chrome", "chrome"},
      {"com.apple.Safari", "safari"},
      {"com.microsoft.edgemac", "edge"},
      {"company.thebrowser.Browser", "arc"},
      {"org.mozilla.firefox", "firefox"},
      {"rod.odadod.avida", "codex"},
      {"com.openai.chat", "chatgpt"},
      {"com.tinyspeck.slackmacgap", "slack"},
      {"net.whatsapp.WhatsApp", "whatsapp"},
      {"com.apple.MobileSMS", "messages"},
      {"com.apple.mail", "mail"},
      {"com.apple.TextEdit", "textedit"},
      {"com.apple.Terminal", "terminal"},
      {"com.googlecode.iterm2", "iterm"},
      {"com.mitchellh.ghostty", "ghostty"},
      {"dev.warp.Warp-Stable", "warp"},
  };
  return table;
}

const std::map<std::string, std::string>& sites() {
  static const std::map<std::string, std::string> table = {
      {"x.com", "x"},
      {"www.x.com", "x"},
      {"twitter.com", "x"},
      {"www.twitter.com", "x"},
      {"chatgpt.com", "chatgpt"},
      {"chat.openai.com", "chatgpt"},
      {"claude.ai", "claude"},
      {"app.slack.com", "slack"},
      {"discord.com", "discord"},
      {"web.whatsapp.com", "whatsapp"},
      {"youtube.com", "youtube"},
      {"www.youtube.com", "youtube"},
      {"mail.google.com", "gmail"},
      {"docs.google.com", "google_docs"},
      {"github.com", "github"},
      {"reddit.com", "reddit"},
      {"www.reddit.com", "reddit"},
  };
  return table;
}

// Gathered from the other tables, so a key added to one of them appears here too. Keys that
// validated() handles by name must be added by hand; "sendElapsedBucket" is already an enumerated
// key, and the set ignores the repeat.
const std::set<std::string>& keys() {
  static const std::set<std::string> table = [] {
    std::set<std::string> all;
    for (const auto& [key, words] : enums()) all.insert(key);
    all.insert(booleans().begin(), booleans().end());
    for (const auto& [key, bound] : counts()) all.insert(key);
    all.insert({"sendTraceID", "sendElapsedBucket", "sendElapsedMs"});
    return all;
  }();
  return table;
}

// The first rule that knows the key decides, and a bad value ends there instead of trying the next
// rule. Numbers out of range are refused, not clamped: "sendElapsedMs" admits "60000" but not
// "60001".
std::optional<std::string> validated(std::string_view key, std::string_view value) {
  const std::string keyText(key);
  const std::string valueText(value);
  if (auto words = enums().find(keyText); words != enums().end()) {
    if (words->second.count(valueText)) return valueText;
    return std::nullopt;
  }
  if (booleans().count(keyText)) {
    if (value == "true" || value == "false") return valueText;
    return std::nullopt;
  }
  if (key == "sendElapsedMs") {
    if (isCanonicalWholeNumber(value, 60000)) return valueText;
    return std::nullopt;
  }
  if (auto bound = counts().find(keyText); bound != counts().end()) {
    if (isCanonicalWholeNumber(value, bound->second)) return valueText;
    return std::nullopt;
  }
  if (key == "sendTraceID") return canonicalUUID(value);
  // "sendElapsedBucket" is one of the enumerated keys and decided above.
  return std::nullopt;
}

std::map<std::string, std::string> assignments(std::string_view message) {
  std::map<std::string, std::string> result;
  // Words are split at ASCII and Unicode white space alike, read from the
  // UTF-8 in place (every record passes here: no copy into UTF-16 and back);
  // a byte sequence that is not UTF-8 stands as the replacement character.
  std::string word;
  // Stores the finished word if it has an "=" and drops it otherwise, including the empty words
  // between adjacent spaces. "a=b=c" gives key "a" with value "b=c", "a=" gives an empty value,
  // and "=x" gives an empty key.
  auto flush = [&result, &word] {
    const auto equals = word.find('=');
    if (equals != std::string::npos) result[word.substr(0, equals)] = word.substr(equals + 1);
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const auto length = static_cast<int32_t>(message.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // Moves `i` past the sequence it read, which guarantees progress even on malformed bytes, and
    // sets `c` negative for those.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      word += "\xEF\xBF\xBD";
    } else if (isWhitespaceOrNewline(c)) {
      flush();
    } else {
      // Copies the original bytes from `start` to the new `i`, so multi-byte characters stay
      // intact.
      word.append(message.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  // The last word usually has no white space after it; without this call "a=1 b=2" would lose "b".
  flush();
  return result;
}

std::string app(const std::optional<std::string>& bundleIdentifier) {
  if (!bundleIdentifier) return "unknown";
  auto label = apps().find(*bundleIdentifier);
  return label == apps().end() ? "unknown" : label->second;
}

std::string site(const std::optional<std::string>& url) {
  // The size limit, in bytes, is checked before any copying or parsing.
  if (!url || url->size() > 16384) return "unknown";
  // The label depends on the scheme, user and host alone; the fragment is set
  // aside because the platform parser takes absolute URIs, which have none.
  std::optional<platform::ParsedURL> parsed = platform::parseURL(url->substr(0, url->find('#')));
  if (!parsed) return "unknown";
  auto lowered = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const std::string scheme = lowered(parsed->scheme);
  if (scheme != "http" && scheme != "https") return "unknown";
  // A URL with a user or password gets no label, even when its host is listed.
  if (parsed->user || parsed->password) return "unknown";
  if (!parsed->host) return "unknown";
  auto label = sites().find(lowered(*parsed->host));
  return label == sites().end() ? "unknown" : label->second;
}

// The tests run from most to least specific, and their order settles overlaps: two empty texts are
// "unchanged", not "cleared", and an added newline is "newline_only" although it is white space
// too.
std::string mutation(const std::optional<std::string>& before,
                     const std::optional<std::string>& after) {
  if (!before || !after) return "unavailable";
  if (*before == *after) return "unchanged";
  if (after->empty()) return "cleared";
  // Limits the conversion and filtering below. Since it follows the cheap tests, very long texts
  // can still be reported as "unchanged" or "cleared".
  if (before->size() > 65536 || after->size() > 65536) return "other_edit";
  const icu::UnicodeString oldText = icu::UnicodeString::fromUTF8(*before);
  const icu::UnicodeString newText = icu::UnicodeString::fromUTF8(*after);
  // The text must have grown: "hi" to "hi\n" is "newline_only", but "hi\n" to "hi" falls through
  // to "whitespace_only". So does "hi" to "hi \n", because the added space survives the newline
  // filter.
  if (newText.length() > oldText.length() &&
      without(oldText, isNewline) == without(newText, isNewline)) {
    return "newline_only";
  }
  // Holds for white space added, removed, replaced or moved, such as "a b" to "ab".
  if (without(oldText, isWhitespaceOrNewline) == without(newText, isWhitespaceOrNewline)) {
    return "whitespace_only";
  }
  return "other_edit";
}

}  // namespace rz::SendDiagnosticPolicy
