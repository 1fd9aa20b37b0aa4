/*
 * Turns dictation draft records into JSON text and back, and rebuilds draft text from deltas
 * against a baseline. Decoding parses the text with a depth limit, then hands the tree to one
 * reader per record; readers call each other for nested values and pass the key path down, so a
 * failure names its place. Encoding fills a JSON tree through the to_json overloads and writes it
 * out once, compactly. No state is kept between calls.
 */
#include "speechstream/DraftWireTypes.h"

#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/text.h"
#include "speechstream/ParsedMessage.h"

namespace rz {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------
// Equality

bool sameText(const std::string& a, const std::string& b) { return platform::canonicallyEquivalent(a, b); }

// Two absent values are equal, and an absent one differs from an empty string. Present values go
// by canonical equivalence, so a precomposed "é" equals "e" followed by a combining accent.
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || sameText(*a, *b);
}

// ---------------------------------------------------------------------------
// Decoding. Each reader takes the value and its key path; the path only
// names keys and indexes, so error messages never carry draft text.

[[noreturn]] void fail(const std::string& path, const std::string& rule) {
  // An empty path stands for the outermost value. A nested fault reads like "history.entries[2].id
  // is missing".
  throw DraftDecodingError((path.empty() ? std::string("the record") : path) + " " + rule);
}

// The top level adds no leading dot: "raw" alone stays "raw", and under "accepted" it becomes
// "accepted.raw".
std::string keyPath(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

// In a list that is itself the outermost value, the first element is named "the record[0]".
std::string indexPath(const std::string& path, std::size_t index) {
  return (path.empty() ? std::string("the record") : path) + "[" + std::to_string(index) + "]";
}

// Has to run before the keys are looked up: a lookup in a value that is not an object simply finds
// nothing, and the error would blame a missing key instead of the wrong type.
void expectObject(const Json& value, const std::string& path) {
  if (!value.is_object()) fail(path, "is not an object");
}

// Null counts as missing, for required and optional keys alike.
const Json* optionalKey(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into the caller's document, not at a copy, so it holds only while that document lives
  // unchanged.
  return &*it;
}

const Json& requiredKey(const Json& object, const char* key, const std::string& path) {
  const Json* value = optionalKey(object, key);
  if (!value) fail(keyPath(path, key), "is missing");
  return *value;
}

// No conversion is attempted: a number where text belongs is an error, not its decimal form.
std::string readText(const Json& value, const std::string& path) {
  if (!value.is_string()) fail(path, "is not a string");
  return value.get<std::string>();
}

bool readBool(const Json& value, const std::string& path) {
  if (!value.is_boolean()) fail(path, "is not a Boolean");
  return value.get<bool>();
}

// The reader keeps numbers beyond 64 bits and numbers written with a fraction
// or exponent as doubles. Such a double is accepted when it names a whole
// number inside the field's range (1.0 and 1e3 do, 1.5 and 1e30 do not).
double wholeDouble(const Json& value, const std::string& path) {
  const double d = value.get<double>();
  // Infinity equals its own floor, so it needs the separate finiteness test. A negative whole
  // number such as -2.0 passes here and is left to the caller's range check.
  if (!std::isfinite(d) || std::floor(d) != d) fail(path, "is not a whole number");
  return d;
}

uint64_t readU64(const Json& value, const std::string& path) {
  // Tested first because is_number_integer is also true for unsigned values: 18446744073709551615
  // read as a signed number would come out as -1 and be refused as negative.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v < 0) fail(path, "is negative");
    return static_cast<uint64_t>(v);
  }
  if (value.is_number_float()) {
    const double d = wholeDouble(value, path);
    if (d < 0.0) fail(path, "is negative");
    // The bound is 2^64, which a double holds exactly, while the largest uint64_t would round up
    // to it; hence >= and not >. The check must precede the cast, which is undefined for a double
    // out of range.
    if (d >= 18446744073709551616.0) fail(path, "is out of range");
    return static_cast<uint64_t>(d);
  }
  fail(path, "is not a number");
}

