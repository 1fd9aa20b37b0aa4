#pragma once
// Temporary folders for tests: a fresh home and temporary folder for each
// test (given by the test main), and scratch folders removed with their
// object.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"

namespace rz::test {

// A new empty folder under the system temporary folder, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rz-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Installs fresh folders as the process's home and temporary folder for its
// life (platform::paths::installPlaces), then puts back what was there. The
// environment stays as it is: threads may read it at any time.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& tmp() const { return tmp_.path(); }

 private:
  TempDir home_;
  TempDir tmp_;
  std::optional<platform::paths::Places> previous_;
};

// The home and temporary folder the current test runs with; child processes
// get them as HOME and TMPDIR (support/child_process.h).
std::filesystem::path currentHome();
std::filesystem::path currentTmp();

}  // namespace rz::test
