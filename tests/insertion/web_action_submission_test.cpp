// Sending a web composer's message: the state machine over plain operations,
// the Command-Return rule, and sends against a browser on the simulated
// desktop (press, guarded click, watching the field, the re-checks, the
// failure words and cancellation), each with the log lines it leaves.

#include "insertion/WebActionSubmission.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "foundation/captured_diagnostics.h"
#include "platform/coro.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"
#include "reporting/SendTraces.h"
#include "support/browser_page.h"
#include "support/test_world.h"

namespace rz {
namespace {

namespace ax = platform::ax;
using namespace std::chrono_literals;
using platform::Point;
using platform::Rect;
using R = WebActionSubmissionResult;
using Send = DestinationSendPresentation;
using test::BrowserComposer;
using test::BrowserPage;

// ---------------------------------------------------------------------------
// The state machine over scripted operations

// Operations that answer from scripted lists (the last entry repeats) and
// count what the run asked for.
struct ScriptedEnvironment {
  // The run asks about ownership when a pass starts and again at the re-check just before the
  // dispatch, so one pass can use two entries: {true, false} gets through the start and fails the
  // re-check.
  std::vector<bool> ownership{true};
  // Read at the start of a pass and again at the re-check, like ownership. {true, false, true,
  // true} is therefore two passes: the first stops at its re-check, the second goes through.
  std::vector<bool> enabled{true};
  // Asked once in each pass that finds the button enabled; a disabled pass takes no entry from
  // this list.
  std::vector<WebActionPressSupport> support{WebActionPressSupport::supported()};
  bool pressAcknowledged = true;
  bool clickPosted = true;
  // An empty optional means nothing has been seen yet and the watch goes on; a result ends the
  // watch and becomes the answer of the run.
  std::vector<std::optional<R>> outcomes{R::observedCleared};
  std::optional<bool> commandReturn;  // present: the policy chose it
  int cancelAtCall = -1;              // `cancelled()` answers true from this call on (0-based)

  // How often each operation was asked for, by name. Looking up a name that was not asked for
  // inserts it with 0, so a table can expect {"click", 0} without special handling.
  std::map<std::string, int> calls;
  // Each support answer with the attempt number the run passed along with it, in the order they
  // were reported.
  std::vector<std::pair<WebActionPressSupport, int>> supportReads;

  // Counts the call and gives the answer that belongs to it. With {a, b} the calls return a, b, b,
  // b and so on. The list must hold at least one entry, because size() - 1 of an empty list wraps
  // around to a huge index.
  template <typename T>
  T next(const std::vector<T>& list, const std::string& name) {
    // The count before this call is the index, so the first call reads entry 0.
    const int index = calls[name]++;
    return list[std::min<std::size_t>(index, list.size() - 1)];
  }

