// The session's event stream: head and tail taps in order, callbacks on
// their own runners, drops and posts ahead of the judged event, the
// application sink, the system's pointer and button, and what the system
// does to taps.

#include "platform/event_stream.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "platform/serial_queue.h"

namespace rz::platform {
namespace {

// A tap's mask has one bit per event type, at the position of the type's number, so all 64 bits
// set lets every type through.
constexpr uint64_t kEveryType = ~uint64_t{0};
using Placement = SessionEventStream::Placement;
using Option = SessionEventStream::Option;

// The tag travels in userData. The tests leave it 0 for events that stand for the user's own input
// and give 7 to events that a tap posts, which tells the two apart in the lists compared later.
SessionEvent mouse(uint32_t type, Point at, int64_t tag = 0) {
  SessionEvent event;
  event.type = type;
  event.location = at;
  event.userData = tag;
  event.clickState = 1;
  return event;
}

// One callback call as a tap saw it. The defaulted comparison lets a test check a whole vector of
// these at once, order included.
struct Seen {
  std::string tap;
  uint32_t type;
  int64_t tag;
  bool operator==(const Seen&) const = default;
};

class EventStreamTest : public testing::Test {
 protected:
  // Makes the test's thread the main loop's thread, so that the test can run the loop itself and
  // callbacks given that runner pass their thread check.
  void SetUp() override { MainLoop::shared().bindToCurrentThread(); }

  // Called from the tap thread and from the main loop's thread, hence the lock around the shared
  // list.
  void note(const std::string& tap, const SessionEvent& event) {
    std::lock_guard guard(lock_);
    seen_.push_back({tap, event.type, event.userData});
  }
  // Lets both runners finish before reading. The tap thread is drained first, so that work it
  // hands to the main loop is already queued when the loop runs; the other way round, such work
  // could be missed. The list is returned as a copy taken under the lock.
  std::vector<Seen> seen() {
    tapThread_.drain();
    MainLoop::shared().runUntilIdle();
    std::lock_guard guard(lock_);
    return seen_;
  }
  // Reduces the events that reached the application to type and tag. Unlike seen(), it drains no
  // runner.
  std::vector<std::pair<uint32_t, int64_t>> arrived() {
    std::vector<std::pair<uint32_t, int64_t>> list;
    for (const auto& event : stream().arrived()) list.emplace_back(event.type, event.userData);
    return list;
  }
  SessionEventStream& stream() { return desktop_.sessionEvents(); }

  SimulatedDesktop desktop_;
  SerialQueue tapThread_{"test.tap-thread"};
  std::mutex lock_;
  std::vector<Seen> seen_;
};

TEST_F(EventStreamTest, HeadTapsJudgeFirstAndWhatTheyPostAheadPassesTheRestBeforeTheJudgedEvent) {
  // The active head tap drops an untagged press and, in its place, posts a
  // tagged press and release ahead of the next event it sees.
  std::optional<uint64_t> head;
  head = stream().createTap(Placement::head, Option::active, kEveryType, tapThread_,
                            [&](uint64_t tap, uint32_t type, const SessionEvent& event) -> std::optional<SessionEvent> {
                              EXPECT_TRUE(tapThread_.runsTasksOnCurrentThread());
                              note("head", event);
                              if (type == SessionEvent::kLeftMouseDown && event.userData == 0) return std::nullopt;
                              if (type == SessionEvent::kLeftMouseUp && event.userData == 0) {
                                // Posting before the return is what puts the press ahead: the
                                // release goes on only once this callback has given it back.
                                stream().postFromTap(tap, mouse(SessionEvent::kLeftMouseDown, event.location, 7));
                              }
                              // Also hands on a tagged event, so if the posted press did come back
                              // to this tap, it would show up as an extra "head" entry.
                              return event;
                            });
  auto tail = stream().createTap(Placement::tail, Option::listenOnly, kEveryType, MainLoop::shared(),
                                 [&](uint64_t, uint32_t, const SessionEvent& event) -> std::optional<SessionEvent> {
                                   EXPECT_TRUE(MainLoop::shared().runsTasksOnCurrentThread());
                                   note("tail", event);
                                   return std::nullopt;  // ignored: listen-only
                                 });
  ASSERT_TRUE(head && tail);

  stream().post(mouse(SessionEvent::kLeftMouseDown, {100, 100}));
  stream().post(mouse(SessionEvent::kLeftMouseUp, {100, 100}));

  // The listening tap's callbacks wait on the main loop, which seen() runs, so the "tail" entries
  // are there only after this call. The untagged press is missing from them because the head tap
  // dropped it before the tail.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"head", SessionEvent::kLeftMouseDown, 0},
                                       {"head", SessionEvent::kLeftMouseUp, 0},
                                       {"tail", SessionEvent::kLeftMouseDown, 7},
                                       {"tail", SessionEvent::kLeftMouseUp, 0}}));
  // The posted press never passed the head tap again; the judged release
  // came after it.
  EXPECT_EQ(arrived(), (std::vector<std::pair<uint32_t, int64_t>>{{SessionEvent::kLeftMouseDown, 7},
                                                                   {SessionEvent::kLeftMouseUp, 0}}));
}

