#pragma once
// What a history event may contain. One diagnostic record becomes one
// history event: a known message text becomes the field "detail", the rest
// of the message ("[Category] key=value ...") is parsed into fields, and
// every field, from the message or the record's metadata, is admitted only
// when the contract tables allow its key and value. What is left out is
// counted, never silently lost. The same checks judge single fields for
// other producers (the parent app's forwarded events, the recording trace)
// and stored events before they are replayed or uploaded.
//
// Pure functions; any thread. The index of known texts and the table of what
// the contract says about each key are built once, on first use, with
// thread-safe static initialisation, and never destroyed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eventhistory/UnifiedHistoryEvent.h"
#include "foundation/DiagnosticEvent.h"
#include "platform/clock.h"

namespace rz {

struct UnifiedHistoryPolicy {
  // Characters of the message body that are parsed.
  static constexpr std::size_t kParsedCharacters = 8'192;
  // Fields taken from a record; the writer field makes one more.
  static constexpr std::size_t kMaxRecordFields = 95;
  static constexpr std::size_t kMaxTextBytes = 2'048;
  static constexpr std::size_t kMaxValueBytes = 160;
  static constexpr std::string_view kFallbackCategory = "EventHistory";

  // Why a field was refused, one reason per check, in the order the checks
  // run.
  enum class Refusal {
    textTooLong,         // a text field over 2,048 bytes
    textNeedsRedaction,  // a text field that redaction would change
    valueTooLong,        // any other value over 160 bytes
    notInKeyValues,      // a key with its own value set, another value
    notBoundedInteger,   // not a canonical integer within the key's bound
    unknownDetail,       // "detail" that is not a known message text
    notBoolean,          // a Boolean key, a value other than "true"/"false"
    valueOutsideTables,  // a UUID, number or vocabulary key, a value of none
    unknownKey,          // a key no table names
  };
  static const char* name(Refusal refusal);

  struct Verdict {
    std::optional<std::string> value;  // what to store (possibly normalised)
    std::optional<Refusal> refusal;    // set exactly when `value` is not
  };
  // The checks for one key and value, first applicable first.
  static Verdict judge(std::string_view key, std::string_view value);
  // The value to store, or nothing when the pair is not allowed.
  static std::optional<std::string> field(std::string_view key, std::string_view value);

  // What `event` left out of a record and why, for callers that account for
  // it (every omission adds one to omittedFields).
  struct Omission {
    enum class Kind {
      endedParsing,     // a message token that stopped parsing (it and all after)
      refusedField,     // a field the checks refused
      overFieldLimit,   // a field beyond the 95 kept
      unknownCategory,  // the record's category, stored as "EventHistory"
    };
    Kind kind;
    std::string key;                 // the field or token; the category
    std::optional<Refusal> refusal;  // for refused fields and tokens
  };

  // The history event for one record. Never fails. `writerID` defaults to
  // `appSessionID`; a record without a readable time is stamped from `clock`.
  static UnifiedHistoryEvent event(const DiagnosticEvent& record, const std::string& appSessionID,
                                   uint64_t sequence, const std::optional<std::string>& writerID,
                                   const platform::Clock& clock, std::vector<Omission>* omissions = nullptr);
  // The same for a record the caller gives up: its metadata become the
  // event's fields without being copied.
  static UnifiedHistoryEvent event(DiagnosticEvent&& record, const std::string& appSessionID,
                                   uint64_t sequence, const std::optional<std::string>& writerID,
                                   const platform::Clock& clock, std::vector<Omission>* omissions = nullptr);

  // Whether a stored event may be kept, replayed and uploaded: ids are
  // UUIDs, sequence is from 1, time is not before 1970, category and level
  // are known, the counts are within bounds and every field comes back from
  // `field` unchanged.
  static bool valid(const UnifiedHistoryEvent& event);

  // The event as a record for the local JSON Lines log.
  static DiagnosticEvent localEvent(const UnifiedHistoryEvent& event);
  // The same for an event the caller gives up: its fields move into the
  // record's metadata.
  static DiagnosticEvent localEvent(UnifiedHistoryEvent&& event);

 private:
  static UnifiedHistoryEvent eventFrom(const DiagnosticEvent& record, DiagnosticMetadata candidates,
                                       const std::string& appSessionID, uint64_t sequence,
                                       const std::optional<std::string>& writerID, const platform::Clock& clock,
                                       std::vector<Omission>* omissions);
};

}  // namespace rz
