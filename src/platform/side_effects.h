#pragma once
// The journal of side effects the simulated platform was asked for: alerts
// shown, applications activated, URLs opened and the like. Each entry is a
// kind and a few named text fields. Tests (and whole-process scenarios) read
// it to see what the helper did to the desktop; nothing in the product reads
// it back.
//
// Each simulated desktop (desktop.h) journals into its own journal unless
// given one; `shared()` is the process's, which facilities outside the
// desktop (alerts, the application) use and which `main` hands the desktop.
// A whole-process run may have the journal also written to a file, one JSON
// object per line: {"kind": ..., "fields": {...}}. In memory it keeps the
// newest `kMaxEntries`, or while a file gets every entry only the newest
// `kMaxEntriesBesideFile`: the file is the record then, and a helper
// running dictation after dictation held megabytes of entries nobody read.
//
// Thread safety: every member may be called from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rz::platform {

struct SideEffect {
  std::string kind;
  std::map<std::string, std::string> fields;

  bool operator==(const SideEffect&) const = default;
  // The field's value, or "" when it is absent.
  std::string field(const std::string& name) const;
};

class SideEffectJournal {
 public:
  static constexpr std::size_t kMaxEntries = 10000;
  static constexpr std::size_t kMaxEntriesBesideFile = 256;

  static SideEffectJournal& shared();
  SideEffectJournal();
  ~SideEffectJournal();
  SideEffectJournal(const SideEffectJournal&) = delete;
  SideEffectJournal& operator=(const SideEffectJournal&) = delete;

  // Appends every entry recorded from now on to `path` as it is recorded.
  // False, with the reason, when the file cannot be opened.
  bool writeTo(const std::string& path, std::string& error);

  void record(std::string kind, std::map<std::string, std::string> fields = {});
  // Called with every entry recorded from now on, on the recording thread
  // after the entry is kept (no lock held); removing stops later calls.
  uint64_t addObserver(std::function<void(const SideEffect&)> observer);
  void removeObserver(uint64_t token);
  std::vector<SideEffect> entries() const;
  // Entries of one kind, in order.
  std::vector<SideEffect> entries(const std::string& kind) const;
  // Returns every entry and empties the journal.
  std::vector<SideEffect> take();
  void clear();

 private:
  struct State;
  std::unique_ptr<State> state_;
  State& state() const { return *state_; }
};

}  // namespace rz::platform