  // Builds the operations the state machine runs on. The lambdas keep a pointer to this object, so
  // the script has to stay in place until the run has ended; runToEnd holds it by reference for
  // that long.
  WebActionSubmission::Environment environment() {
    WebActionSubmission::Environment e{
        .ownershipMatches = [this] { return next(ownership, "ownership"); },
        .buttonEnabled = [this] { return next(enabled, "enabled"); },
        .pressSupport = [this] { return next(support, "support"); },
        .press = [this] { return ++calls["press"], pressAcknowledged; },
        .clickUnsupported = [this] { return ++calls["click"], clickPosted; },
        .observedOutcome = [this] { return next(outcomes, "observe"); },
        .pause = [this]() -> platform::Task<void> {
          // The pause finishes at once, so these runs need no clock and the twenty-pass cases take
          // no time. Tests read the number of pauses instead of a duration.
          ++calls["pause"];
          co_return;
        },
        .cancelled =
            [this] {
              // Numbered from 0 before counting. From cancelAtCall on, later calls also answer
              // true, as a real cancellation does not go away again.
              const int call = calls["cancelled"]++;
              return cancelAtCall >= 0 && call >= cancelAtCall;
            },
        .observeSupportRead = [this](WebActionPressSupport s, int attempt) { supportReads.emplace_back(s, attempt); },
        .commandReturn = {},
    };
    // Set only when the script decides on it. While this member stays empty the run takes the path
    // over press support; once it is set the tables expect no support read and no press.
    if (commandReturn) e.commandReturn = [this] { return ++calls["commandReturn"], *commandReturn; };
    return e;
  }
};

// Runs the state machine to its end on the calling thread and returns its answer. It works without
// virtual time because the scripted pause returns immediately, so the main loop is idle only when
// the run is over.
R runToEnd(ScriptedEnvironment& script) {
  platform::MainLoop::shared().bindToCurrentThread();
  std::optional<R> result;
  // The coroutine reaches its captures through this closure, so the closure must outlive it. It is
  // a named local for that reason, and runUntilIdle below finishes the task before it goes out of
  // scope.
  auto body = [&]() -> platform::Task<void> { result = co_await WebActionSubmission::run(script.environment()); };
  platform::spawnOnMain(body());
  platform::MainLoop::shared().runUntilIdle();
  EXPECT_TRUE(result);
  // No case in the tables expects pressFailed, so a run that did not answer also fails the
  // comparison in the caller.
  return result.value_or(R::pressFailed);
}

// Each row scripts the answers and names the result together with the calls that matter. Together
// the rows fix the order of a pass: cancellation, ownership, enabled, support, the re-check, then
// one dispatch and the watch. They also fix both limits at twenty.
TEST(WebActionSubmissionRun, PassesChecksAndWhatEachAnswerLeadsTo) {
  using S = WebActionPressSupport;
  struct Case {
    const char* name;
    // Changes the default script, which describes a send that works: owned, enabled, press
    // supported and acknowledged, and seen cleared at the first check.
    std::function<void(ScriptedEnvironment&)> script;
    R expected;
    std::map<std::string, int> calls;  // only the counts named here are checked
  };
  // Some counts show where a run stopped. A pause follows the last failed pass too, so twenty
  // disabled passes make twenty pauses, while a button enabled on pass twenty has nineteen before
  // it. A cancellation at call 0 comes before ownership is asked; at call 1 it falls in the
  // re-check and is reported as ownershipChanged.
  const Case cases[] = {
      {"pressed and seen cleared at the first check", [](auto&) {}, R::observedCleared,
       {{"press", 1}, {"click", 0}, {"pause", 0}, {"observe", 1}}},
      {"seen on the third check", [](auto& s) { s.outcomes = {std::nullopt, std::nullopt, R::observedDismissed}; },
       R::observedDismissed, {{"press", 1}, {"observe", 3}, {"pause", 2}}},
      {"never seen: twenty checks, twenty pauses", [](auto& s) { s.outcomes = {std::nullopt}; },
       R::dispatchedUnconfirmed, {{"press", 1}, {"observe", 20}, {"pause", 20}}},
      {"an unacknowledged press is not watched", [](auto& s) { s.pressAcknowledged = false; },
       R::dispatchedUnconfirmed, {{"press", 1}, {"observe", 0}, {"pause", 0}}},
      {"no press offered: the guarded click", [](auto& s) { s.support = {S::unsupported()}; }, R::observedCleared,
       {{"press", 0}, {"click", 1}, {"observe", 1}}},
      {"the click refused", [](auto& s) { s.support = {S::unsupported()}, s.clickPosted = false; }, R::unsupported,
       {{"click", 1}, {"observe", 0}}},
      {"disabled for every pass", [](auto& s) { s.enabled = {false}; }, R::disabled,
       {{"pause", 20}, {"enabled", 20}, {"support", 0}, {"press", 0}}},
      {"enabled on the last pass", [](auto& s) { s.enabled = std::vector<bool>(19, false), s.enabled.push_back(true); },
       R::observedCleared, {{"pause", 19}, {"press", 1}}},
      {"disabled again at the re-check", [](auto& s) { s.enabled = {true, false, true, true}; }, R::observedCleared,
       {{"support", 2}, {"pause", 1}, {"press", 1}}},
      {"names unreadable once", [](auto& s) { s.support = {S::readFailed(-25204), S::supported()}; },
       R::observedCleared, {{"support", 2}, {"pause", 1}, {"press", 1}}},
      {"names unreadable twice", [](auto& s) { s.support = {S::readFailed(-25204)}; }, R::supportReadFailed,
       {{"support", 2}, {"pause", 1}, {"press", 0}, {"click", 0}}},
      {"malformed, then unreadable", [](auto& s) { s.support = {S::malformed(), S::readFailed(-25202)}; },
       R::supportReadFailed, {{"support", 2}, {"press", 0}}},
      {"the one retry stays spent after a good read",
       [](auto& s) {
         // Pass one reads malformed and spends the retry. Pass two reads supported, but its
         // re-check takes the third enabled entry, false, and pauses. Pass three reads unreadable
         // and fails at once. That makes three reads and two pauses; a retry renewed by the good
         // read would have allowed a fourth read.
         s.support = {S::malformed(), S::supported(), S::readFailed(-25204)};
         s.enabled = {true, true, false, true};
       },
       R::supportReadFailed, {{"support", 3}, {"pause", 2}, {"press", 0}}},
      {"ownership lost at the start", [](auto& s) { s.ownership = {false}; }, R::ownershipChanged,
       {{"enabled", 0}, {"support", 0}}},
      {"ownership lost at the re-check", [](auto& s) { s.ownership = {true, false}; }, R::ownershipChanged,
       {{"support", 1}, {"press", 0}, {"click", 0}}},
      {"cancelled at the start", [](auto& s) { s.cancelAtCall = 0; }, R::cancelled, {{"ownership", 0}}},
      {"cancelled at the re-check", [](auto& s) { s.cancelAtCall = 1; }, R::ownershipChanged,
       {{"support", 1}, {"press", 0}}},
      {"cancelled while watching", [](auto& s) { s.cancelAtCall = 3, s.outcomes = {std::nullopt}; },
       R::dispatchedUnconfirmed, {{"press", 1}, {"observe", 1}}},
      {"Command-Return posted", [](auto& s) { s.commandReturn = true; }, R::shortcutDispatched,
       {{"commandReturn", 1}, {"support", 0}, {"press", 0}, {"observe", 0}}},
      {"Command-Return not posted", [](auto& s) { s.commandReturn = false; }, R::unavailable,
       {{"commandReturn", 1}, {"press", 0}}},
      {"Command-Return waits for the button", [](auto& s) { s.commandReturn = true, s.enabled = {true, false, true}; },
       R::shortcutDispatched, {{"commandReturn", 1}, {"pause", 1}}},
      {"Command-Return after a cancellation", [](auto& s) { s.commandReturn = true, s.cancelAtCall = 1; },
       R::ownershipChanged, {{"commandReturn", 0}}},
  };
  for (const auto& c : cases) {
    // A new script for each row, since the call counters carry on for as long as the object lives.
    ScriptedEnvironment script;
    c.script(script);
    EXPECT_EQ(runToEnd(script), c.expected) << c.name;
    for (const auto& [name, count] : c.calls) EXPECT_EQ(script.calls[name], count) << c.name << ": " << name;
    // Checked for every row, whatever it names itself: press and click together may happen at most
    // once, because a second one could send the message twice.
    EXPECT_LE(script.calls["press"] + script.calls["click"], 1) << c.name << ": the button is sent at most once";
  }
}

// The attempt number belongs to the whole run and not to a pass. The failed read is attempt 1, and
// the read in the next pass is attempt 2, although it is the first read of that pass.
TEST(WebActionSubmissionRun, SupportReadsAreCountedAcrossPasses) {
  ScriptedEnvironment script;
  script.support = {WebActionPressSupport::readFailed(-25204), WebActionPressSupport::unsupported()};
  runToEnd(script);
  const std::vector<std::pair<WebActionPressSupport, int>> expected{
      {WebActionPressSupport::readFailed(-25204), 1}, {WebActionPressSupport::unsupported(), 2}};
  // Compared as a whole, so an extra report, a missing one or a changed order fails as well.
  EXPECT_EQ(script.supportReads, expected);
}

// The words end up in the log lines, so changing one changes what readers of the log look for.
// dispatchedUnconfirmed counts as dispatched because something was sent even though no effect was
// seen; pressFailed does not count.
TEST(WebActionSubmissionResult, WordsAndWhatCountsAsDispatched) {
  const std::vector<std::tuple<R, const char*, bool>> table{
      {R::observedCleared, "observed_cleared", true},
      {R::observedDismissed, "observed_dismissed", true},
      {R::dispatchedUnconfirmed, "dispatched_unconfirmed", true},
      {R::shortcutDispatched, "shortcut_dispatched", true},
      {R::unavailable, "unavailable", false},
      {R::cancelled, "cancelled", false},
      {R::ownershipChanged, "ownership_changed", false},
      {R::disabled, "disabled", false},
      {R::unsupported, "unsupported", false},
      {R::supportReadFailed, "support_read_failed", false},
      {R::pressFailed, "press_failed", false},
  };
  for (const auto& [result, word, dispatched] : table) {
    EXPECT_STREQ(rawText(result), word);
    EXPECT_EQ(isDispatched(result), dispatched) << word;
  }
}

// ---------------------------------------------------------------------------
// The Command-Return rule

TEST(WebComposerKeyboardPolicy, ChromeReplyComposersOnTheNetworksSecurePages) {
  // The bundle identifier is compared exactly, capitals included, as the row with a small "c"
  // shows. Scheme and host of the address are compared without regard to case.
  const std::optional<std::string> chrome("com.google.Chrome");
  struct Case {
    const char* name;
    std::optional<std::string> browser;
    std::optional<std::string> address;
    Send presentation;
    Send button;
    bool expected;
  };
  // Every condition has to hold: this browser, https, one of four exact hosts, a reply composer
  // and a button that says reply or post. The true rows vary one part within its limits, and the
  // false rows each break one. The host must match as a whole, so neither a subdomain nor a longer
  // name that begins with x.com passes.
  const Case cases[] = {
      {"x.com", chrome, "https://x.com/home", Send::reply, Send::post, true},
      {"www.x.com", chrome, "https://www.x.com/a/status/1", Send::reply, Send::reply, true},
      {"twitter.com", chrome, "https://twitter.com/", Send::reply, Send::post, true},
      {"www.twitter.com", chrome, "https://www.twitter.com/home?x=1#f", Send::reply, Send::reply, true},
      {"scheme and host in capitals", chrome, "HTTPS://X.Com/home", Send::reply, Send::post, true},
      {"plain http", chrome, "http://x.com/home", Send::reply, Send::post, false},
      {"another scheme", chrome, "ftp://x.com/", Send::reply, Send::post, false},
      {"a subdomain", chrome, "https://mobile.x.com/home", Send::reply, Send::post, false},
      {"a look-alike host", chrome, "https://x.com.example.net/", Send::reply, Send::post, false},
      {"another site", chrome, "https://example.com/", Send::reply, Send::post, false},
      {"no address", chrome, std::nullopt, Send::reply, Send::post, false},
      {"no scheme", chrome, "x.com/home", Send::reply, Send::post, false},
      {"no host", chrome, "https:///home", Send::reply, Send::post, false},
      {"not an address", chrome, "https://x.com:99999999/ bad", Send::reply, Send::post, false},
      {"another browser", std::string("com.apple.Safari"), "https://x.com/home", Send::reply, Send::post, false},
      {"Chrome spelt otherwise", std::string("com.google.chrome"), "https://x.com/home", Send::reply, Send::post,
       false},
      {"no browser", std::nullopt, "https://x.com/home", Send::reply, Send::post, false},
      {"a post composer", chrome, "https://x.com/home", Send::post, Send::post, false},
      {"a reply through a comment button", chrome, "https://x.com/home", Send::reply, Send::comment, false},
      {"a comment composer", chrome, "https://x.com/home", Send::comment, Send::comment, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebComposerKeyboardPolicy::usesCommandReturn(c.browser, c.address, c.presentation, c.button), c.expected)
        << c.name;
  }
}

// ---------------------------------------------------------------------------
// Sends against the browser

// One browser page with a composer ready to send, another application to
// take the front, virtual time and the test's own log.
class SendWorld {
 public:
  // Process number of the application that takes the front away from the browser.
  static constexpr int32_t kOther = 777;
  // A second window of the same browser process. Moving an element there changes its window but
  // not its process, which separates the window checks from the application check.
  static constexpr uint32_t kSecondWindow = 43;

