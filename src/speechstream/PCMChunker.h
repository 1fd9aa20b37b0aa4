#pragma once
// Cuts a byte stream of PCM into chunks of one fixed size, keeping the rest
// for the next append.
//
// Thread safety: a plain value; its owner serialises use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace rz {

class PCMChunker {
 public:
  explicit PCMChunker(std::size_t chunkSize) : chunkSize(chunkSize) {}

  // Every complete chunk cut from the front of buffered + bytes, in order;
  // the rest stays buffered.
  std::vector<std::vector<uint8_t>> append(std::span<const uint8_t> bytes);
  // The same chunks handed to `each` one by one as they are cut, with no list
  // made to hold them.
  template <typename Each>
  void append(std::span<const uint8_t> bytes, Each&& each);
  // The buffered remainder, or none when it is empty; empties the buffer.
  std::optional<std::vector<uint8_t>> finish();

  std::size_t bufferedByteCount() const { return buffered.size(); }

  std::size_t chunkSize;
  std::vector<uint8_t> buffered;
};

template <typename Each>
void PCMChunker::append(std::span<const uint8_t> bytes, Each&& each) {
  if (chunkSize == 0) return;
  // The buffer is the chunk being filled and is handed on whole once full,
  // so each byte is copied once. Joining the held bytes with the new ones
  // in a fresh chunk copied most of the audio twice: a microphone tap
  // converted to the wire is shorter than a chunk, so most bytes wait here.
  std::size_t used = 0;  // bytes of `bytes` already taken
  while (used < bytes.size()) {
    if (buffered.capacity() < chunkSize) buffered.reserve(chunkSize);
    const std::size_t take = std::min(chunkSize - buffered.size(), bytes.size() - used);
    buffered.insert(buffered.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                    bytes.begin() + static_cast<std::ptrdiff_t>(used + take));
    used += take;
    if (buffered.size() == chunkSize) each(std::exchange(buffered, {}));
  }
}

}  // namespace rz
