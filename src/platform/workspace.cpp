#include "platform/workspace.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/process.h"
#include "platform/scenario.h"
#include "platform/side_effects.h"

namespace rz::platform {

namespace {

// One lock for the whole simulated desktop: every change is tiny.
std::mutex& desktopLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, std::string> describe(int32_t pid, const std::optional<std::string>& bundle) {
  return {{"pid", std::to_string(pid)}, {"bundleIdentifier", bundle.value_or("")}};
}

}  // namespace

struct RunningApplication::State {
  TerminateBehavior onTerminate;
  bool terminated = false;
  bool isSelf = false;
  bool terminationPending = false;
};

RunningApplication::RunningApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                       std::string localizedName, std::shared_ptr<State> state)
    : pid_(pid),
      bundleIdentifier_(std::move(bundleIdentifier)),
      localizedName_(std::move(localizedName)),
      state_(std::move(state)) {}

bool RunningApplication::isTerminated() const {
  std::lock_guard guard(desktopLock());
  return state_->terminated;
}

bool RunningApplication::terminate() {
  TerminateBehavior behavior;
  {
    std::lock_guard guard(desktopLock());
    if (state_->terminated) return false;
    behavior = state_->onTerminate;
  }
  auto fields = describe(pid_, bundleIdentifier_);
  fields["localizedName"] = localizedName_;
  SideEffectJournal::shared().record("terminateRequested", std::move(fields));

  auto finish = [state = state_, pid = pid_, bundle = bundleIdentifier_] {
    {
      std::lock_guard guard(desktopLock());
      if (state->terminated) return;
      state->terminated = true;
    }
    SideEffectJournal::shared().record("applicationTerminated", describe(pid, bundle));
  };
  {
    std::lock_guard guard(desktopLock());
    if (state_->isSelf) return true;  // this process quits only through its own termination
    if (behavior.kind == TerminateBehavior::Kind::refuse) return true;
    if (behavior.kind == TerminateBehavior::Kind::obeyAfterDelay) {
      if (state_->terminationPending) return true;
      state_->terminationPending = true;
    }
  }
  if (behavior.kind == TerminateBehavior::Kind::obey) {
    finish();
  } else {
    Runtime::scheduler().schedule(behavior.delay, MainLoop::shared(), std::move(finish));
  }
  return true;
}

struct Workspace::Impl {
  struct Entry {
    std::shared_ptr<RunningApplication> application;
    std::shared_ptr<RunningApplication::State> state;
  };
  std::vector<Entry> applications;  // launch order, this process first
  std::optional<int32_t> frontmostPid;
  bool openURLAccepted = true;

  void addSelf() {
    auto state = std::make_shared<RunningApplication::State>();
    state->isSelf = true;
    const auto& bundle = Bundle::main();
    std::string name = bundle.executablePath().filename().string();
    if (name.empty()) name = bundle.bundlePath().stem().string();
    applications.push_back(
        {std::make_shared<RunningApplication>(process::pid(), bundle.identifier(), name, state),
         state});
  }

  void add(SimulatedApplication application) {
    auto state = std::make_shared<RunningApplication::State>();
    state->onTerminate = application.onTerminate;
    applications.push_back({std::make_shared<RunningApplication>(
                                application.pid, std::move(application.bundleIdentifier),
                                std::move(application.localizedName), state),
                            state});
  }
};

Workspace::Workspace() : impl_(std::make_unique<Impl>()) {
  impl_->addSelf();
  if (auto section = scenario::section("workspace")) {
    if (!applyScenario(*section)) {
      std::fprintf(stderr, "[SimulatedPlatform] scenario=malformed section=workspace\n");
    }
  }
}

Workspace::~Workspace() = default;

Workspace& Workspace::shared() {
  // Leaked: delayed terminations may still reach it while statics unwind.
  static Workspace* const workspace = new Workspace;
  return *workspace;
}

std::vector<std::shared_ptr<RunningApplication>> Workspace::runningApplications() const {
  std::lock_guard guard(desktopLock());
  std::vector<std::shared_ptr<RunningApplication>> running;
  for (const auto& entry : impl_->applications) {
    if (!entry.state->terminated) running.push_back(entry.application);
  }
  return running;
}

