// The logging call's records reach the history only through the history
// event policy: through a registered history the local log holds the
// policy's form of each record, and a run of ordinary helper records (the
// demo's log) comes out with every record kept or cut down for a stated
// reason and no field the tables do not allow.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "support/build_paths.h"
#include "eventhistory/EventHistoryContract.h"
#include "eventhistory/HistoryEventRecorder.h"
#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/Diagnostics.h"
#include "foundation/PersistentDiagnosticLog.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using Policy = UnifiedHistoryPolicy;
namespace fs = std::filesystem;

const std::string kAppSession = "7e6d5c4b-3a29-4817-a6f5-e4d3c2b1a098";
const std::string kWriter = "11111111-2222-4333-8444-555555555555";

// A history that records every record through the policy, as the spool
// will, and keeps the events in memory.
class PolicyHistory final : public UnifiedEventHistory {
 public:
  bool unavailableLocked() const override { return false; }
  std::string appSessionID() const override { return kAppSession; }
  void append(const DiagnosticEvent& event, PersistentDiagnosticLog& local) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(recorder_.record(event, local));
  }
  void appendExternal(const DiagnosticEvent&) override {}
  void enqueueText(const DiagnosticEvent&, PersistentDiagnosticLog&, std::function<HistoryTextValues()>) override {}
  void checkpoint(std::function<void()> completion) override {
    if (completion) completion();
  }
  std::vector<UnifiedHistoryEvent> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  HistoryEventRecorder recorder_{kAppSession, kWriter, platform::Runtime::clock()};
  std::vector<UnifiedHistoryEvent> events_;
};

std::vector<DiagnosticEvent> logFile(const fs::path& path) {
  std::vector<DiagnosticEvent> events;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (auto event = decodeDiagnosticEvent(line)) events.push_back(*event);
  }
  return events;
}

TEST(HistoryEventReplay, TheLoggingCallFeedsThePolicy) {
  test::TempDir dir;
  auto log = std::make_shared<PersistentDiagnosticLog>(dir.path() / "logs");
  auto history = std::make_shared<PolicyHistory>();
  Diagnostics diagnostics(log, [history] { return history; }, [] { return false; });

  diagnostics.record("[MouseHold] phase=armed durationMs=500");
  diagnostics.record("[Submit] count=3 text=my-private-words attempt=2");
  diagnostics.record("[Nowhere] anything=at all");
  log->flush();

  const auto events = history->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{
                                  {"durationMs", "500"}, {"phase", "armed"}, {"writerID", kWriter}}));
  EXPECT_EQ(events[0].sequence, 1u);
  EXPECT_EQ(events[1].fields.count("text"), 0u);
  EXPECT_EQ(events[1].omittedFields, 1);
  EXPECT_EQ(events[2].category, "EventHistory");
  EXPECT_EQ(events[2].sequence, 3u);

  // The log file holds the policy's local form, not the record as written.
  const auto local = logFile(log->fileURL());
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].message, "[MouseHold] durationMs=500 phase=armed writerID=" + kWriter);
  EXPECT_EQ(local[1].message, "[Submit] count=3 writerID=" + kWriter);
  EXPECT_EQ(local[1].metadata.at("omittedFields"), "1");
  for (const auto& event : local) EXPECT_EQ(event.message.find("private"), std::string::npos);
}

// A record as the policy left it, for the summary.
std::string outcome(const DiagnosticEvent& record, const UnifiedHistoryEvent& event,
                    const std::vector<Policy::Omission>& omissions) {
  std::ostringstream out;
  out << "[" << record.category << "] kept " << event.fields.size() - 1 << " field(s)";
  if (omissions.empty()) return out.str() + ", accepted whole";
  out << ", left out:";
  for (const auto& omission : omissions) {
    switch (omission.kind) {
      case Policy::Omission::Kind::endedParsing:
        out << " parsing ended at '" << omission.key << "'";
        break;
      case Policy::Omission::Kind::refusedField:
        out << " " << omission.key;
        break;
      case Policy::Omission::Kind::overFieldLimit:
        out << " " << omission.key << " (over 95)";
        break;
      case Policy::Omission::Kind::unknownCategory:
        out << " category " << omission.key;
        break;
    }
    if (omission.refusal) out << " (" << Policy::name(*omission.refusal) << ")";
  }
  return out.str();
}

