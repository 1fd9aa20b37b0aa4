#include "platform/memory_release.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>

namespace rz::platform {

void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

FreedMemory& FreedMemory::process() {
  struct Allocator final : FreedMemory {
    void release() override { releaseFreedMemory(); }
  };
  static Allocator allocator;
  return allocator;
}

namespace {

bool underDebugger() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0) return line.find_first_not_of(" \t0", 10) != std::string::npos;
  }
  return false;
}

std::size_t dropPages(uintptr_t start, uintptr_t end) {
  if (end <= start) return 0;
  // Only whole pages of a read-only file mapping are dropped: the next touch
  // reads them back from the file, unchanged.
  if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) return 0;
  return end - start;
}

const ElfW(Dyn) * dynamicSection(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
      return reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
  }
  return nullptr;
}

int releaseObject(dl_phdr_info* info, size_t, void* data) {
  auto& released = *static_cast<std::size_t*>(data);
  // The program has an empty name, a library its path. Only the program's
  // pages go: a library's are shared with the other processes mapping it
  // (the C library's with nearly all), so dropping them gave back little of
  // this process's share while its hottest code (allocation, copies, system
  // calls) faulted straight back in, and dropping the forty drawing
  // libraries' cost more than the rest of the release.
  const char* name = info->dlpi_name;
  if (name != nullptr && name[0] != '\0') return 0;
  // Code the loader relocated in place reads back from the file unrelocated.
  if (codeWrittenByTheLoader(dynamicSection(*info))) return 0;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto down = [page](uintptr_t at) { return at & ~(page - 1); };
  const auto up = [page](uintptr_t at) { return (at + page - 1) & ~(page - 1); };
  // The relocated read-only data is written by the loader before it is
  // protected: its pages are the process's own and must stay. The range is
  // widened to whole pages so no page it shares is dropped.
  uintptr_t relroStart = 0;
  uintptr_t relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_GNU_RELRO) continue;
    relroStart = down(info->dlpi_addr + header.p_vaddr);
    relroEnd = up(info->dlpi_addr + header.p_vaddr + header.p_memsz);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0) continue;
    // Pages only partly in the segment, or past its file contents, are left.
    const uintptr_t start = up(info->dlpi_addr + header.p_vaddr);
    const uintptr_t end = down(info->dlpi_addr + header.p_vaddr + std::min(header.p_filesz, header.p_memsz));
    if (relroEnd <= start || end <= relroStart) {
      released += dropPages(start, end);
    } else {
      released += dropPages(start, std::min(end, relroStart));
      released += dropPages(std::max(start, relroEnd), end);
    }
  }
  return 0;
}

}  // namespace

bool codeWrittenByTheLoader(const ElfW(Dyn) * dynamic) {
  for (; dynamic != nullptr && dynamic->d_tag != DT_NULL; ++dynamic) {
    if (dynamic->d_tag == DT_TEXTREL) return true;
    if (dynamic->d_tag == DT_FLAGS && (dynamic->d_un.d_val & DF_TEXTREL) != 0) return true;
  }
  return false;
}

std::size_t releaseProgramPages() {
  if (underDebugger()) return 0;
  std::size_t released = 0;
  ::dl_iterate_phdr(releaseObject, &released);
  return released;
}

std::shared_ptr<QuietMemoryRelease> QuietMemoryRelease::make(TaskRunner& runner, Duration quiet,
                                                             std::function<bool()> stillBusy,
                                                             std::function<void()> release) {
  return make(Runtime::scheduler(), runner, quiet, std::move(stillBusy), std::move(release));
}

std::shared_ptr<QuietMemoryRelease> QuietMemoryRelease::make(Scheduler& scheduler, TaskRunner& runner,
                                                             Duration quiet, std::function<bool()> stillBusy,
                                                             std::function<void()> release) {
  return std::shared_ptr<QuietMemoryRelease>(
      new QuietMemoryRelease(scheduler, runner, quiet, std::move(stillBusy), std::move(release)));
}

QuietMemoryRelease::QuietMemoryRelease(Scheduler& scheduler, TaskRunner& runner, Duration quiet,
                                       std::function<bool()> stillBusy, std::function<void()> release)
    : scheduler_(scheduler),
      runner_(runner), quiet_(quiet), stillBusy_(std::move(stillBusy)), release_(std::move(release)) {}

QuietMemoryRelease::~QuietMemoryRelease() {
  std::lock_guard lock(timerMutex_);
  timer_.cancel();
}

void QuietMemoryRelease::noteQuiet() {
  if (armed_.exchange(true)) return;
  arm(activity_.load(std::memory_order_relaxed));
}

void QuietMemoryRelease::arm(uint64_t seenActivity) {
  std::weak_ptr<QuietMemoryRelease> weak = weak_from_this();
  std::lock_guard lock(timerMutex_);
  timer_ = scheduler_.schedule(quiet_, runner_, [weak, seenActivity] {
    if (auto self = weak.lock()) self->check(seenActivity);
  });
}

// Work seen since the check was armed, or work still in flight, looks again
// one interval later; the chain ends with a release, so an idle process has
// no timer at all.
void QuietMemoryRelease::check(uint64_t seenActivity) {
  const uint64_t now = activity_.load(std::memory_order_relaxed);
  if (now != seenActivity || (stillBusy_ && stillBusy_())) {
    arm(now);
    return;
  }
  armed_.store(false);
  if (release_) release_();
}

}  // namespace rz::platform
