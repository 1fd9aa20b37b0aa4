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
  try {
    droppedLines_ = checkLines(file, headerBytes_, complete, nullptr);
  } catch (const std::system_error& failure) {
    return unusable(failure.code(), "read active history file");
  }
  if (droppedLines_ > 0) rewriteActive(file, head.substr(0, headerBytes_), headerBytes_, complete);
  check(file.close(), "close active history file");
  header_ = std::move(header);
  return Found::whole;
}

uint64_t RotatingHistoryFiles::checkLines(const files::File& file, uint64_t from, uint64_t to,
                                          const std::function<void(std::string_view)>& good) const {
  uint64_t bad = 0;
  std::string line;       // the line read so far, line feed included once found
  bool overlong = false;  // the line read so far is already too long to be an entry
  std::string chunk;
  for (uint64_t offset = from; offset < to;) {
    chunk.clear();
    check(file.readAt(offset, static_cast<std::size_t>(std::min<uint64_t>(kChunkBytes, to - offset)), chunk),
          "read active history file");
    // The file was cut under the store: what was promised to be there is not.
    if (chunk.empty()) check(std::make_error_code(std::errc::io_error), "read active history file");
    offset += chunk.size();
    for (std::size_t start = 0; start < chunk.size();) {
      const auto feed = chunk.find('\n', start);
      const std::size_t end = feed == std::string::npos ? chunk.size() : feed + 1;
      if (!overlong) line.append(chunk, start, end - start);
      start = end;
      if (line.size() > kMaxLineBytes) {
        overlong = true;
        line.clear();
      }
      if (feed == std::string::npos) break;
      bool entry = false;
      if (!overlong) {
        try {
          (void)HistoryFileEntry::decode(line.substr(0, line.size() - 1));
          entry = true;
        } catch (const std::exception&) {
        }
      }
      if (!entry) {
        ++bad;
      } else if (good) {
        good(line);
      }
      line.clear();
      overlong = false;
    }
  }
  return bad;
}

