#pragma once
// One provider's part of a recording, as the controller drives it whichever
// provider is live: the provider's transport, its tasks and what they hold.
// The controller keeps the state machine and the owner's callbacks; a
// session reports back through a host interface of its own, which the
// controller implements.
//
// Threading: main thread only.

#include <functional>

namespace rz {

class DictationProviderSession {
 public:
  virtual ~DictationProviderSession() = default;

  // `resume` runs once the provider was handed all the audio it was given
  // (at once when nothing is being sent).
  virtual void awaitInputSent(std::function<void()> resume) = 0;
  // Stops the session's tasks and closes its connection; what they still
  // report is dropped. The session can start again.
  virtual void cancel() = 0;
};

}  // namespace rz
