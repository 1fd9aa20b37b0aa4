#include "foundation/RotatingHistoryFiles.h"

#include <zlib.h>

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>

#include "foundation/KeptDeflateStream.h"
#include "platform/folder_walk.h"
#include "platform/random.h"
#include "platform/text.h"

namespace rz {

namespace fs = std::filesystem;
namespace files = platform::files;

namespace {

[[noreturn]] void fail() { throw HistoryGzip::Failure(); }

// Through the store's file layer, so a test can make the flush fail.
std::error_code syncFolder(platform::FileSystem& files, const fs::path& folder) {
  std::error_code error;
  const int descriptor = files.open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0, error);
  if (descriptor < 0) return error;
  error = files.sync(descriptor);
  (void)files.close(descriptor);
  return error;
}

void check(std::error_code error, const char* what) {
  if (error) throw std::system_error(error, what);
}

// Errors that tell of the process or the disk running short, not of what
// stands in the active file's place: such a file is not set aside.
bool shortage(std::error_code error) {
  return error == std::errc::too_many_files_open || error == std::errc::too_many_files_open_in_system ||
         error == std::errc::not_enough_memory || error == std::errc::no_space_on_device ||
         error.value() == EDQUOT;
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const nlohmann::json& requiredKey(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) fail();
  return *it;
}

nlohmann::json parseObject(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) fail();
  return json;
}

std::string requiredString(const nlohmann::json& object, const char* key) {
  const auto& value = requiredKey(object, key);
  if (!value.is_string()) fail();
  return value.get<std::string>();
}

}  // namespace

// One gzip stream and its buffers, made once and kept for every file. The
// buffers are read into and deflated out of as they are: cleared first, each
// would be written twice, and a short file's would touch pages it never uses.
struct RotatingHistoryFiles::Deflater {
  KeptDeflateStream stream{5, 31, 8};
  const std::unique_ptr<char[]> in = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  const std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(kChunkBytes);
};

bool isUUIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string HistoryFileHeader::encoded() const {
  nlohmann::json json = {{"schema", schema}, {"batchID", batchID}, {"channel", channel}};
  return json.dump();
}

HistoryFileHeader HistoryFileHeader::decode(const std::string& text) {
  nlohmann::json json = parseObject(text);
  const auto& schema = requiredKey(json, "schema");
  if (!schema.is_number_integer()) fail();
  // The number is judged whole: narrowing it first would let 4294967298 or
  // -4294967294 pass for schema 2.
  HistoryFileHeader header;
  if (schema.is_number_unsigned()) {
    const auto value = schema.get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int>::max())) fail();
    header.schema = static_cast<int>(value);
  } else {
    const auto value = schema.get<int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) fail();
    header.schema = static_cast<int>(value);
  }
  header.batchID = requiredString(json, "batchID");
  header.channel = requiredString(json, "channel");
  return header;
}

std::string HistoryFileEntry::encoded() const {
  // Replacement rather than an exception for invalid UTF-8: a record with a
  // bad byte is still worth keeping, and the line stays valid JSON.
  auto written = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  };
  // The bytes of the compact object {"version","build","event"}, put
  // together without copying the event into a new document.
  return "{\"version\":" + written(version) + ",\"build\":" + written(build) + ",\"event\":" + written(event) + "}";
}

HistoryFileEntry HistoryFileEntry::decode(const std::string& text) {
  nlohmann::json json = parseObject(text);
  HistoryFileEntry entry;
  entry.version = requiredString(json, "version");
  entry.build = requiredString(json, "build");
  entry.event = requiredKey(json, "event");
  if (!entry.event.is_object()) fail();
  return entry;
}

RotatingHistoryFiles::RotatingHistoryFiles(fs::path directory, std::string channel, uint64_t threshold,
                                           const platform::Clock& clock, platform::FileSystem& files)
    : directory_(std::move(directory)),
      activeURL_(directory_ / kActiveFileName),
      channel_(std::move(channel)),
      threshold_(threshold),
      clock_(clock),
      files_(files) {
  if (threshold_ < 1 || threshold_ > kMaxThreshold) {
    std::fprintf(stderr, "RotatingHistoryFiles: threshold %llu outside 1...%llu\n",
                 static_cast<unsigned long long>(threshold_),
                 static_cast<unsigned long long>(kMaxThreshold));
    std::abort();
  }
  if (auto error = files::createDirectories(directory_, 0700)) {
    outage_ = Outage{Outage::Place::folder, error};
    return;
  }
  // Also when the folder already existed with looser permissions.
  if (auto error = files::setMode(directory_, 0700)) {
    outage_ = Outage{Outage::Place::folder, error};
    return;
  }
  lock_.emplace(directory_ / kLockFileName, files::FileLock::Wait::tryOnce, 0600);
  if (!lock_->held()) {
    if (lock_->error() != std::errc::operation_would_block) outage_ = Outage{Outage::Place::lockFile, lock_->error()};
    return;
  }
  removeLeftovers();
  try {
    restoreActive();
    available_ = true;
  } catch (const std::system_error& error) {
    outage_ = Outage{Outage::Place::activeFile, error.code()};
  } catch (...) {
    outage_ = Outage{Outage::Place::activeFile, {}};
  }
}

