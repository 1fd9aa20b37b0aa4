/*
 * Plays the applications of a simulated desktop: quitting, activation, launches, scripted answers
 * to open requests, and wake notices. Methods read the scripted behaviour under the desktop's
 * lock, release it, write the journal, and then act at once or through the desktop's scheduler or
 * runner. An application's State is shared between its handle and its entry in the desktop's list,
 * so both see the same terminated flag. Delayed steps test that flag again when they run, because
 * the application may have quit in between. Wake observers are kept apart, under a lock of their
 * own.
 */
#include "platform/workspace.h"

#include <algorithm>

#include "platform/desktop_state.h"

namespace rz::platform {

namespace {

// A missing bundle identifier is written as an empty string, so the key is present in every entry.
std::map<std::string, std::string> describe(int32_t pid, const std::optional<std::string>& bundle) {
  return {{"pid", std::to_string(pid)}, {"bundleIdentifier", bundle.value_or("")}};
}

}  // namespace

// The desktop's list owns the handles, so the handle refers back weakly; a shared pointer would
// form a cycle and keep the desktop alive.
RunningApplication::RunningApplication(int32_t pid, std::optional<std::string> bundleIdentifier,
                                       std::string localizedName, std::optional<std::filesystem::path> bundleURL,
                                       std::shared_ptr<State> state, std::weak_ptr<DesktopState> desktop)
    : pid_(pid),
      bundleIdentifier_(std::move(bundleIdentifier)),
      localizedName_(std::move(localizedName)),
      bundleURL_(std::move(bundleURL)),
      state_(std::move(state)),
      desktop_(std::move(desktop)) {}

// A handle that outlives its desktop reports its application as terminated. The flag is guarded by
// the desktop's lock, not by one of its own.
bool RunningApplication::isTerminated() const {
  auto desktop = desktop_.lock();
  if (!desktop) return true;
  std::lock_guard guard(desktop->lock);
  return state_->terminated;
}

// Answers whether the request was delivered, not whether it was obeyed: a refusing application
// also gives true. The request is journaled before the behaviour is applied, so refused and
// repeated requests appear there too.
bool RunningApplication::terminate() {
  auto desktop = desktop_.lock();
  if (!desktop) return false;
  TerminateBehavior behavior;
  {
    std::lock_guard guard(desktop->lock);
    if (state_->terminated) return false;
    behavior = state_->onTerminate;
  }
  auto fields = describe(pid_, bundleIdentifier_);
  fields["localizedName"] = localizedName_;
  desktop->journal.record("terminateRequested", std::move(fields));

  // Used for both the immediate and the delayed quit. It captures the shared State and a weak
  // desktop instead of `this`, so a delayed quit still works after the handle is gone and does
  // nothing after the desktop is.
  auto finish = [weak = desktop_, state = state_, pid = pid_, bundle = bundleIdentifier_] {
    auto desktop = weak.lock();
    if (!desktop) return;
    {
      std::lock_guard guard(desktop->lock);
      // Another request may have ended the application first; returning here keeps the
      // invalidation and the journal entry to one per application.
      if (state->terminated) return;
      state->terminated = true;
      desktop->invalidateApplication(pid);
    }
    desktop->journal.record("applicationTerminated", describe(pid, bundle));
  };
  {
    std::lock_guard guard(desktop->lock);
    if (state_->isSelf) return true;  // this process quits only through its own termination
    if (behavior.kind == TerminateBehavior::Kind::refuse) return true;
    if (behavior.kind == TerminateBehavior::Kind::obeyAfterDelay) {
      // A repeated request neither restarts nor doubles the delay: with a delay of 3 s, requests
      // at 0 s and 1 s lead to one quit at 3 s.
      if (state_->terminationPending) return true;
      state_->terminationPending = true;
    }
  }
  // `finish` takes the desktop's lock itself, so it is called only after the block above has
  // released it. Refusals have already returned, which leaves the delayed kind for the other
  // branch.
  if (behavior.kind == TerminateBehavior::Kind::obey) {
    finish();
  } else {
    desktop->scheduler().schedule(behavior.delay, desktop->runner(), std::move(finish));
  }
  return true;
}

bool RunningApplication::activate() {
  auto desktop = desktop_.lock();
  if (!desktop) return false;
  Duration delay;
  {
    std::lock_guard guard(desktop->lock);
    if (state_->terminated) return false;
    auto* application = desktop->application(pid_);
    if (application && application->behaviour.refusesActivation) return false;
    // An application that is not in the list has no script and comes forward without delay.
    delay = application ? application->behaviour.activationDelay : Duration::zero();
  }
  auto bringForward = [weak = desktop_, state = state_, pid = pid_, bundle = bundleIdentifier_] {
    auto desktop = weak.lock();
    if (!desktop) return;
    {
      std::lock_guard guard(desktop->lock);
      // If the application quits during the delay, the frontmost one stays as it is and nothing is
      // journaled.
      if (state->terminated) return;
      desktop->setFrontmostPid(pid);
    }
    desktop->journal.record("applicationActivated", describe(pid, bundle));
  };
  // Without a delay the change is made before `activate` returns. Delayed requests are not merged:
  // two calls schedule two changes and give two journal entries.
  if (delay <= Duration::zero()) {
    bringForward();
  } else {
    desktop->scheduler().schedule(delay, desktop->runner(), std::move(bringForward));
  }
  return true;
}

bool RunningApplication::isActive() const {
  auto desktop = desktop_.lock();
  if (!desktop) return false;
  std::lock_guard guard(desktop->lock);
  return !state_->terminated && desktop->frontmost() == pid_;
}

std::vector<std::shared_ptr<RunningApplication>> SimulatedWorkspace::runningApplications() const {
  std::lock_guard guard(state_->lock);
  std::vector<std::shared_ptr<RunningApplication>> running;
  for (const auto& entry : state_->applications) {
    // An entry can stay in the list after its application quit, so the flag decides, not mere
    // presence.
    if (!entry.state->terminated) running.push_back(entry.handle);
  }
  return running;
}

std::shared_ptr<RunningApplication> SimulatedWorkspace::frontmostApplication() const {
  std::lock_guard guard(state_->lock);
  auto* entry = state_->application(state_->frontmost());
  // Null when the frontmost pid is not listed or its application has quit; no other application is
  // put in its place.
  if (!entry || entry->state->terminated) return nullptr;
  return entry->handle;
}

std::shared_ptr<RunningApplication> SimulatedWorkspace::application(int32_t pid) const {
  std::lock_guard guard(state_->lock);
  auto* entry = state_->application(pid);
  if (!entry || entry->state->terminated) return nullptr;
  return entry->handle;
}

bool SimulatedWorkspace::openURL(const std::string& url) {
  bool accepted;
  {
    std::lock_guard guard(state_->lock);
    accepted = state_->openURLAccepted;
  }
  state_->journal.record("openURL", {{"url", url}, {"accepted", accepted ? "true" : "false"}});
  return accepted;
}

// Launches nothing real: the scripted outcome is copied, journaled, and, if it carries a pid,
// turned into a listed application. The completion is posted last, so the listing is already done
// when it runs.
void SimulatedWorkspace::openApplication(const std::filesystem::path& bundleURL,
                                         const OpenConfiguration& configuration,
                                         std::function<void(OpenApplicationOutcome)> completion) {
  OpenApplicationOutcome outcome;
  {
    std::lock_guard guard(state_->lock);
    outcome = state_->openApplicationOutcome;
  }
  std::string arguments;
  for (const auto& argument : configuration.arguments) arguments += (arguments.empty() ? "" : "\n") + argument;
  state_->journal.record("openApplication", {{"path", bundleURL.string()},
                                             {"newInstance", configuration.createsNewApplicationInstance ? "true" : "false"},
                                             {"arguments", arguments},
                                             {"launched", outcome.pid ? "true" : "false"}});
  if (outcome.pid) {
    // A launched application runs from now on, listed with the bundle it
    // was opened from (unless one of that pid already runs).
    auto state = std::make_shared<RunningApplication::State>();
    // No bundle identifier is known here, and the name comes from the path:
    // "/Applications/Notes.app" gives "Notes".
    auto handle = std::make_shared<RunningApplication>(*outcome.pid, std::nullopt, bundleURL.stem().string(),
                                                       bundleURL, state, state_);
    std::lock_guard guard(state_->lock);
    // Checked and changed under one lock so that two launches with the same pid cannot both be
    // added. If one is already running, its entry stays and the new handle is dropped.
    const bool listed = std::any_of(state_->applications.begin(), state_->applications.end(), [&](const auto& app) {
      return app.handle->processIdentifier() == *outcome.pid && !app.state->terminated;
    });
    if (!listed) {
      // The pid of an application that quit may be handed out again.
      std::erase_if(state_->applications, [&](const auto& app) {
        // Lookups go by pid, and a stale entry found first would make the new application look
        // terminated.
        return app.handle->processIdentifier() == *outcome.pid && app.state->terminated;
      });
      state_->applications.push_back({handle, state, {}, std::nullopt});
    }
  }
  if (!completion) return;
  state_->runner().post([completion = std::move(completion), outcome] { completion(outcome); });
}

void SimulatedWorkspace::activateFileViewerSelecting(const std::vector<std::filesystem::path>& paths) {
  std::string joined;
  for (const auto& path : paths) {
    if (!joined.empty()) joined += '\n';
    joined += path.string();
  }
  state_->journal.record("revealInFileViewer", {{"paths", joined}});
}

}  // namespace rz::platform

