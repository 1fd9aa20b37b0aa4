/*
 * Runs one child process with its standard output on a pipe, and collects its exit status.
 * Launching spawns the child and, when a handler is set, starts a thread that polls the pipe and
 * passes on each chunk. A second pipe wakes that thread so it can be stopped and joined; output
 * still in the pipe can then be read directly. One mutex guards the process id and exit state,
 * another the reader and its setup, so signalling or waiting does not hold up the reader.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

extern char** environ;

namespace rz::platform {

namespace {

constexpr std::size_t kChunkBytes = 65536;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

struct ChildProcess::Impl {
  mutable std::mutex mutex;  // guards pid, reaped, status, reason
  pid_t pid = -1;
  bool reaped = false;
  int status = -1;
  TerminationReason reason = TerminationReason::exit;

  ReadabilityHandler handler;
  bool discardOutput = false;
  std::mutex readerMutex;  // serialises starting and stopping the reader
  std::thread reader;
  int outputFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;

  ~Impl() {
    // The lock is dropped before waiting because waitUntilExit takes the same mutex. The
    // descriptors are closed only after the reader is joined, since it polls them until then.
    bool mustReap = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pid > 0 && !reaped) {
        ::kill(pid, SIGKILL);
        mustReap = true;
      }
    }
    if (mustReap) waitUntilExit();
    stopReader();
    closeFd(outputFd);
    closeFd(wakeRead);
    closeFd(wakeWrite);
  }

  // True while the child has not exited. Caller holds `mutex`.
  bool runningLocked() const {
    if (pid <= 0 || reaped) return false;
    siginfo_t info{};
    // WNOWAIT leaves an exited child unreaped. With WNOHANG the call also succeeds while the child
    // still runs, and then si_pid stays zero, which is the test below.
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return false;
    return info.si_pid == 0;
  }

  void signal(int number) {
    std::lock_guard<std::mutex> lock(mutex);
    // An exited but unreaped child keeps its id, so this cannot reach a
    // process that reused it.
    if (runningLocked()) ::kill(pid, number);
  }

  // Blocks without the mutex until the child has exited, then reaps it under the mutex. Several
  // threads may wait: the first to get the lock reaps, the others return the stored status.
  // Returns -1 before a launch.
  int waitUntilExit() {
    pid_t target;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pid <= 0) return -1;
      if (reaped) return status;
      target = pid;
    }
    // Wait without reaping, so signals sent meanwhile still find our child.
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(target), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) break;  // ECHILD: another waiter reaped it
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!reaped) {
      int raw = 0;
      pid_t got;
      do {
        // This does not block for long, as the child has already exited. Holding the mutex keeps
        // signal() from using the id once it is released for reuse.
        got = ::waitpid(pid, &raw, 0);
      } while (got < 0 && errno == EINTR);
      reaped = true;
      if (got == pid && WIFSIGNALED(raw)) {
        reason = TerminationReason::uncaughtSignal;
        // A child killed by SIGKILL gives status 9 with uncaughtSignal; one that calls exit(9)
        // gives 9 with exit, so the reason is needed to tell them apart.
        status = WTERMSIG(raw);
      } else if (got == pid && WIFEXITED(raw)) {
        reason = TerminationReason::exit;
        status = WEXITSTATUS(raw);
      } else {
        reason = TerminationReason::exit;
        status = -1;
      }
    }
    return status;
  }

  void readLoop() {
    char buffer[kChunkBytes];
    for (;;) {
      pollfd fds[2] = {{outputFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake pipe is checked first, so a stop takes effect even while output keeps coming;
      // what is unread stays in the pipe for readRemainingOutput.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(outputFd, buffer, sizeof buffer);
      if (n > 0) {
        if (handler) handler(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // Reached once each write end is closed, which is why launch closes the parent's copy
        // after spawning.
        return;  // end of file
      } else if (errno != EINTR && errno != EAGAIN) {
        return;
      }
    }
  }

  void stopReader() {
    std::lock_guard<std::mutex> lock(readerMutex);
    // Joining leaves the thread unjoinable, so a repeated call returns here. Call this from
    // outside the handler, as a thread cannot join itself.
    if (!reader.joinable()) return;
    char wake = 1;
    // If the reader already ended by itself, the byte just stays in the pipe, whose read end is
    // open until destruction.
    ssize_t ignored = ::write(wakeWrite, &wake, 1);
    (void)ignored;
    reader.join();
  }
};

ChildProcess::ChildProcess() : impl_(std::make_unique<Impl>()) {}
ChildProcess::~ChildProcess() = default;

void ChildProcess::setReadabilityHandler(ReadabilityHandler handler) {
  std::lock_guard<std::mutex> lock(impl_->readerMutex);
  // The reader uses the handler without a lock, so a new one is ignored once the thread has been
  // started and not yet joined.
  if (!impl_->reader.joinable()) impl_->handler = std::move(handler);
}

void ChildProcess::discardOutput() {
  std::lock_guard<std::mutex> lock(impl_->readerMutex);
  impl_->discardOutput = true;
}

std::optional<NativeError> ChildProcess::launch(const std::string& executable,
                                                const std::vector<std::string>& arguments) {
  Impl& d = *impl_;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // The id is kept after the child is reaped, so an object launches one child at most; after a
    // failed launch it is still -1 and another try is allowed.
    if (d.pid > 0) return NativeError::posix(EBUSY, "child process already launched");
  }
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return NativeError::posix(errno, "pipe");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    // Closing the descriptors may overwrite errno.
    int saved = errno;
    ::close(output[0]);
    ::close(output[1]);
    return NativeError::posix(saved, "pipe");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  bool discard;
  {
    std::lock_guard<std::mutex> lock(d.readerMutex);
    discard = d.discardOutput;
  }
  if (discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    // The duplicate on descriptor 1 does not inherit close-on-exec, so it survives into the child
    // while both original ends are closed there.
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors another thread opened without close-on-exec stay out of the tool.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // Ignored signals (SIGPIPE in a daemon) and blocked ones survive exec; the
  // tool starts with default dispositions so terminate requests reach it.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStorage;
  argvStorage.reserve(arguments.size() + 1);
  argvStorage.push_back(executable);
  argvStorage.insert(argvStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once the storage is complete, because growing the vector could move
  // the strings. The list ends with a null, as exec requires.
  for (auto& a : argvStorage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t child = -1;
  int rc = ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(output[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(output[0]);
    ::close(wake[0]);
    ::close(wake[1]);
    return NativeError::posix(rc, "launch " + executable);
  }

  {
    std::lock_guard<std::mutex> lock(d.mutex);
    d.pid = child;
  }
  std::lock_guard<std::mutex> lock(d.readerMutex);
  d.outputFd = output[0];
  d.wakeRead = wake[0];
  d.wakeWrite = wake[1];
  // The descriptors are set before the thread starts because it reads them without locking.
  // Capturing the Impl by reference holds because its destructor joins the thread.
  if (d.handler && !discard) d.reader = std::thread([&d] { d.readLoop(); });
  return std::nullopt;
}

int32_t ChildProcess::processIdentifier() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pid;
}

bool ChildProcess::isRunning() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->runningLocked();
}

void ChildProcess::terminate() { impl_->signal(SIGTERM); }
void ChildProcess::kill() { impl_->signal(SIGKILL); }
int ChildProcess::waitUntilExit() { return impl_->waitUntilExit(); }

int ChildProcess::terminationStatus() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->status;
}

ChildProcess::TerminationReason ChildProcess::terminationReason() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->reason;
}

void ChildProcess::removeReadabilityHandler() { impl_->stopReader(); }

std::string ChildProcess::readRemainingOutput() {
  Impl& d = *impl_;
  std::lock_guard<std::mutex> lock(d.readerMutex);
  std::string out;
  // Empty until the reader has been joined, even if it has already reached end of file, so two
  // readers do not compete for the pipe.
  if (d.outputFd < 0 || d.reader.joinable()) return out;
  int flags = ::fcntl(d.outputFd, F_GETFL);
  // With nothing buffered but a write end still open, a blocking read would hang; now it fails and
  // ends the loop.
  if (flags >= 0) ::fcntl(d.outputFd, F_SETFL, flags | O_NONBLOCK);
  // After the exit the pipe holds at most its capacity of the child's
  // output; anything beyond comes from a grandchild still writing, and
  // reading it could go on for ever.
  int capacity = ::fcntl(d.outputFd, F_GETPIPE_SZ);
  const std::size_t limit = capacity > 0 ? static_cast<std::size_t>(capacity) : (1u << 20);
  char buffer[kChunkBytes];
  while (out.size() < limit) {
    // With a limit of 65536 and 40000 bytes collected, at most 25536 more are requested, so the
    // result cannot exceed the limit.
    ssize_t n = ::read(d.outputFd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file, nothing ready, or an error
    }
  }
  return out;
}

}  // namespace rz::platform
