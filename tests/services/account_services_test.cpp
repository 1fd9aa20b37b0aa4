// The update supervisor's refusal of bad requests.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/captured_diagnostics.h"
#include "platform/bundle.h"
#include "platform/main_loop.h"
#include "platform/settings_store.h"
#include "services/BetaAccountSessionStore.h"
#include "services/BetaServiceClient.h"
#include "services/BetaServiceConfiguration.h"
#include "services/BetaServiceError.h"
#include "services/GoogleSignInCoordinator.h"
#include "services/UpdateRestartSupervisor.h"
#include "support/bundle_fixture.h"
#include "support/temp_home.h"

namespace rz {
namespace {

// The exit status a supervisor run ends with at once (1) or after its run (0).
std::optional<int> status(const std::vector<std::string>& arguments) {
  // An empty result means an ordinary launch. A run without a request is a refused one, which is
  // what status 1 stands for. The run is examined here and not started.
  auto run = UpdateRestartSupervisor::invocation(arguments);
  if (!run) return std::nullopt;
  return run->request ? 0 : 1;
}

// Most cases change one field of a valid request, so that field alone can be the cause of a
// refusal.
TEST(UpdateRestartSupervisor, RefusesEveryBadRequestWithStatusOne) {
  test::TempDir dir;
  const std::string valid =
      R"({"id":"6F1C2B0E-7A55-4D5B-9A1C-2A8E2E3C4D5F","parentPID":4242,"targetVersion":"1.2.3",)"
      R"("bundlePath":"/Applications/Rirerezudu.app","installerLog":"/tmp/i.log","logOffset":0,)"
      R"("readyPath":"/tmp/ready","receiptPath":"/tmp/receipt.jsonl"})";
  // The value is JSON text: "2" becomes a number, "\"4242\"" a string. A key that the request
  // lacks is added, as with automaticLaunch.
  auto withField = [&](const std::string& key, const std::string& value) {
    auto json = nlohmann::json::parse(valid);
    json[key] = nlohmann::json::parse(value);
    return json.dump();
  };
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // none: no file at all
    int status;
  };
  // Several cases come in pairs around a limit: parent pid 1 and 2, a version of 64 and 65
  // characters. 4294967296 is 2^32, the first value too big for 32 bits. The 36 letters have the
  // length of a UUID but not its hyphens.
  const Case cases[] = {
      {"valid", valid, 0},
      {"missing file", std::nullopt, 1},
      {"not json", std::string("{\"id\":"), 1},
      {"not an object", std::string("[1,2]"), 1},
      {"parent pid 1", withField("parentPID", "1"), 1},
      {"parent pid 2", withField("parentPID", "2"), 0},
      {"parent pid as text", withField("parentPID", "\"4242\""), 1},
      {"parent pid beyond 32 bits", withField("parentPID", "4294967296"), 1},
      {"bundle not an app", withField("bundlePath", "\"/Applications/Rirerezudu\""), 1},
      {"id in lower case", withField("id", "\"6f1c2b0e-7a55-4d5b-9a1c-2a8e2e3c4d5f\""), 0},
      {"id not a UUID", withField("id", "\"" + std::string(36, 'a') + "\""), 1},
      {"version of 64", withField("targetVersion", "\"" + std::string(64, '1') + "\""), 0},
      {"version of 65", withField("targetVersion", "\"" + std::string(65, '1') + "\""), 1},
      {"negative offset", withField("logOffset", "-1"), 1},
      {"automatic launch as text", withField("automaticLaunch", "\"yes\""), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One file per case, so the missing file cannot be found as a leftover.
    const auto file = dir.path() / (std::string(c.name) + ".json");
    if (c.contents) std::ofstream(file) << *c.contents;
    EXPECT_EQ(status({"helper", "--update-supervisor", file.string()}), c.status);
  }
  // A file far larger than any request is not read.
  const auto huge = dir.path() / "huge.json";
  // One byte over the limit is enough for a refusal.
  std::ofstream(huge) << std::string(UpdateRestartSupervisor::kMaxRequestBytes + 1, ' ');
  EXPECT_EQ(status({"helper", "--update-supervisor", huge.string()}), 1);
  // A folder where the request belongs.
  EXPECT_EQ(status({"helper", "--update-supervisor", dir.path().string()}), 1);
}

TEST(UpdateRestartSupervisor, OtherArgumentsAreAnOrdinaryLaunch) {
  // The switch counts only with exactly one path after it. With none or two the result is empty,
  // which differs from a run that is refused with status 1.
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"helper"},
           {"helper", "--update-supervisor"},
           {"helper", "--update-supervisor", "a", "b"},
           {"helper", "--electron-helper", "x"},
       }) {
    EXPECT_FALSE(UpdateRestartSupervisor::invocation(arguments));
  }
}

}  // namespace
}  // namespace rz
