#pragma once
// The simulated desktop: one model of the machine this helper runs on, owned
// as an instance. Every simulated desktop facility of platform/ answers from
// it, so an element, its window, its application, the focus, the pasteboard,
// the events and the pointer agree with each other:
//   - running applications (workspace.h) own windows (windows.h), which own
//     Accessibility elements (accessibility.h);
//   - focus and selection live on the elements; the system-wide focus is the
//     frontmost application's focused element;
//   - a posted Command-V (events.h) inserts the pasteboard's text
//     (pasteboard.h) at the focused field's selection;
//   - a window closing or an application quitting invalidates its elements.
// The audio side (devices, default input, the microphone's source, output
// volume, microphone authorisation, the sound player, the on-device speech
// analyzer), the status bar and the network path belong to it too.
//
// Code takes the facility it uses through its constructor; `main` builds the
// one desktop of the process (from the scenario file, scenario.h) and wires
// it; tests build their own per test, script it and read its journal. The
// world (applications, windows, elements, focus) is scripted here; what one
// facility alone reads is scripted on that facility (simulated_accessibility.h,
// simulated_pointer.h, simulated_pasteboard.h, simulated_events.h), and
// changes at set times on the timeline (desktop_timeline.h).
//
// Thread safety: the facilities say; the scripting calls below may be made
// from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/announcements.h"
#include "platform/audio_devices.h"
#include "platform/clock.h"
#include "platform/cursor.h"
#include "platform/desktop_timeline.h"
#include "platform/display.h"
#include "platform/drawing.h"
#include "platform/events.h"
#include "platform/microphone_authorization.h"
#include "platform/multitouch.h"
#include "platform/network_path.h"
#include "platform/on_device_speech.h"
#include "platform/output_volume.h"
#include "platform/pasteboard.h"
#include "platform/side_effects.h"
#include "platform/simulated_accessibility.h"
#include "platform/simulated_events.h"
#include "platform/simulated_pasteboard.h"
#include "platform/simulated_pointer.h"
#include "platform/sound.h"
#include "platform/status_item.h"
#include "platform/views.h"
#include "platform/windows.h"
#include "platform/workspace.h"

namespace rz::platform {

struct DesktopState;
class SessionEventStream;

class SimulatedDesktop {
 public:
  struct Options {
    // Where side effects are journalled; none: a journal of its own.
    SideEffectJournal* journal = nullptr;
    // Delayed desktop behaviour (late activation, termination and paste
    // reads, the timeline); none: `Runtime::scheduler()` at the time.
    Scheduler* scheduler = nullptr;
    // Where delayed behaviour runs; none: the main loop.
    TaskRunner* runner = nullptr;
    // The process's desktop (`main`): journals into
    // `SideEffectJournal::shared()`, with the alerts and the application.
    bool processWide = false;
  };

  SimulatedDesktop();
  explicit SimulatedDesktop(Options options);
  ~SimulatedDesktop();
  SimulatedDesktop(const SimulatedDesktop&) = delete;
  SimulatedDesktop& operator=(const SimulatedDesktop&) = delete;

