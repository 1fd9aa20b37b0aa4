// Text around the caret and the check of a paste on a field of 100,000
// UTF-16 units (mixed Latin, accented letters and emoji, so that surrogate
// pairs and folding both come into play), caret in the middle:
//
// BM_BoundaryContextFromValue: main-thread time of reading the value
// snapshot and deriving the boundary context from the whole value.
// BM_BoundaryContextFromRangedReads: the same context through the ranged
// reads (no snapshot).
// BM_VerifyInsertionVerified / BM_VerifyInsertionHostTransformed: main-thread
// time of classifying the field's text after a paste, as pasted and as a
// re-casing host left it.

#include <benchmark/benchmark.h>

#include <string>

#include "accessibility/AccessibilitySupport.h"
#include "bench_home.h"
#include "platform/desktop.h"
#include "platform/text.h"

namespace {

using namespace rz;
namespace ax = platform::ax;

constexpr int32_t kEditor = 700;
constexpr std::size_t kUnits = 100000;

std::string largeText() {
  const std::string pieces[] = {"word ", "caf\xC3\xA9 ", "\xF0\x9F\x98\x80 ", "Line.\n"};
  std::string text;
  std::size_t units = 0;
  for (std::size_t i = 0; units < kUnits; ++i) {
    const auto& piece = pieces[i % 4];
    text += piece;
    units += platform::utf16(piece).size();
  }
  return text;
}

struct Field {
  platform::SimulatedDesktop desktop;
  ax::Element element;
  std::string text = largeText();
  int64_t middle = 0;

  Field() {
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = kEditor, .bundleIdentifier = "com.example.editor", .localizedName = "Editor"});
    desktop.addWindow({.number = 1, .ownerPid = kEditor, .frame = {{0, 0}, {1400, 880}}});
    middle = static_cast<int64_t>(platform::utf16(text).size() / 2);
    element = desktop.addElement({.pid = kEditor, .role = "AXTextArea", .frame = platform::Rect{{20, 40}, {900, 700}},
                                  .windowNumber = 1, .selectedTextRange = ax::TextRange{middle, 0}, .value = text,
                                  .settable = {"AXValue"}});
    desktop.setFocusedElement(element);
  }
};

Field& field() {
  static Field instance;
  return instance;
}

void BM_BoundaryContextFromValue(benchmark::State& state) {
  auto& f = field();
  for (auto _ : state) {
    auto snapshot = AccessibilitySupport::textValueSnapshot(f.desktop.accessibility(), f.element);
    auto context = AccessibilitySupport::insertionBoundaryContext(f.desktop.accessibility(), f.element, snapshot);
    if (context.source != TranscriptInsertionBoundaryContext::Source::fullValue) state.SkipWithError("no context");
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_BoundaryContextFromValue)->Unit(benchmark::kMicrosecond);

void BM_BoundaryContextFromRangedReads(benchmark::State& state) {
  auto& f = field();
  for (auto _ : state) {
    auto context = AccessibilitySupport::insertionBoundaryContext(f.desktop.accessibility(), f.element, std::nullopt);
    if (context.source != TranscriptInsertionBoundaryContext::Source::parameterizedRange) {
      state.SkipWithError("no context");
    }
    benchmark::DoNotOptimize(context);
  }
}
BENCHMARK(BM_BoundaryContextFromRangedReads)->Unit(benchmark::kMicrosecond);

void verify(benchmark::State& state, const std::string& inserted, const std::string& landed,
            AccessibilitySupport::InsertionVerification expected) {
  auto& f = field();
  const AccessibilitySupport::TextValueSnapshot before{f.text, {f.middle, 0}};
  const std::u16string units = platform::utf16(f.text);
  const std::string after = platform::utf8(std::u16string_view(units).substr(0, static_cast<std::size_t>(f.middle))) +
                            landed + platform::utf8(std::u16string_view(units).substr(static_cast<std::size_t>(f.middle)));
  for (auto _ : state) {
    auto outcome = AccessibilitySupport::verifyInsertion(before, inserted, after);
    if (outcome != expected) state.SkipWithError("unexpected verification");
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_VerifyInsertionVerified(benchmark::State& state) {
  verify(state, "Hello there, team. ", "Hello there, team. ", AccessibilitySupport::InsertionVerification::verified);
}
BENCHMARK(BM_VerifyInsertionVerified)->Unit(benchmark::kMicrosecond);

void BM_VerifyInsertionHostTransformed(benchmark::State& state) {
  verify(state, "Hello there, team. ", "HELLO THERE TEAM ", AccessibilitySupport::InsertionVerification::hostTransformed);
}
BENCHMARK(BM_VerifyInsertionHostTransformed)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("insertion-verification", argc, argv); }