TEST_F(EventStreamTest, TheNewestHeadTapJudgesFirstAndMasksChooseTheTypes) {
  std::vector<std::string> order;
  auto tapNamed = [&](const std::string& name, Placement placement, uint64_t mask) {
    // The name is captured by value because the callback outlives this call, while `order` lives
    // as long as the test body. Each tap returns the event unchanged, so the next one gets to see
    // it.
    return stream().createTap(placement, Option::active, mask, MainLoop::shared(),
                              [&order, name](uint64_t, uint32_t, const SessionEvent& event) {
                                order.push_back(name);
                                return std::optional<SessionEvent>(event);
                              });
  };
  tapNamed("first head", Placement::head, kEveryType);
  // A new head tap goes in front of the earlier ones, while a new tail tap goes behind, which
  // gives the order expected below.
  tapNamed("second head", Placement::head, kEveryType);
  tapNamed("first tail", Placement::tail, kEveryType);
  // Only the bit for key presses is set, so the mouse move passes this tap by and its name must
  // not appear.
  tapNamed("keys only", Placement::tail, uint64_t{1} << SessionEvent::kKeyDown);

  stream().post(mouse(SessionEvent::kMouseMoved, {5, 5}));
  // Read without running the main loop: active taps whose runner is the posting thread's own have
  // judged the event by the time post returns.
  EXPECT_EQ(order, (std::vector<std::string>{"second head", "first head", "first tail"}));
}

TEST_F(EventStreamTest, ThePointerAndButtonFollowInputEvenWhenATapDropsItButNotWhatATapPosts) {
  auto head = stream().createTap(Placement::head, Option::active, kEveryType, tapThread_,
                                 [&](uint64_t tap, uint32_t type, const SessionEvent& event) -> std::optional<SessionEvent> {
                                   if (type == SessionEvent::kLeftMouseUp) {
                                     // A press at a far corner during the release: if posts from
                                     // taps counted as input, the button would read as down and
                                     // the pointer as {1, 1} afterwards.
                                     stream().postFromTap(tap, mouse(SessionEvent::kLeftMouseDown, {1, 1}, 7));
                                   }
                                   return std::nullopt;  // drops everything
                                 });
  ASSERT_TRUE(head);
  stream().post(mouse(SessionEvent::kLeftMouseDown, {300, 200}));
  // The tap returned nothing for this press, yet the button and pointer have changed: they follow
  // what was put in, not what came through.
  EXPECT_TRUE(stream().leftButtonDown());
  EXPECT_EQ(stream().pointerLocation(), (Point{300, 200}));
  // AppKit's pointer has its origin at the bottom left of the 900-point screen.
  EXPECT_EQ(desktop_.pointer().location(), (Point{300, 700}));

  stream().post(mouse(SessionEvent::kLeftMouseUp, {310, 200}));
  EXPECT_FALSE(stream().leftButtonDown()) << "the posted press is not the user's";
  EXPECT_EQ(stream().pointerLocation(), (Point{310, 200}));

  // An unreadable pointer gives no location at all, rather than the last one known, {310, 200}.
  desktop_.pointer().setLocationReadable(false);
  EXPECT_EQ(stream().pointerLocation(), std::nullopt);
}