int64_t readI64(const Json& value, const std::string& path) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    // Checked before the cast: 9223372036854775808 fits the unsigned type but would turn into the
    // lowest negative int64_t.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) fail(path, "is out of range");
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = wholeDouble(value, path);
    // The two ends differ on purpose: -2^63 is itself a valid int64_t and passes, while 2^63 is
    // one past the largest and is refused.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) fail(path, "is out of range");
    return static_cast<int64_t>(d);
  }
  fail(path, "is not a number");
}

// The element type follows from the reader's return type, so one loop serves plain numbers and
// whole records. The first bad element throws and the partial list is dropped; an empty array
// gives an empty list.
template <typename ReadElement>
auto readList(const Json& value, const std::string& path, ReadElement readElement)
    -> std::vector<decltype(readElement(value, path))> {
  if (!value.is_array()) fail(path, "is not an array");
  std::vector<decltype(readElement(value, path))> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) out.push_back(readElement(value[i], indexPath(path, i)));
  return out;
}

ProtectedCorrection readProtection(const Json& value, const std::string& path) {
  try {
    return value.get<ProtectedCorrection>();
  } catch (const ProtectedCorrectionDecodingError& error) {
    const std::string rule = error.what();
    // A rule that begins with "is " speaks of the value itself and follows the path after a space.
    // Any other rule is taken to begin with a key inside the value and is joined with a dot, so
    // rule "x is missing" at "protections[0]" reads "protections[0].x is missing". Both leave as
    // DraftDecodingError, like the other readers' failures.
    if (rule.rfind("is ", 0) == 0) fail(path, rule);
    throw DraftDecodingError(path + "." + rule);
  }
}

// The key is required even when there is nothing to protect: such a record has to carry an empty
// array.
std::vector<ProtectedCorrection> readProtections(const Json& object, const std::string& path) {
  return readList(requiredKey(object, "protections", path), keyPath(path, "protections"), readProtection);
}

std::string requiredText(const Json& object, const char* key, const std::string& path) {
  return readText(requiredKey(object, key, path), keyPath(path, key));
}

// Only an absent or null key gives nothing; a present value of the wrong type still throws, so a
// malformed field is not mistaken for an absent one.
std::optional<std::string> optionalText(const Json& object, const char* key, const std::string& path) {
  const Json* value = optionalKey(object, key);
  if (!value) return std::nullopt;
  return readText(*value, keyPath(path, key));
}

uint64_t requiredU64(const Json& object, const char* key, const std::string& path) {
  return readU64(requiredKey(object, key, path), keyPath(path, key));
}

int64_t requiredI64(const Json& object, const char* key, const std::string& path) {
  return readI64(requiredKey(object, key, path), keyPath(path, key));
}

bool requiredBool(const Json& object, const char* key, const std::string& path) {
  return readBool(requiredKey(object, key, path), keyPath(path, key));
}

ServerDictationAccepted readAccepted(const Json& value, const std::string& path) {
  expectObject(value, path);
  ServerDictationAccepted out;
  out.raw = requiredText(value, "raw", path);
  out.text = requiredText(value, "text", path);
  out.protections = readProtections(value, path);
  return out;
}

DictationRedoEntry readRedoEntry(const Json& value, const std::string& path) {
  expectObject(value, path);
  DictationRedoEntry out;
  // Text, unlike the numeric id of a history entry.
  out.id = requiredText(value, "id", path);
  out.text = requiredText(value, "text", path);
  out.protections = readProtections(value, path);
  return out;
}

std::optional<std::vector<DictationRedoEntry>> optionalRedo(const Json& object, const std::string& path) {
  const Json* value = optionalKey(object, "redo");
  // No list and an empty list stay distinct: a missing key gives nullopt, "[]" gives a list with
  // no entries.
  if (!value) return std::nullopt;
  return readList(*value, keyPath(path, "redo"), readRedoEntry);
}

