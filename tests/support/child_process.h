#pragma once
// Starts a program as a child process with pipes, for whole-process tests of
// the built bundle.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/sanitizer_room.h"

namespace rz::test {

class ChildProcess {
 public:
  // `environment` entries are set over the test's own environment (HOME,
  // TMPDIR and the trusted roots' SSL_CERT_FILE included); a value of
  // nullopt removes the variable.
  ChildProcess(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
               const std::map<std::string, std::optional<std::string>>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int pid() const { return pid_; }
  void signal(int signalNumber);
  void closeStdin();
  // Writes all of `bytes`; while the pipe is full it keeps collecting the
  // child's output, so a child that answers every line cannot stall both.
  void writeStdin(const std::string& bytes);
  // Writes what the child takes of `bytes` without ever reading its standard
  // output (a parent that stopped reading its answers); gives up once no byte
  // has gone in for `stall`. Answers how many bytes were written.
  std::size_t offerStdin(const std::string& bytes, std::chrono::milliseconds stall);
  // Collects what the child writes within `timeout` (returns after the first
  // output, or when the time is up). A time-out already past looks once and
  // returns: poll(2) would take a negative one for "wait for ever".
  void collect(std::chrono::milliseconds timeout) { drain(static_cast<int>(std::max<int64_t>(timeout.count(), 0))); }
  // Waits for the exit; nothing on time-out. A signal death gives 128 + signal.
  // Without `readOutput` the child's standard output is left unread (its
  // standard error is still collected).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20 * kSanitizerSlowdown), bool readOutput = true);
  // What the child wrote so far (collected while waiting).
  const std::string& standardOutput() const { return stdout_; }
  // Forgets the first `bytes` of what the child wrote (a flood's answers,
  // read and no longer needed).
  void forgetStandardOutput(std::size_t bytes) { stdout_.erase(0, std::min(bytes, stdout_.size())); }
  const std::string& standardError() const { return stderr_; }

 private:
  void drain(int timeoutMs);
  int pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  std::optional<int> status_;
  std::string stdout_;
  std::string stderr_;
};

// Resident memory of `pid` in kB (VmRSS of /proc/<pid>/status); -1 when it
// cannot be read.
long residentKilobytes(int pid);
// The part of it that the process itself allocated (RssAnon: heap, stacks),
// without the pages of its executable and libraries, which move with code
// layout rather than with what the process holds.
long anonymousResidentKilobytes(int pid);

}  // namespace rz::test