TEST_F(EventStreamTest, RefusedDisabledAndRemovedTaps) {
  auto callback = [&](const std::string& name) {
    // Captures the name by value, since the maker's parameter is gone by the time a tap calls
    // back. The event is handed on unchanged, so these taps drop nothing themselves.
    return [this, name](uint64_t, uint32_t, const SessionEvent& event) {
      note(name, event);
      return std::optional<SessionEvent>(event);
    };
  };
  // Creation is refused per kind of tap.
  stream().setTapCreationRefused(Option::active, true);
  // A refused tap comes back as an empty optional, without an id. The refusal covers active taps
  // alone, which the listener created next shows.
  EXPECT_FALSE(stream().createTap(Placement::head, Option::active, kEveryType, tapThread_, callback("refused")));
  auto listener = stream().createTap(Placement::tail, Option::listenOnly, kEveryType, MainLoop::shared(),
                                     callback("tail"));
  ASSERT_TRUE(listener);
  stream().setTapCreationRefused(Option::active, false);
  auto head = stream().createTap(Placement::head, Option::active, kEveryType, tapThread_, callback("head"));
  ASSERT_TRUE(head);
  EXPECT_TRUE(stream().isTapEnabled(*head));

  // Disabled by time-out, then by user input: told on its own runner, and
  // it sees nothing until enabled again.
  stream().disableTap(*head, true);
  // Of the four moves, the first reaches only the listener, the second neither tap, the third
  // both, and the fourth only the listener. That makes one move for "head" and three for "tail" in
  // the list below.
  stream().post(mouse(SessionEvent::kMouseMoved, {1, 1}));
  // The second argument picks the reason the tap is told: true gave the time-out notice, false
  // gives the user input one.
  stream().disableTap(*listener, false);
  stream().post(mouse(SessionEvent::kMouseMoved, {2, 2}));
  EXPECT_FALSE(stream().isTapEnabled(*head));
  stream().setTapEnabled(*head, true);
  stream().setTapEnabled(*listener, true);
  stream().post(mouse(SessionEvent::kMouseMoved, {3, 3}));
  stream().invalidateTap(*head);
  stream().post(mouse(SessionEvent::kMouseMoved, {4, 4}));
  // An id whose tap was removed can still be asked about and reads as not enabled.
  EXPECT_FALSE(stream().isTapEnabled(*head));

  // The head tap's callbacks ran on its thread as the events came; the
  // listener's wait for the main loop.
  EXPECT_EQ(seen(), (std::vector<Seen>{{"head", SessionEvent::kTapDisabledByTimeout, 0},
                                       {"head", SessionEvent::kMouseMoved, 0},
                                       {"tail", SessionEvent::kMouseMoved, 0},
                                       {"tail", SessionEvent::kTapDisabledByUserInput, 0},
                                       {"tail", SessionEvent::kMouseMoved, 0},
                                       {"tail", SessionEvent::kMouseMoved, 0}}));
  // The count covers the four moves; the two notices about disabling went to the taps and are not
  // among the events that arrived.
  EXPECT_EQ(stream().arrived().size(), 4u) << "a disabled tap drops nothing";
  stream().postFromTap(*head, mouse(SessionEvent::kMouseMoved, {5, 5}));
  EXPECT_EQ(stream().arrived().size(), 4u) << "a removed tap posts nothing";
}

TEST_F(EventStreamTest, CopiesSourcesAndAppKitEventsCanFail) {
  auto press = mouse(SessionEvent::kLeftMouseDown, {300, 200});
  // Option is left out on purpose, so the conversion below is checked for a flag that must stay
  // clear as well as for two that must be set.
  press.flags = SessionEvent::kShiftFlag | SessionEvent::kCommandFlag;
  press.senderRegistryEntryID = stream().addSender(SessionEventStream::SenderKind::mouse);

  EXPECT_EQ(stream().copy(press), press);
  EXPECT_TRUE(stream().createPrivateSource());
  auto converted = stream().appKitEvent(press);
  ASSERT_TRUE(converted);
  EXPECT_EQ(converted->type, InputEvent::Type::leftMouseDown);
  // The stream measures y from the top and AppKit from the bottom of the 900-point screen: 900 -
  // 200 = 700, while x stays 300.
  EXPECT_EQ(converted->location, (Point{300, 700}));
  EXPECT_TRUE(converted->flags.shift && converted->flags.command && !converted->flags.option);
  EXPECT_EQ(converted->senderRegistryEntryID, press.senderRegistryEntryID);

  // Three separate switches, one for each kind of failure. The calls report it with an empty
  // result, so callers have to check before using what they get.
  stream().setCopiesFail(true);
  stream().setSourceCreationFails(true);
  stream().setAppKitConversionFails(true);
  EXPECT_EQ(stream().copy(press), std::nullopt);
  EXPECT_FALSE(stream().createPrivateSource());
  EXPECT_EQ(stream().appKitEvent(press), std::nullopt);
  // Conversion works again from here, so the empty result below comes from the event's type and
  // not from the switch.
  stream().setAppKitConversionFails(false);
  auto unknownType = press;
  unknownType.type = 29;  // a gesture event no application here reads
  EXPECT_EQ(stream().appKitEvent(unknownType), std::nullopt);
}

