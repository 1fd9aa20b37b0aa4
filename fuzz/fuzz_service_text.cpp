// Service text as the completion path takes it: the filler cleaner, then the
// insertion formatter with the text around the caret. The input's first byte
// picks the terminal's verbatim road and the destination; the rest is the
// transcript, the text before the caret, the selection's edges and the text
// after it, separated by NUL bytes. A crash is a finding, and so is an input
// whose text work takes longer than 100 ms (the main thread would visibly
// freeze) every time it runs: the first run of an input may pay for cold
// caches, the process's first allocations or a busy machine, so a slow run
// is timed again and only the fastest of the runs counts.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "insertion/TranscriptInsertionFormatter.h"
#include "transcript/TranscriptCleaner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view fields[4];
  for (auto& field : fields) {
    const auto end = rest.find('\0');
    field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const rz::TranscriptInsertionBoundaryContext caret{
      std::string(fields[1]), std::string(fields[2]), std::string(fields[3]), (flags & 4) != 0,
      (flags & 8) ? rz::TranscriptInsertionBoundaryContext::Source::parameterizedRange
                  : rz::TranscriptInsertionBoundaryContext::Source::fullValue};
  const auto destination = (flags & 2) ? rz::TranscriptDestination::search : rz::TranscriptDestination::prose;

  auto timed = [&] {
    const auto start = std::chrono::steady_clock::now();
    const auto cleaned = rz::TranscriptCleaner::cleaning(fields[0], true);
    const auto plan = rz::TranscriptInsertionFormatter::prepare(cleaned.text, caret, (flags & 1) != 0, destination);
    (void)plan;
    return std::chrono::steady_clock::now() - start;
  };
  constexpr auto kFreeze = std::chrono::milliseconds(100);
  auto fastest = timed();
  for (int run = 0; run < 3 && fastest > kFreeze; ++run) fastest = std::min(fastest, timed());
  if (fastest > kFreeze) {
    std::fprintf(stderr, "service text of %zu bytes took %lld ms at its fastest of four runs\n", size,
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fastest).count()));
    std::abort();
  }
  return 0;
}
