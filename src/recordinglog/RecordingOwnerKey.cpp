// The data root, the safe opening of its folders and the owner key.
//
// Racing creators (threads or processes) each write the key under a temporary
// name of their own and move it into place with a rename that never
// replaces; every one of them then reads back and returns the one key that
// won, so a folder never holds two keys over its life.
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingDatabase.h"

namespace rz {

namespace files = platform::files;
using Kind = LocalRecordingLogFailure::Kind;

namespace {

constexpr const char* kKeyFile = "recording.key";
constexpr const char* kKeyMarker = "key-established";
constexpr const char* kDatabaseFile = "recordings.sqlite3";

[[noreturn]] void fail(Kind kind, std::string reason) { throw LocalRecordingLogFailure(kind, std::move(reason)); }

bool isENOENT(const std::error_code& error) { return error == std::errc::no_such_file_or_directory; }

// The item's safety, as the key and the database files need it; answers the
// reason word of the first check that fails.
std::optional<std::string> unsafeFile(const files::ItemStatus& status) {
  if (status.type != files::ItemStatus::Type::regular) return "not_regular";
  if (!status.ownedByThisUser()) return "foreign_owner";
  if (status.links != 1) return "extra_links";
  return std::nullopt;
}

std::optional<LocalRecordingLog::Key> readKey(const files::Directory& directory) {
  std::error_code error;
  auto file = directory.openFile(kKeyFile, files::File::Access::read, error);
  if (isENOENT(error)) return std::nullopt;
  if (error) fail(Kind::unsafePath, error == std::errc::too_many_symbolic_link_levels ? "key_link" : "key_unopenable");
  files::ItemStatus status;
  if (file.status(status)) fail(Kind::unsafePath, "key_status");
  if (auto unsafe = unsafeFile(status)) fail(Kind::unsafePath, "key_" + *unsafe);
  if (status.size != 32) fail(Kind::unsafePath, "key_size");
  if (status.mode & 077) fail(Kind::unsafePath, "key_mode");
  LocalRecordingLog::Key key{};
  std::size_t got = 0;
  if (file.read(reinterpret_cast<char*>(key.data()), key.size(), got) || got != key.size())
    fail(Kind::storage, "key_short_read");
  return key;
}

// The markers this process found already standing and synchronised, each
// with its folder: every caller of the key (the recording log, the audio
// spool, the journal) asks for it, and synchronising an unchanged marker
// again makes nothing more durable. A marker this call creates is always
// synchronised, so one removed and made again is never taken for the old.
struct SyncedMarker {
  files::ItemStatus folder;
  files::ItemStatus marker;
};
std::mutex syncedMarkersLock;
std::vector<SyncedMarker> syncedMarkers;

bool alreadySynced(const files::ItemStatus& folder, const files::ItemStatus& marker) {
  std::lock_guard guard(syncedMarkersLock);
  for (const auto& synced : syncedMarkers)
    if (synced.folder.sameItem(folder) && synced.marker.sameItem(marker)) return true;
  return false;
}

void rememberSynced(const files::ItemStatus& folder, const files::ItemStatus& marker) {
  std::lock_guard guard(syncedMarkersLock);
  syncedMarkers.push_back({folder, marker});
}

// Makes sure the folder says a key was handed out here, before one is.
void retainKeyIdentity(const files::Directory& directory) {
  const auto created = directory.createDirectory(kKeyMarker, 0700);
  if (created && created != std::errc::file_exists) fail(Kind::storage, "marker_create");
  std::error_code error;
  auto marker = directory.openDirectory(kKeyMarker, error);
  if (error) fail(Kind::unsafePath, "marker_unopenable");
  files::ItemStatus status;
  if (marker.status(status) || status.type != files::ItemStatus::Type::directory || !status.ownedByThisUser() ||
      (status.mode & 077))
    fail(Kind::unsafePath, "marker_unsafe");
  files::ItemStatus folder;
  if (directory.status(folder)) fail(Kind::unsafePath, "marker_sync");
  const bool stoodBefore = created == std::errc::file_exists;
  if (stoodBefore && alreadySynced(folder, status)) return;
  if (marker.sync() || directory.sync()) fail(Kind::unsafePath, "marker_sync");
  rememberSynced(folder, status);
}

// Writes a fresh key under a temporary name and moves it into place unless
// another creator was first; the temporary name is gone afterwards either way.
LocalRecordingLog::Key createKey(const files::Directory& directory) {
  const auto generated = platform::aesGenerateKey();
  const std::string temporary = ".key-" + platform::uppercased(platform::makeUUID());
  std::error_code error;
  auto file = directory.openFile(temporary, files::File::Access::write, error, files::File::Create{0600, true});
  if (error) fail(Kind::storage, "key_create");
  struct RemoveTemporary {
    const files::Directory& directory;
    const std::string& name;
    ~RemoveTemporary() { (void)directory.remove(name); }
  } removeTemporary{directory, temporary};
  const std::string_view bytes(reinterpret_cast<const char*>(generated.data()), generated.size());
  if (file.writeAll(bytes) || file.sync()) fail(Kind::storage, "key_write");
  if (auto error = directory.renameExclusive(temporary, kKeyFile); error && error != std::errc::file_exists)
    fail(Kind::storage, "key_rename");
  if (directory.sync()) fail(Kind::storage, "key_directory_sync");
  const auto key = readKey(directory);
  if (!key) fail(Kind::storage, "key_vanished");
  retainKeyIdentity(directory);
  return *key;  // the one on disk, which another creator may have written
}

}  // namespace

LocalRecordingLogFailure::LocalRecordingLogFailure(Kind kind, std::string reason)
    : std::runtime_error("local recording log " + rawText(kind) + ": " + reason), kind_(kind), reason_(std::move(reason)) {}

std::string rawText(LocalRecordingLogFailure::Kind kind) {
  switch (kind) {
    case Kind::storage: return "storage";
    case Kind::keyUnavailable: return "keyUnavailable";
    case Kind::unsafePath: return "unsafePath";
  }
  return "storage";
}

std::map<std::string, std::string> failureMetadata(const std::exception& error) {
  if (const auto* failure = dynamic_cast<const LocalRecordingLogFailure*>(&error)) {
    const char* word = "storage_failed";
    switch (failure->kind()) {
      case Kind::storage: word = "storage_failed"; break;
      case Kind::keyUnavailable: word = "unavailable"; break;
      case Kind::unsafePath: word = "rejected"; break;
    }
    return {{"failure", rawText(failure->kind())}, {"reason", failure->reason()}, {"error", word}};
  }
  if (const auto* box = dynamic_cast<const platform::CryptoBoxError*>(&error)) {
    return {{"failure", "sealed_box"},
            {"reason", box->kind() == platform::CryptoBoxError::Kind::invalidSize ? "invalid_size" : "authentication"},
            {"error", "authenticationFailed"}};
  }
  return {{"failure", "other"}, {"error", "failure"}};
}

std::filesystem::path LocalRecordingLog::dataRoot() {
  if (const auto directory = TaskTestRuntime::directory()) return *directory / "recordings";
  const std::string folder = AppBuildPolicy::channel() == "release-test" ? "Rirerezudu Release Test" : "Rirerezudu";
  return platform::paths::home() / "Library/Application Support" / folder;
}

std::filesystem::path LocalRecordingLog::legacyDirectory() { return dataRoot() / "LocalRecordings"; }

std::filesystem::path LocalRecordingLog::directory() { return legacyDirectory() / "Current"; }

files::Directory LocalRecordingLog::openDirectory(const std::filesystem::path& path) {
  using Step = files::Directory::WalkStep;
  std::error_code error;
  Step failed = Step::none;
  auto directory = files::Directory::openStrict(path, 0700, error, failed);
  switch (failed) {
    case Step::none: break;
    case Step::path: fail(Kind::unsafePath, "relative_path");
    case Step::root:
    case Step::create: fail(Kind::storage, "directory_create");
    case Step::open:
      // A symbolic link, a file where a folder belongs, or no access.
      fail(Kind::unsafePath, "directory_unsafe");
  }
  files::ItemStatus status;
  if (directory.status(status) || !status.ownedByThisUser()) fail(Kind::unsafePath, "directory_foreign_owner");
  if (directory.setMode(0700)) fail(Kind::unsafePath, "directory_mode");
  // No backup-exclusion flag exists on this platform.
  return directory;
}

LocalRecordingLog::Key LocalRecordingLog::ownerKey(bool createIfMissing, const std::filesystem::path& path) {
  const auto directory = openDirectory(path);
  if (auto key = readKey(directory)) {
    retainKeyIdentity(directory);
    return *key;
  }
  // A marker or a database without a key means a key was lost: a new one
  // would seal new evidence beside old evidence nobody can read, so none is made.
  files::ItemStatus status;
  const bool mayCreate = createIfMissing && isENOENT(directory.statusOf(kKeyMarker, status)) &&
                         isENOENT(directory.statusOf(kDatabaseFile, status));
  if (!mayCreate) {
    // A creator may have finished since the first look.
    if (auto key = readKey(directory)) {
      retainKeyIdentity(directory);
      return *key;
    }
    fail(Kind::keyUnavailable, "key_missing");
  }
  return createKey(directory);
}

bool LocalRecordingLog::isDamagedKey(const std::exception& failure) {
  const auto* log = dynamic_cast<const LocalRecordingLogFailure*>(&failure);
  return log && log->reason() == "key_size";
}

LocalRecordingLog::Key LocalRecordingLog::renewDamagedKey(const std::filesystem::path& path) {
  const auto directory = openDirectory(path);
  try {
    // Another process may have renewed it since this one found it damaged.
    if (auto key = readKey(directory)) {
      retainKeyIdentity(directory);
      return *key;
    }
  } catch (const LocalRecordingLogFailure& failure) {
    if (!isDamagedKey(failure)) throw;
    // Looked at again just before the rename: a key another process has
    // just made in its place is whole, and is never moved.
    files::ItemStatus status;
    if (directory.statusOf(kKeyFile, status) || status.size == 32 || unsafeFile(status)) throw;
    const std::string tag = platform::uppercased(platform::makeUUID());
    if (auto error = directory.renameExclusive(kKeyFile, std::string(kKeyFile) + ".damaged-" + tag);
        error && !isENOENT(error))
      fail(Kind::storage, "key_set_aside");
    // Its rows were sealed under the damaged key: the database goes aside
    // with it, under the same tag, rather than beside a key that cannot
    // open them.
    setAsideDatabase(directory, tag);
  }
  return createKey(directory);
}

}  // namespace rz
