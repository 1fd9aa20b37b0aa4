#pragma once
// A dictation controller on the shared fixture whose owner callbacks for the end of a session (failure, offer, transcript, attempt,
// stage) write one event list, each with the state the owner sees.
//
// Main thread.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dictation/DictationController.h"
#include "support/dictation_controller_fixture.h"
#include "support/engine_capture_starter.h"

namespace rz::test {

class SavedRecordingFixture : public DictationControllerFixture {
 public:
  // Speech-stream connections never answer; `configure` (the fixture's)
  // and then `adjust` (the test's) change the rest.
  std::shared_ptr<DictationController> make(std::function<void(DictationController::Configuration&)> adjust = {}) {
    DictationController::Configuration c;
    c.speechStreamPreparationFactory = [](uint64_t, SpeechStreamMode,
                                          DictationControllerConfiguration::PreparationCompletion) {};
    if (configure) configure(c);
    if (adjust) adjust(c);
    auto controller = makeController(std::move(c));
    engine = std::make_shared<ControllerEngine>(controller);
    std::weak_ptr<DictationController> weak = controller;
    auto state = [weak] { return " state=" + DictationController::stateName(weak.lock()->state()); };
    observerOf(controller).onFailure = [this, weak, state](const std::string& text) {
      events.push_back("failure '" + text + "'" + state() +
                       (weak.lock()->failureRequiresAppUpdate() ? " update=true" : ""));
    };
    observerOf(controller).onRecoveryAvailable = [this](const std::string& text) { events.push_back("offer '" + text + "'"); };
    observerOf(controller).onTranscript = [this, state](const std::string& text) {
      events.push_back("transcript '" + text + "'" + state());
    };
    observerOf(controller).onAutomaticRecoveryAttempt = [this](const AutomaticRecoveryAttempt& attempt) {
      events.push_back("attempt " + std::to_string(attempt.number));
    };
    observerOf(controller).onRecoveryStageChange = [this](AlternateSpeechBatchTranscriptionStage stage) {
      events.push_back("stage " + alternateSpeechBatchTranscriptionStageName(stage));
    };
    return controller;
  }

  std::function<void(DictationController::Configuration&)> configure;
  std::shared_ptr<ControllerEngine> engine;
  std::vector<std::string> events;
};

}  // namespace rz::test
