#pragma once
// Chunks gathered for one write, kept end to end in one buffer beside the
// end of each. A chunk accepted on the capture path (about 47 a second)
// then costs a copy into storage taken once per batch, where a buffer of
// its own cost an allocation there and a free on the writer's thread.
//
// Thread: a plain value; its owner serialises use.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rz {

class ChunkBatch {
 public:
  // Storage for `byteCapacity` bytes in `chunkCapacity` chunks, taken now.
  void reserve(std::size_t byteCapacity, std::size_t chunkCapacity) {
    bytes_.reserve(byteCapacity);
    ends_.reserve(chunkCapacity);
  }

  void append(std::span<const uint8_t> chunk) {
    bytes_.insert(bytes_.end(), chunk.begin(), chunk.end());
    ends_.push_back(bytes_.size());
  }

  bool empty() const { return ends_.empty(); }
  std::size_t count() const { return ends_.size(); }
  std::size_t byteCount() const { return bytes_.size(); }
  // The chunk at `index`, as appended.
  std::span<const uint8_t> operator[](std::size_t index) const {
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::span<const uint8_t>(bytes_).subspan(begin, ends_[index] - begin);
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::size_t> ends_;
};

}  // namespace rz
