// The evidence archive's wire format, by vectors: identifiers and pseudonyms,
// the checkpoint request whose gzip body decompresses to the digested bytes,
// the batch's exact JSON, and the receipt, pending entry and ownership
// transfer read and written.
#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "recordinglog/ArchiveWire.h"
#include "services/InternetDateTime.h"
#include "support/gzip_bytes.h"

namespace rz {
namespace {

using namespace std::chrono_literals;

// Fixed inputs are turned into wire bytes and compared with vectors, with a second encoder or with
// what decoding gives back. One sample batch feeds most of the request tests: it is encoded to
// JSON, the JSON is digested and compressed, and the members it carries become request headers.
// Receipts, pending entries and ownership transfers are tested the other way too: a good value is
// accepted first, then copies with one change each must be refused. The tests share constants but
// no changing state, so their order does not matter.
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kSessionHash(43, 'S');
// In lower case on purpose: the pseudonym test checks that the recording is turned to upper case
// before it is hashed.
const std::string kRecording = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e01";

// Bytes that do not decompress record a failure and give an empty string, so the caller's
// comparison can still run.
std::string gunzip(const std::string& compressed) {
  auto out = test::gunzipBytes(compressed);
  EXPECT_TRUE(out) << "not one whole gzip member";
  return out.value_or("");
}

// Dereferences the parsed date unchecked, so the text must be a valid one.
platform::WallTime at(const char* text) { return *InternetDateTime::parse(text); }

// The smallest batch with content: the cursor stands at 4 and its one event has sequence 5, the
// next after it.
CentralEvidenceBatch batch() {
  CentralEvidenceBatch b;
  b.dictationID = kRecording;
  b.after = 4;
  b.startedAt = at("2031-05-01T10:00:00.250Z");
  b.captureSessionHash = kSessionHash;
  LocalRecordingLog::Event event;
  event.recording = kRecording;
  event.sequence = 5;
  // Seconds since the start of 2001. That moment is 978307200 seconds after 1970, so this is
  // 1935396000.5 in Unix time, or 10:00:00.500 on the batch's day.
  event.timestamp = 957088800.5;
  event.elapsedMilliseconds = 1200;
  event.kind = "display";
  event.fields = {{"text", "a/b"}};
  b.events = {event};
  return b;
}

TEST(TraceIdentifiers, PseudonymsAreShortStableAndScopedToTheirRecording) {
  // The first 24 hexadecimal digits of the SHA-256 digest; the full digest of the same text is
  // kAbcDigest.
  EXPECT_EQ(LocalRecordingTrace::opaque("abc"), "ba7816bf8f01cfea414140de");
  EXPECT_EQ(LocalRecordingTrace::opaque(""), "e3b0c44298fc1c149afbf4c8");
  const auto id = LocalRecordingTrace::identity(kRecording, "finish", "session-7");
  EXPECT_EQ(id, LocalRecordingTrace::opaque("0B7F5E0A-3C1D-4A8E-9F21-6D4C2B1A0E01:finish:session-7"))
      << "the recording in upper case, then operation and value";
  EXPECT_EQ(id, LocalRecordingTrace::identity(kRecording, "finish", "session-7"));
  // Changing either the operation or the recording gives another pseudonym, so equal values in two
  // recordings cannot be matched by it.
  EXPECT_NE(id, LocalRecordingTrace::identity(kRecording, "start", "session-7"));
  EXPECT_NE(id, LocalRecordingTrace::identity("7a2c9d14-5e6f-4b3a-8c1d-2e9f0a7b6c02", "finish", "session-7"));
}

TEST(ArchiveWire, FileIdentifiersComeFromTheDigest) {
  EXPECT_EQ(ArchiveWire::digest("abc"), kAbcDigest);
  // The first 32 digits of the digest laid out as a UUID, with two of them replaced: in the third
  // group cfea becomes 4fea for version 4, and in the fourth 4141 becomes 8141 for the variant.
  EXPECT_EQ(ArchiveWire::fileID(kAbcDigest), "ba7816bf-8f01-4fea-8141-40de5dae2223");
  const auto other = ArchiveWire::fileID(ArchiveWire::digest("another body"));
  EXPECT_EQ(other.size(), 36u);
  // Positions 14 and 19 of the text are the version and variant digits; a second digest shows that
  // they are set and not taken from the body.
  EXPECT_EQ(other[14], '4');
  EXPECT_EQ(other[19], '8');
}

TEST(ArchiveWire, TheCheckpointRequestCarriesTheGzipOfTheDigestedBody) {
  const auto body = batch().encoded();
  const auto request = ArchiveWire::checkpointRequest(body, "kv_session_token", "https://archive.example");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://archive.example/v3/dictation/archive/checkpoint");
  EXPECT_EQ(request.timeout, std::chrono::nanoseconds(30s));
  const auto digest = ArchiveWire::digest(body);
  // The headers are compared as a list, so their order counts. Later tests rely on it when they
  // read the dictation id at index 3, the capture session at 4 and the start time as the last one.
  EXPECT_EQ(request.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "application/json"},
                {"Content-Encoding", "gzip"},
                {"Authorization", "Bearer kv_session_token"},
                {"X-Rirerezudu-Dictation-ID", kRecording},
                {"X-Rirerezudu-Capture-Session", kSessionHash},
                {"X-Rirerezudu-File-ID", ArchiveWire::fileID(digest)},
                {"X-Rirerezudu-SHA256", digest},
                {"X-Rirerezudu-Started-At", "1935396000250"},
            }));
  EXPECT_EQ(request.body.substr(0, 2), "\x1f\x8b") << "a gzip stream";
  EXPECT_EQ(gunzip(request.body), body) << "the digest covers exactly what the body decompresses to";

  // A base address may have a path and a trailing slash; the path is kept and the slash is not
  // doubled.
  EXPECT_EQ(ArchiveWire::checkpointRequest(body, "t", "https://archive.example/base/").url,
            "https://archive.example/base/v3/dictation/archive/checkpoint");
}

