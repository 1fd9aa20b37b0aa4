// Whole-process test: the built helper started over preference files that
// hold a NUL in a string or key still starts and greets its parent; the
// files are read as empty, not fatal.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "dictation/SystemOutputDucker.h"
#include "services/ProductUsageAnalytics.h"
#include "support/nul_plists.h"
#include "support/temp_home.h"
#include "support/test_parent.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HostilePreferencesProcess, ANulInAPreferenceFileDoesNotStopTheStart) {
  const fs::path preferences = test::currentHome() / "Library/Preferences";
  // Every domain the helper reads at start: its own, the output-volume
  // recovery suite and the legacy analytics suite.
  const std::string domains[] = {"com.rirerezudu-app.Rirerezudu.DictationHelper",
                                 UserDefaultsOutputDuckingStore::kSuiteName,
                                 ProductUsageAnalyticsReporter::kLegacySuite};
  for (const auto& [name, bytes] : test::nulPlists()) {
    SCOPED_TRACE(name);
    fs::remove_all(test::currentHome() / "Library");
    fs::create_directories(preferences);
    for (const auto& domain : domains) std::ofstream(preferences / (domain + ".plist"), std::ios::binary) << bytes;

    test::TestParent parent;
    ASSERT_TRUE(parent.waitFor([](const json& o) { return o.value("type", "") == "helperReady"; }))
        << parent.standardError();
    parent.closePipe();
    EXPECT_EQ(parent.wait(), std::optional<int>(0)) << parent.standardError();
    // Nothing the user had is lost: each file is where it was or kept aside.
    for (const auto& domain : domains) {
      const fs::path file = preferences / (domain + ".plist");
      const fs::path aside = preferences / (domain + ".plist.corrupt");
      EXPECT_TRUE(readAll(file) == bytes || readAll(aside) == bytes) << domain;
    }
  }
}

}  // namespace
}  // namespace rz
