#pragma once
// The installation's proof for each opening of the persistent dictation
// connection: one Ed25519 key per installation and build channel, and a
// sequence number that rises by exactly one for every signature, across
// launches and across processes sharing the account folder.
//
// The key and the last sequence issued live in "identity.json" (owner-only,
// replaced atomically) in the folder "connection-identity" of the account
// folder; "identity.lock" beside it is held with an exclusive flock while
// the state is read, advanced and written back, so no number is handed out
// twice. A number is stored before it is used, so one that was handed out is
// never handed out again, even when its connection attempt fails.
//
// A damaged "identity.json" (not UTF-8, not the expected JSON, a key the
// library refuses, or too large to be ours) cannot prove anything again and
// would fail every later connection: it is renamed aside to
// "identity.json.damaged" (numbered "-2", "-3"... when one is kept already),
// the cause is logged, and a new key starts at sequence 1. Files that fail
// the ownership and permission checks are refused instead, since they may
// not be ours to move, and a well-formed identity whose sequence is used up
// is refused as well; both are logged with their cause each time.
//
// Threading: `sign` is synchronous and may be called from any thread; one
// lock serialises the whole read-advance-write step within the process (the
// flock can wait for another process). The key derivation, digest and
// signature run outside the lock. Log lines are recorded on the main thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/DictationRelay.h"

namespace rz {

class DictationConnectionIdentity {
 public:
  static constexpr const char* kFolderName = "connection-identity";
  static constexpr const char* kIdentityFileName = "identity.json";
  static constexpr const char* kLockFileName = "identity.lock";
  static constexpr const char* kDamagedSuffix = ".damaged";
  static constexpr const char* kCanonicalHeading = "rirerezudu-connection-v5";
  // The largest stored sequence that can still be advanced (2^53 - 2); the
  // largest ever issued is one more.
  static constexpr uint64_t kMaximumStoredSequence = 9'007'199'254'740'990ull;

  // "identity.json" is not the JSON the identity writes.
  class DecodingError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The key and the sequence of the last signature issued with it.
  struct State {
    std::vector<uint8_t> key;  // the 32-byte raw Ed25519 private key (seed)
    uint64_t sequence = 0;

    // {"key":"<44 base64 characters>","sequence":<n>}, compact.
    std::string encoded() const;
    // Throws DecodingError for text that is not one JSON object with a base64
    // text "key" and an unsigned integer "sequence" (unknown keys are
    // ignored), and platform::CryptoKeyError when the key is not 32 bytes.
    static State decode(const std::string& text);
  };

  // The process-wide identity in the account folder's "connection-identity".
  static std::shared_ptr<DictationConnectionIdentity> shared();
  // The account folder: TaskTestRuntime's "account" when it redirects, else
  // the build channel's account folder in Application Support.
  static std::filesystem::path accountDirectory();

  // No folder: an in-memory identity that writes nothing. Nothing is touched
  // until the first signature.
  explicit DictationConnectionIdentity(std::optional<std::filesystem::path> directory);

  const std::optional<std::filesystem::path>& directory() const { return directory_; }

  // Takes the next sequence number, stores it, and sets on `request`, in
  // this order: "X-Rirerezudu-Connection-Version: 5",
  // "X-Rirerezudu-Installation" (public key, 64 lower-case hex),
  // "X-Rirerezudu-Connection-Sequence", "X-Rirerezudu-Connection-ID" (lower
  // case) and, last, "X-Rirerezudu-Connection-Proof" (Ed25519 signature over
  // `canonicalText`, 128 lower-case hex). Throws:
  // - SpeechStreamSessionError invalidCredential: the request URL has no
  //   host or carries a user name or password, or the stored sequence is
  //   used up (the file keeps its value);
  // - CredentialStorageError: the folder or a file is not private, the lock
  //   cannot be taken, or the advanced state cannot be saved;
  // - std::invalid_argument: `connectionID` is not a UUID (nothing consumed).
  // Every failure leaves "identity.json" as it was (a damaged one is kept
  // aside and replaced, see above) and the lock file unlocked and closed.
  void sign(RelayURLRequest& request, const std::string& sessionToken,
            const std::string& connectionID);

  // The text the proof signs: six lines joined by "\n", no final newline.
  static std::string canonicalText(const std::string& origin, const std::string& sessionToken,
                                   const std::string& installation, uint64_t sequence,
                                   const std::string& connectionID);
  // "https://" + host, plus ":" + port unless the port is 443 or absent.
  // Throws SpeechStreamSessionError invalidCredential for a URL without a
  // host or with a user name or password.
  static std::string proofOrigin(const std::string& url);
  // base64url of SHA-256 of the token's bytes, without padding (43 chars).
  static std::string tokenDigest(const std::string& sessionToken);

 private:
  State next();
  State nextStored(const std::filesystem::path& directory);

  const std::optional<std::filesystem::path> directory_;
  std::mutex lock_;
  std::optional<State> memory_;  // guarded by lock_
};

}  // namespace rz
