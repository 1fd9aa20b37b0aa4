#pragma once
// The two waits every finish of a speech-stream dictation makes: for the
// provider to have sent the input it was given (a running start-up hands it
// over when it ends, however it ends; at once when none runs), and for the
// session to end its stream, with its failure read as the session's own
// error (any other failure counts as the provider's).
//
// Main thread. Pulls in the coroutine helpers: include it from source files
// only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dictation/DictationProviderSession.h"
#include "platform/coro.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamSession.h"

namespace rz {

// Starts `task` on the main loop once `provider` has sent the input it was
// given.
inline void spawnOnMainOnceInputSent(DictationProviderSession& provider, platform::Task<void> task) {
  // Held until the provider resumes it; never started when the provider
  // lets the resumption go uncalled.
  auto held = std::make_shared<platform::Task<void>>(std::move(task));
  provider.awaitInputSent([held] { platform::spawnOnMain(std::move(*held), [](std::exception_ptr) {}); });
}

struct SpeechStreamSessionEnd {
  bool cancelled = false;  // the session was called off: nothing to report
  std::optional<SpeechStreamSessionError> failure;
  std::string transcript;  // the final transcript when neither
};

inline platform::Task<SpeechStreamSessionEnd> endSpeechStreamSession(
    std::shared_ptr<SpeechStreamSessionControlling> session) {
  SpeechStreamSessionEnd end;
  try {
    end.transcript = co_await session->finish();
  } catch (const platform::CancellationError&) {
    end.cancelled = true;
  } catch (const SpeechStreamSessionError& error) {
    end.failure = error;
  } catch (...) {
    // The session promises its own error type; anything else is the
    // provider's fault as far as the owner can tell.
    end.failure = SpeechStreamSessionError::provider();
  }
  co_return end;
}

}  // namespace rz
