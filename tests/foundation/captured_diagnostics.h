#pragma once
// A logging facade of the test's own, writing to a log folder of its own, so
// a test can read back exactly the records the code under test made.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Diagnostics.h"
#include "foundation/log_lines.h"
#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "support/temp_home.h"

namespace rz::test {

class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    platform::MainLoop::shared().bindToCurrentThread();
    platform::SystemLog::setCaptureForTesting(
        [](const std::string&, const std::string&, platform::SystemLogType, const std::string&) {});
    diagnostics_ = std::make_unique<Diagnostics>(
        log_, [] { return std::shared_ptr<DiagnosticHistorySink>(); }, [] { return false; });
    Diagnostics::setSharedForTesting(diagnostics_.get());
  }
  ~CapturedDiagnostics() {
    Diagnostics::setSharedForTesting(nullptr);
    platform::SystemLog::setCaptureForTesting({});
  }

  // Every record written so far whose message starts with `prefix`.
  std::vector<DiagnosticEvent> events(const std::string& prefix = "") {
    log_->flush();
    std::vector<DiagnosticEvent> matching;
    if (!std::filesystem::exists(log_->fileURL())) return matching;
    for (auto& event : readLogEvents(log_->fileURL())) {
      if (event.message.starts_with(prefix)) matching.push_back(std::move(event));
    }
    return matching;
  }
  std::vector<std::string> messages(const std::string& prefix = "") {
    std::vector<std::string> texts;
    for (const auto& event : events(prefix)) texts.push_back(event.message);
    return texts;
  }
  std::string rawLog() {
    log_->flush();
    return readWholeFile(log_->fileURL());
  }

 private:
  TempDir dir_{"rz-captured-log"};
  std::shared_ptr<PersistentDiagnosticLog> log_ =
      std::make_shared<PersistentDiagnosticLog>(dir_.path() / "logs");
  std::unique_ptr<Diagnostics> diagnostics_;
};

}  // namespace rz::test
