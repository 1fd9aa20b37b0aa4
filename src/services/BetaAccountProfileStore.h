#pragma once
// The signed-in account's profile (display name, e-mail address, sign-in
// provider): one owner-only file in the account folder
// ("account-profile-v1.json", "account-profile-development-v2.json" on the
// development channels), mirrored in a process-wide memory cache that the
// web state and the coordinator read under its lock.
//
// File format: one compact JSON object with sorted keys, "displayName"
// (omitted when there is none), "email" and "provider", all strings.
// Reading accepts "displayName" absent or null.
//
// Thread safety: every member may be called from any thread; a cache access
// holds the cache's lock, the file operation and the cache update are two
// steps (the last completed write wins).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "services/OwnerOnlyFileCredentialStorage.h"

namespace rz {

struct BetaAccountProfile {
  std::optional<std::string> displayName;
  std::string email;
  std::string provider;
  bool operator==(const BetaAccountProfile&) const = default;

  // The profile with trimmed values, or none: the provider exactly
  // "google"; an e-mail address of 3 to 254 characters matching
  // "^[^\s@]+@[^\s@]+$" without control characters; a display name of at
  // most 120 characters without control characters (an empty one becomes
  // none; a bad one refuses the whole profile).
  static std::optional<BetaAccountProfile> validated(const std::optional<std::string>& displayName,
                                                     const std::string& email, const std::string& provider);
  // Compact JSON with sorted keys.
  std::string encoded() const;
  // The profile of a file's text; none when the JSON is not a profile.
  static std::optional<BetaAccountProfile> decoded(const std::string& text);
};

class BetaAccountProfileStore {
 public:
  struct ProfileCache {
    std::mutex lock;
    std::optional<BetaAccountProfile> value;  // guarded by lock
  };

  // The process's one profile cache.
  static ProfileCache& cache();
  // "account-profile-development-v2.json" on the development channels,
  // "account-profile-v1.json" on every other.
  static const char* fileName(const std::string& buildChannel);

  // The profile file `fileURL`, mirrored into `cache`.
  explicit BetaAccountProfileStore(std::filesystem::path fileURL, ProfileCache& profileCache = cache());

  // Stores a profile that validates (trimmed). Throws BetaServiceError
  // invalidResponse for one that does not, and the storage's error when the
  // file cannot be written; the cache is then left as it was.
  void save(const BetaAccountProfile& profile);
  // Removes the file, then empties the cache. Throws the storage's error
  // (the cache is then left).
  void remove();
  // Without a session: removes the file (errors ignored) and empties the
  // cache. With one: loads the file into the cache when it holds a valid
  // profile; an absent, unreadable, undecodable or invalid file empties the
  // cache (and is left on disk). Never throws.
  void refresh(bool sessionAvailable);

  std::optional<BetaAccountProfile> cachedProfile() const;
  const OwnerOnlyFileCredentialStorage& storage() const { return storage_; }

 private:
  void setCache(std::optional<BetaAccountProfile> profile);

  OwnerOnlyFileCredentialStorage storage_;
  ProfileCache& cache_;
};

}  // namespace rz
