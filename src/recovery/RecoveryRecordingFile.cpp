/*
 * Encodes and decodes the recovery recording's bytes: a magic header, numbered sealed frames and a
 * sealed footer. Writing builds each record in memory and leaves file output to the caller;
 * reading walks the file once, keeping its own count of frames and bytes to check order, totals
 * and associated data. Both sides must build the same associated data, so frameAAD and footerAAD
 * serve sealing and opening alike. Failures of the crypto calls become the recording's own error
 * kinds.
 */
#include "recovery/RecoveryRecordingFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/cancellation.h"

namespace rz {

namespace {

using Kind = EncryptedRecoveryRecordingError::Kind;

// Lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00.
void putLE(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t getLE(std::string_view in, std::size_t offset, int bytes) {
  uint64_t value = 0;
  // The cast to uint8_t comes first because a signed char holding 0xFF would otherwise widen with
  // its sign and set every higher bit.
  for (int i = 0; i < bytes; ++i) value |= uint64_t(static_cast<uint8_t>(in[offset + i])) << (8 * i);
  return value;
}

[[noreturn]] void fail(Kind kind) { throw EncryptedRecoveryRecordingError(kind); }

// What sealing adds to a plaintext: the nonce and the tag.
constexpr uint32_t kAESGCMOverhead = platform::kAESGCMNonceBytes + platform::kAESGCMTagBytes;

std::string_view asText(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A read-only descriptor, closed on every way out.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    // Throwing from the constructor means the destructor does not run, so it closes only a
    // descriptor that was opened.
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  }
  ~Reader() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Up to `count` bytes; fewer only at the end of the file.
  std::string read(std::size_t count) {
    std::string out(count, '\0');
    std::size_t got = 0;
    while (got < count) {
      const ssize_t n = ::read(fd_, out.data() + got, count - got);
      if (n < 0) {
        // A signal interrupted the call before any data came, so the loop asks again.
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::generic_category(), "cannot read the recovery recording");
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  std::string readExactly(std::size_t count) {
    std::string out = read(count);
    if (out.size() != count) fail(Kind::truncated);
    return out;
  }

 private:
  int fd_;
};

std::string seal(const platform::AESKey256& key, std::string_view plaintext, const std::string& aad) {
  try {
    return platform::aesGCMSeal(key, plaintext, aad);
  } catch (const std::exception&) {
    fail(Kind::unavailable);
  }
}

}  // namespace

EncryptedRecoveryRecordingError::EncryptedRecoveryRecordingError(Kind kind)
    : std::runtime_error(userText(kind)), kind_(kind) {}

const char* EncryptedRecoveryRecordingError::name(Kind kind) {
  switch (kind) {
    case Kind::couldNotCreateDirectory: return "couldNotCreateDirectory";
    case Kind::couldNotCreateFile: return "couldNotCreateFile";
    case Kind::unavailable: return "unavailable";
    case Kind::sizeLimitExceeded: return "sizeLimitExceeded";
    case Kind::malformedHeader: return "malformedHeader";
    case Kind::malformedFrame: return "malformedFrame";
    case Kind::truncated: return "truncated";
    case Kind::authenticationFailed: return "authenticationFailed";
    case Kind::incomplete: return "incomplete";
    case Kind::metadataMismatch: return "metadataMismatch";
    case Kind::trailingData: return "trailingData";
  }
  return "unknown";
}

const char* EncryptedRecoveryRecordingError::userText(Kind kind) {
  switch (kind) {
    case Kind::couldNotCreateDirectory: return "The private recovery directory could not be created.";
    case Kind::couldNotCreateFile: return "The encrypted recovery recording could not be created.";
    case Kind::unavailable: return "The encrypted recovery recording became unavailable.";
    case Kind::sizeLimitExceeded: return "The encrypted recovery recording reached its safety limit.";
    // The remaining kinds all mean the file failed its checks, so they share one text; kind()
    // still tells them apart.
    default: return "The encrypted recovery recording could not be verified.";
  }
}

namespace EncryptedRecoveryRecordingCodec {

// Header, kind byte, sequence and length: 8 + 1 + 8 + 4 = 21 bytes. A frame opened at another
// position or with another length therefore fails authentication.
std::string frameAAD(uint64_t sequence, uint32_t plaintextLength) {
  std::string aad(header);
  aad.push_back('\x01');
  putLE(aad, sequence, 8);
  putLE(aad, plaintextLength, 4);
  return aad;
}

// The kind byte differs from a frame's, so neither sort of box opens as the other.
std::string footerAAD(uint64_t chunkCount, uint64_t plaintextByteCount) {
  std::string aad(header);
  aad.push_back('\x02');
  putLE(aad, chunkCount, 8);
  putLE(aad, plaintextByteCount, 8);
  return aad;
}

void appendFrame(platform::AESGCMSealer& sealer, std::string& out, uint64_t sequence,
                 std::span<const uint8_t> plaintext) {
  if (plaintext.empty() || plaintext.size() > kMaximumChunkBytes) fail(Kind::unavailable);
  const auto length = static_cast<uint32_t>(plaintext.size());
  const std::size_t start = out.size();
  out.push_back('\x01');
  putLE(out, sequence, 8);
  putLE(out, length, 4);
  putLE(out, kAESGCMOverhead + length, 4);
  try {
    sealer.sealAppending(out, asText(plaintext), frameAAD(sequence, length));
  } catch (const std::exception&) {
    // The 17 bytes ahead of the box are already in the buffer when sealing fails, so it is cut
    // back to where this frame began and earlier frames stay intact.
    out.resize(start);
    fail(Kind::unavailable);
  }
}

std::string frame(const platform::AESKey256& key, uint64_t sequence, std::span<const uint8_t> plaintext) {
  std::string out;
  // Tag 1, sequence 8 and two lengths of 4 make 17 bytes; a 640-byte chunk gives 17 + 28 + 640 =
  // 685.
  out.reserve(17 + kAESGCMOverhead + plaintext.size());
  try {
    platform::AESGCMSealer sealer(key, 1);
    appendFrame(sealer, out, sequence, plaintext);
  } catch (const EncryptedRecoveryRecordingError&) {
    // This error is itself a std::exception, so it must be caught ahead of the general clause to
    // keep its kind.
    throw;
  } catch (const std::exception&) {
    fail(Kind::unavailable);
  }
  return out;
}

std::string footer(const platform::AESKey256& key, uint64_t chunkCount, uint64_t plaintextByteCount) {
  // The box seals an empty text: its tag only proves the two totals, which are stored in the clear
  // beside it.
  const std::string box = seal(key, {}, footerAAD(chunkCount, plaintextByteCount));
  std::string out;
  out.reserve(21 + box.size());
  out.push_back('\x02');
  putLE(out, chunkCount, 8);
  putLE(out, plaintextByteCount, 8);
  putLE(out, box.size(), 4);
  out += box;
  return out;
}

EncryptedRecoveryRecordingSummary read(const std::filesystem::path& file, const platform::AESKey256& key,
                                       const std::optional<EncryptedRecoveryRecordingSummary>& prefix,
                                       const ChunkHandler& onChunk) {
  Reader reader(file);
  const std::string magic = reader.read(header.size());
  if (magic.size() < header.size()) fail(Kind::truncated);
  if (magic != header) fail(Kind::malformedHeader);
  uint64_t frames = 0;
  uint64_t bytes = 0;
  const auto summary = [&] {
    return EncryptedRecoveryRecordingSummary{static_cast<int64_t>(frames), static_cast<int64_t>(bytes)};
  };
  for (;;) {
    // Checked before the next tag is read, so a prefix of 0 frames returns right after the header,
    // and bytes being written past the prefix are not touched.
    if (prefix && frames == static_cast<uint64_t>(prefix->chunkCount)) {
      if (bytes != static_cast<uint64_t>(prefix->plaintextByteCount)) fail(Kind::metadataMismatch);
      return summary();
    }
    const std::string tag = reader.read(1);
    // The file ended before a footer, or before the prefix was reached.
    if (tag.empty()) fail(Kind::truncated);
    if (tag[0] == '\x01') {
      const std::string head = reader.readExactly(16);
      const uint64_t sequence = getLE(head, 0, 8);
      const auto plaintextLength = static_cast<uint32_t>(getLE(head, 8, 4));
      const auto sealedLength = static_cast<uint32_t>(getLE(head, 12, 4));
      // The frame count is also the next expected number: after frames 0 and 1, only sequence 2
      // passes. The sealed length is bounded before the box is read, as reading allocates that
      // much.
      if (sequence != frames || plaintextLength == 0 || sealedLength == 0 || sealedLength > kMaximumSealedLength)
        fail(Kind::malformedFrame);
      const std::string box = reader.readExactly(sealedLength);
      std::string plaintext;
      try {
        plaintext = platform::aesGCMOpen(key, box, frameAAD(frames, plaintextLength));
      } catch (const std::exception&) {
        fail(Kind::authenticationFailed);
      }
      if (plaintext.size() != plaintextLength) fail(Kind::authenticationFailed);
      if (onChunk) {
        try {
          onChunk({reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size()});
        } catch (const platform::CancellationError&) {
          throw;
        } catch (...) {
          fail(Kind::authenticationFailed);
        }
      }
      ++frames;
      bytes += plaintextLength;
      continue;
    }
    if (tag[0] == '\x02') {
      const std::string head = reader.readExactly(20);
      const uint64_t chunkCount = getLE(head, 0, 8);
      const uint64_t plaintextBytes = getLE(head, 8, 8);
      const auto sealedLength = static_cast<uint32_t>(getLE(head, 16, 4));
      // A footer that disagrees with the frames counted so far means some were lost or added.
      if (chunkCount != frames || plaintextBytes != bytes || sealedLength == 0 || sealedLength > kMaximumSealedLength)
        fail(Kind::incomplete);
      const std::string box = reader.readExactly(sealedLength);
      std::string plaintext;
      try {
        plaintext = platform::aesGCMOpen(key, box, footerAAD(frames, bytes));
      } catch (const std::exception&) {
        fail(Kind::authenticationFailed);
      }
      if (!plaintext.empty()) fail(Kind::authenticationFailed);
      // One more byte after the footer is enough to reject the file.
      if (!reader.read(1).empty()) fail(Kind::trailingData);
      return summary();
    }
    fail(Kind::malformedFrame);
  }
}

}  // namespace EncryptedRecoveryRecordingCodec

}  // namespace rz