RotatingHistoryFiles::~RotatingHistoryFiles() = default;

void RotatingHistoryFiles::restoreActive() {
  if (!files::exists(activeURL_)) {
    createActive();
    return;
  }
  switch (readActive()) {
    case Found::whole:
      openActive();
      if (bytes_ >= threshold_) rotate();
      return;
    case Found::empty:
      // A new active file a power loss caught between its move into place
      // and its flush: it holds no line, so making it again loses nothing.
      check(files::removeItem(activeURL_), "remove empty active history file");
      createActive();
      return;
    case Found::damaged:
      setAsideActive();
      createActive();
      return;
  }
}

// A file the store cannot read as its own, or anything in its place it
// cannot open (a folder, a file it may not write), is moved out of the way
// rather than rewritten or kept in the way: left in place, every later start
// would find the same thing and the history would stay off for good. Its
// bytes stay for whoever looks into it; nothing reads them again.
void RotatingHistoryFiles::setAsideActive() {
  const std::string uuid = platform::uppercased(platform::makeUUID());
  const fs::path aside = directory_ / (kSetAsideActivePrefix + uuid);
  check(files::moveItem(files_, activeURL_, aside), "set aside damaged history file");
  setAside_ = aside;
}

RotatingHistoryFiles::Found RotatingHistoryFiles::readActive() {
  // What cannot be opened or read in the active file's place (a folder, a
  // link, a file this process may not write) is no more usable than a
  // damaged file, and is set aside the same way; a shortage is no fault of
  // the file.
  const auto unusable = [](std::error_code error, const char* what) {
    if (shortage(error)) check(error, what);
    return Found::damaged;
  };
  std::error_code error;
  files::File file(files_, activeURL_, files::File::Access::readWrite, error);
  if (error) return unusable(error, "open active history file");
  uint64_t size = 0;
  if ((error = file.size(size))) return unusable(error, "size of active history file");
  if (size > kMaxActiveBytes) return Found::damaged;
  if (size == 0) {
    check(file.close(), "close active history file");
    return Found::empty;
  }

  // Only the first and the last 64 KiB are read: the header, and the end of
  // the last whole line. What lies between is the store's own lines, written
  // whole, and reading it all would cost a start up to 32 MiB of reads.
  std::string head;
  if ((error = file.readAt(0, kMaxLineBytes, head))) return unusable(error, "read active history file");
  auto headerEnd = head.find('\n');
  if (headerEnd == std::string::npos) return Found::damaged;
  std::optional<HistoryFileHeader> header;
  try {
    header = HistoryFileHeader::decode(head.substr(0, headerEnd));
  } catch (const HistoryGzip::Failure&) {
    return Found::damaged;
  }
  if (header->schema != HistoryFileHeader::kSchema || !isUUIDText(header->batchID) || header->channel != channel_) {
    return Found::damaged;
  }

  uint64_t tailStart = size > kMaxLineBytes ? size - kMaxLineBytes : 0;
  std::string tail;
  if ((error = file.readAt(tailStart, static_cast<std::size_t>(size - tailStart), tail))) {
    return unusable(error, "read active history file");
  }
  auto lastFeed = tail.rfind('\n');
  if (lastFeed == std::string::npos) return Found::damaged;
  uint64_t complete = tailStart + lastFeed + 1;
  // A crash mid-append leaves half a line; later lines must not join it.
  if (complete < size) check(file.truncate(complete), "cut torn history line");

  headerBytes_ = headerEnd + 1;
  bytes_ = complete;
  check(file.close(), "close active history file");
  header_ = std::move(header);
  return Found::whole;
}