  // The default address is outside the hosts of the Command-Return rule, so a test that does not
  // choose an address goes through the button.
  explicit SendWorld(std::optional<std::string> address = std::string("https://example.com/compose"),
                     std::string browser = "com.google.Chrome")
      : page(desktop, std::move(address), std::move(browser)) {
    // The other application exists from the start but stays behind; a test brings it forward with
    // setFrontmost(kOther). Its window lies at x = 1300, away from the send button.
    desktop.addApplication({.pid = kOther, .bundleIdentifier = "com.example.other", .localizedName = "Other"});
    desktop.addWindow({.number = 9, .ownerPid = kOther, .frame = {{1300, 0}, {100, 100}}, .title = "Other"});
    desktop.addWindow(
        {.number = kSecondWindow, .ownerPid = BrowserPage::kPid, .frame = {{0, 820}, {200, 60}}, .title = "Second"});
    // Puts the pointer at a known place away from the button, so a test can tell whether it was
    // brought back.
    desktop.pointer().warp(kPointerBefore);
  }
  // Runs work that is still queued while the members it may refer to exist. The body of a
  // destructor runs before any member is destroyed.
  ~SendWorld() { time.drain(); }

  static constexpr Point kPointerBefore{50, 60};  // Quartz
  // The middle of the send button in the same top-left coordinates: a frame at (600, 300) of 80 by
  // 32 points gives 600 + 40 and 300 + 16.
  static constexpr Point kButtonCentre{640, 316};

  // Built anew on each call from the objects of this world. The trace pointer is read at that
  // moment, so a test that wants send traces has to set `traces` before it calls send.
  WebSendDesktop facilities() {
    return {InsertionDesktop{{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), time.clock(), time.mainThread()},
                             desktop.events(),
                             time.scheduler(),
                             time.mainThread(),
                             nullptr,
                             traces.get()},
            desktop.pointer()};
  }

  // Puts the page in a state where the composer can be sent and hands the same element handles
  // back, so that a test can do both in one expression.
  BrowserComposer ready(BrowserComposer composer) {
    page.readyToSend(composer);
    return composer;
  }

  // Takes the picture of the composer that the send later compares the page with. Tests call it
  // before their fixture changes anything; a change made earlier would be part of the picture and
  // not be noticed as a change.
  CapturedWebAction capture(const BrowserComposer& composer) {
    WebComposerAccessibility discovery(facilities().insertion.ax, WebComposerAccessibility::kSendBudget);
    auto captured = discovery.capture(composer.editor);
    EXPECT_TRUE(captured);
    // A failed capture is already reported above. The empty value lets the test run on to its own
    // checks instead of reading an empty optional.
    return captured.value_or(CapturedWebAction{});
  }

  // Sends (starting the desktop's timeline with it) and lets virtual time
  // run until the send has answered.
  R send(const CapturedWebAction& captured, std::optional<ax::Element> resolved = std::nullopt) {
    // Actions of the setup would otherwise be counted too, such as the pointer being placed. After
    // this, presses(), posted() and warps() speak of this send alone.
    desktop.journal().clear();
    // The times given to at() count from here, so 100ms means 100ms after the send began, however
    // long the setup was.
    desktop.timeline().start();
    const auto started = time.clock().uptime();
    std::optional<R> result;
    // Without a separate element the captured editor is used. The coroutine works through this
    // closure and through the locals it refers to, so all of them must live until it ends.
    auto body = [&, editor = resolved.value_or(captured.editor)]() -> platform::Task<void> {
      result = co_await WebActionSubmission::submit(facilities(), captured, editor, "attempt-7", cancellation.token());
      // Taken inside the coroutine at the moment of the answer. Measured after the loop below, it
      // would be rounded up to a step of 100ms, and 225ms would read as 300ms.
      took = time.clock().uptime() - started;
    };
    platform::spawnOnMain(body());
    time.drain();
    // At most 40 steps of 100ms, which is 4 seconds of virtual time. The longest waits expected
    // here last 1500ms, so a send that is still silent afterwards is stuck.
    for (int step = 0; step < 40 && !result; ++step) time.scheduler().advance(100ms, [&] { time.drain(); });
    EXPECT_TRUE(result);
    if (!result) {
      // Let a stuck send end before `body`, which it refers to, goes away.
      cancellation.cancel();
      // The cancelled send needs time to pass before it can return; only then may the locals it
      // refers to be destroyed.
      time.scheduler().advance(5s, [&] { time.drain(); });
    }
    return result.value_or(R::pressFailed);
  }

  // Gives the lines of one stage, such as "press" or "outcome". An empty list is how the tests
  // show that a stage was not reached.
  std::vector<DiagnosticEvent> lines(const std::string& stage) {
    return diagnostics.events("[WebAction] stage=" + stage);
  }
  // The result words of one stage's lines, in order.
  std::vector<std::string> words(const std::string& stage) {
    std::vector<std::string> found;
    // at() throws when a line has no result word, so a line without one fails the test instead of
    // being skipped.
    for (const auto& line : lines(stage)) found.push_back(line.metadata.at("webActionResult"));
    return found;
  }
  // Counts the attempts found in the journal, whether or not they succeeded: a press answered with
  // an error still counts as one.
  int presses() {
    int count = 0;
    // The comparison yields 0 or 1, so other accessibility actions add nothing.
    for (const auto& action : desktop.journal().entries("accessibilityAction")) count += action.field("action") == "AXPress";
    return count;
  }
  // Keyboard and mouse events that were posted. A press through accessibility is not among them,
  // so an empty list together with one press means the button was used without synthetic input.
  std::vector<platform::SideEffect> posted() { return desktop.journal().entries("eventPosted"); }
  // The places the pointer was moved to, in order. A click that went through or was stopped after
  // the move leaves two: the button and the old place.
  std::vector<Point> warps() {
    std::vector<Point> found;
    for (const auto& warp : desktop.journal().entries("pointerWarped")) {
      found.push_back({std::stod(warp.field("x")), std::stod(warp.field("y"))});
    }
    return found;
  }
  // Where the pointer is, in Quartz points, however the helper may read it.
  Point pointerQuartz() {
    const auto location = desktop.pointer().location();
    // location() counts y from the bottom of the screen, so it is turned around at the top edge of
    // the first screen. With a height of 900, a pointer at y = 840 gives 60, the value of
    // kPointerBefore.
    return {location.x, desktop.screens().screens().front().frame.maxY() - location.y};
  }
  // Empty both when the element cannot be described and when it has no value, so comparing with a
  // text fails in either case.
  std::optional<std::string> valueOf(const ax::Element& element) {
    auto description = desktop.accessibility().describe(element);
    return description ? description->value : std::nullopt;
  }
  void change(const ax::Element& element, const std::function<void(ax::ElementDescription&)>& edit) {
    desktop.updateElement(element, edit);
  }
  // Plans a change for a moment during the next send. The action gets this world by reference when
  // it runs, so things it captures by reference must still exist while send() is running.
  void at(platform::Duration when, std::function<void(SendWorld&)> action) {
    desktop.timeline().add({when, [this, action](platform::SimulatedDesktop&) { action(*this); }});
  }
  // An element of the page lying over the send button.
  ax::Element coverButton() {
    // It has the frame of the button but hangs directly under the web area. A hit test at the
    // button's centre then finds an element that is neither the button nor inside it.
    return page.add(page.webArea, {.role = "AXImage", .frame = BrowserPage::kSendButtonFrame});
  }
  // A group of the browser's second window.
  ax::Element groupInSecondWindow() {
    // Serves as the new parent of an editor or button that moves. Tests change parent and window
    // number together, so both ways of finding the window lead to the second one.
    return desktop.addElement({.pid = BrowserPage::kPid, .role = "AXGroup", .frame = Rect{{10, 830}, {100, 20}},
                               .windowNumber = kSecondWindow});
  }