DictationHistoryEntry readHistoryEntry(const Json& value, const std::string& path) {
  expectObject(value, path);
  DictationHistoryEntry out;
  out.id = requiredU64(value, "id", path);
  out.text = requiredText(value, "text", path);
  out.protections = readProtections(value, path);
  out.edit_id = optionalText(value, "edit_id", path);
  return out;
}

DictationHistoryCheckpoint readHistoryCheckpoint(const Json& value, const std::string& path) {
  expectObject(value, path);
  DictationHistoryCheckpoint out;
  out.serial = requiredU64(value, "serial", path);
  out.current = requiredText(value, "current", path);
  // Each of these entries holds its full text, whereas the entries of a snapshot's history hold a
  // prefix, a suffix and the text between.
  out.entries = readList(requiredKey(value, "entries", path), keyPath(path, "entries"), readHistoryEntry);
  out.redo = optionalRedo(value, path);
  return out;
}

ServerDictationCheckpoint readCheckpoint(const Json& value, const std::string& path) {
  expectObject(value, path);
  ServerDictationCheckpoint out;
  out.accepted = readAccepted(requiredKey(value, "accepted", path), keyPath(path, "accepted"));
  out.visible_raw = requiredText(value, "visible_raw", path);
  if (const Json* history = optionalKey(value, "history")) {
    out.history = readHistoryCheckpoint(*history, keyPath(path, "history"));
  }
  return out;
}

ServerDictationSnapshot::History::Delta readDelta(const Json& value, const std::string& path) {
  expectObject(value, path);
  ServerDictationSnapshot::History::Delta out;
  // Sign and size are not checked here, because they mean something only against a baseline;
  // rebuildDraftText returns nothing for a pair that does not fit.
  out.prefix = requiredI64(value, "prefix", path);
  out.suffix = requiredI64(value, "suffix", path);
  out.text = requiredText(value, "text", path);
  return out;
}

ServerDictationSnapshot::History::Entry readSnapshotEntry(const Json& value, const std::string& path) {
  expectObject(value, path);
  ServerDictationSnapshot::History::Entry out;
  out.id = requiredU64(value, "id", path);
  out.edit_id = optionalText(value, "edit_id", path);
  out.prefix = requiredI64(value, "prefix", path);
  out.suffix = requiredI64(value, "suffix", path);
  out.text = requiredText(value, "text", path);
  out.protections = readProtections(value, path);
  return out;
}

ServerDictationSnapshot::History readHistory(const Json& value, const std::string& path) {
  expectObject(value, path);
  ServerDictationSnapshot::History out;
  out.serial = requiredU64(value, "serial", path);
  // readU64 already takes a value and a path, so it serves as the element reader and a bad number
  // is reported with its index, as in "history.ids[3]".
  out.ids = readList(requiredKey(value, "ids", path), keyPath(path, "ids"), readU64);
  out.current = readDelta(requiredKey(value, "current", path), keyPath(path, "current"));
  out.entries = readList(requiredKey(value, "entries", path), keyPath(path, "entries"), readSnapshotEntry);
  out.available = requiredBool(value, "available", path);
  out.redo = optionalRedo(value, path);
  // Without the key the field keeps the default of its record.
  if (const Json* flag = optionalKey(value, "redo_available")) {
    out.redo_available = readBool(*flag, keyPath(path, "redo_available"));
  }
  return out;
}

ServerDictationSnapshot readSnapshot(const Json& value, const std::string& path) {
  expectObject(value, path);
  ServerDictationSnapshot out;
  out.epoch = requiredText(value, "epoch", path);
  out.revision = requiredU64(value, "revision", path);
  out.command = requiredU64(value, "command", path);
  {
    // Read in place because this checkpoint carries visible_tail and no visible_raw, which
    // readCheckpoint would demand.
    const std::string at = keyPath(path, "checkpoint");
    const Json& checkpoint = requiredKey(value, "checkpoint", path);
    expectObject(checkpoint, at);
    out.checkpoint.accepted = readAccepted(requiredKey(checkpoint, "accepted", at), keyPath(at, "accepted"));
    out.checkpoint.visible_tail = requiredText(checkpoint, "visible_tail", at);
  }
  out.recovery_pending = requiredBool(value, "recovery_pending", path);
  out.pending = requiredBool(value, "pending", path);
  // The offer may be absent, but one that is present must have a valid id; a broken offer fails
  // the whole snapshot.
  if (const Json* offer = optionalKey(value, "offer")) {
    const std::string at = keyPath(path, "offer");
    expectObject(*offer, at);
    out.offer = ServerDictationSnapshot::Offer{requiredU64(*offer, "id", at)};
  }
  if (const Json* history = optionalKey(value, "history")) out.history = readHistory(*history, keyPath(path, "history"));
  return out;
}

