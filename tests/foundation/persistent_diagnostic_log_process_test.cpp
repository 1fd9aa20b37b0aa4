// The whole helper over a log folder it must refuse: it says so once, writes
// nothing through the link, and serves its parent as usual.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_home.h"
#include "support/test_parent.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

TEST(PersistentDiagnosticLogProcess, AHelperWhoseLogFolderIsALinkWarnsOnceAndServes) {
  const fs::path logs = test::currentHome() / "Library" / "Logs";
  const fs::path victim = test::currentHome() / "victim";
  fs::create_directories(logs);
  fs::create_directory(victim);
  fs::permissions(victim, fs::perms(0755));
  fs::create_directory_symlink(victim, logs / "DezodUdividozor");

  test::TestParent parent;
  ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
      << parent.standardError();
  parent.objectsBeforeSentinel("after-start");  // requests are still answered
  parent.closePipe();
  ASSERT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();

  EXPECT_EQ(occurrences(parent.standardError(), "Refusing the diagnostic log item"), 1u) << parent.standardError();
  EXPECT_TRUE(fs::is_empty(victim));
  EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0755));
}

}  // namespace
}  // namespace rz
