#pragma once
// The account session: one token in an owner-only file of the account folder
// ("account-session-v1"), mirrored in a memory cache that other subsystems
// read under its lock. A present token means signed in.
//
// Thread safety: every member may be called from any thread; saves are
// serialised so the file and the cache end with the same token.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/BetaServiceStatusCache.h"
#include "services/OwnerOnlyFileCredentialStorage.h"

namespace rz {

class BetaAccountSessionStore {
 public:
  static constexpr const char* kTokenPrefix = "kv_session_";
  static constexpr const char* kSessionFileName = "account-session-v1";
  static constexpr const char* kProfileFileName = "account-profile-v1.json";
  static constexpr const char* kLegacyDeviceCredentialFileName = "device-credential-v2";

  struct CredentialCache {
    std::mutex lock;
    bool wasResolved = false;       // guarded by lock
    std::optional<std::string> value;  // guarded by lock
  };

  // The process's store, in `defaultDirectory()` as it is on first use.
  static BetaAccountSessionStore& shared();
  // Drops the process's store so the next `shared()` makes a new one (tests
  // only; nothing may still use the old one).
  static void resetSharedForTesting();
  // The task-test folder's "account" when set, else the channel's account
  // folder in Application Support.
  static std::filesystem::path defaultDirectory();

  explicit BetaAccountSessionStore(std::filesystem::path directory,
                                   BetaServiceStatusCache& statusCache = BetaServiceStatusCache::shared());

  // Stores `token` as the account session. Throws BetaServiceError
  // invalidResponse when it lacks the session prefix, and the storage's error
  // when the file cannot be written; in both cases the cache and the status
  // keep their values.
  void save(const std::string& token);

  // Reloads the session from its file into the cache: a valid token makes
  // the status active, none signInRequired; a read error leaves the cache
  // resolved and empty, deletes the stored profile and makes the status
  // unavailable. On "production" the legacy device credential file is
  // deleted first, errors ignored.
  void refresh(const std::string& buildChannel);
  // Deletes the session and profile files and empties the cache. Throws the
  // storage error when a file cannot be removed.
  void deleteLocal();

  // The cached token (nothing when signed out or not yet resolved).
  std::optional<std::string> cachedToken() const;
  const std::shared_ptr<CredentialCache>& credentialCache() const { return cache_; }
  const OwnerOnlyFileCredentialStorage& storage() const { return storage_; }

 private:
  OwnerOnlyFileCredentialStorage storage_;
  BetaServiceStatusCache& statusCache_;
  std::shared_ptr<CredentialCache> cache_ = std::make_shared<CredentialCache>();
  std::mutex saveLock_;
};

}  // namespace rz
