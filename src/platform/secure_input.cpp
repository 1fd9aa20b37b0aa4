/*
 * One process-wide flag holds the simulated state, shared by the setter and the query.
 */
#include "platform/secure_input.h"

#include <atomic>

namespace rz::platform {

namespace {
// Relaxed order is enough for its accesses because no other data is published through it.
std::atomic<bool> gSecureEventInput{false};
}  // namespace

bool secureEventInputEnabled() { return gSecureEventInput.load(std::memory_order_relaxed); }

void setSecureEventInputForTesting(bool enabled) {
  gSecureEventInput.store(enabled, std::memory_order_relaxed);
}

}  // namespace rz::platform
