#pragma once
// The journal of side effects the simulated platform was asked for: alerts
// shown, applications activated, URLs opened and the like. Each entry is a
// kind and a few named text fields. Tests (and whole-process scenarios) read
// it to see what the helper did to the desktop; nothing in the product reads
// it back.
//
// Thread safety: every member may be called from any thread.

#include <map>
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
  static SideEffectJournal& shared();

  void record(std::string kind, std::map<std::string, std::string> fields = {});
  std::vector<SideEffect> entries() const;
  // Entries of one kind, in order.
  std::vector<SideEffect> entries(const std::string& kind) const;
  // Returns every entry and empties the journal.
  std::vector<SideEffect> take();
  void clear();

 private:
  SideEffectJournal() = default;
  struct State;
  State& state() const;
};

}  // namespace rz::platform
