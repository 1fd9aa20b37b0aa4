/*
 * Holds the registered factory as an unowned atomic pointer; the release store and acquire load
 * let readers see it fully built.
 */
#include "reporting/DictationLocalTrace.h"

#include <atomic>

namespace rz {

namespace {
std::atomic<DictationLocalTraceFactory*> gFactory{nullptr};
}

DictationLocalTraceFactory* DictationLocalTraceFactory::shared() { return gFactory.load(std::memory_order_acquire); }

void DictationLocalTraceFactory::setShared(DictationLocalTraceFactory* factory) {
  gFactory.store(factory, std::memory_order_release);
}

}  // namespace rz
