#include "platform/wav_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <sndfile.h>

// libsndfile's soname, from the build.
#ifndef RZ_SNDFILE_LIBRARY
#error "RZ_SNDFILE_LIBRARY names libsndfile's shared library"
#endif

namespace rz::platform {

namespace {

// libsndfile and the codecs it links (FLAC, Vorbis, Opus, MPEG audio: eight
// libraries) are loaded when a WAV file is read, not at every start, and
// unloaded once no decoding and no open reader holds them: the helper reads
// its listening cue at launch and then, in most runs, nothing, so an idle
// helper keeps none of them mapped. Whoever calls the functions holds the
// library for as long as it does.
class SndFile {
 public:
  decltype(&sf_open) open = nullptr;
  decltype(&sf_open_virtual) openVirtual = nullptr;
  decltype(&sf_close) close = nullptr;
  decltype(&sf_strerror) strerror = nullptr;
  decltype(&sf_readf_short) readShort = nullptr;
  decltype(&sf_readf_float) readFloat = nullptr;
  decltype(&sf_seek) seek = nullptr;

  // The library, loaded unless someone holds it already; throws
  // WAVFileError when it or one of its functions is missing. Any thread.
  static std::shared_ptr<const SndFile> acquire() {
    static std::mutex lock;
    static auto* const held = new std::weak_ptr<const SndFile>;  // reachable at exit
    std::lock_guard guard(lock);
    if (auto current = held->lock()) return current;
    std::shared_ptr<SndFile> loaded(new SndFile);
    loaded->handle_ = ::dlopen(RZ_SNDFILE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (loaded->handle_ == nullptr) {
      const char* why = ::dlerror();
      throw WAVFileError(std::string("WAV files cannot be decoded: ") + (why ? why : RZ_SNDFILE_LIBRARY));
    }
    loaded->find("sf_open", loaded->open);
    loaded->find("sf_open_virtual", loaded->openVirtual);
    loaded->find("sf_close", loaded->close);
    loaded->find("sf_strerror", loaded->strerror);
    loaded->find("sf_readf_short", loaded->readShort);
    loaded->find("sf_readf_float", loaded->readFloat);
    loaded->find("sf_seek", loaded->seek);
    *held = loaded;
    return loaded;
  }

  ~SndFile() {
    if (handle_) ::dlclose(handle_);
  }
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;

 private:
  SndFile() = default;

  template <typename Function>
  void find(const char* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(handle_, name));
    if (into == nullptr) {
      throw WAVFileError(std::string("WAV files cannot be decoded: ") + RZ_SNDFILE_LIBRARY + " has no " + name);
    }
  }

