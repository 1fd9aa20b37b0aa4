#pragma once
// The user's edits of the draft a reviewed recording shows, as the owner of
// a dictation controller reaches them: each answers false, and changes
// nothing, while no recording review runs.
//
// Threads: main thread only, as the controller that hands it out.

#include <cstdint>
#include <string>

namespace rz {

class DictationDraftEdits {
 public:
  virtual ~DictationDraftEdits() = default;

  virtual bool canDeleteLastWord() const = 0;
  virtual bool deleteLastWord() = 0;
  // `id` names the redo offer the owner showed.
  virtual bool redoLastChange(const std::string& id) = 0;
  // `id` names the correction's undo offer; `now` is the owner's clock, in
  // seconds, against the offer's expiry.
  virtual bool undoCorrection(uint64_t id, double now) = 0;
  // After another feedback closes, the original dictation restarts keeping
  // `preserving` (as presented): true when the kept draft's undo history
  // carries over to the next recording. The kept draft is used up.
  virtual bool prepareFeedbackDraftContinuation(const std::string& preserving) = 0;
};

}  // namespace rz
