// Reads that answer several values at once: the multiple-attribute read
// (whole, failing, or with a wrong number of entries), the value count and
// ranged read of a list attribute, and the per-element messaging time-out
// with a slow element's read cost on the virtual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "platform/desktop.h"
#include "support/test_world.h"

namespace rz::platform {
namespace {

using namespace std::chrono_literals;

// Checks reads that return several values or take time, against one page application whose group
// element has three rows as children. Tests script an element's description or behaviour, call the
// accessibility interface, then compare the error, the number of entries and the time charged.
// Time is read from two clocks: an element's read cost moves the virtual clock, while an
// application's response delay passes in real time. Closing window 9 invalidates the elements in
// it, so the tests that do it keep it for the end.
constexpr int32_t kPage = 811;

class DesktopListReads : public testing::Test {
 protected:
  DesktopListReads() {
    desktop_.accessibility().setTrusted(true);
    desktop_.accessibility().recordCalls(true);
    desktop_.addApplication({.pid = kPage, .bundleIdentifier = "com.example.page", .localizedName = "Page"});
    desktop_.addWindow({.number = 9, .ownerPid = kPage, .frame = {{0, 0}, {500, 500}}});
    list_ = desktop_.addElement({.pid = kPage, .role = "AXGroup", .windowNumber = 9,
                                 .attributes = {{"AXTitle", std::string("Rows")}}});
    for (int i = 0; i < 3; ++i) {
      rows_.push_back(
          desktop_.addElement({.pid = kPage, .role = "AXRow", .windowNumber = 9, .parent = list_.identity}));
    }
  }
  // Inside the fixture a plain ax() call finds this method, while ax:: still names the namespace,
  // because a name before :: is looked up only among namespaces and types.
  Accessibility& ax() { return desktop_.accessibility(); }