  // Members are made in this order and destroyed in reverse. The page needs the desktop, the
  // desktop belongs to `time`, and the capture of log lines comes first so that it covers
  // everything after it.
  test::CapturedDiagnostics diagnostics;
  test::TestWorld time;
  // A shorter name for the desktop that `time` owns, not a second one.
  platform::SimulatedDesktop& desktop = time.desktop();
  BrowserPage page;
  platform::CancellationSource cancellation;
  // Minus one means that no send has answered yet, which differs from an answer at once, 0ms.
  platform::Duration took{-1};
  std::shared_ptr<SendTraces> traces;  // none: no send traces
};

std::string metadata(const DiagnosticEvent& line, const std::string& key) {
  auto it = line.metadata.find(key);
  return it == line.metadata.end() ? "<none>" : it->second;
}

// After an acknowledged press the field is checked at once and then every 75ms, twenty times at
// most, which makes 1500ms. An observation line is written when the finding changes and not for
// every check, so the expected list is shorter than the number of checks.
TEST(WebActionSubmissionSend, PressThenWatchTheField) {
  struct Case {
    const char* name;
    // Runs after the capture and before the send. A null one leaves the page as it is, where
    // pressing the button empties the editor.
    std::function<void(SendWorld&, const BrowserComposer&)> fixture;
    R expected;
    // The words of the observation lines in order, with repeated findings appearing once.
    std::vector<std::string> observations;
    platform::Duration took;
  };
  // An editor that held only white space was blank before the press, so finding it blank
  // afterwards proves nothing. That row stays at missing_inserted_value for the whole 1500ms
  // although the press did clear the field.
  const Case cases[] = {
      {"the page empties the editor", nullptr, R::observedCleared, {"blank_editor"}, 0ms},
      {"the editor keeps its text",
       [](SendWorld& w, const BrowserComposer& c) { w.change(c.button, [](auto& d) { d.behaviour.sendClears.reset(); }); },
       R::dispatchedUnconfirmed, {"content_remains"}, 1500ms},
      {"the editor held only white space before sending",
       [](SendWorld& w, const BrowserComposer& c) { w.change(c.editor, [](auto& d) { d.value = " \n\u3000"; }); },
       R::dispatchedUnconfirmed, {"missing_inserted_value"}, 1500ms},
      {"another application in front for a while",
       [](SendWorld& w, const BrowserComposer& c) {
         // The button no longer clears the editor, so the blank value can come only from the
         // change planned at 200ms.
         w.change(c.button, [](auto& d) { d.behaviour.sendClears.reset(); });
         // The checks come at 0, 75, 150 and 225ms. The first two see the text, the one at 150ms
         // falls in the time the other application is in front, and the one at 225ms sees the
         // emptied editor. The finding at 150ms does not end the watch.
         w.at(100ms, [](SendWorld& w) { w.desktop.setFrontmost(SendWorld::kOther); });
         w.at(200ms, [c](SendWorld& w) {
           w.desktop.setFrontmost(BrowserPage::kPid);
           w.change(c.editor, [](auto& d) { d.value = ""; });
         });
       },
       R::observedCleared, {"content_remains", "foreground_changed", "blank_editor"}, 225ms},
      {"the value turns unreadable",
       [](SendWorld& w, const BrowserComposer& c) {
         // The checks at 0 and 75ms still read the text; from 150ms on they fail. A failed read is
         // not taken for an emptied field, so the watch runs to its end.
         w.change(c.button, [](auto& d) { d.behaviour.sendClears.reset(); });
         w.at(100ms, [c](SendWorld& w) { w.change(c.editor, [](auto& d) { d.errors["AXValue"] = ax::kCannotComplete; }); });
       },
       R::dispatchedUnconfirmed, {"content_remains", "value_read_failed"}, 1500ms},
  };
  for (const auto& c : cases) {
    SendWorld w;
    const auto composer = w.ready(w.page.postComposer());
    const auto captured = w.capture(composer);
    if (c.fixture) c.fixture(w, composer);
    EXPECT_EQ(w.send(captured), c.expected) << c.name;
    // Exact, because time is virtual: an answer at the first check takes 0ms, a full watch 20
    // times 75ms.
    EXPECT_EQ(w.took, c.took) << c.name;
    EXPECT_EQ(w.presses(), 1) << c.name;
    // The press goes through accessibility, so no mouse or key event may appear beside it.
    EXPECT_TRUE(w.posted().empty()) << c.name;
    EXPECT_EQ(w.words("observation"), c.observations) << c.name;

    const auto support = w.lines("support_read");
    // ASSERT and not EXPECT, because the lines below index the first entry and must not run on an
    // empty list.
    ASSERT_EQ(support.size(), 1u) << c.name;
    EXPECT_EQ(metadata(support[0], "webActionResult"), "supported") << c.name;
    EXPECT_EQ(metadata(support[0], "webActionReadAttempt"), "1") << c.name;
    EXPECT_EQ(metadata(support[0], "webActionAXError"), "0") << c.name;
    const auto press = w.lines("press");
    ASSERT_EQ(press.size(), 1u) << c.name;
    EXPECT_EQ(metadata(press[0], "webActionResult"), "acknowledged") << c.name;
    EXPECT_EQ(metadata(press[0], "webActionDispatched"), "true") << c.name;
    EXPECT_EQ(metadata(press[0], "webActionPresentation"), "post") << c.name;
    const auto outcome = w.lines("outcome");
    ASSERT_EQ(outcome.size(), 1u) << c.name;
    EXPECT_EQ(metadata(outcome[0], "webActionResult"), rawText(c.expected)) << c.name;
    EXPECT_EQ(metadata(outcome[0], "webActionDispatched"), "true") << c.name;
    // The reads before it report an error code, 0 for success; the closing line has no such key at
    // all.
    EXPECT_EQ(metadata(outcome[0], "webActionAXError"), "<none>") << c.name;
    EXPECT_TRUE(w.lines("ownership").empty()) << c.name;
  }
}

// Covers both sources of the code on an observation line: the read made by that check, and the
// read of the old value made before the press.
TEST(WebActionSubmissionSend, ObservationLinesCarryTheReadsErrorCode) {
  SendWorld w;
  const auto composer = w.ready(w.page.postComposer());
  const auto captured = w.capture(composer);
  w.change(composer.button, [](auto& d) { d.behaviour.sendClears.reset(); });
  // Takes effect for the check at 150ms. The checks before it share one line with code 0, so
  // exactly two lines result.
  w.at(100ms, [&](SendWorld& w) { w.change(composer.editor, [](auto& d) { d.errors["AXValue"] = ax::kInvalidUIElement; }); });
  w.send(captured);
  const auto observations = w.lines("observation");
  ASSERT_EQ(observations.size(), 2u);
  EXPECT_EQ(metadata(observations[0], "webActionAXError"), "0");
  EXPECT_EQ(metadata(observations[1], "webActionAXError"), std::to_string(ax::kInvalidUIElement));

  // A value that was unreadable before sending is the one reported.
  SendWorld blank;
  const auto second = blank.ready(blank.page.postComposer());
  const auto secondCapture = blank.capture(second);
  // Set after the capture, so the send itself meets the unreadable value when it looks at the
  // field before pressing.
  blank.change(second.editor, [](auto& d) { d.errors["AXValue"] = ax::kCannotComplete; });
  // The check at 0ms still fails, the one at 75ms reads well. Even so the result stays
  // unconfirmed, because without the old value there is nothing to compare an empty field with.
  blank.at(10ms, [&](SendWorld& w) { w.change(second.editor, [](auto& d) { d.errors.erase("AXValue"); }); });
  EXPECT_EQ(blank.send(secondCapture), R::dispatchedUnconfirmed);
  const auto missing = blank.lines("observation");
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(metadata(missing[0], "webActionResult"), "value_read_failed");
  EXPECT_EQ(metadata(missing[1], "webActionResult"), "missing_inserted_value");
  // The read of this check succeeded, so its own code would be 0. The line keeps the earlier error
  // because that is the reason the old value is missing.
  EXPECT_EQ(metadata(missing[1], "webActionAXError"), std::to_string(ax::kCannotComplete));
}

// Runs once with a trace open for the attempt and once without. The lines take the trace's
// identifier in the first case and leave the key out in the second.
TEST(WebActionSubmissionSend, LinesNameTheSendTraceOpenForTheAttempt) {
  for (const bool open : {true, false}) {
    SendWorld w;
    // Installed before the submit line is recorded, since that line is what opens the trace, and
    // before the send, which picks up the pointer.
    w.traces = SendTraces::install(Diagnostics::shared(), w.time.scheduler(), w.time.mainThread());
    // The id must equal the attempt name that SendWorld::send passes on; that is how the lines of
    // the send are tied to this trace.
    if (open) Diagnostics::shared().record("[Submit] id=attempt-7 requested shortcut=return");
    const auto composer = w.ready(w.page.postComposer());
    const auto captured = w.capture(composer);
    const auto trace = w.traces->sendTraceID("attempt-7");
    // Checks the setup before the send: a trace exists exactly when the submit line was recorded.
    ASSERT_EQ(trace.has_value(), open);
    EXPECT_EQ(w.send(captured), R::observedCleared);
    const auto lines = w.diagnostics.events("[WebAction] stage=");
    ASSERT_EQ(lines.size(), 4u) << open;  // support_read, press, observation, outcome
    for (const auto& line : lines) EXPECT_EQ(metadata(line, "sendTraceID"), trace.value_or("<none>")) << line.message;
  }
}

// An error from the press does not tell whether the page acted on it. The result therefore counts
// as dispatched, the press is not repeated, and the watch is skipped, which is why the answer
// comes after 0ms.
TEST(WebActionSubmissionSend, APressErrorIsUnconfirmedAndNotWatched) {
  SendWorld w;
  const auto composer = w.ready(w.page.postComposer());
  const auto captured = w.capture(composer);
  w.change(composer.button, [](auto& d) { d.errors["AXPress"] = ax::kCannotComplete; });
  EXPECT_EQ(w.send(captured), R::dispatchedUnconfirmed);
  EXPECT_EQ(w.took, 0ms);
  EXPECT_EQ(w.presses(), 1);
  const auto press = w.lines("press");
  ASSERT_EQ(press.size(), 1u);
  EXPECT_EQ(metadata(press[0], "webActionResult"), "uncertain");
  EXPECT_EQ(metadata(press[0], "webActionAXError"), std::to_string(ax::kCannotComplete));
  EXPECT_EQ(metadata(press[0], "webActionDispatched"), "true");
  EXPECT_TRUE(w.lines("observation").empty());
  EXPECT_EQ(w.words("outcome"), std::vector<std::string>{"dispatched_unconfirmed"});
  // In this fixture the page did not act on the press, and the result stays unconfirmed all the
  // same: the text left in the field is not taken as proof of failure.
  EXPECT_EQ(w.valueOf(composer.editor), "Hello from a dictation");
}

// One failed or malformed read of the action names is followed by a second in the next pass, 75ms
// later. If that fails too, the send ends without press or click, since it is not known which of
// the two the button needs.
TEST(WebActionSubmissionSend, ActionNamesAreReadOnceMoreAfterAFailure) {
  struct Case {
    const char* name;
    std::function<void(SendWorld&, const BrowserComposer&)> fixture;
    R expected;
    std::vector<std::tuple<std::string, std::string, std::string>> reads;  // result, attempt, error
    int presses;
  };
  // Shared by the three rows, which differ in when the error begins or ends.
  const auto unreadable = [](const BrowserComposer& c, SendWorld& w) {
    w.change(c.button, [](auto& d) { d.errors["AXActionNames"] = ax::kCannotComplete; });
  };
  const Case cases[] = {
      {"unreadable once",
       [&](SendWorld& w, const BrowserComposer& c) {
         unreadable(c, w);
         // At 50ms, between the reads at 0 and 75ms, so the second read succeeds.
         w.at(50ms, [c](SendWorld& w) { w.change(c.button, [](auto& d) { d.errors.erase("AXActionNames"); }); });
       },
       R::observedCleared, {{"read_failed", "1", "-25204"}, {"supported", "2", "0"}}, 1},
      {"unreadable twice", [&](SendWorld& w, const BrowserComposer& c) { unreadable(c, w); }, R::supportReadFailed,
       {{"read_failed", "1", "-25204"}, {"read_failed", "2", "-25204"}}, 0},
      {"malformed, then unreadable",
       [&](SendWorld& w, const BrowserComposer& c) {
         // A malformed answer comes from a read that worked, so its line carries error 0. It uses
         // up the one retry just as an error does, and the unreadable answer at 75ms ends the
         // send.
         w.change(c.button, [](auto& d) { d.behaviour.malformedActionNames = true; });
         w.at(50ms, [c, unreadable](SendWorld& w) { unreadable(c, w); });
       },
       R::supportReadFailed, {{"malformed", "1", "0"}, {"read_failed", "2", "-25204"}}, 0},
  };
  for (const auto& c : cases) {
    SendWorld w;
    const auto composer = w.ready(w.page.postComposer());
    const auto captured = w.capture(composer);
    c.fixture(w, composer);
    EXPECT_EQ(w.send(captured), c.expected) << c.name;
    EXPECT_EQ(w.presses(), c.presses) << c.name;
    std::vector<std::tuple<std::string, std::string, std::string>> reads;
    for (const auto& line : w.lines("support_read")) {
      reads.emplace_back(metadata(line, "webActionResult"), metadata(line, "webActionReadAttempt"),
                         metadata(line, "webActionAXError"));
    }
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(w.words("outcome"), std::vector<std::string>{rawText(c.expected)}) << c.name;
    // A time-out placed on a single element for a read must be gone when the send ends, after
    // failures too; otherwise it would affect later reads of that element.
    EXPECT_TRUE(w.desktop.accessibility().elementMessagingTimeouts().empty()) << c.name << ": time-outs are reset";
  }
}

// The passes begin at 0, 75 and so on up to 1425ms, and a last pause ends at 1500ms. A button
// enabled at 1400ms is caught by the twentieth pass at 1425ms. One enabled at 1510ms comes after
// the answer.
TEST(WebActionSubmissionSend, ADisabledButtonIsWaitedForThroughTwentyPasses) {
  struct Case {
    const char* name;
    std::optional<platform::Duration> enabledAt;
    R expected;
    platform::Duration took;
    int presses;
  };
  const Case cases[] = {
      {"disabled throughout", std::nullopt, R::disabled, 1500ms, 0},
      {"enabled before the last pass", 1400ms, R::observedCleared, 1425ms, 1},
      {"enabled too late", 1510ms, R::disabled, 1500ms, 0},
  };
  for (const auto& c : cases) {
    SendWorld w;
    const auto composer = w.ready(w.page.postComposer());
    const auto captured = w.capture(composer);
    // Done after the capture, which needs a composer that is ready to send.
    w.change(composer.button, [](auto& d) { d.attributes["AXEnabled"] = false; });
    if (c.enabledAt) {
      w.at(*c.enabledAt, [composer](SendWorld& w) {
        w.change(composer.button, [](auto& d) { d.attributes["AXEnabled"] = true; });
      });
    }
    EXPECT_EQ(w.send(captured), c.expected) << c.name;
    EXPECT_EQ(w.took, c.took) << c.name;
    EXPECT_EQ(w.presses(), c.presses) << c.name;
    const auto outcome = w.lines("outcome");
    ASSERT_EQ(outcome.size(), 1u) << c.name;
    // A send that gave up waiting has to say that nothing went out, so that its text can be told
    // from one that may have been sent.
    EXPECT_EQ(metadata(outcome[0], "webActionDispatched"), c.presses ? "true" : "false") << c.name;
  }
}

// A button that offers no press action gets a real mouse click. The pointer has to be moved for
// that and is put back, and the editor is then watched as after a press.
TEST(WebActionSubmissionSend, AButtonWithoutPressIsClickedAndThePointerPutBack) {
  struct Case {
    const char* name;
    std::function<void(SendWorld&, const BrowserComposer&)> fixture;
  };
  const Case cases[] = {
      {"the hit test lands on the button", nullptr},
      {"the hit test lands on the button's label",
       [](SendWorld& w, const BrowserComposer& c) {
         // A child of the button covering all of it, so the hit test returns the label. That still
         // counts as hitting the button, because the label lies inside it.
         w.page.add(c.button, {.role = "AXStaticText", .frame = BrowserPage::kSendButtonFrame, .value = "Post"});
       }},
  };
  for (const auto& c : cases) {
    SendWorld w;
    // The second argument leaves the press action out, so the support read answers "unsupported"
    // and the click path is taken.
    const auto composer = w.ready(w.page.postComposer(false, /*press=*/false));
    const auto captured = w.capture(composer);
    if (c.fixture) c.fixture(w, composer);
    std::vector<platform::InputEvent> seen;
    // The tap records the events as they were posted and returns each one unchanged, so that the
    // page still receives the click.
    w.desktop.events().addTap([&](const platform::InputEvent& event) {
      seen.push_back(event);
      return event;
    });

    EXPECT_EQ(w.send(captured), R::observedCleared) << c.name;
    EXPECT_EQ(w.presses(), 0) << c.name;
    EXPECT_EQ(w.valueOf(composer.editor), "") << c.name;
    EXPECT_EQ(w.words("support_read"), std::vector<std::string>{"unsupported"}) << c.name;
    const auto click = w.lines("click");
    ASSERT_EQ(click.size(), 1u) << c.name;
    EXPECT_EQ(metadata(click[0], "webActionResult"), "posted") << c.name;
    EXPECT_EQ(metadata(click[0], "webActionDispatched"), "true") << c.name;
    EXPECT_EQ(metadata(click[0], "webActionClickGuard"), "<none>") << c.name;

    // Down and up at the button's centre, then a move back to where the
    // pointer was, all tagged, without modifiers; bottom-left points.
    using Type = platform::InputEvent::Type;
    // Events use bottom-left points, the constants top-left ones. With a screen 900 high the
    // button's 316 becomes 584 and the old pointer's 60 becomes 840.
    const double height = 900;
    // Also guards the loop below, which uses the index of `seen` for the three expected entries.
    ASSERT_EQ(seen.size(), 3u) << c.name;
    const std::vector<std::tuple<Type, Point, int64_t>> expected{
        {Type::leftMouseDown, {640, height - 316}, 1},
        {Type::leftMouseUp, {640, height - 316}, 1},
        {Type::mouseMoved, {50, height - 60}, 0},
    };
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, std::get<0>(expected[i])) << c.name << " " << i;
      EXPECT_EQ(seen[i].location, std::get<1>(expected[i])) << c.name << " " << i;
      // A single click: both halves have click count 1, while the move back has 0.
      EXPECT_EQ(seen[i].clickState, std::get<2>(expected[i])) << c.name << " " << i;
      EXPECT_EQ(seen[i].userData, 0x435552534F52) << c.name << " " << i;
      EXPECT_EQ(seen[i].flags, platform::EventFlags{}) << c.name << " " << i;
      EXPECT_EQ(seen[i].sourceState, platform::InputEvent::SourceState::hidSystem) << c.name << " " << i;
    }
    // The pointer is really moved twice, to the button and back. The events alone would not show
    // that, so the journal is checked as well.
    EXPECT_EQ(w.warps(), (std::vector<Point>{SendWorld::kButtonCentre, SendWorld::kPointerBefore})) << c.name;
    EXPECT_EQ(w.pointerQuartz(), SendWorld::kPointerBefore) << c.name;
  }
}