// The body is deflated through a small buffer: its stream must be the one a
// single deflate call into room for the whole bound makes (level 5, gzip
// wrapper), byte for byte, for bodies shorter and far longer than the buffer,
// and incompressible ones whose stream outgrows the body.
TEST(ArchiveWire, TheGzipIsTheOneCallStreamWhateverTheBodysSize) {
  std::string text;
  // Repetitive text that compresses well, grown until it passes 300,000 bytes.
  for (int i = 0; text.size() < 300'000; ++i) text += "{\"sequence\":" + std::to_string(i) + ",\"kind\":\"display\"},";
  std::string noise(200'000, '\0');
  // A linear congruential generator with a fixed seed, so the noise is the same in each run.
  // Unsigned arithmetic wraps around by definition, which the multiplication relies on.
  uint32_t state = 12345;
  for (auto& c : noise) {
    state = state * 1103515245u + 12345u;
    // Takes the top byte, because the low bits of such a generator repeat after short periods and
    // would leave the noise compressible.
    c = static_cast<char>(state >> 24);
  }
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"empty", ""}, {"one byte", "x"}, {"a batch", batch().encoded()}, {"300 kB of events", text},
      {"200 kB of noise", noise}};
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const auto compressed = ArchiveWire::gzip(body);
    EXPECT_EQ(compressed, test::gzipBytes(body));
    // Equality with the other encoder alone would not show that the stream is readable, so it is
    // also decompressed back to the body.
    EXPECT_EQ(gunzip(compressed), body);
  }
}

TEST(ArchiveWire, StartedAtKeepsMillisecondsAndAcceptsWholeSeconds) {
  struct Case {
    const char* startedAt;
    const char* header;
  };
  // The header counts milliseconds since 1970 in UTC. Noon at +02:00 is 10:00 UTC, so with .999 it
  // becomes 1935396000999, and a date without a fraction ends in 000.
  for (const auto& c : {Case{"2031-05-01T10:00:00.250Z", "1935396000250"}, Case{"2031-05-01T10:00:00Z", "1935396000000"},
                        Case{"2031-05-01T12:00:00.999+02:00", "1935396000999"}}) {
    SCOPED_TRACE(c.startedAt);
    const auto body = nlohmann::json{{"dictation_id", kRecording},
                                     {"capture_session_hash", kSessionHash},
                                     {"started_at", c.startedAt}}
                          .dump();
    EXPECT_EQ(ArchiveWire::checkpointRequest(body, "t", "https://a.example").headers.back().second, c.header);
  }
}

