/*
 * Maps a build channel to the folder that holds its account files, and tells which channels sign
 * in on their own.
 */
#include "services/BetaAccountStoragePolicy.h"

namespace rz {

bool BetaAccountStoragePolicy::usesIndependentDevelopmentSignIn(const std::string& buildChannel) {
  return buildChannel == "development" || buildChannel == "electron-qa" ||
         buildChannel == "electron-ci" || buildChannel == "task-test";
}

std::string BetaAccountStoragePolicy::directoryName(const std::string& buildChannel) {
  if (buildChannel == "production") return "Rirerezudu";
  if (buildChannel == "release-test") return "Rirerezudu Release Test";
  if (buildChannel == "electron-qa") return "Rirerezudu Electron QA";
  if (buildChannel == "electron-ci") return "Rirerezudu CI";
  if (buildChannel == "update-canary-qa") return "Rirerezudu Update Canary";
  // Any channel not matched above lands here, so "development", "task-test" and a misspelt or
  // empty name share one folder and never reach the production one.
  return "Rirerezudu Development";
}

std::filesystem::path BetaAccountStoragePolicy::directoryURL(
    const std::filesystem::path& applicationSupportDirectory, const std::string& buildChannel) {
  return applicationSupportDirectory / directoryName(buildChannel);
}

}  // namespace rz
