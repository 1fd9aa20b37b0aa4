#pragma once
// The standalone mode's status item and what its menu does: the item is
// made when the launch takes the cursor engine for a standalone process,
// shows the latest notice as its tooltip and the recording as its icon, and
// its menu copies the transcript the last dictation could not insert, or
// quits.
//
// Before the launch makes the item (and in helper mode, where none is made)
// every presentation call does nothing.
//
// Threads: main thread only. The item holds this object by reference and is
// owned by it, so a menu action never outlives what it reaches.

#include <memory>
#include <optional>
#include <string>

#include "shell/StandaloneMenuBarItem.h"

namespace rz {

namespace platform {
class Accessibility;
class Pasteboard;
class StatusBar;
}  // namespace platform

class LastDictationRecovery;
class UserNoticeController;

class StatusMenu final : public StandaloneMenuBarHost {
 public:
  // Each outlives the menu.
  struct Surroundings {
    platform::StatusBar& statusBar;
    platform::Accessibility& accessibility;
    platform::Pasteboard& pasteboard;
    const UserNoticeController& notices;
    LastDictationRecovery& lastDictation;
  };

  explicit StatusMenu(Surroundings surroundings);
  StatusMenu(const StatusMenu&) = delete;
  StatusMenu& operator=(const StatusMenu&) = delete;

  // Makes the item (replacing an earlier one) with its icon, tooltip and menu.
  void configure();
  // None until `configure`.
  const std::shared_ptr<StandaloneMenuBarItem>& item() const { return item_; }

  // The tooltip follows the notices' latest message.
  void noticeChanged();
  // A recording shows as a filled waveform; otherwise the product icon.
  void showRecording(bool recording);

  // What the menu reads and does.
  BetaServiceConnectionStatus accountStatus() override;
  bool isAccessibilityTrusted() override;
  std::optional<std::string> latestNotice() override;
  bool hasRecoverableTranscript() override;
  void quit() override;
  void copyRecoveredTranscript() override;

 private:
  Surroundings surroundings_;
  std::shared_ptr<StandaloneMenuBarItem> item_;
};

}  // namespace rz
