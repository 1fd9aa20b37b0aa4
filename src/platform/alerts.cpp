/*
 * Answers modal alerts at once from a process-wide queue and journals each one with the answer
 * given. scriptAnswers loads the queue before the alerts run, and runModalAlert takes one answer
 * per alert from its front. Answers left unused stay for later alerts until they are replaced or
 * cleared.
 */
#include "platform/alerts.h"

#include <deque>
#include <mutex>

#include "platform/side_effects.h"

namespace rz::platform {

namespace {

struct AnswerQueue {
  std::mutex lock;
  std::deque<int> answers;
};

// The function-local static is built on first use, and its initialisation is thread-safe, so
// scripting may come before or after the first alert.
AnswerQueue& answerQueue() {
  static AnswerQueue queue;
  return queue;
}

}  // namespace

const char* rawText(AlertStyle style) {
  switch (style) {
    case AlertStyle::warning: return "warning";
    case AlertStyle::informational: return "informational";
    case AlertStyle::critical: return "critical";
  }
  return "warning";
}

int runModalAlert(AlertStyle style, const std::string& messageText,
                  const std::string& informativeText, const std::vector<std::string>& buttons) {
  std::vector<std::string> titles = buttons.empty() ? std::vector<std::string>{"OK"} : buttons;
  int answer = 0;
  {
    auto& queue = answerQueue();
    std::lock_guard guard(queue.lock);
    if (!queue.answers.empty()) {
      answer = queue.answers.front();
      queue.answers.pop_front();
    }
  }
  // A scripted answer is used up even when it does not fit: with two buttons, 2 or -1 becomes 0,
  // and the journal shows 0.
  if (answer < 0 || answer >= static_cast<int>(titles.size())) answer = 0;
  std::string joined;
  for (const auto& title : titles) {
    if (!joined.empty()) joined += '\n';
    joined += title;
  }
  SideEffectJournal::shared().record("alert", {{"style", rawText(style)},
                                               {"messageText", messageText},
                                               {"informativeText", informativeText},
                                               {"buttons", joined},
                                               {"answer", std::to_string(answer)}});
  return answer;
}

void activateIgnoringOtherApps() {
  SideEffectJournal::shared().record("activateIgnoringOtherApps");
}

namespace alerts {

void scriptAnswers(std::vector<int> answers) {
  auto& queue = answerQueue();
  std::lock_guard guard(queue.lock);
  // Drops answers still waiting from an earlier script.
  queue.answers.assign(answers.begin(), answers.end());
}

void clearScriptedAnswers() {
  auto& queue = answerQueue();
  std::lock_guard guard(queue.lock);
  queue.answers.clear();
}

}  // namespace alerts

}  // namespace rz::platform
