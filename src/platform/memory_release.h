#pragma once
// Gives freed heap memory back to the system once a burst of work is over.
// A burst's short-lived objects are freed into the allocator's pools, which
// keep their pages for the next burst: after a flood of requests that is
// megabytes of resident memory nothing uses, and how much depends on how the
// burst happened to spread over the pools. The owner reports work
// (`noteActivity`) and the end of a stretch of it (`noteQuiet`); once nothing
// was reported for the quiet interval and `stillBusy` (if given) says there
// is no work in flight, the pools' free pages go back. Continuous work never
// pays for it: a release waits for a gap.
//
// Thread: any. The check runs on the runner given, which must outlive the
// object, as must the scheduler its timer waits on (the process's own
// unless one is given).

#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/clock.h"

namespace rz::platform {

// Returns the allocator's free pages to the system (glibc: malloc_trim);
// nothing elsewhere.
void releaseFreedMemory();

// Where freed memory goes back to the system: the process's allocator, or a
// test's stand-in that counts the requests.
class FreedMemory {
 public:
  virtual ~FreedMemory() = default;
  virtual void release() = 0;
  // The process's allocator (`releaseFreedMemory`).
  static FreedMemory& process();
};

// Unmaps from this process the pages of the program's read-only segments
// (code, constant data, the text library's tables) that it has touched,
// not the shared libraries' (other processes share most of them); they stay in the system's file cache, and the next use
// maps them back from it. A launch touches several megabytes of code that
// an idle process never runs again. Writable and relocated pages are never
// touched. Does nothing under a debugger, whose breakpoints live in copies of
// code pages this would drop. Answers the bytes of address range given back.
//
// Thread: any; other threads may run meanwhile (what they touch next is
// mapped again on the spot).
std::size_t releaseProgramPages();

// Whether an object's dynamic section says the loader writes into its code
// (text relocations): such an object's code pages are the process's own
// copies, which `releaseProgramPages` must leave alone. `dynamic` is the
// section's entries up to their DT_NULL; null reads as no section.
bool codeWrittenByTheLoader(const ElfW(Dyn) * dynamic);

class QuietMemoryRelease : public std::enable_shared_from_this<QuietMemoryRelease> {
 public:
  static std::shared_ptr<QuietMemoryRelease> make(TaskRunner& runner, Duration quiet,
                                                  std::function<bool()> stillBusy = {},
                                                  std::function<void()> release = releaseFreedMemory);
  static std::shared_ptr<QuietMemoryRelease> make(Scheduler& scheduler, TaskRunner& runner, Duration quiet,
                                                  std::function<bool()> stillBusy,
                                                  std::function<void()> release);
  ~QuietMemoryRelease();
  QuietMemoryRelease(const QuietMemoryRelease&) = delete;
  QuietMemoryRelease& operator=(const QuietMemoryRelease&) = delete;

  // Cheap enough for every unit of work.
  void noteActivity() { activity_.fetch_add(1, std::memory_order_relaxed); }
  // Arms one check, unless one is armed already.
  void noteQuiet();

 private:
  QuietMemoryRelease(Scheduler& scheduler, TaskRunner& runner, Duration quiet, std::function<bool()> stillBusy,
                     std::function<void()> release);
  void arm(uint64_t seenActivity);
  void check(uint64_t seenActivity);

  Scheduler& scheduler_;
  TaskRunner& runner_;
  const Duration quiet_;
  const std::function<bool()> stillBusy_;
  const std::function<void()> release_;
  std::atomic<uint64_t> activity_{0};
  std::atomic<bool> armed_{false};
  std::mutex timerMutex_;
  TimerHandle timer_;  // guarded by timerMutex_
};

}  // namespace rz::platform
