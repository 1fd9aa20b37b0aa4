#pragma once
// The local feedback store: category reports and thumbs-down signals kept on
// this Mac in <directory>/"reports.sqlite3" (folder 0700, file 0600). Every
// call prepares the folder and the database again, so a folder removed
// between calls comes back; each call opens and closes its own connection.
// Nothing here deletes or uploads a row.
//
// Thread safety: any thread; calls run one at a time (the store's lock).

#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "reporting/DictationFeedback.h"

namespace rz {

class DictationFeedbackStore {
 public:
  // The database could not be created, opened, prepared or written.
  struct Unavailable : std::runtime_error {
    Unavailable() : std::runtime_error("feedback store unavailable") {}
  };

  // The process keeps one, under the recording data root's "Feedback".
  explicit DictationFeedbackStore(std::filesystem::path directory);
  const std::filesystem::path& directory() const { return directory_; }

  // Inserts the report, or replaces the row of the same id; answers the id.
  // Throws Unavailable, a file-system error or the JSON writer's error.
  std::string save(const DictationFeedbackReport& report);
  // Inserts the signal unless its id is already stored (then keeps the
  // first row; still a success). Throws as `save`.
  void saveSignal(const DictationFeedbackSignal& signal);

  struct RetainedDiagnostics {
    std::map<std::string, std::string> files;  // name -> whole content
    std::vector<std::string> failures;
  };
  // The live diagnostic log and its four newest rotations in `folder`;
  // those present but unreadable as UTF-8 are named in `failures`, and
  // "no_retained_diagnostics" closes the list when none was read.
  static RetainedDiagnostics diagnostics(const std::filesystem::path& folder);

  // The report's JSON, dates as seconds since 2001 and every key written;
  // bytes of its texts that are not UTF-8 are written as U+FFFD.
  static std::string encode(const DictationFeedbackReport& report);

 private:
  std::filesystem::path directory_;
  std::mutex lock_;
};

}  // namespace rz
