#include "platform/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace rz::platform {

namespace fs = std::filesystem;

namespace {

// Info.plist files are a few kilobytes; anything near this is not one.
constexpr uint64_t kMaxInfoBytes = 8ull << 20;

void readInfo(const fs::path& bundlePath, PlistDictionary& info, std::optional<std::string>& error) {
  std::error_code ec;
  auto bytes = files::readFile(bundlePath / "Contents" / "Info.plist", ec, kMaxInfoBytes);
  if (!bytes) {
    if (ec != std::errc::no_such_file_or_directory)
      error = "Info.plist unreadable: " + ec.message();
    return;
  }
  try {
    PlistValue root = parsePlist(*bytes);
    if (const auto* dict = root.get<PlistDictionary>()) {
      info = *dict;
    } else {
      error = "Info.plist malformed: the top level is not a dictionary";
    }
  } catch (const std::exception& e) {
    error = std::string("Info.plist malformed: ") + e.what();
  }
}

bool isRegularExecutable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

fs::path currentDirectory() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

fs::path procSelfExe() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// argv[0] as an absolute path with its symbolic links left in place: a bundle
// laid out with a link to the real executable must be found through the link.
fs::path executableFromArgv0(const std::string& argv0) {
  if (argv0.empty()) return procSelfExe();
  if (argv0.find('/') != std::string::npos) {
    fs::path p = fs::path(argv0).is_absolute() ? fs::path(argv0) : currentDirectory() / argv0;
    p = p.lexically_normal();
    // argv[0] is whatever the parent chose; only trust it when it names a file.
    return isRegularExecutable(p) ? p : procSelfExe();
  }
  // A bare name was found through PATH by the shell that started us.
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      fs::path dir = entry.empty() ? fs::path(".") : fs::path(std::string(entry));
      fs::path candidate = dir / argv0;
      if (isRegularExecutable(candidate)) {
        if (!candidate.is_absolute()) candidate = currentDirectory() / candidate;
        return candidate.lexically_normal();
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return procSelfExe();
}

struct MainState {
  std::mutex mutex;
  std::optional<std::string> argv0;
  std::shared_ptr<const Bundle> current;
  std::shared_ptr<const Bundle> override;
  // Bundles handed out by reference stay alive for the process's life, so a
  // caller on another thread never holds a dangling reference after a swap.
  std::vector<std::shared_ptr<const Bundle>> retired;
};

MainState& mainState() {
  static auto* state = new MainState;  // never destroyed: used until exit
  return *state;
}

}  // namespace

Bundle Bundle::forExecutable(const fs::path& executablePath) {
  fs::path exe = executablePath.lexically_normal();
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  fs::path app = contents.parent_path();
  // Exactly <Name>.app/Contents/MacOS/<executable>, nothing looser.
  bool enclosed = !exe.filename().empty() && macos.filename() == "MacOS" &&
                  contents.filename() == "Contents" && app.extension() == ".app" &&
                  !app.stem().empty();
  if (!enclosed) {
    Bundle b;
    b.bundlePath_ = macos;
    b.executablePath_ = exe;
    return b;
  }
  Bundle b = at(app);
  b.executablePath_ = exe;
  return b;
}

Bundle Bundle::at(const fs::path& bundlePath) {
  Bundle b;
  b.bundlePath_ = bundlePath.lexically_normal();
  if (b.bundlePath_.has_filename() == false) b.bundlePath_ = b.bundlePath_.parent_path();
  b.isApplicationBundle_ = b.bundlePath_.extension() == ".app" && !b.bundlePath_.stem().empty();
  if (b.isApplicationBundle_) readInfo(b.bundlePath_, b.info_, b.infoError_);
  return b;
}

const Bundle& Bundle::main() {
  auto& s = mainState();
  std::lock_guard lock(s.mutex);
  if (s.override) return *s.override;
  if (!s.current) {
    auto bundle = std::make_shared<const Bundle>(
        forExecutable(s.argv0 ? executableFromArgv0(*s.argv0) : procSelfExe()));
    s.current = bundle;
    s.retired.push_back(std::move(bundle));
  }
  return *s.current;
}

void Bundle::setExecutablePath(const std::string& argv0) {
  auto& s = mainState();
  std::lock_guard lock(s.mutex);
  s.argv0 = argv0;
  s.current.reset();
}

void Bundle::overrideMainForTesting(std::optional<Bundle> bundle) {
  auto& s = mainState();
  std::lock_guard lock(s.mutex);
  if (bundle) {
    s.override = std::make_shared<const Bundle>(std::move(*bundle));
    s.retired.push_back(s.override);
  } else {
    s.override.reset();
  }
}

std::optional<std::string> Bundle::identifier() const {
  return plistString(info_, "CFBundleIdentifier");
}

fs::path Bundle::resourcesPath() const {
  return isApplicationBundle_ ? bundlePath_ / "Contents" / "Resources" : bundlePath_;
}

}  // namespace rz::platform