TEST(ArchiveWire, BodiesThatCannotBeSentFailInTheirOrder) {
  using Kind = ArchiveWireFailure::Kind;
  struct Case {
    const char* name;
    std::string body;
    std::optional<Kind> kind;  // none: the JSON reader's error
  };
  const std::string valid = batch().encoded();
  // The order of the checks shows in the outcome. A body over the limit is refused by its size
  // before it is read, although it is no JSON either; at exactly the limit the same text gets as
  // far as the JSON reader. Valid JSON whose members are missing or of the wrong type is reported
  // as a compression failure.
  const std::vector<Case> cases = {
      {"one byte over 32 MiB, not even JSON", std::string(ArchiveWire::kMaximumBodyBytes + 1, 'x'), Kind::tooLarge},
      {"exactly 32 MiB is compressed, then read", std::string(ArchiveWire::kMaximumBodyBytes, 'x'), std::nullopt},
      {"not JSON", "dictation", std::nullopt},
      {"no started_at", R"({"dictation_id":"d","capture_session_hash":"h"})", Kind::compression},
      {"started_at that is no date", R"({"dictation_id":"d","capture_session_hash":"h","started_at":"yesterday"})",
       Kind::compression},
      {"a number for the dictation id", R"({"dictation_id":5,"capture_session_hash":"h","started_at":"2031-05-01T10:00:00Z"})",
       Kind::compression},
      {"an array", "[1,2]", Kind::compression},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ArchiveWire::checkpointRequest(c.body, "t", "https://a.example");
      ADD_FAILURE() << "a request was built";
    } catch (const ArchiveWireFailure& failure) {
      // Must hold before the kind is dereferenced below; a case without a kind expects the JSON
      // reader's error and not this one.
      ASSERT_TRUE(c.kind);
      EXPECT_EQ(failure.kind(), *c.kind);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_FALSE(c.kind);
    }
  }
}

TEST(ArchiveWire, TheBatchIsCompactSortedAndDatesCarryMilliseconds) {
  auto b = batch();
  // Members stand in alphabetical order, without spaces, and the slash in the text is not escaped.
  // The event's time, held as seconds since 2001, comes out as a date with milliseconds, and
  // without an attachment there is no diagnostics_file member at all.
  EXPECT_EQ(b.encoded(),
            R"({"after":4,"capture_session_hash":")" + kSessionHash +
                R"(","dictation_id":")" + kRecording +
                R"(","events":[{"elapsedMilliseconds":1200,"fields":{"text":"a/b"},"kind":"display","recording":")" +
                kRecording +
                R"(","schemaVersion":1,"sequence":5,"timestamp":"2031-05-01T10:00:00.500Z"}],"incomplete":false,)"
                R"("schema":1,"started_at":"2031-05-01T10:00:00.250Z"})");
  b.diagnosticsFile = ArchiveDiagnosticsFile{"batch-1", "H4sI"};
  const auto withFile = nlohmann::json::parse(b.encoded());
  EXPECT_EQ(withFile["diagnostics_file"], (nlohmann::json{{"batch_id", "batch-1"}, {"gzip_base64", "H4sI"}}));
  // Bytes that are no UTF-8 make no body, in the file's text as anywhere else.
  b.diagnosticsFile = ArchiveDiagnosticsFile{"batch-1", "H4sI\xFF"};
  // The JSON library refuses to write text that is not valid UTF-8, and that error must reach the
  // caller unchanged.
  EXPECT_THROW(b.encoded(), nlohmann::json::type_error);
}

