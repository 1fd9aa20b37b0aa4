// A history spool's active file as the next owner finds it after a crash, a
// full disk or a hostile edit: the store reopens it (header check, torn tail
// cut), then appends, rotates, compresses and prunes as usual. Every line is
// also decoded on its own. A file it does not understand leaves the store
// unavailable; a crash, or an error other than the store's own, is a finding.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>

#include "foundation/RotatingHistoryFiles.h"
#include "fuzz_home.h"
#include "platform/clock.h"

namespace {

namespace fs = std::filesystem;

fs::path gSpool;

template <typename Call>
void refusedOrDone(Call call) {
  try {
    call();
  } catch (const rz::HistoryGzip::Failure&) {
  } catch (const std::system_error&) {
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gSpool = fs::path(useTemporaryHome("history-spool")) / "spool";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::error_code ignored;
  fs::remove_all(gSpool, ignored);
  fs::create_directories(gSpool, ignored);
  std::ofstream(gSpool / rz::RotatingHistoryFiles::kActiveFileName, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string line(bytes.substr(start, end - start));
    start = end + 1;
    refusedOrDone([&] { (void)rz::HistoryFileHeader::decode(line); });
    refusedOrDone([&] { (void)rz::HistoryFileEntry::decode(line); });
  }

  // A small threshold, so a reopened file that is nearly full rotates.
  rz::RotatingHistoryFiles store(gSpool, "fuzz", 4096, rz::platform::Runtime::clock());
  if (!store.available()) return 0;
  rz::HistoryFileEntry entry{"1.0", "100", nlohmann::json{{"stage", "fuzz"}}};
  refusedOrDone([&] { store.append(entry); });
  refusedOrDone([&] { store.sealActive(); });
  refusedOrDone([&] {
    if (auto upload = store.nextUpload()) store.acknowledge(upload->file);
  });
  refusedOrDone([&] { (void)store.prune(); });
  return 0;
}
