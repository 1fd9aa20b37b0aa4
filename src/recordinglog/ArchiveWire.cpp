/*
 * Builds the evidence archive's requests and reads its replies and stored records. A batch becomes
 * JSON text; checkpointRequest compresses that text and takes the digest and file id from the
 * uncompressed bytes, and provesStorage later holds a receipt against the same digest and file id,
 * so both must come from one body. Error statuses become typed failures, whose kind gives the
 * reason for parking. The pending and ownership-transfer records are written and read by pairs of
 * functions whose keys must stay in step. No state is shared between calls.
 */
#include "recordinglog/ArchiveWire.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>

#include "platform/crypto.h"
#include "platform/url.h"
#include "recordinglog/RecordJSON.h"
#include "services/InternetDateTime.h"

namespace rz {

using namespace recordjson;

namespace {

using json = nlohmann::json;

// 30 days: 30 times 86,400 seconds.
constexpr double kTransferValiditySeconds = 2592000;
constexpr std::size_t kMaximumCaptureHashes = 4096;

// The alphabet sessionHash writes: '+', '/' and '=' are refused, since it replaces or drops them.
bool isSessionHashCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

double epochSeconds(platform::WallTime time) {
  return std::chrono::duration<double>(time.time_since_epoch()).count();
}

json eventJSON(const LocalRecordingLog::Event& event) {
  // The evidence encoder writes every date the same way, the event's too.
  auto object = recordjson::eventObject(event);
  // Overwrites the timestamp eventObject gave. The event holds seconds from the reference date, so
  // they are turned into a wall time before being formatted.
  object["timestamp"] =
      InternetDateTime::formatMilliseconds(InternetDateTime::fromReferenceDateSeconds(event.timestamp));
  return object;
}

// Reads a checkpoint body as the archive's request needs it: the whole text
// is checked as JSON (an error is the reader's own, thrown as it would throw
// it), but only the top-level string members are kept, so the events, most
// of the body, build no document. A member given twice counts as its last.
class TopLevelStrings {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool isObject() const { return isObject_; }
  // The member's text, or none when it is missing or not a string.
  std::optional<std::string> member(const std::string& key) const {
    // A key seen with a value that is not a string is stored holding none, so it answers the same
    // as a key that was not seen.
    const auto found = members_.find(key);
    return found == members_.end() ? std::nullopt : found->second;
  }

