/*
 * Checks what a build's channel string decides: whether the hover resolver may be on, which folder
 * holds account data and whether development sign-in is independent. The string comes from an Info
 * dictionary, passed in directly or read from the main bundle, and is handed on without trimming
 * or case folding. A different case is therefore a different channel: "Production" gets neither
 * the resolver nor the folder of "production". The tests are tables of plain calls, except the one
 * that replaces the main bundle for the whole process and has to put it back.
 */
#include <gtest/gtest.h>

#include "foundation/BuildPolicy.h"
#include "platform/bundle.h"
#include "services/BetaAccountStoragePolicy.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"

namespace rz {
namespace {

using platform::PlistDictionary;
using platform::PlistValue;

TEST(AppBuildPolicyTest, ChannelIsTheInfoStringVerbatimElseProduction) {
  struct Row {
    const char* name;
    PlistDictionary info;
    std::string expected;
  };
  // Only a value that is not a string gives the default. An empty string is still a string and
  // comes back empty, not as "production".
  const Row rows[] = {
      {"missing", {}, "production"},
      {"number", {{"RirerezuduBuildChannel", PlistValue(int64_t{3})}}, "production"},
      {"boolean", {{"RirerezuduBuildChannel", PlistValue(true)}}, "production"},
      {"development", {{"RirerezuduBuildChannel", PlistValue("development")}}, "development"},
      {"other case", {{"RirerezuduBuildChannel", PlistValue("Production")}}, "Production"},
      {"untrimmed", {{"RirerezuduBuildChannel", PlistValue(" qa ")}}, " qa "},
      {"empty", {{"RirerezuduBuildChannel", PlistValue("")}}, ""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AppBuildPolicy::channel(row.info), row.expected) << row.name;
  }
}

TEST(AppBuildPolicyTest, ChannelReadsTheMainBundleOnEveryCall) {
  test::TempDir dir;
  auto first = test::makeBundle(dir.path(), "First.app",
                                {{"RirerezuduBuildChannel", PlistValue("release-test")}});
  auto second = test::makeBundle(dir.path(), "Second.app", {});
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(first.bundlePath));
  EXPECT_EQ(AppBuildPolicy::channel(), "release-test");
  // A channel remembered from the first call would still read "release-test" after this switch.
  platform::Bundle::overrideMainForTesting(platform::Bundle::at(second.bundlePath));
  EXPECT_EQ(AppBuildPolicy::channel(), "production");
  // Ends the override, so that later tests in the process do not read this test's bundle. The
  // checks above are non-fatal, so this runs even when one fails.
  platform::Bundle::overrideMainForTesting(std::nullopt);
}

TEST(AppBuildPolicyTest, GenericHoverResolverNeedsAnAllowedChannelAndABooleanTrue) {
  const PlistDictionary on{{"RirerezuduGenericHoverResolver", PlistValue(true)}};
  const PlistDictionary off{{"RirerezuduGenericHoverResolver", PlistValue(false)}};
  const PlistDictionary text{{"RirerezuduGenericHoverResolver", PlistValue("true")}};
  const PlistDictionary number{{"RirerezuduGenericHoverResolver", PlistValue(int64_t{1})}};
  struct Row {
    const PlistDictionary* info;
    const char* channel;
    bool expected;
  };
  const PlistDictionary empty;
  // Either condition alone is not enough: a Boolean true fails on "task-test", and the text "true"
  // or the number 1 fails on an allowed channel.
  const Row rows[] = {
      {&on, "production", true},        {&on, "development", true},
      {&on, "release-test", true},      {&on, "update-canary-qa", false},
      {&on, "task-test", false},        {&on, "Production", false},
      {&off, "production", false},      {&text, "production", false},
      {&number, "development", false},  {&empty, "development", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(AppBuildPolicy::genericHoverResolverEnabled(*row.info, row.channel), row.expected)
        << row.channel;
  }
}

TEST(BetaAccountStoragePolicyTest, FolderNamesAndDevelopmentSignInByChannel) {
  struct Row {
    const char* channel;
    const char* folder;
    bool independent;
  };
  // The folder does not tell the sign-in: "task-test" and the unlisted "qa" share the development
  // folder, but only "task-test" signs in independently.
  const Row rows[] = {
      {"production", "Rirerezudu", false},
      {"release-test", "Rirerezudu Release Test", false},
      {"electron-qa", "Rirerezudu Electron QA", true},
      {"electron-ci", "Rirerezudu CI", true},
      {"update-canary-qa", "Rirerezudu Update Canary", false},
      {"development", "Rirerezudu Development", true},
      {"task-test", "Rirerezudu Development", true},
      {"Production", "Rirerezudu Development", false},
      {"qa", "Rirerezudu Development", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(BetaAccountStoragePolicy::directoryName(row.channel), row.folder) << row.channel;
    EXPECT_EQ(BetaAccountStoragePolicy::usesIndependentDevelopmentSignIn(row.channel),
              row.independent)
        << row.channel;
  }
  EXPECT_EQ(BetaAccountStoragePolicy::directoryURL("/h/Library/Application Support", "electron-ci"),
            std::filesystem::path("/h/Library/Application Support/Rirerezudu CI"));
}

}  // namespace
}  // namespace rz
