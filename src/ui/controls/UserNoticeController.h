#pragma once
// The coordinator's holder of the latest approved notice (shown in the status
// item's tooltip and pushed to the parent app), which also shows the floating
// dictation error card and modal alerts. Every text passes through the
// approved-sentence table first.
//
// Thread safety: main thread only; `onChange` is called synchronously on it.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rz {

namespace platform {
class DisplaySettings;
class PanelRecorder;
class Pointer;
class Screens;
}  // namespace platform

class UserErrorCardController;

class UserNoticeController final {
 public:
  static constexpr const char* kDictationErrorTitle = "Dictation needs attention";

  // The error card goes on the screen under the desktop's pointer, in a
  // panel of `panels`; everything given must outlive this controller.
  UserNoticeController(const platform::Pointer& pointer, const platform::Screens& screens,
                       platform::PanelRecorder& panels, const platform::DisplaySettings& display);
  ~UserNoticeController();
  UserNoticeController(const UserNoticeController&) = delete;
  UserNoticeController& operator=(const UserNoticeController&) = delete;

  // The latest approved notice; empty at start and after `clear()`.
  const std::optional<std::string>& latestMessage() const { return latestMessage_; }
  // Called after every change of `latestMessage`.
  std::function<void()> onChange;

  // Stores the approved form of `text` (general fallback), then calls onChange.
  void record(const std::string& text);
  // Records the approved form (dictation fallback) and shows the error card.
  void presentDictationError(const std::string& text);
  // Records the approved message (general fallback) and runs a modal warning
  // alert with the title as given and one "OK" button; returns when answered.
  void presentError(const std::string& title, const std::string& message);
  // Hides the card and forgets the notice (onChange only when there was one).
  void clear();

  // The dictation error card, made on first use and kept for this object's life.
  UserErrorCardController& dictationErrorCard();

 private:
  const platform::Pointer& pointer_;
  const platform::Screens& screens_;
  platform::PanelRecorder& panels_;
  const platform::DisplaySettings& display_;
  std::optional<std::string> latestMessage_;
  std::unique_ptr<UserErrorCardController> dictationErrorCard_;
};

}  // namespace rz
