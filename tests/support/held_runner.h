#pragma once
// A task runner that keeps what is posted to it until the test runs it: a
// timer's task posted on virtual time runs on the test's own thread, at the
// moment the test chooses.

#include <functional>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace rz::test {

class HeldRunner final : public platform::TaskRunner {
 public:
  void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  bool runsTasksOnCurrentThread() const override { return true; }
  // Runs everything held, and what those tasks post in turn.
  void runAll() {
    while (!tasks.empty()) {
      auto batch = std::move(tasks);
      tasks.clear();
      for (auto& task : batch) task();
    }
  }
  std::vector<std::function<void()>> tasks;
};

}  // namespace rz::test