DraftHistoryFrame readFrame(const Json& value, const std::string& path) {
  expectObject(value, path);
  DraftHistoryFrame out;
  out.command = requiredU64(value, "command", path);
  // Required here, while a snapshot may come without its history.
  out.history = readHistory(requiredKey(value, "history", path), keyPath(path, "history"));
  return out;
}

std::vector<DictationRedoEntry> readRedoList(const Json& value, const std::string& path) {
  return readList(value, path, readRedoEntry);
}

// The reader's messages quote the input they stopped at ("last read: '...'"),
// which would put draft text into a log line; only the part before is kept.
std::string withoutInputExcerpt(std::string description) {
  // The position of the fault stands before the marker and is kept. A description without the
  // marker passes through whole.
  if (auto at = description.find("; last read:"); at != std::string::npos) description.erase(at);
  return description;
}

// Nesting is bounded while parsing, so neither the parser's document nor
// anything that walks it later can exhaust the stack on hostile input.
Json parseBounded(std::string_view text) {
  // Runs while the parser works, so input that nests too deeply stops there instead of first
  // growing into a full tree. Returning true keeps the value; false would drop it from the result.
  const auto bounded = [](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaximumDraftJSONDepth) throw DraftDecodingError("the data nests more deeply than allowed");
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), bounded);
  } catch (const DraftDecodingError&) {
    // Already carries its own message from the depth check, so it leaves unchanged rather than
    // being worded as a syntax error.
    throw;
  } catch (const Json::exception& error) {
    throw DraftDecodingError("not JSON: " + withoutInputExcerpt(error.what()));
  }
}

// Tag dispatch from the record type to its reader.
template <typename Record>
struct Tag {};
// Overloads cannot differ by return type alone, so the empty tag argument selects the reader. The
// empty path starts the key paths at the record itself.
ServerDictationAccepted read(const Json& v, Tag<ServerDictationAccepted>) { return readAccepted(v, ""); }
ServerDictationCheckpoint read(const Json& v, Tag<ServerDictationCheckpoint>) { return readCheckpoint(v, ""); }
DictationHistoryCheckpoint read(const Json& v, Tag<DictationHistoryCheckpoint>) {
  return readHistoryCheckpoint(v, "");
}
DictationHistoryEntry read(const Json& v, Tag<DictationHistoryEntry>) { return readHistoryEntry(v, ""); }
DictationRedoEntry read(const Json& v, Tag<DictationRedoEntry>) { return readRedoEntry(v, ""); }
std::vector<DictationRedoEntry> read(const Json& v, Tag<std::vector<DictationRedoEntry>>) {
  return readRedoList(v, "");
}
ServerDictationSnapshot read(const Json& v, Tag<ServerDictationSnapshot>) { return readSnapshot(v, ""); }
DraftHistoryFrame read(const Json& v, Tag<DraftHistoryFrame>) { return readFrame(v, ""); }

// ---------------------------------------------------------------------------
// Encoding

std::string dumpCompact(const Json& json) {
  try {
    // Default options: compact, UTF-8 as is, "/" unescaped; ill-formed UTF-8
    // is refused rather than replaced, so nothing is silently altered.
    return json.dump();
  } catch (const Json::type_error&) {
    throw DraftEncodingError("a draft text is not well-formed UTF-8");
  }
}

template <typename Value>
std::string encodeValue(const Value& value) {
  // The overload of to_json is chosen by the record's type. Keys are written in sorted order
  // whatever the order of assignment, so "edit_id" comes out before "id" although it is set last.
  Json json;
  to_json(json, value);
  return dumpCompact(json);
}

