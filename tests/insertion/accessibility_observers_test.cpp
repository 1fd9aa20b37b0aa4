// The observers that watch the pasted-into application: what they register,
// how a wait is woken (notification, stop, time-out), and that nothing stays
// registered or reachable once they have stopped.

#include "insertion/AccessibilityObservers.h"

#include <gtest/gtest.h>

#include "insertion/insertion_world.h"

namespace rz {
namespace {

using test::InsertionWorld;
using namespace std::chrono_literals;
namespace ax = platform::ax;

// Drives two observers against a simulated application: one watches a whole process by its pid,
// the other a single element. Each case runs on an InsertionWorld of its own, starts an observer,
// lets registration finish off the main thread, then posts notifications, moves virtual time or
// stops the observer. Results are read from three places: the observer itself, the captured
// diagnostics, and the simulated Accessibility service's count of live registrations. Settling
// between steps matters, because registrations and notifications take effect only once the main
// loop has run.
std::shared_ptr<SubmissionApplicationChangeObserver> startedObserver(InsertionWorld& world,
                                                                     std::optional<int32_t> pid) {
  // The id and the phase given here come back in the log lines as id=a1 and phase=paste_ready,
  // which the tests search for.
  auto observer = SubmissionApplicationChangeObserver::make(world.facilities(), "a1", pid, "paste_ready");
  observer->start({});
  // Registration is still out when start returns. Without this settle the caller could post a
  // notification before anything listens for it.
  world.settle();
  return observer;
}

// Runs one start per row and compares the logged outcome of each registration with the count that
// was kept. An unsupported notification still gets its log line, whereas a failed observer
// creation or a missing pid logs none.
TEST(SubmissionApplicationChangeObserver, RegistersTheTwelveNotificationsAsTheHostSupportsThem) {
  struct Case {
    const char* name;
    std::function<void(platform::SimulatedDesktop&)> script;
    std::optional<int32_t> pid;
    std::vector<std::string> expectedWords;  // per notification, in order; empty: nothing logged
    // Checked twice, against the observer's own list and against the desktop's count, so that the
    // two cannot drift apart.
    std::size_t registered;
  };
  const std::vector<std::string> allSuccess(12, "success");
  std::vector<std::string> menusUnsupported = allSuccess;
  // Words are matched to notifications() by position, so the two menu notifications must stay last
  // in that list. Twelve lines are then logged but 10 registrations kept.
  menusUnsupported[10] = menusUnsupported[11] = "unsupported";
  const std::vector<Case> cases = {
      {"every notification supported", [](auto&) {}, InsertionWorld::kChat, allSuccess, 12},
      {"menus unsupported",
       [](auto& d) { d.accessibility().setUnsupportedNotifications(InsertionWorld::kChat, {"AXMenuOpened", "AXMenuClosed"}); },
       InsertionWorld::kChat, menusUnsupported, 10},
      {"nothing supported", [](auto& d) { d.accessibility().setUnsupportedNotifications(InsertionWorld::kChat, {"*"}); },
       InsertionWorld::kChat, std::vector<std::string>(12, "unsupported"), 0},
      {"observer cannot be created",
       [](auto& d) { d.accessibility().setObserverCreationError(InsertionWorld::kChat, ax::kCannotComplete); },
       InsertionWorld::kChat, {}, 0},
      {"no target process", [](auto&) {}, std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    // The script has to run before the observer starts, since it decides what the registration
    // will meet.
    c.script(world.desktop);
    auto observer = startedObserver(world, c.pid);

    const auto lines = world.diagnostics.events("[SendObservation] id=a1");
    // An assertion rather than an expectation, because the loop below indexes expectedWords by
    // line number.
    ASSERT_EQ(lines.size(), c.expectedWords.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& m = lines[i].metadata;
      EXPECT_EQ(m.at("sendNotification"), SubmissionApplicationChangeObserver::notifications()[i]);
      EXPECT_EQ(m.at("sendRegistration"), c.expectedWords[i]);
      // The error is logged without its sign: Accessibility reports an unsupported notification as
      // -25207.
      EXPECT_EQ(m.at("sendAXError"), c.expectedWords[i] == "success" ? "0" : "25207");
      EXPECT_EQ(m.at("sendObserverScope"), "application");
      EXPECT_EQ(m.at("sendPhase"), "paste_ready");
      EXPECT_EQ(m.at("sendObservedTraceID"), "none");
    }
    EXPECT_EQ(observer->registeredNotifications().size(), c.registered);
    EXPECT_EQ(world.desktop.accessibility().registeredNotificationCount(), c.registered);

    // Only a kept registration hears the application.
    world.desktop.accessibility().postNotification(world.field, "AXValueChanged");
    world.settle();
    // One notification raises the generation from 0 to 1 however many are registered. The row with
    // 10 kept also gives 1, as AXValueChanged is not among the two refused.
    EXPECT_EQ(observer->generation(), c.registered ? 1 : 0);
    observer->stop();
  }
}

// Suspends a wait at generation 0, then lets one event end it and checks both the generation
// handed back and the exact virtual time of the answer.
TEST(SubmissionApplicationChangeObserver, AWaitEndsOnTheFirstOfNotificationStopAndTimeOut) {
  struct Case {
    const char* name;
    int64_t timeoutMilliseconds;
    // What happens after `wakeAfter` of virtual time; none: nothing.
    std::optional<platform::Duration> wakeAfter;
    // Read only when wakeAfter is set; it chooses between stopping the observer and posting a
    // notification.
    bool byStop;
    platform::Duration expectedAt;
    // Stays 0 after a stop or a time-out, as neither counts as a notification.
    int64_t expectedGeneration;
  };
  const std::vector<Case> cases = {
      {"a notification wakes it early", 25, 5ms, false, 5ms, 1},
      {"stop wakes it at once", 25, 3ms, true, 3ms, 0},
      {"the time-out ends it", 25, std::nullopt, false, 25ms, 0},
      {"a zero time-out still sleeps 1 ms", 0, std::nullopt, false, 1ms, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    auto observer = startedObserver(world, InsertionWorld::kChat);
    // Left empty until the callback runs, which tells a wait still pending from one answered with
    // generation 0.
    std::optional<int64_t> answered;
    std::optional<platform::Duration> answeredAt;
    const auto started = world.time->clock().continuous();
    observer->wait(0, c.timeoutMilliseconds, [&](int64_t generation) {
      answered = generation;
      answeredAt = world.time->clock().continuous() - started;
    });
    // Runs whatever is ready without moving virtual time, so even the zero time-out must still be
    // waiting afterwards.
    world.settle();
    EXPECT_FALSE(answered);
    if (c.wakeAfter) {
      world.advance(*c.wakeAfter);
      EXPECT_FALSE(answered);
      if (c.byStop) {
        observer->stop();
      } else {
        world.desktop.accessibility().postNotification(world.field, "AXLayoutChanged");
      }
      // Delivers the wake-up with the clock standing still, so the answer is stamped at exactly
      // wakeAfter, for example 5 ms and not 6.
      world.settle();
    } else {
      // Stops 1 ms short of the time-out to show that it is not early: 24 ms and then 1 more for
      // the 25 ms row, 0 and then 1 for the zero row.
      world.advance(c.expectedAt - 1ms);
      EXPECT_FALSE(answered);
      world.advance(1ms);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, c.expectedGeneration);
    EXPECT_EQ(answeredAt, c.expectedAt);
    // In the stop row the observer has already been stopped above.
    if (!observer->stopped()) observer->stop();
  }
}

TEST(SubmissionApplicationChangeObserver, AWaitBehindTheGenerationAnswersWithoutSuspending) {
  InsertionWorld world;
  auto observer = startedObserver(world, InsertionWorld::kChat);
  // The world focused this field before the observer registered, so that earlier focus went
  // unheard and this one makes the count 1.
  world.desktop.setFocusedElement(world.field);  // a focus notification
  world.settle();
  ASSERT_EQ(observer->generation(), 1);
  EXPECT_EQ(world.diagnostics.messages("[SubmitAXSignal] id=a1 phase=paste_ready notification=AXFocusedUIElementChanged count=1 element=").size(), 1u);
  std::optional<int64_t> answered;
  // The caller says it has seen generation 0 while the observer is at 1, so there is already news
  // to report. Nothing settles before the next check, hence the answer must come from inside the
  // call.
  observer->wait(0, 25, [&](int64_t generation) { answered = generation; });
  EXPECT_EQ(answered, 1);  // synchronously, with no timer left behind
  EXPECT_EQ(world.time->pendingTimers(), 0u);
  observer->stop();
}

// Ends observation at different moments and in different ways, and expects a count of zero
// registrations each time.
TEST(SubmissionApplicationChangeObserver, NothingStaysRegisteredOnceItHasStopped) {
  struct Case {
    const char* name;
    // Ends observation: before the background registration has come back,
    // or after.
    bool beforeRegistrationReturns;
    bool cancelStartInstead;
  };
  for (const auto& c : std::vector<Case>{{"stop after registering", false, false},
                                         {"stop while registering", true, false},
                                         {"start cancelled while registering", true, true}}) {
    SCOPED_TRACE(c.name);
    InsertionWorld world;
    // Built by hand because startedObserver settles and passes an empty token, which would rule
    // out both acting early and cancelling.
    auto observer = SubmissionApplicationChangeObserver::make(world.facilities(), "a1", InsertionWorld::kChat,
                                                              "return_outcome");
    platform::CancellationSource start;
    observer->start(start.token());
    // Skipping this leaves the registration's result undelivered, since the main loop has not run
    // by the time of the stop or the cancel.
    if (!c.beforeRegistrationReturns) world.settle();
    if (c.cancelStartInstead) {
      start.cancel();
    } else {
      observer->stop();
    }
    // Lets a registration that was still out come back and be dropped; the count is meaningful
    // only after that.
    world.settle();
    EXPECT_EQ(world.desktop.accessibility().registeredNotificationCount(), 0u);
    if (!c.cancelStartInstead && !c.beforeRegistrationReturns) {
      EXPECT_EQ(world.diagnostics.messages("[SubmitAXSignal] id=a1 registration=stopped notifications=0").size(), 1u);
    }
    // A registration abandoned on its way back is neither logged nor kept.
    if (c.beforeRegistrationReturns) {
      EXPECT_TRUE(world.diagnostics.events("[SendObservation]").empty());
      EXPECT_TRUE(world.diagnostics.messages("[SubmitAXSignal]").empty());
    }
  }
}

TEST(SubmissionApplicationChangeObserver, ANotificationQueuedForAnObserverThatIsGoneDoesNothing) {
  InsertionWorld world;
  auto observer = startedObserver(world, InsertionWorld::kChat);
  world.desktop.accessibility().postNotification(world.field, "AXValueChanged");  // queued, not yet delivered
  observer->stop();
  // Drops the test's own reference while the notification is still queued, so the delivery in the
  // next settle has to cope with the observer's absence.
  observer.reset();
  world.settle();
  EXPECT_TRUE(world.diagnostics.messages("[SubmitAXSignal] id=a1 phase=").empty());
  EXPECT_EQ(world.desktop.accessibility().registeredNotificationCount(), 0u);
}

TEST(InsertionValueChangeObserver, LogsEachValueChangeUntilStoppedAndThenLeavesNothing) {
  InsertionWorld world;
  auto observer = InsertionValueChangeObserver::make(world.facilities(), "a2", world.field);
  observer->start({});
  world.settle();
  // Guards the [0] on the next line; this observer makes one registration, on the field itself.
  ASSERT_EQ(world.diagnostics.events("[SendObservation] id=a2").size(), 1u);
  const auto registration = world.diagnostics.events("[SendObservation] id=a2")[0].metadata;
  EXPECT_EQ(registration.at("sendObserverScope"), "target");
  EXPECT_EQ(registration.at("sendRegistration"), "success");

  // The pasted text changes the field's value, and that change is what the observer should hear.
  world.desktop.pasteboard().setString("there");
  world.desktop.events().postPasteKeystroke();
  world.settle();
  EXPECT_EQ(world.diagnostics.messages("[InsertAXNotification]"),
            std::vector<std::string>{"[InsertAXNotification] id=a2 notification=AXValueChanged count=1"});

  observer->stop();
  // The same keystroke that produced a log line before the stop; the total staying at 1 shows that
  // the observer has gone quiet.
  world.desktop.events().postPasteKeystroke();
  world.settle();
  EXPECT_EQ(world.diagnostics.messages("[InsertAXNotification]").size(), 1u);
  EXPECT_EQ(world.desktop.accessibility().registeredNotificationCount(), 0u);
}

TEST(InsertionValueChangeObserver, AFieldThatIsGoneIsLoggedAsAFailedRegistration) {
  InsertionWorld world;
  // Closing the window takes the field with it, while world.field still names the old element.
  world.desktop.closeWindow(InsertionWorld::kWindow);
  auto observer = InsertionValueChangeObserver::make(world.facilities(), "a3", world.field);
  observer->start({});
  world.settle();
  const auto lines = world.diagnostics.events("[SendObservation] id=a3");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].metadata.at("sendRegistration"), "failed");
  // Accessibility's invalid-element error, -25202, again logged without its sign. It gives
  // "failed" and not "unsupported".
  EXPECT_EQ(lines[0].metadata.at("sendAXError"), "25202");
  observer->stop();
  EXPECT_EQ(world.desktop.accessibility().registeredNotificationCount(), 0u);
}

}  // namespace
}  // namespace rz
