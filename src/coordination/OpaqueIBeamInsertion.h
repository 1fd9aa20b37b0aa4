#pragma once
// Pasting a final transcript where the pointer shows a text cursor that
// Accessibility cannot see. Nothing there can be read back, so the text is
// formatted only by rules that need no surrounding text, the saved point is
// clicked, the paste goes through the coordinator's pasteboard lease, no send
// key is ever pressed, the clipboard comes back after a short settlement,
// and the transcript always stays recoverable with a notice saying the app
// did not confirm. While an earlier paste still holds the lease a new one is
// refused before anything is staged or posted.
//
// Threads: main thread only. Each attempt runs as a coroutine on the main
// loop that holds this object weakly; its closing steps run on every exit.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coordination/TranscriptInsertionVocabulary.h"
#include "insertion/OpaqueIBeam.h"
#include "insertion/TranscriptInsertion.h"

namespace rz {

class InsertionFlow;
class ProductDictationAnalytics;
struct OpaqueIBeamDesktop;

class OpaqueIBeamInsertion {
 public:
  static constexpr std::chrono::milliseconds kSettlement{250};

  struct Hooks {
    std::function<void(std::optional<std::string> text)> setRecoverableTranscript;
    std::function<bool()> hasRecoverableTranscript;
    std::function<void()> hideBubbleWhileSettling;
    std::function<void(const std::string& text)> recordNotice;
    std::function<void(const std::string& reason, const std::string& attemptID)> playErrorSound;
    std::function<void()> forgetDiscard;
    std::function<void()> setBubbleIdle;
    std::function<void()> clearInteractionState;
    // The delivery trace's last word: "events_posted_unconfirmed" or "failed".
    std::function<void(const std::string& attemptID, const std::string& outcome)> deliveryOutcome;
    std::function<void(const std::string& id, const std::string& outcome)> endWorkflow;
  };

  // What is pasted and how it was arrived at.
  struct Formatted {
    std::string text;
    TranscriptInsertionPlan::Action action = TranscriptInsertionPlan::Action::unchanged;
    TranscriptURLFormattingAction urlAction = TranscriptURLFormattingAction::notURL;
    TranscriptTerminalPunctuationAction terminalPunctuationAction = TranscriptTerminalPunctuationAction::unchanged;
    int wordCount = 0;
    bool operator==(const Formatted&) const = default;
  };
  // A terminal keeps its command text as dictated, each line break made one
  // space so the paste never runs a command; anything else is prose.
  static Formatted format(const std::string& transcript, const std::string& bundleIdentifier);

  // `desktop` and `analytics` must outlive every attempt started here.
  OpaqueIBeamInsertion(const OpaqueIBeamDesktop& desktop, InsertionFlow& flow, ProductDictationAnalytics& analytics,
                       Hooks hooks);
  ~OpaqueIBeamInsertion();
  OpaqueIBeamInsertion(const OpaqueIBeamInsertion&) = delete;
  OpaqueIBeamInsertion& operator=(const OpaqueIBeamInsertion&) = delete;

  // Starts the attempt as the paste task.
  void insert(const std::string& transcript, const OpaqueIBeamTarget& target, const std::string& attemptID,
              TranscriptInsertionSource source);

 private:
  friend struct OpaqueIBeamAttempt;
  std::unique_ptr<OpaqueIBeamDesktop> desktop_;
  InsertionFlow& flow_;
  ProductDictationAnalytics& analytics_;
  Hooks hooks_;
  const std::shared_ptr<OpaqueIBeamInsertion*> lifetime_ = std::make_shared<OpaqueIBeamInsertion*>(this);
};

}  // namespace rz