std::shared_ptr<RunningApplication> Workspace::frontmostApplication() const {
  std::lock_guard guard(desktopLock());
  for (const auto& entry : impl_->applications) {
    if (entry.state->terminated) continue;
    if (impl_->frontmostPid ? entry.application->processIdentifier() == *impl_->frontmostPid
                            : entry.state->isSelf) {
      return entry.application;
    }
  }
  return nullptr;
}

bool Workspace::openURL(const std::string& url) {
  bool accepted;
  {
    std::lock_guard guard(desktopLock());
    accepted = impl_->openURLAccepted;
  }
  SideEffectJournal::shared().record("openURL",
                                     {{"url", url}, {"accepted", accepted ? "true" : "false"}});
  return accepted;
}

void Workspace::activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths) {
  std::string joined;
  for (const auto& path : paths) {
    if (!joined.empty()) joined += '\n';
    joined += path.string();
  }
  SideEffectJournal::shared().record("revealInFileViewer", {{"paths", joined}});
}

std::shared_ptr<RunningApplication> Workspace::addApplication(SimulatedApplication application) {
  std::lock_guard guard(desktopLock());
  impl_->add(std::move(application));
  return impl_->applications.back().application;
}

void Workspace::setFrontmost(int32_t pid) {
  std::lock_guard guard(desktopLock());
  impl_->frontmostPid = pid;
}

void Workspace::setOpenURLAccepted(bool accepted) {
  std::lock_guard guard(desktopLock());
  impl_->openURLAccepted = accepted;
}

bool Workspace::applyScenario(const std::string& jsonText) {
  auto document = nlohmann::json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return false;

  // Everything is parsed before anything is applied, so a bad entry changes nothing.
  std::vector<SimulatedApplication> applications;
  if (auto it = document.find("runningApplications"); it != document.end()) {
    if (!it->is_array()) return false;
    for (const auto& item : *it) {
      if (!item.is_object()) return false;
      auto pid = item.find("pid");
      if (pid == item.end() || !pid->is_number_integer()) return false;
      SimulatedApplication application;
      auto pidValue = pid->get<int64_t>();
      if (pidValue <= 0 || pidValue > INT32_MAX) return false;
      application.pid = static_cast<int32_t>(pidValue);
      if (auto bundle = item.find("bundleIdentifier"); bundle != item.end()) {
        if (!bundle->is_string()) return false;
        application.bundleIdentifier = bundle->get<std::string>();
      }
      if (auto name = item.find("localizedName"); name != item.end()) {
        if (!name->is_string()) return false;
        application.localizedName = name->get<std::string>();
      }
      if (auto terminate = item.find("terminate"); terminate != item.end()) {
        if (*terminate == "obey") {
          application.onTerminate = TerminateBehavior::obey();
        } else if (*terminate == "refuse") {
          application.onTerminate = TerminateBehavior::refuse();
        } else if (terminate->is_object() && terminate->contains("obeyAfterSeconds") &&
                   (*terminate)["obeyAfterSeconds"].is_number()) {
          double seconds = (*terminate)["obeyAfterSeconds"].get<double>();
          if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) return false;
          application.onTerminate = TerminateBehavior::obeyAfter(
              std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
        } else {
          return false;
        }
      }
      applications.push_back(std::move(application));
    }
  }
  std::optional<int32_t> frontmost;
  if (auto it = document.find("frontmostPid"); it != document.end()) {
    if (!it->is_number_integer()) return false;
    frontmost = static_cast<int32_t>(it->get<int64_t>());
  }
  std::optional<bool> accepted;
  if (auto it = document.find("openURLAccepted"); it != document.end()) {
    if (!it->is_boolean()) return false;
    accepted = it->get<bool>();
  }

  std::lock_guard guard(desktopLock());
  for (auto& application : applications) impl_->add(std::move(application));
  if (frontmost) impl_->frontmostPid = frontmost;
  if (accepted) impl_->openURLAccepted = *accepted;
  return true;
}

void Workspace::reset() {
  std::lock_guard guard(desktopLock());
  impl_->applications.resize(1);  // this process
  impl_->frontmostPid.reset();
  impl_->openURLAccepted = true;
}

}  // namespace rz::platform
