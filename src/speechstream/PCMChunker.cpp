/*
 * Gathers the chunks cut by the callback form of append into a list, and hands out the short
 * remainder at the end.
 */
#include "speechstream/PCMChunker.h"

namespace rz {

std::vector<std::vector<uint8_t>> PCMChunker::append(std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> chunks;
  // Guards the division: with a zero size, append yields no chunks.
  if (chunkSize > 0) chunks.reserve((buffered.size() + bytes.size()) / chunkSize);
  append(bytes, [&](std::vector<uint8_t> chunk) { chunks.push_back(std::move(chunk)); });
  return chunks;
}

std::optional<std::vector<uint8_t>> PCMChunker::finish() {
  if (buffered.empty()) return std::nullopt;
  std::vector<uint8_t> rest = std::move(buffered);
  buffered.clear();
  return rest;
}

}  // namespace rz
