#pragma once
// What the application sees of the link to the product's dictation service:
// the installation identifier, the relay that describes the service of this
// build, the process-wide pooled persistent transport and the composition
// that prepares speech-stream connections over it.
//
// The persistent signed connection itself is not built yet: a preparation
// fails at once with the speech-stream error `notConfigured`, and no
// transport ever confirms a connection.
//
// Threading: `installationID` and the pool are safe from any thread;
// `confirmedConnection` has its own lock; the rest is main thread only.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speechstream/SpeechStreamSession.h"

namespace rz {

class DictationRelay {
 public:
  // Which of the service's two fixed origins the relay points at.
  enum class ServiceOrigin { production, releaseTest };

  static constexpr const char* kInstallationIDKey = "RirerezuduUpdateInstallationID";

  // The stored lower-cased UUID under "RirerezuduUpdateInstallationID" in the
  // task-test-aware settings, or a new one stored there. Computed once per
  // process; never fails.
  static std::string installationID();
  // Forgets the value computed for this process (tests).
  static void resetInstallationIDForTesting();

  ServiceOrigin serviceOrigin = ServiceOrigin::production;
  // The account session token currently in use, if any.
  std::function<std::optional<std::string>()> accountSession = [] {
    return std::optional<std::string>();
  };

  // The pool keeps one transport per service origin.
  std::string poolKey() const;
};

class PersistentDictationTransport {
 public:
  // The connection the service confirmed, with its own lock.
  struct ConfirmedConnection {
    std::mutex lock;
    std::optional<std::string> credential;
    // Called (outside the transport's other locks) whenever the confirmed
    // connection changes. Set and read under `lock`.
    std::function<void()> observer;
  };

  explicit PersistentDictationTransport(std::shared_ptr<DictationRelay> relay);

  const std::shared_ptr<DictationRelay>& relay() const { return relay_; }
  ConfirmedConnection& confirmedConnection() { return *confirmedConnection_; }
  // The credential confirmed for the open connection (none: no connection).
  std::optional<std::string> confirmedCredential() const;

 private:
  std::shared_ptr<DictationRelay> relay_;
  std::shared_ptr<ConfirmedConnection> confirmedConnection_;
};

class PersistentDictationPool {
 public:
  // The process-wide pooled transport for the relay's service, created on
  // first request and reused afterwards.
  static std::shared_ptr<PersistentDictationTransport> transport(
      const std::shared_ptr<DictationRelay>& relay);
  static void resetForTesting();
};

class DictationProductComposition {
 public:
  using PrepareCompletion =
      std::function<void(std::shared_ptr<void> connection, std::exception_ptr error)>;

  // The product's relay: the release-test origin on the build channel
  // "release-test", the production origin otherwise. Made once per process.
  static std::shared_ptr<DictationRelay> relay();

  // Prepares a speech-stream connection over the shared persistent transport
  // for a request id and mode. Main thread; the completion runs on the main
  // loop, never inline. The error today: SpeechStreamSessionError
  // notConfigured.
  static void prepare(uint64_t requestID, SpeechStreamMode mode, PrepareCompletion completion);
};

}  // namespace rz
