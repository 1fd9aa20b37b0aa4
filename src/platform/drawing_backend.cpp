#include "platform/drawing_backend.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/bundle.h"

// The module's file name, and the build's Frameworks folder that programs
// outside a bundle load it from.
#ifndef RZ_DRAWING_MODULE
#error "RZ_DRAWING_MODULE names the drawing module's file"
#endif
#ifndef RZ_DRAWING_MODULE_DIR
#error "RZ_DRAWING_MODULE_DIR names the build's folder of the drawing module"
#endif

namespace rz::platform {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> loaded{false};

// The Frameworks folder of the bundle whose Contents/MacOS holds `program`;
// nothing when it lies in none.
std::optional<fs::path> frameworksBeside(const fs::path& program) {
  const fs::path macOS = program.parent_path();
  const fs::path contents = macOS.parent_path();
  if (macOS.filename() != "MacOS" || contents.filename() != "Contents" ||
      contents.parent_path().extension() != ".app") {
    return std::nullopt;
  }
  return contents / "Frameworks";
}

// Where the module may be, in the order tried.
std::vector<fs::path> modulePlaces() {
  std::vector<fs::path> places;
  const Bundle& main = Bundle::main();
  if (main.isApplicationBundle()) places.push_back(main.bundlePath() / "Contents" / "Frameworks" / RZ_DRAWING_MODULE);
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  const auto beside = error ? std::nullopt : frameworksBeside(program);
  if (beside) {
    const fs::path place = *beside / RZ_DRAWING_MODULE;
    if (places.empty() || places.front() != place) places.push_back(place);
  } else {
    places.push_back(fs::path(RZ_DRAWING_MODULE_DIR) / RZ_DRAWING_MODULE);
  }
  return places;
}

// A failure to load, with the word the helper's records give it: "missing"
// when the module or a library it needs cannot be loaded, "unsupported" when
// it loads but offers no backend.
struct LoadFailure : DrawingUnavailable {
  LoadFailure(const std::string& text, const char* reason) : DrawingUnavailable(text), reason(reason) {}
  const char* reason;
};

DrawingBackend& load() {
  std::string why;
  for (const auto& place : modulePlaces()) {
    // Never closed: the backend and what it made live as long as the process.
    // Lazily bound: most of the libraries bind every call at load anyway, and
    // the rest (X11 and its kin under Cairo, fontconfig, expat) are mostly
    // never called here; binding all their calls at load was a fifth of the
    // symbol lookups of the first measurement (6,173, now 4,946). The
    // module itself is linked to bind at load, so a library that lacks what
    // it calls still fails here, by name.
    void* module = ::dlopen(place.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (module == nullptr) {
      const char* error = ::dlerror();
      why += (why.empty() ? "" : "; ") + std::string(error ? error : place.string());
      continue;
    }
    auto entry = reinterpret_cast<DrawingModuleEntry>(::dlsym(module, kDrawingModuleEntry));
    DrawingBackend* backend = entry ? entry() : nullptr;
    if (backend == nullptr) {
      throw LoadFailure("the drawing module " + place.string() + " has no " + kDrawingModuleEntry, "unsupported");
    }
    loaded.store(true, std::memory_order_release);
    return *backend;
  }
  throw LoadFailure("the drawing module cannot be loaded: " + why, "missing");
}

// The outcome of the one load, and who hears of a failure.
struct Loading {
  std::mutex lock;
  bool tried = false;
  DrawingBackend* backend = nullptr;
  std::string failure;
  const char* reason = "missing";
  bool told = false;
  std::function<void(const std::string&)> reporter;
};

Loading& loading() {
  static auto* const made = new Loading;  // never destroyed: panels may measure until exit
  return *made;
}

// Category and fields the event history carries, so the reason survives
// there; the failure's own text follows for the local log.
std::string problemLine(const Loading& l) {
  return std::string("[NSView] state=unavailable visible=false reason=") + l.reason + " error=" + l.failure;
}

void tellStandardError(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Loads once; a failure is kept and told once, outside the lock.
DrawingBackend* backendOrNothing() {
  auto& l = loading();
  std::function<void(const std::string&)> tell;
  std::string line;
  {
    std::lock_guard guard(l.lock);
    if (!l.tried) {
      l.tried = true;
      try {
        l.backend = &load();
      } catch (const LoadFailure& error) {
        l.failure = error.what();
        l.reason = error.reason;
      }
      if (!l.backend && l.reporter) {
        l.told = true;
        tell = l.reporter;
        line = problemLine(l);
      } else if (!l.backend) {
        tell = tellStandardError;
        line = problemLine(l);
      }
    }
    if (l.backend) return l.backend;
  }
  if (tell) tell(line);
  return nullptr;
}

}  // namespace

DrawingBackend* availableDrawingBackend() { return backendOrNothing(); }

DrawingBackend& drawingBackend() {
  if (auto* backend = backendOrNothing()) return *backend;
  std::lock_guard guard(loading().lock);
  throw DrawingUnavailable(loading().failure);
}

bool drawingBackendLoaded() { return loaded.load(std::memory_order_acquire); }

void setDrawingProblemReporter(std::function<void(const std::string&)> reporter) {
  auto& l = loading();
  std::function<void(const std::string&)> tell;
  std::string line;
  {
    std::lock_guard guard(l.lock);
    l.reporter = std::move(reporter);
    if (l.tried && !l.backend && !l.told && l.reporter) {
      l.told = true;
      tell = l.reporter;
      line = problemLine(l);
    }
  }
  if (tell) tell(line);
}

}  // namespace rz::platform