// A crash while a new active file was being written leaves its hidden
// temporary beside it ("." + the active file's name + ".tmp-" + 8 hex
// digits), and an earlier build's rewrite of the active file left
// "active.jsonl.tmp"; nothing else would ever remove either. Only those
// names, only plain files, and only by the folder's owner.
void RotatingHistoryFiles::removeLeftovers() {
  const std::string prefix = std::string(".") + kActiveFileName + ".tmp-";
  const auto ours = [&](const std::string& name) {
    if (name == kStaleRewriteFileName) return true;
    if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](unsigned char c) { return std::isxdigit(c) != 0; });
  };
  std::error_code error;
  for (const auto& entry : files::listDirectory(directory_, error)) {
    if (!ours(entry.name)) continue;
    const fs::path path = directory_ / entry.name;
    files::ItemStatus status;
    if (!files::statusOf(path, status) && status.type == files::ItemStatus::Type::regular) {
      (void)files::removeItem(path);
    }
  }
}

void RotatingHistoryFiles::openActive() {
  std::error_code error;
  active_ = files::File(files_, activeURL_, files::File::Access::append, error);
  check(error, "open active history file");
}

void RotatingHistoryFiles::createActive() {
  HistoryFileHeader header{HistoryFileHeader::kSchema, platform::makeUUID(), channel_};
  std::string line = header.encoded() + "\n";
  // Moved into place whole, so no reader finds half a header; then flushed,
  // and the folder after it, which also makes the rename of a batch just
  // closed beside it last. The rename alone is atomic for readers: the
  // flushes that follow are what outlast a power loss.
  check(files::atomicWrite(files_, activeURL_, line, 0600, files::Durability::processLife),
        "write active history file");
  std::error_code error;
  files::File file(files_, activeURL_, files::File::Access::append, error);
  check(error, "open active history file");
  check(file.sync(), "sync active history file");
  if (syncFolder(files_, directory_)) fail();
  header_ = std::move(header);
  bytes_ = line.size();
  headerBytes_ = line.size();
  active_ = std::move(file);
}

void RotatingHistoryFiles::rotate() {
  // A store that never owned the folder has no batch of its own to close.
  if (!header_ || !lock_ || !lock_->held()) fail();
  writeStaged();
  listed_.reset();
  fs::path closed = directory_ / (header_->batchID + kClosedSuffix);
  check(files::moveItem(files_, activeURL_, closed), "close history batch");
  // The descriptor follows the file to its closed name; the new batch gets
  // its own.
  (void)active_.close();
  try {
    createActive();
  } catch (...) {
    available_ = false;
    throw;
  }
  ++rotations_;
}

void RotatingHistoryFiles::append(const HistoryFileEntry& entry) {
  stage(entry);
  writeStaged();
}

void RotatingHistoryFiles::stage(const HistoryFileEntry& entry) {
  if (!available_) fail();
  stageLine(entry.encoded());
}

void RotatingHistoryFiles::stageLine(std::string_view line) {
  if (!available_) fail();
  const std::size_t before = staged_.size();
  staged_ += line;
  staged_ += '\n';
  if (staged_.size() - before > kMaxLineBytes) {
    staged_.resize(before);
    fail();
  }
  ++stagedLines_;
  if (bytes_ + staged_.size() >= threshold_) {
    writeStaged();
    check(active_.sync(), "sync active history file");
    rotate();
  } else if (staged_.size() >= kMaxStagedBytes) {
    writeStaged();
  }
}

void RotatingHistoryFiles::writeStaged() {
  if (staged_.empty()) return;
  struct Clear {
    RotatingHistoryFiles& files;
    ~Clear() {
      files.staged_.clear();
      files.stagedLines_ = 0;
    }
  } clear{*this};
  // Only a rotation that could not make its new file leaves none open, and
  // that store is unavailable.
  if (!active_.isOpen()) openActive();
  if (auto writeError = active_.writeAll(staged_)) {
    // Take back a partial line so the next append does not glue onto it.
    (void)active_.truncate(bytes_);
    throw std::system_error(writeError, "append history line");
  }
  bytes_ += staged_.size();
}

void RotatingHistoryFiles::synchronize() {
  writeStaged();
  check(active_.isOpen() ? active_.sync() : files::syncFile(files_, activeURL_), "sync active history file");
}

void RotatingHistoryFiles::sealActive() {
  if (!available_ || headerBytes_ >= bytes_) return;
  synchronize();
  rotate();
}

std::vector<RotatingHistoryFiles::Listed> RotatingHistoryFiles::closedAmong(
    const std::vector<files::DirectoryEntry>& entries) const {
  std::vector<Listed> closed;
  for (const auto& entry : entries) {
    if (!endsWith(entry.name, kClosedSuffix)) continue;
    closed.push_back({directory_ / entry.name, entry.modified, entry.size});
  }
  // An unreadable date counts as the distant past; equal dates keep the
  // folder's order.
  std::stable_sort(closed.begin(), closed.end(), [](const Listed& a, const Listed& b) {
    return a.modified.value_or(platform::WallTime::min()) < b.modified.value_or(platform::WallTime::min());
  });
  return closed;
}

