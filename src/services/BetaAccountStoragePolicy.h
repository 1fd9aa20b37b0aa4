#pragma once
// Where the account keeps its files, by build channel. Channels compare
// verbatim: "Production" is just another non-production channel.
//
// Thread safety: pure functions; any thread.

#include <filesystem>
#include <string>

namespace rz {

class BetaAccountStoragePolicy {
 public:
  BetaAccountStoragePolicy() = delete;

  // Channels whose account is a development sign-in of their own.
  static bool usesIndependentDevelopmentSignIn(const std::string& buildChannel);
  // The account folder's name in Application Support.
  static std::string directoryName(const std::string& buildChannel);
  static std::filesystem::path directoryURL(const std::filesystem::path& applicationSupportDirectory,
                                            const std::string& buildChannel);
};

}  // namespace rz