TEST_F(EventStreamTest, PostedAppKitEventsRunTheStreamStampedAndReachTheApplication) {
  std::vector<SessionEvent> judged;
  stream().createTap(Placement::head, Option::active, kEveryType, tapThread_,
                     [&](uint64_t, uint32_t, const SessionEvent& event) {
                       // Written on the tap thread without a lock; the test reads the list only
                       // after draining that thread.
                       judged.push_back(event);
                       return std::optional<SessionEvent>(event);
                     });
  // Compared as a difference, so entries already in the journal do not matter.
  auto before = desktop_.journal().entries("eventPosted").size();
  auto click = InputEvent::mouse(InputEvent::Type::leftMouseDown, {300, 700});
  click.userData = 0x435552534F52;
  desktop_.events().post(click);
  // Must come before the reads of `judged`, which would otherwise race with the callback.
  tapThread_.drain();
  ASSERT_EQ(judged.size(), 1u);
  // The click was given in AppKit's coordinates, so its y is turned over on the way in: 900 - 700
  // = 200.
  EXPECT_EQ(judged[0].location, (Point{300, 200}));
  EXPECT_EQ(judged[0].userData, 0x435552534F52);
  // The test sets no timestamp on the click itself.
  EXPECT_GT(judged[0].timestamp, 0u);
  EXPECT_EQ(desktop_.journal().entries("eventPosted").size(), before + 1);
  EXPECT_EQ(stream().arrived().size(), 1u);
}

TEST_F(EventStreamTest, SpaceAndFrontApplicationChangesReachTheirObserversOnTheRunner) {
  std::vector<std::string> heard;
  stream().addActiveSpaceObserver([&] { heard.push_back("space"); });
  // The token is kept because this observer is taken off again before the test ends.
  auto token = stream().addFrontmostApplicationObserver([&](int32_t pid) { heard.push_back(std::to_string(pid)); });
  desktop_.addApplication({600, "com.example.one", "One", TerminateBehavior::obey(), {}});
  desktop_.addApplication({601, "com.example.two", "Two", TerminateBehavior::obey(), {}});
  desktop_.setFrontmost(600);
  stream().switchSpace();
  desktop_.setFrontmost(600);  // no change, no news
  // Three changes were asked for by now, yet nothing is heard until the main loop runs.
  EXPECT_TRUE(heard.empty()) << "observers run on the desktop's runner";
  MainLoop::shared().runUntilIdle();
  // Removed before the change to 601, so that pid must not be heard although the loop runs once
  // more.
  stream().removeObserver(token);
  desktop_.setFrontmost(601);
  MainLoop::shared().runUntilIdle();
  // One entry per real change, in the order the changes were made: the second call with 600 added
  // nothing.
  EXPECT_EQ(heard, (std::vector<std::string>{"600", "space"}));
}

// A runner whose post holds the poster until let go.
class GatedRunner final : public TaskRunner {
 public:
  // The task is thrown away, so a tap's callback given to this runner never runs. The wait lets go
  // of the lock while it sleeps, which lets other threads call inPost() and open() in the
  // meantime.
  void post(std::function<void()>) override {
    std::unique_lock guard(lock_);
    // Two flags, because they end differently: `entered_` stays true for good, so a late
    // waitUntilEntered() still returns, while `inPost_` is cleared when the poster leaves.
    inPost_ = entered_ = true;
    changed_.notify_all();
    changed_.wait(guard, [&] { return open_; });
    inPost_ = false;
  }
  // Claims no thread as its own, so a caller that asks is sent through post().
  bool runsTasksOnCurrentThread() const override { return false; }
  void waitUntilEntered() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return entered_; });
  }
  bool inPost() {
    std::lock_guard guard(lock_);
    return inPost_;
  }
  void open() {
    std::lock_guard guard(lock_);
    // Never closed again: a post that comes later passes straight through.
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool inPost_ = false;
  bool entered_ = false;
  bool open_ = false;
};

