/*
 * Keeps a bounded in-memory record of what the platform was asked to do and, once a file is
 * attached, mirrors each new entry to it as a line of JSON. All state sits behind one mutex.
 * Recording stores and writes the entry under that lock, then calls the observers after releasing
 * it, so an observer may itself use the journal. Readers get their own vectors, not references
 * into the deque.
 */
#include "platform/side_effects.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

namespace rz::platform {

struct SideEffectJournal::State {
  mutable std::mutex lock;
  std::deque<SideEffect> entries;
  int file = -1;  // the journal file, when asked for
  // Held by shared_ptr so that record() can copy the handles under the lock and call them later,
  // even if one is removed meanwhile.
  std::map<uint64_t, std::shared_ptr<std::function<void(const SideEffect&)>>> observers;
  uint64_t nextObserver = 1;
};

namespace {

// Runs under the journal's lock. The loop resumes after a partial write and retries an interrupted
// one; another failure drops the rest of the line, and the entry stays in memory. Invalid UTF-8 is
// replaced, since dump() would otherwise throw.
void appendLine(int file, const SideEffect& entry) {
  nlohmann::json line{{"kind", entry.kind}, {"fields", entry.fields}};
  // One write per line with O_APPEND: a reader never sees half a line.
  const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(file, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<size_t>(written);
  }
}

}  // namespace

std::string SideEffect::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

SideEffectJournal& SideEffectJournal::shared() {
  // Leaked: entries may still be recorded while statics unwind.
  static SideEffectJournal* const journal = new SideEffectJournal;
  return *journal;
}

SideEffectJournal::SideEffectJournal() : state_(std::make_unique<State>()) {}

SideEffectJournal::~SideEffectJournal() {
  if (state_->file >= 0) ::close(state_->file);
}

bool SideEffectJournal::writeTo(const std::string& path, std::string& error) {
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (file < 0) {
    error = std::strerror(errno);
    return false;
  }
  // Swapped only after the open succeeded, so a failed call leaves the earlier file in use.
  auto& s = state();
  std::lock_guard guard(s.lock);
  if (s.file >= 0) ::close(s.file);
  s.file = file;
  return true;
}

void SideEffectJournal::record(std::string kind, std::map<std::string, std::string> fields) {
  auto& s = state();
  std::vector<std::shared_ptr<std::function<void(const SideEffect&)>>> observers;
  SideEffect entry{std::move(kind), std::move(fields)};
  {
    std::lock_guard guard(s.lock);
    s.entries.push_back(entry);
    if (s.file >= 0) appendLine(s.file, s.entries.back());
    // Attaching a file trims nothing by itself; the next entry does. With 10000 held, that push
    // makes 10001 and the loop drops the oldest 9745, leaving 256.
    const std::size_t kept = s.file >= 0 ? kMaxEntriesBesideFile : kMaxEntries;
    while (s.entries.size() > kept) s.entries.pop_front();
    for (const auto& [_, observer] : s.observers) observers.push_back(observer);
  }
  for (const auto& observer : observers) (*observer)(entry);
}

uint64_t SideEffectJournal::addObserver(std::function<void(const SideEffect&)> observer) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  const uint64_t token = s.nextObserver++;
  s.observers[token] = std::make_shared<std::function<void(const SideEffect&)>>(std::move(observer));
  return token;
}

void SideEffectJournal::removeObserver(uint64_t token) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.observers.erase(token);
}

std::vector<SideEffect> SideEffectJournal::entries() const {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return {s.entries.begin(), s.entries.end()};
}

std::vector<SideEffect> SideEffectJournal::entries(const std::string& kind) const {
  auto& s = state();
  std::lock_guard guard(s.lock);
  std::vector<SideEffect> matching;
  for (const auto& entry : s.entries) {
    if (entry.kind == kind) matching.push_back(entry);
  }
  return matching;
}

std::vector<SideEffect> SideEffectJournal::take() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  // Moving leaves hollow elements in the deque, so the clear() below is still needed.
  std::vector<SideEffect> taken(std::make_move_iterator(s.entries.begin()), std::make_move_iterator(s.entries.end()));
  s.entries.clear();
  return taken;
}

void SideEffectJournal::clear() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.entries.clear();
}

}  // namespace rz::platform
