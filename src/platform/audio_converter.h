#pragma once
// A streaming sample-rate and format converter between two PCM formats,
// behind which a real resampler (libsoxr) does the filtering. It keeps its
// filter state from one call to the next, so a recording converted buffer by
// buffer sounds as if converted in one piece.
//
// One call fills one output buffer. The converter asks the caller's input
// block for input as it needs it; the block answers with a buffer (have
// data), with nothing for now (no data now: the call returns what it has and
// the converter keeps its state for the next call), or with end of stream
// (the filter's tail is flushed and later calls produce nothing). A caller
// that never answers end of stream never has the tail flushed: the last few
// milliseconds stay in the filter. Input the output buffer had no room for is
// kept and converted first by the next call; the block is asked for more only
// once that is used up. An output with room for the input's duration at the
// output rate plus 32 frames always takes the whole buffer in one call.
//
// Channels: the output has one channel, or as many as the input. Several
// input channels to one are mixed by averaging them, so a signal present on
// all channels keeps its level. Samples are float32 in [-1, 1] or int16;
// float to int16 rounds and clips to the int16 range.
//
// No priming: output starts with the resampler's own start-up, and an
// identical rate is passed through without filtering (only channels and
// sample type change).
//
// Thread safety: a converter is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio_buffer.h"

namespace rz::platform {

enum class ConverterInputStatus { haveData, noDataNow, endOfStream };
enum class ConverterOutputStatus { haveData, inputRanDry, endOfStream, error };

class AudioConverter {
 public:
  // None when either format is invalid, the channel counts cannot be mapped
  // (the output needs 1 or the input's count) or the resampler refuses the
  // rate ratio.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& from, const AudioFormat& to);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  const AudioFormat& inputFormat() const { return from_; }
  const AudioFormat& outputFormat() const { return to_; }

  // The input block: given how many input frames the converter would like,
  // returns a buffer in the input format (status haveData) or null with
  // noDataNow or endOfStream. A callable object; not stored past the call.
  class InputBlock {
   public:
    template <typename F>
    InputBlock(F& block)  // NOLINT: implicit by design, a non-owning reference
        : object_(&block), call_([](void* object, uint32_t frames, ConverterInputStatus& status) {
            return (*static_cast<F*>(object))(frames, status);
          }) {}
    const PCMBuffer* operator()(uint32_t frames, ConverterInputStatus& status) const {
      return call_(object_, frames, status);
    }

   private:
    void* object_;
    const PCMBuffer* (*call_)(void*, uint32_t, ConverterInputStatus&);
  };

  // Fills `output` (which must be in the output format) from its start up
  // to its capacity and sets its frameLength. Returns haveData when the
  // output is full, inputRanDry when the input block had no more for now,
  // endOfStream once the input has ended and the tail is out, error (with
  // `error` set when given) for a buffer in the wrong format or a failure of
  // the resampler; after an error the output holds nothing.
  ConverterOutputStatus convert(PCMBuffer& output, InputBlock input, std::string* error = nullptr);
  // Converts one buffer of a continuing stream: the converter is given
  // `input` once and then "no data now", never the end of the stream, so it
  // carries its state into the next buffer.
  ConverterOutputStatus convertBuffer(PCMBuffer& output, const PCMBuffer& input, std::string* error = nullptr);

  // Input frames held for the next call (they did not fit into the output).
  std::size_t pendingInputFrames() const;

 private:
  AudioConverter(const AudioFormat& from, const AudioFormat& to);
  bool takeInput(const PCMBuffer& buffer);
  std::size_t resample(const float* input, std::size_t frames, std::size_t* consumed, float* out,
                       std::size_t capacity, std::string* error);
  void store(PCMBuffer& output, std::size_t offset, const float* samples, std::size_t frames) const;

  struct Resampler;
  AudioFormat from_;
  AudioFormat to_;
  std::unique_ptr<Resampler> resampler_;  // none when the rates are equal
  // Input mixed to the output's channels, interleaved, not yet consumed from
  // `pendingOffset_` up to `pendingEnd_`; the store beyond is room.
  std::vector<float> pending_;
  std::size_t pendingOffset_ = 0;
  std::size_t pendingEnd_ = 0;
  // Resampled output before it is stored in the output's sample type.
  std::vector<float> scratch_;
  bool inputEnded_ = false;
  bool tailFlushed_ = false;
};

}  // namespace rz::platform
