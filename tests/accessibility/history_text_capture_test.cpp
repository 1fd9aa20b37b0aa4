// Editor text for the event history: what the security gate lets through
// (frontmost, confirmed focus, no secure field in the ancestry, within the
// budgets, a valid selection), two captures in flight at most, and a slot
// freed after every failure so that a later capture still passes.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "accessibility/HistoryTextCapture.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/Diagnostics.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/secure_input.h"
#include "platform/serial_queue.h"
#include "support/fake_event_history.h"
#include "support/temp_home.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Rect;
using Snapshot = AccessibilitySupport::TextValueSnapshot;
// Process ids. kEditor owns window 7 and the field under test; kOther is there so that a case can
// bring another application to the front.
constexpr int32_t kEditor = 501, kOther = 502;

// A desktop on which a capture passes the gate unless a case spoils it. field_ sits inside group_,
// so most ancestry cases alter group_ and leave the field itself valid. Each capture under test
// gets a fresh World, so one case's changes can't reach the next. The constructor never calls
// setFrontmost, so the good cases rely on the desktop having kEditor in front already.
struct World {
  World() {
    desktop_.accessibility().setTrusted(true);
    desktop_.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop_.addApplication({.pid = kOther, .bundleIdentifier = "com.example.other", .localizedName = "Other"});
    desktop_.addWindow({.number = 7, .ownerPid = kEditor, .frame = {{100, 100}, {800, 600}}});
    desktop_.addWindow({.number = 9, .ownerPid = kOther, .frame = {{900, 100}, {300, 300}}});
    group_ = desktop_.addElement({.pid = kEditor, .role = "AXGroup", .frame = Rect{{110, 110}, {700, 500}}, .windowNumber = 7});
    field_ = desktop_.addElement({.pid = kEditor, .role = "AXTextArea", .frame = Rect{{120, 140}, {400, 300}},
                                  .windowNumber = 7, .parent = group_.identity, .selectedTextRange = ax::TextRange{1, 2},
                                  .value = "hello", .settable = {"AXValue"}});
    desktop_.setFocusedElement(field_);
  }
  AXFacilities desktop() { return {desktop_.accessibility(), desktop_.workspace(), desktop_.screens(), desktop_.windows(), platform::Runtime::clock(), platform::MainLoop::shared()}; }
  // The default snapshot matches the value and selection given to field_. The text that gets
  // recorded is the snapshot passed in, not a new read of the field: the concurrency test records
  // "first" while the field still holds "hello".
  void capture(std::optional<Snapshot> snapshot = Snapshot{"hello", {1, 2}}) {
    HistoryTextCapture::recordHistoryText(desktop(), field_, snapshot, "insertion");
  }

  platform::SimulatedDesktop desktop_;
  ax::Element group_, field_;
};

// Installs a Diagnostics object over a fake history for each test. Captures finish on a queue of
// their own, so a test must go through recorded() before it looks at the history.
class HistoryTextCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // World::desktop() hands this same shared loop to each capture, so it is bound to the test's
    // thread before a test body runs.
    platform::MainLoop::shared().bindToCurrentThread();
    history_ = std::make_shared<test::FakeEventHistory>();
    // The lambda reads history_ each time it is called, so a test can swap in a new fake history
    // or mark the current one unavailable without building Diagnostics again.
    diagnostics_ = std::make_unique<Diagnostics>(
        log_, [this] { return history_; }, [] { return platform::secureEventInputEnabled(); });
    Diagnostics::setSharedForTesting(diagnostics_.get());
  }
  // The queue is drained first, so that no capture still runs when the shared Diagnostics is taken
  // away. Secure input is global state, and resetting it here keeps a test that stops early from
  // affecting the next one. A World local to the test body is already gone by now, so this drain
  // comes too late to protect it.
  void TearDown() override {
    HistoryTextCapture::securityQueue().drain();
    platform::setSecureEventInputForTesting(false);
    Diagnostics::setSharedForTesting(nullptr);
  }
  // Waits for the queued captures, then counts. Without the drain a count of 0 could just mean
  // that the gate had not run yet. Call it while the World of those captures is still alive.
  std::size_t recorded() {
    HistoryTextCapture::securityQueue().drain();
    return history_->texts().size();
  }

  // Declaration order matters: log_ builds its path from dir_, and destruction runs in reverse, so
  // diagnostics_ goes before the history, the log and the directory.
  test::TempDir dir_{"rz-history-capture"};
  std::shared_ptr<PersistentDiagnosticLog> log_ = std::make_shared<PersistentDiagnosticLog>(dir_.path() / "logs");
  std::shared_ptr<test::FakeEventHistory> history_;
  std::unique_ptr<Diagnostics> diagnostics_;
};

