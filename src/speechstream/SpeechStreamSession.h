#pragma once
// What the application sees of the speech-stream client: the capture mode,
// the one error type of speech streaming, and the control of a running
// session.
//
// Thread safety: values may be used anywhere; a session is used on the main
// thread.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

// SpeechStreamMode (with speechStreamModeName) and SpeechStreamSessionError
// (with userText, errorCode, diagnosticCategory) are defined and implemented
// with the protocol values; they are not repeated here.
#include "speechstream/SpeechStreamErrors.h"
#include "speechstream/SpeechStreamProtocol.h"

namespace rz {

// A running speech-stream session, as its owner controls it.
class SpeechStreamSessionControlling {
 public:
  virtual ~SpeechStreamSessionControlling() = default;
  // The application is closing: the session ends without retrying.
  virtual void markApplicationClosing() = 0;
  virtual void cancel() = 0;
};

}  // namespace rz
