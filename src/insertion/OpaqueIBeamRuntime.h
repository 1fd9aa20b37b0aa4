#pragma once
// Pasting into a field that Accessibility cannot see (OpaqueIBeam.h). Nothing
// can read the caret, the value or the focus of such a field, so every
// action is preceded by a check that the place is unchanged: the same
// frontmost application and bundle, the same ordinary window (number, owner,
// frame) front-most at the saved point, the pointer within 1 point of it,
// the text cursor still showing, and no Accessibility veto there. A click at
// the saved point puts the caret there; the paste stages the text on the
// pasteboard and posts Command-V to the frontmost application, handing the
// open transaction to the caller (who gives it back through the lease,
// OpaqueIBeamPasteboardLease.h). Since nothing can confirm what arrived, a
// Return is never posted on this route.
//
// Every refusal is a return value with a warning line; a refusal after the
// pasteboard was staged puts the user's clipboard back first; the pointer is
// moved back after the click was tried whenever its place was known.
//
// The operations keep no state. Thread safety: main thread only;
// `focusSavedPoint` stays on the main loop across its one sleep. This header
// pulls in Asio (coroutines): include it only where the route is driven.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "insertion/InsertionDesktop.h"
#include "insertion/OpaqueIBeam.h"
#include "insertion/PasteboardTransaction.h"
#include "insertion/Submission.h"
#include "platform/cancellation.h"
#include "platform/task.h"
#include "platform/cursor.h"
#include "platform/events.h"
#include "platform/multitouch.h"

namespace rz {

// What the route reads and acts on; copied into the focus task, so the
// facilities it refers to must outlive every operation made with it.
struct OpaqueIBeamDesktop {
  // Accessibility, the workspace, the screens, the event stream and the
  // general pasteboard.
  InsertionDesktop insertion;
  // The window server's list, read afresh on every check.
  const platform::WindowInfoList& windowList;
  // The cursor shown, and the warp that takes the pointer to the saved point
  // and back.
  platform::Pointer& pointer;
};

// ASCII letters packed into an integer, the first in the most significant
// byte, as event user-data tags are written.
constexpr int64_t packedEventTag(std::string_view letters) {
  int64_t value = 0;
  for (char letter : letters) value = (value << 8) | static_cast<unsigned char>(letter);
  return value;
}

struct OpaqueIBeamRuntime {
  // The user-data tag of the keys this route posts.
  static constexpr int64_t kInputTag = packedEventTag("KESTKEY");
  // How far the pointer may have moved from the saved point (inclusive).
  static constexpr double kPointerTolerance = 1.0;
  // How long the click at the saved point is given to place the caret.
  static constexpr std::chrono::milliseconds kClickSettleDelay{50};

  // The front-most ordinary (layer 0) on-screen window containing the point;
  // entries that lack a number, owner, layer or a finite frame are passed
  // over; none when the list cannot be read.
  static std::optional<OpaqueIBeamWindowSnapshot> frontmostOrdinaryWindow(const platform::WindowInfoList& windows,
                                                                          platform::Point quartzPoint);

  // The frontmost application (never this process, always with a bundle
  // identifier) and its window under the point; none otherwise.
  static std::optional<OpaqueIBeamTarget> capture(const OpaqueIBeamDesktop& desktop, platform::Point quartzPoint);

  // The application and window checks.
  static OpaqueIBeamTargetValidation validation(const OpaqueIBeamDesktop& desktop, const OpaqueIBeamTarget& target);
  // Those, then the pointer, the cursor and the Accessibility veto; made
  // before every action.
  static OpaqueIBeamTargetValidation lateValidation(const OpaqueIBeamDesktop& desktop,
                                                    const OpaqueIBeamTarget& target);

  // Clicks at the saved point (the pointer warped there and back) and waits
  // for the click to land; true when the click was posted and the target is
  // still ready afterwards. Cancellation during the wait answers false, with
  // the pointer back and no log line.
  static platform::Task<bool> focusSavedPoint(OpaqueIBeamDesktop desktop, OpaqueIBeamTarget target,
                                              std::string attemptID, platform::CancellationToken cancellation = {});

  // Stages `text` and posts Command-V to the frontmost application; the open
  // transaction exactly when the keys were posted (the caller owns it).
  static std::shared_ptr<PasteboardTransaction> postPaste(const OpaqueIBeamDesktop& desktop, const std::string& text,
                                                          const OpaqueIBeamTarget& target,
                                                          const std::string& attemptID);

  // Refuses every send on this route (logged); always false.
  static bool postReturn(KeyboardSubmitter::Shortcut shortcut, const OpaqueIBeamTarget& target,
                         const std::string& attemptID);

  // Command-V down and up from a HID-state source, tagged; none when events
  // cannot be made.
  static std::optional<std::pair<platform::InputEvent, platform::InputEvent>> pasteEvents(
      const platform::EventSystem& events);
  static void markAsRirerezuduInput(std::initializer_list<platform::InputEvent*> events);
};

}  // namespace rz
