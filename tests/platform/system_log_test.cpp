/*
 * Checks which log levels are on by default and that message text passes through unformatted. One
 * test reads messages back through a capture hook set on the class; another sends format
 * characters with no hook in place and passes by returning.
 */
#include "platform/system_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace rz::platform {
namespace {

// Field order matters: the capture lambda fills this by position.
struct Captured {
  std::string subsystem, category;
  SystemLogType type;
  std::string message;
};

TEST(SystemLog, DebugAndInfoAreOffByDefault) {
  SystemLog log("com.example.helper", "Diagnostics");
  EXPECT_FALSE(log.isEnabled(SystemLogType::debug));
  EXPECT_FALSE(log.isEnabled(SystemLogType::info));
  EXPECT_TRUE(log.isEnabled(SystemLogType::defaultType));
  EXPECT_TRUE(log.isEnabled(SystemLogType::error));
  EXPECT_TRUE(log.isEnabled(SystemLogType::fault));
}

TEST(SystemLog, CaptureReceivesMessagesVerbatim) {
  std::vector<Captured> seen;
  SystemLog::setCaptureForTesting([&](const std::string& s, const std::string& c, SystemLogType t,
                                      const std::string& m) { seen.push_back({s, c, t, m}); });
  SystemLog log("com.example.helper", "Diagnostics");
  log.log(SystemLogType::error, "rate=100% %s %n");
  log.log(SystemLogType::debug, "quiet");
  // The hook is static and holds a reference to the local vector, so it must be cleared before the
  // test ends.
  SystemLog::setCaptureForTesting({});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].subsystem, "com.example.helper");
  EXPECT_EQ(seen[0].category, "Diagnostics");
  EXPECT_EQ(seen[0].type, SystemLogType::error);
  EXPECT_EQ(seen[0].message, "rate=100% %s %n");
  // The debug message is captured although that level is off by default.
  EXPECT_EQ(seen[1].type, SystemLogType::debug);
}

TEST(SystemLog, FormatCharactersReachSyslogSafely) {
  SystemLog log("com.example.helper", "Diagnostics");
  // Would crash or write memory if the message were used as the format.
  log.log(SystemLogType::defaultType, "%s%s%s%n%n");
  log.log(SystemLogType::fault, "fault %p %x");
  SUCCEED();
}

}  // namespace
}  // namespace rz::platform
