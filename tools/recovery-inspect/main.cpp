// recovery-inspect: prints what an encrypted recovery recording (".vtrec")
// or a durable dictation journal (".journal") holds, record by record, and
// where and why it fails to verify. Reads only; changes nothing.
//
//   recovery-inspect recording FILE --key BASE64
//   recovery-inspect journal FILE (--key BASE64 | --key-folder FOLDER)
//
// A recording's key exists only in the memory of the process that wrote it,
// so only that process (or a test) can name it. A journal's key is the owner
// key of the local recording folder ("LocalRecordings/Current").
// Exit status: 0 verified, 1 the file fails, 2 wrong use.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/crypto.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recovery/DurableDictationJournalFile.h"
#include "recovery/RecoveryRecordingFile.h"

namespace {

using namespace rz;

int usage() {
  std::fprintf(stderr,
               "usage: recovery-inspect recording FILE --key BASE64\n"
               "       recovery-inspect journal FILE (--key BASE64 | --key-folder FOLDER)\n");
  return 2;
}

std::optional<platform::AESKey256> keyFrom(std::string_view text) {
  const auto bytes = platform::base64Decode(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  platform::AESKey256 key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

const char* recordName(uint8_t type) {
  switch (type) {
    case 1: return "audio";
    case 2: return "checkpoint";
    case 3: return "end";
    case 4: return "accepted";
    case 5: return "feedback archive";
    case 6: return "timed audio";
    case 7: return "application closing";
    default: return "unknown type";
  }
}

int inspectRecording(const std::filesystem::path& file, const platform::AESKey256& key) {
  std::printf("file: %s\nformat: recording (VTRECOV1)\n", file.c_str());
  int64_t index = 0;
  try {
    const auto summary = EncryptedRecoveryRecordingCodec::read(file, key, std::nullopt, [&](std::span<const uint8_t> chunk) {
      std::printf("frame %lld: %zu bytes\n", static_cast<long long>(index++), chunk.size());
    });
    std::printf("footer: chunks=%lld bytes=%lld\nverified\n", static_cast<long long>(summary.chunkCount),
                static_cast<long long>(summary.plaintextByteCount));
    return 0;
  } catch (const EncryptedRecoveryRecordingError& error) {
    std::printf("fails: %s after %lld frames (%s)\n", EncryptedRecoveryRecordingError::name(error.kind()),
                static_cast<long long>(index), error.what());
  } catch (const std::exception& error) {
    std::printf("fails: %s\n", error.what());
  }
  return 1;
}

int inspectJournal(const std::filesystem::path& file, const platform::AESKey256& key) {
  std::printf("file: %s\nformat: journal (KDRFILE1)\n", file.c_str());
  const auto inspection = DurableDictationJournalFile::inspect(file, key);
  if (inspection.created) std::printf("created: %.6f\n", *inspection.created);
  for (std::size_t i = 0; i < inspection.records.size(); ++i) {
    const auto [type, length] = inspection.records[i];
    std::printf("record %zu: type %u %s, %zu bytes\n", i, unsigned(type), recordName(type), length);
  }
  if (inspection.failure) {
    std::printf("fails: %s\n", inspection.failure->c_str());
    return 1;
  }
  std::printf("verified\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  const std::string_view kind = argv[1];
  const std::filesystem::path file = argv[2];
  const std::string_view option = argv[3];
  std::optional<platform::AESKey256> key;
  if (option == "--key") {
    key = keyFrom(argv[4]);
  } else if (option == "--key-folder" && kind == "journal") {
    try {
      key = LocalRecordingLog::ownerKey(false, argv[4]);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "recovery-inspect: no owner key in %s: %s\n", argv[4], error.what());
      return 2;
    }
  }
  if (!key) return usage();
  if (kind == "recording") return inspectRecording(file, *key);
  if (kind == "journal") return inspectJournal(file, *key);
  return usage();
}
