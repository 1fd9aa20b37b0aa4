/*
 * Turns one line of text from the parent into a history event, a pause or a surface request, or
 * into a typed refusal. parse() builds the JSON value under a nesting bound and a repeated-key
 * check, and the parsed... helpers then judge that value without reading the text again. route()
 * parses once and offers the value to each helper in turn, holding back a parse error until the
 * earlier outcomes are ruled out; the other entry points parse for themselves and use the same
 * helpers. A helper's "no" means the line has another shape, while an exception means it is
 * refused.
 */
#include "bridge/ElectronHelperRequestDecoder.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "bridge/BridgeIdentifierText.h"

namespace rz {

namespace {

using Json = nlohmann::json;
using Kind = ElectronHelperProtocolError::Kind;

// The reader's descriptions quote the input they stopped at ("last read:
// '...'"), which may be the secret itself; only the part before the quote is
// kept.
std::string withoutInputExcerpt(std::string description) {
  // Cuts at whichever marker comes first: "invalid literal; last read: 'ab'" becomes "invalid
  // literal". The bare quote covers texts that quote input without the longer marker, and the loop
  // below trims the space or colon left dangling.
  for (const char* marker : {"; last read:", "'"}) {
    if (auto at = description.find(marker); at != std::string::npos) description.erase(at);
  }
  while (!description.empty() && (description.back() == ' ' || description.back() == ':')) description.pop_back();
  return description;
}

// Builds the value like the plain reader and refuses nesting beyond the
// bound, so that neither the reader nor anything that later walks the value
// can run out of stack on hostile input. An event's depth is the number of
// arrays and objects around it (a container's own start and end count those
// around the container). A reader with a callback did this before, at twice
// the cost of the whole line: it made a value of every key for the callback.
// A key repeated within one object is refused as a malformed request: the
// plain reader would keep the last of them silently, so a line could carry
// one secret for a reader that takes the first and another for this one.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  // The true makes the base throw on a syntax error instead of returning false, which is why
  // parse() can ignore the result of sax_parse.
  explicit BoundedBuilder(Json& result) : Base(result, true) {}

  // The base's handlers are not virtual. These hide them, and they are called because sax_parse is
  // a template over the handler's type; passing the builder as a Base pointer would skip the
  // checks.
  bool null() { return check(depth_) && Base::null(); }
  bool boolean(bool value) { return check(depth_) && Base::boolean(value); }
  bool number_integer(Json::number_integer_t value) { return check(depth_) && Base::number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return check(depth_) && Base::number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return check(depth_) && Base::number_float(value, text);
  }
  bool string(Json::string_t& value) { return check(depth_) && Base::string(value); }
  bool binary(Json::binary_t& value) { return check(depth_) && Base::binary(value); }
  bool key(Json::string_t& value) {
    if (!check(depth_)) return false;
    // Only the innermost open object's set is consulted, so {"a":1,"a":2} is refused while
    // {"a":{"a":1}} is accepted. The reader has already decoded escapes, so two spellings of one
    // key count as a repeat.
    if (!keys_.back().insert(value).second) throw ElectronHelperProtocolError(Kind::malformedMessage);
    return Base::key(value);
  }
  bool start_object(std::size_t elements) {
    // The depth is checked before it grows, so a container is judged by what surrounds it. With a
    // bound of 64, the 65th nested container may still open, seeing depth 64, but any value, key
    // or container inside it sees 65 and is refused.
    if (!check(depth_) || !Base::start_object(elements)) return false;
    ++depth_;
    keys_.emplace_back();
    return true;
  }
  bool start_array(std::size_t elements) {
    if (!check(depth_) || !Base::start_array(elements)) return false;
    ++depth_;
    keys_.emplace_back();  // an array has none; kept so each container ends its own
    return true;
  }
  bool end_object() {
    // Must undo exactly what the matching start did. No check is needed, since the depth only
    // falls here.
    --depth_;
    keys_.pop_back();
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    keys_.pop_back();
    return Base::end_array();
  }

