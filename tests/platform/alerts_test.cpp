/*
 * Checks modal alerts that take their answers from a script, and the journal that records them
 * with other side effects. The script and the journal are shared by the whole process, so the
 * fixture empties both around each test. A test queues answers, raises alerts and then reads the
 * entries back.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/alerts.h"
#include "platform/side_effects.h"

namespace rz::platform {
namespace {

class AlertsTest : public testing::Test {
 protected:
  void SetUp() override {
    SideEffectJournal::shared().clear();
    alerts::clearScriptedAnswers();
  }
  void TearDown() override {
    SideEffectJournal::shared().clear();
    alerts::clearScriptedAnswers();
  }
};

TEST_F(AlertsTest, ScriptedAnswersAreUsedInOrderThenTheFirstButton) {
  // With two buttons the valid answers are 0 and 1. The 7 and the -1 each use up one alert and
  // fall back to button 0; the fourth alert finds the queue empty and does the same.
  alerts::scriptAnswers({1, 7, -1});
  const std::vector<std::string> buttons{"Open Settings", "Cancel"};
  EXPECT_EQ(runModalAlert(AlertStyle::warning, "Title", "Body", buttons), 1);
  EXPECT_EQ(runModalAlert(AlertStyle::warning, "Title", "Body", buttons), 0) << "out of range";
  EXPECT_EQ(runModalAlert(AlertStyle::warning, "Title", "Body", buttons), 0) << "negative";
  EXPECT_EQ(runModalAlert(AlertStyle::critical, "Title", "Body", buttons), 0) << "queue empty";

  auto alerts = SideEffectJournal::shared().entries("alert");
  ASSERT_EQ(alerts.size(), 4u);
  EXPECT_EQ(alerts[0], (SideEffect{"alert", {{"style", "warning"},
                                             {"messageText", "Title"},
                                             {"informativeText", "Body"},
                                             {"buttons", "Open Settings\nCancel"},
                                             {"answer", "1"}}}));
  EXPECT_EQ(alerts[3].field("style"), "critical");
}

TEST_F(AlertsTest, JournalIsSharedAcrossThreadsAndTakeEmptiesIt) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) activateIgnoringOtherApps();
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads with 100 calls each make 400 entries; an entry lost between threads would lower
  // the count.
  EXPECT_EQ(SideEffectJournal::shared().take().size(), 400u);
  EXPECT_TRUE(SideEffectJournal::shared().entries().empty());
}

}  // namespace
}  // namespace rz::platform