  // ---- Facilities.
  SimulatedAccessibility& accessibility();
  Workspace& workspace();
  WindowServer& windows();
  SimulatedPasteboard& pasteboard();
  SimulatedEventSystem& events();
  // The session's event stream and its taps (event_stream.h).
  SessionEventStream& sessionEvents();
  SimulatedPointer& pointer();
  Screens& screens();
  StatusBar& statusBar();
  audio::AudioHardware& audioHardware();
  audio::OutputVolume& outputVolume();
  MicrophoneAuthorization& microphoneAuthorization();
  SoundSystem& sounds();
  NetworkPaths& network();
  // The on-device speech analyzer (unavailable until scripted on).
  OnDeviceSpeech& onDeviceSpeech();
  SideEffectJournal& journal();
  // The accessibility announcements this process posted (announcements.h),
  // journalled in `journal()`.
  Announcements& announcements();
  // The panels of this process, drawn over the other windows (drawing.h),
  // and the display settings: Reduce Motion, the system version, the system
  // appearance (display.h).
  PanelRecorder& panels();
  DisplaySettings& display();
  // The other applications' windows, front to back, as a screen shows them.
  std::vector<SceneWindow> sceneWindows() const;
  // From now on writes the screen as PNG files into the options' folder at
  // each visible change, throttled (screen_frames.h); a second call does
  // nothing. False, with the reason, when the folder cannot be made.
  bool startScreenFrames(ScreenFrameOptions options, std::string& error);
  // Frames written so far (0 when none are being written); waits for the
  // frames already drawn to reach their files.
  std::size_t screenFramesWritten();
  // Pointing hardware: the device registry, the multitouch framework and the
  // window information list (multitouch.h), scripted through these too.
  SimulatedDeviceRegistry& deviceRegistry();
  SimulatedMultitouch& multitouch();
  SimulatedWindowInfoList& windowInfoList();

  // ---- Scripting: the world.
  std::shared_ptr<RunningApplication> addApplication(SimulatedApplication application);
  void setFrontmost(int32_t pid);
  void setOpenURLAccepted(bool accepted);
  // What opening an application answers from now on. An application it
  // launches runs from then on, listed with the opened bundle.
  void setOpenApplicationOutcome(Workspace::OpenApplicationOutcome outcome);
  // The application quits now, by itself (journaled "applicationTerminated");
  // false when no other application with that pid runs.
  bool quitApplication(int32_t pid);
  // Whole-process runs change the world from outside through a control file
  // (the scenario's "control"): commands appended to it, one a line, are
  // read every 100 ms on the main loop:
  //   "launch <pid> <bundle path>"  an application of that bundle starts;
  //   "quit <pid>"                  that application quits;
  //   "<verb> <argument>"           goes to the handler set for the verb
  //                                 (a user's action on the process's own UI).
  // Each command is journaled as "controlCommand": command, ok.
  void watchControlFile(std::filesystem::path control);
  void setControlCommand(std::string verb, std::function<bool(const std::string& argument)> handler);
  // The code-signature tool the system verifies bundles with
  // ("/usr/bin/codesign" unless scripted).
  std::filesystem::path codeSignatureTool() const;
  void setCodeSignatureTool(std::filesystem::path tool);
  // A window of a listed (or at least known) application, in front of the
  // windows of its level already there (behind those of higher levels).
  void addWindow(WindowInfo window);
  // The window leaves the list; its elements become invalid and lose focus.
  void closeWindow(uint32_t number);
  // Adds an element on top of the existing ones and returns its handle.
  ax::Element addElement(ax::ElementDescription description);
  // Changes a known element's description in place (a parent link that
  // points at itself or closes a cycle, an attribute of another type, an
  // error code); unknown elements are left alone.
  void updateElement(const ax::Element& element, const std::function<void(ax::ElementDescription&)>& change);
  // The element becomes its application's focused element, and the
  // application frontmost, as a user's click would make it.
  void setFocusedElement(std::optional<ax::Element> element);
  // The system-wide focused element answers `element` (while it lives)
  // instead of the frontmost application's focused element; none restores
  // that. The applications' own focused elements are left as they are.
  void setSystemFocusOverride(std::optional<ax::Element> element);
  void setApplicationBehaviour(int32_t pid, ApplicationBehaviour behaviour);
  // The machine wakes from sleep: the workspace's wake observers are called
  // on the desktop's runner.
  void postSystemDidWake();

  // ---- Scripted changes at set times (desktop_timeline.h).
  using TimelineStep = DesktopTimeline::Step;
  DesktopTimeline& timeline();

 private:
  struct Facilities;
  std::shared_ptr<DesktopState> state_;
  std::unique_ptr<Facilities> facilities_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Last, so it goes first: its steps act on the rest.
  DesktopTimeline timeline_{*this, *state_};
};

}  // namespace rz::platform
