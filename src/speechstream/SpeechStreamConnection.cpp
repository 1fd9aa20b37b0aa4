#include "speechstream/SpeechStreamConnection.h"

#include <utility>

namespace rz {

platform::Task<ReceivedMessage> SpeechStreamWebSocketConnecting::receiveMessage(platform::CancellationToken cancel) {
  std::string text = co_await receiveText(std::move(cancel));
  co_return ReceivedMessage{std::move(text), nullptr};
}

}  // namespace rz
