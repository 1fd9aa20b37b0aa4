#pragma once
// The records of the event history: one history event, the identity of the
// build that wrote a group of events, the history line of the rotating copy
// and the sealed batch of the earlier spool layout, which start-up still
// reads and converts.
//
// Every record is a plain value, written as compact JSON with its keys in
// the order declared here. Decoding needs every key with its JSON type;
// a missing key or a value of another type rejects the whole record, and
// keys not listed are ignored.
//
// Pure values and functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

struct HistoryFileEntry;

struct UnifiedHistoryEvent {
  static constexpr std::size_t kMaxFields = 96;
  static constexpr int64_t kMaxOmittedFields = 10'000;

  std::string id;            // lower-case UUID, new for every event
  std::string sessionID;     // the logging session's UUID, else appSessionID
  std::string appSessionID;  // the desktop app's session
  uint64_t sequence = 0;     // per writer, from 1, gap events included
  int64_t timestampMs = 0;   // since 1970, truncated toward zero
  std::string category;      // one of the contract's categories
  std::string level;         // "debug", "info", "notice", "warning" or "error"
  std::map<std::string, std::string> fields;
  int64_t omittedFields = 0;  // fields the policy left out, 0...10,000

  bool operator==(const UnifiedHistoryEvent&) const = default;
};

std::string encodeHistoryEvent(const UnifiedHistoryEvent& event);
std::optional<UnifiedHistoryEvent> decodeHistoryEvent(std::string_view text);

// Which build wrote a group of events.
struct UnifiedEventHistoryIdentity {
  std::string version;  // CFBundleShortVersionString
  std::string build;    // CFBundleVersion
  std::string channel;  // the build channel

  bool operator==(const UnifiedEventHistoryIdentity&) const = default;

  // Whether an identity read back may be used by a process on `channel`:
  // version and build each a digit followed by at most 63 letters, digits,
  // points or hyphens, and the same channel.
  bool readableOn(std::string_view readingChannel) const;
};

std::string encodeHistoryIdentity(const UnifiedEventHistoryIdentity& identity);
std::optional<UnifiedEventHistoryIdentity> decodeHistoryIdentity(std::string_view text);

// The history line for `event` written by `identity`.
HistoryFileEntry historyFileEntry(const UnifiedEventHistoryIdentity& identity, const UnifiedHistoryEvent& event);
// The same line's bytes, `historyFileEntry(identity, event).encoded()`, made
// without a JSON document: what the history stages for each event.
std::string encodedHistoryLine(const UnifiedEventHistoryIdentity& identity, const UnifiedHistoryEvent& event);
// The same bytes appended to `out`: a caller that encodes line after line
// into one buffer keeps its room instead of growing a new text each time.
void appendHistoryLine(std::string& out, const UnifiedEventHistoryIdentity& identity, const UnifiedHistoryEvent& event);
// The event of a history line, when it decodes.
std::optional<UnifiedHistoryEvent> historyEvent(const HistoryFileEntry& entry);

// A sealed batch of the earlier spool layout.
struct UnifiedHistoryBatch {
  static constexpr int64_t kSchema = 1;

  int64_t schema = kSchema;
  std::string batchID;  // lower-case UUID
  std::string version;
  std::string build;
  std::string channel;
  std::vector<UnifiedHistoryEvent> events;  // in the order written

  bool operator==(const UnifiedHistoryBatch&) const = default;
};

std::string encodeHistoryBatch(const UnifiedHistoryBatch& batch);
std::optional<UnifiedHistoryBatch> decodeHistoryBatch(std::string_view text);

// The files of the earlier spool layout, read as start-up reads them.
struct LegacyHistorySpool {
  static constexpr const char* kPendingFileName = "pending.jsonl";
  static constexpr const char* kIdentityFileName = "pending-identity.json";
  static constexpr std::size_t kMaxPendingBytes = 24'576;
  static constexpr std::size_t kMaxIdentityBytes = 4'096;
  static constexpr std::size_t kMaxSealedBatchBytes = 270'336;  // compressed

  // The valid events of "pending.jsonl": empty lines and lines that do not
  // decode are skipped, events that are not valid dropped. Nothing when the
  // file is over its limit (then it is not read at all).
  static std::optional<std::vector<UnifiedHistoryEvent>> pendingEvents(std::string_view contents);
  // The identity of "pending-identity.json" when it is within its limit,
  // decodes and is readable on `channel`.
  static std::optional<UnifiedEventHistoryIdentity> pendingIdentity(std::string_view contents,
                                                                    std::string_view channel);
  // Whether a file name is a sealed batch's: a decimal digit first, and
  // ".json.gz" last. Other files are left where they are.
  static bool isSealedBatchName(std::string_view name);
  // The name of a sealed batch: the newest event's timestampMs, a hyphen,
  // the batch id and ".json.gz", so name order is sealing order.
  static std::string sealedBatchName(const UnifiedHistoryBatch& batch);
  // A sealed batch's JSON (once decompressed) when it decodes with schema 1,
  // a readable identity and only valid events; otherwise the file is set
  // aside whole.
  static std::optional<UnifiedHistoryBatch> sealedBatch(std::string_view json, std::string_view channel);
};

}  // namespace rz
