#pragma once
// Secure event input: while a password field (or another application) has it
// on, keystrokes and text must not be captured. This platform has no such
// state, so it is simulated: off unless a test turns it on.
//
// Thread safety: both functions may be called from any thread.

namespace rz::platform {

bool secureEventInputEnabled();
void setSecureEventInputForTesting(bool enabled);

}  // namespace rz::platform
