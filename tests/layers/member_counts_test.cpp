// No class in src/ declares more than a reader takes in at once: past 60
// member functions a class does several jobs, and the next one added makes
// it harder to change any. A class over the bound splits a coherent group of
// its responsibilities into a component that owns their state.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "layers/member_counts.h"
#include "support/build_paths.h"

namespace rz::test {
namespace {

constexpr int kMostMemberFunctions = 60;

std::string describe(const ClassSize& size) {
  return size.name + " (" + size.file + ":" + std::to_string(size.line) + "): " +
         std::to_string(size.memberFunctions) + " member functions";
}

TEST(MemberCounts, NoClassInTheTreeDeclaresMoreThanSixtyMemberFunctions) {
  const auto sizes = memberCounts(sourceDirectory());
  ASSERT_GT(sizes.size(), 100u) << "the scan found too few classes to be reading the tree";
  for (const auto& size : sizes) {
    EXPECT_LE(size.memberFunctions, kMostMemberFunctions)
        << describe(size) << ": split a group of its responsibilities into a component of its own";
  }
}

// The count on a planted file: each way the tree declares a member function
// counts once, and what is not one does not count.
TEST(MemberCounts, APlantedFileIsCountedExactly) {
  const std::string text = R"(
namespace rz {
template <typename T = int> class Box;
enum class Colour { red, green };
class Widget final : public Base<int, Other> {
 public:
  Widget(int a, std::function<void(int)> f) : a_{a}, f_(std::move(f)) {}
  ~Widget() override;
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = default;
  bool operator==(const Widget&) const;
  static Widget make();
  virtual void
      split(int a,
            int b) = 0;
  template <typename U> U as() const { return U{a_}; }
  int size() const { return a_; }
  struct Host {
    virtual ~Host() = default;
    virtual void told(const std::string& what) = 0;
  };
  using Callback = std::function<void()>;
  friend class Tester;
 private:
  int a_ = compute(1);
  std::function<void(int)> f_;
  std::vector<int> kept_{1, 2};
  std::function<void()> lambda_ = [] { run(); };
  // void commented(int);
  struct { int x; } anonymous_;
};
struct Widget::Later final : Widget::Host {
  void told(const std::string& what) override { (void)what; }
};
void Widget::split(int, int) { struct Local { void hidden(); }; }
}  // namespace rz
)";
  auto sizes = memberCountsOf(text, "planted.h");
  std::map<std::string, int> counts;
  for (const auto& size : sizes) counts[size.name] = size.memberFunctions;
  EXPECT_EQ(counts, (std::map<std::string, int>{{"Widget", 8}, {"Widget::Host", 2}, {"Widget::Later", 1}}));
}

}  // namespace
}  // namespace rz::test
