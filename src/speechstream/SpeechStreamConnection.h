#pragma once
// The message connection a speech-stream session talks to its provider over:
// open it for a session, send text and binary messages, receive text
// messages in order, cancel it. The WebSocket client
// (SpeechStreamWebSocket.h) is one conformer; the dictation service
// transport brings the others.
//
// Contract every conformer keeps, as the sessions rely on it:
// - `connect` returns once messages can be sent; failures are thrown as
//   `SpeechStreamSessionError`, or as `platform::CancellationError` when the
//   caller's token was cancelled.
// - `sendText` and `sendBinary` send one whole message each, in call order,
//   and return when the message was handed to the transport; they throw
//   when it cannot be sent.
// - `receiveText` returns the next text message in arrival order; a binary
//   message is refused with `unexpectedBinaryResponse`; the end of the
//   connection is thrown as an error; a cancelled token ends the wait with
//   `platform::CancellationError` and loses no message.
// - `cancel` may be called at any time, from any thread, more than once; it
//   ends the connection and makes pending and later operations fail.
// - One sender and one receiver may run at the same time, on any executors;
//   each operation resumes its caller on the caller's own executor.
//
// Connections are shared between their owner and the tasks using them
// (`std::shared_ptr`); dropping the last reference does not stand in for
// `cancel`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/cancellation.h"
#include "platform/task.h"
#include "speechstream/ReceivedMessage.h"
#include "speechstream/SpeechStreamErrors.h"

namespace rz {

class SpeechStreamWebSocketConnecting {
public:
  virtual ~SpeechStreamWebSocketConnecting() = default;

  // An error a conformer prepared in the background has met, if any.
  virtual std::optional<SpeechStreamSessionError> preparationError() const = 0;
  // Whether the peer acknowledges received audio with receipts.
  virtual bool audioReceiptsSupported() const = 0;
  // Whether audio may go out before the provider behind the peer is ready
  // (the dictation service's edge upload); a plain provider socket waits.
  virtual bool uploadsBeforeProviderReady() const { return false; }

  virtual platform::Task<void>
  connect(uint64_t sessionID, platform::CancellationToken cancel = {}) = 0;
  virtual platform::Task<void> sendText(std::string text) = 0;
  virtual platform::Task<void> sendBinary(std::vector<uint8_t> bytes) = 0;
  // One binary message made of `prefix` and then `bytes`, sent as
  // `sendBinary` of the two joined would send it. By default they are
  // joined; a conformer that can write both pieces where they lie does so,
  // sparing a copy of every audio frame.
  virtual platform::Task<void> sendPrefixedBinary(std::string prefix, std::vector<uint8_t> bytes);
  virtual platform::Task<std::string>
  receiveText(platform::CancellationToken cancel = {}) = 0;
  // `receiveText`, with the JSON value a conformer already read from the
  // text, if it did (ReceivedMessage.h); the same contract otherwise. By
  // default nothing is read.
  virtual platform::Task<ReceivedMessage>
  receiveMessage(platform::CancellationToken cancel = {});
  virtual void cancel() = 0;
};

} // namespace rz
