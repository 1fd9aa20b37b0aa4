#include "speechstream/PCMChunker.h"

namespace rz {

std::vector<std::vector<uint8_t>> PCMChunker::append(std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> chunks;
  if (chunkSize == 0) return chunks;
  const std::size_t total = buffered.size() + bytes.size();
  if (total < chunkSize) {
    buffered.insert(buffered.end(), bytes.begin(), bytes.end());
    return chunks;
  }
  chunks.reserve(total / chunkSize);
  // Cut from the buffered bytes followed by the new ones without joining
  // them first.
  std::size_t used = 0;  // bytes of `bytes` already cut
  while (buffered.size() + (bytes.size() - used) >= chunkSize) {
    std::vector<uint8_t> chunk;
    chunk.reserve(chunkSize);
    chunk.insert(chunk.end(), buffered.begin(), buffered.end());
    const std::size_t take = chunkSize - buffered.size();
    chunk.insert(chunk.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used),
                 bytes.begin() + static_cast<std::ptrdiff_t>(used + take));
    used += take;
    buffered.clear();
    chunks.push_back(std::move(chunk));
  }
  buffered.insert(buffered.end(), bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
  return chunks;
}

std::optional<std::vector<uint8_t>> PCMChunker::finish() {
  if (buffered.empty()) return std::nullopt;
  std::vector<uint8_t> rest = std::move(buffered);
  buffered.clear();
  return rest;
}

}  // namespace rz
