#pragma once

// Where this build put the helper and its bundle, and where the sources are.
// The paths are compiled into one file only: a path in every test file's
// flags would make each build tree compile every test file afresh.
// Thread: any.

#include <filesystem>

namespace rz::test {

std::filesystem::path builtHelperExecutable();
std::filesystem::path builtBundle();
std::filesystem::path sourceDirectory();

}  // namespace rz::test
