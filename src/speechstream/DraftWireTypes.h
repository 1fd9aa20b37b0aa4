#pragma once
// The records in which the dictation service's draft travels and is stored:
// the snapshot and history the service pushes, the checkpoint the client
// keeps and hands back when it binds a connection, redo entries, and the two
// in-process offers the mirror passes to the user interface.
//
// JSON rules shared by every record:
// - keys are exactly the field names below, case-sensitive, never converted;
// - decoding is strict about presence and kind and about nothing else: a
//   required key that is missing or null, a value of the wrong JSON kind, or
//   a number that is not whole or lies outside its field's range fails the
//   whole record (and with it the whole frame or stored value); an optional
//   key that is missing or null reads as absent; unknown keys are ignored.
//   Bounds and consistency are the mirror's business, not the decoder's;
// - encoding writes every field, leaves absent optionals out (never null),
//   writes an empty list as [] and produces compact UTF-8 JSON with "/"
//   unescaped, so byte sizes measured on it are the sizes that go out.
// The encoded checkpoint is a file format: the durable dictation journal and
// the recording review store it and hand it back through the mirror.
//
// Equality, where a record has it, is field by field; texts compare by
// Unicode canonical equivalence, not byte by byte.
//
// Every record is a plain value: copied on assignment, usable on any thread.
// The coding functions are pure and safe on any thread. Hostile input (wrong
// kinds, huge numbers, deep nesting, ill-formed UTF-8) only ever produces
// DraftDecodingError.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "speechstream/ReceivedMessage.h"
#include "transcript/ProtectedCorrection.h"

namespace rz {

// A draft record that could not be decoded. The message names the key path
// and the rule it broke ("history.entries[2].id is missing"), never a value,
// so it is safe in a log line.
class DraftDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A record that could not be encoded: one of its texts is not well-formed
// UTF-8 and so has no JSON form.
class DraftEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The part of the draft the service has accepted.
struct ServerDictationAccepted {
  std::string raw;  // the raw recognised words the accepted part covers
  std::string text;  // the accepted (reviewed, possibly corrected) text
  std::vector<ProtectedCorrection> protections;  // belong to `text`

  friend bool operator==(const ServerDictationAccepted& a, const ServerDictationAccepted& b);
};

// One undo step.
struct DictationHistoryEntry {
  uint64_t id = 0;
  std::string text;  // the full draft text that undoing this step restores
  std::vector<ProtectedCorrection> protections;
  std::optional<std::string> edit_id;  // the client edit that produced the step

  friend bool operator==(const DictationHistoryEntry& a, const DictationHistoryEntry& b);
};

// One redo step.
struct DictationRedoEntry {
  std::string id;  // a UUID text; checked by the mirror, not the decoder
  std::string text;  // the full draft text that redoing this step restores
  std::vector<ProtectedCorrection> protections;

  friend bool operator==(const DictationRedoEntry& a, const DictationRedoEntry& b);
};

// A draft as a reviewed dictation keeps it for undo: a text and the spoken
// corrections that belong to it. JSON {"text", "protections"}; encoded only.
struct DictationDraftSnapshot {
  std::string text;
  std::vector<ProtectedCorrection> protections;

  friend bool operator==(const DictationDraftSnapshot& a, const DictationDraftSnapshot& b);
};

// The draft's history with every step as full text.
struct DictationHistoryCheckpoint {
  uint64_t serial = 0;
  std::string current;  // the draft text at the present point
  std::vector<DictationHistoryEntry> entries;  // oldest first; the last is undone next
  // Absent when the service sent none; the last element is redone next.
  std::optional<std::vector<DictationRedoEntry>> redo;

  friend bool operator==(const DictationHistoryCheckpoint& a, const DictationHistoryCheckpoint& b);
};

// What the client keeps of the draft and hands back to the service.
struct ServerDictationCheckpoint {
  ServerDictationAccepted accepted;
  // The accepted raw words followed by the live raw words not yet accepted.
  std::string visible_raw;
  std::optional<DictationHistoryCheckpoint> history;

  friend bool operator==(const ServerDictationCheckpoint& a, const ServerDictationCheckpoint& b);
};

// The service's full view of the draft: the body of a "draft.snapshot"
// frame. Decoded only.
struct ServerDictationSnapshot {
  struct Checkpoint {
    ServerDictationAccepted accepted;
    // The raw words recognised after the accepted part. Joined after the
    // accepted raw words it gives the raw draft; after the accepted text, the
    // visible draft, which is the baseline of the snapshot's history.
    std::string visible_tail;
  };

  struct Offer {
    uint64_t id = 0;
  };

  // The history in delta form, each text given against a baseline.
  struct History {
    struct Delta {
      int64_t prefix = 0;  // Unicode scalars of the baseline's start kept
      int64_t suffix = 0;  // Unicode scalars of the baseline's end kept
      std::string text;  // what stands between them

      // The text this delta describes against `baseline`; absent when the
      // delta does not fit it.
      std::optional<std::string> rebuilt(std::string_view baseline) const;
    };

