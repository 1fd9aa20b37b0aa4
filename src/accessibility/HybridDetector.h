#pragma once
// The editable-target detector (pointer sampling plus Accessibility
// observers). Its sampling comes with the target model; until then it never
// runs, and `stop` only marks it stopped.
//
// Thread safety: main thread only.

namespace rz {

class HybridDetector {
 public:
  HybridDetector() = default;
  HybridDetector(const HybridDetector&) = delete;
  HybridDetector& operator=(const HybridDetector&) = delete;

  bool isRunning() const { return running_; }
  // Stops the sampling timer and removes the observers.
  void stop() { running_ = false; }

 private:
  bool running_ = false;
};

}  // namespace rz
