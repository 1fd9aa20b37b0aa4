#pragma once
// The two waits every finish of a speech-stream dictation makes: for the
// running start-up to end (its waiters are resumed, on a later main-loop
// turn, however it ends; at once when none runs), and for the session to
// end its stream, with its failure read as the session's own error (any
// other failure counts as the provider's).
//
// Main thread. Pulls in the coroutine helpers: include it from source files
// only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coro.h"
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamSession.h"

namespace rz {

inline platform::Task<void> awaitSpeechStreamStartupEnd(std::shared_ptr<std::vector<std::function<void()>>> waiters) {
  if (!waiters) co_return;
  std::function<void(std::function<void()>)> begin = [waiters](std::function<void()> resume) {
    waiters->push_back(std::move(resume));
  };
  co_await platform::awaitCallback(begin);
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
