#pragma once
// A child process with its standard output on a pipe (posix_spawn), or on
// the null device for a child whose output nobody reads. Standard input and
// standard error are the null device: the helper's own standard input may be
// the parent app's link, which a child must never read.
//
// Threading: every member may be called from any thread. The readability
// handler runs on the child's own reader thread, one chunk at a time; once
// `removeReadabilityHandler` returns it is never called again. Signals are
// only sent while the child is unreaped, so a recycled process id is never
// signalled.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/native_error.h"

namespace rz::platform {

class ChildProcess {
 public:
  using ReadabilityHandler = std::function<void(const char* data, std::size_t size)>;
  enum class TerminationReason { exit, uncaughtSignal };

  ChildProcess();
  // A child still running is killed (signal 9) and reaped.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Set before `launch`: called with each chunk read from the child's output.
  void setReadabilityHandler(ReadabilityHandler handler);
  // Set before `launch`: the child's output goes to the null device. A pipe
  // nobody reads fills up and stops a talkative child for good.
  void discardOutput();
  // Starts `executable` (an absolute path; no search) with `arguments`.
  // Failure is a POSIX error with Darwin numbering (a missing file is 2).
  [[nodiscard]] std::optional<NativeError> launch(const std::string& executable,
                                                  const std::vector<std::string>& arguments);

  int32_t processIdentifier() const;
  // False before launch and once the child has exited (reaped or not).
  bool isRunning() const;
  // Asks a running child to terminate (SIGTERM); does nothing otherwise.
  void terminate();
  // Kills a running child (SIGKILL); does nothing otherwise.
  void kill();
  // Blocks until the child has exited and reaps it. Returns the termination
  // status at once when already reaped; -1 when never launched.
  int waitUntilExit();
  // The exit status, or the signal number for a child ended by a signal.
  int terminationStatus() const;
  TerminationReason terminationReason() const;

  // Stops the reader thread; the handler is not called afterwards.
  void removeReadabilityHandler();
  // What is left in the pipe, up to end of file or until nothing more is
  // ready. Meant for after the exit: a grandchild that inherited the pipe may
  // hold it open long after the child is gone, and waiting for it to close
  // could block forever. Call after `removeReadabilityHandler`.
  std::string readRemainingOutput();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz::platform
