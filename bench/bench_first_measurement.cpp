// The first text measurement of a fresh process, as a panel's first width
// asks for it: the drawing module is loaded and its fonts are set up. Prints
// one JSON line: the CPU time of the first measurement on the calling thread
// and in the whole process (Pango's font threads included), the CPU time of
// a second measurement of another text, and the process's CPU time before
// the first. Run it as a fresh process each time; bench/first_measurement.py
// alternates two builds' drivers and takes medians.

#include <time.h>

#include <cstdio>

#include "platform/drawing_backend.h"
#include "platform/text_layout.h"

namespace {

double milliseconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace

int main() {
  using rz::platform::Font;
  using rz::platform::FontWeight;
  const double processBefore = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
  const double threadBefore = milliseconds(CLOCK_THREAD_CPUTIME_ID);
  const double first = rz::platform::measureText("Hold fn to dictate", Font::system(13, FontWeight::medium)).width;
  const double threadFirst = milliseconds(CLOCK_THREAD_CPUTIME_ID);
  const double processFirst = milliseconds(CLOCK_PROCESS_CPUTIME_ID);
  const double second = rz::platform::measureText("Release to insert", Font::system(13, FontWeight::medium)).width;
  const double threadSecond = milliseconds(CLOCK_THREAD_CPUTIME_ID);
  if (!rz::platform::drawingBackendLoaded() || first <= 0 || second <= 0) {
    std::fprintf(stderr, "the drawing module did not measure (widths %.2f and %.2f)\n", first, second);
    return 1;
  }
  std::printf("{\"firstThreadMs\": %.3f, \"firstProcessMs\": %.3f, \"secondThreadMs\": %.3f, \"beforeMs\": %.3f}\n",
              threadFirst - threadBefore, processFirst - processBefore, threadSecond - threadFirst, processBefore);
  return 0;
}
