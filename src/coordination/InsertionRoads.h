#pragma once
// The two roads a final text is pasted on, as the end of a dictation sees
// them: the saved editable field, or a text cursor Accessibility cannot see.
//
// Threads: main thread only.

#include <functional>
#include <memory>
#include <string>

#include "coordination/DictationEnding.h"
#include "coordination/OpaqueIBeamInsertion.h"
#include "coordination/SavedFieldInsertion.h"

namespace rz {

class InsertionRoads final : public TranscriptInsertionTransaction {
 public:
  InsertionRoads(std::shared_ptr<SavedFieldInsertion> savedField, std::shared_ptr<OpaqueIBeamInsertion> opaque)
      : savedField_(std::move(savedField)), opaque_(std::move(opaque)) {}

  void insertIntoSavedField(const SavedFieldPaste& paste, std::function<void()> finished) override {
    savedField_->insertIntoSavedField(paste, std::move(finished));
  }
  void insertIntoOpaqueIBeam(const std::string& text, const OpaqueIBeamTarget& target,
                             const std::string& attemptID) override {
    opaque_->insert(text, target, attemptID);
  }

 private:
  const std::shared_ptr<SavedFieldInsertion> savedField_;
  const std::shared_ptr<OpaqueIBeamInsertion> opaque_;
};

}  // namespace rz
