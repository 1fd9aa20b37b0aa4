/*
 * Makes uniquely named folders and installs a pair of them as the process-wide home and temporary
 * folder; the lookups at the end prefer installed places and turn to the environment only without
 * them.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace rz::test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp writes the final name over the X's in this buffer, so it must be writable and
  // null-terminated.
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken rights away from the folder itself, which would block its removal;
  // errors are dropped because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

TempHome::TempHome()
    : home_("rz-home"),
      tmp_("rz-tmp"),
      previous_(platform::paths::installPlaces(platform::paths::Places{home_.path(), tmp_.path()})) {}

// The folders go after this, once nothing names them any more.
TempHome::~TempHome() { platform::paths::installPlaces(std::move(previous_)); }

std::filesystem::path currentHome() {
  if (auto places = platform::paths::installedPlaces()) return places->home;
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::filesystem::path currentTmp() {
  if (auto places = platform::paths::installedPlaces()) return places->temporary;
  const char* tmp = std::getenv("TMPDIR");
  return tmp ? tmp : "";
}

}  // namespace rz::test
