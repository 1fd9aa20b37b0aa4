#pragma once
// The session's transcription history: the newest entry first, at most 15,
// and the entry being browsed (none: the live page).
//
// Thread safety: a plain value; the coordinator owns it on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/views.h"

namespace rz {

enum class DevelopmentTranscriptHistoryCaptureReason { completed, closed, outsideInteraction, continued };
enum class DevelopmentTranscriptHistoryDisposition { insertable, incompleteRecording, quarantinedFeedbackContinuation };

// Stored forms: "completed", "closed", "outside_interaction", "continued";
// "insertable", "incomplete_recording", "quarantined_feedback_continuation".
const char* rawText(DevelopmentTranscriptHistoryCaptureReason reason);
const char* rawText(DevelopmentTranscriptHistoryDisposition disposition);
std::optional<DevelopmentTranscriptHistoryCaptureReason> captureReasonFromText(const std::string& text);
std::optional<DevelopmentTranscriptHistoryDisposition> dispositionFromText(const std::string& text);

struct DevelopmentTranscriptHistoryEntry {
  std::string id;  // UUID
  std::string transcript;
  double capturedAtUptime = 0;
  DevelopmentTranscriptHistoryCaptureReason reason = DevelopmentTranscriptHistoryCaptureReason::completed;
  DevelopmentTranscriptHistoryDisposition disposition = DevelopmentTranscriptHistoryDisposition::insertable;
  bool operator==(const DevelopmentTranscriptHistoryEntry&) const = default;
};

struct DevelopmentTranscriptHistorySelection {
  std::string transcript;
  int position = 0;  // 1 is the newest entry
  int totalCount = 0;
  bool canGoBackAgain = false;
  bool canGoForward = false;
  DevelopmentTranscriptHistoryDisposition disposition = DevelopmentTranscriptHistoryDisposition::insertable;
  bool operator==(const DevelopmentTranscriptHistorySelection&) const = default;
};

struct DevelopmentTranscriptHistoryLivePage {
  int totalCount = 0;
  bool canGoBackAgain = false;
  bool operator==(const DevelopmentTranscriptHistoryLivePage&) const = default;
};

// live(totalCount, canGoBackAgain) or retained(selection).
using DevelopmentTranscriptHistoryPage =
    std::variant<DevelopmentTranscriptHistoryLivePage, DevelopmentTranscriptHistorySelection>;

enum class DevelopmentTranscriptHistoryNavigationDirection { older, newer };
// "older" or "newer", as logged.
const char* rawText(DevelopmentTranscriptHistoryNavigationDirection direction);

struct DevelopmentTranscriptHistory {
  static constexpr size_t kMaximumEntries = 15;

  // Records a finished dictation's text at the front with a fresh id and
  // `clock`'s uptime now, keeping the newest 15, and returns to the live
  // page. A text that is empty once trimmed records nothing (false).
  bool record(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
              DevelopmentTranscriptHistoryDisposition disposition, const platform::Clock& clock);
  // The same with the id and uptime given.
  bool record(const std::string& transcript, DevelopmentTranscriptHistoryCaptureReason reason,
              DevelopmentTranscriptHistoryDisposition disposition, std::string id, double capturedAtUptime);

  // Moves one page older (from the live page to the newest entry; the oldest
  // entry stays put) or newer (the newest entry leads to the live page).
  // Nothing, and no change, when the move is not possible.
  std::optional<DevelopmentTranscriptHistoryPage> navigate(DevelopmentTranscriptHistoryNavigationDirection direction);

  bool operator==(const DevelopmentTranscriptHistory&) const = default;

  std::vector<DevelopmentTranscriptHistoryEntry> entries;
  std::optional<size_t> selectedIndex;

  // Appends the valid stored snapshots (newest first, as the recording log
  // returns them): non-empty trimmed transcript, known reason and
  // disposition texts, an id not yet present; nothing past 15 entries.
  // `Snapshot` has the text fields id, transcript, reason and disposition
  // (the recording log's history snapshot). Ids are UUIDs and compare
  // without regard to case: the log hands back in upper case the ids this
  // history made in lower case.
  template <typename Snapshot>
  void restore(const std::vector<Snapshot>& snapshots) {
    std::set<std::string> ids;
    for (const auto& entry : entries) ids.insert(identityOf(entry.id));
    for (const auto& snapshot : snapshots) {
      restoreOne(ids, snapshot.id, snapshot.transcript, snapshot.reason, snapshot.disposition);
    }
  }

  DevelopmentTranscriptHistoryPage currentPage() const;
  std::optional<DevelopmentTranscriptHistorySelection> selected() const;

 private:
  static std::string identityOf(const std::string& id);
  void restoreOne(std::set<std::string>& ids, const std::string& id, const std::string& transcript,
                  const std::string& reason, const std::string& disposition);
};

// What one page presentation put on screen, for the coordinator's logs.
struct DevelopmentTranscriptHistoryPagePresentation {
  enum class Source { live, retained };
  std::string transcript;
  int position = 0;  // 0 on the live page
  int count = 0;
  bool canGoBackAgain = false;
  bool canGoForward = false;
  Source source = Source::live;

  // Names the page without its words.
  std::string diagnosticDescription() const;
};

struct DevelopmentTranscriptContinuationPolicy {
  // Both texts trimmed, the empty ones dropped, the rest joined by one blank.
  static std::string join(const std::string& prefix, const std::string& newTranscript);
};

struct ProductTranscriptFailureHistoryCapture {
  std::string transcript;
  DevelopmentTranscriptHistoryCaptureReason reason = DevelopmentTranscriptHistoryCaptureReason::completed;
  bool operator==(const ProductTranscriptFailureHistoryCapture&) const = default;
};

struct ProductTranscriptFailureHistoryPolicy {
  // What a failed or discarded dictation leaves in the history.
  static ProductTranscriptFailureHistoryCapture capture(const std::string& continuationPrefix,
                                                        const std::string& latestProviderTranscript,
                                                        bool historyOnly);
};

// Facts about a transcript's words that may be logged instead of the words.
// The hashes are keyed with a key drawn once per process: they match the same
// words within one run and say nothing across runs. Any thread.
struct DevelopmentTranscriptTokenReceipt {
  int64_t tokenCount = 0;
  int64_t lastTokenLength = 0;  // user-perceived characters
  std::string lastTokenHash = "none";  // the last 8 lower-case hex digits of the hash
  std::string sequenceHash = "none";   // of the tokens joined by U+001F

  // Tokens are the pieces between white space.
  static DevelopmentTranscriptTokenReceipt make(const std::string& transcript);
  static DevelopmentTranscriptTokenReceipt make(const std::vector<std::string>& tokens);
  // The process's keyed 64-bit hash of `text`.
  static uint64_t processHash(std::string_view text);

  bool operator==(const DevelopmentTranscriptTokenReceipt&) const = default;
};

// One render of the speech bubble, as the bubble records it.
struct DevelopmentBubbleRenderReceipt {
  std::string traceID;
  uint32_t windowID = 0;
  platform::Size panelSize;
  double backingScaleFactor = 1;
  int64_t renderRevision = 0;
  int64_t sourceWordCount = 0;
  int64_t renderedWordCount = 0;
  int64_t lineCount = 0;
  double minimumRightClearance = 0;
  std::string result;

  bool operator==(const DevelopmentBubbleRenderReceipt&) const = default;
};

}  // namespace rz