    struct Entry {
      uint64_t id = 0;
      std::optional<std::string> edit_id;
      int64_t prefix = 0;
      int64_t suffix = 0;
      std::string text;
      std::vector<ProtectedCorrection> protections;  // of the step's full text

      std::optional<std::string> rebuilt(std::string_view baseline) const;
    };

    uint64_t serial = 0;
    std::vector<uint64_t> ids;  // every undo step, oldest first
    Delta current;
    std::vector<Entry> entries;  // the steps whose text this message supplies
    bool available = false;
    std::optional<std::vector<DictationRedoEntry>> redo;
    // Kind-checked when present; no further effect in this client.
    std::optional<bool> redo_available;
  };

  std::string epoch;
  uint64_t revision = 0;
  uint64_t command = 0;
  Checkpoint checkpoint;
  bool recovery_pending = false;
  bool pending = false;
  std::optional<Offer> offer;
  std::optional<History> history;
};

// The body of a "draft.history" frame. Decoded only.
struct DraftHistoryFrame {
  uint64_t command = 0;
  ServerDictationSnapshot::History history;
};

// The redo the user interface may show. In process only.
struct DraftRedoOffer {
  std::string id;  // id of the newest redo step
  uint64_t sessionID = 0;

  friend bool operator==(const DraftRedoOffer& a, const DraftRedoOffer& b);
};

// A correction the user may undo, kept beside its undo offer while it is
// offered. In process only; no coding, no equality.
struct ServerDictationOffer {
  uint64_t id = 0;
  std::string before;
  std::string corrected;
  std::string raw;
  std::vector<ProtectedCorrection> protections;
};

// The text that keeps the first `prefix` Unicode scalars of `baseline`, then
// `text`, then the last `suffix` scalars of `baseline`. Absent unless
// 0 <= prefix <= n and 0 <= suffix <= n - prefix (n: the baseline's scalar
// count), so no pair of 64-bit values can overflow or reach past the
// baseline. Ill-formed UTF-8 in the baseline counts one scalar per bad
// sequence and is carried over unchanged.
std::optional<std::string> rebuildDraftText(std::string_view baseline, int64_t prefix, int64_t suffix,
                                            std::string_view text);

// Decoding from the UTF-8 bytes of one JSON object. Nesting deeper than
// kMaximumDraftJSONDepth is refused before anything walks it. Defined for
// ServerDictationAccepted, ServerDictationCheckpoint,
// DictationHistoryCheckpoint, DictationHistoryEntry, DictationRedoEntry,
// std::vector<DictationRedoEntry>, ServerDictationSnapshot and
// DraftHistoryFrame. Throws DraftDecodingError.
inline constexpr int kMaximumDraftJSONDepth = 64;
template <typename Record>
Record decodeDraft(std::string_view json);

// One JSON value parsed with the same guard, for frames that carry these
// records: too deep a nesting or a syntax error throws DraftDecodingError,
// whose message quotes none of the input.
nlohmann::json parseDraftJSON(std::string_view json);
// The same guard for a received frame: the value read on its way in when it
// has one (its nesting held to the same bound), else its text parsed here.
std::shared_ptr<const ParsedMessage> parseDraftFrame(const ReceivedMessage& frame);

// Compact UTF-8 JSON. Throws DraftEncodingError.
std::string encodeDraft(const ServerDictationAccepted& value);
std::string encodeDraft(const ServerDictationCheckpoint& value);
std::string encodeDraft(const DictationHistoryCheckpoint& value);
std::string encodeDraft(const DictationHistoryEntry& value);
std::string encodeDraft(const DictationRedoEntry& value);
std::string encodeDraft(const std::vector<DictationHistoryEntry>& value);
std::string encodeDraft(const std::vector<DictationRedoEntry>& value);
std::string encodeDraft(const DictationDraftSnapshot& value);
std::string encodeDraft(const std::vector<DictationDraftSnapshot>& value);

// For building the frames that carry these records (the checkpoint of
// "draft.begin", the redo list of "draft.history.enable") and for records
// already parsed. from_json throws DraftDecodingError; it does not bound
// nesting, which is the parser's job.
void to_json(nlohmann::json& json, const ServerDictationAccepted& value);
void to_json(nlohmann::json& json, const ServerDictationCheckpoint& value);
void to_json(nlohmann::json& json, const DictationHistoryCheckpoint& value);
void to_json(nlohmann::json& json, const DictationHistoryEntry& value);
void to_json(nlohmann::json& json, const DictationRedoEntry& value);
void to_json(nlohmann::json& json, const DictationDraftSnapshot& value);
void from_json(const nlohmann::json& json, ServerDictationAccepted& value);
void from_json(const nlohmann::json& json, ServerDictationCheckpoint& value);
void from_json(const nlohmann::json& json, DictationHistoryCheckpoint& value);
void from_json(const nlohmann::json& json, DictationHistoryEntry& value);
void from_json(const nlohmann::json& json, DictationRedoEntry& value);
void from_json(const nlohmann::json& json, ServerDictationSnapshot& value);
void from_json(const nlohmann::json& json, DraftHistoryFrame& value);

}  // namespace rz
