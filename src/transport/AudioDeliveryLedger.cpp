/*
 * Keeps track of how audio sends and the service's receipts line up. A send is entered before it
 * goes out and completed when it returns; a receipt is checked as a whole and then matched by
 * cumulative byte count to a remembered send, which yields the round-trip and local send times.
 * Completion and receipt may come in either order, so both accepted and receive can fill in the
 * send time. Reading the summary changes nothing.
 */
#include "transport/AudioDeliveryLedger.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace rz {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> kReceiptKeys = {
    "type", "version", "received_bytes", "received_chunks", "forwarded_bytes", "elapsed_ms", "max_gap_ms",
};

// Equal size plus the presence of each listed key rules out extra keys, since an object's keys are
// unique here. It also guarantees that the at() lookups in integer find their key.
bool hasExactlyReceiptKeys(const Json& receipt) {
  if (!receipt.is_object() || receipt.size() != kReceiptKeys.size()) return false;
  for (std::string_view key : kReceiptKeys) {
    if (!receipt.contains(key)) return false;
  }
  return true;
}

// A whole JSON number from 0 to `max`; 1.0 counts as 1. Booleans, strings,
// null, fractions, negatives and anything beyond `max` (however large, or not
// finite) are nothing.
std::optional<int64_t> integer(const Json& receipt, std::string_view key, int64_t max) {
  const Json& value = receipt.at(key);
  switch (value.type()) {
    case Json::value_t::number_unsigned: {
      const auto number = value.get<uint64_t>();
      // Compared as unsigned, so a value beyond the int64_t range is refused before the cast could
      // turn it negative.
      if (number > static_cast<uint64_t>(max)) return std::nullopt;
      return static_cast<int64_t>(number);
    }
    case Json::value_t::number_integer: {
      const auto number = value.get<int64_t>();
      if (number < 0 || number > max) return std::nullopt;
      return number;
    }
    case Json::value_t::number_float: {
      const auto number = value.get<double>();
      // The range check comes first so that the conversion below is defined.
      if (!std::isfinite(number) || number < 0 || number > static_cast<double>(max)) return std::nullopt;
      // 2.0 passes as 2, while 2.5 truncates to 2, differs from itself and is refused.
      if (std::trunc(number) != number) return std::nullopt;
      return static_cast<int64_t>(number);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

int64_t AudioDeliveryLedger::milliseconds(double seconds) {
  const double value = seconds * 1000.0;
  // Also maps NaN to 0: a broken clock reading must not reach the cast.
  if (!(value > 0)) return 0;
  // Clamping before the cast keeps huge and infinite durations out of the integer conversion.
  // Below the limit the fraction is dropped: 1.2345 seconds gives 1234.
  if (value >= static_cast<double>(kMaximumMilliseconds)) return kMaximumMilliseconds;
  return static_cast<int64_t>(value);
}

void AudioDeliveryLedger::began(int64_t bytes, double now) {
  // Outlives the first checkpoint, which may be dropped below, because the wait in fields counts
  // from here until a receipt is accepted.
  if (!firstSendAt) firstSendAt = now;
  checkpoints.push_back(Checkpoint{bytes, now, std::nullopt});
  while (checkpoints.size() > kMaximumCheckpoints) checkpoints.pop_front();
}

void AudioDeliveryLedger::accepted(int64_t bytes, double now) {
  // Searched newest first, so when two sends share a byte count the later one is completed.
  for (auto checkpoint = checkpoints.rbegin(); checkpoint != checkpoints.rend(); ++checkpoint) {
    if (checkpoint->bytes != bytes) continue;
    checkpoint->accepted = now;
    // The receipt for this send overtook its completion: only now is the
    // local send time known.
    if (bytes == receivedBytes && matchedTrip) matchedSend = milliseconds(now - checkpoint->began);
    return;
  }
}

void AudioDeliveryLedger::receive(const nlohmann::json& receipt, double now) {
  if (!supported || !hasExactlyReceiptKeys(receipt) || checkpoints.empty()) {
    invalid = true;
    return;
  }
  const auto version = integer(receipt, "version", 1);
  const auto bytes = integer(receipt, "received_bytes", kMaximumReceivedBytes);
  const auto chunks = integer(receipt, "received_chunks", kMaximumReceivedChunks);
  const auto forwarded = integer(receipt, "forwarded_bytes", kMaximumReceivedBytes);
  const auto elapsed = integer(receipt, "elapsed_ms", kMaximumMilliseconds);
  const auto gap = integer(receipt, "max_gap_ms", kMaximumMilliseconds);
  // Counts may stand still but not fall, and the service cannot have received more than the newest
  // send's cumulative count or forwarded more than it received. With 4800 bytes already accepted
  // and 9600 begun, receipts for 4000 and for 12000 are both refused.
  const bool acceptable = version == 1 && bytes && chunks && forwarded && elapsed && gap &&  //
                          *bytes >= 1 && *bytes >= receivedBytes && *bytes <= checkpoints.back().bytes &&
                          *chunks >= 1 && *chunks >= receivedChunks &&  //
                          *forwarded <= *bytes && *forwarded >= forwardedBytes;
  if (!acceptable) {
    invalid = true;
    return;
  }

  // All checks are done before the first assignment, so a refused receipt changes nothing but the
  // invalid flag.
  const int64_t previousBytes = receivedBytes;
  receivedBytes = *bytes;
  receivedChunks = *chunks;
  forwardedBytes = *forwarded;
  serverElapsed = *elapsed;
  serverGap = *gap;
  receiptAt = now;
  invalid = false;
  // A repeated count names the send it already matched.
  if (receivedBytes == previousBytes) return;

  // Only an exact count matches: with sends ending at 3200 and 6400 bytes, a receipt for 5000
  // names neither. If the matching send has not returned yet, its duration stays empty until
  // accepted supplies it.
  for (auto checkpoint = checkpoints.rbegin(); checkpoint != checkpoints.rend(); ++checkpoint) {
    if (checkpoint->bytes != receivedBytes) continue;
    matchedTrip = milliseconds(now - checkpoint->began);
    matchedSend = checkpoint->accepted ? std::optional(milliseconds(*checkpoint->accepted - checkpoint->began))
                                       : std::nullopt;
    return;
  }
  // The new count names no remembered send, so the times of an earlier match must not be reported
  // beside it.
  matchedTrip.reset();
  matchedSend.reset();
}

std::map<std::string, std::string> AudioDeliveryLedger::fields(double now) const {
  std::map<std::string, std::string> result;
  // The order of the tests matters: after a refused receipt the status is "invalid" even if an
  // earlier one was accepted, whose values still follow below.
  const char* status = !supported ? "unsupported" : invalid ? "invalid" : !receiptAt ? "missing" : "received";
  result["audioReceiptStatus"] = status;
  if (firstSendAt) {
    const double since = receiptAt ? *receiptAt : *firstSendAt;
    result["audioReceiptWaitMilliseconds"] = std::to_string(milliseconds(now - since));
  }
  if (!receiptAt) return result;
  result["serverReceivedBytes"] = std::to_string(receivedBytes);
  result["serverReceivedChunks"] = std::to_string(receivedChunks);
  result["serverForwardedBytes"] = std::to_string(forwardedBytes);
  result["serverReceiptElapsedMilliseconds"] = std::to_string(serverElapsed);
  result["serverMaximumAudioGapMilliseconds"] = std::to_string(serverGap);
  result["lastAudioReceiptAgeMilliseconds"] = std::to_string(milliseconds(now - *receiptAt));
  result["audioReceiptMatched"] = matchedTrip ? "true" : "false";
  if (matchedTrip) result["audioReceiptRoundTripMilliseconds"] = std::to_string(*matchedTrip);
  if (matchedSend) result["localSendDurationMilliseconds"] = std::to_string(*matchedSend);
  return result;
}

}  // namespace rz
