/*
 * Turns history events, build identities and batches into compact JSON and back, and reads the
 * files of the earlier spool layout. Encoding has two paths that must give the same bytes for an
 * event: `eventObject` makes a JSON document, `appendHistoryEvent` writes the text straight into a
 * buffer. Decoding parses without exceptions, fetches each key through a typed getter and gives
 * nothing at the first mismatch. The spool functions add size limits, the identity check and the
 * history policy on top of plain decoding.
 */
#include "eventhistory/UnifiedHistoryEvent.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "eventhistory/UnifiedHistoryPolicy.h"
#include "foundation/DiagnosticEvent.h"
#include "foundation/RotatingHistoryFiles.h"

namespace rz {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The ordered JSON type keeps insertion order, so these assignments fix the order of the keys.
// `appendHistoryEvent` spells out the same order by hand; a key added, moved or renamed here has
// to change there too.
ordered eventObject(const UnifiedHistoryEvent& event) {
  ordered fields = ordered::object();
  for (const auto& [key, value] : event.fields) fields[key] = value;
  ordered object = ordered::object();
  object["id"] = event.id;
  object["sessionID"] = event.sessionID;
  object["appSessionID"] = event.appSessionID;
  object["sequence"] = event.sequence;
  object["timestampMs"] = event.timestampMs;
  object["category"] = event.category;
  object["level"] = event.level;
  object["fields"] = std::move(fields);
  object["omittedFields"] = event.omittedFields;
  return object;
}

// An indent of -1 gives the compact form. The replace handler puts U+FFFD in place of bytes that
// are not UTF-8; with the default handler `dump` would throw on them.
std::string written(const ordered& value) {
  return value.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<int64_t> integer(const json& object, const char* key) {
  const json* value = member(object, key);
  if (!value) return std::nullopt;
  // The parser stores 5 as unsigned and -5 as signed, so both kinds are looked at. An unsigned
  // value above INT64_MAX, such as 9223372036854775808, gives nothing instead of wrapping to a
  // negative one, and 5.0 is a float and is refused.
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

std::optional<UnifiedHistoryEvent> eventFrom(const json& object) {
  if (!object.is_object()) return std::nullopt;
  UnifiedHistoryEvent event;
  auto id = text(object, "id");
  auto sessionID = text(object, "sessionID");
  auto appSessionID = text(object, "appSessionID");
  const json* sequence = member(object, "sequence");
  auto timestampMs = integer(object, "timestampMs");
  auto category = text(object, "category");
  auto level = text(object, "level");
  const json* fields = member(object, "fields");
  auto omitted = integer(object, "omittedFields");
  // The sequence is checked as unsigned here rather than through `integer`, which would refuse the
  // upper half of its uint64_t range. A negative sequence fails this test.
  if (!id || !sessionID || !appSessionID || !sequence || !sequence->is_number_unsigned() || !timestampMs ||
      !category || !level || !fields || !fields->is_object() || !omitted) {
    return std::nullopt;
  }
  for (const auto& [key, value] : fields->items()) {
    // One field value that is not a string rejects the whole event, not just that field.
    if (!value.is_string()) return std::nullopt;
    event.fields.emplace(key, value.get<std::string>());
  }
  event.id = std::move(*id);
  event.sessionID = std::move(*sessionID);
  event.appSessionID = std::move(*appSessionID);
  event.sequence = sequence->get<uint64_t>();
  event.timestampMs = *timestampMs;
  event.category = std::move(*category);
  event.level = std::move(*level);
  event.omittedFields = *omitted;
  return event;
}

// With exceptions off, malformed input gives a discarded value. That is not an object, so the
// `is_object` test in each decoder turns it into nothing.
json parsed(std::string_view text) { return json::parse(text, nullptr, false); }

// A digit, then at most 63 letters, digits, points or hyphens.
bool isVersionText(std::string_view text) {
  // The emptiness test comes first because text[0] is read after it. "1.2.0-rc1" passes; "v1.2"
  // fails at its first character.
  if (text.empty() || text.size() > 64 || text[0] < '0' || text[0] > '9') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

}  // namespace

namespace {

// A string as the JSON encoder writes it. A text that needs no escaping
// (printable ASCII but the quote and the backslash: every id, number and
// contract word) is copied between quotes; any other goes through the
// encoder, which escapes it and replaces bytes that are not UTF-8.
void appendJSONText(std::string& out, std::string_view text) {
  if (!isPlainJSONText(text)) {
    out += written(ordered(std::string(text)));
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The event's compact JSON, as `written(eventObject(event))` gives it,
// without making the document: one string, grown once.
void appendHistoryEvent(std::string& out, const UnifiedHistoryEvent& event) {
  // The fixed keys and punctuation take 123 bytes, which leaves 37 of the 160 for the three
  // numbers; the 6 per field are four quotes, a colon and a comma. This is only an estimate:
  // escaping can make the text longer, and the string then grows as usual.
  std::size_t length = 160 + event.id.size() + event.sessionID.size() + event.appSessionID.size() +
                       event.category.size() + event.level.size();
  for (const auto& [key, value] : event.fields) length += key.size() + value.size() + 6;
  out.reserve(out.size() + length);
  out += "{\"id\":";
  appendJSONText(out, event.id);
  out += ",\"sessionID\":";
  appendJSONText(out, event.sessionID);
  out += ",\"appSessionID\":";
  appendJSONText(out, event.appSessionID);
  out += ",\"sequence\":";
  out += std::to_string(event.sequence);
  out += ",\"timestampMs\":";
  out += std::to_string(event.timestampMs);
  out += ",\"category\":";
  appendJSONText(out, event.category);
  out += ",\"level\":";
  appendJSONText(out, event.level);
  out += ",\"fields\":{";
  bool first = true;
  // The map yields its keys in sorted order, the order in which `eventObject` inserts them, so
  // both paths agree on the fields as well.
  for (const auto& [key, value] : event.fields) {
    if (!first) out += ',';
    first = false;
    appendJSONText(out, key);
    out += ':';
    appendJSONText(out, value);
  }
  out += "},\"omittedFields\":";
  out += std::to_string(event.omittedFields);
  out += '}';
}

}  // namespace

std::string encodeHistoryEvent(const UnifiedHistoryEvent& event) {
  std::string out;
  appendHistoryEvent(out, event);
  return out;
}

std::string encodedHistoryLine(const UnifiedEventHistoryIdentity& identity, const UnifiedHistoryEvent& event) {
  std::string out;
  appendHistoryLine(out, identity, event);
  return out;
}

void appendHistoryLine(std::string& out, const UnifiedEventHistoryIdentity& identity, const UnifiedHistoryEvent& event) {
  // The line holds version and build but not the channel, and no line break follows its closing
  // brace. Whatever `out` already held stays in front.
  out += "{\"version\":";
  appendJSONText(out, identity.version);
  out += ",\"build\":";
  appendJSONText(out, identity.build);
  out += ",\"event\":";
  appendHistoryEvent(out, event);
  out += '}';
}


std::optional<UnifiedHistoryEvent> decodeHistoryEvent(std::string_view text) { return eventFrom(parsed(text)); }

// The version and build are judged by their form, not compared with the running build, so a
// process can read what another build of its channel wrote.
bool UnifiedEventHistoryIdentity::readableOn(std::string_view readingChannel) const {
  return isVersionText(version) && isVersionText(build) && channel == readingChannel;
}

std::string encodeHistoryIdentity(const UnifiedEventHistoryIdentity& identity) {
  ordered object = ordered::object();
  object["version"] = identity.version;
  object["build"] = identity.build;
  object["channel"] = identity.channel;
  return written(object);
}

std::optional<UnifiedEventHistoryIdentity> decodeHistoryIdentity(std::string_view input) {
  const json object = parsed(input);
  // Only presence and type are checked here; `readableOn` judges the texts themselves.
  if (!object.is_object()) return std::nullopt;
  auto version = text(object, "version");
  auto build = text(object, "build");
  auto channel = text(object, "channel");
  if (!version || !build || !channel) return std::nullopt;
  return UnifiedEventHistoryIdentity{std::move(*version), std::move(*build), std::move(*channel)};
}

HistoryFileEntry historyFileEntry(const UnifiedEventHistoryIdentity& identity, const UnifiedHistoryEvent& event) {
  HistoryFileEntry entry;
  entry.version = identity.version;
  entry.build = identity.build;
  entry.event = eventObject(event);
  return entry;
}

std::optional<UnifiedHistoryEvent> historyEvent(const HistoryFileEntry& entry) {
  // The copy into the unordered JSON type loses the key order, which does not matter because
  // `eventFrom` looks keys up by name.
  return eventFrom(json(entry.event));
}

std::string encodeHistoryBatch(const UnifiedHistoryBatch& batch) {
  ordered events = ordered::array();
  for (const auto& event : batch.events) events.push_back(eventObject(event));
  ordered object = ordered::object();
  object["schema"] = batch.schema;
  object["batchID"] = batch.batchID;
  object["version"] = batch.version;
  object["build"] = batch.build;
  object["channel"] = batch.channel;
  object["events"] = std::move(events);
  return written(object);
}

std::optional<UnifiedHistoryBatch> decodeHistoryBatch(std::string_view input) {
  const json object = parsed(input);
  if (!object.is_object()) return std::nullopt;
  auto schema = integer(object, "schema");
  auto batchID = text(object, "batchID");
  auto version = text(object, "version");
  auto build = text(object, "build");
  auto channel = text(object, "channel");
  const json* events = member(object, "events");
  if (!schema || !batchID || !version || !build || !channel || !events || !events->is_array()) return std::nullopt;
  UnifiedHistoryBatch batch;
  for (const auto& element : *events) {
    auto event = eventFrom(element);
    // A single event that does not decode rejects the batch, whereas `pendingEvents` skips a bad
    // line and goes on.
    if (!event) return std::nullopt;
    batch.events.push_back(std::move(*event));
  }
  batch.schema = *schema;
  batch.batchID = std::move(*batchID);
  batch.version = std::move(*version);
  batch.build = std::move(*build);
  batch.channel = std::move(*channel);
  return batch;
}

std::optional<std::vector<UnifiedHistoryEvent>> LegacyHistorySpool::pendingEvents(std::string_view contents) {
  // Exactly 24,576 bytes is still accepted. Empty contents give an empty list, which is not the
  // same as nothing.
  if (contents.size() > kMaxPendingBytes) return std::nullopt;
  std::vector<UnifiedHistoryEvent> events;
  std::size_t start = 0;
  while (start < contents.size()) {
    std::size_t end = contents.find('\n', start);
    // The last line may lack its line break. In "a\nb" the second search finds none, so end
    // becomes 3, the line is "b", and start becomes 4, which ends the loop.
    if (end == std::string_view::npos) end = contents.size();
    const std::string_view line = contents.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    auto event = decodeHistoryEvent(line);
    if (event && UnifiedHistoryPolicy::valid(*event)) events.push_back(std::move(*event));
  }
  return events;
}

std::optional<UnifiedEventHistoryIdentity> LegacyHistorySpool::pendingIdentity(std::string_view contents,
                                                                             std::string_view channel) {
  if (contents.size() > kMaxIdentityBytes) return std::nullopt;
  auto identity = decodeHistoryIdentity(contents);
  if (!identity || !identity->readableOn(channel)) return std::nullopt;
  return identity;
}

bool LegacyHistorySpool::isSealedBatchName(std::string_view name) {
  static constexpr std::string_view kSuffix = ".json.gz";
  // The size test comes before the subtraction, which would wrap for a name shorter than the
  // suffix. "5.json.gz" is the shortest name that passes.
  return !name.empty() && name[0] >= '0' && name[0] <= '9' && name.size() > kSuffix.size() &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

std::string LegacyHistorySpool::sealedBatchName(const UnifiedHistoryBatch& batch) {
  // The largest timestamp counts, not the last one: events at 1000, 3000 and 2000 give a name that
  // begins with "3000-". A batch without events gets "0-".
  int64_t newest = 0;
  for (const auto& event : batch.events) newest = std::max(newest, event.timestampMs);
  return std::to_string(newest) + "-" + batch.batchID + ".json.gz";
}

std::optional<UnifiedHistoryBatch> LegacyHistorySpool::sealedBatch(std::string_view input, std::string_view channel) {
  auto batch = decodeHistoryBatch(input);
  // `decodeHistoryBatch` takes any integer as the schema, so this is where other layouts are
  // turned away.
  if (!batch || batch->schema != UnifiedHistoryBatch::kSchema) return std::nullopt;
  if (!UnifiedEventHistoryIdentity{batch->version, batch->build, batch->channel}.readableOn(channel)) {
    return std::nullopt;
  }
  // One event that is not valid refuses the batch, while a batch with no events passes this test.
  if (!std::all_of(batch->events.begin(), batch->events.end(), UnifiedHistoryPolicy::valid)) return std::nullopt;
  return batch;
}

}  // namespace rz