namespace rz::platform {

// Tokens only count up, so a removed observer's token is not handed to a later one. The handler
// sits in a shared pointer so that a posted wake can refer to it weakly.
uint64_t SimulatedWorkspace::addDidWakeObserver(std::function<void()> handler) {
  std::lock_guard guard(wakeLock_);
  const uint64_t token = nextWakeToken_++;
  wakeObservers_.emplace(token, std::make_shared<std::function<void()>>(std::move(handler)));
  return token;
}

void SimulatedWorkspace::removeDidWakeObserver(uint64_t token) {
  std::lock_guard guard(wakeLock_);
  // This drops the owning reference, which silences wakes already posted but not yet run. An
  // unknown token is ignored.
  wakeObservers_.erase(token);
}

// Works from a snapshot taken under the lock, so an observer added afterwards hears only the next
// wake. Each observer gets a task of its own.
void SimulatedWorkspace::postDidWake() {
  std::vector<std::pair<uint64_t, std::weak_ptr<std::function<void()>>>> observers;
  {
    std::lock_guard guard(wakeLock_);
    for (const auto& [token, handler] : wakeObservers_) observers.emplace_back(token, handler);
  }
  state_->journal.record("systemDidWake", {});
  for (auto& [token, weak] : observers) {
    // An observer removed before its turn hears nothing.
    state_->runner().post([weak = std::move(weak)] {
      // The locked pointer keeps the handler alive while it runs, even if it removes itself.
      // `wakeLock_` is not held here, so a handler may add or remove observers.
      if (auto handler = weak.lock()) (*handler)();
    });
  }
}

}  // namespace rz::platform
