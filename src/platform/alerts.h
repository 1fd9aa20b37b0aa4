#pragma once
// Modal alerts and application activation of the simulated desktop. An alert
// is recorded in the side-effect journal (kind "alert") and answered at once
// from a queue of answers that tests script; with no scripted answer the
// first button is chosen, as a user pressing Return would.
//
// Journal entries:
//   "alert": style, messageText, informativeText, buttons (titles joined by
//            "\n"), answer (the chosen button's index);
//   "activateIgnoringOtherApps": no fields.
//
// Thread safety: runModalAlert and activateIgnoringOtherApps belong to the
// main thread, like the window system; the answer queue may be scripted from
// any thread.

#include <string>
#include <vector>

namespace rz::platform {

enum class AlertStyle { warning, informational, critical };

const char* rawText(AlertStyle style);

// Runs the alert modally and returns the index of the button chosen (0 is
// the first button). An alert without buttons gets one "OK" button.
int runModalAlert(AlertStyle style, const std::string& messageText,
                  const std::string& informativeText, const std::vector<std::string>& buttons);

// Brings the application in front of all others.
void activateIgnoringOtherApps();

namespace alerts {
// Answers for the next alerts, in order (button indexes). An index outside
// an alert's buttons answers with the first button.
void scriptAnswers(std::vector<int> answers);
void clearScriptedAnswers();
}  // namespace alerts

}  // namespace rz::platform