// The body is written in pieces around its events; whatever the batch holds
// it must be, byte for byte, the one sorted compact document.
TEST(ArchiveWire, TheBatchIsOneSortedDocumentWhateverItHolds) {
  // Builds the expected body in the plain way, as one JSON value written in one go. The library
  // keeps object members sorted by name, so the order in which they are listed here does not
  // matter.
  const auto document = [](const CentralEvidenceBatch& b) {
    nlohmann::json events = nlohmann::json::array();
    for (const auto& event : b.events) events.push_back(nlohmann::json::parse(CentralEvidenceBatch::encodedEvent(event)));
    nlohmann::json whole{{"schema", b.schema},
                         {"dictation_id", b.dictationID},
                         {"events", events},
                         {"incomplete", b.incomplete},
                         {"after", b.after},
                         {"started_at", InternetDateTime::formatMilliseconds(b.startedAt)},
                         {"capture_session_hash", b.captureSessionHash}};
    if (b.diagnosticsFile)
      whole["diagnostics_file"] = {{"batch_id", b.diagnosticsFile->batchID},
                                   {"gzip_base64", b.diagnosticsFile->gzipBase64}};
    return whole.dump();
  };
  auto three = batch();
  for (int i = 0; i < 2; ++i) {
    // Copies the event added last, so the sequences run 5, 6, 7.
    auto event = three.events.back();
    event.sequence += 1;
    event.kind = "completion";
    // Mixes what must be escaped, such as quotes, backslashes and control characters, with
    // multi-byte characters. The members are given out of order and one value is empty.
    event.fields = {{"text", "quote \" backslash \\ tab \t line\n \xC3\xA9 \xF0\x9F\x98\x80"}, {"a", ""}};
    three.events.push_back(event);
  }
  struct Case {
    const char* name;
    CentralEvidenceBatch batch;
  };
  auto none = batch();
  none.events.clear();
  none.incomplete = true;
  auto attached = three;
  attached.diagnosticsFile = ArchiveDiagnosticsFile{"batch-1", "H4sI/+=="};
  auto noneAttached = none;
  // An attachment with empty texts is still an attachment: its member must be written, unlike when
  // none is set.
  noneAttached.diagnosticsFile = ArchiveDiagnosticsFile{"", ""};
  // Text that is not plain base64 is still written as the library writes it.
  auto oddAttached = three;
  oddAttached.diagnosticsFile =
      ArchiveDiagnosticsFile{"batch \"1\"\\", "H4sI\"quote\\ tab\t \x01 \xC3\xA9 \xF0\x9F\x98\x80 a-b_c.d"};
  auto finerStart = batch();
  // The start is now 250.999 ms past the second. The body must bring it to whole milliseconds just
  // as formatMilliseconds does in the expected document.
  finerStart.startedAt += std::chrono::microseconds(999);
  auto earlyStart = none;
  // Half a second before 1970, so the count of time since then is negative.
  earlyStart.startedAt = at("1969-12-31T23:59:59.500Z");
  const std::vector<Case> cases = {{"one event", batch()},
                                   {"no event, incomplete", none},
                                   {"three events, text to escape", three},
                                   {"three events and an attachment", attached},
                                   {"no event and an empty attachment", noneAttached},
                                   {"an attachment that is not base64", oddAttached},
                                   {"a start finer than milliseconds", finerStart},
                                   {"a start before 1970", earlyStart}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = c.batch.encoded();
    EXPECT_EQ(body, document(c.batch));
    std::vector<std::string> encodings;
    for (const auto& event : c.batch.events) encodings.push_back(CentralEvidenceBatch::encodedEvent(event));
    // The batch's own events are removed, so the events in the resulting body can come from
    // nothing but the encodings passed in.
    auto header = c.batch;
    header.events.clear();
    EXPECT_EQ(header.encodedWith(encodings), body) << "measured encodings give the same bytes";
    const auto request = ArchiveWire::checkpointRequest(body, "t", "https://a.example");
    EXPECT_EQ(request.headers[3].second, kRecording);
    EXPECT_EQ(request.headers[4].second, kSessionHash);
    // The uploader's request takes the members from the batch instead of
    // reading them in the body: it must be the same request.
    const auto headed = ArchiveWire::checkpointRequest(body, header.heading(), "t", "https://a.example");
    EXPECT_EQ(headed.method, request.method);
    EXPECT_EQ(headed.url, request.url);
    EXPECT_EQ(headed.timeout, request.timeout);
    EXPECT_EQ(headed.headers, request.headers);
    EXPECT_EQ(headed.body, request.body);
  }
}