  // Values that are not strings are recorded as none instead of being passed over, so that a later
  // duplicate replaces an earlier string: {"a":"x","a":1} leaves "a" without text. Returning true
  // tells the parser to go on.
  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) { return scalar(std::nullopt); }
  bool number_unsigned(number_unsigned_t) { return scalar(std::nullopt); }
  bool number_float(number_float_t, const string_t&) { return scalar(std::nullopt); }
  bool string(string_t& value) { return scalar(std::move(value)); }
  bool binary(binary_t&) { return scalar(std::nullopt); }
  // The depth is tested before open() raises it, so only the outermost value can set the flag. A
  // top-level array leaves it false.
  bool start_object(std::size_t) {
    if (depth_ == 0) isObject_ = true;
    return open();
  }
  // Only names directly inside the outermost object are kept; a nested "dictation_id" must not
  // stand in for the top-level one.
  bool key(string_t& name) {
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(); }
  // The template keeps the error's concrete type when it is thrown. The throw is also what stops a
  // bad body, because checkpointRequest does not look at what sax_parse returns.
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // At depth 1 of a top-level array there is no key, so strings land under the empty one;
  // isObject() is what keeps such a body from being used.
  bool scalar(std::optional<std::string> value) {
    if (depth_ == 1) members_[key_] = std::move(value);
    return true;
  }
  // The member is set to none before the depth rises, or an earlier string under the same key
  // would survive. In {"a":"x","b":{"c":"y"}}, "a" is kept, "b" becomes none and "c", at depth 2,
  // is skipped.
  bool open() {
    if (depth_ == 1) members_[key_] = std::nullopt;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  bool isObject_ = false;
  // 0 outside the document, 1 among the outermost value's members, higher inside nested values.
  std::size_t depth_ = 0;
  std::string key_;
  std::map<std::string, std::optional<std::string>> members_;
};

}  // namespace

ArchiveWireFailure::ArchiveWireFailure(Kind kind)
    : std::runtime_error(kind == Kind::tooLarge ? "the evidence batch is larger than 32 MiB"
                                                : "the evidence batch could not be compressed or named"),
      kind_(kind) {}

// The message is the same for every kind, so a handler has to tell failures apart by kind().
EvidenceUploadFailure::EvidenceUploadFailure(Kind kind, double retryAfterSeconds)
    : std::runtime_error("the evidence archive gave no proof of storage"),
      kind_(kind),
      retryAfterSeconds_(retryAfterSeconds) {}

std::optional<std::string> EvidenceUploadFailure::parkingReason() const {
  switch (kind_) {
    case Kind::ownerUnverifiable: return "owner_unverifiable";
    case Kind::authenticationRequired: return "authentication_required";
    case Kind::invalidPayload: return "invalid_payload";
    case Kind::expired: return "expired";
    // retryAfter, accountChanged and unacknowledged come here. A new kind would too, and so would
    // not park unless given its own case.
    default: return std::nullopt;
  }
}

// The body matters only for 400 and 403; 401 and 410 throw whatever it holds.
void ArchiveWire::requireUploadStatus(int status, std::string_view body) {
  std::optional<std::string> code;
  // The last argument turns parse exceptions off: text that is no JSON gives a discarded value,
  // which is not an object, so the code stays empty and the status alone decides.
  auto parsed = json::parse(body.begin(), body.end(), nullptr, false);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
    code = parsed["error"].get<std::string>();
  using Kind = EvidenceUploadFailure::Kind;
  switch (status) {
    case 400:
      if (code && (code->starts_with("invalid_") || *code == "body_too_large" || *code == "checksum_mismatch" ||
                   *code == "empty_body"))
        throw EvidenceUploadFailure(Kind::invalidPayload);
      // A 400 with no code, or with one not listed, returns like an undecided status.
      return;
    case 401: throw EvidenceUploadFailure(Kind::authenticationRequired);
    case 403:
      // An empty optional is unequal to any text, so a 403 without a code returns.
      if (code == "capture_owner_mismatch") throw EvidenceUploadFailure(Kind::ownerUnverifiable);
      return;
    case 410: throw EvidenceUploadFailure(Kind::expired);
    default: return;
  }
}

std::optional<double> ArchiveWire::retryAfter(int status, const std::optional<std::string>& header) {
  if (status != 429 || !header || header->empty()) return std::nullopt;
  // The whole text must be a decimal number: no HTTP date, no hex, no trailing words.
  for (char c : *header)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E')
      return std::nullopt;
  // The filter above comes first because stod would accept "0x10", "inf" or a leading space. It
  // still lets through text such as "1-2", where stod stops after one character; used is then 1
  // against a size of 3, and the header is refused.
  std::size_t used = 0;
  double seconds = 0;
  try {
    // Throws when no number can be read, as for "e", or when it is out of range, as for "1e400";
    // both give none.
    seconds = std::stod(*header, &used);
  } catch (...) {
    return std::nullopt;
  }
  if (used != header->size() || !std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // "1e5" reads as 100,000 and comes back as 86,400.
  return std::min(seconds, 86400.0);
}

std::string ArchiveWire::sessionHash(std::string_view token) {
  const auto hash = platform::sha256(token);
  // 32 hash bytes encode to 44 characters, the last a '=' that the loop drops. The 43 left are the
  // length eligibleCaptures demands, so the two must change together.
  auto text = platform::base64Encode(hash);
  std::string result;
  for (char c : text) {
    if (c == '+') result += '-';
    else if (c == '/') result += '_';
    else if (c != '=') result += c;
  }
  return result;
}

// ---- The checkpoint request

std::string ArchiveWire::gzip(std::string_view bytes) {
  // A body of exactly the limit passes. The limit also keeps the size within zlib's 32-bit
  // counters, which the casts below rely on.
  if (bytes.size() > kMaximumBodyBytes) throw ArchiveWireFailure(ArchiveWireFailure::Kind::tooLarge);
  z_stream stream{};
  // 31 is the largest window, 15 bits, plus 16, which asks zlib for a gzip wrapper instead of its
  // own.
  if (deflateInit2(&stream, 5, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw ArchiveWireFailure(ArchiveWireFailure::Kind::compression);
  // Declared only after the stream is set up, so deflateEnd runs on each way out from here, a
  // throw included.
  struct End {
    z_stream& stream;
    ~End() { deflateEnd(&stream); }
  } end{stream};
  // The stream's room is reserved, not written: filled out to its bound
  // first, a body of mostly text would touch (and fault in) several times the
  // pages its compressed form needs. Deflate's output is the same bytes
  // whatever room each call is given.
  std::string out;
  out.reserve(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  char piece[16384];
  // The cast is for zlib's field type; deflate only reads its input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  int status = Z_OK;
  // With Z_FINISH, deflate answers Z_OK while output is still waiting and Z_STREAM_END once all is
  // written. A 40,000-byte result takes three rounds, of 16,384, 16,384 and 7,232 bytes. Another
  // status ends the loop and throws below.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    status = deflate(&stream, Z_FINISH);
    out.append(piece, sizeof piece - stream.avail_out);
  }
  if (status != Z_STREAM_END) throw ArchiveWireFailure(ArchiveWireFailure::Kind::compression);
  return out;
}

std::string ArchiveWire::digest(std::string_view body) {
  const auto hash = platform::sha256(body);
  return platform::lowerHex(hash);
}

// Index 12 is the 13th digit and index 16 the 17th, where a UUID keeps its version and variant. A
// digest starting 0123456789abcdef0123456789abcdef gives 01234567-89ab-4def-8123-456789abcdef. The
// size tests keep a shorter digest in bounds; under 32 characters it comes back without hyphens.
std::string ArchiveWire::fileID(std::string_view digest) {
  std::string id(digest.substr(0, 32));
  if (id.size() > 12) id[12] = '4';
  if (id.size() > 16) id[16] = '8';
  if (id.size() < 32) return id;
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20, 12);
}

namespace {

// The request of a compressed body, whatever told its members.
platform::HTTPSRequest checkpointRequestOf(std::string gzipped, std::string_view body, const std::string& dictationID,
                                           const std::string& captureSession, const std::string& startedAtText,
                                           const std::string& token, const std::string& origin) {
  const auto startedAt = InternetDateTime::parse(startedAtText);
  // An unreadable date is reported as the compression kind, which also covers values the headers
  // lack.
  if (!startedAt) throw ArchiveWireFailure(ArchiveWireFailure::Kind::compression);
  platform::HTTPSRequest request;
  request.method = "POST";
  request.url = platform::appendingPathComponent(origin, ArchiveWire::kCheckpointPath);
  request.timeout = std::chrono::seconds(30);
  request.body = std::move(gzipped);
  // Taken from the uncompressed text, although the request carries the compressed one.
  // provesStorage must be given this same digest.
  const auto bodyDigest = ArchiveWire::digest(body);
  const auto startedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(startedAt->time_since_epoch()).count();
  request.headers = {
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
      {"Authorization", "Bearer " + token},
      {"X-Rirerezudu-Dictation-ID", dictationID},
      {"X-Rirerezudu-Capture-Session", captureSession},
      {"X-Rirerezudu-File-ID", ArchiveWire::fileID(bodyDigest)},
      {"X-Rirerezudu-SHA256", bodyDigest},
      {"X-Rirerezudu-Started-At", std::to_string(startedMs)},
  };
  return request;
}

}  // namespace

platform::HTTPSRequest ArchiveWire::checkpointRequest(std::string_view body, const std::string& token,
                                                      const std::string& origin) {
  // Compressing first means an oversized body is refused before any of it is parsed.
  auto gzipped = gzip(body);
  TopLevelStrings batch;
  json::sax_parse(body, &batch);  // a body that is no JSON throws the reader's error
  // A body that is not an object fails at the first member asked for. Only presence and type are
  // tested, so an empty string is accepted.
  const auto member = [&](const char* key) -> std::string {
    if (!batch.isObject()) throw ArchiveWireFailure(ArchiveWireFailure::Kind::compression);
    auto found = batch.member(key);
    if (!found) throw ArchiveWireFailure(ArchiveWireFailure::Kind::compression);
    return std::move(*found);
  };
  const auto dictationID = member("dictation_id");
  const auto captureSession = member("capture_session_hash");
  const auto startedAt = member("started_at");
  return checkpointRequestOf(std::move(gzipped), body, dictationID, captureSession, startedAt, token, origin);
}

// Nothing compares the heading with the body. The caller must pass the heading of the batch that
// wrote it, or the headers will contradict the text.
platform::HTTPSRequest ArchiveWire::checkpointRequest(std::string_view body, const CheckpointHeading& heading,
                                                      const std::string& token, const std::string& origin) {
  // The date as the body writes it, read back as the reading of the body would.
  return checkpointRequestOf(gzip(body), body, heading.dictationID, heading.captureSessionHash,
                             InternetDateTime::formatMilliseconds(heading.startedAt), token, origin);
}

// ---- Records

std::string CentralEvidenceBatch::encoded() const {
  std::vector<std::string> encodedEvents;
  encodedEvents.reserve(events.size());
  for (const auto& event : events) encodedEvents.push_back(encodedEvent(event));
  return encodedWith(encodedEvents);
}

// The members sort as after, capture_session_hash, diagnostics_file,
// dictation_id | events | incomplete, schema, started_at: the events are
// joined between the two halves, each written whole by the JSON library
// (its default object keeps its keys sorted), so the bytes are those of the
// one sorted document. The attached file's text, most of a body beside its
// events, goes into the body once: standard base64 is JSON as it stands
// (the library escapes none of its characters), so it is written as it is
// rather than copied into a document and escaped byte by byte; any other
// text takes the library's way.
std::string CentralEvidenceBatch::encodedWith(const std::vector<std::string>& encodedEvents) const {
  // A new member has to go where its key sorts: here if it comes before "diagnostics_file", in the
  // trailing half if it comes after "events".
  const std::string head = json{{"after", after}, {"capture_session_hash", captureSessionHash}}.dump();
  const std::string dictation = json(dictationID).dump();
  std::string batchID;
  std::string escapedFile;  // the file's text as a JSON string, when it is not plain base64
  std::string_view file;
  bool plain = true;
  if (diagnosticsFile) {
    batchID = json(diagnosticsFile->batchID).dump();
    const auto& text = diagnosticsFile->gzipBase64;
    // Asks only whether the characters can stand unescaped, not whether the base64 is well formed.
    // An empty text passes and is written as "".
    plain = std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
             c == '=';
    });
    if (!plain) escapedFile = json(text).dump();
    // A view into the batch's own text or into escapedFile, which is declared outside this block
    // so that it outlives the view's last use.
    file = plain ? std::string_view(text) : std::string_view(escapedFile);
  }
  const json trailing{{"incomplete", incomplete},
                      {"schema", schema},
                      {"started_at", InternetDateTime::formatMilliseconds(startedAt)}};
  const std::string tail = trailing.dump();
  // Only sizes the reservation; the text comes out the same whatever the sum is. The 1 added per
  // event is for its comma.
  std::size_t size = head.size() + dictation.size() + tail.size() + 64 + batchID.size() + file.size();
  for (const auto& event : encodedEvents) size += event.size() + 1;
  std::string body;
  body.reserve(size);
  // Leaves out the closing brace so that more members can follow:
  // {"after":7,"capture_session_hash":"h"} goes in without its last character.
  body.append(head, 0, head.size() - 1);
  if (diagnosticsFile) {
    body += ",\"diagnostics_file\":{\"batch_id\":";
    body += batchID;
    body += ",\"gzip_base64\":";
    // The escaped form already carries the quotes dump() gave it, so only the plain text needs
    // them added.
    if (plain) body += '"';
    body += file;
    if (plain) body += '"';
    body += '}';
  }
  body += ",\"dictation_id\":";
  body += dictation;
  body += ",\"events\":[";
  for (std::size_t i = 0; i < encodedEvents.size(); ++i) {
    if (i) body += ',';
    body += encodedEvents[i];
  }
  body += "],";
  // Starts after the tail's opening brace; its closing brace ends the whole document.
  body.append(tail, 1);
  return body;
}

std::string CentralEvidenceBatch::encodedEvent(const LocalRecordingLog::Event& event) {
  return eventJSON(event).dump();
}

CentralEvidenceReceipt CentralEvidenceReceipt::decode(std::string_view source) {
  const auto object = parseObject(source);
  CentralEvidenceReceipt receipt;
  receipt.schema = integer(required(object, "schema"), "schema");
  receipt.dictationID = text(required(object, "dictation_id"), "dictation_id");
  receipt.acceptedThrough = integer(required(object, "accepted_through"), "accepted_through");
  receipt.stores = texts(required(object, "stores"), "stores");
  // A receipt without these two still decodes but cannot prove storage, because an empty optional
  // equals no digest or file id.
  if (const auto* sha = optional(object, "sha256")) receipt.sha256 = text(*sha, "sha256");
  if (const auto* id = optional(object, "file_id")) receipt.fileID = text(*id, "file_id");
  return receipt;
}

// Every test is an equality. A receipt accepted through 13 does not prove a batch expected through
// 12, and stores must be the single entry "archive", so a second entry fails as well.
bool CentralEvidenceReceipt::provesStorage(const std::string& expectedDictationID, int64_t expectedThrough,
                                           const std::string& expectedDigest) const {
  return schema == 1 && dictationID == expectedDictationID && acceptedThrough == expectedThrough &&
         stores == std::vector<std::string>{"archive"} && sha256 == expectedDigest &&
         fileID == ArchiveWire::fileID(expectedDigest);
}

std::string CentralEvidencePending::encoded() const {
  json object{{"recording", recording},
              {"sessionHash", sessionHash},
              {"createdAt", InternetDateTime::referenceDateSeconds(createdAt)},
              {"through", through},
              {"needsUpload", needsUpload}};
  // Unset members are left out instead of being written as null, and decode leaves a missing one
  // unset, so the difference between unset and zero or false survives the round trip.
  if (parkedReason) object["parkedReason"] = *parkedReason;
  if (authorizationHash) object["authorizationHash"] = *authorizationHash;
  if (attempts) object["attempts"] = *attempts;
  if (retryAt) object["retryAt"] = InternetDateTime::referenceDateSeconds(*retryAt);
  if (incompleteAcknowledged) object["incompleteAcknowledged"] = *incompleteAcknowledged;
  // Written as the number it holds, without the reference-date conversion createdAt and retryAt go
  // through; decode reads it back the same way.
  if (ownershipTransferVerifiedAt) object["ownershipTransferVerifiedAt"] = *ownershipTransferVerifiedAt;
  return object.dump();
}

CentralEvidencePending CentralEvidencePending::decode(std::string_view source) {
  const auto object = parseObject(source);
  CentralEvidencePending pending;
  pending.recording = text(required(object, "recording"), "recording");
  pending.sessionHash = text(required(object, "sessionHash"), "sessionHash");
  // Undoes the conversion in encoded(); the two must keep the same epoch, or stored entries would
  // shift in time.
  pending.createdAt = InternetDateTime::fromReferenceDateSeconds(number(required(object, "createdAt"), "createdAt"));
  pending.through = integer(required(object, "through"), "through");
  pending.needsUpload = boolean(required(object, "needsUpload"), "needsUpload");
  if (const auto* v = optional(object, "parkedReason")) pending.parkedReason = text(*v, "parkedReason");
  if (const auto* v = optional(object, "authorizationHash"))
    pending.authorizationHash = text(*v, "authorizationHash");
  if (const auto* v = optional(object, "attempts")) pending.attempts = integer(*v, "attempts");
  if (const auto* v = optional(object, "retryAt"))
    pending.retryAt = InternetDateTime::fromReferenceDateSeconds(number(*v, "retryAt"));
  if (const auto* v = optional(object, "incompleteAcknowledged"))
    pending.incompleteAcknowledged = boolean(*v, "incompleteAcknowledged");
  if (const auto* v = optional(object, "ownershipTransferVerifiedAt"))
    pending.ownershipTransferVerifiedAt = number(*v, "ownershipTransferVerifiedAt");
  return pending;
}

std::string OwnershipTransferReceipt::encoded() const {
  return json{{"schema", schema}, {"sessionHash", sessionHash}, {"captureHashes", captureHashes}, {"verifiedAt", verifiedAt}}
      .dump();
}

// Checks no values: a receipt with another schema or malformed hashes still decodes, and it is
// eligibleCaptures that refuses it.
OwnershipTransferReceipt OwnershipTransferReceipt::decode(std::string_view source) {
  const auto object = parseObject(source);
  OwnershipTransferReceipt receipt;
  receipt.schema = integer(required(object, "schema"), "schema");
  receipt.sessionHash = text(required(object, "sessionHash"), "sessionHash");
  receipt.captureHashes = texts(required(object, "captureHashes"), "captureHashes");
  receipt.verifiedAt = number(required(object, "verifiedAt"), "verifiedAt");
  return receipt;
}

std::set<std::string> OwnershipTransferReceipt::eligibleCaptures(const std::string& currentSessionHash,
                                                                 platform::WallTime now) const {
  // Negative when the verification lies in the future, which is refused. With verifiedAt at
  // 1,000,000, a now of 3,592,000 gives exactly 2,592,000 and still passes; any later fails.
  const double age = epochSeconds(now) - verifiedAt;
  // One malformed hash voids the whole receipt, not just its own entry. An empty list counts as
  // well formed and yields an empty set.
  const bool wellFormed = std::all_of(captureHashes.begin(), captureHashes.end(), [](const std::string& hash) {
    return hash.size() == 43 && std::all_of(hash.begin(), hash.end(), isSessionHashCharacter);
  });
  // The finite test is needed by itself: a NaN verifiedAt makes age NaN, and both age comparisons
  // would then be false and let it through.
  if (schema != 1 || sessionHash != currentSessionHash || captureHashes.size() > kMaximumCaptureHashes ||
      !std::isfinite(verifiedAt) || age < 0 || age > kTransferValiditySeconds || !wellFormed)
    return {};
  // The set merges duplicates, but the limit above counted them separately.
  return {captureHashes.begin(), captureHashes.end()};
}

}  // namespace rz
