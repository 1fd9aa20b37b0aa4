// Whole-process test: the built helper, started in the standalone mode from a
// bundle that carries the resources the build drew, finds its menu-bar icon.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/build_paths.h"
#include "shell/process_harness.h"
#include "support/child_process.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

TEST(BundleResourcesProcess, TheStandaloneMenuBarItemFindsTheShippedIcon) {
  test::TempDir apps;
  auto bundle = test::makeHelperBundle(apps.path(), "Standalone.app", "com.example.Standalone");
  fs::copy(rz::test::builtBundle() / "Contents/Resources", bundle.bundlePath / "Contents/Resources",
           fs::copy_options::recursive);
  const fs::path log = test::defaultLogFile();

  test::ChildProcess child(bundle.executablePath, {});
  ASSERT_TRUE(test::waitForRecord(log, "[MenuBarIcon]")) << child.standardError();
  EXPECT_TRUE(test::findRecord(
      log, "[MenuBarIcon] result=loaded width=18 height=18 template=true channel=production style=template"));
  EXPECT_EQ(test::countRecords(log, "[MenuBarIcon] result=missing"), 0);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace rz