// Whether thread `tid` of this process sleeps waiting for a lock (the kernel
// names the futex wait it sleeps in).
bool waitsOnALock(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The line reads "pid (name) state ...", and the name may itself hold spaces and brackets.
  // Searching from the end finds the bracket that closes it: in "41 (a) b) S 1" the last ") "
  // stands right before the S.
  const auto state = stat.rfind(") ");
  // 'S' is an interruptible sleep. If the thread has ended, the file gives no text, no bracket is
  // found and the answer is false.
  if (state == std::string::npos || state + 2 >= stat.size() || stat[state + 2] != 'S') return false;
  std::ifstream wchanFile(task + "/wchan");
  std::string wchan;
  wchanFile >> wchan;
  // Matches the start only, since the rest of the kernel function's name can differ. An unreadable
  // file leaves the text empty and so gives false. Waiting on a condition variable also sleeps in
  // a futex and would count too.
  return wchan.starts_with("futex");
}

// The tap's owner frees its runner once the tap is removed (a tap thread
// ending), while another thread may be posting through the stream.
TEST_F(EventStreamTest, ARemovedTapsRunnerIsNoLongerInUseOnceTheRemovalReturns) {
  // Stands before the two threads that use it and is still there when both have been joined.
  GatedRunner runner;
  auto tap = stream().createTap(Placement::head, Option::active, kEveryType, runner,
                                [](uint64_t, uint32_t, const SessionEvent& event) { return event; });
  ASSERT_TRUE(tap);
  std::thread poster([&] { stream().post(mouse(SessionEvent::kMouseMoved, {1, 1})); });
  // Removal must start while the poster is inside the runner; begun earlier, it could finish
  // before the runner was ever used and the test would show nothing.
  runner.waitUntilEntered();
  std::atomic<bool> inUseAfterRemoval{false};
  std::atomic<bool> removed{false};
  std::atomic<pid_t> ownerThread{0};
  std::thread owner([&] {
    // Published before the removal starts, because that call may block. Until then the 0 tells the
    // loop below that there is no thread to look at yet.
    ownerThread = ::gettid();
    stream().invalidateTap(*tap);
    // Read right after the removal returns: true here means that the runner was still in use when
    // its owner was free to destroy it.
    inUseAfterRemoval = runner.inPost();
    // Set last, so that the loop below can end on it only when the result is already stored.
    removed = true;
  });
  // The removal either returned (and must not have) or waits on the lock
  // the poster holds: only then is the runner let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline keeps the test from hanging where the kernel does not name the wait: after ten
  // seconds it goes on and opens the gate anyway.
  while (!removed && !(ownerThread != 0 && waitsOnALock(ownerThread)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // Has to come before the joins. The poster cannot leave the runner until the gate opens, and the
  // owner may be waiting for the poster, so joining first would hang.
  runner.open();
  owner.join();
  poster.join();
  EXPECT_FALSE(inUseAfterRemoval);
  // Both threads have ended, so the list is no longer changing.
  EXPECT_EQ(arrived().size(), 1u) << "a removed tap's event goes on";
}

TEST(EventStreamHandle, AHandleReachesTheStreamOnlyWhileItExists) {
  // This test has no fixture, so it binds the main loop itself before a desktop is made.
  MainLoop::shared().bindToCurrentThread();
  // Declared outside the block so that it outlives the desktop, and with it the stream.
  std::shared_ptr<SessionEventStream::Handle> handle;
  {
    SimulatedDesktop desktop;
    handle = desktop.sessionEvents().handle();
    int uses = 0;
    // The result says whether the stream was reached. `uses` is checked as well, because it shows
    // that the function ran exactly once and before with() returned.
    EXPECT_TRUE(handle->with([&](SessionEventStream& stream) {
      ++uses;
      EXPECT_EQ(&stream, &desktop.sessionEvents());
    }));
    EXPECT_EQ(uses, 1);
  }
  // A stream that is gone must give false without calling the function; if the function were
  // called, it would fail the test by itself.
  EXPECT_FALSE(handle->with([](SessionEventStream&) { ADD_FAILURE() << "reached a stream that is gone"; }));
}

}  // namespace
}  // namespace rz::platform
