// A preference file of the settings store as another process, a damaged disk
// or a hostile user left it: read (XML or binary), then written over, which
// keeps the unreadable file aside. A malformed file must read as empty and
// be kept; a crash is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_home.h"
#include "platform/settings_store.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "com.example.fuzz";
fs::path gPreferences;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gPreferences = fs::path(useTemporaryHome("preferences")) / "Library" / "Preferences";
  // Problems are expected by the thousand; their lines are no finding.
  rz::platform::UserDefaults::setProblemReporter([](const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ignored;
  fs::remove_all(gPreferences, ignored);
  fs::create_directories(gPreferences, ignored);
  std::ofstream(gPreferences / (std::string(kDomain) + ".plist"), std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  // A fresh store reads the file anew.
  rz::platform::UserDefaults defaults(kDomain);
  (void)defaults.dictionaryRepresentation();
  (void)defaults.string("name");
  (void)defaults.integer("count");
  (void)defaults.date("when");
  defaults.set("written", rz::platform::PlistValue(true));
  return 0;
}
