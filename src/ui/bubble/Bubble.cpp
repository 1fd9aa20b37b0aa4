/*
 * Holds the text forms of the bubble's enums, the in-memory transcript history with its paging,
 * the joining of continued transcripts, and keyed receipts that describe a transcript by counts
 * and hashes. History entries run from newest at index 0 to oldest, and selectedIndex is either an
 * index into them or empty for the live page. Recording adds at the front and returns to the live
 * page, while navigation moves the index and reports the page through currentPage(). The parsers
 * reuse the rawText functions, so each spelling is written once for both directions.
 */
#include <algorithm>
#include <cstdio>

#include "foundation/Diagnostics.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/text.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentTranscriptHistory.h"
#include "ui/bubble/SpeechBubbleTypes.h"

namespace rz {

const char* rawText(DevelopmentBubblePlacement value) {
  switch (value) {
    case DevelopmentBubblePlacement::automatic: return "auto";
    case DevelopmentBubblePlacement::northeast: return "ne";
    case DevelopmentBubblePlacement::southeast: return "se";
    case DevelopmentBubblePlacement::southwest: return "sw";
    case DevelopmentBubblePlacement::northwest: return "nw";
  }
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return "auto";
}

const char* rawText(DevelopmentTranscriptPresentationStyle value) {
  return value == DevelopmentTranscriptPresentationStyle::fixedLargeOpening ? "fixedLargeOpening" : "adaptive";
}

const char* rawText(DevelopmentBubbleCompletionAction action) {
  switch (action) {
    case DevelopmentBubbleCompletionAction::done: return "done";
    case DevelopmentBubbleCompletionAction::send: return "send";
    case DevelopmentBubbleCompletionAction::cancel: return "cancel";
    case DevelopmentBubbleCompletionAction::historyOnly: return "history_only";
  }
  return "done";
}


// Compares the text with rawText of each listed action, so the match is exact and case-sensitive.
// A new action must also be added to this list, or its text will not parse.
std::optional<DevelopmentBubbleCompletionAction> completionActionFromText(std::string_view text) {
  for (auto action : {DevelopmentBubbleCompletionAction::done, DevelopmentBubbleCompletionAction::send,
                      DevelopmentBubbleCompletionAction::cancel, DevelopmentBubbleCompletionAction::historyOnly}) {
    if (text == rawText(action)) return action;
  }
  return std::nullopt;
}

DevelopmentStreamingBubbleLabConfiguration DevelopmentStreamingBubbleLabConfiguration::startConfiguration() {
  DevelopmentStreamingBubbleLabConfiguration configuration;
  configuration.transcriptPresentationStyle = DevelopmentTranscriptPresentationStyle::fixedLargeOpening;
  return configuration;
}

// Logs the configuration and hands it back unchanged, so the call can wrap a value on its way to
// the caller.
DevelopmentStreamingBubbleLabConfiguration DevelopmentStreamingBubbleLabStore::recordSelection(
    const DevelopmentStreamingBubbleLabConfiguration& configuration, const std::string& reason) {
  Diagnostics::shared().recordWithRemoteReceipt(
      std::string("[DevelopmentTranscriptPresentation] phase=loaded result=") +
          rawText(configuration.transcriptPresentationStyle) + " reason=" + reason,
      DiagnosticLevel::notice);
  return configuration;
}

// --- Transcript history ---------------------------------------------------

const char* rawText(DevelopmentTranscriptHistoryCaptureReason reason) {
  switch (reason) {
    case DevelopmentTranscriptHistoryCaptureReason::completed: return "completed";
    case DevelopmentTranscriptHistoryCaptureReason::closed: return "closed";
    case DevelopmentTranscriptHistoryCaptureReason::outsideInteraction: return "outside_interaction";
    case DevelopmentTranscriptHistoryCaptureReason::continued: return "continued";
  }
  return "completed";
}

const char* rawText(DevelopmentTranscriptHistoryDisposition disposition) {
  switch (disposition) {
    case DevelopmentTranscriptHistoryDisposition::insertable: return "insertable";
    case DevelopmentTranscriptHistoryDisposition::incompleteRecording: return "incomplete_recording";
    case DevelopmentTranscriptHistoryDisposition::quarantinedFeedbackContinuation:
      return "quarantined_feedback_continuation";
  }
  return "insertable";
}

// Unknown text gives nothing rather than the "completed" fallback of rawText, which lets
// restoreOne drop the entry.
std::optional<DevelopmentTranscriptHistoryCaptureReason> captureReasonFromText(const std::string& text) {
  for (auto reason : {DevelopmentTranscriptHistoryCaptureReason::completed, DevelopmentTranscriptHistoryCaptureReason::closed,
                      DevelopmentTranscriptHistoryCaptureReason::outsideInteraction,
                      DevelopmentTranscriptHistoryCaptureReason::continued}) {
    if (text == rawText(reason)) return reason;
  }
  return std::nullopt;
}

std::optional<DevelopmentTranscriptHistoryDisposition> dispositionFromText(const std::string& text) {
  for (auto disposition : {DevelopmentTranscriptHistoryDisposition::insertable,
                           DevelopmentTranscriptHistoryDisposition::incompleteRecording,
                           DevelopmentTranscriptHistoryDisposition::quarantinedFeedbackContinuation}) {
    if (text == rawText(disposition)) return disposition;
  }
  return std::nullopt;
}

// Ids that differ only in letter case count as the same entry.
std::string DevelopmentTranscriptHistory::identityOf(const std::string& id) { return platform::uppercased(id); }

// Appends one stored entry, so the caller must pass entries newest first to keep index 0 the
// newest. Entries beyond kMaximumEntries, blank transcripts, unknown reason or disposition texts
// and repeated ids are skipped silently. The transcript is kept as given, not trimmed as record()
// does, and the capture uptime is set to 0.
void DevelopmentTranscriptHistory::restoreOne(std::set<std::string>& ids, const std::string& id,
                                              const std::string& transcript, const std::string& reason,
                                              const std::string& disposition) {
  if (entries.size() >= kMaximumEntries) return;
  if (platform::trimmingWhitespaceAndNewlines(transcript).empty()) return;
  auto parsedReason = captureReasonFromText(reason);
  auto parsedDisposition = dispositionFromText(disposition);
  if (!parsedReason || !parsedDisposition) return;
  // The id is claimed last, after the other checks, so a rejected entry does not block a later
  // valid one with the same id.
  if (!ids.insert(identityOf(id)).second) return;
  entries.push_back({id, transcript, 0, *parsedReason, *parsedDisposition});
}

// Positions are shown from 1. With 3 entries, index 0 gives position 1 of 3 with an older entry
// available (1 < 3), and index 2 gives position 3 of 3 with none (3 < 3 is false).
std::optional<DevelopmentTranscriptHistorySelection> DevelopmentTranscriptHistory::selected() const {
  if (!selectedIndex || *selectedIndex >= entries.size()) return std::nullopt;
  const size_t i = *selectedIndex;
  const int n = static_cast<int>(entries.size());
  return DevelopmentTranscriptHistorySelection{entries[i].transcript, static_cast<int>(i) + 1, n,
                                               static_cast<int>(i) + 1 < n, true, entries[i].disposition};
}

// Without a valid selection the live page is returned, carrying the entry count and whether there
// is any history to page into.
DevelopmentTranscriptHistoryPage DevelopmentTranscriptHistory::currentPage() const {
  if (auto selection = selected()) return *selection;
  const int n = static_cast<int>(entries.size());
  return DevelopmentTranscriptHistoryLivePage{n, n > 0};
}

const char* rawText(DevelopmentTranscriptHistoryNavigationDirection direction) {
  return direction == DevelopmentTranscriptHistoryNavigationDirection::older ? "older" : "newer";
}

bool DevelopmentTranscriptHistory::record(const std::string& transcript,
                                          DevelopmentTranscriptHistoryCaptureReason reason,
                                          DevelopmentTranscriptHistoryDisposition disposition,
                                          const platform::Clock& clock) {
  return record(transcript, reason, disposition, platform::makeUUID(), clock.uptimeSeconds());
}

// Stores the trimmed transcript at the front and returns false, changing nothing, when only
// whitespace is left. Ids are not checked for duplicates here.
bool DevelopmentTranscriptHistory::record(const std::string& transcript,
                                          DevelopmentTranscriptHistoryCaptureReason reason,
                                          DevelopmentTranscriptHistoryDisposition disposition, std::string id,
                                          double capturedAtUptime) {
  auto trimmed = platform::trimmingWhitespaceAndNewlines(transcript);
  if (trimmed.empty()) return false;
  entries.insert(entries.begin(),
                 DevelopmentTranscriptHistoryEntry{std::move(id), std::move(trimmed), capturedAtUptime, reason,
                                                   disposition});
  // The oldest entries sit at the end, so shrinking the list drops those.
  if (entries.size() > kMaximumEntries) entries.resize(kMaximumEntries);
  // The insertion shifted every index by one, so an old selection would now point at a different
  // entry.
  selectedIndex.reset();
  return true;
}

// Moves one step and returns the new page, or nothing when there is nowhere to go. With 2 entries,
// going older three times from the live page selects 0, 1 and 1 again; going newer then selects 0,
// then the live page, then returns nothing.
std::optional<DevelopmentTranscriptHistoryPage> DevelopmentTranscriptHistory::navigate(
    DevelopmentTranscriptHistoryNavigationDirection direction) {
  const std::size_t n = entries.size();
  // A selection outside the list (never made here) reads as the live page.
  const std::optional<std::size_t> current =
      selectedIndex && *selectedIndex < n ? selectedIndex : std::optional<std::size_t>();
  if (direction == DevelopmentTranscriptHistoryNavigationDirection::older) {
    if (n == 0) return std::nullopt;
    // n is at least 1 here, so n - 1 cannot wrap. The oldest entry is returned again instead of
    // being passed.
    selectedIndex = current ? std::min(*current + 1, n - 1) : 0;
    return currentPage();
  }
  if (!current) return std::nullopt;
  if (*current == 0) {
    selectedIndex.reset();
  } else {
    selectedIndex = *current - 1;
  }
  return currentPage();
}

std::string DevelopmentTranscriptHistoryPagePresentation::diagnosticDescription() const {
  const bool live = source == Source::live;
  return std::string("pageSource=") + (live ? "live" : "retained") + " position=" + std::to_string(position) +
         " count=" + std::to_string(count) + " liveTranscriptIncluded=" + (live ? "true" : "false") +
         " retainedTranscriptIncluded=" + (live ? "false" : "true");
}

// Both parts are trimmed, so exactly one space separates them: "Hello " and " world" give "Hello
// world". If one part is blank, the other is returned without a stray space.
std::string DevelopmentTranscriptContinuationPolicy::join(const std::string& prefix, const std::string& newTranscript) {
  const auto first = platform::trimmingWhitespaceAndNewlines(prefix);
  const auto second = platform::trimmingWhitespaceAndNewlines(newTranscript);
  if (first.empty()) return second;
  if (second.empty()) return first;
  return first + " " + second;
}

// historyOnly takes precedence, so the reason is closed even when there is a prefix. A prefix of
// only whitespace does not count as a continuation. The joined text can be empty, which record()
// would refuse.
ProductTranscriptFailureHistoryCapture ProductTranscriptFailureHistoryPolicy::capture(
    const std::string& continuationPrefix, const std::string& latestProviderTranscript, bool historyOnly) {
  auto reason = DevelopmentTranscriptHistoryCaptureReason::completed;
  if (historyOnly) {
    reason = DevelopmentTranscriptHistoryCaptureReason::closed;
  } else if (!platform::trimmingWhitespaceAndNewlines(continuationPrefix).empty()) {
    reason = DevelopmentTranscriptHistoryCaptureReason::continued;
  }
  return {DevelopmentTranscriptContinuationPolicy::join(continuationPrefix, latestProviderTranscript), reason};
}

namespace {

// The hash key, drawn once per process.
const std::string& processHashKey() {
  // A function-local static is initialised once even when threads race to it. Since the key
  // changes with each process, hashes can be compared only within one run.
  static const std::string key = [] {
    const auto bytes = platform::randomBytes(32);
    return std::string(bytes.begin(), bytes.end());
  }();
  return key;
}

std::string receiptHash(std::string_view text) {
  // Room for the 16 hex digits of a 64-bit value and the terminator.
  char buffer[17];
  std::snprintf(buffer, sizeof buffer, "%llx",
                static_cast<unsigned long long>(DevelopmentTranscriptTokenReceipt::processHash(text)));
  const std::string hex(buffer);
  // Keeps the low 32 bits as text. Because %llx writes no leading zeros, a small value gives fewer
  // than 8 digits: 0x2a becomes "2a".
  return hex.size() > 8 ? hex.substr(hex.size() - 8) : hex;
}

}  // namespace

uint64_t DevelopmentTranscriptTokenReceipt::processHash(std::string_view text) {
  // SHA-256 over the secret key and the text; the first 8 bytes are the hash.
  std::string keyed = processHashKey();
  keyed.append(text);
  const auto digest = platform::sha256(keyed);
  uint64_t value = 0;
  // Big-endian: the first digest byte ends up in the top 8 bits, so bytes 01 02 … give 0x0102….
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

// Only the pieces between whitespace count, so transcripts that differ just in spacing give the
// same receipt.
DevelopmentTranscriptTokenReceipt DevelopmentTranscriptTokenReceipt::make(const std::string& transcript) {
  std::vector<std::string> tokens;
  for (const auto piece : platform::whiteSpaceSeparatedPieces(transcript)) tokens.emplace_back(piece);
  return make(tokens);
}

DevelopmentTranscriptTokenReceipt DevelopmentTranscriptTokenReceipt::make(const std::vector<std::string>& tokens) {
  if (tokens.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The separator keeps token boundaries in the hash: without it, "ab" "c" and "a" "bc" would
    // both be hashed as "abc".
    if (i > 0) joined += '\x1F';
    joined += tokens[i];
  }
  // The receipt carries the token count, the length of the last token in characters, and hashes of
  // the last token and of the whole sequence, but none of the words.
  return {static_cast<int64_t>(tokens.size()), static_cast<int64_t>(platform::characterCount(tokens.back())),
          receiptHash(tokens.back()), receiptHash(joined)};
}

}  // namespace rz
