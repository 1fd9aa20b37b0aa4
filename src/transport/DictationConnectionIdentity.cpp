#include "transport/DictationConnectionIdentity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "foundation/BuildPolicy.h"
#include "foundation/Diagnostics.h"
#include "foundation/TaskTestRuntime.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/main_loop.h"
#include "platform/paths.h"
#include "platform/url.h"
#include "services/BetaAccountStoragePolicy.h"
#include "services/OwnerOnlyFileCredentialStorage.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Diagnostics hands a record made on another thread to the main thread itself.
void record(const std::string& message) { Diagnostics::shared().record(message, DiagnosticLevel::warning); }

std::error_code lastError() { return {errno, std::generic_category()}; }

// The lock file, held with an exclusive flock for the object's life. The
// checks refuse a file that another user could also lock, or that is a
// second name of some other file, so no one else can stall or fake the
// serialisation.
class IdentityLock {
 public:
  explicit IdentityLock(const fs::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      throw CredentialStorageError(lastError(), "connection identity lock file cannot be opened");
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) fail(lastError(), "cannot be inspected");
    if (st.st_nlink != 1) fail(std::make_error_code(std::errc::too_many_links), "has another link");
    if (!S_ISREG(st.st_mode)) fail(std::make_error_code(std::errc::invalid_argument), "is not a regular file");
    if (st.st_uid != ::geteuid()) fail(std::make_error_code(std::errc::operation_not_permitted), "is not owned by this user");
    if ((st.st_mode & 077) != 0) {
      fail(std::make_error_code(std::errc::operation_not_permitted), "grants group or other permissions");
    }
    int result;
    do {
      result = ::flock(fd_, LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail(lastError(), "cannot be locked");
  }
  ~IdentityLock() { close(); }
  IdentityLock(const IdentityLock&) = delete;
  IdentityLock& operator=(const IdentityLock&) = delete;

 private:
  [[noreturn]] void fail(std::error_code code, const std::string& what) {
    close();
    throw CredentialStorageError(code, "connection identity lock file " + what);
  }
  void close() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// Why a stored identity cannot be used, as one word for the log.
struct Damage {
  std::string cause;
};

bool isDamagedContent(const CredentialStorageError& error) {
  // Bytes that are not UTF-8, or more of them than an identity can hold:
  // the file's content is damaged. Every other refusal is about who owns
  // the file or folder, and is not ours to repair.
  return error.code() == std::errc::illegal_byte_sequence || error.code() == std::errc::file_too_large;
}

std::string causeOf(const CredentialStorageError& error) {
  if (error.code() == std::errc::illegal_byte_sequence) return "not_utf8";
  if (error.code() == std::errc::file_too_large) return "too_large";
  const std::string what = error.what();
  return what.starts_with("credential folder") ? "insecure_folder" : "insecure_file";
}

// A cause in the words the event history's contract holds; the cause's own
// word follows it in the line for the local log.
const char* contractReason(std::string_view cause) {
  if (cause == "not_utf8") return "invalidCredentialEncoding";
  if (cause == "too_large") return "sizeLimitExceeded";
  if (cause == "insecure_folder") return "insecureContainer";
  if (cause == "insecure_file") return "insecureCredentialFile";
  if (cause == "folder_unavailable") return "couldNotCreateDirectory";
  if (cause == "lock_unavailable") return "unavailable";
  if (cause == "save_failed") return "storage_failed";
  return "invalidCredential";  // malformed_json, invalid_key, sequence_exhausted
}

std::string errorCode(int code) { return " errorCode=" + std::to_string(code); }

// The identity cannot be used: told with why, and the system's error number
// where there is one.
void recordRefused(const std::string& cause, const std::string& code = {}) {
  record(std::string("[PersistentDictation] phase=rejected source=credential reason=") + contractReason(cause) + code +
         " cause=" + cause);
}

// A damaged identity set aside (`outcome` "replaced") or not (`outcome`
// "failed" with the error number).
void recordDamaged(const std::string& cause, const std::string& outcome) {
  record(std::string("[PersistentDictation] phase=quarantined source=credential reason=") + contractReason(cause) +
         " outcome=" + outcome + " cause=" + cause);
}

// The first free name "<file>.damaged", "<file>.damaged-2", ... beside it.
fs::path damagedName(const fs::path& file) {
  const std::string base = file.string() + DictationConnectionIdentity::kDamagedSuffix;
  fs::path candidate = base;
  for (int n = 2; platform::files::exists(candidate); ++n) candidate = base + "-" + std::to_string(n);
  return candidate;
}

}  // namespace

std::string DictationConnectionIdentity::State::encoded() const {
  json object = json::object();
  object["key"] = platform::base64Encode(key);
  object["sequence"] = sequence;
  return object.dump();
}

DictationConnectionIdentity::State DictationConnectionIdentity::State::decode(const std::string& text) {
  json object;
  try {
    object = json::parse(text);
  } catch (const json::exception& error) {
    throw DecodingError(std::string("identity is not JSON: ") + error.what());
  }
  if (!object.is_object()) throw DecodingError("identity is not a JSON object");
  const auto key = object.find("key");
  const auto sequence = object.find("sequence");
  if (key == object.end() || !key->is_string()) throw DecodingError("identity has no key text");
  if (sequence == object.end() || !sequence->is_number_unsigned()) {
    throw DecodingError("identity has no unsigned integer sequence");
  }
  const auto bytes = platform::base64Decode(key->get<std::string>());
  if (!bytes) throw DecodingError("identity key is not base64");
  State state;
  const auto rebuilt = platform::ed25519PrivateKey(*bytes);
  state.key.assign(rebuilt.begin(), rebuilt.end());
  state.sequence = sequence->get<uint64_t>();
  return state;
}

fs::path DictationConnectionIdentity::accountDirectory() {
  return TaskTestRuntime::path("account", [] {
    return BetaAccountStoragePolicy::directoryURL(platform::paths::applicationSupport(),
                                                  AppBuildPolicy::channel());
  });
}

std::shared_ptr<DictationConnectionIdentity> DictationConnectionIdentity::shared() {
  static const std::shared_ptr<DictationConnectionIdentity> instance =
      std::make_shared<DictationConnectionIdentity>(accountDirectory() / kFolderName);
  return instance;
}

DictationConnectionIdentity::DictationConnectionIdentity(std::optional<fs::path> directory)
    : directory_(std::move(directory)) {}

DictationConnectionIdentity::State DictationConnectionIdentity::next() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!directory_) {
    if (!memory_) {
      const auto key = platform::ed25519GeneratePrivateKey();
      memory_ = State{{key.begin(), key.end()}, 0};
    }
    if (memory_->sequence > kMaximumStoredSequence) throw SpeechStreamSessionError::invalidCredential();
    memory_->sequence += 1;
    return *memory_;
  }
  return nextStored(*directory_);
}