// Each guard of the synthetic click refuses it on its own; the pointer is
// back where it was whenever it moved, and nothing reaches the page.
TEST(WebActionSubmissionSend, EachClickGuardRefusesTheClick) {
  struct Case {
    const char* guardName;
    std::function<void(SendWorld&, const BrowserComposer&)> fixture;
    // Tells which side of the pointer move the guard stands on. Guards before it leave no warp;
    // guards after it leave the move to the button and the one back.
    bool pointerMoved;
    std::map<std::string, std::string> facts;  // checked when given
  };
  // Runs `change` once, when the pointer first reaches the button.
  const auto onWarp = [](SendWorld& w, std::function<void(SendWorld&)> change) {
    // The observer also fires when the pointer is put back. The flag lets the change happen at the
    // first move only, so that the way back is not disturbed by a second one.
    w.desktop.pointer().setWarpObserver([&w, change, done = false](Point) mutable {
      if (!std::exchange(done, true)) change(w);
    });
  };
  // The rows follow the click from start to end. The events are created before the pointer moves,
  // so failing to create them leaves the pointer alone. What was checked before the move is
  // checked again after it, because the page or the user may have changed something in between.
  const Case cases[] = {
      {"ownership",
       [](SendWorld& w, const BrowserComposer&) {
         // The page changes during the last read before the click.
         w.desktop.accessibility().setCallObserver([&w, enabledReads = 0](const ax::CallRecord& call) mutable {
           // The second read of AXEnabled belongs to the re-check. Cancelling during it comes too
           // late for the re-check's own look at cancellation, so the click's first guard is the
           // one to find it. The count starts after the capture, whose reads are not included.
           if (call.call == "copyAttribute" && call.name == "AXEnabled" && ++enabledReads == 2) w.cancellation.cancel();
         });
       },
       false, {}},
      {"geometry",
       [](SendWorld& w, const BrowserComposer& c) {
         // Without its size the button has no known centre, so the click stops before the pointer
         // is touched.
         w.change(c.button, [](auto& d) { d.errors["AXSize"] = ax::kCannotComplete; });
       },
       false, {}},
      {"pointer", [](SendWorld& w, const BrowserComposer&) { w.desktop.pointer().setLocationReadable(false); }, false,
       {}},
      {"pre_move", [](SendWorld& w, const BrowserComposer&) { w.desktop.pointer().setLeftButtonDown(true); }, false,
       {{"webActionHitMatches", "true"},
        {"webActionOwnershipMatches", "true"},
        {"webActionButtonEnabled", "true"},
        {"webActionMouseHeld", "true"}}},
      {"pre_move", [](SendWorld& w, const BrowserComposer&) { w.coverButton(); }, false,
       {{"webActionHitMatches", "false"}, {"webActionMouseHeld", "false"}}},
      {"pre_move",
       [](SendWorld& w, const BrowserComposer& c) {
         // A button without width has nothing to click. The row requires that ownership still
         // matches, which shows that the refusal is not caused by a changed page.
         w.change(c.button, [](auto& d) { d.frame = Rect{{600, 300}, {0, 32}}; });
       },
       false, {{"webActionOwnershipMatches", "true"}}},
      {"pre_move",
       [](SendWorld& w, const BrowserComposer& c) {
         // A position that is not a number cannot be hit tested, and it must not become a place to
         // move the pointer to. The refusal has to come before the move.
         const double nan = std::numeric_limits<double>::quiet_NaN();
         w.change(c.button, [nan](auto& d) { d.frame = Rect{{nan, 300}, {80, 32}}; });
       },
       false, {{"webActionHitMatches", "false"}}},
      {"event_creation", [](SendWorld& w, const BrowserComposer&) { w.desktop.events().setCreationAvailable(false); },
       false, {}},
      {"pointer_move", [](SendWorld& w, const BrowserComposer&) { w.desktop.pointer().setWarpAvailable(false); }, false,
       {}},
      {"cancelled", [&](SendWorld& w, const BrowserComposer&) { onWarp(w, [](SendWorld& w) { w.cancellation.cancel(); }); },
       true, {}},
      {"post_move_ownership",
       [&](SendWorld& w, const BrowserComposer&) {
         // The click would go to whatever is in front, so the front application is looked at once
         // more after the move.
         onWarp(w, [](SendWorld& w) { w.desktop.setFrontmost(SendWorld::kOther); });
       },
       true, {}},
      {"post_move_hit", [&](SendWorld& w, const BrowserComposer&) { onWarp(w, [](SendWorld& w) { w.coverButton(); }); },
       true, {}},
      {"post_move_geometry",
       [&](SendWorld& w, const BrowserComposer& c) {
         // Still under the pointer, one point wider.
         onWarp(w, [c](SendWorld& w) { w.change(c.button, [](auto& d) { d.frame = Rect{{600, 300}, {81, 32}}; }); });
       },
       true, {}},
      {"post_move_disabled",
       [&](SendWorld& w, const BrowserComposer& c) {
         onWarp(w, [c](SendWorld& w) { w.change(c.button, [](auto& d) { d.attributes["AXEnabled"] = false; }); });
       },
       true, {}},
      {"post_move_mouse_held",
       [&](SendWorld& w, const BrowserComposer&) { onWarp(w, [](SendWorld& w) { w.desktop.pointer().setLeftButtonDown(true); }); },
       true, {}},
  };
  for (const auto& c : cases) {
    SendWorld w;
    const auto composer = w.ready(w.page.postComposer(false, /*press=*/false));
    const auto captured = w.capture(composer);
    c.fixture(w, composer);
    // Whatever guard refuses, the run reports the same result; the reason is found only in the
    // click line.
    EXPECT_EQ(w.send(captured), R::unsupported) << c.guardName;
    const auto click = w.lines("click");
    ASSERT_EQ(click.size(), 1u) << c.guardName;
    EXPECT_EQ(metadata(click[0], "webActionClickGuard"), c.guardName);
    EXPECT_EQ(metadata(click[0], "webActionResult"),
              std::string(c.guardName) == "ownership" ? "ownership_changed" : "click_blocked")
        << c.guardName;
    EXPECT_EQ(metadata(click[0], "webActionDispatched"), "false") << c.guardName;
    for (const auto& [key, value] : c.facts) EXPECT_EQ(metadata(click[0], key), value) << c.guardName << " " << key;
    // The rows without facts are those of the other guards. They must not carry the four hit test
    // facts, which belong to "pre_move" alone.
    if (c.facts.empty()) {
      EXPECT_EQ(metadata(click[0], "webActionMouseHeld"), "<none>") << c.guardName;
    }

    EXPECT_TRUE(w.posted().empty()) << c.guardName << ": nothing reaches the page";
    EXPECT_EQ(w.presses(), 0) << c.guardName;
    EXPECT_EQ(w.valueOf(composer.editor), "Hello from a dictation") << c.guardName;
    EXPECT_EQ(w.pointerQuartz(), SendWorld::kPointerBefore) << c.guardName;
    const auto expectedWarps = c.pointerMoved ? std::vector<Point>{SendWorld::kButtonCentre, SendWorld::kPointerBefore}
                                              : std::vector<Point>{};
    EXPECT_EQ(w.warps(), expectedWarps) << c.guardName;
    EXPECT_EQ(w.words("outcome"), std::vector<std::string>{"unsupported"}) << c.guardName;
  }
}