  void* handle_ = nullptr;
};

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The most bytes a file may hold; larger files are refused before reading.
constexpr std::uintmax_t kMaximumFileBytes = std::uintmax_t{1} << 30;

uint16_t u16(std::span<const uint8_t> b, std::size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t u32(std::span<const uint8_t> b, std::size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
bool tagIs(std::span<const uint8_t> b, std::size_t at, const char* tag) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

struct FormatChunk {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

FormatChunk parseFormat(std::span<const uint8_t> chunk) {
  if (chunk.size() < 16) throw WAVFileError("WAV format chunk is shorter than 16 bytes");
  FormatChunk f{u16(chunk, 0), u16(chunk, 2), u32(chunk, 4), u16(chunk, 12), u16(chunk, 14)};
  if (f.tag == kFormatExtensible) {
    // The sub-format GUID's first two bytes carry the real format tag.
    if (chunk.size() < 40) throw WAVFileError("WAV extensible format chunk is shorter than 40 bytes");
    f.tag = u16(chunk, 24);
  }
  return f;
}

// The bytes of one file in memory, as libsndfile's virtual I/O reads them.
struct MemoryFile {
  std::span<const uint8_t> bytes;
  sf_count_t position = 0;
};

sf_count_t memoryLength(void* user) { return static_cast<sf_count_t>(static_cast<MemoryFile*>(user)->bytes.size()); }

sf_count_t memorySeek(sf_count_t offset, int whence, void* user) {
  auto& file = *static_cast<MemoryFile*>(user);
  const auto size = static_cast<sf_count_t>(file.bytes.size());
  sf_count_t base = whence == SEEK_CUR ? file.position : whence == SEEK_END ? size : 0;
  file.position = std::clamp<sf_count_t>(base + offset, 0, size);
  return file.position;
}

sf_count_t memoryRead(void* destination, sf_count_t count, void* user) {
  auto& file = *static_cast<MemoryFile*>(user);
  const auto available = static_cast<sf_count_t>(file.bytes.size()) - file.position;
  const sf_count_t n = std::clamp<sf_count_t>(count, 0, available);
  if (n > 0) std::memcpy(destination, file.bytes.data() + file.position, static_cast<std::size_t>(n));
  file.position += n;
  return n;
}

sf_count_t memoryWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t memoryTell(void* user) { return static_cast<MemoryFile*>(user)->position; }

// Where a file's audio is and what it is, from its chunks, checked against
// the `size` bytes there are. `read` copies `length` bytes at `offset`.
struct Layout {
  AudioFormat audio;
  uint64_t dataOffset = 0;
  std::size_t frames = 0;
};

template <typename ReadAt>
Layout layoutOf(uint64_t size, ReadAt read) {
  const auto bytesAt = [&](uint64_t offset, std::size_t length) {
    std::vector<uint8_t> out(length);
    if (length > 0 && !read(offset, length, out.data())) throw WAVFileError("WAV file cannot be read");
    return out;
  };
  if (size < 12) throw WAVFileError("WAV file is truncated: no complete RIFF header");
  const auto header = bytesAt(0, 12);
  if (!tagIs(header, 0, "RIFF") || !tagIs(header, 8, "WAVE")) throw WAVFileError("not a RIFF/WAVE file");
  // The RIFF size may be short of the real end (some writers leave it); the
  // chunks themselves are checked against the bytes present.
  std::optional<FormatChunk> format;
  std::optional<std::pair<uint64_t, uint32_t>> data;  // offset and size
  uint64_t at = 12;
  while (at < size && !data) {
    if (size - at < 8) throw WAVFileError("WAV file is truncated inside a chunk header");
    const auto chunk = bytesAt(at, 8);
    const uint32_t length = u32(chunk, 4);
    const uint64_t body = at + 8;
    if (tagIs(chunk, 0, "data")) {
      if (!format) throw WAVFileError("WAV data chunk comes before the format chunk");
      if (length > size - body) {
        throw WAVFileError("WAV data chunk is shorter than declared: " + std::to_string(size - body) + " of " +
                           std::to_string(length) + " bytes");
      }
      data = {body, length};
      break;
    }
    if (length > size - body) throw WAVFileError("WAV file is truncated inside a chunk");
    if (tagIs(chunk, 0, "fmt ")) {
      if (format) throw WAVFileError("WAV file has two format chunks");
      // A format chunk is tens of bytes; a huge one is not read whole.
      format = parseFormat(bytesAt(body, std::min<uint32_t>(length, 64)));
    }
    // Chunks are padded to an even length.
    at = body + length + (length & 1);
  }
  if (!format) throw WAVFileError("WAV file has no format chunk");
  if (!data) throw WAVFileError("WAV file has no data chunk");

  AudioCommonFormat common;
  if (format->tag == kFormatPCM && format->bitsPerSample == 16) {
    common = AudioCommonFormat::int16;
  } else if (format->tag == kFormatFloat && format->bitsPerSample == 32) {
    common = AudioCommonFormat::float32;
  } else {
    throw WAVFileError("unsupported WAV sample format: tag " + std::to_string(format->tag) + ", " +
                       std::to_string(format->bitsPerSample) + " bits (16-bit PCM or 32-bit float only)");
  }
  const AudioFormat audio{double(format->sampleRate), format->channels, common, true};
  if (!audio.isValid()) {
    throw WAVFileError("WAV format is out of range: " + std::to_string(format->channels) + " channels at " +
                       std::to_string(format->sampleRate) + " Hz");
  }
  const std::size_t frameBytes = std::size_t{audio.bytesPerSample()} * audio.channelCount;
  if (format->blockAlign != frameBytes) throw WAVFileError("WAV block alignment does not match its format");
  if (data->second % frameBytes != 0) throw WAVFileError("WAV data ends inside a frame");
  return {audio, data->first, data->second / frameBytes};
}

// libsndfile must agree with the checked layout on the format and every
// frame.
void checkAgreement(const SF_INFO& info, const Layout& layout) {
  const int subtype = info.format & SF_FORMAT_SUBMASK;
  const int expected = layout.audio.commonFormat == AudioCommonFormat::int16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX) || subtype != expected ||
      info.channels != static_cast<int>(layout.audio.channelCount) ||
      info.samplerate != static_cast<int>(layout.audio.sampleRate) ||
      info.frames != static_cast<sf_count_t>(layout.frames)) {
    throw WAVFileError("WAV file cannot be decoded: its header and its audio disagree");
  }
}

sf_count_t readFrames(const SndFile& sndfile, SNDFILE* file, const AudioFormat& audio, PCMBuffer& into,
                      sf_count_t count) {
  return audio.commonFormat == AudioCommonFormat::int16 ? sndfile.readShort(file, into.int16ChannelData(0), count)
                                                        : sndfile.readFloat(file, into.floatChannelData(0), count);
}

// The samples of bytes whose layout was checked, decoded by libsndfile.
void decodeSamples(std::span<const uint8_t> bytes, const Layout& layout, PCMBuffer& into) {
  const auto library = SndFile::acquire();
  const SndFile& sndfile = *library;
  MemoryFile memory{bytes};
  SF_VIRTUAL_IO io{memoryLength, memorySeek, memoryRead, memoryWrite, memoryTell};
  SF_INFO info{};
  SNDFILE* file = sndfile.openVirtual(&io, SFM_READ, &info, &memory);
  if (!file) throw WAVFileError(std::string("WAV file cannot be decoded: ") + sndfile.strerror(nullptr));
  struct Closer {
    const SndFile& sndfile;
    SNDFILE* file;
    ~Closer() { sndfile.close(file); }
  } closer{sndfile, file};
  checkAgreement(info, layout);
  const auto count = static_cast<sf_count_t>(layout.frames);
  if (readFrames(sndfile, file, layout.audio, into, count) != count) {
    throw WAVFileError(std::string("WAV file cannot be decoded: ") + sndfile.strerror(file));
  }
}

}  // namespace

PCMBuffer decodeWAV(std::span<const uint8_t> bytes) {
  const Layout layout = layoutOf(bytes.size(), [&](uint64_t offset, std::size_t length, uint8_t* out) {
    std::memcpy(out, bytes.data() + offset, length);
    return true;
  });
  const std::size_t frames = layout.frames;
  if (frames > PCMBuffer::kMaximumFrameCapacity) throw WAVFileError("WAV file holds more audio than a buffer");

  auto buffer = PCMBuffer::make(layout.audio, static_cast<uint32_t>(std::max<std::size_t>(frames, 1)));
  if (!buffer) throw WAVFileError("no memory for the WAV file's audio");
  buffer->frameLength = static_cast<uint32_t>(frames);
  if (frames == 0) return std::move(*buffer);
  decodeSamples(bytes, layout, *buffer);
  return std::move(*buffer);
}

PCMBuffer readWAVFile(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw WAVFileError("cannot read WAV file " + path.string() + ": " + error.message());
  if (size > kMaximumFileBytes) throw WAVFileError("WAV file " + path.string() + " is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw WAVFileError("cannot open WAV file " + path.string());
  std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    throw WAVFileError("cannot read WAV file " + path.string());
  }
  return decodeWAV(bytes);
}

// ---- WAVFileReader

// The file's samples are read straight into the caller's buffers, many
// with one read: reading each tap through libsndfile cost a seek and a read
// call per tap and a second copy, and mapping the file instead made every
// first touch of a page a fault, dearer still. The samples of the two
// formats accepted lie in the file as they lie in memory (little-endian),
// and libsndfile has agreed with the checked layout; it reads only what the
// file's bytes cannot give.
static_assert(std::endian::native == std::endian::little);

struct WAVFileReader::Open {
  std::shared_ptr<const SndFile> sndfile;  // held while the file is open
  SNDFILE* file = nullptr;
  int descriptor = -1;
  uint64_t dataOffset = 0;
  ~Open() {
    if (descriptor >= 0) ::close(descriptor);
    if (file) sndfile->close(file);
  }
};

std::shared_ptr<WAVFileReader> WAVFileReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw WAVFileError("cannot open WAV file " + path.string());
  auto reader = std::shared_ptr<WAVFileReader>(new WAVFileReader);
  reader->open_ = std::make_unique<Open>();
  reader->open_->descriptor = fd;
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) throw WAVFileError("cannot read WAV file " + path.string() + ": " + error.message());
  const Layout layout = layoutOf(size, [&](uint64_t offset, std::size_t length, uint8_t* out) {
    return ::pread(fd, out, length, static_cast<off_t>(offset)) == static_cast<ssize_t>(length);
  });
  reader->format_ = layout.audio;
  reader->frameCount_ = layout.frames;
  reader->open_->dataOffset = layout.dataOffset;
  reader->open_->sndfile = SndFile::acquire();
  const SndFile& sndfile = *reader->open_->sndfile;
  SF_INFO info{};
  // libsndfile reads its own descriptor.
  reader->open_->file = sndfile.open(path.c_str(), SFM_READ, &info);
  if (!reader->open_->file) throw WAVFileError(std::string("WAV file cannot be decoded: ") + sndfile.strerror(nullptr));
  checkAgreement(info, layout);
  return reader;
}

