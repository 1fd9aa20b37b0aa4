#pragma once
// The keys of an audio delivery summary (the dictation transport's ledger)
// that a connection observation may carry into the recording log, in the
// order the summary lists them.

#include <array>
#include <string_view>

namespace rz {

inline constexpr std::array<std::string_view, 11> kAudioDeliveryDiagnosticKeys = {
    "audioReceiptStatus",
    "audioReceiptWaitMilliseconds",
    "serverReceivedBytes",
    "serverReceivedChunks",
    "serverForwardedBytes",
    "serverReceiptElapsedMilliseconds",
    "serverMaximumAudioGapMilliseconds",
    "lastAudioReceiptAgeMilliseconds",
    "audioReceiptMatched",
    "audioReceiptRoundTripMilliseconds",
    "localSendDurationMilliseconds",
};

}  // namespace rz
