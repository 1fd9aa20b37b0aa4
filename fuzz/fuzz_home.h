#pragma once
// Shared by every fuzz target: the code under test logs and keeps files
// under the user's folders, so each fuzzing process gets a temporary HOME
// (and TMPDIR) of its own instead of the real one. The folder is left for
// the operating system's temporary-file cleanup: libFuzzer ends the process
// without returning from its main.

#include <stdlib.h>

#include <string>

inline std::string useTemporaryHome(const char* name) {
  const char* base = getenv("TMPDIR");
  std::string home = std::string(base && *base ? base : "/tmp") + "/rz-fuzz-" + name + "-XXXXXX";
  if (!mkdtemp(home.data())) abort();
  setenv("HOME", home.c_str(), 1);
  setenv("TMPDIR", home.c_str(), 1);
  return home;
}
