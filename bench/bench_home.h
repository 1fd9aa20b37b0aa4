#pragma once
// A benchmark program's main for code that writes under the user's folders:
// runs the benchmarks with HOME and TMPDIR pointing at a fresh temporary
// folder, removed afterwards.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

inline int runBenchmarksInTemporaryHome(const char* name, int argc, char** argv) {
  std::string home = std::string("/tmp/rz-bench-") + name + "-XXXXXX";
  if (mkdtemp(home.data())) {
    setenv("HOME", home.c_str(), 1);
    setenv("TMPDIR", home.c_str(), 1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  return 0;
}
