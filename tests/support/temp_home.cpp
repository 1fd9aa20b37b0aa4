#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace rz::test {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

TempHome::TempHome() : home_("rz-home"), tmp_("rz-tmp") {
  if (const char* h = std::getenv("HOME")) { hadHome_ = true; oldHome_ = h; }
  if (const char* t = std::getenv("TMPDIR")) { hadTmp_ = true; oldTmp_ = t; }
  setenv("HOME", home_.path().c_str(), 1);
  setenv("TMPDIR", tmp_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (hadHome_) setenv("HOME", oldHome_.c_str(), 1); else unsetenv("HOME");
  if (hadTmp_) setenv("TMPDIR", oldTmp_.c_str(), 1); else unsetenv("TMPDIR");
}

std::filesystem::path currentHome() { return std::getenv("HOME"); }
std::filesystem::path currentTmp() { return std::getenv("TMPDIR"); }

}  // namespace rz::test