// The rule applied to a real capture: the address and the browser come from the page, and the
// presentation from the composer. When the rule does not hold, the same composer is sent by
// pressing its button.
TEST(WebActionSubmissionSend, TheCommandReturnRuleAgainstTheBrowser) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::string browser;
    bool thread;  // a post composer continuing a thread shows as a reply
    R expected;
    bool commandReturn;
  };
  const Case cases[] = {
      {"a thread reply on x.com in Chrome", "https://x.com/home", "com.google.Chrome", true, R::shortcutDispatched, true},
      {"the same on twitter.com", "https://twitter.com/compose", "com.google.Chrome", true, R::shortcutDispatched,
       true},
      {"the same over http", "http://x.com/home", "com.google.Chrome", true, R::observedCleared, false},
      {"the same in another browser", "https://x.com/home", "com.apple.Safari", true, R::observedCleared, false},
      {"a page without an address", std::nullopt, "com.google.Chrome", true, R::observedCleared, false},
      {"a plain post on x.com", "https://x.com/home", "com.google.Chrome", false, R::observedCleared, false},
  };
  for (const auto& c : cases) {
    SendWorld w(c.address, c.browser);
    const auto composer = w.ready(w.page.postComposer(c.thread));
    const auto captured = w.capture(composer);
    // Makes sure the composer shows as the row intends before the send; otherwise a row could pass
    // for the wrong reason.
    ASSERT_EQ(captured.presentation, c.thread ? Send::reply : Send::post) << c.name;
    EXPECT_EQ(w.send(captured), c.expected) << c.name;
    // The two ways exclude each other: with Command-Return the button is not pressed as well.
    EXPECT_EQ(w.presses(), c.commandReturn ? 0 : 1) << c.name;
    const auto keys = w.posted();
    if (c.commandReturn) {
      // The key going down and coming up again. The first must be Return, key code 36, with
      // Command as its only modifier.
      ASSERT_EQ(keys.size(), 2u) << c.name;
      EXPECT_EQ(keys[0].field("type"), "keyDown") << c.name;
      EXPECT_EQ(keys[0].field("keyCode"), "36") << c.name;
      EXPECT_EQ(keys[0].field("flags"), "command") << c.name;
      EXPECT_EQ(w.diagnostics.messages("[WebActionKeyboard]"),
                std::vector<std::string>{"[WebActionKeyboard] shortcut=command_return dispatched=true retry=false"})
          << c.name;
      EXPECT_TRUE(w.lines("support_read").empty()) << c.name;
      // The log says "posted" here, while the result is shortcutDispatched. There is also no
      // support read, because the button's actions do not matter on this path.
      EXPECT_EQ(w.words("outcome"), std::vector<std::string>{"posted"}) << c.name;
      EXPECT_EQ(metadata(w.lines("outcome")[0], "webActionPresentation"), "reply") << c.name;
    } else {
      EXPECT_TRUE(keys.empty()) << c.name;
      EXPECT_TRUE(w.diagnostics.messages("[WebActionKeyboard]").empty()) << c.name;
    }
  }
}

