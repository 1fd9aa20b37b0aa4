// Process entry of the dictation helper. Until the application coordinator is
// in place this finds the bundle, applies the task-test start-up record, logs
// the launch through the logging call, runs the main loop and, on SIGTERM or
// SIGINT, writes the termination line, flushes the log and exits 0.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/process.h"

namespace {

constexpr int kExitTaskTestRefused = 78;
constexpr const char* kTaskTestBundleIdentifier =
    "com.rirerezudu-app.Rirerezudu.TaskTest.DictationHelper";

}  // namespace

int main(int argc, char** argv) {
  using namespace rz;
  platform::process::setArguments(argc, argv);
  platform::Bundle::setExecutablePath(argc > 0 ? argv[0] : "");
  auto& loop = platform::MainLoop::shared();
  loop.bindToCurrentThread();

  const auto& bundle = platform::Bundle::main();
  // A task-test build must never fall back to the user's own stores.
  if (bundle.identifier() == kTaskTestBundleIdentifier && !TaskTestRuntime::directory()) {
    return kExitTaskTestRefused;
  }
  try {
    TaskTestRuntime::prepare();
  } catch (const std::exception&) {
    // The record may hold a credential: nothing of it is echoed.
    std::fputs("[TaskTestBootstrap] result=invalid\n", stderr);
    return kExitTaskTestRefused;
  }

  auto& diagnostics = Diagnostics::shared();
  diagnostics.record("[App] launched; macOS=" + platform::process::operatingSystemVersion());
  diagnostics.record("[AppIdentity] channel=" + AppBuildPolicy::channel() +
                     " bundle=" + bundle.identifier().value_or("unknown") +
                     " path=" + bundle.bundlePath().string() +
                     " pid=" + std::to_string(platform::process::pid()));
  diagnostics.record("[Logging] structured JSONL enabled file=" +
                     diagnostics.persistentLogFileURL().string());

  boost::asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    diagnostics.record("[App] clean termination");
    diagnostics.persistentLog().flush();
    loop.stop();
  });
  loop.run();
  return 0;
}
