#pragma once
// An in-process parent link over two pipes: the test plays the parent, feeds
// chunks straight to the link's framing (or writes them to its input pipe)
// and reads the objects the link wrote.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/ElectronHelperTransport.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "platform/application.h"
#include "platform/main_loop.h"

namespace rz::test {

inline const std::string kLinkSecret = "in-process-link-secret-0123456789abcdef";

// A logging facade of the test's own, writing to the log folder under the
// test's HOME. The process's default facade keeps the folder of the first
// test that logged, so without this every test would read the records of
// the tests before it.
class TestDiagnostics {
 public:
  TestDiagnostics()
      : log_(std::make_shared<PersistentDiagnosticLog>(PersistentDiagnosticLog::defaultDirectory())),
        diagnostics_(std::make_unique<Diagnostics>(log_)) {
    Diagnostics::setSharedForTesting(diagnostics_.get());
  }
  ~TestDiagnostics() {
    // Records the test's link still has on their way are the test's own.
    platform::MainLoop::shared().runUntilIdle();
    log_->flush();
    Diagnostics::setSharedForTesting(nullptr);
  }
  TestDiagnostics(const TestDiagnostics&) = delete;
  TestDiagnostics& operator=(const TestDiagnostics&) = delete;

 private:
  std::shared_ptr<PersistentDiagnosticLog> log_;
  std::unique_ptr<Diagnostics> diagnostics_;
};

class LinkPipes {
 public:
  LinkPipes() {
    platform::MainLoop::shared().bindToCurrentThread();
    EXPECT_EQ(pipe2(input_, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(output_, O_CLOEXEC), 0);
    fcntl(output_[0], F_SETFL, O_NONBLOCK);
  }
  ~LinkPipes() {
    // A link test may end the application (end of input, a task-test pause);
    // the termination's task runs here and the next test starts afresh.
    platform::MainLoop::shared().runUntilIdle();
    platform::Application::shared().resetTerminationForTesting();
    for (int fd : {input_[0], input_[1], output_[0], output_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  LinkPipes(const LinkPipes&) = delete;
  LinkPipes& operator=(const LinkPipes&) = delete;

  std::shared_ptr<ElectronHelperTransport> makeTransport(const std::string& secret = kLinkSecret) {
    return ElectronHelperTransport::make(secret, input_[0], output_[1], platform::Runtime::scheduler(),
                                         platform::MainLoop::shared());
  }

  // The parent's ends.
  void writeInput(const std::string& bytes) {
    ASSERT_EQ(::write(input_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void closeInput() {
    close(input_[1]);
    input_[1] = -1;
  }
  void closeOutputReader() {
    close(output_[0]);
    output_[0] = -1;
  }

  // Every complete line written so far, parsed.
  std::vector<nlohmann::json> readObjects() {
    char buffer[65536];
    ssize_t n;
    while (output_[0] >= 0 && (n = ::read(output_[0], buffer, sizeof buffer)) > 0) {
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    std::vector<nlohmann::json> objects;
    for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      auto object = nlohmann::json::parse(line, nullptr, false);
      EXPECT_FALSE(object.is_discarded()) << line;
      objects.push_back(object);
    }
    return objects;
  }

 private:
  TestDiagnostics diagnostics_;
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  std::string pending_;
};

// The messages of this process's diagnostic log, once everything queued is written.
inline std::vector<std::string> loggedMessages() {
  auto& diagnostics = Diagnostics::shared();
  diagnostics.persistentLog().flush();
  std::vector<std::string> messages;
  std::ifstream in(diagnostics.persistentLogFileURL());
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_object() && record.contains("message") && record["message"].is_string()) {
      messages.push_back(record["message"].get<std::string>());
    }
  }
  return messages;
}

inline std::vector<std::string> loggedWithPrefix(const std::string& prefix) {
  std::vector<std::string> matching;
  for (auto& message : loggedMessages()) {
    if (message.rfind(prefix, 0) == 0) matching.push_back(message);
  }
  return matching;
}

inline std::string logFileText() {
  Diagnostics::shared().persistentLog().flush();
  std::ifstream in(Diagnostics::shared().persistentLogFileURL());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline nlohmann::json envelope(const std::string& action, const std::string& requestID,
                               nlohmann::json extra = nlohmann::json::object()) {
  extra["action"] = action;
  return {{"bridgeVersion", 46}, {"type", "action"}, {"requestID", requestID}, {"payload", extra}};
}

inline std::string requestLine(const std::string& surface, const nlohmann::json& message,
                               const std::string& secret = kLinkSecret) {
  return nlohmann::json{{"authToken", secret}, {"surface", surface}, {"message", message}}.dump();
}

}  // namespace rz::test
