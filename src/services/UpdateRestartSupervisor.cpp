/*
 * Shows a small floating panel while an update replaces the app, follows the installer and the
 * parent process, and reopens the app when the update is done. start() arms a repeating timer and
 * a watch on the installer log, and both lead to tick(), which reads the current facts, decides
 * whether to hand over, launch or finish, and refreshes the panel. State lives in Impl and belongs
 * to the main thread; background work takes copies, posts its result back and reaches the
 * supervisor through a weak lifetime pointer. Stages are appended to the receipt file as JSON
 * lines, and end() closes things down once.
 */
#include "services/UpdateRestartSupervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/RotatingHistoryFiles.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/clock.h"
#include "platform/controls.h"
#include "platform/cursor.h"
#include "platform/desktop.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/settings_store.h"
#include "platform/side_effects.h"
#include "platform/text.h"
#include "platform/views.h"
#include "platform/workspace.h"
#include "services/FileWriteEvents.h"
#include "services/InternetDateTime.h"

namespace rz {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(100);
constexpr uint64_t kNonActivatingPanel = 1 << 7;
constexpr int kFloatingWindowLevel = 3;
constexpr uint64_t kJoinsAllSpacesBesideFullScreen = (1 << 0) | (1 << 8);
constexpr int kHUDMaterial = 13;
constexpr const char* kInitialStatus = "Finishing your update. We\u2019ll reopen automatically.";
constexpr const char* kRestartingTitle = "Rirerezudu is restarting";
constexpr const char* kRelaunchTitle = "Relaunch Rirerezudu";
// The product's web site, named in the text of a bundle that cannot be verified.
constexpr const char* kProductSiteDomain = "rirerezudu.com";

// Unbuffered, so the parent reads the line as soon as it is written.
void writeStandardOutput(const std::string& text) {
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A write may take only part of the text, so the loop continues from where it stopped. An
    // interrupted call is repeated; any other failure drops the rest without an error.
    const ssize_t written = ::write(STDOUT_FILENO, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// Signal 0 delivers nothing and only probes. Just ESRCH counts as gone, because a failure such as
// EPERM means that the process exists but may not be signalled.
bool processGone(int32_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Opens an existing regular file for reading without following a final
// symbolic link (a FIFO or device never blocks the open).
int openRegularNoFollow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status {};
  // The check is made on the open descriptor, not on the path, so the file that was checked is the
  // file that gets read.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A side file as a JSON object; none for anything that counts as absent.
std::optional<json> readSideFile(const fs::path& path) {
  const int fd = openRegularNoFollow(path);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[UpdateRestartSupervisor::kSideFileLimit];
  bool failed = false;
  // Reading stops once the limit is reached, and a file of kSideFileLimit bytes or more then
  // counts as absent. The largest file accepted is one byte smaller.
  while (bytes.size() < UpdateRestartSupervisor::kSideFileLimit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (failed || bytes.size() >= UpdateRestartSupervisor::kSideFileLimit) return std::nullopt;
  json value = json::parse(bytes, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

bool textEquals(const json& object, const char* key, const std::string& expected) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() && found->get<std::string>() == expected;
}

bool pidEquals(const json& object, int32_t pid) {
  auto found = object.find("pid");
  if (found == object.end() || !found->is_number_integer()) return false;
  // The sign test matters because a pid of -1 converts to 18446744073709551615, which a JSON
  // number could equal.
  if (found->is_number_unsigned()) return found->get<uint64_t>() == static_cast<uint64_t>(pid) && pid >= 0;
  return found->get<int64_t>() == pid;
}

std::optional<std::string> infoText(const fs::path& bundle, const char* key) {
  const auto info = platform::Bundle::at(bundle).infoDictionary();
  auto found = info.find(key);
  if (found == info.end()) return std::nullopt;
  if (const auto* text = found->second.get<std::string>()) return *text;
  return std::nullopt;
}

std::optional<fs::path> standardised(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  std::error_code error;
  // Resolves links in the part of the path that exists, so one bundle reached by two paths
  // compares equal. When that fails, the path is only tidied as text.
  auto resolved = fs::weakly_canonical(*path, error);
  if (error) return path->lexically_normal();
  return resolved;
}

// Each pair is the reason a readiness file may carry and the status text shown for it.
// readinessWait() ignores a reason not listed here, so a new one needs an entry before the panel
// can show it.
const std::vector<std::pair<std::string, std::string>>& readinessReasons() {
  static const std::vector<std::pair<std::string, std::string>> reasons{
      {"connection", "Connecting to Rirerezudu\u2026"},
      {"activation", "Getting dictation ready\u2026"},
      {"accessibility", "Waiting for Accessibility permission\u2026"},
      {"microphone", "Waiting for microphone permission\u2026"},
      {"account", "Waiting for sign-in\u2026"},
  };
  return reasons;
}

// Runs the system's code-signature tool on the bundle: passes only when it
// exits with status 0. A tool that cannot start fails the check.
bool signatureVerifies(const fs::path& tool, const fs::path& bundle) {
  platform::ChildProcess child;
  // Only the exit status counts; whatever the tool prints goes nowhere, so
  // no amount of it can hold the tool up.
  child.discardOutput();
  // launch() gives a truthy result on failure, hence the unnegated test.
  if (child.launch(tool.string(), {"--verify", "--deep", "--strict", bundle.string()})) return false;
  const int status = child.waitUntilExit();
  // The reason is compared as well as the number, so a tool ended by a signal does not pass.
  return child.terminationReason() == platform::ChildProcess::TerminationReason::exit && status == 0;
}


}  // namespace

// ---- The supervisor's state

struct UpdateRestartSupervisor::Impl {
  UpdateRestartRequest request;
  // The request's id in lower case. It names the side files beside the receipt, such as
  // "<id>.probe.json", and is what the ids inside them are compared with.
  std::string lowerID;
  fs::path folder;
  platform::SimulatedDesktop& desktop;
  platform::Scheduler& scheduler;
  platform::TaskRunner& mainThread;
  // Resolved once at construction, then compared with the resolved bundle path of running
  // applications in tick() and launch().
  fs::path resolvedBundleURL;

  std::shared_ptr<platform::Window> panel;
  std::shared_ptr<platform::TextField> title;
  std::shared_ptr<platform::TextField> status;
  std::shared_ptr<platform::View> progress;
  std::shared_ptr<platform::View> progressSegment;
  std::shared_ptr<platform::Button> button;

  std::shared_ptr<platform::RunningApplication> parent;
  std::optional<platform::TimerHandle> timer;
  std::unique_ptr<FileWriteEvents> installerEvents;
  // System uptime in seconds at the tick that first found the parent gone, and empty before that.
  // The 3 and 5 second limits and the receipt's millisecond values count from here.
  std::optional<double> exitAt;
  // The next log byte to read. It starts at the request's logOffset, so lines written before that
  // point are not considered.
  uint64_t offset = 0;
  // Log text after the last newline, kept until the rest of its line arrives.
  std::string pendingLog;
  UpdateInstallerObservation installer;
  bool recoveryBundleVerified = false;
  // Limits the bundle check to one per installer run; a new start line in the log clears it
  // together with recoveryBundleVerified.
  bool verificationStarted = false;
  // Set when a launch is requested and kept set after it is accepted. It is cleared when the
  // launch fails or the launched process exits, and it keeps the button hidden and blocks further
  // launches meanwhile.
  bool launchPending = false;
  std::shared_ptr<platform::RunningApplication> launchedApplication;
  std::optional<std::string> lastStage;
  bool reportedSlow = false;
  bool automaticLaunchAttempted = false;
  // Once set it stays set, but reading goes on at later ticks. It changes just the wording of the
  // waiting status.
  bool logReadFailed = false;
  bool ended = false;
  std::string publishedPanel;
  // Holds the owner's address and is set to null by the destructor. Callbacks keep it weakly, so
  // they neither extend the supervisor's life nor call into it afterwards.
  const std::shared_ptr<UpdateRestartSupervisor*> lifetime;

  Impl(UpdateRestartRequest r, platform::SimulatedDesktop& d, platform::Scheduler& sch, platform::TaskRunner& main,
       UpdateRestartSupervisor* owner)
      : request(std::move(r)),
        desktop(d),
        scheduler(sch),
        mainThread(main),
        lifetime(std::make_shared<UpdateRestartSupervisor*>(owner)) {}
};

namespace {

// Runs `body` with the supervisor while it exists.
template <typename Body>
void withSupervisor(const std::weak_ptr<UpdateRestartSupervisor*>& weak, Body body) {
  // The lock fails once Impl is gone; the null test covers a value that another holder still keeps
  // after the destructor has cleared it. Nothing here keeps the supervisor itself alive, so
  // callers must run on the thread that destroys it.
  auto lifetime = weak.lock();
  if (lifetime && *lifetime) body(**lifetime);
}

}  // namespace

UpdateRestartSupervisor::UpdateRestartSupervisor(UpdateRestartRequest request, platform::SimulatedDesktop& desktop,
                                                 platform::Scheduler& scheduler, platform::TaskRunner& mainThread)
    : impl_(std::make_unique<Impl>(std::move(request), desktop, scheduler, mainThread, this)) {
  auto& s = *impl_;
  s.lowerID = platform::lowercased(s.request.id);
  s.folder = fs::path(s.request.receiptPath).parent_path();
  // The dereference is valid because standardised() returns no value only when it is given none.
  s.resolvedBundleURL = *standardised(fs::path(s.request.bundlePath));
  s.offset = s.request.logOffset;

  platform::PanelSettings settings;
  settings.contentRect = {{0, 0}, {480, 170}};
  settings.styleMask = kNonActivatingPanel;
  settings.backing = 2;
  settings.defer = false;
  settings.opaque = false;
  settings.clearBackground = true;
  settings.hasShadow = true;
  settings.hidesOnDeactivate = false;
  settings.level = kFloatingWindowLevel;
  settings.collectionBehavior = kJoinsAllSpacesBesideFullScreen;
  s.panel = std::make_shared<platform::Window>(settings, "updateSupervisor");

  auto content = platform::VisualEffectView::make({{0, 0}, {480, 170}}, "updateSupervisor.content");
  content->material = kHUDMaterial;
  content->blendingMode = 0;
  content->state = 1;
  content->cornerRadius = 22;
  content->masksToBounds = true;

  auto icon = platform::ImageView::make({{22, 92}, {48, 48}}, "updateSupervisor.icon");
  // The view layer draws system symbols only: the bundle's icon file
  // ("Contents/Resources/RirerezuduIconSource.png") leaves it empty here.
  icon->cornerRadius = 11;
  icon->masksToBounds = true;

  s.title = platform::TextField::labelWithString(kRestartingTitle, "updateSupervisor.title");
  s.title->frame = {{84, 118}, {370, 26}};
  s.title->font = platform::Font::system(20, platform::FontWeight::semibold);

  s.status = platform::TextField::labelWithString(kInitialStatus, "updateSupervisor.status");
  s.status->frame = {{84, 71}, {370, 40}};
  s.status->font = platform::Font::system(13);

  s.progress = platform::View::make({{84, 52}, {370, 6}}, "updateSupervisor.progress");
  s.progress->backgroundColor = platform::Color{0.89, 0.86, 0.93, 1};
  s.progress->cornerRadius = 3;
  s.progress->masksToBounds = true;
  s.progress->isAccessibilityElement = true;
  s.progress->accessibilityRole = "AXProgressIndicator";
  s.progress->accessibilityLabel = "Restart in progress";

  s.progressSegment = platform::View::make({{0, 0}, {110, 6}}, "updateSupervisor.progressSegment");
  s.progressSegment->cornerRadius = 3;
  s.progressSegment->backgroundColor = platform::Color{0.5, 0.35, 0.77, 1};
  s.progress->addSubview(s.progressSegment);

  s.button = platform::Button::make({{260, 10}, {198, 32}}, "updateSupervisor.button");
  s.button->title = kRelaunchTitle;
  s.button->hidden = true;
  std::weak_ptr<UpdateRestartSupervisor*> weak = s.lifetime;
  s.button->action = [weak] { withSupervisor(weak, [](UpdateRestartSupervisor& self) { self.relaunch(); }); };

  content->addSubview(icon);
  content->addSubview(s.title);
  content->addSubview(s.status);
  content->addSubview(s.progress);
  content->addSubview(s.button);
  s.panel->setContentView(content);

  // Null when the workspace knows no such process. tick() takes that as a parent that has already
  // exited.
  s.parent = s.desktop.workspace().application(s.request.parentPID);
}

UpdateRestartSupervisor::~UpdateRestartSupervisor() {
  *impl_->lifetime = nullptr;
  if (impl_->timer) impl_->timer->cancel();
}

void UpdateRestartSupervisor::start() {
  auto& s = *impl_;
  // Placement: bottom middle of the screen under the pointer.
  const auto screens = s.desktop.screens().screens();
  const platform::Point pointer = s.desktop.pointer().location();
  std::optional<platform::Rect> visible;
  for (const auto& screen : screens) {
    const auto& f = screen.frame;
    // The far edges are excluded, so on adjoining screens a pointer on the shared border belongs
    // to one of them only.
    if (pointer.x >= f.origin.x && pointer.x < f.origin.x + f.size.width && pointer.y >= f.origin.y &&
        pointer.y < f.origin.y + f.size.height) {
      visible = screen.visibleFrame;
      break;
    }
  }
  // A pointer outside all screens falls back to the first one, and no screens at all to a 1000 by
  // 700 area.
  if (!visible && !screens.empty()) visible = screens.front().visibleFrame;
  const platform::Rect frame = visible.value_or(platform::Rect{{0, 0}, {1000, 700}});
  // 240 is half the panel's width of 480. In the fallback area this gives x = 500 - 240 = 260 and
  // y = 18.
  s.panel->setFrameOrigin({frame.origin.x + frame.size.width / 2 - 240, frame.origin.y + 18});
  s.panel->orderFrontRegardless();

  if (!s.desktop.display().reduceMotion()) {
    platform::Animation slide;
    slide.kind = platform::Animation::Kind::basic;
    slide.keyPath = "position.x";
    // 55 is half the segment's width of 110, and 315 is the track's 370 less 55, so the segment's
    // centre travels between the positions where it touches either end.
    slide.values = {55, 315};
    slide.duration = 1.4;
    slide.repeatCount = std::numeric_limits<double>::infinity();
    s.progressSegment->addAnimation("indeterminate", slide);
  }

  // The receipt line is written before the one on standard output, so a parent that reacts to the
  // output finds the stage already recorded if that write succeeded.
  record("supervisor_ready");
  writeStandardOutput("supervisor_ready\n");

  std::weak_ptr<UpdateRestartSupervisor*> weak = s.lifetime;
  // A write to the log brings a tick forward. The timer reads the log too, so a missed event costs
  // no more than a short delay.
  s.installerEvents = FileWriteEvents::open(
      s.request.installerLog, [weak] { withSupervisor(weak, [](UpdateRestartSupervisor& self) { self.tick(); }); },
      s.mainThread);
  // The parent's terminated state is seen by the step itself (the timer
  // reads the handle every 0.1 s).
  s.desktop.setControlCommand("press", [weak](const std::string& title) {
    bool pressed = false;
    withSupervisor(weak, [&](UpdateRestartSupervisor& self) {
      // The command presses only a visible button whose title matches exactly, and it reports
      // whether it did. It goes through performClick(), so it takes the same path as a click.
      auto& button = *self.impl_->button;
      if (button.hidden || button.title != title) return;
      button.performClick();
      pressed = true;
    });
    return pressed;
  });

  // The timer fires once, so the closure schedules itself again after each tick. It refers to
  // itself weakly, because a strong copy inside it would form a cycle and never be freed; the
  // strong copy is held by the scheduled callback.
  auto repeat = std::make_shared<std::function<void()>>();
  *repeat = [weak, weakRepeat = std::weak_ptr<std::function<void()>>(repeat)] {
    withSupervisor(weak, [&](UpdateRestartSupervisor& self) {
      self.tick();
      // tick() may have called end(), which cancels the timer; scheduling again here would undo
      // that.
      if (self.impl_->ended) return;
      if (auto again = weakRepeat.lock()) {
        self.impl_->timer = self.impl_->scheduler.schedule(kTickInterval, self.impl_->mainThread,
                                                           [again] { (*again)(); });
      }
    });
  };
  s.timer = s.scheduler.schedule(kTickInterval, s.mainThread, [repeat] { (*repeat)(); });
  publishPanel();
}

// ---- Receipt

void UpdateRestartSupervisor::record(const std::string& stage, std::optional<int64_t> milliseconds) {
  auto& s = *impl_;
  json line{{"at", InternetDateTime::formatWholeSeconds(s.scheduler.clock().wallNow())},
            {"id", s.lowerID},
            {"stage", stage},
            {"uptime", s.scheduler.clock().systemUptimeSeconds()}};
  if (milliseconds) {
    const char* key = stage == "automatic_launch_requested" ? "exitToLaunchRequestMs"
                      : stage == "launch_probe_observed"    ? "exitToLaunchMs"
                      : stage == "app_connected"            ? "exitToConnectedMs"
                                                            : "exitToReadyMs";
    line[key] = *milliseconds;
  }
  std::string bytes;
  try {
    // dump() throws on text that is not valid UTF-8. The line is then left out, since a lost
    // receipt line must not stop the update from being followed.
    bytes = line.dump() + "\n";
  } catch (const json::exception&) {
    return;
  }
  // Never through a link, and only into a regular file: the path comes from
  // the request, and a link planted there must not redirect the lines.
  const int fd = ::open(s.request.receiptPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0600);
  if (fd < 0) return;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    // The file is opened for appending, so the remainder of a partial write still lands at the
    // end. Failures are ignored and the supervisor carries on without the line.
    while (left > 0) {
      const ssize_t written = ::write(fd, data, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  ::close(fd);
}

// ---- Side files

bool UpdateRestartSupervisor::replacementNoticeIsReady() const {
  const auto& s = *impl_;
  auto notice = readSideFile(s.folder / (s.lowerID + ".superseded.json"));
  if (!notice) return false;
  // One value that is not text rejects the whole notice. This also means that the
  // get<std::string>() on "replacement" below cannot throw.
  for (const auto& [key, value] : notice->items()) {
    if (!value.is_string()) return false;
  }
  if (!textEquals(*notice, "id", s.lowerID)) return false;
  auto replacement = notice->find("replacement");
  if (replacement == notice->end()) return false;
  const std::string text = replacement->get<std::string>();
  // A notice that names this supervisor's own id as the replacement is ignored, so it cannot make
  // the supervisor step aside for itself.
  return isUUIDText(text) && text != s.lowerID;
}

bool UpdateRestartSupervisor::launchProbeMatches(int32_t pid) const {
  const auto& s = *impl_;
  // The probe counts only when the request asked for it and both the running helper and the
  // followed app carry the canary identifiers. With other bundles a probe file is ignored and the
  // ready receipt decides.
  if (!s.request.launchProbe) return false;
  if (platform::Bundle::main().identifier() != std::optional<std::string>(kCanaryHelperIdentifier)) return false;
  if (infoText(s.request.bundlePath, "CFBundleIdentifier") != std::optional<std::string>(kCanaryAppIdentifier))
    return false;
  auto probe = readSideFile(s.folder / (s.lowerID + ".probe.json"));
  return probe && textEquals(*probe, "id", s.lowerID) && pidEquals(*probe, pid) &&
         textEquals(*probe, "version", s.request.targetVersion);
}

std::optional<std::string> UpdateRestartSupervisor::readyReceiptStage(int32_t pid) const {
  const auto& s = *impl_;
  auto receipt = readSideFile(s.request.readyPath);
  if (!receipt) return std::nullopt;
  auto id = receipt->find("id");
  // This id is lower-cased before comparing, so the app may write the UUID in either case. The
  // other side files must carry it in lower case.
  if (id == receipt->end() || !id->is_string() || platform::lowercased(id->get<std::string>()) != s.lowerID)
    return std::nullopt;
  // Version and pid must both match, so a receipt left by another process or another version does
  // not end the wait.
  if (!textEquals(*receipt, "version", s.request.targetVersion) || !pidEquals(*receipt, pid)) return std::nullopt;
  // A missing or unknown "readinessBasis" counts as "dictation_ready"; only the exact text
  // "app_connected" selects the other stage.
  return textEquals(*receipt, "readinessBasis", "app_connected") ? "app_connected" : "dictation_ready";
}

std::optional<std::pair<std::string, std::string>> UpdateRestartSupervisor::readinessWait(int32_t pid) const {
  const auto& s = *impl_;
  auto note = readSideFile(s.folder / (s.lowerID + ".readiness.json"));
  // The note is tied to the pid, so one left by an earlier process is not shown for the current
  // candidate. Without a usable note tick() shows the general opening text.
  if (!note || !textEquals(*note, "id", s.lowerID) || !pidEquals(*note, pid)) return std::nullopt;
  auto reason = note->find("reason");
  if (reason == note->end() || !reason->is_string()) return std::nullopt;
  for (const auto& entry : readinessReasons()) {
    if (entry.first == reason->get<std::string>()) return entry;
  }
  return std::nullopt;
}

// ---- Recovery check

void UpdateRestartSupervisor::verifyRecoveryBundleIfNeeded() {
  auto& s = *impl_;
  if (s.verificationStarted) return;
  s.verificationStarted = true;
  const fs::path bundle = s.request.bundlePath;
  // After a failed update the bundle on disk may be the new version or the one before it, and
  // either may be reopened if its signature verifies.
  std::vector<std::string> acceptable{s.request.targetVersion};
  if (s.request.sourceVersion) acceptable.push_back(*s.request.sourceVersion);
  const auto installerRun = s.installer.processID;
  const fs::path tool = s.desktop.codeSignatureTool();
  std::weak_ptr<UpdateRestartSupervisor*> weak = s.lifetime;
  // Reading the bundle and waiting for the signature tool can take long enough to freeze the
  // panel, so both happen on their own thread, with copies of what they need from the supervisor's
  // state.
  std::thread([weak, &mainThread = s.mainThread, bundle, acceptable, installerRun, tool] {
    const auto version = infoText(bundle, "CFBundleShortVersionString");
    const bool versionAccepted =
        version && std::find(acceptable.begin(), acceptable.end(), *version) != acceptable.end();
    // The version is checked first, so the tool is not run on a bundle that would be refused
    // anyway.
    const bool verified = versionAccepted && signatureVerifies(tool, bundle);
    mainThread.post([weak, installerRun, verified] {
      withSupervisor(weak, [&](UpdateRestartSupervisor& self) {
        auto& s = *self.impl_;
        // A result for an installer run that is no longer the one followed
        // is dropped.
        if (s.ended || s.installer.processID != installerRun) return;
        s.recoveryBundleVerified = verified;
        // The stage is recorded for both results; a refusal also changes the status text, which
        // tick() then leaves in place.
        self.record(verified ? "recovery_bundle_verified" : "recovery_bundle_unavailable");
        if (!verified) {
          self.show("recovery_unavailable", std::string("Rirerezudu couldn\u2019t be verified. Reinstall it from ") +
                                                kProductSiteDomain + "; your saved data is kept.");
        }
        self.publishPanel();
      });
    });
  }).detach();
}

// ---- Installer log

void UpdateRestartSupervisor::readInstallerProgress() {
  auto& s = *impl_;
  const int fd = ::open(s.request.installerLog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    s.logReadFailed = true;
    return;
  }
  // Closes the descriptor on each of the early returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    s.logReadFailed = true;
    return;
  }
  const auto length = static_cast<uint64_t>(status.st_size);
  // A log shorter than what was read was truncated or replaced: its lines
  // from the start would be a run already followed, or another run's, so
  // nothing of it is read and the panel no longer trusts the log.
  if (length < s.offset) {
    s.logReadFailed = true;
    return;
  }
  // Nothing new was written, which is the usual case for a tick driven by the timer.
  if (length == s.offset) return;
  // At most kLogChunkBytes are taken per call; a larger backlog is worked off over the following
  // ticks.
  std::string bytes(static_cast<std::size_t>(std::min<uint64_t>(length - s.offset, kLogChunkBytes)), '\0');
  ssize_t got;
  do {
    got = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(s.offset));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    s.logReadFailed = true;
    return;
  }
  bytes.resize(static_cast<std::size_t>(got));
  // Advances by the raw bytes read and not by the converted text, whose length may differ once
  // malformed bytes are replaced.
  s.offset += static_cast<uint64_t>(got);
  s.pendingLog += platform::wellFormedUTF8(bytes);

  std::size_t newline;
  while ((newline = s.pendingLog.find('\n')) != std::string::npos) {
    const std::string line = s.pendingLog.substr(0, newline);
    s.pendingLog.erase(0, newline + 1);
    // Asked for again at each line, because the installer may have replaced the bundle since the
    // one before.
    const auto installed = infoText(s.request.bundlePath, "CFBundleShortVersionString");
    if (auto stage = s.installer.consume(line, installed, s.request.targetVersion)) {
      // A new installer run may change the bundle again, so an earlier check no longer says
      // anything about it and must be repeated if this run fails too.
      if (*stage == "installation_started") {
        s.recoveryBundleVerified = false;
        s.verificationStarted = false;
      }
      record(*stage);
    }
  }
  // An unfinished line longer than the limit is dropped so that the buffer cannot grow without
  // bound. What follows of it is later read as a line of its own.
  if (s.pendingLog.size() > kLogChunkBytes) {
    s.pendingLog.clear();
    s.logReadFailed = true;
  }
}

// ---- The step

bool UpdateRestartSupervisor::installerGone() const {
  const auto& pid = impl_->installer.processID;
  // An installer not yet seen in the log counts as not gone, so recovery cannot begin before a
  // process number is known.
  return pid && processGone(*pid);
}

std::optional<double> UpdateRestartSupervisor::elapsed() const {
  // Empty while the parent still runs. Uptime is used because a change of the wall clock would
  // distort the interval.
  if (!impl_->exitAt) return std::nullopt;
  return impl_->scheduler.clock().systemUptimeSeconds() - *impl_->exitAt;
}

void UpdateRestartSupervisor::end() {
  auto& s = *impl_;
  if (s.ended) return;
  // Set before anything is torn down, so a tick or a verification result already queued returns
  // without acting and the timer is not armed again.
  s.ended = true;
  if (s.timer) s.timer->cancel();
  s.installerEvents.reset();
  s.panel->orderOut();
  publishPanel();
  platform::Application::shared().terminate();
}

void UpdateRestartSupervisor::tick() {
  auto& s = *impl_;
  if (s.ended) return;
  // Comes before everything else, so a superseded supervisor neither launches the app nor changes
  // the panel text on its way out.
  if (replacementNoticeIsReady()) {
    record("notice_handoff");
    end();
    return;
  }
  // Recorded once, at the first tick that finds the parent gone, so the measured start can lag the
  // real exit by about one tick.
  if (!s.exitAt && (!s.parent || s.parent->isTerminated())) {
    s.exitAt = s.scheduler.clock().systemUptimeSeconds();
    record("main_exited");
  }
  readInstallerProgress();
  // While the parent runs the log is followed, but nothing is launched and the button stays
  // hidden.
  if (!s.exitAt) {
    publishPanel();
    return;
  }
  const double since = *elapsed();
  // Fractions are cut off: 1.2509 seconds is recorded as 1250.
  const auto milliseconds = static_cast<int64_t>(since * 1000);

  if (since > 3 && !s.reportedSlow) {
    record("restart_target_missed");
    s.reportedSlow = true;
  }
  // The launched process ended without a valid receipt. Clearing launchPending lets the button
  // return, but the automatic launch is not repeated because its own flag stays set.
  if (s.launchedApplication && s.launchedApplication->isTerminated()) {
    s.launchedApplication.reset();
    s.launchPending = false;
    record("replacement_exited_before_ready");
  }

  std::shared_ptr<platform::RunningApplication> candidate;
  for (const auto& application : s.desktop.workspace().runningApplications()) {
    // The parent runs from the same bundle path, so it has to be left out or it could be taken for
    // the reopened app.
    if (application->processIdentifier() == s.request.parentPID || application->isTerminated()) continue;
    if (standardised(application->bundleURL()) == std::optional<fs::path>(s.resolvedBundleURL)) {
      candidate = application;
      break;
    }
  }
  // Covers an accepted launch that the list of running applications does not match by path.
  if (!candidate) candidate = s.launchedApplication;

  if (candidate) {
    const int32_t pid = candidate->processIdentifier();
    if (launchProbeMatches(pid)) {
      record("launch_probe_observed", milliseconds);
      // The acknowledgement repeats the id and the pid, so its reader can tell which launch was
      // seen. It is written before end(), which closes the supervisor.
      const std::string acknowledgement = json{{"id", s.lowerID}, {"pid", pid}}.dump();
      (void)platform::files::atomicWrite(s.folder / (s.lowerID + ".probe-ack.json"), acknowledgement, 0600);
      end();
      return;
    }
    if (auto stage = readyReceiptStage(pid)) {
      record(*stage, milliseconds);
      end();
      return;
    }
  }

  // Needs a confirmed installation and no running copy. The flag is set before the call, so even
  // an attempt that launch() turns down is not made again; after that the button is the way to
  // reopen.
  if (s.installer.completed && !candidate && s.request.automaticLaunch && !s.automaticLaunchAttempted) {
    s.automaticLaunchAttempted = true;
    launch(true);
  }
  // A failed installer that still runs may yet recover and change the bundle, so the check waits
  // until its process is gone.
  if (s.installer.failed && installerGone()) verifyRecoveryBundleIfNeeded();

  const bool gone = installerGone();
  const bool recoveryReady = s.installer.failed && gone && s.recoveryBundleVerified;
  // Remembered so that "relaunch_available" is recorded just on the tick that reveals the button,
  // not on each one while it stays visible.
  const bool wasHidden = s.button->hidden;
  s.button->title = recoveryReady ? "Open Rirerezudu" : kRelaunchTitle;
  // Only an installer known to be done (or a checked bundle it left) may be
  // reopened: an app opened while the installer still replaces it would run
  // from a half-written bundle.
  s.button->hidden = !(since >= 5 && (recoveryReady || s.installer.completed) && !candidate && !s.launchPending);
  s.title->text = s.installer.failed ? "Your update needs attention" : kRestartingTitle;

  // A running copy takes priority over what the installer reported, so the status describes the
  // app that is opening even after a failed update.
  if (candidate) {
    if (auto wait = readinessWait(candidate->processIdentifier())) {
      show("readiness_waiting_" + wait->first, wait->second);
    } else {
      show("process_started", "Opening Rirerezudu\u2026");
    }
  } else if (s.installer.failed) {
    // Keeps the advice to reinstall on screen. Without this the "update_failed" text would replace
    // it at the next tick, and the panel would keep saying that the bundle is being checked.
    if (s.verificationStarted && !s.recoveryBundleVerified && s.lastStage == std::optional<std::string>("recovery_unavailable")) {
      publishPanel();
      return;
    }
    show("update_failed", recoveryReady ? "Your update couldn\u2019t finish. Open Rirerezudu to try again."
                          : gone        ? "The update couldn\u2019t finish. Checking that Rirerezudu can reopen safely\u2026"
                                        : "The installer is recovering from a problem\u2026");
  } else if (s.installer.completed) {
    // The 5 second limit is the one that reveals the button, so the text does not mention the
    // button before it can appear.
    show("install_complete", since < 5 ? "Opening Rirerezudu\u2026"
                                       : "Rirerezudu hasn\u2019t reopened yet. You can relaunch it below.");
  } else if (since >= 5) {
    show("still_installing", s.logReadFailed ? "Waiting for the installer to confirm completion\u2026"
                                             : "Still installing your update\u2026");
  }
  if (wasHidden && !s.button->hidden) record("relaunch_available");
  publishPanel();
}

// ---- Relaunch

void UpdateRestartSupervisor::launch(bool automatic) {
  auto& s = *impl_;
  // Checked again here although the button is already governed by the same facts, because the
  // installer may have changed state since the last tick.
  const bool recoveryAllowed = s.installer.processID && installerGone() && s.installer.failed && s.recoveryBundleVerified;
  if (!s.installer.completed && !recoveryAllowed) return;
  if (s.launchPending) return;
  // Looks once more for a running copy, so a press does not open a second one. Unlike tick(), this
  // does not leave out the parent.
  for (const auto& application : s.desktop.workspace().runningApplications()) {
    if (!application->isTerminated() &&
        standardised(application->bundleURL()) == std::optional<fs::path>(s.resolvedBundleURL)) {
      return;
    }
  }
  // Set before the request goes out, so a second press that arrives before the answer returns
  // early.
  s.launchPending = true;
  s.button->hidden = true;
  const std::string stage = automatic                ? "automatic_launch_requested"
                            : s.installer.completed ? "relaunch_requested"
                                                    : "recovery_open_requested";
  std::optional<int64_t> milliseconds;
  if (auto since = elapsed()) milliseconds = static_cast<int64_t>(*since * 1000);
  record(stage, milliseconds);
  publishPanel();

  std::weak_ptr<UpdateRestartSupervisor*> weak = s.lifetime;
  auto& workspace = s.desktop.workspace();
  workspace.openApplication(s.request.bundlePath, {}, [weak, &workspace, &mainThread = s.mainThread](
                                                          platform::Workspace::OpenApplicationOutcome outcome) {
    // The answer is handled on the main thread whichever thread delivers it, since it changes
    // Impl. If the supervisor is gone by then it is dropped.
    mainThread.post([weak, &workspace, outcome] {
      withSupervisor(weak, [&](UpdateRestartSupervisor& self) {
        auto& s = *self.impl_;
        std::shared_ptr<platform::RunningApplication> launched;
        // A pid the workspace no longer knows gives null, so an app that vanished at once is
        // handled as a failed launch and the button can come back.
        if (!outcome.error && outcome.pid) launched = workspace.application(*outcome.pid);
        if (launched) {
          s.launchedApplication = launched;
          s.launchPending = true;
          self.record("launch_accepted");
        } else {
          s.launchedApplication.reset();
          s.launchPending = false;
          self.record("launch_failed");
        }
      });
    });
  });
}

void UpdateRestartSupervisor::relaunch() { launch(false); }

void UpdateRestartSupervisor::show(const std::string& stage, const std::string& text) {
  auto& s = *impl_;
  s.status->text = text;
  // The text is refreshed at each call, but the receipt gets a line only when the stage changes;
  // otherwise the timer would add about ten lines a second. "install_complete" thus changes its
  // wording at 5 seconds without a second line.
  if (s.lastStage != stage) {
    s.lastStage = stage;
    record(stage);
  }
}

// The panel as the user sees it, journaled when it changes so a whole-process
// run can follow it.
void UpdateRestartSupervisor::publishPanel() {
  auto& s = *impl_;
  const std::string visible = s.panel->isVisible() ? "true" : "false";
  const std::string buttonVisible = s.button->hidden ? "false" : "true";
  // The five visible facts are joined into one text, so a single comparison tells whether a new
  // journal entry is due.
  const std::string summary =
      visible + "\n" + s.title->text + "\n" + s.status->text + "\n" + s.button->title + "\n" + buttonVisible;
  if (summary == s.publishedPanel) return;
  s.publishedPanel = summary;
  s.desktop.journal().record("updateSupervisorPanel", {{"visible", visible},
                                                       {"title", s.title->text},
                                                       {"status", s.status->text},
                                                       {"button", s.button->title},
                                                       {"buttonVisible", buttonVisible}});
}

// ---- Entry

namespace {

// Delays building the supervisor and its panel until the application has finished launching, and
// then owns it. The request is moved out at that point, so the callback is meant to run once.
class SupervisorDelegate final : public platform::ApplicationDelegate {
 public:
  SupervisorDelegate(UpdateRestartRequest request, platform::SimulatedDesktop& desktop, platform::Scheduler& scheduler,
                     platform::TaskRunner& mainThread)
      : request_(std::move(request)), desktop_(desktop), scheduler_(scheduler), mainThread_(mainThread) {}
  void applicationDidFinishLaunching() override {
    supervisor_ = std::make_unique<UpdateRestartSupervisor>(std::move(request_), desktop_, scheduler_, mainThread_);
    supervisor_->start();
  }
  void applicationWillTerminate() override {}

 private:
  UpdateRestartRequest request_;
  platform::SimulatedDesktop& desktop_;
  platform::Scheduler& scheduler_;
  platform::TaskRunner& mainThread_;
  std::unique_ptr<UpdateRestartSupervisor> supervisor_;
};

}  // namespace

void UpdateRestartSupervisor::runIfRequested(platform::SimulatedDesktop& desktop, platform::Scheduler& scheduler,
                                             platform::TaskRunner& mainThread) {
  // Returns to the caller only when the arguments do not ask for a supervisor. In that case
  // nothing has been touched; otherwise the process ends inside this function.
  auto run = invocation(platform::process::arguments());
  if (!run) return;
  // A supervisor started with a bad request exits with status 1 and does not fall through into a
  // normal app start.
  if (!run->request) std::_Exit(1);
  auto& request = run->request;
  TaskTestRuntime::defaults().setVolatile("ApplePersistenceIgnoreState", platform::PlistValue(true));
  auto& application = platform::Application::shared();
  // An accessory application shows its panel without a Dock icon or a menu bar of its own.
  application.setActivationPolicy(platform::ActivationPolicy::accessory);
  // Allocated and not freed, because the process leaves through _Exit, which runs no destructors.
  // The delegate therefore outlives the whole run loop.
  static SupervisorDelegate* delegate = new SupervisorDelegate(std::move(*request), desktop, scheduler, mainThread);
  application.setDelegate(delegate);
  desktop.timeline().start();
  application.run();
  // _Exit does not flush the standard streams, so buffered output would be lost without this call.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace rz
