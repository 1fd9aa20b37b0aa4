#include "platform/drawing_backend.h"

#include <dlfcn.h>

#include <atomic>
#include <string>

// The module's file name, from the build (its run path gives the folder).
#ifndef RZ_DRAWING_MODULE
#error "RZ_DRAWING_MODULE names the drawing module's file"
#endif

namespace rz::platform {

namespace {

std::atomic<bool> loaded{false};

DrawingBackend& load() {
  // Never closed: the backend and what it made live as long as the process.
  // Lazily bound: most of the libraries bind every call at load anyway, and
  // the rest (X11 and its kin under Cairo, fontconfig, expat) are mostly
  // never called here; binding all their calls at load was a fifth of the
  // symbol lookups of the first measurement (6,173, now 4,946). The
  // module itself is linked to bind at load, so a library that lacks what
  // it calls still fails here, by name.
  void* module = ::dlopen(RZ_DRAWING_MODULE, RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = ::dlerror();
    throw DrawingUnavailable(std::string("the drawing module cannot be loaded: ") + (why ? why : RZ_DRAWING_MODULE));
  }
  auto entry = reinterpret_cast<DrawingModuleEntry>(::dlsym(module, kDrawingModuleEntry));
  DrawingBackend* backend = entry ? entry() : nullptr;
  if (backend == nullptr) {
    throw DrawingUnavailable(std::string("the drawing module ") + RZ_DRAWING_MODULE + " has no " +
                             kDrawingModuleEntry);
  }
  loaded.store(true, std::memory_order_release);
  return *backend;
}

}  // namespace

DrawingBackend& drawingBackend() {
  // A failed load throws out of the initialisation, so the next call tries
  // again.
  static DrawingBackend& backend = load();
  return backend;
}

bool drawingBackendLoaded() { return loaded.load(std::memory_order_acquire); }

}  // namespace rz::platform
