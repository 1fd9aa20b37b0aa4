// Every test gets a fresh temporary HOME and TMPDIR, removed afterwards.
#include <gtest/gtest.h>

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
  return RUN_ALL_TESTS();
}
