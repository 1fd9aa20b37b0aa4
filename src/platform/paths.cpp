#include "platform/paths.h"

#include "platform/files.h"
#include "platform/installed_value.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace rz::platform::paths {

namespace fs = std::filesystem;

namespace {

// Never destroyed: a thread still running at exit may ask for a folder.
InstalledValue<Places>& installed() {
  static auto* places = new InstalledValue<Places>;
  return *places;
}

}  // namespace

std::optional<Places> installPlaces(std::optional<Places> places) { return installed().install(std::move(places)); }

std::optional<Places> installedPlaces() { return installed().get(); }

fs::path home() {
  if (auto places = installedPlaces()) return places->home;
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  // No HOME (started by a bare launcher): the password database knows it.
  struct passwd pw {};
  struct passwd* result = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &result) == 0 && result && pw.pw_dir)
    return pw.pw_dir;
  return "/";
}

fs::path library() { return home() / "Library"; }
fs::path logs() { return library() / "Logs"; }
fs::path applicationSupport() { return library() / "Application Support"; }
fs::path caches() { return library() / "Caches"; }
fs::path preferences() { return library() / "Preferences"; }

namespace {

// Whether `dir` is a real folder (not a link) owned by us with no group or
// other access. Another user can plant a folder or a link under the shared
// /tmp before we start; using either would hand them our lock and files.
bool isPrivateFolder(const fs::path& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

}  // namespace

namespace detail {

fs::path privateTemporaryDirectory(const fs::path& sharedRoot, const fs::path& fallback) {
  uid_t uid = getuid();
  fs::path dir = sharedRoot / ("rirerezudu-" + std::to_string(uid));
  // mkdir's mode is narrowed by the umask only, so a new folder is private.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  if (errno == EEXIST && isPrivateFolder(dir, uid)) return dir;
  // Refused: the caller's later opens would follow a planted link or write
  // where others can read, so fall back to a folder inside the home folder,
  // which every process of this user picks alike (a lock there still works).
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    std::fprintf(stderr, "[Paths] event=temporary_directory_refused path=%s fallback=%s\n",
                 dir.c_str(), fallback.c_str());
  }
  (void)files::createDirectories(fallback, 0700);
  return fallback;
}

}  // namespace detail

fs::path userTemporaryDirectory() {
  if (auto places = installedPlaces()) return places->temporary;
  if (const char* t = std::getenv("TMPDIR"); t && *t) return t;
  return detail::privateTemporaryDirectory("/tmp", caches() / "TemporaryItems");
}

}  // namespace rz::platform::paths
