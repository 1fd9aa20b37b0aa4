#pragma once
// The world of the simulated desktop, shared by its facilities. Private to
// platform/: callers reach it through the facility classes
// (simulated_accessibility.h, workspace.h, windows.h, simulated_pasteboard.h,
// simulated_events.h, simulated_pointer.h, views.h) that `SimulatedDesktop`
// hands out.
//
// Thread safety: every field is guarded by `lock`. Journal records and
// callbacks into other code (event taps, scheduled tasks) are made with the
// lock released.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/event_stream.h"
#include "platform/events.h"
#include "platform/multitouch.h"
#include "platform/pasteboard.h"
#include "platform/simulated_accessibility.h"
#include "platform/simulated_events.h"
#include "platform/simulated_pasteboard.h"
#include "platform/simulated_pointer.h"
#include "platform/side_effects.h"
#include "platform/views.h"
#include "platform/windows.h"
#include "platform/workspace.h"

namespace rz::platform {

struct RunningApplication::State {
  TerminateBehavior onTerminate;
  bool terminated = false;
  bool isSelf = false;
  bool terminationPending = false;
};

struct DesktopState {
  struct Application {
    std::shared_ptr<RunningApplication> handle;
    std::shared_ptr<RunningApplication::State> state;
    ApplicationBehaviour behaviour;
    std::optional<uint64_t> focused;  // the application's focused element
  };

  struct ElementRecord {
    uint64_t identity = 0;
    ax::ElementDescription description;
    bool destroyed = false;
  };

  DesktopState(SideEffectJournal* sharedJournal, Scheduler* scheduler, TaskRunner* runner)
      : ownJournal(sharedJournal ? nullptr : std::make_unique<SideEffectJournal>()),
        journal(sharedJournal ? *sharedJournal : *ownJournal),
        schedulerOverride(scheduler),
        runnerOverride(runner) {}

  std::unique_ptr<SideEffectJournal> ownJournal;
  SideEffectJournal& journal;
  Scheduler* schedulerOverride;
  TaskRunner* runnerOverride;
  Scheduler& scheduler() const;
  TaskRunner& runner() const;

  mutable std::mutex lock;

  // Accessibility.
  bool trusted = false;
  bool grantOnPrompt = false;
  int32_t elementReadError = ax::kSuccess;
  // Scripted changes of `elementReadError`: each element read by position or
  // focus first takes the next one.
  std::deque<int32_t> elementReadErrorSequence;
  void advanceElementReadError() {
    if (elementReadErrorSequence.empty()) return;
    elementReadError = elementReadErrorSequence.front();
    elementReadErrorSequence.pop_front();
  }
  // Uptime of the last input event, or of the desktop's start before any.
  Duration lastInputUptime{};
  Duration messagingTimeout = kDefaultMessagingTimeout;
  int32_t messagingTimeoutResult = ax::kSuccess;
  static constexpr Duration kDefaultMessagingTimeout = std::chrono::seconds(6);
  static constexpr std::size_t kMaxCallRecords = 10000;
  // Kept only when asked (`SimulatedAccessibility::recordCalls`): the shipped helper
  // has no reader for them.
  bool recordsCalls = false;
  std::deque<ax::CallRecord> calls;  // the oldest go first past the bound
  std::multiset<Duration> hangWaits;  // until when each blocked call waits
  // Messaging time-outs set on single elements, by identity.
  std::map<uint64_t, Duration> elementMessagingTimeouts;
  bool pointerReadable = true;
  // Scripting hooks (simulated_pointer.h, simulated_accessibility.h),
  // shared so that every call runs the same callable and what it keeps
  // between calls stays.
  std::shared_ptr<std::function<void(Point)>> warpObserver;
  std::shared_ptr<std::function<void(const ax::CallRecord&)>> callObserver;
  uint64_t nextIdentity = 1;
  std::vector<ElementRecord> elements;  // creation order; later ones lie on top
  // The system-wide focus when its application is not one the workspace lists.
  std::optional<uint64_t> looseFocus;
  // The system-wide focused element when something other than the frontmost
  // application's focused element holds the keyboard (a popup list, a panel).
  std::optional<uint64_t> systemFocusOverride;

  // Accessibility observers and the notifications registered on them.
  struct ObserverRecord {
    int32_t pid = 0;
    ax::ObserverCallback callback;
    bool inRunLoop = false;
  };
  struct NotificationRegistration {
    uint64_t observer = 0;
    uint64_t element = 0;
    std::string notification;
    ax::ObserverContext context;
  };
  uint64_t nextObserver = 1;
  std::map<uint64_t, ObserverRecord> observers;
  std::vector<NotificationRegistration> notificationRegistrations;
  std::map<int32_t, int32_t> observerCreationErrors;                  // by pid
  std::map<int32_t, std::set<std::string>> unsupportedNotifications;  // by pid; "*": all

