// recording-log-inspect: prints what the encrypted local recording log of a
// folder ("LocalRecordings/Current") holds, one line per stored event, read
// back through the log's own pages under the folder's owner key:
//   <recording> <sequence> <kind> <trace status> <field names, comma-joined>
// The field values are never printed: they may hold the user's dictated
// text. Reads only; makes no key.
//
//   recording-log-inspect FOLDER
//
// Exit status: 0 read, 1 the log fails to open or read, 2 wrong use.

#include <sqlite3.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "recordinglog/LocalRecordingLog.h"

namespace {

using namespace rz;

class FolderKey final : public LocalRecordingLog::KeyProvider {
 public:
  explicit FolderKey(std::filesystem::path folder) : folder_(std::move(folder)) {}
  LocalRecordingLog::Key ownerKey() override { return LocalRecordingLog::ownerKey(false, folder_); }

 private:
  std::filesystem::path folder_;
};

class Quiet final : public LocalRecordingLog::HealthSink {
 public:
  void health(std::string_view) override {}
  void failed(std::string_view operation, const std::exception& error) override {
    std::fprintf(stderr, "recording-log-inspect: %.*s failed: %s\n", static_cast<int>(operation.size()),
                 operation.data(), error.what());
  }
};

// The recordings the database names; their events are read through the log.
std::vector<std::string> recordings(const std::filesystem::path& database) {
  sqlite3* db = nullptr;
  std::vector<std::string> names;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("the database does not open");
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT DISTINCT recording FROM events ORDER BY recording", -1, &statement, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: recording-log-inspect FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  try {
    const auto names = recordings(folder / "recordings.sqlite3");
    LocalRecordingLog log(folder, LocalRecordingLog::kMaximumPending, LocalRecordingLog::kMaximumDetail,
                          LocalRecordingLog::kRetentionSeconds, std::make_shared<FolderKey>(folder),
                          std::make_shared<Quiet>(), platform::posixFileSystem(),
                          LocalRecordingLog::Damaged::refuse);
    for (const auto& recording : names) {
      int64_t after = 0;
      for (;;) {
        const auto page = log.page(recording, after, LocalRecordingLog::kMaximumPageEntries);
        if (page.empty()) break;
        for (const auto& entry : page) {
          const auto& event = entry.event;
          std::string keys;
          for (const auto& [key, value] : event.fields) keys += (keys.empty() ? "" : ",") + key;
          const auto status = event.fields.find("trace_status");
          std::printf("%s %lld %s %s %s\n", event.recording.c_str(), static_cast<long long>(event.sequence),
                      event.kind.c_str(), status == event.fields.end() ? "-" : status->second.c_str(), keys.c_str());
        }
        after = page.back().event.sequence;
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "recording-log-inspect: %s\n", error.what());
    return 1;
  }
  return 0;
}
