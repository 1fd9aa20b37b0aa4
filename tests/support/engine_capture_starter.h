#pragma once
// A capture starter for tests and benchmarks: puts the request's consumer
// on the controller's engine as its one input tap and starts the engine,
// rendering only when the test asks for buffers (stepped clocking) unless
// told to render in real time. Scripted: an engine that fails to start.

#include <functional>
#include <memory>
#include <vector>

#include "dictation/DictationCaptureStarting.h"
#include "platform/audio_engine.h"

namespace rz::test {

class EngineCaptureStarter final : public DictationCaptureStarting {
 public:
  using EngineSource = std::function<std::shared_ptr<platform::AudioEngine>()>;
  explicit EngineCaptureStarter(EngineSource engine) : engine_(std::move(engine)) {}

  bool startCapture(const Request& request) override {
    requests.push_back(request);
    auto engine = engine_();
    engine->setClocking(clocking);
    if (failStart) engine->failStartForTesting(true);
    auto consume = request.consume;
    auto observe = onBuffer;
    engine->installTap(0, [consume, observe](const platform::PCMBuffer& buffer, int64_t) {
      if (observe) observe();
      consume(buffer);
    });
    engine->prepare();
    return engine->start();
  }
  void removeInputTapIfNeeded() override {
    ++removals;
    if (auto engine = engine_(); engine->hasTap()) engine->removeTap(0);
  }
  bool inputTapInstalled() const override { return engine_()->hasTap(); }

  // Renders `count` buffers through the tap (fewer once the engine stopped).
  std::size_t render(std::size_t count) { return engine_()->renderBuffers(count); }

  std::vector<Request> requests;
  int removals = 0;
  bool failStart = false;
  platform::AudioEngine::Clocking clocking = platform::AudioEngine::Clocking::stepped;
  // Called on the render thread before each buffer is consumed.
  std::function<void()> onBuffer;

 private:
  EngineSource engine_;
};

}  // namespace rz::test
