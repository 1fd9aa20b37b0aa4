/*
 * Opens a connection ahead of its session and later gives it away at most once. prepareConnected
 * connects, stamps the time and fills in a preparation; consume moves the connection out together
 * with the key, the time limit and the start message, while cancel closes it instead. An empty
 * connection_ is the common mark that nothing is left to give, whether after a hand-over, a
 * refusal or a cancel. consume and cancel both test and clear it without a lock, which is why they
 * assert the main thread.
 */
#include "speechstream/SpeechStreamPreparation.h"

#include <nlohmann/json.hpp>

#include "foundation/Diagnostics.h"
#include "platform/coro.h"
#include "platform/main_loop.h"

namespace rz {

namespace {

constexpr std::size_t kMaximumApplicationIDBytes = 200;

std::string untouched() {
  return " authenticated=false microphoneStarted=false audioChunks=0";
}

int64_t wholeMilliseconds(platform::WallTime from, platform::WallTime to) {
  if (to < from)
    return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from)
      .count();
}

SpeechStreamSessionError handedOver() {
  return SpeechStreamSessionError::connectionClosed();
}

bool isLabelCharacter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-';
}

// Two or more dot-separated labels of ASCII letters, digits and hyphens.
// Checked by hand rather than by a regular expression: this runs as the
// dictation starts, and the first expression compiled in the process pays
// for the regex engine's start-up there.
bool isBundleIdentifier(const std::string &id) {
  if (id.empty() || id.size() > kMaximumApplicationIDBytes)
    return false;
  // Counts the dots that closed a non-empty label, so the last label is not included.
  // "com.example" ends with labels 1 and labelLength 7 and passes; "com" ends with labels 0 and
  // "com." with labelLength 0, and both are refused.
  std::size_t labels = 0;
  std::size_t labelLength = 0;
  for (unsigned char c : id) {
    if (c == '.') {
      // Catches a leading dot and two dots in a row.
      if (labelLength == 0)
        return false;
      ++labels;
      labelLength = 0;
    } else if (isLabelCharacter(c)) {
      ++labelLength;
    } else {
      return false;
    }
  }
  return labelLength > 0 && labels >= 1;
}

} // namespace

double SpeechStreamConnectionPreparation::preparedAt() const {
  return std::chrono::duration<double>(preparedAt_.time_since_epoch()).count() -
         static_cast<double>(platform::kReferenceDateOffsetSeconds);
}

