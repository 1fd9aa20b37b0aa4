#pragma once
// The unified event history, as the rest of the process sees it. The
// process entry installs the one implementation (`SpooledEventHistory`: the
// spool, its rotating files and their upload) as `shared()` when the build
// enables a history for its channel. Without one (a task-test run, a build
// or channel without a collector) `shared()` is absent, records go to the
// log file only and timeline events are not emitted.
//
// Thread safety: every member may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "eventhistory/UnifiedHistoryEvent.h"
#include "foundation/DiagnosticEvent.h"
#include "foundation/DiagnosticSinks.h"
#include "platform/plist.h"

namespace rz {

class PersistentDiagnosticLog;
class HistoryUploadTransport;

class UnifiedEventHistory : public DiagnosticHistorySink {
 public:
  // The process-wide history; absent when the build does not use one (and
  // always in a task-test run). Callers ask at the moment they record.
  static std::shared_ptr<UnifiedEventHistory> shared();
  // Tests (and the history's own start) install the shared history; it is
  // also the history the logging call feeds.
  static void setShared(std::shared_ptr<UnifiedEventHistory> history);

  using DiagnosticHistorySink::checkpoint;
  // Which build wrote a group of events.
  using Identity = UnifiedEventHistoryIdentity;

  // Makes `observer` the only availability observer and calls it soon with
  // whether this process's history is available; a history that can lose its
  // spool calls it again with false when that happens.
  virtual void observeAvailability(std::function<void(bool)> observer) {
    if (observer) observer(!unavailable());
  }
  // Seals what is pending and uploads the pending history file through
  // `completionTransport`'s `sendFile` (after any upload already running);
  // `completion` runs once that is over, or at once when nothing is to be
  // uploaded. A history that does not upload only seals.
  virtual void checkpoint(std::shared_ptr<HistoryUploadTransport> completionTransport,
                          std::function<void()> completion) {
    checkpoint(std::move(completion));
  }

  // Records what was admitted before the call: its history lines written
  // and its local copies handed to their logs when it returns, so a caller
  // about to end the process flushes those logs next. Not from the
  // history's own queue. A history that records as it admits has nothing
  // to do.
  virtual void flush() {}

  // The editor text and selection of an Accessibility editor, as a text
  // event of kind `editor`; returns at once.
  void appendEditorText(std::string text, std::optional<std::pair<int64_t, int64_t>> selection,
                        const DiagnosticEvent& source, PersistentDiagnosticLog& local);
  // One text of one kind as a text event; returns at once.
  void appendText(std::string text, HistoryTextKind kind, const DiagnosticEvent& source,
                  PersistentDiagnosticLog& local);

  // Archive links: a recording's evidence archive takes the history file
  // written while it ran. Ids are lower-case recording UUIDs; a history that
  // does not spool keeps no links, claims nothing and completes at once.
  struct ArchiveFile {
    std::string batchID;
    std::string gzipBase64;  // the closed file's gzip form, standard base64
  };
  // Links `id` to the file being written now; returns at once.
  virtual void reserveArchiveCheckpoint(const std::string& id) {}
  // Closes the linked file and hands it over, or nothing; `done` runs once,
  // on the history's queue.
  virtual void claimArchiveCheckpoint(const std::string& id,
                                      std::function<void(std::optional<ArchiveFile>)> done) {
    done(std::nullopt);
  }
  // Drops the link of `id`; with the claimed file's batch id the file is
  // deleted once no other link names it. `done` runs once.
  virtual void acknowledgeArchiveCheckpoint(const std::string& id, const std::string& fileID,
                                            std::function<void()> done) {
    done();
  }

  // Adds `source` to, or removes it from, the set of busy sources; while
  // the set is not empty dictation work counts as busy. A history that
  // tells its upload transports overrides `busyChanged`.
  void setBusy(const std::string& source, bool busy);
  bool isBusy() const;

  // Whether the build runs the history: on "production", "development" or
  // "release-test" with the Boolean "RirerezuduEventHistoryEnabled" true, or
  // on "development" with "RirerezuduDevelopmentEventHistoryEnabled" true. A
  // missing key or one that is not a Boolean counts as false.
  static bool isEnabled(const platform::PlistDictionary& info, const std::string& channel);

 protected:
  // Called outside the busy lock whenever the set turns empty or non-empty.
  virtual void busyChanged(bool busy) {}

 private:
  mutable std::mutex busyLock_;
  std::set<std::string> busySources_;  // guarded by busyLock_
};

}  // namespace rz
