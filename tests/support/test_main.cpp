// Every test gets a fresh temporary HOME and TMPDIR, removed afterwards.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_home.h"

namespace {

class FreshHomeListener : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { home_ = std::make_unique<rz::test::TempHome>(); }
  void OnTestEnd(const testing::TestInfo&) override { home_.reset(); }

 private:
  std::unique_ptr<rz::test::TempHome> home_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new FreshHomeListener);
  const int result = RUN_ALL_TESTS();
  // No thread of the code under test may still run while statics go.
  rz::platform::process::endBackgroundThreads();
  return result;
}
