/*
 * Checks account profiles, converts them to and from JSON, and keeps one file and a shared memory
 * cache in step. Saving validates, encodes, writes and then caches; refreshing loads, decodes,
 * validates and then caches, so text from disk passes the same checks as a new profile. `save` and
 * `remove` do the file step first, so an exception there leaves the cache untouched. The cache's
 * lock covers only the copy in or out, not the file work.
 */
#include "services/BetaAccountProfileStore.h"

#include <nlohmann/json.hpp>

#include "platform/text.h"
#include "services/BetaAccountStoragePolicy.h"
#include "services/BetaServiceError.h"

namespace rz {

namespace {

// "^[^\s@]+@[^\s@]+$": one at sign with something on each side, and no
// white space anywhere.
bool looksLikeAnAddress(const std::string& email) {
  const auto at = email.find('@');
  // For "a@b" the sign is at 1 and the size is 3, so it passes; "@b" fails on position 0, and "a@"
  // fails because 1 + 1 equals its size.
  if (at == std::string::npos || at == 0 || at + 1 == email.size()) return false;
  if (email.find('@', at + 1) != std::string::npos) return false;
  return !platform::containsWhitespaceOrNewline(email);
}

}  // namespace

std::optional<BetaAccountProfile> BetaAccountProfile::validated(const std::optional<std::string>& displayName,
                                                                const std::string& email,
                                                                const std::string& provider) {
  if (provider != "google") return std::nullopt;
  const std::string address = platform::trimmingWhitespaceAndNewlines(email);
  // Measured after trimming and in characters, not bytes, so surrounding spaces do not count
  // towards the limits.
  const auto addressLength = platform::characterCount(address);
  if (addressLength < 3 || addressLength > 254 || !looksLikeAnAddress(address) ||
      platform::containsControlCharacter(address)) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (displayName) {
    name = platform::trimmingWhitespaceAndNewlines(*displayName);
    if (platform::characterCount(*name) > 120 || platform::containsControlCharacter(*name)) return std::nullopt;
    // A name of spaces only has trimmed to empty here; resetting it makes `encoded()` leave the
    // key out.
    if (name->empty()) name.reset();
  }
  return BetaAccountProfile{std::move(name), address, provider};
}

std::string BetaAccountProfile::encoded() const {
  // nlohmann's object is a sorted map: "displayName" < "email" < "provider".
  nlohmann::json object = {{"email", email}, {"provider", provider}};
  if (displayName) object["displayName"] = *displayName;
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    throw BetaServiceError::invalidResponse();  // text that is not UTF-8
  }
}

std::optional<BetaAccountProfile> BetaAccountProfile::decoded(const std::string& text) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so leaves by the same return as a valid array or number.
  const auto object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  const auto email = object.find("email");
  const auto provider = object.find("provider");
  // The end checks must stay ahead of the dereferences, and the type checks ahead of
  // `get<std::string>()`, which throws on another type.
  if (email == object.end() || !email->is_string() || provider == object.end() || !provider->is_string()) {
    return std::nullopt;
  }
  std::optional<std::string> name;
  if (const auto found = object.find("displayName"); found != object.end() && !found->is_null()) {
    if (!found->is_string()) return std::nullopt;
    name = found->get<std::string>();
  }
  // Only the shape has been checked so far; `refresh` still passes the result through `validated`.
  return BetaAccountProfile{std::move(name), email->get<std::string>(), provider->get<std::string>()};
}

BetaAccountProfileStore::ProfileCache& BetaAccountProfileStore::cache() {
  static ProfileCache* const cache = new ProfileCache();
  return *cache;
}

const char* BetaAccountProfileStore::fileName(const std::string& buildChannel) {
  return BetaAccountStoragePolicy::usesIndependentDevelopmentSignIn(buildChannel)
             ? "account-profile-development-v2.json"
             : "account-profile-v1.json";
}

BetaAccountProfileStore::BetaAccountProfileStore(std::filesystem::path fileURL, ProfileCache& profileCache)
    : storage_(std::move(fileURL)), cache_(profileCache) {}

void BetaAccountProfileStore::setCache(std::optional<BetaAccountProfile> profile) {
  std::lock_guard guard(cache_.lock);
  cache_.value = std::move(profile);
}

void BetaAccountProfileStore::save(const BetaAccountProfile& profile) {
  auto valid = BetaAccountProfile::validated(profile.displayName, profile.email, profile.provider);
  if (!valid) throw BetaServiceError::invalidResponse();
  // Writes the trimmed copy, not the argument, so the file and the cache hold the same values.
  storage_.save(valid->encoded());
  setCache(std::move(valid));
}

void BetaAccountProfileStore::remove() {
  storage_.remove();
  setCache(std::nullopt);
}

void BetaAccountProfileStore::refresh(bool sessionAvailable) {
  if (!sessionAvailable) {
    // Unlike `remove()`, a failed deletion does not stop the cache from being emptied.
    try {
      storage_.remove();
    } catch (const std::exception&) {
    }
    setCache(std::nullopt);
    return;
  }
  std::optional<std::string> text;
  try {
    text = storage_.load();
  } catch (const std::exception&) {
  }
  std::optional<BetaAccountProfile> profile;
  if (text) {
    if (auto stored = BetaAccountProfile::decoded(*text)) {
      profile = BetaAccountProfile::validated(stored->displayName, stored->email, stored->provider);
    }
  }
  // A failed load, decode or validation leaves `profile` empty, so this one call also clears an
  // older cached profile.
  setCache(std::move(profile));
}

std::optional<BetaAccountProfile> BetaAccountProfileStore::cachedProfile() const {
  std::lock_guard guard(cache_.lock);
  return cache_.value;
}

}  // namespace rz