// The request reads only the body's own members, never those of an event,
// and a body that is not JSON anywhere (in its events too) is refused.
TEST(ArchiveWire, TheRequestReadsTheBodysTopLevelMembers) {
  // Left without its closing brace so that cases can add further members before they close the
  // object.
  const std::string head = R"({"dictation_id":"d1","capture_session_hash":"h1","started_at":"2031-05-01T10:00:00Z")";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> dictation;  // none: refused
  };
  // The id of an event or of a nested object must not stand in for the body's own. Of two members
  // with the same name the last one counts, even if it is unusable: a null after a valid id makes
  // the body refused. Damage deep inside an event or after the object refuses the whole body as
  // well.
  const std::vector<Case> cases = {
      {"members of an event are not the body's",
       R"({"events":[{"dictation_id":"inner","fields":{"capture_session_hash":"x"}}],"capture_session_hash":"h1",)"
       R"("started_at":"2031-05-01T10:00:00Z","dictation_id":"d1"})",
       "d1"},
      {"only in an event", R"({"events":[{"dictation_id":"d1"}],"capture_session_hash":"h1","started_at":"2031-05-01T10:00:00Z"})",
       std::nullopt},
      {"an object for the dictation id",
       R"({"dictation_id":{"dictation_id":"d1"},"capture_session_hash":"h1","started_at":"2031-05-01T10:00:00Z"})",
       std::nullopt},
      {"given twice, the last counts", head + R"(,"dictation_id":"d2"})", "d2"},
      {"given twice, the last no string", head + R"(,"dictation_id":null})", std::nullopt},
      {"spaces and line breaks between tokens", " {\n \"dictation_id\" : \"d1\" ,\"capture_session_hash\":\"h1\","
                                                  "\"started_at\":\"2031-05-01T10:00:00Z\" }\n",
       "d1"},
      {"an event cut short", head + R"(,"events":[{"kind":"display"})", std::nullopt},
      {"an event with a byte that is no UTF-8", head + ",\"events\":[{\"text\":\"\xFF\"}]}", std::nullopt},
      {"something after the object", head + "} {}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto request = ArchiveWire::checkpointRequest(c.body, "t", "https://a.example");
      ASSERT_TRUE(c.dictation) << "a request was built";
      EXPECT_EQ(request.headers[3].second, *c.dictation);
      EXPECT_EQ(request.headers[4].second, "h1");
      EXPECT_EQ(gunzip(request.body), c.body);
    } catch (const ArchiveWireFailure&) {
      // Which of the two errors refuses a body is not checked here; what counts is that no request
      // was built.
      EXPECT_FALSE(c.dictation);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_FALSE(c.dictation);
    }
  }
}

