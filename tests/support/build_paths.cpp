/*
 * Each function makes a path from a macro that the build must define.
 */
#include "support/build_paths.h"

namespace rz::test {

std::filesystem::path builtHelperExecutable() { return RZ_HELPER_EXECUTABLE; }
std::filesystem::path builtBundle() { return RZ_BUILT_BUNDLE; }
std::filesystem::path sourceDirectory() { return RZ_SOURCE_DIR; }

}  // namespace rz::test