 private:
  static bool check(int depth) {
    // Throws rather than returning false: a false would only stop sax_parse, and parse() would
    // hand back a half-built value as if it were complete.
    if (depth > ElectronHelperRequestDecoder::kMaximumJSONDepth) {
      throw ElectronHelperJSONError("The data nests more deeply than the reader accepts.");
    }
    return true;
  }
  // Equals keys_.size() between events; 0 means outside any container.
  int depth_ = 0;
  std::vector<std::set<std::string>> keys_;  // of each open container
};

// Two error types leave here: ElectronHelperJSONError for unreadable or too deeply nested text,
// and ElectronHelperProtocolError for a repeated key, which neither catch below takes. Callers
// must expect both.
Json parse(std::string_view line) {
  try {
    Json result;
    BoundedBuilder builder(result);
    // By default the reader also refuses anything but whitespace after the first value, so "{} {}"
    // is an error and not one object.
    Json::sax_parse(line.begin(), line.end(), &builder);
    return result;
  } catch (const ElectronHelperJSONError&) {
    throw;
  } catch (const Json::exception& error) {
    throw ElectronHelperJSONError(withoutInputExcerpt(error.what()));
  }
}

// For callers to whom an unreadable line simply means "not this shape"; the reason is lost.
std::optional<Json> parseQuietly(std::string_view line) {
  try {
    return parse(line);
  } catch (const ElectronHelperJSONError&) {
    return std::nullopt;
  } catch (const ElectronHelperProtocolError&) {
    return std::nullopt;
  }
}

// Equal counts plus the presence of each key rule out extra keys, provided the listed keys are
// distinct. An object with "authToken", "history" and one more has 3 keys against 2 and fails.
bool hasExactlyKeys(const Json& object, std::initializer_list<const char*> keys) {
  if (object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool tokenMatches(const Json& object, const std::string& expectedToken) {
  // A missing or non-string token is a plain mismatch, not an exception.
  auto it = object.find("authToken");
  if (it == object.end() || !it->is_string()) return false;
  return ElectronHelperRequestDecoder::securelyMatches(it->get_ref<const std::string&>(), expectedToken);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isStandardUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23, and 32 digits with 4
    // dashes make 36. Either letter case passes, and the version and variant digits are not
    // checked.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !isHex(text[i])) return false;
  }
  return true;
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isHistoryStage(const std::string& stage) {
  // The empty test must come first, because front() below is undefined on an empty string. The
  // allowed characters include no space or "=", so the stage stays a single word in the event's
  // "stage=" message.
  if (stage.empty() || stage.size() > ElectronHelperRequestDecoder::kMaximumHistoryStageBytes) return false;
  if (!isASCIILetter(stage.front())) return false;
  for (char c : stage) {
    if (!isASCIILetter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Null for a missing key or a non-string value. The pointer refers into `object` and is valid only
// while that value lives unchanged.
const std::string* text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// "sequence": a whole JSON number of 1 or more, in decimal.
std::optional<std::string> sequenceText(const Json& object) {
  auto it = object.find("sequence");
  if (it == object.end()) return std::nullopt;
  // Unsigned is tested first because is_number_integer() is also true for unsigned values, and a
  // number above the int64_t maximum would turn negative in the signed branch. Values such as 1.0
  // or 1e3 are stored as floating point and match neither branch.
  if (it->is_number_unsigned()) {
    const auto value = it->get<uint64_t>();
    return value >= 1 ? std::optional(std::to_string(value)) : std::nullopt;
  }
  if (it->is_number_integer()) {
    const auto value = it->get<int64_t>();
    return value >= 1 ? std::optional(std::to_string(value)) : std::nullopt;
  }
  return std::nullopt;
}

// The key=value pieces of an onboarding timeline detail, in order.
void addTimelineFields(const std::string& detail, const ElectronHelperRequestDecoder::HistoryFieldPolicy& policy,
                       DiagnosticMetadata& metadata) {
  std::size_t pieces = 0;
  std::size_t at = 0;
  // The limit counts non-empty pieces whether or not they hold a field, so the scan stops after 24
  // pieces however long the detail is. Repeated spaces are skipped without counting.
  while (at < detail.size() && pieces < ElectronHelperRequestDecoder::kHistoryFieldScanPieces) {
    auto end = detail.find(' ', at);
    if (end == std::string::npos) end = detail.size();
    if (end > at) {
      ++pieces;
      std::string_view piece(detail.data() + at, end - at);
      // At most two parts at "=", empty parts dropped (and not counted): a
      // leading "=" goes with its empty part, the first "=" after the key
      // splits, anything after it (a second "=" too) is the value.
      piece.remove_prefix(std::min(piece.find_first_not_of('='), piece.size()));
      // For "=a=b=c" the piece is now "a=b=c", giving key "a" and value "b=c". "a=" has no value
      // and is skipped, as is a piece made only of "=" signs, which is empty by now.
      const auto equals = piece.find('=');
      if (equals != std::string_view::npos && equals + 1 < piece.size() && policy) {
        const std::string key(piece.substr(0, equals));
        // The policy may replace the value or drop the field; a later piece with the same key
        // overwrites an earlier one.
        if (auto kept = policy(key, std::string(piece.substr(equals + 1)))) metadata[key] = *kept;
      }
    }
    at = end + 1;
  }
}

// Must never return: callers go on to dereference the pointer or optional they have just found
// empty.
void failMalformed() { throw ElectronHelperProtocolError(Kind::malformedMessage); }

}  // namespace

// The base is built before kind_, so the text is taken from the parameter through a static
// function.
ElectronHelperProtocolError::ElectronHelperProtocolError(Kind kind)
    : std::runtime_error(description(kind)), kind_(kind) {}

const char* ElectronHelperProtocolError::description(Kind kind) {
  switch (kind) {
    case Kind::oversizedMessage: return "The helper request exceeded the size limit.";
    case Kind::malformedMessage: return "The helper request was malformed.";
    case Kind::unauthenticated: return "The helper request was not authenticated.";
    case Kind::unexpectedField: return "The helper request contained an unexpected field.";
  }
  return "The helper request was malformed.";
}

bool ElectronHelperRequestDecoder::securelyMatches(std::string_view provided, std::string_view expected) {
  // The minimum applies to equal strings too: two empty strings do not match, and an expected
  // token under 32 bytes makes every line fail.
  if (provided.size() != expected.size() || provided.size() < kMinimumTokenBytes) return false;
  // Every position is visited whatever came before: the time depends only on
  // the length.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < provided.size(); ++i) {
    // XOR gives 0 only for equal bytes, and OR keeps any bit once set: 'a' against 'c' leaves
    // 0x02, which no later match can clear. The volatile accumulator keeps the compiler from
    // ending the loop early.
    difference = difference | static_cast<unsigned char>(provided[i] ^ expected[i]);
  }
  return difference == 0;
}


namespace {

// Declared ahead because consumeParsedHistory() calls it before its definition further down.
std::optional<DiagnosticEvent> parsedHistory(const Json& object, std::size_t lineBytes,
                                             const std::string& expectedToken,
                                             const ElectronHelperRequestDecoder::HistoryFieldPolicy& fieldPolicy);

// The result says whether the line was claimed as history, not whether its event was good. False
// leaves it for the next shape; once the keys and token match, the line is claimed even if its
// content is refused.
bool consumeParsedHistory(const std::optional<Json>& object, std::size_t lineBytes, const std::string& expectedToken,
                          const std::function<void(const DiagnosticEvent&)>& onEvent,
                          const std::function<void()>& onRejected,
                          const ElectronHelperRequestDecoder::HistoryFieldPolicy& fieldPolicy) {
  if (!object || !object->is_object()) return false;
  if (!hasExactlyKeys(*object, {"authToken", "history"})) return false;
  if (!tokenMatches(*object, expectedToken)) return false;

  std::optional<DiagnosticEvent> event;
  try {
    // Bad fields throw, while a line over the history limit returns nothing; both end in
    // onRejected. An authenticated 9,000-byte history line is therefore claimed and rejected, not
    // tried as a request.
    event = parsedHistory(*object, lineBytes, expectedToken, fieldPolicy);
  } catch (const std::exception&) {
    event.reset();
  }
  if (event) {
    // Called outside the try block, so an exception from the callback reaches the caller instead
    // of being counted as a bad line.
    if (onEvent) onEvent(*event);
  } else if (onRejected) {
    onRejected();
  }
  return true;
}

}  // namespace

bool ElectronHelperRequestDecoder::consumeHistory(std::string_view line, const std::string& expectedToken,
                                                  const std::function<void(const DiagnosticEvent&)>& onEvent,
                                                  const std::function<void()>& onRejected,
                                                  const HistoryFieldPolicy& fieldPolicy) {
  // Checked before parsing, so an overlong line costs no JSON work here.
  if (line.size() > kMaximumLineBytes) return false;
  return consumeParsedHistory(parseQuietly(line), line.size(), expectedToken, onEvent, onRejected, fieldPolicy);
}

std::optional<DiagnosticEvent> ElectronHelperRequestDecoder::history(std::string_view line,
                                                                     const std::string& expectedToken,
                                                                     const HistoryFieldPolicy& fieldPolicy) {
  // The length is judged first, so an overlong line gives nothing even when it is also unreadable.
  if (line.size() > kMaximumHistoryLineBytes) return std::nullopt;
  return parsedHistory(parse(line), line.size(), expectedToken, fieldPolicy);
}

namespace {

std::optional<DiagnosticEvent> parsedHistory(const Json& object, std::size_t lineBytes,
                                             const std::string& expectedToken,
                                             const ElectronHelperRequestDecoder::HistoryFieldPolicy& fieldPolicy) {
  // Repeated here because consumeParsedHistory() arrives with only the larger line limit applied.
  if (lineBytes > ElectronHelperRequestDecoder::kMaximumHistoryLineBytes) return std::nullopt;
  // Without a "history" key the line is some other shape, which is not an error. With the key, an
  // extra field or a wrong token is malformed.
  if (!object.is_object() || object.empty() || !object.contains("history")) return std::nullopt;
  if (!hasExactlyKeys(object, {"authToken", "history"}) || !tokenMatches(object, expectedToken)) failMalformed();

  const Json& history = object.at("history");
  if (!history.is_object() || !hasExactlyKeys(history, {"timestamp", "sessionID", "sequence", "stage", "detail"})) {
    failMalformed();
  }
  const std::string* timestamp = text(history, "timestamp");
  // Only the type and length are checked; the text is stored as sent and need not be a readable
  // time.
  if (!timestamp || timestamp->size() > ElectronHelperRequestDecoder::kMaximumHistoryTimestampBytes) failMalformed();
  const std::string* sessionID = text(history, "sessionID");
  if (!sessionID || !isStandardUUID(*sessionID)) failMalformed();
  const auto sequence = sequenceText(history);
  if (!sequence) failMalformed();
  const std::string* stage = text(history, "stage");
  if (!stage || !isHistoryStage(*stage)) failMalformed();
  const std::string* detail = text(history, "detail");
  if (!detail || detail->size() > ElectronHelperRequestDecoder::kMaximumHistoryDetailBytes) failMalformed();

  DiagnosticEvent event;
  event.schemaVersion = 1;
  event.timestamp = *timestamp;
  event.sessionID = *sessionID;
  // The line carries neither a process id nor a level, so both are fixed here.
  event.processID = 0;
  event.level = DiagnosticLevel::notice;
  event.category = "ElectronBridge";
  event.message = "[ElectronBridge] stage=" + *stage + " " + *detail;
  event.metadata["seq"] = *sequence;
  // Only this stage has its detail split into metadata; for others the detail stays in the message
  // text alone.
  if (*stage == "onboarding_timeline") addTimelineFields(*detail, fieldPolicy, event.metadata);
  return event;
}

bool parsedTaskTestPause(const std::optional<Json>& object, const std::string& expectedToken) {
  if (!object || !object->is_object()) return false;
  if (!hasExactlyKeys(*object, {"authToken", "taskTestPause"})) return false;
  const Json& pause = object->at("taskTestPause");
  // Only a literal true counts. With false or 1 the line is not a pause, and route() then refuses
  // it as a request with an unexpected field.
  if (!pause.is_boolean() || !pause.get<bool>()) return false;
  return tokenMatches(*object, expectedToken);
}

ElectronHelperDecodedRequest parsedRequest(const Json& object, const std::string& expectedToken) {
  if (!object.is_object()) failMalformed();
  // Unknown keys are refused before the token is looked at.
  for (const auto& item : object.items()) {
    const auto& key = item.key();
    if (key != "authToken" && key != "surface" && key != "message") {
      throw ElectronHelperProtocolError(Kind::unexpectedField);
    }
  }
  // Checked before the surface and message, so an unauthenticated sender learns nothing about
  // whether those were valid and the envelope decoder never sees its content.
  if (!tokenMatches(object, expectedToken)) throw ElectronHelperProtocolError(Kind::unauthenticated);
  const std::string* surfaceText = text(object, "surface");
  const auto surface = surfaceText ? webInterfaceSurfaceFromText(*surfaceText) : std::nullopt;
  if (!surface) failMalformed();
  auto message = object.find("message");
  if (message == object.end()) failMalformed();
  // A missing message is the link's own error, but a scalar one raises the envelope's error type,
  // so callers must handle both.
  if (!message->is_object() && !message->is_array()) throw WebInterfaceBridgeError::malformedMessage();
  // `logged` keeps its default of true; the transport sets it afterwards from its rate gate.
  return ElectronHelperDecodedRequest{*surface, WebInterfaceActionEnvelope::decodeValue(*message)};
}

}  // namespace

bool ElectronHelperRequestDecoder::taskTestPause(std::string_view line, const std::string& expectedToken) {
  return parsedTaskTestPause(parseQuietly(line), expectedToken);
}

ElectronHelperDecodedRequest ElectronHelperRequestDecoder::decode(std::string_view line,
                                                                  const std::string& expectedToken) {
  if (line.size() > kMaximumLineBytes) throw ElectronHelperProtocolError(Kind::oversizedMessage);
  return parsedRequest(parse(line), expectedToken);
}

ElectronHelperRequestDecoder::Routed ElectronHelperRequestDecoder::route(
    std::string_view line, const std::string& expectedToken,
    const std::function<void(const DiagnosticEvent&)>& onEvent, const std::function<void()>& onRejected,
    const HistoryFieldPolicy& fieldPolicy) {
  // At most one of these is filled. Errors are stored, not thrown, because the size refusal below
  // takes precedence: an overlong line that is also unreadable is reported as oversized.
  std::optional<Json> object;
  std::optional<ElectronHelperJSONError> unreadable;
  std::optional<ElectronHelperProtocolError> repeatedKey;
  try {
    object = parse(line);
  } catch (const ElectronHelperJSONError& error) {
    unreadable = error;
  } catch (const ElectronHelperProtocolError& error) {
    repeatedKey = error;
  }
  if (line.size() <= kMaximumLineBytes &&
      consumeParsedHistory(object, line.size(), expectedToken, onEvent, onRejected, fieldPolicy)) {
    return {LineKind::history, std::nullopt};
  }
  // Comes before the size refusal because taskTestPause() sets no length limit, and this must
  // answer as the separate calls would.
  if (parsedTaskTestPause(object, expectedToken)) return {LineKind::taskTestPause, std::nullopt};
  if (line.size() > kMaximumLineBytes) throw ElectronHelperProtocolError(Kind::oversizedMessage);
  if (unreadable) throw *unreadable;
  if (repeatedKey) throw *repeatedKey;
  // `object` is set by now, since a failed parse has thrown above.
  return {LineKind::request, parsedRequest(*object, expectedToken)};
}

std::string ElectronHelperProtocol::boundedShellSessionID(const std::optional<std::string>& value) {
  // Absence is tested before the value is read. Refused text is replaced by a fixed word and never
  // passed on: "abc", at 3 bytes, gives "invalid".
  if (!value || !isBridgeIdentifierText(*value, {16, 64, "_-"})) return "invalid";
  return *value;
}

}  // namespace rz
