/*
 * Keeps the account token in a file, a memory cache and a connection status, and updates them in
 * that order. `save` and `remove` let a file error escape before the cache or status changes,
 * while `refresh` turns each result of the load into a cache value and a status. `refresh` also
 * drives the profile store, telling it whether a token was found. Readers use `cachedToken()`,
 * which copies from the cache and does not touch the disk.
 */
#include "services/BetaAccountSessionStore.h"

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "services/BetaAccountStoragePolicy.h"
#include "services/BetaServiceError.h"

namespace rz {

namespace {

// Never destroyed: pool threads may still refresh or read the store while
// the process exits.
std::mutex& sharedLock() {
  static auto* const lock = new std::mutex();
  return *lock;
}
std::unique_ptr<BetaAccountSessionStore>& sharedStore() {
  static auto* const store = new std::unique_ptr<BetaAccountSessionStore>();
  return *store;
}

}  // namespace

BetaAccountSessionStore& BetaAccountSessionStore::shared() {
  // Held through the creation, so two threads making the first call cannot each build a store.
  std::lock_guard guard(sharedLock());
  auto& store = sharedStore();
  if (!store) {
    // Fixed: the file of an earlier version, never redirected by a channel
    // or a task-test run.
    const auto legacy = platform::paths::applicationSupport() / "Rirerezudu" / kLegacyDeviceCredentialFileName;
    store = std::make_unique<BetaAccountSessionStore>(
        Location{defaultDirectory(), AppBuildPolicy::channel(), legacy});
  }
  return *store;
}

void BetaAccountSessionStore::resetSharedForTesting() {
  std::lock_guard guard(sharedLock());
  sharedStore().reset();
}

std::filesystem::path BetaAccountSessionStore::defaultDirectory() {
  return TaskTestRuntime::path("account", [] {
    return BetaAccountStoragePolicy::directoryURL(platform::paths::applicationSupport(), AppBuildPolicy::channel());
  });
}

const char* BetaAccountSessionStore::fileName(const std::string& buildChannel) {
  return BetaAccountStoragePolicy::usesIndependentDevelopmentSignIn(buildChannel) ? "account-session-development-v2"
                                                                                  : "account-session-v1";
}

std::optional<std::string> BetaAccountSessionStore::validatedToken(const std::string& token) {
  std::string trimmed = platform::trimmingWhitespaceAndNewlines(token);
  // The minimum of 32 includes the 11 characters of the prefix, so at least 21 must follow it.
  if (!trimmed.starts_with(kTokenPrefix) || platform::characterCount(trimmed) < kMinimumTokenLength ||
      platform::containsWhitespaceOrNewline(trimmed)) {
    return std::nullopt;
  }
  return trimmed;
}

// The files' paths are built from `location_`, since the parameter has been moved from by then;
// `location_` must therefore stay declared before `storage_` and `profiles_`.
BetaAccountSessionStore::BetaAccountSessionStore(Location location, BetaServiceStatusCache& statusCache,
                                                 BetaAccountProfileStore::ProfileCache& profileCache)
    : location_(std::move(location)),
      storage_(location_.directory / fileName(location_.buildChannel)),
      profiles_(location_.directory / BetaAccountProfileStore::fileName(location_.buildChannel), profileCache),
      statusCache_(statusCache) {}

// Both fields change under one lock, so no reader holding it sees a resolved cache with the
// previous token.
void BetaAccountSessionStore::resolve(std::optional<std::string> token) {
  std::lock_guard guard(cache_->lock);
  cache_->wasResolved = true;
  cache_->value = std::move(token);
}

void BetaAccountSessionStore::save(const std::string& token) {
  auto valid = validatedToken(token);
  if (!valid) throw BetaServiceError::invalidResponse();
  storage_.save(*valid);
  resolve(std::move(valid));
  statusCache_.set(BetaServiceConnectionStatus::active);
}

// The profile is not touched here; a later `refresh()` that finds no token clears it.
void BetaAccountSessionStore::remove() {
  storage_.remove();
  resolve(std::nullopt);
  statusCache_.set(BetaServiceConnectionStatus::signInRequired);
}

void BetaAccountSessionStore::refresh() {
  if (location_.buildChannel == AppBuildPolicy::kProductionChannel && location_.legacyDeviceCredential) {
    try {
      OwnerOnlyFileCredentialStorage(*location_.legacyDeviceCredential).remove();
    } catch (const std::exception&) {
    }
  }
  std::optional<std::string> text;
  try {
    // A load that throws ends as `unavailable`, whereas text that loads but does not validate goes
    // on below and ends as `signInRequired`.
    text = storage_.load();
  } catch (const std::exception& error) {
    logRefusal(error);
    // The session file stays as it is; the profile without its session goes.
    resolve(std::nullopt);
    profiles_.refresh(false);
    statusCache_.set(BetaServiceConnectionStatus::unavailable);
    return;
  }
  auto token = text ? validatedToken(*text) : std::nullopt;
  // Taken before `resolve` receives the token by move, so the later steps do not depend on a
  // moved-from optional.
  const bool signedIn = token.has_value();
  {
    // A successful load forgets the last refusal, so the same one is logged again if it returns.
    // The block ends before `resolve`, which locks the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard guard(cache_->lock);
    cache_->loggedRefusal.reset();
  }
  resolve(std::move(token));
  profiles_.refresh(signedIn);
  statusCache_.set(signedIn ? BetaServiceConnectionStatus::active : BetaServiceConnectionStatus::signInRequired);
}

void BetaAccountSessionStore::logRefusal(const std::exception& error) {
  // Words the event history's contract holds, so why the session was
  // refused survives there; the storage's own message follows for the local
  // log (it names the failed check, never a path or the text).
  const char* reason = "storage_failed";
  // The pointer cast gives null for other exception types, which keep "storage_failed".
  if (const auto* refused = dynamic_cast<const SecureCredentialStorageError*>(&error)) {
    using Kind = SecureCredentialStorageError::Kind;
    reason = refused->kind() == Kind::insecureContainer        ? "insecureContainer"
             : refused->kind() == Kind::insecureCredentialFile ? "insecureCredentialFile"
                                                               : "invalidCredentialEncoding";
  }
  const std::string line = std::string("[AccountSession] phase=rejected source=credential reason=") + reason +
                           " error=" + error.what();
  {
    std::lock_guard guard(cache_->lock);
    // Comparing and storing under one lock lets only one of several threads meeting the same
    // refusal log it. Only the latest line is kept, so refusals A, B, A in turn are logged three
    // times.
    if (cache_->loggedRefusal == line) return;
    cache_->loggedRefusal = line;
  }
  Diagnostics::shared().record(line, DiagnosticLevel::error);
}

std::optional<std::string> BetaAccountSessionStore::cachedToken() const {
  std::lock_guard guard(cache_->lock);
  return cache_->value;
}

}  // namespace rz
