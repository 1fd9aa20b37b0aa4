#pragma once
// What a recording review tells the one who owns it.
//
// Threading: every call is on the main thread, from inside the review (or
// its mirror); a host may cancel the review from a call. The review holds
// the host for the length of each call.
// Lifetime: the review holds its host weakly and tells a host that is gone
// nothing, so the host is owned beside the review by whoever keeps both, and
// a review that outlives its session's owner goes quiet instead of reaching
// into it.

#include <cstdint>
#include <optional>
#include <string>

#include "speechstream/DraftWireTypes.h"
#include "transcript/CorrectionUndo.h"

namespace rz {

class SpeculativeTranscriptRecoveryState;
struct SpeculativeTranscriptRewriteRequest;

class DictationRecordingReviewHost {
 public:
  // ---- Offers. Given an offer, shows it and answers whether it is shown;
  // given none, withdraws what is shown (the answer is then ignored).
  virtual bool offerUndo(const std::optional<CorrectionUndoOffer>& offer) = 0;
  virtual bool offerRedo(const std::optional<DraftRedoOffer>& offer) = 0;

  // ---- The draft's text.
  // The draft changed: the review's text to show, under the origin the review
  // bound (LocalRecordingTrace::presentationOrigin()) when it bound one.
  virtual void publishDraft(const std::string& text) = 0;
  // A user edit of a server-owned draft made this text.
  virtual void publishUserEdit(const std::string& text) = 0;

  // ---- Local reviews, by request.
  virtual void reviewStarted(const SpeculativeTranscriptRewriteRequest& request) = 0;
  // An accepted review: the request, a copy of the draft state after it and
  // whether the review still records.
  virtual void reviewFinished(const SpeculativeTranscriptRewriteRequest& request,
                              const SpeculativeTranscriptRecoveryState& state, bool recording) = 0;
  virtual void reviewFailed(const SpeculativeTranscriptRewriteRequest& request) = 0;
  // The request is no longer in flight, whatever became of it.
  virtual void reviewRetired(uint64_t requestID) = 0;

  // ---- The service's draft.
  // The mirror's binding was dropped with edits pending: a new connection is
  // wanted.
  virtual void resyncNeeded() = 0;
  // A review phase the service reported: "started", "accepted" or "failed".
  virtual void serverPhase(const std::string& phase) = 0;
  // A new checkpoint of the draft, for safe keeping.
  virtual void serverCheckpoint(const ServerDictationCheckpoint& checkpoint) = 0;

 protected:
  ~DictationRecordingReviewHost() = default;
};

}  // namespace rz
