#pragma once
// Finds the paths a Markdown page names that do not exist. A page names a
// path in a code span (`src/x/Y.cpp`, `src/x/Y*.cpp`, a bare `Y.cpp`, a
// folder `src/x/`) or in a link's target ([text](other.md)). A span with a
// slash is a path from the repository's root; a bare file name must be the
// name of some file in the tree; a `*` matches within one name; a link's
// target is read from the page's own folder. Spans that are not paths (code,
// options, test names) are left alone: a path is made of name characters
// only and has a slash or ends in a file extension.
//
// Thread: any; reads the files it is asked about.

#include <filesystem>
#include <string>
#include <vector>

namespace rz::test {

struct MissingDocPath {
  int line = 0;      // 1-based line of the page
  std::string path;  // as the page spells it
};

std::vector<MissingDocPath> missingDocPaths(const std::string& page, const std::filesystem::path& repositoryRoot,
                                            const std::filesystem::path& pageFolder);

}  // namespace rz::test
