#pragma once
// The dictation controller's own engine as tests and benchmarks drive it:
// buffers render only when the test asks for them (stepped clocking) unless
// told to render in real time, and the engine's start can be made to fail.
// Always the engine the controller holds now.
//
// Threading: the test's thread (the main loop's); `render` waits for the
// render thread.

#include <memory>

#include "dictation/DictationController.h"
#include "platform/audio_engine.h"

namespace rz::test {

class ControllerEngine final {
 public:
  explicit ControllerEngine(const std::shared_ptr<DictationController>& controller,
                            platform::AudioEngine::Clocking clocking = platform::AudioEngine::Clocking::stepped)
      : controller_(controller) {
    engine()->setClocking(clocking);
  }

  // The next start of the engine fails.
  void failStart() { engine()->failStartForTesting(true); }
  // Renders `count` buffers through the tap (fewer once the engine stopped).
  std::size_t render(std::size_t count) { return engine()->renderBuffers(count); }
  bool inputTapInstalled() const { return engine()->hasTap(); }
  bool isRunning() const { return engine()->isRunning(); }

  std::shared_ptr<platform::AudioEngine> engine() const { return controller_.lock()->microphoneRoute().engine(); }

 private:
  std::weak_ptr<DictationController> controller_;
};

}  // namespace rz::test
