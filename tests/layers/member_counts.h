#pragma once
// Counts the member functions each class in a source tree declares, so a
// test can hold every class to a size a reader takes in at once. A class is
// found where it is defined (`class`/`struct` with a body, in a header or a
// source file, nested ones under their outer class's name); its member
// functions are the functions declared in its body at its own level:
// constructors, the destructor, operators, static and virtual ones, whether
// defined there or elsewhere. A function declared `= delete` is not one.
//
// A scan of tokens, not a compiler: macros are not expanded and a
// declaration of a pointer to a function reads as a function. It counts
// this tree's code right; `memberCounts` on a planted tree shows how.
//
// Thread: any; reads the files under the root it is given.

#include <filesystem>
#include <string>
#include <vector>

namespace rz::test {

struct ClassSize {
  std::string name;  // qualified by its outer classes, e.g. "AppController::Hosts"
  std::string file;  // relative to the scanned root
  int line = 0;      // of its opening brace
  int memberFunctions = 0;
};

// Every class defined in the source files (.h, .hpp, .cpp, .cc) under
// `root`, largest first.
std::vector<ClassSize> memberCounts(const std::filesystem::path& root);
// The same for one file's text.
std::vector<ClassSize> memberCountsOf(const std::string& text, const std::string& file);

}  // namespace rz::test
