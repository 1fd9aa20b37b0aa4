/*
 * Feeds an audio delivery ledger chosen send times and server receipts, then checks its state and
 * the string map it reports. A send is entered by began under its running byte total and completed
 * by accepted under the same total. receive checks a JSON receipt against those sends: an accepted
 * one replaces the server values and is matched to the send with an equal total, while a refused
 * one only sets invalid. fields then summarises the state for a given moment. Times are passed in
 * as seconds, so no test waits on a real clock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/AudioDeliveryLedger.h"

namespace rz {
namespace {

using Json = nlohmann::json;
using Fields = std::map<std::string, std::string>;

// Bytes added by one send in most tests, so the totals after one, two and three sends are 3840,
// 7680 and 11520.
constexpr int64_t kChunk = 3840;

// Builds a receipt with exactly the seven keys the ledger accepts. The byte and chunk arguments
// are running totals, not the amounts since the previous receipt.
Json receipt(int64_t bytes, int64_t chunks, int64_t forwarded, int64_t elapsed = 500, int64_t gap = 40) {
  return Json{{"type", "audio.receipt"},  {"version", 1},          {"received_bytes", bytes},
              {"received_chunks", chunks}, {"forwarded_bytes", forwarded}, {"elapsed_ms", elapsed},
              {"max_gap_ms", gap}};
}

// `count` chunk sends, one every 125 ms from `start`, each returning after
// 15.625 ms. (Times are exact binary fractions so that truncation to whole
// milliseconds is predictable.)
AudioDeliveryLedger sentLedger(int count, double start = 10.0) {
  AudioDeliveryLedger ledger;
  ledger.supported = true;
  for (int i = 1; i <= count; ++i) {
    // The first send begins exactly at start, so three sends from 10.0 begin at 10.0, 10.125 and
    // 10.25. The round trips expected below are measured from these moments.
    const double began = start + (i - 1) * 0.125;
    // Both calls name the send by its running total. accepted finds its send by that number, so
    // began has to come first with the same value.
    ledger.began(i * kChunk, began);
    ledger.accepted(i * kChunk, began + 0.015625);
  }
  return ledger;
}

// Fractions are cut, not rounded: 0.0019 s is 1.9 ms and gives 1. Converting NaN, an infinity or
// 1e300 straight to an integer is undefined in C++, so these inputs pin the limits that must apply
// before the conversion.
TEST(AudioDeliveryLedgerTest, MillisecondsTruncateAndClampToOneHour) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, int64_t>> cases = {
      {0.0, 0},         {0.0019, 1},         {0.25, 250},     {-0.5, 0},  {-1e-9, 0},
      {3600.0, 3'600'000}, {3600.5, 3'600'000}, {1e300, 3'600'000}, {nan, 0}, {inf, 3'600'000},
      {-inf, 0},
  };
  for (const auto& [seconds, expected] : cases) {
    EXPECT_EQ(AudioDeliveryLedger::milliseconds(seconds), expected) << seconds;
  }
}

// With no send there is no moment to count from, so the wait key is left out rather than reported
// as zero.
TEST(AudioDeliveryLedgerTest, BeforeAnySendOnlyTheStatusIsReported) {
  AudioDeliveryLedger ledger;
  EXPECT_EQ(ledger.fields(5.0), (Fields{{"audioReceiptStatus", "unsupported"}}));
  ledger.supported = true;
  EXPECT_EQ(ledger.fields(5.0), (Fields{{"audioReceiptStatus", "missing"}}));

  // A receipt before the first send names bytes that were never sent.
  ledger.receive(receipt(kChunk, 1, kChunk), 5.0);
  // With nothing sent, even a well-formed receipt exceeds the bytes sent. It is refused, receiptAt
  // stays empty, and the summary therefore gains no server values.
  EXPECT_TRUE(ledger.invalid);
  EXPECT_FALSE(ledger.receiptAt);
  EXPECT_EQ(ledger.fields(5.0), (Fields{{"audioReceiptStatus", "invalid"}}));
}

TEST(AudioDeliveryLedgerTest, WaitCountsFromTheFirstSendUntilAReceiptThenFromTheReceipt) {
  AudioDeliveryLedger ledger = sentLedger(3);
  // The first send began at 10.0, so 750 ms have passed by 10.75. Once the receipt arrives at
  // 10.5, the same query gives 250.
  EXPECT_EQ(ledger.fields(10.75), (Fields{{"audioReceiptStatus", "missing"}, {"audioReceiptWaitMilliseconds", "750"}}));

  ledger.receive(receipt(2 * kChunk, 2, kChunk, 160, 80), 10.5);
  const Fields fields = ledger.fields(10.75);
  // The whole map is compared, so an unexpected extra key fails as well. The receipt names 7680
  // bytes, the total of the second send, hence the round trip of 10.5 - 10.125 = 375 ms and a send
  // time of 15.625 ms cut to 15.
  EXPECT_EQ(fields, (Fields{
                        {"audioReceiptStatus", "received"},
                        {"audioReceiptWaitMilliseconds", "250"},
                        {"serverReceivedBytes", "7680"},
                        {"serverReceivedChunks", "2"},
                        {"serverForwardedBytes", "3840"},
                        {"serverReceiptElapsedMilliseconds", "160"},
                        {"serverMaximumAudioGapMilliseconds", "80"},
                        {"lastAudioReceiptAgeMilliseconds", "250"},
                        {"audioReceiptMatched", "true"},
                        // The second send began at 10.125 and returned 15.625 ms later.
                        {"audioReceiptRoundTripMilliseconds", "375"},
                        {"localSendDurationMilliseconds", "15"},
                    }));
  // Every key the summary produced is one the recording trace looks for.
  const std::set<std::string> known(AudioDeliveryLedger::diagnosticKeys.begin(),
                                    AudioDeliveryLedger::diagnosticKeys.end());
  // The map above also has eleven keys. With equal counts and each key found in the known set, the
  // two sets are identical, so a new field must be added to diagnosticKeys too.
  EXPECT_EQ(known.size(), 11u);
  for (const auto& [key, value] : fields) EXPECT_TRUE(known.contains(key)) << key;
}

// The receipt is otherwise acceptable, so supported being false is the sole cause of refusal. In
// the reported status "unsupported" takes precedence over "invalid".
TEST(AudioDeliveryLedgerTest, UnsupportedReceiptsMarkInvalidButReportUnsupported) {
  AudioDeliveryLedger ledger = sentLedger(1);
  ledger.supported = false;
  ledger.receive(receipt(kChunk, 1, kChunk), 10.1);
  EXPECT_TRUE(ledger.invalid);
  EXPECT_FALSE(ledger.receiptAt);
  EXPECT_EQ(ledger.fields(10.1).at("audioReceiptStatus"), "unsupported");
}

// Every refused receipt leaves the ledger as it was, except for `invalid`.
TEST(AudioDeliveryLedgerTest, RefusedReceiptsChangeNothingButInvalid) {
  // Two sends, the first receipted; the cases are offered after that.
  AudioDeliveryLedger base = sentLedger(2);
  // Sets the floor for the "backwards" cases: later receipts may not go below 3840 received or
  // 1000 forwarded bytes, which is why 3839 and 999 are refused.
  base.receive(receipt(kChunk, 1, 1000), 10.05);
  ASSERT_FALSE(base.invalid);
  // Acceptable as it stands, which the end of this test confirms. Each case changes one aspect of
  // it, so the refusal can be put down to that change.
  const Json valid = receipt(2 * kChunk, 2, 2000);

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
  };
  // One mebibyte of digits, used once as a key and once as a value, to show that oversized text is
  // refused like any other wrong key or type.
  const std::string huge(1 << 20, '7');
  const std::vector<Case> cases = {
      {"eighth key", [](Json& r) { r["extra"] = 0; }},
      {"no max_gap_ms", [](Json& r) { r.erase("max_gap_ms"); }},
      {"no type", [](Json& r) { r.erase("type"); }},
      {"key in other case", [](Json& r) { r.erase("version"); r["Version"] = 1; }},
      {"huge key", [&](Json& r) { r.erase("elapsed_ms"); r[huge] = 1; }},
      {"not an object", [](Json& r) { r = Json::array({r}); }},
      {"null", [](Json& r) { r = nullptr; }},
      {"version 2", [](Json& r) { r["version"] = 2; }},
      {"version 0", [](Json& r) { r["version"] = 0; }},
      {"version text", [](Json& r) { r["version"] = "1"; }},
      {"version true", [](Json& r) { r["version"] = true; }},
      {"version 1.5", [](Json& r) { r["version"] = 1.5; }},
      {"bytes 0", [](Json& r) { r["received_bytes"] = 0; }},
      {"bytes backwards", [](Json& r) { r["received_bytes"] = kChunk - 1; }},
      {"bytes beyond the newest send", [](Json& r) { r["received_bytes"] = 2 * kChunk + 1; }},
      {"bytes fraction", [](Json& r) { r["received_bytes"] = 2 * kChunk - 0.5; }},
      {"bytes negative", [](Json& r) { r["received_bytes"] = -1; }},
      {"bytes u64 max", [](Json& r) { r["received_bytes"] = std::numeric_limits<uint64_t>::max(); }},
      {"bytes i64 min", [](Json& r) { r["received_bytes"] = std::numeric_limits<int64_t>::min(); }},
      {"bytes 1e300", [](Json& r) { r["received_bytes"] = 1e300; }},
      {"bytes huge text", [&](Json& r) { r["received_bytes"] = huge; }},
      {"bytes object", [](Json& r) { r["received_bytes"] = Json::object({{"n", 7680}}); }},
      {"chunks 0", [](Json& r) { r["received_chunks"] = 0; }},
      {"chunks null", [](Json& r) { r["received_chunks"] = nullptr; }},
      {"chunks above maximum", [](Json& r) { r["received_chunks"] = 43'200'001; }},
      {"forwarded above received", [](Json& r) { r["forwarded_bytes"] = 2 * kChunk + 1; }},
      {"forwarded backwards", [](Json& r) { r["forwarded_bytes"] = 999; }},
      {"forwarded false", [](Json& r) { r["forwarded_bytes"] = false; }},
      {"elapsed above an hour", [](Json& r) { r["elapsed_ms"] = 3'600'001; }},
      {"elapsed negative", [](Json& r) { r["elapsed_ms"] = -1; }},
      {"gap above an hour", [](Json& r) { r["max_gap_ms"] = 3'600'000.5; }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy. A shared ledger would already be marked invalid after
    // the first case and would hide a later one that failed to set the mark.
    AudioDeliveryLedger ledger = base;
    Json offered = valid;
    c.change(offered);
    ledger.receive(offered, 10.3);
    AudioDeliveryLedger expected = base;
    expected.invalid = true;
    // Comparing whole ledgers catches a receipt that is refused halfway, after some of its values
    // were already stored.
    EXPECT_EQ(ledger, expected) << c.name;
    EXPECT_EQ(ledger.fields(10.3).at("audioReceiptStatus"), "invalid") << c.name;
    EXPECT_EQ(ledger.fields(10.3).at("serverReceivedBytes"), "3840") << c.name;
  }

  // The unchanged receipt is accepted, and clears the mark.
  AudioDeliveryLedger ledger = base;
  // Set by hand so that the check below shows acceptance clearing the mark, not merely leaving it
  // alone.
  ledger.invalid = true;
  ledger.receive(valid, 10.3);
  EXPECT_FALSE(ledger.invalid);
  EXPECT_EQ(ledger.receivedBytes, 2 * kChunk);
}

TEST(AudioDeliveryLedgerTest, ValuesAtTheirBoundsAreAccepted) {
  struct Case {
    const char* name;
    Json receipt;
  };
  // JSON numbers written as floats count as integers when they have no fraction, and negative zero
  // counts as zero. The refused 1.5 and 7679.5 in the previous test are the other side of this
  // rule.
  Json wholeFloats = receipt(kChunk, 1, kChunk);
  wholeFloats["version"] = 1.0;
  wholeFloats["received_bytes"] = 3840.0;
  wholeFloats["max_gap_ms"] = -0.0;
  const int64_t maxBytes = AudioDeliveryLedger::kMaximumReceivedBytes;
  const std::vector<Case> cases = {
      {"whole floats", wholeFloats},
      {"nothing forwarded", receipt(kChunk, 1, 0, 0, 0)},
      {"an hour elapsed", receipt(kChunk, 1, kChunk, 3'600'000, 3'600'000)},
      {"most chunks", receipt(kChunk, 43'200'000, kChunk)},
      {"one byte", receipt(1, 1, 1)},
      {"most bytes", receipt(maxBytes, 1, maxBytes)},
  };
  for (const Case& c : cases) {
    AudioDeliveryLedger ledger = sentLedger(1);
    // Raises the newest send above the byte maximum. Without it the limit would be the 3840 bytes
    // already sent, and the "most bytes" case would be refused for that reason.
    ledger.began(maxBytes + kChunk, 11.0);
    ledger.receive(c.receipt, 11.5);
    EXPECT_FALSE(ledger.invalid) << c.name;
    EXPECT_EQ(ledger.receiptAt, 11.5) << c.name;
  }

  // Beyond the byte maximum even bytes that were sent are refused.
  AudioDeliveryLedger ledger = sentLedger(1);
  ledger.began(maxBytes + kChunk, 11.0);
  // maxBytes + 1 is still below the newest send and nothing is forwarded, so the fixed maximum is
  // the one bound this receipt breaks.
  ledger.receive(receipt(maxBytes + 1, 1, 0), 11.5);
  EXPECT_TRUE(ledger.invalid);
}

TEST(AudioDeliveryLedgerTest, ARefusalKeepsTheLastAcceptedValuesUntilTheNextAcceptedReceipt) {
  AudioDeliveryLedger ledger = sentLedger(3);
  ledger.receive(receipt(kChunk, 1, kChunk), 10.25);
  ledger.receive(receipt(kChunk - 1, 1, kChunk), 10.375);  // backwards
  EXPECT_TRUE(ledger.invalid);
  const Fields refused = ledger.fields(10.5);
  EXPECT_EQ(refused.at("audioReceiptStatus"), "invalid");
  EXPECT_EQ(refused.at("serverReceivedBytes"), "3840");
  // The age runs from the accepted receipt at 10.25. Had the refused one at 10.375 moved the time,
  // this would read 125.
  EXPECT_EQ(refused.at("lastAudioReceiptAgeMilliseconds"), "250");
  EXPECT_EQ(refused.at("audioReceiptMatched"), "true");

  ledger.receive(receipt(3 * kChunk, 3, 3 * kChunk), 10.4);
  EXPECT_FALSE(ledger.invalid);
  EXPECT_EQ(ledger.fields(10.4).at("audioReceiptStatus"), "received");
  EXPECT_EQ(ledger.fields(10.4).at("serverReceivedBytes"), "11520");
}

// An equal byte total is not a step backwards, so a repeat is accepted and refreshes the time and
// server values. The round trip stays at 10.125 - 10.0 = 125 ms; measuring it again at 12.0 would
// turn a late repeat into a 2000 ms trip.
TEST(AudioDeliveryLedgerTest, ARepeatedReceiptMovesItsTimeAndKeepsItsMatch) {
  AudioDeliveryLedger ledger = sentLedger(2);
  ledger.receive(receipt(kChunk, 1, kChunk), 10.125);
  ASSERT_EQ(ledger.matchedTrip, 125);
  ASSERT_EQ(ledger.matchedSend, 15);

  ledger.receive(receipt(kChunk, 1, kChunk, 900), 12.0);
  EXPECT_FALSE(ledger.invalid);
  EXPECT_EQ(ledger.receiptAt, 12.0);
  EXPECT_EQ(ledger.serverElapsed, 900);
  EXPECT_EQ(ledger.matchedTrip, 125);
  EXPECT_EQ(ledger.matchedSend, 15);
}

TEST(AudioDeliveryLedgerTest, AReceiptBetweenTwoSendsMatchesNothing) {
  AudioDeliveryLedger ledger = sentLedger(3);
  ledger.receive(receipt(kChunk, 1, kChunk), 10.1);
  ASSERT_TRUE(ledger.matchedTrip);

  // 3940 bytes fall between the totals 3840 and 7680. The receipt is valid, but no send ended
  // there, so the earlier match has to be dropped; otherwise its timings would be reported beside
  // the new byte count.
  ledger.receive(receipt(kChunk + 100, 2, kChunk), 10.3);
  EXPECT_FALSE(ledger.invalid);
  const Fields fields = ledger.fields(10.3);
  EXPECT_EQ(fields.at("audioReceiptMatched"), "false");
  EXPECT_FALSE(fields.contains("audioReceiptRoundTripMilliseconds"));
  EXPECT_FALSE(fields.contains("localSendDurationMilliseconds"));
  EXPECT_EQ(fields.at("serverReceivedBytes"), "3940");
}

TEST(AudioDeliveryLedgerTest, AReceiptThatOvertakesItsSendGetsTheSendTimeWhenTheSendReturns) {
  AudioDeliveryLedger ledger;
  ledger.supported = true;
  ledger.began(kChunk, 1.0);
  ledger.receive(receipt(kChunk, 1, kChunk), 1.25);
  const Fields fields = ledger.fields(1.25);
  EXPECT_EQ(fields.at("audioReceiptMatched"), "true");
  EXPECT_EQ(fields.at("audioReceiptRoundTripMilliseconds"), "250");
  // The send has begun but not returned, so its duration is unknown and the key is absent. The
  // round trip needs only the begin time and is already 250 ms.
  EXPECT_FALSE(fields.contains("localSendDurationMilliseconds"));

  ledger.accepted(kChunk, 1.5);
  EXPECT_EQ(ledger.fields(1.5).at("localSendDurationMilliseconds"), "500");
  ASSERT_EQ(ledger.checkpoints.size(), 1u);
  EXPECT_EQ(ledger.checkpoints.front().accepted, 1.5);

  // A later send returning does not touch the matched receipt's send time.
  ledger.began(2 * kChunk, 1.625);
  // This send took 375 ms. Since its total differs from the receipt's, the 500 ms recorded for the
  // first send must survive.
  ledger.accepted(2 * kChunk, 2.0);
  EXPECT_EQ(ledger.matchedSend, 500);
}

TEST(AudioDeliveryLedgerTest, ACompletionForAnUnknownSendChangesNothing) {
  const AudioDeliveryLedger base = sentLedger(2);
  // Zero, one byte past the first send, a third send that never began, and a negative total. A
  // completion needs an exact total, so the nearest send is not used instead.
  for (int64_t bytes : {int64_t{0}, kChunk + 1, 3 * kChunk, int64_t{-1}}) {
    AudioDeliveryLedger ledger = base;
    ledger.accepted(bytes, 99.0);
    EXPECT_EQ(ledger, base) << bytes;
  }
}

TEST(AudioDeliveryLedgerTest, DurationsAreClampedToOneHourAndZero) {
  AudioDeliveryLedger ledger = sentLedger(1);
  // Two hours make 7,200,000 ms, which is cut to the one-hour limit of 3,600,000.
  ledger.receive(receipt(kChunk, 1, kChunk), 10.0 + 7200.0);
  EXPECT_EQ(ledger.fields(10.0 + 7200.0).at("audioReceiptRoundTripMilliseconds"), "3600000");

  // A clock that went backwards reads as no time at all.
  AudioDeliveryLedger early = sentLedger(1);
  // The receipt is timed one second before its send and the query one second before the receipt.
  // The receipt is still matched, and each negative difference is reported as zero.
  early.receive(receipt(kChunk, 1, kChunk), 9.0);
  const Fields fields = early.fields(8.0);
  EXPECT_EQ(fields.at("audioReceiptRoundTripMilliseconds"), "0");
  EXPECT_EQ(fields.at("lastAudioReceiptAgeMilliseconds"), "0");
  EXPECT_EQ(fields.at("audioReceiptWaitMilliseconds"), "0");
}

// The 129th send pushes out the oldest checkpoint, leaving totals from 2 * kChunk upwards.
// firstSendAt is held apart from the checkpoints, so the wait can still be counted from 10.0.
TEST(AudioDeliveryLedgerTest, OnlyTheLast128SendsCanBeMatched) {
  AudioDeliveryLedger ledger = sentLedger(129);
  ASSERT_EQ(ledger.checkpoints.size(), 128u);
  EXPECT_EQ(ledger.checkpoints.front().bytes, 2 * kChunk);
  EXPECT_EQ(ledger.firstSendAt, 10.0);

  ledger.receive(receipt(kChunk, 1, kChunk), 30.0);
  // Losing the checkpoint costs the match, not the receipt: 3840 is still within the bytes sent,
  // so it is accepted and merely reported as unmatched.
  EXPECT_FALSE(ledger.invalid);
  EXPECT_EQ(ledger.fields(30.0).at("audioReceiptMatched"), "false");

  ledger.receive(receipt(2 * kChunk, 2, 2 * kChunk), 30.0);
  EXPECT_EQ(ledger.fields(30.0).at("audioReceiptMatched"), "true");
}

// A long recording and a service flooding receipts, good and bad, leave the
// ledger's memory where it was and its matching intact.
TEST(AudioDeliveryLedgerTest, FloodsOfSendsAndReceiptsStayBounded) {
  AudioDeliveryLedger ledger;
  ledger.supported = true;
  const Json junk = Json::parse(R"({"type":"audio.receipt","version":1,"received_bytes":"x"})");
  constexpr int kSends = 20'000;
  double now = 0;
  for (int i = 1; i <= kSends; ++i) {
    now += 0.001;
    ledger.began(i * 64, now);
    ledger.accepted(i * 64, now);
    // Odd rounds offer the junk first, which sets invalid, and the good receipt on the next line
    // clears it again. Even rounds offer the same good receipt twice.
    ledger.receive(i % 2 ? junk : receipt(i * 64, i, i * 64), now);
    ledger.receive(receipt(i * 64, i, i * 64), now);  // a duplicate
    ASSERT_LE(ledger.checkpoints.size(), AudioDeliveryLedger::kMaximumCheckpoints);
  }
  EXPECT_EQ(ledger.checkpoints.size(), AudioDeliveryLedger::kMaximumCheckpoints);
  // Old checkpoints are the ones discarded, so the newest send, at 1,280,000 bytes, is still there
  // for the last receipt to match.
  EXPECT_EQ(ledger.checkpoints.back().bytes, kSends * 64);
  EXPECT_FALSE(ledger.invalid);
  EXPECT_EQ(ledger.receivedBytes, kSends * 64);
  EXPECT_EQ(ledger.fields(now).at("audioReceiptMatched"), "true");
}

}  // namespace
}  // namespace rz