TEST(ArchiveWire, OnlyAnExactReceiptProvesStorage) {
  const std::string digest = kAbcDigest;
  // A receipt that meets each condition, with an unknown member added to show that such members do
  // not spoil it.
  const auto exact = nlohmann::json{{"schema", 1},           {"dictation_id", kRecording},
                                    {"accepted_through", 9}, {"stores", {"archive"}},
                                    {"sha256", digest},      {"file_id", ArchiveWire::fileID(digest)},
                                    {"unknown", true}};
  EXPECT_TRUE(CentralEvidenceReceipt::decode(exact.dump()).provesStorage(kRecording, 9, digest));
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> change;
  };
  // Each row breaks one condition. The upper-case digest is the same number as the right one but
  // is refused, so the digests are compared as text. A receipt without a file id or digest can
  // still be decoded; it just proves nothing.
  const std::vector<Case> cases = {
      {"a second store", [](auto& j) { j["stores"] = {"archive", "cold"}; }},
      {"upper-case digest", [&](auto& j) { j["sha256"] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"; }},
      {"no file id", [](auto& j) { j.erase("file_id"); }},
      {"no digest", [](auto& j) { j.erase("sha256"); }},
      {"schema 2", [](auto& j) { j["schema"] = 2; }},
      {"fewer events accepted", [](auto& j) { j["accepted_through"] = 8; }},
      {"another dictation", [](auto& j) { j["dictation_id"] = "7a2c9d14-5e6f-4b3a-8c1d-2e9f0a7b6c02"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes a copy, so the rows do not add up.
    auto changed = exact;
    c.change(changed);
    EXPECT_FALSE(CentralEvidenceReceipt::decode(changed.dump()).provesStorage(kRecording, 9, digest));
  }
  auto missing = exact;
  missing.erase("stores");
  // Unlike a missing digest, a missing list of stores makes decoding itself fail.
  EXPECT_THROW(CentralEvidenceReceipt::decode(missing.dump()), std::exception);
}

TEST(ArchiveWire, PendingEntriesRoundTripWithDatesSince2001) {
  // Sets each optional member, so that the round trip below would show any that was lost on the
  // way.
  CentralEvidencePending full{kRecording, kSessionHash, at("2031-05-01T10:00:00Z"), 12, true, "expired",
                              kSessionHash, 3, at("2031-05-01T11:00:00Z"), true, 1935396000.5};
  const auto encoded = nlohmann::json::parse(full.encoded());
  // 1935396000 seconds since 1970 less the 978307200 up to 2001 leaves 957088800.
  EXPECT_DOUBLE_EQ(encoded["createdAt"].get<double>(), 957088800);
  EXPECT_EQ(CentralEvidencePending::decode(full.encoded()), full)
      << full.encoded() << " read back as " << CentralEvidencePending::decode(full.encoded()).encoded();

  const auto sparse = CentralEvidencePending::decode(
      R"({"recording":"r","sessionHash":"h","createdAt":1.5,"through":0,"needsUpload":false,"later":1})");
  // Members that are absent stay unset and are not filled with a zero or an empty text; the
  // unknown one is skipped.
  EXPECT_FALSE(sparse.attempts);
  EXPECT_FALSE(sparse.retryAt);
  EXPECT_FALSE(sparse.parkedReason);
  // The five are recording, sessionHash, createdAt, through and needsUpload, so the unknown member
  // is not written back either.
  EXPECT_EQ(nlohmann::json::parse(sparse.encoded()).size(), 5u) << "absent members are left out";
  EXPECT_THROW(CentralEvidencePending::decode(R"({"recording":"r","sessionHash":"h","createdAt":1.5,"needsUpload":false})"),
               std::exception)
      << "no cursor, no entry";
}

TEST(ArchiveWire, AnOwnershipTransferReleasesOnlyWhenEveryRuleHolds) {
  const auto now = at("2031-05-01T10:00:00Z");
  // The same moment as now, in seconds since 1970, which is the scale verifiedAt uses.
  const double nowSeconds = 1935396000;
  const std::string capture(43, 'c');
  // 2592000 seconds are 30 days of 86400. Both hashes are 43 characters long, and the second ends
  // in a hyphen to show that this character is allowed.
  OwnershipTransferReceipt good{1, kSessionHash, {capture, std::string(42, 'd') + "-"}, nowSeconds - 2592000};
  EXPECT_EQ(OwnershipTransferReceipt::decode(good.encoded()), good);
  EXPECT_EQ(good.eligibleCaptures(kSessionHash, now).size(), 2u) << "exactly 30 days old still releases";
  struct Case {
    const char* name;
    std::function<void(OwnershipTransferReceipt&)> change;
  };
  // Each row breaks one rule of a receipt that is otherwise good. The two rows about time sit one
  // second outside the limits: a receipt may not come from the future, and it may not be older
  // than 30 days. A time that is not a number compares as false with any limit, so it has to be
  // ruled out on its own.
  const std::vector<Case> cases = {
      {"4,097 hashes", [&](auto& r) { r.captureHashes.assign(4097, capture); }},
      {"verified a second from now", [&](auto& r) { r.verifiedAt = nowSeconds + 1; }},
      {"30 days and a second old", [&](auto& r) { r.verifiedAt = nowSeconds - 2592001; }},
      {"a hash with +", [&](auto& r) { r.captureHashes = {std::string(42, 'c') + "+"}; }},
      {"a hash of 44 characters", [&](auto& r) { r.captureHashes = {std::string(44, 'c')}; }},
      {"schema 2", [](auto& r) { r.schema = 2; }},
      {"another session", [](auto& r) { r.sessionHash = std::string(43, 'T'); }},
      {"not a finite time", [](auto& r) { r.verifiedAt = std::nan(""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = good;
    c.change(receipt);
    // An unusable receipt releases nothing and does not throw, so callers need no separate error
    // path for it.
    EXPECT_TRUE(receipt.eligibleCaptures(kSessionHash, now).empty());
  }
}

}  // namespace
}  // namespace rz
