/*
 * Spawns a program with its three standard streams on pipes and gathers its output in memory. The
 * constructor builds the environment and arguments, starts the child and keeps the parent's pipe
 * ends, which it makes non-blocking. Output moves into the two strings only while a member that
 * polls is running, so a child that writes a lot depends on the test calling `collect`, `wait` or
 * `writeStdin`. `wait` reaps the child and stores its status; the destructor kills and reaps one
 * that was not waited for. Two free functions read a process's memory figures from /proc.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "platform/trusted_certificates.h"
#include "support/temp_home.h"

extern char** environ;

namespace rz::test {

ChildProcess::ChildProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The test's own folders: the process's environment keeps the ones it
  // started with (support/temp_home.h).
  if (const auto home = currentHome(); !home.empty()) env["HOME"] = home.string();
  if (const auto tmp = currentTmp(); !tmp.empty()) env["TMPDIR"] = tmp.string();
  // And the roots the test trusts (support/test_tls.h).
  if (const auto trusted = platform::installedTrustedCertificates()) env["SSL_CERT_FILE"] = trusted->string();
  // Applied last, so the caller's entries win over the inherited ones and over the HOME, TMPDIR
  // and SSL_CERT_FILE set above.
  for (const auto& [key, value] : environment) {
    if (value) env[key] = *value; else env.erase(key);
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers lead into the strings of `envStrings`, which must not change again before the
  // spawn. The same holds for `argStrings` and `argv`.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStrings{executable.string()};
  argStrings.insert(argStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0, 1 and 2
  // do not carry the flag. Otherwise the child would hold a write end of its own standard input
  // and never see its end after `closeStdin`.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t child = -1;
  int rc = posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. While it held a write end of the output pipes, reading them
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number, so `rc` is used here and not errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  pid_ = child;
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  stderrFd_ = err[0];
  // The read loops below run until a read gives nothing more, and on a blocking pipe they would
  // hang there. Only the parent's ends change; the child's stay blocking.
  fcntl(stdinFd_, F_SETFL, O_NONBLOCK);
  fcntl(stdoutFd_, F_SETFL, O_NONBLOCK);
  fcntl(stderrFd_, F_SETFL, O_NONBLOCK);
  ::signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
  // An empty status means the child has not been reaped, so the pid still belongs to it. After
  // reaping, the system may give the number to another process, which must not be killed.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {stdinFd_, stdoutFd_, stderrFd_}) {
    if (fd >= 0) close(fd);
  }
}

void ChildProcess::signal(int signalNumber) { kill(pid_, signalNumber); }

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // Marks the descriptor as gone, so neither a second call nor the destructor closes a number that
  // may have been reused.
  stdinFd_ = -1;
}

void ChildProcess::writeStdin(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd writable{stdinFd_, POLLOUT, 0};
      // A look without waiting first: if the pipe has room again the write is retried at once,
      // else up to 20 ms go into collecting output, which may be what the child is blocked on.
      if (poll(&writable, 1, 0) <= 0) drain(20);
      continue;
    }
    // With SIGPIPE ignored, a child that closed its input shows up here as a failed write and does
    // not end the test process.
    if (n <= 0) throw std::runtime_error("write to child failed");
    done += static_cast<std::size_t>(n);
  }
}

std::size_t ChildProcess::offerStdin(const std::string& bytes, std::chrono::milliseconds stall) {
  std::size_t done = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  char buffer[4096];
  while (done < bytes.size() && std::chrono::steady_clock::now() - lastProgress < stall) {
    ssize_t n = ::write(stdinFd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    // A real error, such as a closed pipe, ends the offer without throwing; the caller sees it as
    // a count below the size of `bytes`.
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
    // Standard error only, so the child never stalls on it.
    pollfd fds[2] = {{stdinFd_, POLLOUT, 0}, {stderrFd_, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    while ((n = ::read(stderrFd_, buffer, sizeof buffer)) > 0) stderr_.append(buffer, static_cast<std::size_t>(n));
  }
  return done;
}

void ChildProcess::drain(int timeoutMs) {
  pollfd fds[2] = {{stdoutFd_, POLLIN, 0}, {stderrFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buffer[4096];
  // Both pipes are read even if poll reported just one, since an empty one returns at once.
  for (auto [fd, sink] : {std::pair{stdoutFd_, &stdout_}, std::pair{stderrFd_, &stderr_}}) {
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) sink->append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout, bool readOutput) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // With a timeout of zero the loop does not run, and the answer is nothing even if the child has
  // already exited.
  while (std::chrono::steady_clock::now() < deadline) {
    if (readOutput) {
      drain(20);
    } else {
      pollfd errors{stderrFd_, POLLIN, 0};
      if (poll(&errors, 1, 20) > 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(stderrFd_, buffer, sizeof buffer)) > 0) stderr_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The child may have written between the last drain and its exit. Those bytes are still in
      // the pipe, and this picks them up.
      if (readOutput) drain(0);
      // An exit code of 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
  }
  return std::nullopt;
}

namespace {

long statusKilobytes(int pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For a line such as "VmRSS:    1234 kB", stol skips the blanks and stops before the unit,
    // giving 1234.
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long residentKilobytes(int pid) { return statusKilobytes(pid, "VmRSS:"); }

long anonymousResidentKilobytes(int pid) { return statusKilobytes(pid, "RssAnon:"); }

}  // namespace rz::test