void RotatingHistoryFiles::rewriteActive(const files::File& file, const std::string& headerLine, uint64_t from,
                                         uint64_t to) {
  const fs::path rewrite = directory_ / kRewriteFileName;
  struct Cleanup {
    const fs::path& path;
    bool done = false;
    ~Cleanup() {
      if (!done) (void)files::removeItem(path);
    }
  } cleanup{rewrite};
  // A leftover of a rewrite a crash cut short; the active file beside it is whole.
  if (files::exists(rewrite)) check(files::removeItem(rewrite), "remove stale history rewrite");
  std::error_code error;
  files::File out(files_, rewrite, files::File::Access::write, error, files::File::Create{0600, true});
  check(error, "create history rewrite");
  std::string pending = headerLine;
  uint64_t length = 0;
  const auto writePending = [&] {
    check(out.writeAll(pending), "write history rewrite");
    length += pending.size();
    pending.clear();
  };
  (void)checkLines(file, from, to, [&](std::string_view line) {
    pending += line;
    if (pending.size() >= kChunkBytes) writePending();
  });
  writePending();
  check(out.sync(), "sync history rewrite");
  check(out.close(), "close history rewrite");
  check(files::moveItem(files_, rewrite, activeURL_), "replace active history file");
  cleanup.done = true;
  if (auto syncError = syncFolder(files_, directory_)) check(syncError, "sync history folder");
  bytes_ = length;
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

std::vector<RotatingHistoryFiles::Listed> RotatingHistoryFiles::listClosed() const {
  std::error_code error;
  auto entries = files::listDirectory(directory_, error);
  std::vector<Listed> closed;
  if (error) return closed;
  for (auto& entry : entries) {
    if (!endsWith(entry.name, kClosedSuffix)) continue;
    closed.push_back({directory_ / entry.name, entry.modified});
  }
  // An unreadable date counts as the distant past; equal dates keep the
  // folder's order.
  std::stable_sort(closed.begin(), closed.end(), [](const Listed& a, const Listed& b) {
    return a.modified.value_or(platform::WallTime::min()) < b.modified.value_or(platform::WallTime::min());
  });
  return closed;
}

std::vector<fs::path> RotatingHistoryFiles::closedFiles() const {
  std::vector<fs::path> paths;
  for (auto& item : listClosed()) paths.push_back(std::move(item.path));
  return paths;
}

std::optional<RotatingHistoryFiles::Upload> RotatingHistoryFiles::nextUpload() {
  if (!available_ || !files::exists(activeURL_)) return std::nullopt;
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
  if (!files::exists(compressed)) compressFile(closed, compressed);
  return Upload{compressed, batchID};
}

void RotatingHistoryFiles::compressFile(const fs::path& source, const fs::path& destination) {
  fs::path temporary = destination;
  temporary += ".tmp";

  struct Cleanup {
    explicit Cleanup(const fs::path& path) : temporary(path) {}
    const fs::path& temporary;
    z_stream stream{};
    bool streamStarted = false;
    files::File input;
    files::File output;
    ~Cleanup() {
      if (streamStarted) deflateEnd(&stream);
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

  if (deflateInit2(&state.stream, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail();
  state.streamStarted = true;

  // Read into and deflated out of as they are: cleared first, each would be
  // written twice, and a short file's would touch pages it never uses.
  const auto in = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  const auto out = std::make_unique_for_overwrite<char[]>(kChunkBytes);
  auto pump = [&](int flush) {
    int status = Z_OK;
    do {
      state.stream.next_out = reinterpret_cast<Bytef*>(out.get());
      state.stream.avail_out = static_cast<uInt>(kChunkBytes);
      status = deflate(&state.stream, flush);
      if (status == Z_STREAM_ERROR) fail();
      std::size_t produced = kChunkBytes - state.stream.avail_out;
      check(state.output.writeAll(std::string_view(out.get(), produced)), "write compressed history file");
      // Without flushing, deflate is done with the input once it leaves
      // output space unused; when finishing, only the stream's end counts.
    } while (flush == Z_FINISH ? status != Z_STREAM_END : state.stream.avail_out == 0);
  };

  uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    check(state.input.read(in.get(), kChunkBytes, got), "read closed history file");
    if (got == 0) break;
    total += got;
    if (total > kMaxActiveBytes) fail();
    state.stream.next_in = reinterpret_cast<Bytef*>(in.get());
    state.stream.avail_in = static_cast<uInt>(got);
    pump(Z_NO_FLUSH);
  }
  state.stream.next_in = nullptr;
  state.stream.avail_in = 0;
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
  check(files::removeItem(closed), "remove acknowledged history batch");
  check(files::removeItem(compressedFile), "remove uploaded history file");
}

// Batches the history set aside after the collector kept refusing them, and
// damaged active files set aside at opening, are never read again; their
// loss was counted when they were set aside. They
// still take disk space, so they obey the same age, size and count limits as
// the batches waiting for upload, on their own and without a second count.
void RotatingHistoryFiles::pruneSetAside(platform::WallTime now) {
  std::error_code error;
  auto entries = files::listDirectory(directory_, error);
  if (error) return;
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

  std::error_code error;
  for (const auto& entry : files::listDirectory(directory_, error)) {
    if (endsWith(entry.name, kTemporarySuffix)) {
      (void)files::removeItem(directory_ / entry.name);
    } else if (endsWith(entry.name, kCompressedSuffix)) {
      std::string closedName = entry.name.substr(0, entry.name.size() - 3);
      if (!files::exists(directory_ / closedName)) (void)files::removeItem(directory_ / entry.name);
    }
  }

  pruneSetAside(now);

  auto closed = listClosed();
  uint64_t total = 0;
  for (const auto& item : closed) total += files::fileSize(item.path).value_or(0);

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

    uint64_t size = files::fileSize(item.path).value_or(0);
    if (files::removeItem(item.path)) continue;
    total -= std::min(total, size);
    ++removed[reason];
    fs::path companion = item.path;
    companion += ".gz";
    if (files::exists(companion)) (void)files::removeItem(companion);
  }
  return removed;
}

}  // namespace rz