  // Workspace.
  std::vector<Application> applications;  // launch order, this process first
  std::optional<int32_t> frontmostPid;
  bool openURLAccepted = true;
  // What opening an application answers: a new process with this id, or a
  // refusal with this reason (none: the system gave none).
  Workspace::OpenApplicationOutcome openApplicationOutcome{7001, std::nullopt};
  std::filesystem::path codeSignatureTool = "/usr/bin/codesign";
  std::map<std::string, std::function<bool(const std::string&)>> controlCommands;

  // Windows of other applications, front to back (higher levels first), and
  // the Accessibility element standing for each.
  std::vector<WindowInfo> windows;
  std::map<uint32_t, uint64_t> windowElements;

  // Pasteboard.
  std::vector<PasteboardItem> pasteboardItems;
  int64_t changeCount = 0;
  int pasteboardWriteFailures = 0;  // the owner's next writes that fail

  // Pointer, cursor, screens.
  Point pointer{0, 0};  // bottom-left origin
  std::optional<Cursor> cursor = Cursor::arrow();
  std::vector<Screen> screens;
  bool pointerWarpable = true;
  bool leftButtonDown = false;
  std::vector<CursorRegion> cursorRegions;  // later ones lie on top

  // Event taps, and what posted events may do.
  bool eventsCreatable = true;
  bool clicksApplied = true;
  uint64_t nextTap = 1;
  std::map<uint64_t, EventSystem::TapCallback> taps;
  struct ObservingTap {
    uint64_t eventsOfInterest = 0;
    EventSystem::ObservingTapCallback callback;
    void* userInfo = nullptr;
    bool enabled = false;
  };
  bool observingTapCreationFails = false;
  std::map<uint64_t, ObservingTap> observingTaps;  // ids shared with `taps`

  // Told of every change of the front application (with `lock` held: it
  // may only hand the news on).
  std::function<void(int32_t pid)> frontmostObserver;

  // --- Helpers; the caller holds `lock`.
  Application* application(int32_t pid);
  ElementRecord* element(uint64_t identity);
  // A live element: known, not destroyed, its window still open.
  ElementRecord* liveElement(uint64_t identity);
  WindowInfo* window(uint32_t number);
  int32_t frontmost() const;  // the frontmost application's pid
  std::optional<uint64_t> focusedIdentity();
  // Where typed keys land: the system-wide focused element (a panel that
  // holds the keyboard, else the frontmost application's focused element).
  std::optional<uint64_t> keyboardFocusIdentity();
  // The error a read of `element` (or attribute) answers before its value:
  // trust, the scripted read error, hung applications and per-element errors.
  int32_t readError(const ElementRecord* element, std::string_view attribute);
  // The time a read of an element of `pid` takes.
  Duration responseDelay(int32_t pid);
  // Inserts `text` at the element's selection (replacing it), as its host
  // does; the UTF-16 length inserted.
  int64_t insertText(ElementRecord& element, const std::string& text);
  // The element's host sends its composer (its "sendClears" field empties).
  void sendComposer(const ElementRecord& sender);
  // Sends an Accessibility notification about an element of `pid` to the
  // observers registered for it (on the element or on the application).
  void notify(uint64_t elementIdentity, int32_t pid, const std::string& notification);
  // A change of the front application, with its notifications.
  void setFrontmostPid(std::optional<int32_t> pid);
  // Brings the window at `index` to the front of its level.
  void raiseWindow(std::size_t index);
  // Marks every element of the window (or application) invalid.
  void invalidateWindow(uint32_t number);
  void invalidateApplication(int32_t pid);
  // The cursor shown at the pointer: a cursor region's under it, else the
  // one last set.
  std::optional<Cursor> cursorAtPointer() const;

  // Application elements carry this bit in their identity, the pid below.
  static constexpr uint64_t kApplicationBit = 1ull << 63;
};

// ---- The simulated facilities: each answers from one DesktopState.

class SimulatedWorkspace final : public Workspace {
 public:
  explicit SimulatedWorkspace(std::shared_ptr<DesktopState> state) : state_(std::move(state)) {}
  std::vector<std::shared_ptr<RunningApplication>> runningApplications() const override;
  std::shared_ptr<RunningApplication> frontmostApplication() const override;
  std::shared_ptr<RunningApplication> application(int32_t pid) const override;
  bool openURL(const std::string& url) override;
  void activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths) override;
  void openApplication(const std::filesystem::path& bundleURL, const OpenConfiguration& configuration,
                       std::function<void(OpenApplicationOutcome)> completion) override;
  uint64_t addDidWakeObserver(std::function<void()> handler) override;
  void removeDidWakeObserver(uint64_t token) override;
  // Hands the wake to every observer registered now, each on the runner.
  void postDidWake();