  test::TestWorld world_;
  SimulatedDesktop& desktop_ = world_.desktop();
  ax::Element list_;
  std::vector<ax::Element> rows_;
};

TEST_F(DesktopListReads, MultipleAttributesInOneCall) {
  // The answers come back in the order asked, and the call as a whole succeeds although two of its
  // four entries carry errors.
  auto read = ax().copyMultipleAttributeValues(list_, {"AXRole", "AXTitle", "AXPlaceholderValue", "AXSubrole"});
  ASSERT_EQ(read.error, ax::kSuccess);
  ASSERT_TRUE(read.values);
  ASSERT_EQ(read.values->size(), 4u);
  EXPECT_EQ(ax::stringValue((*read.values)[0]), "AXGroup");
  EXPECT_EQ(ax::stringValue((*read.values)[1]), "Rows");
  EXPECT_EQ((*read.values)[2].error, ax::kAttributeUnsupported) << "a missing attribute holds its error";
  EXPECT_EQ((*read.values)[3].error, ax::kNoValue);
  EXPECT_EQ(desktop_.accessibility().calls().back().call, "copyMultipleAttributes");

  // One way to spoil the read. Having no entries value means the answer must hold no list at all,
  // which is different from an empty one.
  struct Case {
    const char* name;
    std::function<void(ax::ElementDescription&)> script;
    int32_t error;
    std::optional<std::size_t> entries;
  };
  const Case cases[] = {
      {"failing as a whole", [](auto& d) { d.errors[ax::kMultipleAttributeRead] = ax::kCannotComplete; },
       ax::kCannotComplete, std::nullopt},
      {"every read of the element failing", [](auto& d) { d.errors["*"] = ax::kFailure; }, ax::kFailure, std::nullopt},
      {"fewer entries", [](auto& d) { d.behaviour.multipleAttributeAnswerCount = 1; }, ax::kSuccess, 1},
      {"more entries", [](auto& d) { d.behaviour.multipleAttributeAnswerCount = 6; }, ax::kSuccess, 6},
  };
  for (const auto& c : cases) {
    // A new element for each case keeps one script's errors and counts from reaching the next.
    const auto element = desktop_.addElement({.pid = kPage, .role = "AXGroup", .windowNumber = 9});
    desktop_.updateElement(element, c.script);
    // Two attributes are asked for, yet two cases answer 1 and 6 entries with success, so success
    // alone does not promise one entry per name.
    auto spoilt = ax().copyMultipleAttributeValues(element, {"AXRole", "AXTitle"});
    EXPECT_EQ(spoilt.error, c.error) << c.name;
    EXPECT_EQ(spoilt.values ? std::optional(spoilt.values->size()) : std::nullopt, c.entries) << c.name;
  }
  desktop_.closeWindow(9);
  EXPECT_EQ(ax().copyMultipleAttributeValues(list_, {"AXRole"}).error, ax::kInvalidUIElement);
}

TEST_F(DesktopListReads, CountAndRangesOfAList) {
  EXPECT_EQ(ax().attributeValueCount(list_, "AXChildren"), (std::pair<int32_t, int64_t>{ax::kSuccess, 3}));
  EXPECT_EQ(ax().attributeValueCount(list_, "AXTitle").first, ax::kIllegalArgument) << "not a list";
  struct Case {
    int64_t index, maxValues;
    int32_t error;
    std::vector<ax::Element> rows;
  };
  // Adding an index of 1 to this would overflow int64_t, so the row that uses it checks that the
  // range is cut at the list's end all the same.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  // Index 3 equals the length and gives an empty list with success; index 4, like a negative index
  // or count, is refused.
  const Case cases[] = {
      {0, 3, ax::kSuccess, rows_},
      {1, 1, ax::kSuccess, {rows_[1]}},
      {1, huge, ax::kSuccess, {rows_[1], rows_[2]}},
      {3, 2, ax::kSuccess, {}},
      {4, 1, ax::kIllegalArgument, {}},
      {-1, 1, ax::kIllegalArgument, {}},
      {0, -1, ax::kIllegalArgument, {}},
  };
  for (const auto& c : cases) {
    auto read = ax().copyAttributeValues(list_, "AXChildren", c.index, c.maxValues);
    EXPECT_EQ(read.error, c.error) << c.index << "+" << c.maxValues;
    if (c.error == ax::kSuccess) {
      ASSERT_TRUE(read.value);
      EXPECT_EQ(std::get<std::vector<ax::Element>>(*read.value), c.rows) << c.index << "+" << c.maxValues;
    }
  }
  // A list that changed between the count and the read.
  desktop_.updateElement(list_, [](auto& d) { d.behaviour.reportedChildCount = 5; });
  // The count now claims 5 while the read still returns the 3 real rows, so the count cannot be
  // taken as the size of the answer.
  EXPECT_EQ(ax().attributeValueCount(list_, "AXChildren").second, 5);
  EXPECT_EQ(std::get<std::vector<ax::Element>>(*ax().copyAttributeValues(list_, "AXChildren", 0, 5).value).size(), 3u);
}

TEST_F(DesktopListReads, ASlowElementAndItsOwnTimeOut) {
  desktop_.updateElement(rows_[0], [](auto& d) { d.behaviour.readCost = 40ms; });
  const auto& clock = world_.clock();
  // Nothing here advances the clock, so the difference is exactly what the call itself charged.
  auto timedRead = [&](const ax::Element& element) {
    const auto before = clock.uptime();
    const int32_t error = ax().copyAttributeValue(element, "AXRole").error;
    return std::pair{error, clock.uptime() - before};
  };
  // The system-wide time-out (6 s) lets it answer; the virtual clock pays.
  EXPECT_EQ(timedRead(rows_[0]), (std::pair<int32_t, Duration>{ax::kSuccess, 40ms}));
  // 0.03 seconds is shorter than the 40 ms read cost, so the read fails after 30 ms instead of
  // paying all 40.
  ASSERT_EQ(ax().setElementMessagingTimeout(rows_[0], 0.03f), ax::kSuccess);
  EXPECT_EQ(desktop_.accessibility().elementMessagingTimeouts(), (std::map<uint64_t, Duration>{{rows_[0].identity, 30ms}}));
  EXPECT_EQ(timedRead(rows_[0]), (std::pair<int32_t, Duration>{ax::kCannotComplete, 30ms}));
  EXPECT_EQ(ax().copyMultipleAttributeValues(rows_[0], {"AXRole"}).error, ax::kCannotComplete);
  EXPECT_EQ(ax().attributeValueCount(rows_[0], "AXChildren").first, ax::kCannotComplete);
  EXPECT_EQ(timedRead(rows_[1]), (std::pair<int32_t, Duration>{ax::kSuccess, 0ms})) << "its neighbour is quick";
  // Zero removes the element's own time-out rather than making it expire at once, and the 40 ms
  // read succeeds again.
  ASSERT_EQ(ax().setElementMessagingTimeout(rows_[0], 0), ax::kSuccess);
  EXPECT_TRUE(desktop_.accessibility().elementMessagingTimeouts().empty());
  EXPECT_EQ(timedRead(rows_[0]).first, ax::kSuccess);

  EXPECT_EQ(ax().setElementMessagingTimeout(rows_[1], -1), ax::kIllegalArgument);
  EXPECT_EQ(ax().setElementMessagingTimeout(rows_[1], std::numeric_limits<float>::quiet_NaN()), ax::kIllegalArgument);
  desktop_.closeWindow(9);
  EXPECT_EQ(ax().setElementMessagingTimeout(rows_[1], 0.03f), ax::kInvalidUIElement);
  // None of the three refused settings left an entry behind.
  EXPECT_TRUE(desktop_.accessibility().elementMessagingTimeouts().empty());
}

TEST_F(DesktopListReads, ACallNobodyKeepsStillWaitsOutItsCost) {
  // The shipped helper neither keeps nor watches calls: those still take
  // their application's time, on the clock that time is charged to.
  desktop_.accessibility().recordCalls(false);
  desktop_.updateElement(rows_[0], [](auto& d) { d.behaviour.readCost = 40ms; });
  const auto& clock = world_.clock();
  // virtualTime must match exactly; wallTimeAtLeast is only a lower bound, as a busy machine can
  // take longer.
  struct Row {
    const char* name;
    ax::Element element;
    std::function<void()> script;
    int32_t error;
    Duration virtualTime;
    std::chrono::milliseconds wallTimeAtLeast;
  };
  // The order matters: the time-out set in the third row stays on rows_[0] and the response delay
  // in the fourth stays on the whole application, so the slow element's full 40 ms has to be
  // tested before both.
  const Row rows[] = {
      {"a quick element", rows_[1], [] {}, ax::kSuccess, 0ms, 0ms},
      {"a slow element pays its read cost", rows_[0], [] {}, ax::kSuccess, 40ms, 0ms},
      {"its own shorter time-out cuts the read short", rows_[0],
       [&] { ASSERT_EQ(ax().setElementMessagingTimeout(rows_[0], 0.03f), ax::kSuccess); }, ax::kCannotComplete,
       30ms, 0ms},
      {"a slow application answers late", rows_[1],
       [&] { desktop_.setApplicationBehaviour(kPage, {.responseDelay = 20ms}); }, ax::kSuccess, 0ms, 20ms},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.script();
    const auto before = clock.uptime();
    const auto wallBefore = std::chrono::steady_clock::now();
    EXPECT_EQ(ax().copyAttributeValue(row.element, "AXRole").error, row.error);
    EXPECT_EQ(clock.uptime() - before, row.virtualTime);
    EXPECT_GE(std::chrono::steady_clock::now() - wallBefore, row.wallTimeAtLeast);
  }
  EXPECT_TRUE(desktop_.accessibility().calls().empty());
}

}  // namespace
}  // namespace rz::platform