std::vector<RotatingHistoryFiles::Listed> RotatingHistoryFiles::listClosed() const {
  if (listed_) {
    auto closed = std::move(*listed_);
    listed_.reset();
    return closed;
  }
  std::error_code error;
  auto entries = files::listDirectory(directory_, error);
  if (error) return {};
  return closedAmong(entries);
}

std::vector<fs::path> RotatingHistoryFiles::closedFiles() const {
  std::vector<fs::path> paths;
  for (auto& item : listClosed()) paths.push_back(std::move(item.path));
  return paths;
}

std::optional<RotatingHistoryFiles::Upload> RotatingHistoryFiles::nextUpload() {
  if (!available_ || !files::exists(activeURL_)) {
    listed_.reset();
    return std::nullopt;
  }
  auto closed = closedFiles();
  if (closed.empty()) return std::nullopt;
  std::string name = closed.front().filename().string();
  return upload(name.substr(0, name.size() - std::string(kClosedSuffix).size()));
}

std::optional<RotatingHistoryFiles::Upload> RotatingHistoryFiles::upload(const std::string& batchID) {
  if (!isUUIDText(batchID)) fail();
  fs::path closed = directory_ / (batchID + kClosedSuffix);
  if (!available_ || !files::exists(activeURL_) || !files::exists(closed)) return std::nullopt;
  fs::path compressed = directory_ / (batchID + kCompressedSuffix);
  if (!files::exists(compressed)) {
    if (!deflater_) deflater_ = std::make_unique<Deflater>();
    compressWith(*deflater_, closed, compressed);
  }
  return Upload{compressed, batchID};
}

void RotatingHistoryFiles::compressFile(const fs::path& source, const fs::path& destination) {
  Deflater deflater;
  compressWith(deflater, source, destination);
}

void RotatingHistoryFiles::compressWith(Deflater& deflater, const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination;
  temporary += ".tmp";

  struct Cleanup {
    explicit Cleanup(const fs::path& path) : temporary(path) {}
    const fs::path& temporary;
    files::File input;
    files::File output;
    ~Cleanup() {
      (void)input.close();
      (void)output.close();
      if (files::exists(temporary)) (void)files::removeItem(temporary);
    }
  } state(temporary);

  // A leftover from a crashed compression is replaced, never appended to.
  if (files::exists(temporary)) check(files::removeItem(temporary), "remove stale compression");
  std::error_code error;
  state.output = files::File(temporary, files::File::Access::write, error,
                             files::File::Create{0600, /*exclusive=*/true});
  check(error, "create compressed history file");
  check(state.output.setMode(0600), "set mode of compressed history file");
  state.input = files::File(source, files::File::Access::read, error);
  check(error, "open closed history file");

  z_stream* const begun = deflater.stream.begin();
  if (!begun) fail();
  z_stream& stream = *begun;
  char* const in = deflater.in.get();
  char* const out = deflater.out.get();
  auto pump = [&](int flush) {
    int status = Z_OK;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(out);
      stream.avail_out = static_cast<uInt>(kChunkBytes);
      status = deflate(&stream, flush);
      if (status == Z_STREAM_ERROR) fail();
      std::size_t produced = kChunkBytes - stream.avail_out;
      check(state.output.writeAll(std::string_view(out, produced)), "write compressed history file");
      // Without flushing, deflate is done with the input once it leaves
      // output space unused; when finishing, only the stream's end counts.
    } while (flush == Z_FINISH ? status != Z_STREAM_END : stream.avail_out == 0);
  };

  uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    check(state.input.read(in, kChunkBytes, got), "read closed history file");
    if (got == 0) break;
    total += got;
    if (total > kMaxActiveBytes) fail();
    stream.next_in = reinterpret_cast<Bytef*>(in);
    stream.avail_in = static_cast<uInt>(got);
    pump(Z_NO_FLUSH);
  }
  stream.next_in = nullptr;
  stream.avail_in = 0;
  pump(Z_FINISH);

  check(state.output.sync(), "sync compressed history file");
  check(state.output.close(), "close compressed history file");
  check(files::moveItem(temporary, destination), "move compressed history file");
}

