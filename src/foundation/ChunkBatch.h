#pragma once
// Chunks gathered for one write, kept end to end in one buffer beside the
// end of each. A chunk accepted on the capture path (about 47 a second)
// then costs a copy into storage taken once per batch, where a buffer of
// its own cost an allocation there and a free on the writer's thread.
//
// Thread: a plain value; its owner serialises use.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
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

  // Forgets the chunks and keeps the storage.
  void clear() {
    bytes_.clear();
    ends_.clear();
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

// The batch being filled and one written batch kept for the next: a fresh
// batch faults its pages in one by one as the first chunks are copied into
// it, and a batch freed on the writer's thread does not come back to the
// capture's. So two batches take turns, and their pages stay mapped.
//
// Thread: a plain value; its owner serialises use.
class ChunkBatchSpool {
 public:
  // Every batch after the first one handed on gets room for `byteCapacity`
  // bytes in `chunkCapacity` chunks; the first goes alone, at once.
  ChunkBatchSpool(std::size_t byteCapacity, std::size_t chunkCapacity)
      : byteCapacity_(byteCapacity), chunkCapacity_(chunkCapacity) {}

  void append(std::span<const uint8_t> chunk) { filling_.append(chunk); }
  const ChunkBatch& filling() const { return filling_; }

  // The chunks gathered so far; the spare, or new storage, fills next.
  ChunkBatch take() {
    ChunkBatch next;
    if (spare_) {
      next = std::move(*spare_);
      spare_.reset();
    } else {
      next.reserve(byteCapacity_, chunkCapacity_);
    }
    return std::exchange(filling_, std::move(next));
  }
  // A batch whose chunks were written, kept when no spare waits.
  void giveBack(ChunkBatch written) {
    if (spare_) return;
    written.clear();
    written.reserve(byteCapacity_, chunkCapacity_);
    spare_ = std::move(written);
  }
  // Drops the chunks not yet taken and every storage kept.
  void release() {
    filling_ = {};
    spare_.reset();
  }

 private:
  const std::size_t byteCapacity_;
  const std::size_t chunkCapacity_;
  ChunkBatch filling_;
  std::optional<ChunkBatch> spare_;
};

}  // namespace rz
