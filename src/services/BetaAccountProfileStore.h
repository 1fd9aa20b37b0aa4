#pragma once
// The signed-in account's profile as the account services last learned it,
// mirrored in a process-wide memory cache that other subsystems copy under
// its lock.
//
// Thread safety: the cache may be read and written from any thread under
// its lock.

#include <mutex>
#include <optional>
#include <string>

namespace rz {

struct BetaAccountProfile {
  std::optional<std::string> displayName;
  std::string email;
  std::string provider;
  bool operator==(const BetaAccountProfile&) const = default;
};

class BetaAccountProfileStore {
 public:
  struct ProfileCache {
    std::mutex lock;
    std::optional<BetaAccountProfile> value;  // guarded by lock
  };

  static ProfileCache& cache();
};

}  // namespace rz