TEST_F(HistoryTextCaptureTest, TheGateLetsThroughOnlyAConfirmedFrontmostFieldWithNoSecureAncestry) {
  // A null fixture leaves the World as built. Otherwise the fixture runs after construction and
  // before the capture, and recorded says whether that capture should reach the history.
  struct Case {
    const char* name;
    std::function<void(World&)> fixture;
    std::optional<Snapshot> snapshot;
    bool recorded;
  };
  const Case cases[] = {
      {"field of the frontmost application, focus confirmed", nullptr, Snapshot{"hello", {1, 2}}, true},
      {"secure keyboard entry on", [](World&) { platform::setSecureEventInputForTesting(true); },
       Snapshot{"hello", {1, 2}}, false},
      {"secure text field among the ancestors",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.subrole = "AXSecureTextField"; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"secure role among the ancestors",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.role = "AXSecureTextField"; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"background application", [](World& w) { w.desktop_.setFrontmost(kOther); }, Snapshot{"hello", {1, 2}}, false},
      {"focus elsewhere in the application",
       [](World& w) { w.desktop_.setFocusedElement(w.group_); }, Snapshot{"hello", {1, 2}}, false},
      {"no snapshot", nullptr, std::nullopt, false},
      {"negative selection", nullptr, Snapshot{"hello", {-1, 0}}, false},
      {"text field whose subrole is unsupported",
       [](World& w) { w.desktop_.updateElement(w.field_, [](auto& d) { d.errors["AXSubrole"] = ax::kAttributeUnsupported; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"group whose subrole is unsupported is passed over",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.errors["AXSubrole"] = ax::kAttributeUnsupported; }); },
       Snapshot{"hello", {1, 2}}, true},
      {"subrole of another type",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.attributes["AXSubrole"] = int64_t{1}; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"role unreadable in the ancestry",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.errors["AXRole"] = ax::kCannotComplete; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"parent read fails",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.errors["AXParent"] = ax::kCannotComplete; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"parent of another type",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.attributes["AXParent"] = std::string("up"); }); },
       Snapshot{"hello", {1, 2}}, false},
      {"top reached without a parent value",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.errors["AXParent"] = ax::kNoValue; }); },
       Snapshot{"hello", {1, 2}}, true},
      {"unsupported parent below the application",
       [](World& w) { w.desktop_.updateElement(w.group_, [](auto& d) { d.errors["AXParent"] = ax::kAttributeUnsupported; }); },
       Snapshot{"hello", {1, 2}}, false},
      {"parent cycle",
       [](World& w) {
         // With field_ already the child of group_, this closes a loop, field_ to group_ to
         // field_, so a walk that stopped only at a missing parent would never end.
         const auto field = w.field_;
         w.desktop_.updateElement(w.group_, [field](auto& d) { d.parent = field.identity; });
       },
       Snapshot{"hello", {1, 2}}, false},
      {"ancestry deeper than 32",
       [](World& w) {
         // The first group gets no parent, and each later one hangs from the one before. With
         // group_ attached to the last, field_ has 33 ancestors, one more than the 32 in the
         // case's name.
         std::optional<uint64_t> parent;
         for (int i = 0; i < 32; ++i) {
           parent = w.desktop_.addElement({.pid = kEditor, .role = "AXGroup", .windowNumber = 7, .parent = parent}).identity;
         }
         w.desktop_.updateElement(w.group_, [parent](auto& d) { d.parent = parent; });
       },
       Snapshot{"hello", {1, 2}}, false},
      {"application quit", [](World& w) { w.desktop_.workspace().application(kEditor)->terminate(); },
       Snapshot{"hello", {1, 2}}, false},
  };
  for (const auto& c : cases) {
    // A new history per case makes the counts below start from 0.
    history_ = std::make_shared<test::FakeEventHistory>();
    {
      // The inner block ends this World before the later one is built. recorded() runs inside it,
      // so the capture is finished before its desktop is destroyed.
      World world;
      if (c.fixture) c.fixture(world);
      world.capture(c.snapshot);
      EXPECT_EQ(recorded(), c.recorded ? 1u : 0u) << c.name;
    }
    // This switch is not part of World, so a fresh World alone would not undo the secure keyboard
    // case.
    platform::setSecureEventInputForTesting(false);
    // Whatever happened, the slot is free again: a good capture passes.
    World later;
    later.capture();
    // The count includes the first capture: 1 + 1 = 2 when the case was let through, 0 + 1 = 1
    // when it was refused.
    EXPECT_EQ(recorded(), c.recorded ? 2u : 1u) << c.name << ": a later capture";
  }
  // history_ is now the one made for the last case, whose own capture is refused, so the text
  // checked here comes from the good capture after it.
  auto texts = history_->texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back().values.text, "hello");
  EXPECT_EQ(texts.back().values.selection, (std::pair<int64_t, int64_t>{1, 2}));
  EXPECT_EQ(texts.back().values.kind, HistoryTextKind::editor);
  EXPECT_EQ(texts.back().source.metadata.at("phase"), "insertion");
}

