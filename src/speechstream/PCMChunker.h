#pragma once
// Cuts a byte stream of PCM into chunks of one fixed size, keeping the rest
// for the next append.
//
// Thread safety: a plain value; its owner serialises use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rz {

class PCMChunker {
 public:
  explicit PCMChunker(std::size_t chunkSize) : chunkSize(chunkSize) {}

  // Every complete chunk cut from the front of buffered + bytes, in order;
  // the rest stays buffered.
  std::vector<std::vector<uint8_t>> append(std::span<const uint8_t> bytes);
  // The buffered remainder, or none when it is empty; empties the buffer.
  std::optional<std::vector<uint8_t>> finish();

  std::size_t bufferedByteCount() const { return buffered.size(); }

  std::size_t chunkSize;
  std::vector<uint8_t> buffered;
};

}  // namespace rz
