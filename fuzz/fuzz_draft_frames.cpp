// The dictation service's draft records, as frames and as the stored
// checkpoint: every record the decoder knows, from the same bytes. Hostile
// input may only ever produce DraftDecodingError.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_home.h"
#include "speechstream/DraftWireTypes.h"

namespace {

template <typename Record>
void decode(std::string_view json) {
  try {
    (void)rz::decodeDraft<Record>(json);
  } catch (const rz::DraftDecodingError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  useTemporaryHome("draft-frames");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  decode<rz::ServerDictationAccepted>(json);
  decode<rz::ServerDictationCheckpoint>(json);
  decode<rz::DictationHistoryCheckpoint>(json);
  decode<rz::DictationHistoryEntry>(json);
  decode<rz::DictationRedoEntry>(json);
  decode<std::vector<rz::DictationRedoEntry>>(json);
  decode<rz::ServerDictationSnapshot>(json);
  decode<rz::DraftHistoryFrame>(json);
  try {
    (void)rz::parseDraftJSON(json);
  } catch (const rz::DraftDecodingError&) {
  }
  // A checkpoint that decodes is stored again as it is encoded.
  try {
    const auto checkpoint = rz::decodeDraft<rz::ServerDictationCheckpoint>(json);
    (void)rz::decodeDraft<rz::ServerDictationCheckpoint>(rz::encodeDraft(checkpoint));
  } catch (const rz::DraftDecodingError&) {
  } catch (const rz::DraftEncodingError&) {
  }
  return 0;
}