template <typename Value>
std::string encodeList(const std::vector<Value>& values) {
  // Starts as an array because a default JSON value is null, and an empty list must encode as
  // "[]". trimDraftHistory relies on this compact form when it adds up sizes: entries of 40 and 50
  // bytes make 2 + 40 + 1 + 50 = 93.
  Json json = Json::array();
  for (const auto& value : values) {
    Json element;
    to_json(element, value);
    json.push_back(std::move(element));
  }
  return dumpCompact(json);
}

// Each element is converted by the JSON conversion of ProtectedCorrection itself. An empty list
// gives "[]", which readProtections needs on the way back.
Json protectionsJSON(const std::vector<ProtectedCorrection>& protections) {
  Json json = Json::array();
  for (const auto& protection : protections) json.push_back(protection);
  return json;
}

// Builds a tree rather than text, so that the list can be placed inside its parent before the
// single dump.
Json redoJSON(const std::vector<DictationRedoEntry>& redo) {
  Json json = Json::array();
  for (const auto& entry : redo) {
    Json element;
    to_json(element, entry);
    json.push_back(std::move(element));
  }
  return json;
}

}  // namespace

// ---------------------------------------------------------------------------

bool operator==(const ServerDictationAccepted& a, const ServerDictationAccepted& b) {
  // Equal records may still differ in bytes and in scalar count, since "é" can be one scalar or
  // two. Equality therefore does not show that a delta made for one text fits the other.
  return sameText(a.raw, b.raw) && sameText(a.text, b.text) && a.protections == b.protections;
}

bool operator==(const DictationHistoryEntry& a, const DictationHistoryEntry& b) {
  return a.id == b.id && sameText(a.text, b.text) && a.protections == b.protections && sameText(a.edit_id, b.edit_id);
}

bool operator==(const DictationRedoEntry& a, const DictationRedoEntry& b) {
  return sameText(a.id, b.id) && sameText(a.text, b.text) && a.protections == b.protections;
}

bool operator==(const DictationDraftSnapshot& a, const DictationDraftSnapshot& b) {
  return sameText(a.text, b.text) && a.protections == b.protections;
}

bool operator==(const DictationHistoryCheckpoint& a, const DictationHistoryCheckpoint& b) {
  // Entries and redo compare element by element in order, through the operators above. An absent
  // redo list is not equal to an empty one.
  return a.serial == b.serial && sameText(a.current, b.current) && a.entries == b.entries && a.redo == b.redo;
}

bool operator==(const ServerDictationCheckpoint& a, const ServerDictationCheckpoint& b) {
  return a.accepted == b.accepted && sameText(a.visible_raw, b.visible_raw) && a.history == b.history;
}

bool operator==(const DraftRedoOffer& a, const DraftRedoOffer& b) {
  // The session counts too: the same id offered in another session is a different offer.
  return sameText(a.id, b.id) && a.sessionID == b.sessionID;
}

// The baseline must be the exact text the delta was made against. Another text that is long enough
// is cut and joined without an error.
std::optional<std::string> ServerDictationSnapshot::History::Delta::rebuilt(std::string_view baseline) const {
  return rebuildDraftText(baseline, prefix, suffix, text);
}

// Rebuilds only the text; the entry's ids and protections play no part.
std::optional<std::string> ServerDictationSnapshot::History::Entry::rebuilt(std::string_view baseline) const {
  return rebuildDraftText(baseline, prefix, suffix, text);
}

