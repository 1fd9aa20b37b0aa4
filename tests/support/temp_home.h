#pragma once
// Temporary folders for tests: a fresh HOME and TMPDIR for each test (set by
// the test main), and scratch folders removed with their object.

#include <filesystem>
#include <string>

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

// Points HOME and TMPDIR at fresh folders for its life, then restores them.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& tmp() const { return tmp_.path(); }

 private:
  TempDir home_;
  TempDir tmp_;
  std::string oldHome_;
  std::string oldTmp_;
  bool hadHome_ = false;
  bool hadTmp_ = false;
};

// The HOME and TMPDIR the current test runs with.
std::filesystem::path currentHome();
std::filesystem::path currentTmp();

}  // namespace rz::test
