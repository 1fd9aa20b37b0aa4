/*
 * Builds two connection operations from simpler ones: receiving wraps the text from receiveText,
 * and a prefixed send becomes one joined binary message.
 */
#include "speechstream/SpeechStreamConnection.h"

#include <utility>

namespace rz {

platform::Task<ReceivedMessage> SpeechStreamWebSocketConnecting::receiveMessage(platform::CancellationToken cancel) {
  std::string text = co_await receiveText(std::move(cancel));
  co_return ReceivedMessage{std::move(text), nullptr};
}

platform::Task<void> SpeechStreamWebSocketConnecting::sendPrefixedBinary(std::string prefix,
                                                                      std::vector<uint8_t> bytes) {
  std::vector<uint8_t> message;
  // Reserving the full size keeps the two inserts from reallocating; either part may be empty.
  message.reserve(prefix.size() + bytes.size());
  message.insert(message.end(), prefix.begin(), prefix.end());
  message.insert(message.end(), bytes.begin(), bytes.end());
  co_await sendBinary(std::move(message));
}

}  // namespace rz
