/*
 * Runs the main loop between a launch callback and an orderly quit. run posts the launch callback
 * and blocks in the loop; terminate, called directly or by a signal, posts the final task that
 * tells the delegate and stops the loop.
 */
#include "platform/application.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <memory>

#include "platform/main_loop.h"
#include "platform/side_effects.h"

namespace rz::platform {

const char* rawText(ActivationPolicy policy) {
  switch (policy) {
    case ActivationPolicy::regular: return "regular";
    case ActivationPolicy::accessory: return "accessory";
    case ActivationPolicy::prohibited: return "prohibited";
  }
  return "regular";
}

Application& Application::shared() {
  // Leaked on purpose: it lives as long as the process.
  static Application* const application = new Application;
  return *application;
}

void Application::setActivationPolicy(ActivationPolicy policy) {
  policy_ = policy;
  SideEffectJournal::shared().record("activationPolicy", {{"policy", rawText(policy)}});
}

void Application::run() {
  auto& loop = MainLoop::shared();
  boost::asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
  signals.async_wait([this](const boost::system::error_code& error, int) {
    // Cancelling the wait completes it with an error, which must not count as a request to quit.
    if (!error) terminate();
  });
  loop.post([this] {
    // If terminate came before this task ran, the launch callback is skipped.
    if (delegate_ && !terminating_.load()) delegate_->applicationDidFinishLaunching();
  });
  loop.run();
  signals.cancel();
}

void Application::terminate() {
  // One termination per process, whoever asks first.
  if (terminating_.exchange(true)) return;
  SideEffectJournal::shared().record("applicationTerminateRequested");
  MainLoop::shared().post([this] { performTermination(); });
}

void Application::performTermination() {
  // The delegate is called before the loop is told to stop, so run cannot return ahead of this
  // callback.
  if (delegate_) delegate_->applicationWillTerminate();
  MainLoop::shared().stop();
}

}  // namespace rz::platform