// Keeps the first `prefix` and the last `suffix` scalars of the baseline and puts `text` between
// them. For "hello world" with prefix 5, suffix 5 and text "-", the result is "hello-world".
// Returns nothing when a count is negative or the two together exceed the baseline's scalars.
std::optional<std::string> rebuildDraftText(std::string_view baseline, int64_t prefix, int64_t suffix,
                                            std::string_view text) {
  if (prefix < 0 || suffix < 0) return std::nullopt;
  // The scalar walk indexes with 32 bits; no draft comes near 2 GiB.
  if (baseline.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(baseline.data());
  const auto length = static_cast<int32_t>(baseline.size());

  // Counts scalars, not bytes: "né" has 3 bytes but counts 2. U8_NEXT moves forward even over
  // ill-formed bytes, so the loop ends, and the second walk below steps in the same way.
  int64_t count = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    (void)scalar;
    ++count;
  }
  // Written so that no value of prefix and suffix can overflow.
  if (prefix > count || count - prefix < suffix) return std::nullopt;

  // Byte offsets where the kept head ends and the kept tail begins.
  const int64_t tailStart = count - suffix;
  int32_t headEnd = 0;
  int32_t tailBegin = 0;
  int64_t index = 0;
  int32_t i = 0;
  // The check above ensures prefix <= tailStart <= count, so headEnd is set before the loop ends
  // and nothing past the baseline is read. For "né!" with prefix 1 and suffix 1, count is 3 and
  // tailStart 2, which gives headEnd 1 and tailBegin 3.
  while (true) {
    // Tested before the tail, whose branch leaves the loop: when prefix equals tailStart both
    // match at the same index, nothing is cut out and the text is purely inserted.
    if (index == prefix) headEnd = i;
    if (index == tailStart) {
      tailBegin = i;
      break;
    }
    UChar32 scalar;
    U8_NEXT(bytes, i, length, scalar);
    (void)scalar;
    ++index;
  }

  std::string out;
  // The three parts add up to the exact final length.
  out.reserve(static_cast<std::size_t>(headEnd) + text.size() + static_cast<std::size_t>(length - tailBegin));
  out.append(baseline.substr(0, static_cast<std::size_t>(headEnd)));
  out.append(text);
  out.append(baseline.substr(static_cast<std::size_t>(tailBegin)));
  return out;
}

nlohmann::json parseDraftJSON(std::string_view json) { return parseBounded(json); }

std::shared_ptr<const ParsedMessage> parseDraftFrame(const ReceivedMessage& frame) {
  // A document the frame already carries is reused, which saves a second parse of the same text.
  auto parsed = frame.parsed ? frame.parsed : ParsedMessage::parse(frame.text);
  // Not JSON, or too deep: the bounded parser meets the fault where it did
  // before and reports it the same way.
  if (!parsed || parsed->depth > kMaximumDraftJSONDepth) (void)parseBounded(frame.text);
  // Reached when the bounded parse found no fault although the frame's own parse had failed. The
  // frame is still refused, so a caller never receives null.
  if (!parsed) throw DraftDecodingError("not JSON");
  if (parsed->depth > kMaximumDraftJSONDepth) throw DraftDecodingError("the data nests more deeply than allowed");
  return parsed;
}

template <typename Record>
Record decodeDraft(std::string_view json) {
  // The whole text is parsed before a key is read, so a syntax or depth fault is reported ahead of
  // a missing key.
  const Json parsed = parseBounded(json);
  return read(parsed, Tag<Record>{});
}

// The template's body is in this source file, so each record type decoded elsewhere needs its
// instantiation here. A new type also needs a `read` overload above, or its line does not compile.
template ServerDictationAccepted decodeDraft<ServerDictationAccepted>(std::string_view);
template ServerDictationCheckpoint decodeDraft<ServerDictationCheckpoint>(std::string_view);
template DictationHistoryCheckpoint decodeDraft<DictationHistoryCheckpoint>(std::string_view);
template DictationHistoryEntry decodeDraft<DictationHistoryEntry>(std::string_view);
template DictationRedoEntry decodeDraft<DictationRedoEntry>(std::string_view);
template std::vector<DictationRedoEntry> decodeDraft<std::vector<DictationRedoEntry>>(std::string_view);
template ServerDictationSnapshot decodeDraft<ServerDictationSnapshot>(std::string_view);
template DraftHistoryFrame decodeDraft<DraftHistoryFrame>(std::string_view);