TEST_F(HistoryTextCaptureTest, NoHistoryNoCapture) {
  World world;
  history_->isUnavailable = true;
  world.capture();
  EXPECT_EQ(recorded(), 0u);
}

TEST_F(HistoryTextCaptureTest, AThirdConcurrentCaptureIsDropped) {
  // Not passed to World, yet the hang below is set on its clock and ended by its scheduler. It is
  // declared first, so it exists before World is built and outlives it.
  test::TestWorld time;
  World world;
  // The application stops answering: the first capture waits in the gate.
  world.desktop_.setApplicationBehaviour(kEditor, {.hangsUntil = time.clock().uptime() + 1s});
  world.capture(Snapshot{"first", {0, 0}});
  // Polls in real time, for about two seconds at least, until the first capture is blocked in its
  // call. Virtual time must not move before that, or the hang could be over before the capture met
  // it.
  for (int i = 0; i < 2000 && world.desktop_.accessibility().callsWaitingOnTheClock() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(world.desktop_.accessibility().callsWaitingOnTheClock(), 1u);
  world.capture(Snapshot{"second", {0, 0}});  // holds the second slot, queued behind the first
  world.capture(Snapshot{"third", {0, 0}});   // no slot: dropped at once
  // Virtual time reaches hangsUntil, so the first capture goes on and the second can follow it.
  time.scheduler().advance(1s);
  EXPECT_EQ(recorded(), 2u);
  auto texts = history_->texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].values.text, "first") << "its budget starts after the focus check it waited in";
  EXPECT_EQ(texts[1].values.text, "second");
  // Both slots are free again once the two captures have finished, so a fourth is accepted and the
  // total goes from 2 to 3.
  world.capture(Snapshot{"fourth", {0, 0}});
  EXPECT_EQ(recorded(), 3u);
  EXPECT_EQ(history_->texts().back().values.text, "fourth");
}

}  // namespace
}  // namespace rz