 private:
  std::shared_ptr<DesktopState> state_;
  // Observers are called after the lock is released, so a handler may add
  // or remove observers.
  mutable std::mutex wakeLock_;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> wakeObservers_;
  uint64_t nextWakeToken_ = 1;
};

class SimulatedWindowServer final : public WindowServer {
 public:
  explicit SimulatedWindowServer(DesktopState& state) : state_(state) {}
  std::vector<WindowInfo> windowList(bool onScreenOnly) const override;
  std::optional<WindowInfo> window(uint32_t number) const override;
  std::optional<WindowInfo> windowAtPoint(Point quartzPoint) const override;

 private:
  DesktopState& state_;
};

class SimulatedSessionEventStream final : public SessionEventStream {
 public:
  SimulatedSessionEventStream(const std::shared_ptr<DesktopState>& state, SimulatedDeviceRegistry& registry,
                              SimulatedEventSystem& application);
  ~SimulatedSessionEventStream() override;

  std::optional<uint64_t> createTap(Placement placement, Option option, uint64_t mask, TaskRunner& runner,
                                    Callback callback) override;
  void setTapEnabled(uint64_t tap, bool enabled) override;
  bool isTapEnabled(uint64_t tap) const override;
  void invalidateTap(uint64_t tap) override;
  void post(SessionEvent event) override;
  void postFromTap(uint64_t tap, SessionEvent event) override;
  std::optional<SessionEvent> copy(const SessionEvent& event) const override;
  bool createPrivateSource() const override;
  std::optional<InputEvent> appKitEvent(const SessionEvent& event) const override;
  std::optional<Point> pointerLocation() const override;
  bool leftButtonDown() const override;
  std::vector<uint64_t> tapIDs() const override;
  void setTapCreationRefused(Option option, bool refused) override;
  void disableTap(uint64_t tap, bool byTimeout) override;
  void setCopiesFail(bool fail) override;
  void setSourceCreationFails(bool fail) override;
  void setAppKitConversionFails(bool fail) override;
  int64_t addSender(SenderKind kind) override;
  int64_t defaultMouse() override;
  std::vector<SessionEvent> arrived() const override;
  void clearArrived() override;
  uint64_t addActiveSpaceObserver(std::function<void()> handler) override;
  uint64_t addFrontmostApplicationObserver(std::function<void(int32_t pid)> handler) override;
  void removeObserver(uint64_t token) override;
  void switchSpace() override;

  // The Quartz form of an event posted in AppKit terms (stamped now when
  // `timestamp` is 0).
  SessionEvent quartzEvent(const InputEvent& event, uint64_t timestamp = 0) const;
  // A posted event entering the stream: the system's pointer and button
  // follow it, then it runs every tap.
  void enter(SessionEvent event);

 private:
  struct Tap;
  void run(SessionEvent event, std::size_t from);
  std::optional<SessionEvent> ask(const std::shared_ptr<Tap>& tap, const SessionEvent& event);
  // The AppKit event of a Quartz event, none for a type AppKit does not read.
  std::optional<InputEvent> appKitForm(const SessionEvent& event) const;
  void notifyFrontmost(int32_t pid);

  DesktopState& state_;
  std::weak_ptr<DesktopState> weak_;
  SimulatedDeviceRegistry& registry_;
  SimulatedEventSystem& application_;
  mutable std::mutex lock_;
  std::vector<std::shared_ptr<Tap>> taps_;  // stream order
  uint64_t nextTap_ = 1;
  bool activeRefused_ = false;
  bool listenOnlyRefused_ = false;
  bool copiesFail_ = false;
  bool sourcesFail_ = false;
  bool conversionFails_ = false;
  int64_t nextSender_ = 0x7000;
  std::optional<int64_t> defaultMouse_;
  std::vector<SessionEvent> arrived_;
  uint64_t nextObserver_ = 1;
  std::map<uint64_t, std::function<void()>> spaceObservers_;
  std::map<uint64_t, std::function<void(int32_t)>> frontmostObservers_;
};

class SimulatedScreens final : public Screens {
 public:
  explicit SimulatedScreens(DesktopState& state) : state_(state) {}
  std::vector<Screen> screens() const override;
  void setScreens(std::vector<Screen> screens) override;

 private:
  DesktopState& state_;
};

}  // namespace rz::platform