// When the key events cannot be made, the send ends there. It does not fall back to the button,
// and it reports that nothing was dispatched.
TEST(WebActionSubmissionSend, ACommandReturnThatCannotBePostedIsUnavailable) {
  SendWorld w(std::string("https://x.com/home"));
  const auto composer = w.ready(w.page.postComposer(/*threadHint=*/true));
  const auto captured = w.capture(composer);
  w.desktop.events().setCreationAvailable(false);
  EXPECT_EQ(w.send(captured), R::unavailable);
  EXPECT_TRUE(w.posted().empty());
  EXPECT_EQ(w.presses(), 0);
  EXPECT_EQ(w.diagnostics.messages("[WebActionKeyboard]"),
            std::vector<std::string>{"[WebActionKeyboard] shortcut=command_return dispatched=false retry=false"});
  const auto outcome = w.lines("outcome");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(metadata(outcome[0], "webActionResult"), "unavailable");
  EXPECT_EQ(metadata(outcome[0], "webActionDispatched"), "false");
}

// The comparison with the capture is repeated in later passes and not made just once at the start.
// Each row makes one change during the wait and expects its own reason word in a single ownership
// line.
TEST(WebActionSubmissionSend, ChangesBeforeTheDispatchStopTheSend) {
  struct Case {
    const char* name;
    std::function<void(SendWorld&, const BrowserComposer&)> change;
    std::string reason;
  };
  const Case cases[] = {
      {"the editor moved to another window",
       [](SendWorld& w, const BrowserComposer& c) {
         const auto group = w.groupInSecondWindow();
         // Parent and window number change together, so the editor belongs to the second window by
         // either route. Its process stays the same.
         w.change(c.editor, [&](auto& d) { d.parent = group.identity, d.windowNumber = SendWorld::kSecondWindow; });
       },
       "editor_window_changed"},
      {"the editor is gone",
       [](SendWorld& w, const BrowserComposer& c) { w.change(c.editor, [](auto& d) { d.errors["*"] = ax::kInvalidUIElement; }); },
       "editor_window_changed"},
      {"the button moved to another window",
       [](SendWorld& w, const BrowserComposer& c) {
         const auto group = w.groupInSecondWindow();
         w.change(c.button, [&](auto& d) { d.parent = group.identity, d.windowNumber = SendWorld::kSecondWindow; });
       },
       "button_window_changed"},
      {"another application in front",
       [](SendWorld& w, const BrowserComposer&) { w.desktop.setFrontmost(SendWorld::kOther); }, "focus_changed"},
      {"focus on another field of the page",
       [](SendWorld& w, const BrowserComposer&) { w.desktop.setFocusedElement(w.page.field(w.page.main)); },
       "focus_changed"},
      {"a second field in the composer",
       [](SendWorld& w, const BrowserComposer& c) { w.page.field(c.region, {{"AXDescription", std::string("Alt text")}}); },
       "capture_changed"},
      {"the button now says something else",
       [](SendWorld& w, const BrowserComposer& c) {
         // The button keeps its place and its element; only its label differs from the capture. It
         // might now do something else, so it is not pressed.
         w.change(c.button, [](auto& d) { d.attributes["AXTitle"] = std::string("Comment"); });
       },
       "capture_changed"},
  };
  for (const auto& c : cases) {
    // The button is disabled at first; the page changes while the send
    // waits for it, then enables it.
    SendWorld w;
    const auto composer = w.ready(w.page.postComposer());
    const auto captured = w.capture(composer);
    // Keeps the send waiting. An enabled button would be pressed at 0ms, before the change could
    // happen.
    w.change(composer.button, [](auto& d) { d.attributes["AXEnabled"] = false; });
    w.at(100ms, [&](SendWorld& w) {
      // The change comes before the button is enabled, so no pass can see an enabled button on an
      // unchanged page.
      c.change(w, composer);
      w.change(composer.button, [](auto& d) { d.attributes["AXEnabled"] = true; });
    });
    EXPECT_EQ(w.send(captured), R::ownershipChanged) << c.name;
    // The passes run at 0, 75 and 150ms. The one at 150ms is the first after the change at 100ms
    // and ends the send.
    EXPECT_EQ(w.took, 150ms) << c.name;
    EXPECT_EQ(w.presses(), 0) << c.name;
    const auto ownership = w.lines("ownership");
    ASSERT_EQ(ownership.size(), 1u) << c.name;
    EXPECT_EQ(metadata(ownership[0], "webActionResult"), c.reason) << c.name;
    EXPECT_EQ(metadata(ownership[0], "webActionDispatched"), "false") << c.name;
    EXPECT_EQ(w.words("outcome"), std::vector<std::string>{"ownership_changed"}) << c.name;
  }
}