platform::Task<std::shared_ptr<SpeechStreamConnectionPreparation>>
SpeechStreamConnectionPreparation::prepareConnected(
    uint64_t preparationID, SpeechStreamMode mode, std::string apiKey,
    std::optional<std::string> handshakeMessage,
    std::shared_ptr<SpeechStreamWebSocketConnecting> connection,
    platform::Duration handshakeTimeout, const platform::Clock &clock,
    platform::CancellationToken cancel) {
  RZ_ASSERT_MAIN_THREAD();
  const std::string prefix =
      "[SpeechStream] preparation=" + std::to_string(preparationID);
  const auto startedAt = clock.wallNow();
  Diagnostics::shared().record(prefix + " phase=prewarm_requested mode=" + logName(mode) + untouched());

  // The error is kept so that the connection can be cancelled first and the caller still gets the
  // original exception.
  std::exception_ptr failure;
  try {
    co_await connection->connect(preparationID, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    connection->cancel();
    std::rethrow_exception(failure);
  }
  // connect may return normally although the token fired meanwhile. Without this check the caller
  // would get an open connection it had already given up.
  if (cancel.isCancelled()) {
    connection->cancel();
    throw platform::CancellationError();
  }

  // The constructor is private, so make_shared cannot be used. Passing Deleter here is also what
  // lets fromOpaque recognise the object later.
  auto preparation = std::shared_ptr<SpeechStreamConnectionPreparation>(
      new SpeechStreamConnectionPreparation(clock), Deleter{});
  preparation->preparedAt_ = clock.wallNow();
  Diagnostics::shared().record(prefix + " phase=prewarm_ready durationMilliseconds=" +
      std::to_string(wholeMilliseconds(startedAt, preparation->preparedAt_)) +
      " mode=" + logName(mode) + untouched());
  preparation->preparationID_ = preparationID;
  preparation->mode_ = mode;
  preparation->connection_ = std::move(connection);
  preparation->apiKey_ = std::move(apiKey);
  preparation->handshakeMessage_ = std::move(handshakeMessage);
  preparation->handshakeTimeout_ = handshakeTimeout;
  co_return preparation;
}

SpeechStreamPreparedTransport SpeechStreamConnectionPreparation::consume(
    uint64_t sessionID, SpeechStreamMode expectedMode,
    const std::optional<std::string> &applicationID) {
  RZ_ASSERT_MAIN_THREAD();
  const std::string prefix =
      "[SpeechStream] preparation=" + std::to_string(preparationID_);
  if (consumed_ || !connection_)
    throw handedOver();
  if (expectedMode != mode_) {
    // consumed_ stays false on a refusal. The emptied connection_ alone makes a later consume
    // throw and a later cancel return at once.
    auto refused = std::move(connection_);
    connection_.reset();
    refused->cancel();
    Diagnostics::shared().record(prefix +
        " phase=prewarm_contract_mismatch preparedMode=" + logName(mode_) +
        " expectedMode=" + logName(expectedMode) + " socketCancelled=true");
    throw handedOver();
  }
  // From here on cancel() does nothing, and closing the connection is up to whoever holds the
  // transport.
  consumed_ = true;
  SpeechStreamPreparedTransport transport;
  transport.connection = std::move(connection_);
  connection_.reset();
  transport.preparationAgeMilliseconds =
      wholeMilliseconds(preparedAt_, clock_.wallNow());
  Diagnostics::shared().record(prefix + " phase=prewarm_consumed session=" + std::to_string(sessionID) +
      " mode=" + logName(mode_) + " ageMilliseconds=" +
      std::to_string(transport.preparationAgeMilliseconds));
  transport.handshakeMessage = contextualHandshake(
      handshakeMessage_, applicationID, supportsApplicationContext_);
  // An accepted message has exactly two keys, so adding a third always changes the text. Comparing
  // the two messages is therefore enough to tell whether the id went in.
  const bool attached = transport.handshakeMessage != handshakeMessage_;
  Diagnostics::shared().record("[TranscriptionContext] session=" + std::to_string(sessionID) +
      " supported=" + (supportsApplicationContext_ ? "true" : "false") +
      " destinationPresent=" + (applicationID ? "true" : "false") +
      " attached=" + (attached ? "true" : "false"));
  transport.apiKey = apiKey_;
  transport.handshakeTimeout = handshakeTimeout_;
  return transport;
}

std::shared_ptr<SpeechStreamConnectionPreparation>
SpeechStreamConnectionPreparation::fromOpaque(
    const std::shared_ptr<void> &object) {
  // get_deleter gives null unless the pointer was created with this private Deleter type, so the
  // static cast below is reached only for a preparation.
  if (!object || !std::get_deleter<Deleter>(object))
    return nullptr;
  return std::static_pointer_cast<SpeechStreamConnectionPreparation>(object);
}

void SpeechStreamConnectionPreparation::cancel(const std::string &reason) {
  RZ_ASSERT_MAIN_THREAD();
  if (consumed_ || !connection_)
    return;
  // The member is emptied before the call, so anything that re-enters this object from it finds
  // nothing left to cancel.
  auto cancelled = std::move(connection_);
  connection_.reset();
  cancelled->cancel();
  Diagnostics::shared().record("[SpeechStream] preparation=" + std::to_string(preparationID_) +
      " phase=prewarm_cancelled reason=" + reason + untouched());
}

std::optional<std::string>
SpeechStreamConnectionPreparation::contextualHandshake(
    const std::optional<std::string> &message,
    const std::optional<std::string> &applicationID, bool supported) {
  if (!supported || !applicationID || !isBundleIdentifier(*applicationID) ||
      !message)
    return message;
  nlohmann::json object =
      nlohmann::json::parse(*message, nullptr, /*allow_exceptions=*/false);
  // Unparsable text gives a discarded value, which is not an object. The size of 2 and the
  // contains checks below leave "type" and "capture" as the only keys, so the later operator[]
  // lookups cannot insert a null member.
  if (!object.is_object() || object.size() != 2)
    return message;
  for (const auto &[key, value] : object.items()) {
    if (!value.is_string())
      return message;
  }
  if (!object.contains("type") || !object.contains("capture"))
    return message;
  if (object["type"] != "session.start")
    return message;
  if (object["capture"] != "manual" && object["capture"] != "continuous")
    return message;
  // With the id com.example.app, {"type":"session.start","capture":"manual"} becomes
  // {"application_id":"com.example.app","capture":"manual","type":"session.start"}.
  object["application_id"] = *applicationID;
  // dump() throws on text that is not valid UTF-8. The start message then goes out without the id
  // instead of failing the start.
  try {
    // nlohmann::json keeps object keys sorted; dump() is compact.
    return object.dump();
  } catch (const nlohmann::json::exception &) {
    return message;
  }
}

} // namespace rz