// Each overload throws DraftEncodingError when a text is not well-formed UTF-8; draftHistoryFits
// turns that into "does not fit".
std::string encodeDraft(const ServerDictationAccepted& value) { return encodeValue(value); }
std::string encodeDraft(const ServerDictationCheckpoint& value) { return encodeValue(value); }
std::string encodeDraft(const DictationHistoryCheckpoint& value) { return encodeValue(value); }
std::string encodeDraft(const DictationHistoryEntry& value) { return encodeValue(value); }
std::string encodeDraft(const DictationRedoEntry& value) { return encodeValue(value); }
// trimDraftHistory needs both the list overload and the single-entry overload of a type: it
// measures entry by entry, then checks the list as a whole.
std::string encodeDraft(const std::vector<DictationHistoryEntry>& value) { return encodeList(value); }
std::string encodeDraft(const std::vector<DictationRedoEntry>& value) { return encodeList(value); }
std::string encodeDraft(const DictationDraftSnapshot& value) { return encodeValue(value); }
std::string encodeDraft(const std::vector<DictationDraftSnapshot>& value) { return encodeList(value); }

void to_json(Json& json, const ServerDictationAccepted& value) {
  // Replaces whatever the target held, so no key of an earlier value survives.
  json = Json::object();
  json["raw"] = value.raw;
  json["text"] = value.text;
  json["protections"] = protectionsJSON(value.protections);
}

void to_json(Json& json, const DictationRedoEntry& value) {
  json = Json::object();
  json["id"] = value.id;
  json["text"] = value.text;
  json["protections"] = protectionsJSON(value.protections);
}

void to_json(Json& json, const DictationDraftSnapshot& value) {
  json = Json::object();
  json["text"] = value.text;
  json["protections"] = protectionsJSON(value.protections);
}

void to_json(Json& json, const DictationHistoryEntry& value) {
  json = Json::object();
  json["id"] = value.id;
  json["text"] = value.text;
  json["protections"] = protectionsJSON(value.protections);
  // Left out when absent rather than written as null; the reader takes both as absent.
  if (value.edit_id) json["edit_id"] = *value.edit_id;
}

void to_json(Json& json, const DictationHistoryCheckpoint& value) {
  json = Json::object();
  json["serial"] = value.serial;
  json["current"] = value.current;
  Json entries = Json::array();
  for (const auto& entry : value.entries) {
    Json element;
    to_json(element, entry);
    entries.push_back(std::move(element));
  }
  json["entries"] = std::move(entries);
  // Tests presence, not emptiness: an empty list is still written, as "[]", and is read back as a
  // list.
  if (value.redo) json["redo"] = redoJSON(*value.redo);
}

void to_json(Json& json, const ServerDictationCheckpoint& value) {
  json = Json::object();
  Json accepted;
  to_json(accepted, value.accepted);
  json["accepted"] = std::move(accepted);
  json["visible_raw"] = value.visible_raw;
  // A checkpoint without history gets no key at all, which matches the optional lookup in
  // readCheckpoint.
  if (value.history) {
    Json history;
    to_json(history, *value.history);
    json["history"] = std::move(history);
  }
}

// Lets the JSON library's own conversions use the same readers. Paths start afresh at the
// converted value, so an error names keys relative to it and not to an enclosing document. The
// target is assigned only after the reader returns, so a failure leaves it as it was.
void from_json(const Json& json, ServerDictationAccepted& value) { value = readAccepted(json, ""); }
void from_json(const Json& json, ServerDictationCheckpoint& value) { value = readCheckpoint(json, ""); }
void from_json(const Json& json, DictationHistoryCheckpoint& value) { value = readHistoryCheckpoint(json, ""); }
void from_json(const Json& json, DictationHistoryEntry& value) { value = readHistoryEntry(json, ""); }
void from_json(const Json& json, DictationRedoEntry& value) { value = readRedoEntry(json, ""); }
void from_json(const Json& json, ServerDictationSnapshot& value) { value = readSnapshot(json, ""); }
void from_json(const Json& json, DraftHistoryFrame& value) { value = readFrame(json, ""); }

}  // namespace rz