DictationConnectionIdentity::State DictationConnectionIdentity::nextStored(const fs::path& directory) {
  const OwnerOnlyFileCredentialStorage storage(directory, kIdentityFileName);
  try {
    // Validates the folder and the file before anything is created; damaged
    // content is dealt with below, under the lock.
    (void)storage.load();
  } catch (const CredentialStorageError& error) {
    // Another process replacing the file while it is read here is no fault:
    // the read that counts is the one under the lock below.
    const bool replacedMeanwhile = error.code() == std::errc::resource_unavailable_try_again;
    if (!isDamagedContent(error) && !replacedMeanwhile) {
      recordRefused(causeOf(error), errorCode(error.code().value()));
      throw;
    }
  }
  if (!platform::files::exists(directory)) {
    if (auto ec = platform::files::createDirectories(directory, 0700)) {
      recordRefused("folder_unavailable", errorCode(ec.value()));
      throw std::system_error(ec, "connection identity folder cannot be created");
    }
  }

  std::optional<IdentityLock> held;
  try {
    held.emplace(directory / kLockFileName);
  } catch (const CredentialStorageError& error) {
    recordRefused("lock_unavailable", errorCode(error.code().value()));
    throw;
  }

  std::optional<State> stored;
  std::optional<Damage> damage;
  try {
    if (auto text = storage.load()) stored = State::decode(*text);
  } catch (const CredentialStorageError& error) {
    if (!isDamagedContent(error)) {
      recordRefused(causeOf(error), errorCode(error.code().value()));
      throw;
    }
    damage = Damage{causeOf(error)};
  } catch (const DecodingError&) {
    damage = Damage{"malformed_json"};
  } catch (const platform::CryptoKeyError&) {
    damage = Damage{"invalid_key"};
  }

  if (damage) {
    // A damaged identity can never prove a connection again; keeping it
    // would fail every later attempt. Its bytes are kept aside, and the
    // installation starts over with a new key, as on a first launch.
    const fs::path file = storage.fileURL();
    const fs::path kept = damagedName(file);
    if (auto ec = platform::files::moveItem(file, kept)) {
      recordDamaged(damage->cause, "failed" + errorCode(ec.value()));
      throw CredentialStorageError(ec, "damaged connection identity cannot be kept aside");
    }
    recordDamaged(damage->cause, "replaced keptAs=" + kept.filename().string());
  }

  State state;
  if (stored) {
    if (stored->sequence > kMaximumStoredSequence) {
      recordRefused("sequence_exhausted");
      throw SpeechStreamSessionError::invalidCredential();
    }
    state = std::move(*stored);
  } else {
    const auto key = platform::ed25519GeneratePrivateKey();
    state.key.assign(key.begin(), key.end());
    state.sequence = 0;
  }
  state.sequence += 1;
  try {
    storage.save(state.encoded());
  } catch (const std::system_error& error) {
    recordRefused("save_failed", errorCode(error.code().value()));
    throw;
  }
  return state;
}

