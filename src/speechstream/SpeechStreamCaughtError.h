#pragma once
// A caught error as its case of the speech-stream error table, whose row
// says whether it may be retried.
//
// A pure function; any thread.

#include <exception>

#include "speechstream/SpeechStreamErrors.h"

namespace rz {

// A SpeechStreamSessionError is its own case; anything else is `otherwise`,
// carrying the system error behind what was thrown when that case carries
// one (handshakeFailed, transportFailed). A cancellation is not told apart
// here: callers that let it through look for it first.
SpeechStreamSessionError speechStreamErrorOf(const std::exception_ptr& error,
                                             SpeechStreamSessionError::Kind otherwise);

}  // namespace rz
