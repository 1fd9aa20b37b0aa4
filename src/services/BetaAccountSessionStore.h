#pragma once
// The account session: one token in an owner-only file of the account
// folder ("account-session-v1", "account-session-development-v2" on the
// development channels), mirrored in a memory cache that every other part
// of the helper reads under its lock instead of the file. A cache holding a
// token means signed in; an unresolved cache (before the first refresh,
// save or removal) counts as holding none, and nothing reads the file on a
// reader's behalf. The store also owns the profile store of the same folder
// and keeps the shared connection status in step with what it finds.
//
// Thread safety: every member may be called from any thread. Each cache
// access holds the cache's lock; the file operation and the cache update are
// two steps, and two writers racing on the file are not serialised here (the
// account client serialises its own).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/BetaAccountProfileStore.h"
#include "services/BetaServiceStatusCache.h"
#include "services/OwnerOnlyFileCredentialStorage.h"

namespace rz {

class BetaAccountSessionStore {
 public:
  static constexpr const char* kTokenPrefix = "kv_session_";
  static constexpr std::size_t kMinimumTokenLength = 32;
  static constexpr const char* kLegacyDeviceCredentialFileName = "device-credential-v2";

  struct CredentialCache {
    std::mutex lock;
    bool wasResolved = false;          // guarded by lock
    std::optional<std::string> value;  // guarded by lock
    // The last refusal of the token file the log was told of, so a refusal
    // that every refresh meets again is logged once.
    std::optional<std::string> loggedRefusal;  // guarded by lock
  };

  // Where a store keeps its files and whom it tells.
  struct Location {
    std::filesystem::path directory;  // the account folder
    std::string buildChannel;         // picks the file names
    // The legacy device credential, deleted by a refresh on "production";
    // none: no such file to look after.
    std::optional<std::filesystem::path> legacyDeviceCredential;
  };

  // The process's store: the account folder and build channel as they are
  // on first use.
  static BetaAccountSessionStore& shared();
  // Drops the process's store so the next `shared()` makes a new one (tests
  // only; nothing may still use the old one).
  static void resetSharedForTesting();
  // The task-test folder's "account" when set, else the channel's account
  // folder in Application Support.
  static std::filesystem::path defaultDirectory();
  // "account-session-development-v2" on the development channels,
  // "account-session-v1" on every other.
  static const char* fileName(const std::string& buildChannel);
  // The trimmed token when it has the session prefix, at least 32
  // characters and no white space; none otherwise.
  static std::optional<std::string> validatedToken(const std::string& token);

  explicit BetaAccountSessionStore(Location location,
                                   BetaServiceStatusCache& statusCache = BetaServiceStatusCache::shared(),
                                   BetaAccountProfileStore::ProfileCache& profileCache = BetaAccountProfileStore::cache());

  // Stores a token that validates (trimmed), resolves the cache with it and
  // makes the status active. Throws BetaServiceError invalidResponse for a
  // token that does not validate, and the storage's error when the file
  // cannot be written; the cache and the status then keep their values.
  void save(const std::string& token);
  // Removes the token file (absent is fine), resolves the cache empty and
  // makes the status signInRequired. Throws the storage's error, changing
  // nothing else.
  void remove();
  // Reloads the token and the profile from disk; never throws. A valid
  // token makes the status active, none (or an invalid one, left on disk)
  // signInRequired. A token file that cannot be read leaves the cache
  // resolved and empty, deletes the profile file and makes the status
  // unavailable; the token file stays. That refusal is logged at error the
  // first time it is met (every dictation would otherwise fail as not
  // configured with nothing in the log to say why). On "production" the legacy device
  // credential file is deleted first, errors ignored.
  void refresh();

  // The cached token (none while unresolved or signed out).
  std::optional<std::string> cachedToken() const;
  const std::shared_ptr<CredentialCache>& credentialCache() const { return cache_; }
  const OwnerOnlyFileCredentialStorage& storage() const { return storage_; }
  BetaAccountProfileStore& profiles() { return profiles_; }
  const Location& location() const { return location_; }

 private:
  void resolve(std::optional<std::string> token);
  void logRefusal(const std::exception& error);

  const Location location_;
  OwnerOnlyFileCredentialStorage storage_;
  BetaAccountProfileStore profiles_;
  BetaServiceStatusCache& statusCache_;
  std::shared_ptr<CredentialCache> cache_ = std::make_shared<CredentialCache>();
};

}  // namespace rz
