#pragma once
// A speech-stream preparation over a plain WebSocket to a loopback peer,
// answered the way the controller's preparation factory answers: the
// prepared connection, or the failure.

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "dictation/DictationController.h"
#include "platform/coro.h"
#include "speechstream/SpeechStreamPreparation.h"
#include "speechstream/SpeechStreamWebSocket.h"
#include "transport/DictationRelay.h"

namespace rz::test {

inline platform::Task<void> prepareSpeechStreamOverSocket(
    std::string url, uint64_t generation, SpeechStreamMode mode,
    DictationControllerConfiguration::PreparationCompletion done) {
  std::shared_ptr<SpeechStreamConnectionPreparation> preparation;
  std::exception_ptr failure;
  try {
    auto socket = std::make_shared<SpeechStreamWebSocketConnection>(SpeechStreamWebSocketRequest{url, {}},
                                                                    platform::Runtime::clock());
    preparation = co_await SpeechStreamConnectionPreparation::prepareConnected(
        generation, mode, "", DictationProductComposition::sessionStartMessage(mode), socket,
        std::chrono::seconds(5), platform::Runtime::clock());
  } catch (...) {
    failure = std::current_exception();
  }
  done(preparation, failure);
}

}  // namespace rz::test
