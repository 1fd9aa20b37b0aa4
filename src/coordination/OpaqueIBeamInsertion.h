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
#include "insertion/TranscriptInsertionFormatter.h"

namespace rz {

class InsertionFlow;
struct OpaqueIBeamDesktop;

// What a paste into an opaque text cursor reports to, and asks of, its
// owner. It outlives every attempt started over it.
//
// Threads: main thread only.
class OpaqueIBeamInsertionHost {
 public:
  virtual ~OpaqueIBeamInsertionHost() = default;
  virtual void setRecoverableTranscript(std::optional<std::string> text) = 0;
  virtual bool hasRecoverableTranscript() = 0;
  virtual void hideBubbleWhileSettling() = 0;
  virtual void failDictation(const std::string& stage) = 0;
  virtual void recordNotice(const std::string& text) = 0;
  virtual void playErrorSound(const std::string& reason, const std::string& attemptID) = 0;
  virtual void setBubbleIdle() = 0;
  virtual void clearInteractionState() = 0;
  // The delivery trace's last word: "events_posted_unconfirmed" or "failed".
  virtual void deliveryOutcome(const std::string& attemptID, const std::string& outcome) = 0;
  virtual void endWorkflow(const std::string& id, const std::string& outcome) = 0;
};

class OpaqueIBeamInsertion {
 public:
  static constexpr std::chrono::milliseconds kSettlement{250};

  // What is pasted and how it was arrived at.
  struct Formatted {
    std::string text;
    TranscriptInsertionPlan::Action action = TranscriptInsertionPlan::Action::unchanged;
    TranscriptURLFormattingAction urlAction = TranscriptURLFormattingAction::notURL;
    TranscriptTerminalPunctuationAction terminalPunctuationAction = TranscriptTerminalPunctuationAction::unchanged;
    int wordCount = 0;
    // Set when the text is not safe to paste; nothing else is then.
    std::optional<TranscriptTextRefusal> refusal;
    bool operator==(const Formatted&) const = default;
  };
  // A terminal keeps its command text as dictated, each line break made one
  // space so the paste never runs a command; anything else is prose. The
  // text is refused exactly when the paste road with a readable field
  // refuses it.
  static Formatted format(const std::string& transcript, const std::string& bundleIdentifier);

  // `desktop` and `host` must outlive every attempt started here.
  OpaqueIBeamInsertion(const OpaqueIBeamDesktop& desktop, InsertionFlow& flow, OpaqueIBeamInsertionHost& host);
  ~OpaqueIBeamInsertion();
  OpaqueIBeamInsertion(const OpaqueIBeamInsertion&) = delete;
  OpaqueIBeamInsertion& operator=(const OpaqueIBeamInsertion&) = delete;

  // Starts the attempt as the paste task.
  // Every transcript is logged as the live dictation's, whatever it came
  // from: the opaque road has one boundary line for all of them.
  void insert(const std::string& transcript, const OpaqueIBeamTarget& target, const std::string& attemptID);

 private:
  friend struct OpaqueIBeamAttempt;
  std::unique_ptr<OpaqueIBeamDesktop> desktop_;
  InsertionFlow& flow_;
  OpaqueIBeamInsertionHost& host_;
  const std::shared_ptr<OpaqueIBeamInsertion*> lifetime_ = std::make_shared<OpaqueIBeamInsertion*>(this);
};

}  // namespace rz
