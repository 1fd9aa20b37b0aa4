// The recording log's storage: the folder it works in, the incomplete
// markers beside the database, and the database file itself, verified
// before each use, set aside when damaged and told when it went from
// under the log.
#include <sys/stat.h>

#include "foundation/RotatingHistoryFiles.h"
#include "platform/random.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingDatabase.h"

namespace rz {

namespace files = platform::files;
using Kind = LocalRecordingLogFailure::Kind;
using Database = RecordingDatabase;

namespace {

constexpr const char* kMarkerPrefix = "incomplete-";
constexpr const char* kAllMarker = "incomplete-all";

[[noreturn]] void fail(Kind kind, std::string reason) { throw LocalRecordingLogFailure(kind, std::move(reason)); }

// A database file of ours whose write permission was taken away: its
// permission bits are reset (the only repair an item here gets), and it is
// opened for writing again. Anything but this user's single regular file
// stays refused.
files::File writableAgain(const files::Directory& directory, std::error_code& error) {
  auto readable = directory.openFile(kRecordingDatabaseFile, files::File::Access::read, error);
  if (error) return {};
  files::ItemStatus status;
  if (readable.status(status) || status.links != 1 || !status.ownedByThisUser() ||
      status.type != files::ItemStatus::Type::regular || readable.setMode(0600)) {
    error = std::make_error_code(std::errc::permission_denied);
    return {};
  }
  return directory.openFile(kRecordingDatabaseFile, files::File::Access::readWrite, error);
}

std::string markerName(const std::string& identifier) {
  return isUUIDText(identifier) ? kMarkerPrefix + identifier : kAllMarker;
}

}  // namespace

// ---- The folder and its marker files

const files::Directory& LocalRecordingLog::openFolder() {
  if (!folder_) {
    folder_ = openDirectory(directory_);
    // The marker files' flushes are steps of a commit as much as the
    // database's own.
    folder_->flushThrough(files_);
  }
  return *folder_;
}

// After a failed step nothing kept is trusted: the next operation walks and
// verifies the folder and the database file again.
void LocalRecordingLog::forgetStorage() {
  connection_.reset();
  folder_.reset();
}

void LocalRecordingLog::markIncomplete(const std::string& identifier) {
  try {
    const auto& directory = openFolder();
    std::error_code error;
    auto file = directory.openFile(markerName(identifier), files::File::Access::write, error,
                                   files::File::Create{0600, false});
    if (error) fail(Kind::storage, "marker_file_create");
    files::ItemStatus status;
    if (file.status(status) || status.type != files::ItemStatus::Type::regular || status.links != 1 ||
        !status.ownedByThisUser() || file.setMode(0600) || file.sync() || directory.sync())
      fail(Kind::unsafePath, "marker_file_unsafe");
  } catch (...) {
    forgetStorage();
    throw;
  }
}

// The removal is flushed with its folder before the batch counts as
// written: a marker a power loss brought back would make a whole recording
// read as incomplete. A folder that cannot be flushed fails the batch's
// events of that recording, which are then told lost and cut off.
void LocalRecordingLog::clearMarker(const std::string& identifier) {
  try {
    const auto& directory = openFolder();
    if (auto error = directory.remove(markerName(identifier)); error && error != std::errc::no_such_file_or_directory)
      fail(Kind::storage, "marker_file_remove");
    if (directory.sync()) fail(Kind::storage, "marker_directory_sync");
  } catch (...) {
    forgetStorage();
    throw;
  }
}

bool LocalRecordingLog::markerExists(const std::string& recording) {
  const auto& directory = openFolder();
  files::ItemStatus status;
  return !directory.statusOf(markerName(recording), status) || !directory.statusOf(kAllMarker, status);
}

// ---- The database

void LocalRecordingLog::database(const std::function<void(Database&)>& body) {
  try {
    connect();
  } catch (...) {
    forgetStorage();
    // A file that is no database, or a damaged one, goes aside and the
    // operation goes on with a fresh one.
    if (!setAsideIfDamaged(std::current_exception())) throw;
    try {
      connect();
    } catch (...) {
      forgetStorage();
      throw;
    }
  }
  try {
    body(*connection_);
  } catch (...) {
    forgetStorage();
    throw;
  }
  // What this log wrote is no change from outside.
  connectionStamp_ = stampOf(directory_ / kRecordingDatabaseFile);
  // A new file holds its tables from its first commit on.
  if (!fileHeldTables_ && connection_) fileHeldTables_ = !connection_->empty();
}

bool LocalRecordingLog::setAsideIfDamaged(const std::exception_ptr& error) {
  if (damagedPolicy_ != Damaged::setAside) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& failure) {
    if (!isDamagedDatabase(failure)) return false;
    forgetStorage();
    try {
      setAsideDatabase(openFolder(), platform::uppercased(platform::makeUUID()));
    } catch (const std::exception&) {
      // Left where it is: the operation's own failure is told.
      forgetStorage();
      return false;
    }
    fileHeldTables_ = false;  // the fresh file in its place loses nothing
    storedEventsLost();
    health_->health("database_set_aside");
    health_->failed("set_aside_database", failure);
    return true;
  } catch (...) {
  }
  return false;
}

void LocalRecordingLog::connect() {
  const auto path = directory_ / kRecordingDatabaseFile;
  if (connection_) {
    // The kept connection is used only while its file is still the one
    // that was verified and nobody else has written it since this log's
    // last operation: two status calls, no walk, no open. A write from
    // outside (another process's commit, or bytes damaged on disk with the
    // header kept) moves the file's size or change time; the connection's
    // cached pages would hide damage until it had been written around, so
    // the file is opened and checked again instead.
    files::ItemStatus status;
    if (openFolder().statusOf(kRecordingDatabaseFile, status) || !status.sameItem(connectionFile_) ||
        status.links != 1 || status.type != files::ItemStatus::Type::regular || stampOf(path) != connectionStamp_)
      forgetStorage();
  }
  if (!connection_) {
    const auto& directory = openFolder();
    std::error_code error;
    auto file = directory.openFile(kRecordingDatabaseFile, files::File::Access::readWrite, error,
                                   files::File::Create{0600, false});
    if (error == std::errc::permission_denied) file = writableAgain(directory, error);
    if (error) fail(Kind::unsafePath, "database_unopenable");
    files::ItemStatus status;
    if (file.status(status) || status.links != 1 || !status.ownedByThisUser() ||
        status.type != files::ItemStatus::Type::regular || file.setMode(0600))
      fail(Kind::unsafePath, "database_unsafe");
    auto connection = std::make_unique<Database>(path, files_.databaseVfs());
    // A damaged page is found here, before anything is written, so it goes
    // aside whole and the operation (a dictation's first batch) is kept
    // whole in the fresh file. A reader that must change nothing reads
    // what still reads.
    if (damagedPolicy_ == Damaged::setAside) connection->check();
    // The file this log last worked in held its tables, and the one found
    // now has none: emptied, or removed and made anew, from outside. Its
    // history and evidence are gone; the log goes on in it, and says so.
    const bool emptied = fileHeldTables_ && connection->empty();
    connection_ = std::move(connection);
    connectionFile_ = status;
    connectionStamp_ = stampOf(path);
    if (emptied) {
      fileHeldTables_ = false;
      storedEventsLost();
      health_->health("database_emptied");
      health_->failed("lost_database", LocalRecordingLogFailure(Kind::storage, "database_emptied"));
    }
  }
}

std::optional<LocalRecordingLog::FileStamp> LocalRecordingLog::stampOf(const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{static_cast<uint64_t>(status.st_size),
                   static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec};
}

}  // namespace rz