void RotatingHistoryFiles::acknowledge(const fs::path& compressedFile) {
  // Only an upload file names a closed batch; anything else (the active
  // file's name with ".gz" added, say) would delete a file that is not a batch.
  if (!endsWith(compressedFile.filename().string(), kCompressedSuffix)) fail();
  fs::path closed = compressedFile.parent_path() / compressedFile.stem();
  listed_.reset();
  check(files::removeItem(closed), "remove acknowledged history batch");
  check(files::removeItem(compressedFile), "remove uploaded history file");
}

// Batches the history set aside after the collector kept refusing them, and
// damaged active files set aside at opening, are never read again; their
// loss was counted when they were set aside. They
// still take disk space, so they obey the same age, size and count limits as
// the batches waiting for upload, on their own and without a second count.
void RotatingHistoryFiles::pruneSetAside(platform::WallTime now, const std::vector<files::DirectoryEntry>& entries) {
  struct Aside {
    fs::path path;
    platform::WallTime modified;
    uint64_t size;
  };
  std::vector<Aside> aside;
  for (auto& entry : entries) {
    if (entry.name.find(kSetAsideMarker) == std::string::npos && !entry.name.starts_with(kSetAsideActivePrefix)) {
      continue;
    }
    const fs::path path = directory_ / entry.name;
    // A folder or a link set aside from the active file's place counts and
    // goes like a file: a link by itself, a folder with what it holds, never
    // through a link out of this folder.
    const auto size = files::treeSize(path);
    if (!size) continue;
    aside.push_back({path, entry.modified.value_or(platform::WallTime::min()), *size});
  }
  std::stable_sort(aside.begin(), aside.end(), [](const Aside& a, const Aside& b) { return a.modified < b.modified; });
  uint64_t total = 0;
  for (const auto& item : aside) total += item.size;
  for (std::size_t position = 0; position < aside.size(); ++position) {
    const auto& item = aside[position];
    const bool expired = now - item.modified > kBacklogLimit;
    const bool excess = aside.size() > kRetainedClosedFiles && position < aside.size() - kRetainedClosedFiles;
    if (!expired && total <= kStorageLimitBytes && !excess) continue;
    if (!files::removeTree(item.path)) total -= std::min(total, item.size);
  }
}

std::map<std::string, int> RotatingHistoryFiles::prune(platform::WallTime now) {
  std::map<std::string, int> removed;
  listed_.reset();

  // One listing serves every step below: none of them makes or removes a
  // name another step looks for, and the upload step that follows reads
  // the closed files it leaves.
  std::error_code error;
  const auto entries = files::listDirectory(directory_, error);
  for (const auto& entry : entries) {
    if (endsWith(entry.name, kTemporarySuffix)) {
      (void)files::removeItem(directory_ / entry.name);
    } else if (endsWith(entry.name, kCompressedSuffix)) {
      std::string closedName = entry.name.substr(0, entry.name.size() - 3);
      if (!files::exists(directory_ / closedName)) (void)files::removeItem(directory_ / entry.name);
    }
  }

  pruneSetAside(now, entries);

  // Sizes from the listing's own look at each file: nothing else writes a
  // closed file, so a second look would find the same.
  auto closed = closedAmong(entries);
  uint64_t total = 0;
  for (const auto& item : closed) total += item.size.value_or(0);

  std::vector<bool> gone(closed.size(), false);
  bool listingHolds = !error;
  for (std::size_t position = 0; position < closed.size(); ++position) {
    const auto& item = closed[position];
    platform::WallTime modified = item.modified.value_or(now);
    const char* reason = nullptr;
    if (now - modified > kBacklogLimit) {
      reason = "backlog_expired";
    } else if (total > kStorageLimitBytes) {
      reason = "storage_limit";
    } else if (closed.size() > kRetainedClosedFiles && position < closed.size() - kRetainedClosedFiles) {
      reason = "file_count_limit";
    }
    if (reason == nullptr) continue;

    const uint64_t size = item.size.value_or(0);
    if (files::removeItem(item.path)) {
      // Whether it is still there is not known; the next reader lists again.
      listingHolds = false;
      continue;
    }
    gone[position] = true;
    total -= std::min(total, size);
    ++removed[reason];
    fs::path companion = item.path;
    companion += ".gz";
    if (files::exists(companion)) (void)files::removeItem(companion);
  }
  if (listingHolds) {
    std::vector<Listed> left;
    left.reserve(closed.size());
    for (std::size_t position = 0; position < closed.size(); ++position) {
      if (!gone[position]) left.push_back(std::move(closed[position]));
    }
    listed_ = std::move(left);
  }
  return removed;
}

}  // namespace rz
