// The paste step of an insertion, on the main thread: two focus snapshots,
// the copy of the user's clipboard, staging the transcript and posting
// Command-V (`TextInserter::insert`). The host here never acts on the paste,
// so the figure is the helper's own work, not the simulated application's.
//
// BM_PasteStepSmallClipboard: the clipboard holds one short plain text.
// BM_PasteStepLargeClipboard: the clipboard holds one 20 MB item (an image
// a user copied), which the step copies whole before staging.
//
// Between iterations (not timed) the clipboard is given back and the main
// loop runs the watcher tasks the step started.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_home.h"
#include "foundation/Diagnostics.h"
#include "insertion/PasteboardTransaction.h"
#include "insertion/SubmissionAXWork.h"
#include "insertion/TextInserter.h"
#include "platform/desktop.h"
#include "platform/main_loop.h"

namespace {

using namespace rz;
namespace ax = platform::ax;

constexpr int32_t kChat = 700;

struct Desk {
  platform::SimulatedDesktop desktop;
  ax::Element field;
  std::shared_ptr<GeneralPasteboardAccess> pasteboard = std::make_shared<GeneralPasteboardAccess>(desktop.pasteboard());
  InsertionDesktop facilities{{desktop.accessibility(), desktop.workspace(), desktop.screens(), desktop.windows(), rz::platform::Runtime::clock(), rz::platform::MainLoop::shared()},
                              desktop.events(),
                              platform::systemScheduler(),
                              platform::MainLoop::shared(),
                              pasteboard,
                              nullptr};

  Desk() {
    platform::MainLoop::shared().bindToCurrentThread();
    desktop.accessibility().setTrusted(true);
    desktop.addApplication({.pid = kChat, .bundleIdentifier = "com.example.chat", .localizedName = "Chat"});
    desktop.addWindow({.number = 1, .ownerPid = kChat, .frame = {{0, 0}, {1400, 880}}});
    ax::ElementBehaviour host;
    host.ignoresPaste = true;
    field = desktop.addElement({.pid = kChat, .role = "AXTextArea", .frame = platform::Rect{{20, 40}, {900, 700}},
                                .windowNumber = 1, .selectedTextRange = ax::TextRange{3, 0}, .value = "Hi ",
                                .settable = {"AXValue"}, .behaviour = host});
    desktop.setFocusedElement(field);
  }
};

Desk& desk() {
  static Desk instance;
  return instance;
}

void pasteStep(benchmark::State& state, const std::vector<platform::PasteboardItem>& clipboard) {
  auto& d = desk();
  d.desktop.pasteboard().setItems(clipboard);
  for (auto _ : state) {
    auto dispatch = TextInserter::insert(d.facilities, "Thanks, I'll send the draft tonight.", d.field, "bench", false,
                                         std::nullopt);
    state.PauseTiming();
    if (!dispatch.pasteboardTransaction) state.SkipWithError("nothing was pasted");
    if (dispatch.pasteboardTransaction &&
        dispatch.pasteboardTransaction->restoreIfOwned() != PasteboardRestoration::restored) {
      state.SkipWithError("clipboard not restored");
    }
    platform::MainLoop::shared().runUntil([] { return SubmissionAXWork::inFlight() == 0; });
    platform::MainLoop::shared().runUntilIdle();
    state.ResumeTiming();
  }
}

void BM_PasteStepSmallClipboard(benchmark::State& state) {
  pasteStep(state, {platform::PasteboardItem{platform::kPlainTextType, "a short note"}});
}
BENCHMARK(BM_PasteStepSmallClipboard)->Unit(benchmark::kMicrosecond);

void BM_PasteStepLargeClipboard(benchmark::State& state) {
  pasteStep(state, {platform::PasteboardItem{"public.png", std::string(20u << 20, '\x89')}});
}
BENCHMARK(BM_PasteStepLargeClipboard)->Unit(benchmark::kMillisecond);

// The formatter that runs before each paste has its own program,
// bench_insertion_formatting.

}  // namespace

int main(int argc, char** argv) { return runBenchmarksInTemporaryHome("paste", argc, argv); }
