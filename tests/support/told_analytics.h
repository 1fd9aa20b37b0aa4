#pragma once
// Product analytics as a coordinator flow sees it: each call becomes one
// line of the test's journal, in the words the test chooses.
//
// Thread: the test's (main) thread.

#include <functional>
#include <string>
#include <utility>

#include "services/ProductUsageAnalytics.h"

namespace rz::test {

class ToldAnalytics final : public ProductDictationAnalytics {
 public:
  struct Words {
    std::string started = "started";
    std::string completed = "completed words=";  // followed by the count
    std::string failed = "failed ";              // followed by the stage
    std::string discarded = "discarded";
  };

  explicit ToldAnalytics(std::function<void(std::string)> told) : told_(std::move(told)) {}
  ToldAnalytics(std::function<void(std::string)> told, Words words)
      : told_(std::move(told)), words_(std::move(words)) {}

  void startDictation(double) override { told_(words_.started); }
  void completeDictation(int wordCount, double) override { told_(words_.completed + std::to_string(wordCount)); }
  void failDictation(const std::string& stage, double) override { told_(words_.failed + stage); }
  void discardDictation(double) override { told_(words_.discarded); }

 private:
  std::function<void(std::string)> told_;
  Words words_;
};

}  // namespace rz::test
