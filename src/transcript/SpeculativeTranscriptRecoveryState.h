#pragma once
// Reconciles, during one dictation, the live transcript of the fast
// streaming speech provider with sentence rewrites that a reviewer returns
// later. Each turn end of the provider asks for a rewrite of a window of
// sentences; a sound rewrite becomes the accepted prefix of the draft; the
// text shown is always the accepted rewrite followed by the live words that
// came after its source. At the end the state hands over one final
// transcript, once.
//
// A plain value without locks: its owner (the dictation's review) uses it on
// one thread, the main thread in this system.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/CorrectionUndo.h"
#include "transcript/ProtectedCorrection.h"
#include "transcript/ScopedTranscriptReview.h"
#include "transcript/SpeculativeSentenceRewritePlanner.h"
#include "transcript/SpeculativeTranscriptDelivery.h"

namespace rz {

enum class SpeculativeTranscriptRecoveryMode { fastAndThoughtful, alternateSpeechOnly, primarySpeechOnly };

// Stored and compared with the state; no operation reads its fields.
struct SpeculativeTranscriptRecoveryConfiguration {
  int64_t anchorCheckpointIntervalMilliseconds = 10000;
  int64_t scoreOnlyCheckpointIntervalMilliseconds = 30000;
  double anchorContinuationThreshold = 0.9;
  double scoreOnlyContinuationThreshold = 0.95;
  int64_t dangerRunwayWords = 4;
  int64_t dangerRunwayMilliseconds = 1000;
  int64_t thoughtfulVisibilityRunwayWords = 2;
  int64_t thoughtfulQuietReleaseMilliseconds = 800;
  int64_t terminalProviderCutoffMilliseconds = 400;
  int64_t hardDeliveryDeadlineMilliseconds = 500;

  friend bool operator==(const SpeculativeTranscriptRecoveryConfiguration&,
                         const SpeculativeTranscriptRecoveryConfiguration&) = default;
};

struct SpeculativeTranscriptRewriteRequest {
  uint64_t id = 0;
  uint64_t sourceRevision = 0;
  int64_t fastBoundaryWordCount = 0;
  SpeculativeSentenceRewriteWindow window;
  SpeculativeTranscriptEvidenceSource evidenceSource = SpeculativeTranscriptEvidenceSource::primarySpeech;

  friend bool operator==(const SpeculativeTranscriptRewriteRequest&, const SpeculativeTranscriptRewriteRequest&) = default;
};

// What the owner is asked to do. Only requestRewrite is ever produced.
struct SpeculativeTranscriptRecoveryAction {
  enum class Kind { requestRewrite, requestScribeCheckpoint };
  Kind kind = Kind::requestRewrite;
  std::optional<SpeculativeTranscriptRewriteRequest> request;  // for requestRewrite

  friend bool operator==(const SpeculativeTranscriptRecoveryAction&, const SpeculativeTranscriptRecoveryAction&) = default;
};

struct SpeculativeTranscriptRewriteResult {
  SpeculativeTranscriptRewriteRequest request;
  std::string rewrittenTranscript;
  std::optional<std::string> moreFluentTranscript;

  friend bool operator==(const SpeculativeTranscriptRewriteResult&, const SpeculativeTranscriptRewriteResult&) = default;
};

struct SpeculativeTranscriptAlternatives {
  std::string authenticScribeText;  // the source text the rewrite replaced
  std::string rewrittenText;
  std::optional<std::string> moreFluentText;

  friend bool operator==(const SpeculativeTranscriptAlternatives&, const SpeculativeTranscriptAlternatives&) = default;
};

// One event of the primary speech stream.
struct AlternateSpeechEvent {
  std::optional<std::string> transcript;  // the provider's cumulative text
  std::string eventType;                  // "speechStart", "transcript", "speechEnd", "speechComplete", …
  std::optional<double> continuationConfidence;
  int64_t audioElapsedMilliseconds = 0;
  bool allowsRewriteRequest = false;      // false: track only, never request
  std::optional<std::string> alternateSpeechTurnTranscript;  // the current turn's text
  std::optional<std::string> completedProviderTranscript;    // the turn's completed text
  std::optional<std::string> supportingAppleTranscript;      // on-device text for the window
};

class SpeculativeTranscriptRecoveryState {
 public:
  struct DangerPoint {
    int64_t alternateSpeechWords = 0;
    int64_t audioElapsedMilliseconds = 0;
    friend bool operator==(const DangerPoint&, const DangerPoint&) = default;
  };
  struct PendingTurnEnd {
    int64_t targetFastWordCount = 0;
    int64_t targetThoughtfulSentenceCount = 0;
    uint64_t minimumThoughtfulRevision = 0;
    friend bool operator==(const PendingTurnEnd&, const PendingTurnEnd&) = default;
  };
  struct AlternateSpeechCompletedTurnEvidence {
    uint64_t sequence = 0;
    std::string transcript;
    friend bool operator==(const AlternateSpeechCompletedTurnEvidence&, const AlternateSpeechCompletedTurnEvidence&) =
        default;
  };
  struct AcceptedRewriteComposition {
    std::string transcript;
    int64_t appendedTailWordCount = 0;
    bool thoughtfulBoundaryResolved = false;
    int64_t thoughtfulBoundaryProofWordCount = 0;
    friend bool operator==(const AcceptedRewriteComposition&, const AcceptedRewriteComposition&) = default;
  };