// What a cancellation is called depends on how far the send has come: cancelled before or between
// passes, ownershipChanged at the re-check, and dispatchedUnconfirmed once the button was pressed,
// since the message may be out by then.
TEST(WebActionSubmissionSend, CancellationAtEachPoint) {
  struct Case {
    const char* name;
    bool thread;
    std::function<void(SendWorld&, const BrowserComposer&)> fixture;
    R expected;
    platform::Duration took;
    int presses;
  };
  const Case cases[] = {
      {"before the first pass", false, [](SendWorld& w, const BrowserComposer&) { w.cancellation.cancel(); },
       R::cancelled, 0ms, 0},
      {"during a pause for a disabled button", false,
       [](SendWorld& w, const BrowserComposer& c) {
         w.change(c.button, [](auto& d) { d.attributes["AXEnabled"] = false; });
         // Falls inside the pause from 75 to 150ms. The answer comes at 100ms, so a cancellation
         // ends a pause early instead of waiting for the next pass.
         w.at(100ms, [](SendWorld& w) { w.cancellation.cancel(); });
       },
       R::cancelled, 100ms, 0},
      {"at the re-check before the press", false,
       [](SendWorld& w, const BrowserComposer&) {
         w.desktop.accessibility().setCallObserver([&w](const ax::CallRecord& call) {
           // The names are read after the first checks of the pass and before the re-check, which
           // puts the cancellation exactly between the two.
           if (call.name == "AXActionNames") w.cancellation.cancel();
         });
       },
       R::ownershipChanged, 0ms, 0},
      {"at the re-check before Command-Return", true,
       [](SendWorld& w, const BrowserComposer&) {
         w.desktop.accessibility().setCallObserver([&w](const ax::CallRecord& call) {
           // The keyboard path does not read action names, so the read of the enabled state serves
           // as the hook here.
           if (call.name == "AXEnabled") w.cancellation.cancel();
         });
       },
       R::ownershipChanged, 0ms, 0},
      {"while watching", false,
       [](SendWorld& w, const BrowserComposer& c) {
         w.change(c.button, [](auto& d) { d.behaviour.sendClears.reset(); });
         // Between the checks at 150 and 225ms; the watch ends at 200ms without a further check.
         w.at(200ms, [](SendWorld& w) { w.cancellation.cancel(); });
       },
       R::dispatchedUnconfirmed, 200ms, 1},
  };
  for (const auto& c : cases) {
    // An address that meets the rule, so that the row with a thread goes by Command-Return. The
    // other rows are plain posts and use the button.
    SendWorld w(std::string("https://x.com/home"));
    const auto composer = w.ready(w.page.postComposer(c.thread));
    const auto captured = w.capture(composer);
    c.fixture(w, composer);
    EXPECT_EQ(w.send(captured), c.expected) << c.name;
    EXPECT_EQ(w.took, c.took) << c.name;
    EXPECT_EQ(w.presses(), c.presses) << c.name;
    EXPECT_TRUE(w.posted().empty()) << c.name << ": no key and no click";
    EXPECT_EQ(w.words("outcome"), std::vector<std::string>{rawText(c.expected)}) << c.name;
  }
}

// These sends end before the state machine starts, so not even an outcome line is written. Callers
// have only the returned value to go by.
TEST(WebActionSubmissionSend, AnEditorThatCannotBeTiedToItsWindowIsUnavailableWithoutALine) {
  struct Case {
    const char* name;
    // Runs after the capture and returns the element the send is to treat as the editor: a
    // different one in the first row, the captured one on a changed desktop in the others.
    std::function<ax::Element(SendWorld&, const BrowserComposer&)> resolved;  // and what changes
  };
  const Case cases[] = {
      {"another editor resolved", [](SendWorld& w, const BrowserComposer&) { return w.page.field(w.page.main); }},
      {"the editor's process cannot be read",
       [](SendWorld& w, const BrowserComposer& c) {
         w.desktop.closeWindow(BrowserPage::kWindowNumber);
         return c.editor;
       }},
      {"the editor's window cannot be found",
       [](SendWorld& w, const BrowserComposer& c) {
         // Both ways from the editor to its window fail, the direct attribute and the climb
         // through its parents. One left intact could still find the window.
         w.change(c.editor, [](auto& d) {
           d.errors["AXParent"] = ax::kCannotComplete;
           d.errors["AXWindow"] = ax::kCannotComplete;
         });
         return c.editor;
       }},
  };
  for (const auto& c : cases) {
    SendWorld w;
    const auto composer = w.ready(w.page.postComposer());
    const auto captured = w.capture(composer);
    const auto resolved = c.resolved(w, composer);
    EXPECT_EQ(w.send(captured, resolved), R::unavailable) << c.name;
    // Lets queued work finish first, so a line that was merely late would still be found by the
    // next check.
    w.time.drain();
    EXPECT_TRUE(w.diagnostics.messages("[WebAction]").empty()) << c.name;
    EXPECT_EQ(w.presses(), 0) << c.name;
  }
}

}  // namespace
}  // namespace rz
