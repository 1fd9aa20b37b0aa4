#pragma once
// A message connection opened ahead of a recording, so the first captured
// audio can go out at once. It is prepared once, then either handed to
// exactly one session (with the key, the session start message and the
// handshake limit) or cancelled; a preparation is never reopened.
//
// When it is handed over, the session start message may carry the bundle
// identifier of the application that will receive the text (the contextual
// handshake), if the peer supports it.
//
// Thread safety: main thread only; no lock. The connection it holds is used
// by one session only after the hand-over.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "speechstream/SpeechStreamConnection.h"
#include "speechstream/SpeechStreamProtocol.h"

namespace rz {

// What a session receives from a preparation.
struct SpeechStreamPreparedTransport {
  std::shared_ptr<SpeechStreamWebSocketConnecting> connection;
  std::string apiKey;
  // The session start message after the contextual handshake.
  std::optional<std::string> handshakeMessage;
  platform::Duration handshakeTimeout{};
  int64_t preparationAgeMilliseconds = 0;
};

class SpeechStreamConnectionPreparation {
public:
  // Opens `connection` (not yet connected) for the preparation id. A failed
  // opening cancels the connection and rethrows its error; a `cancel` fired
  // meanwhile cancels it and throws platform::CancellationError. The opening
  // and the preparation's age are timed on `clock`, which outlives it.
  static platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>>
  prepareConnected(uint64_t preparationID, SpeechStreamMode mode,
                   std::string apiKey,
                   std::optional<std::string> handshakeMessage,
                   std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
                   platform::Duration handshakeTimeout,
                   const platform::Clock &clock,
                   platform::CancellationToken cancel = {});

  // Hands the connection over once. Throws `connectionClosed` with no
  // payload when it was handed over, cancelled or refused before, and
  // refuses (cancelling the connection) when `expectedMode` differs.
  [[nodiscard]] SpeechStreamPreparedTransport
  consume(uint64_t sessionID, SpeechStreamMode expectedMode,
          const std::optional<std::string> &applicationID);
  // Closes an unconsumed preparation; does nothing after a hand-over,
  // cancel or refusal.
  void cancel(const std::string &reason);

  // The preparation behind an opaque reference, or null when the reference
  // holds something else (owners that keep preparations as opaque objects
  // tell them apart by this, never by a blind cast).
  static std::shared_ptr<SpeechStreamConnectionPreparation>
  fromOpaque(const std::shared_ptr<void> &object);

  // The session start message with "application_id" added, compact with
  // sorted keys, when support is on and both the id and the message pass
  // every check; otherwise the message unchanged. Pure.
  static std::optional<std::string>
  contextualHandshake(const std::optional<std::string> &message,
                      const std::optional<std::string> &applicationID,
                      bool supported);

  uint64_t preparationID() const { return preparationID_; }
  // Seconds since the 2001 reference date when the connection finished opening.
  double preparedAt() const;
  SpeechStreamMode mode() const { return mode_; }
  bool supportsApplicationContext() const {
    return supportsApplicationContext_;
  }
  void setSupportsApplicationContext(bool supported) {
    supportsApplicationContext_ = supported;
  }
  const std::shared_ptr<SpeechStreamWebSocketConnecting> &connection() const {
    return connection_;
  }
  const std::string &apiKey() const { return apiKey_; }
  const std::optional<std::string> &handshakeMessage() const {
    return handshakeMessage_;
  }
  platform::Duration handshakeTimeout() const { return handshakeTimeout_; }
  bool consumed() const { return consumed_; }
  // The clock the preparation was made with; the session that consumes it
  // times itself on the same one.
  const platform::Clock &clock() const { return clock_; }

private:
  // Every preparation is owned through this deleter: its type survives the
  // conversion to an opaque reference, which is what `fromOpaque` reads.
  struct Deleter {
    void operator()(SpeechStreamConnectionPreparation *preparation) const {
      delete preparation;
    }
  };
  explicit SpeechStreamConnectionPreparation(const platform::Clock &clock)
      : clock_(clock) {}

  const platform::Clock &clock_;
  uint64_t preparationID_ = 0;
  platform::WallTime preparedAt_{};
  SpeechStreamMode mode_ = SpeechStreamMode::pushToTalk;
  bool supportsApplicationContext_ = false;
  std::shared_ptr<SpeechStreamWebSocketConnecting> connection_;
  std::string apiKey_;
  std::optional<std::string> handshakeMessage_;
  platform::Duration handshakeTimeout_{};
  bool consumed_ = false;
};

} // namespace rz
