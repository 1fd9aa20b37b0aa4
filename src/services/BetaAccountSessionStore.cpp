#include "services/BetaAccountSessionStore.h"

#include "foundation/BuildPolicy.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/paths.h"
#include "services/BetaAccountStoragePolicy.h"
#include "services/BetaServiceError.h"

namespace rz {

namespace {

std::mutex sharedLock;
std::unique_ptr<BetaAccountSessionStore> sharedStore;

}  // namespace

BetaAccountSessionStore& BetaAccountSessionStore::shared() {
  std::lock_guard guard(sharedLock);
  if (!sharedStore) sharedStore = std::make_unique<BetaAccountSessionStore>(defaultDirectory());
  return *sharedStore;
}

void BetaAccountSessionStore::resetSharedForTesting() {
  std::lock_guard guard(sharedLock);
  sharedStore.reset();
}

std::filesystem::path BetaAccountSessionStore::defaultDirectory() {
  return TaskTestRuntime::path("account", [] {
    return BetaAccountStoragePolicy::directoryURL(platform::paths::applicationSupport(),
                                                  AppBuildPolicy::channel());
  });
}

BetaAccountSessionStore::BetaAccountSessionStore(std::filesystem::path directory,
                                                 BetaServiceStatusCache& statusCache)
    : storage_(std::move(directory), kSessionFileName), statusCache_(statusCache) {}

void BetaAccountSessionStore::save(const std::string& token) {
  if (!token.starts_with(kTokenPrefix)) throw BetaServiceError::invalidResponse();
  std::lock_guard saving(saveLock_);
  storage_.save(token);
  {
    std::lock_guard guard(cache_->lock);
    cache_->value = token;
    cache_->wasResolved = true;
  }
  statusCache_.set(BetaServiceConnectionStatus::active);
}

std::optional<std::string> BetaAccountSessionStore::cachedToken() const {
  std::lock_guard guard(cache_->lock);
  return cache_->value;
}

}  // namespace rz

namespace rz {

void BetaAccountSessionStore::refresh(const std::string& buildChannel) {
  std::error_code ignored;
  if (buildChannel == AppBuildPolicy::kProductionChannel) {
    std::filesystem::remove(storage_.directory() / kLegacyDeviceCredentialFileName, ignored);
  }
  std::lock_guard saving(saveLock_);
  std::optional<std::string> token;
  bool readFailed = false;
  try {
    token = storage_.load();
    if (token && !token->starts_with(kTokenPrefix)) token.reset();
  } catch (const CredentialStorageError&) {
    readFailed = true;
  }
  {
    std::lock_guard guard(cache_->lock);
    cache_->value = readFailed ? std::nullopt : token;
    cache_->wasResolved = true;
  }
  if (readFailed) {
    std::filesystem::remove(storage_.directory() / kProfileFileName, ignored);
    statusCache_.set(BetaServiceConnectionStatus::unavailable);
  } else {
    statusCache_.set(token ? BetaServiceConnectionStatus::active : BetaServiceConnectionStatus::signInRequired);
  }
}

void BetaAccountSessionStore::deleteLocal() {
  std::lock_guard saving(saveLock_);
  for (const char* name : {kSessionFileName, kProfileFileName}) {
    std::error_code error;
    std::filesystem::remove(storage_.directory() / name, error);
    if (error) throw CredentialStorageError(error, std::string("cannot remove account file ") + name);
  }
  std::lock_guard guard(cache_->lock);
  cache_->value.reset();
  cache_->wasResolved = true;
}

}  // namespace rz
