/*
 * Encodes the time stamp in front of a journal payload and names the journal folder of a channel.
 */
#include <bit>

#include "platform/clock.h"
#include "recovery/RecoveryStorage.h"

namespace rz {

std::vector<uint8_t> DurableDictationJournal::timedPayload(std::span<const uint8_t> payload,
                                                          std::chrono::system_clock::time_point at) {
  const double seconds =
      std::chrono::duration<double>(at.time_since_epoch()).count() - double(platform::kReferenceDateOffsetSeconds);
  const auto bits = std::bit_cast<uint64_t>(seconds);
  std::vector<uint8_t> out;
  out.reserve(8 + payload.size());
  // Most significant byte first, whatever the machine's byte order; the reader takes the first
  // eight bytes back the same way and the rest is the payload.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(uint8_t(bits >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::filesystem::path> DurableDictationJournal::folder(const std::filesystem::path& dataRoot,
                                                                   const std::string& channel) {
  // A slash would turn the channel into further path levels, and a NUL would cut the path short.
  if (channel.find('/') != std::string::npos || channel.find('\0') != std::string::npos || channel == "." ||
      channel == "..")
    return std::nullopt;
  return dataRoot / ("Recovery-" + channel);
}

}  // namespace rz
