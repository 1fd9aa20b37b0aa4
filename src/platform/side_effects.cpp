#include "platform/side_effects.h"

#include <mutex>
#include <utility>

namespace rz::platform {

struct SideEffectJournal::State {
  mutable std::mutex lock;
  std::vector<SideEffect> entries;
};

std::string SideEffect::field(const std::string& name) const {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

SideEffectJournal& SideEffectJournal::shared() {
  static SideEffectJournal journal;
  return journal;
}

SideEffectJournal::State& SideEffectJournal::state() const {
  static State s;
  return s;
}

void SideEffectJournal::record(std::string kind, std::map<std::string, std::string> fields) {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.entries.push_back({std::move(kind), std::move(fields)});
}

std::vector<SideEffect> SideEffectJournal::entries() const {
  auto& s = state();
  std::lock_guard guard(s.lock);
  return s.entries;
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
  return std::exchange(s.entries, {});
}

void SideEffectJournal::clear() {
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.entries.clear();
}

}  // namespace rz::platform