const char* label(Policy::Omission::Kind kind) {
  switch (kind) {
    case Policy::Omission::Kind::endedParsing: return "a bare word or a free-text key";
    case Policy::Omission::Kind::refusedField: return "refused";
    case Policy::Omission::Kind::overFieldLimit: return "over 95 fields";
    case Policy::Omission::Kind::unknownCategory: return "category outside the tables";
  }
  return "";
}

const UnifiedHistoryEvent* eventFor(const std::vector<DiagnosticEvent>& records,
                                    const std::vector<UnifiedHistoryEvent>& events, std::string_view prefix) {
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].message.starts_with(prefix)) return &events[i];
  }
  return nullptr;
}

TEST(HistoryEventReplay, TheDemoLogThroughThePolicy) {
  const fs::path fixture = rz::test::sourceDirectory() / ".." / "tests" / "eventhistory" / "fixtures" / "demo_log.jsonl";
  std::vector<DiagnosticEvent> records = logFile(fixture);
  ASSERT_GE(records.size(), 50u) << fixture;

  test::TempDir dir;
  PersistentDiagnosticLog local(dir.path() / "logs");
  HistoryEventRecorder recorder(kAppSession, kWriter, platform::Runtime::clock());
  std::map<std::string, int> reasons;
  int accepted = 0;
  std::vector<UnifiedHistoryEvent> events;
  for (const auto& record : records) {
    std::vector<Policy::Omission> omissions;
    const UnifiedHistoryEvent event = recorder.record(record, local, &omissions);
    events.push_back(event);
    SCOPED_TRACE(record.message.substr(0, 120));
    // Every record is accepted whole or cut down for a stated reason.
    EXPECT_EQ(event.omittedFields, static_cast<int64_t>(omissions.size()));
    if (omissions.empty()) ++accepted;
    for (const auto& omission : omissions) {
      const bool refusedWithReason = omission.kind != Policy::Omission::Kind::refusedField || omission.refusal;
      EXPECT_TRUE(refusedWithReason) << omission.key;
      reasons[omission.refusal ? Policy::name(*omission.refusal) : label(omission.kind)]++;
    }
    // Nothing the tables do not allow: the stored form is valid, every
    // field comes back from the checks as it is, and no field carries free
    // text (the demo captures no text into these records).
    EXPECT_TRUE(Policy::valid(event));
    for (const auto& [key, value] : event.fields) {
      EXPECT_FALSE(EventHistoryContract::textFields().contains(key)) << key;
      EXPECT_LE(value.size(), Policy::kMaxValueBytes) << key;
    }
    std::cout << outcome(record, event, omissions) << "\n";
  }
  std::cout << accepted << " of " << records.size() << " records accepted whole\n";
  for (const auto& [reason, count] : reasons) std::cout << "  " << count << " left out: " << reason << "\n";
  EXPECT_EQ(recorder.sequence(), records.size());

  // Known texts become "detail"; what follows them is judged like any pair.
  const auto* launched = eventFor(records, events, "[App] launched;");
  ASSERT_NE(launched, nullptr);
  EXPECT_EQ(launched->fields, (std::map<std::string, std::string>{{"detail", "[App] launched;"}, {"writerID", kWriter}}));
  EXPECT_EQ(launched->omittedFields, 1);
  const auto* state = eventFor(records, events, "[DictationState] previous=idle");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->fields, (std::map<std::string, std::string>{
                               {"previous", "idle"}, {"next", "requestingPermission"}, {"writerID", kWriter}}));
  EXPECT_EQ(state->omittedFields, 0);
  const auto* logging = eventFor(records, events, "[Logging] structured JSONL enabled");
  ASSERT_NE(logging, nullptr);
  EXPECT_EQ(logging->fields.at("detail"), "[Logging] structured JSONL enabled");

  // The local copies hold none of the paths, host names and system texts
  // the records carried.
  local.flush();
  std::ifstream in(local.fileURL());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line.find("/tmp/demo-run"), std::string::npos) << line;
    EXPECT_EQ(line.find("macOS="), std::string::npos) << line;
    EXPECT_EQ(line.find("Editor"), std::string::npos) << line;
  }
  EXPECT_EQ(lines, static_cast<int>(records.size()));
}

}  // namespace
}  // namespace rz