  // Every stored field, readable by the owner.
  struct Stored {
    SpeculativeTranscriptRecoveryConfiguration configuration;
    SpeculativeTranscriptRecoveryMode mode = SpeculativeTranscriptRecoveryMode::primarySpeechOnly;
    std::string alternateSpeechTranscript;
    std::string scribeTranscript;
    uint64_t revision = 0;
    uint64_t scribeRevision = 0;
    std::optional<double> latestContinuationConfidence;
    std::optional<SpeculativeTranscriptRewriteResult> latestRewrite;
    std::optional<uint64_t> latestRequestedRewriteID;
    std::optional<uint64_t> latestAcceptedRewriteID;
    bool checkpointIsPending = false;
    bool hasDelivered = false;
    int64_t visibleScribeWordCount = 0;
    std::vector<std::string> scribePartialHistory;
    std::vector<std::string> alternateSpeechPartialHistory;
    std::string currentPresentationTranscript;
    std::optional<SpeculativeTranscriptAlternatives> latestAlternatives;
    int64_t latestGPTAppendedTailWordCount = 0;
    bool latestGPTThoughtfulBoundaryResolved = false;
    int64_t latestGPTThoughtfulBoundaryProofWordCount = 0;
    uint64_t nextRewriteID = 0;
    int64_t lastConfirmedCheckpointAtMilliseconds = 0;
    std::optional<DangerPoint> dangerPoint;
    std::string previousScribeTranscript;
    bool repeatedScribeEdgeIsStable = false;
    std::optional<int64_t> lastScribeChangedAtMilliseconds;
    std::vector<PendingTurnEnd> pendingTurnEnds;
    int64_t latestQueuedTurnEndWordCount = 0;
    std::string latestQueuedAlternateSpeechTurnEndTranscript;
    int64_t latestQueuedThoughtfulSentenceCount = 0;
    int64_t latestReviewedThoughtfulSentenceCount = 0;
    std::vector<std::string> latestReviewedThoughtfulWords;
    uint64_t alternateSpeechTurnSequence = 0;
    std::vector<AlternateSpeechCompletedTurnEvidence> alternateSpeechCompletedTurnEvidence;
    std::map<uint64_t, uint64_t> alternateSpeechRequestTurnSequences;     // request id → turn sequence
    std::map<uint64_t, uint64_t> alternateSpeechRequestAcceptedBaselineIDs;  // request id → accepted id
    uint64_t latestAcceptedAlternateSpeechTurnSequence = 0;
    std::string latestLiveAlternateSpeechTurnTranscript;
    int64_t isolatedSpokenLetterRejectionCount = 0;
    int64_t supersededBaselineRejectionCount = 0;
    std::vector<ProtectedCorrection> spokenCorrectionProtections;
    std::optional<CorrectionUndo> correctionUndo;
    std::optional<CorrectionUndoDecision> correctionUndoDecision;
    std::vector<ProtectedCorrection> correctionUndoProtections;

    friend bool operator==(const Stored&, const Stored&) = default;
  };

  SpeculativeTranscriptRecoveryState(SpeculativeTranscriptRecoveryConfiguration configuration,
                                     SpeculativeTranscriptRecoveryMode mode, int64_t recordingStartedAtMilliseconds);

  const Stored& stored() const { return s_; }

  // One provider event: tracks the live text and, at a turn end that may
  // ask, returns one requestRewrite. After the delivery nothing changes.
  std::vector<SpeculativeTranscriptRecoveryAction> consumeAlternateSpeech(const AlternateSpeechEvent& event);

  // Puts an earlier draft back (undo, redo, feedback continuation) as if it
  // were an accepted rewrite of the whole live transcript.
  void restoreDraftTimeline(std::string_view text, std::vector<ProtectedCorrection> protections);

  // A reviewed rewrite; ignored when the review's text is not the result's.
  bool acceptReviewedRewrite(const SpeculativeTranscriptRewriteResult& result, const ScopedTranscriptReview& review);
  bool acceptRewrite(const SpeculativeTranscriptRewriteResult& result);
  bool rewriteRequestStillMatchesSourcePrefix(const SpeculativeTranscriptRewriteResult& result) const;
  // The request to review: the same one, or a copy rebased onto the draft
  // accepted since it was made.
  SpeculativeTranscriptRewriteRequest rebasedRewriteRequest(const SpeculativeTranscriptRewriteRequest& request);
  std::string completedDraftTranscript() const;
  // Recomposes the presentation letting its word count shrink, for a final
  // recognition that merged or dropped words the live text still shows.
  void refreshPresentationAllowingWordCountChange();
  // The one final transcript; nothing once it was handed over.
  std::optional<SpeculativeTranscriptDelivery> terminalDelivery();

  static bool rewriteIsUsable(const SpeculativeTranscriptRewriteResult& result);
  static bool dropsIsolatedSpokenLetter(const SpeculativeTranscriptRewriteResult& result);
  static bool preservesReviewedTextWithSpellingEdit(const SpeculativeTranscriptRewriteResult& result,
                                                    std::string_view candidate);

  friend bool operator==(const SpeculativeTranscriptRecoveryState& a, const SpeculativeTranscriptRecoveryState& b) {
    return a.s_ == b.s_;
  }

 private:
  void refreshPresentation(bool allowGPTWordCountChange);
  AcceptedRewriteComposition composeAcceptedRewrite(const SpeculativeTranscriptRewriteResult& result,
                                                    bool useVisibleThoughtfulTail) const;
  std::string inferredLatestAlternateSpeechTurnTranscript() const;
  std::string unacceptedTurnText() const;

  Stored s_;
};

}  // namespace rz