WAVFileReader::WAVFileReader() = default;
WAVFileReader::~WAVFileReader() = default;

uint32_t WAVFileReader::read(uint64_t position, PCMBuffer& into) const {
  return static_cast<uint32_t>(read(position, std::span<PCMBuffer>(&into, 1)));
}

uint64_t WAVFileReader::decodeLocked(uint64_t position, uint8_t* out, uint64_t count) const {
  Open& open = *open_;
  if (open.sndfile->seek(open.file, static_cast<sf_count_t>(position), SEEK_SET) < 0) return 0;
  const auto frames = static_cast<sf_count_t>(count);
  const sf_count_t read = format_.commonFormat == AudioCommonFormat::int16
                              ? open.sndfile->readShort(open.file, reinterpret_cast<int16_t*>(out), frames)
                              : open.sndfile->readFloat(open.file, reinterpret_cast<float*>(out), frames);
  return read > 0 ? static_cast<uint64_t>(read) : 0;
}

uint64_t WAVFileReader::read(uint64_t position, std::span<PCMBuffer> into) const {
  if (position >= frameCount_) return 0;
  const std::size_t frameBytes = format_.bytesPerFrame();
  // The pieces of the read, one per buffer, as far as the file goes.
  std::vector<iovec> pieces;
  pieces.reserve(std::min<std::size_t>(into.size(), IOV_MAX));
  uint64_t frames = 0;
  for (PCMBuffer& buffer : into) {
    if (buffer.format != format_) return 0;
    if (frames == frameCount_ - position || pieces.size() == IOV_MAX) break;
    const uint64_t count = std::min<uint64_t>(buffer.frameCapacity(), frameCount_ - position - frames);
    pieces.push_back({buffer.bufferData(0), static_cast<std::size_t>(count * frameBytes)});
    frames += count;
  }
  std::lock_guard guard(lock_);
  const uint64_t start = open_->dataOffset + position * frameBytes;
  uint64_t done = 0;  // bytes read
  std::size_t first = 0;
  while (first < pieces.size()) {
    const ssize_t got = ::preadv(open_->descriptor, pieces.data() + first, static_cast<int>(pieces.size() - first),
                                 static_cast<off_t>(start + done));
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
    // A short read: skip what arrived, part of a buffer included.
    auto left = static_cast<std::size_t>(got);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  // What the file's bytes did not give (it shrank, or cannot be read),
  // libsndfile reads, from the first whole frame missing.
  const uint64_t whole = done / frameBytes;
  if (whole == frames) return frames;
  uint64_t bufferStart = 0;
  for (PCMBuffer& buffer : into) {
    if (bufferStart >= frames) break;
    const uint64_t bufferEnd = std::min<uint64_t>(bufferStart + buffer.frameCapacity(), frames);
    if (bufferEnd > whole) {
      const uint64_t from = std::max(bufferStart, whole);
      const uint64_t got =
          decodeLocked(position + from, buffer.bufferData(0) + (from - bufferStart) * frameBytes, bufferEnd - from);
      if (got < bufferEnd - from) return from + got;
    }
    bufferStart = bufferEnd;
  }
  return frames;
}

// ---- WAVFileTaps

WAVFileTaps::WAVFileTaps(std::shared_ptr<const WAVFileReader> file, uint32_t framesPerTap)
    : file_(std::move(file)), framesPerTap_(std::max<uint32_t>(framesPerTap, 1)) {
  constexpr std::size_t kReadBytes = std::size_t{1} << 18;
  const std::size_t tapBytes = std::size_t{framesPerTap_} * file_->format().bytesPerFrame();
  const uint64_t tapsInFile = (file_->frameCount() + framesPerTap_ - 1) / framesPerTap_;
  tapsPerRead_ = static_cast<std::size_t>(
      std::clamp<uint64_t>(std::min<uint64_t>(kReadBytes / tapBytes, tapsInFile), 1, IOV_MAX));
}

const PCMBuffer* WAVFileTaps::at(uint64_t position) {
  if (position >= file_->frameCount()) return nullptr;
  if (position >= first_ && (position - first_) % framesPerTap_ == 0) {
    const uint64_t index = (position - first_) / framesPerTap_;
    if (index < filled_) return &taps_[static_cast<std::size_t>(index)];
  }
  if (taps_.empty()) {
    taps_.reserve(tapsPerRead_);
    for (std::size_t i = 0; i < tapsPerRead_; ++i) {
      auto tap = PCMBuffer::make(file_->format(), framesPerTap_);
      if (!tap) {
        taps_.clear();
        return nullptr;
      }
      taps_.push_back(std::move(*tap));
    }
  }
  filled_ = 0;
  first_ = position;
  const uint64_t read = file_->read(position, std::span<PCMBuffer>(taps_));
  // Every tap but the last that holds audio is full.
  for (uint64_t left = read; left > 0 && filled_ < taps_.size(); ++filled_) {
    taps_[filled_].frameLength = static_cast<uint32_t>(std::min<uint64_t>(left, framesPerTap_));
    left -= taps_[filled_].frameLength;
  }
  return filled_ > 0 ? &taps_[0] : nullptr;
}

}  // namespace rz::platform
