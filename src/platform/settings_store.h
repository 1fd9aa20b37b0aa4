#pragma once
// The settings store (user defaults): one XML property list per domain at
// ~/Library/Preferences/<domain>.plist. The standard domain is the main
// bundle's identifier (the executable's name without a bundle).
//
// Writes are atomic (temporary file, then rename). A missing file reads as
// empty; an unreadable or malformed one reads as empty and is reported once
// per store through the problem reporter, and the next write first keeps it
// aside as "<domain>.plist.corrupt" (numbered "-2", "-3"... when one is kept
// already) so nothing it held is lost. Reads see what another process wrote
// once it has written it (the file is re-read when its inode, size or times
// changed; a watch on its folder saves looking the file up when nothing in
// the folder changed); writers of one domain take an flock on "<domain>.plist.lock" so
// processes writing different keys do not drop each other's change.
// A domain that is empty, ".", ".." or holds "/" is refused: that store lives
// in memory only and says so once.
//
// Thread safety: every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/plist.h"

namespace rz::platform {

class UserDefaults {
 public:
  // The process's standard store. Same object on every call.
  static UserDefaults& standard();
  // The store of a named suite (domain). Same object for the same name.
  static UserDefaults& suite(const std::string& domain);

  const std::string& domain() const;
  std::filesystem::path filePath() const;

  std::optional<PlistValue> object(const std::string& key) const;
  // Typed reads; absent or of another type gives the default (0, false, none).
  bool boolean(const std::string& key) const;
  int64_t integer(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<PlistData> data(const std::string& key) const;
  std::optional<double> real(const std::string& key) const;
  std::optional<WallTime> date(const std::string& key) const;
  PlistDictionary dictionaryRepresentation() const;
  // Equal to an earlier token only while every read would answer as it did
  // then (no write or volatile value in this process, no change of the file
  // by another writer seen). Never equal to a token of another store. Lets a
  // reader keep what it derived from the values.
  uint64_t changeToken() const;

  // Writes return false (and report) when the file cannot be written; the
  // value is then kept in memory for this process only.
  bool set(const std::string& key, PlistValue value);
  bool remove(const std::string& key);
  // Several keys changed (a value, or none to remove the key) in one write
  // of the file: readers never see part of the set, and the file is written
  // and flushed once.
  using Change = std::pair<std::string, std::optional<PlistValue>>;
  bool apply(std::vector<Change> changes);

  // For a store whose values only another process of this program reads
  // back after this one ended (a crash included): its writes stay atomic
  // but are no longer flushed, so a power loss may bring back an earlier
  // version of the file, or leave it unreadable (kept aside as above).
  void setWritesOutliveProcessOnly();

  // Holds this store's changes for up to `window` after the first of them
  // and writes what gathered as one file: changes made in quick succession
  // cost one flushed write instead of one each. Reads in this process see a
  // change at once; other processes see it once written. A change's write
  // error is reported when it is written and the change is kept for the
  // next write. What is held is written by flushHeldWrites(), at exit(),
  // and when the store goes; a crash within the window loses only what was
  // held, never the file.
  void setWritesCoalesced(std::chrono::milliseconds window);
  // Writes every coalescing store's held changes now: the last step of a
  // clean end that leaves by _exit.
  static void flushHeldWrites();

  // Volatile argument-domain values: read before the file, never written.
  void setVolatile(const std::string& key, PlistValue value);

  // Receives one line per problem ("[App] source=settings ..."), installed by the
  // logging layer. Default: standard error.
  static void setProblemReporter(std::function<void(const std::string&)> reporter);

  struct Impl;
  explicit UserDefaults(std::string domain);
  ~UserDefaults();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz::platform
