#pragma once
// The session's transcription history: the newest entry first, at most 15,
// and the entry being browsed (none: the live page).
//
// Thread safety: a plain value; the coordinator owns it on the main thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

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

struct DevelopmentTranscriptHistory {
  static constexpr size_t kMaximumEntries = 15;

  std::vector<DevelopmentTranscriptHistoryEntry> entries;
  std::optional<size_t> selectedIndex;

  // Appends the valid stored snapshots (newest first, as the recording log
  // returns them): non-empty trimmed transcript, known reason and
  // disposition texts, an id not yet present; nothing past 15 entries.
  // `Snapshot` has the text fields id, transcript, reason and disposition
  // (the recording log's history snapshot).
  template <typename Snapshot>
  void restore(const std::vector<Snapshot>& snapshots) {
    std::set<std::string> ids;
    for (const auto& entry : entries) ids.insert(entry.id);
    for (const auto& snapshot : snapshots) {
      restoreOne(ids, snapshot.id, snapshot.transcript, snapshot.reason, snapshot.disposition);
    }
  }

  DevelopmentTranscriptHistoryPage currentPage() const;
  std::optional<DevelopmentTranscriptHistorySelection> selected() const;

 private:
  void restoreOne(std::set<std::string>& ids, const std::string& id, const std::string& transcript,
                  const std::string& reason, const std::string& disposition);
};

}  // namespace rz