std::string DictationConnectionIdentity::proofOrigin(const std::string& url) {
  // The fragment plays no part in the origin, and the URL parser reads
  // absolute URLs only, which have none.
  const auto parsed = platform::parseURL(url.substr(0, url.find('#')));
  if (!parsed || parsed->user || parsed->password || !parsed->host) {
    throw SpeechStreamSessionError::invalidCredential();
  }
  std::string origin = "https://" + *parsed->host;
  if (parsed->port && *parsed->port != 443) origin += ":" + std::to_string(*parsed->port);
  return origin;
}

std::string DictationConnectionIdentity::tokenDigest(const std::string& sessionToken) {
  const auto digest = platform::sha256(sessionToken);
  std::string text = platform::base64Encode(digest);
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

std::string DictationConnectionIdentity::canonicalText(const std::string& origin,
                                                       const std::string& sessionToken,
                                                       const std::string& installation,
                                                       uint64_t sequence,
                                                       const std::string& connectionID) {
  return std::string(kCanonicalHeading) + "\n" + origin + "\n" + tokenDigest(sessionToken) + "\n" +
         installation + "\n" + std::to_string(sequence) + "\n" + connectionID;
}

void DictationConnectionIdentity::sign(RelayURLRequest& request, const std::string& sessionToken,
                                       const std::string& connectionID) {
  const auto id = DictationRelay::canonicalUUID(connectionID);
  if (!id) throw std::invalid_argument("connection id is not a UUID");

  const State state = next();

  const auto privateKey = platform::ed25519PrivateKey(state.key);
  const auto publicKey = platform::ed25519PublicKey(privateKey);
  const std::string installation = platform::lowerHex(publicKey);
  const std::string origin = proofOrigin(request.url);
  const std::string text = canonicalText(origin, sessionToken, installation, state.sequence, *id);

  request.setValue("X-Rirerezudu-Connection-Version", "5");
  request.setValue("X-Rirerezudu-Installation", installation);
  request.setValue("X-Rirerezudu-Connection-Sequence", std::to_string(state.sequence));
  request.setValue("X-Rirerezudu-Connection-ID", *id);
  const auto signature = platform::ed25519Sign(privateKey, text);
  request.setValue("X-Rirerezudu-Connection-Proof", platform::lowerHex(signature));
}

}  // namespace rz
