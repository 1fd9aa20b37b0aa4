// The history upload transport against the loopback collector: the request
// a file upload makes, replies returned whatever their status, the bounded
// reply, refused endpoints, suspension and cancellation; the receipt and
// the one-shot gzip reader of the earlier spool layout.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>

#include "eventhistory/HTTPSHistoryTransport.h"
#include "eventhistory/HistoryUploadWire.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/transport_error.h"
#include "speechstream/connection_test_support.h"
#include "support/event_history_collector.h"

namespace rz {
namespace {

using test::HTTPSTestReply;

class HTTPSHistoryTransportTest : public test::LoopbackTest {
 protected:
  std::filesystem::path writeFile(const std::string& bytes) {
    auto path = test::currentTmp() / "upload.closed.jsonl.gz";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  template <typename Task>
  auto run(Task task) {
    auto outcome = test::startOnMain(std::move(task));
    EXPECT_TRUE(finish(outcome));
    return outcome;
  }
  test::EventHistoryCollector collector{authority};
  HTTPSHistoryTransport transport;
};

TEST_F(HTTPSHistoryTransportTest, AFileGoesAsItLiesWithOnlyItsTwoHeaders) {
  const std::string history = R"({"schema":2,"batchID":"0f0e0d0c-0b0a-4908-8706-050403020100","channel":"production"})"
                              "\n" R"({"version":"1.0","build":"7","event":{}})" "\n";
  const std::string gzip = test::gzipBytes(history);
  auto outcome = run(transport.sendFile(writeFile(gzip), collector.endpoint()));
  ASSERT_TRUE(outcome->value) << (outcome->nativeError() ? outcome->nativeError()->code : 0);
  EXPECT_EQ(outcome->value->status, 200);
  EXPECT_EQ(HistoryUploadReceipt::decode(outcome->value->data),
            (HistoryUploadReceipt{"0f0e0d0c-0b0a-4908-8706-050403020100", true}));

  auto uploads = collector.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  const auto& request = uploads[0].request;
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/event-history");
  EXPECT_EQ(request.body, gzip);
  EXPECT_EQ(request.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(request.header("content-encoding"), "gzip");
  for (const auto& [name, value] : request.headers) {
    // Besides the client's own framing headers, only the two it sets.
    EXPECT_TRUE(name == "host" || name == "content-length" || name == "connection" || name == "content-type" ||
                name == "content-encoding")
        << "unexpected header " << name;
  }
}

TEST_F(HTTPSHistoryTransportTest, ABodyGoesAsJSONGzip) {
  auto outcome = run(transport.send(test::gzipBytes("{}"), collector.endpoint()));
  ASSERT_TRUE(outcome->done);
  auto uploads = collector.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].request.header("content-type"), "application/json");
  EXPECT_EQ(uploads[0].request.header("content-encoding"), "gzip");
}

TEST_F(HTTPSHistoryTransportTest, RepliesComeBackWhateverTheirStatusUnlessTooLong) {
  struct Case {
    HTTPSTestReply reply;
    std::optional<int64_t> status;  // none: the upload fails with `error`
    int64_t error = 0;
  };
  const std::vector<Case> cases = {
      {HTTPSTestReply::with(500, "busy"), 500},
      {HTTPSTestReply::with(404, "{}"), 404},
      {HTTPSTestReply::with(307, "moved", {{"Location", "https://127.0.0.1:1/v1/event-history"}}), 307},
      {HTTPSTestReply::with(200, std::string(4096, 'x')), 200},
      {HTTPSTestReply::with(200, std::string(4097, 'x')), std::nullopt, platform::url_error::kBadServerResponse},
      {HTTPSTestReply::garbage(), std::nullopt, 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    collector.script([&](const test::CollectedUpload&, std::size_t) { return cases[i].reply; });
    auto outcome = run(transport.sendFile(writeFile(test::gzipBytes("x")), collector.endpoint()));
    if (cases[i].status) {
      ASSERT_TRUE(outcome->value);
      EXPECT_EQ(outcome->value->status, *cases[i].status);
      EXPECT_EQ(outcome->value->data, cases[i].reply.body);
    } else {
      ASSERT_TRUE(outcome->nativeError());
      if (cases[i].error) {
        EXPECT_EQ(outcome->nativeError()->code, cases[i].error);
      }
    }
  }
  EXPECT_EQ(collector.uploads().size(), cases.size()) << "a redirect is never followed";
}

TEST_F(HTTPSHistoryTransportTest, EndpointsThatAreNotPlainHTTPSAreRefusedBeforeAnythingIsSent) {
  const std::string place = collector.origin().substr(std::string("https://").size()) + "/v1/event-history";
  for (const std::string& endpoint : {"http://" + place, "HTTPS://" + place, "https://user@" + place,
                                     "https://user:pw@" + place, std::string("not a url")}) {
    SCOPED_TRACE(endpoint);
    auto outcome = run(transport.sendFile(writeFile("x"), endpoint));
    ASSERT_TRUE(outcome->nativeError());
    EXPECT_EQ(outcome->nativeError()->code, platform::url_error::kBadURL);
  }
  EXPECT_TRUE(collector.uploads().empty());
}

TEST_F(HTTPSHistoryTransportTest, ASuspendedTransportSendsNothingAndCancelsWhatRuns) {
  transport.setSuspended(true);
  for (int kind = 0; kind < 2; ++kind) {
    auto outcome = kind == 0 ? run(transport.sendFile(writeFile("x"), collector.endpoint()))
                             : run(transport.send("x", collector.endpoint()));
    ASSERT_TRUE(outcome->nativeError());
    EXPECT_EQ(outcome->nativeError()->code, platform::url_error::kCancelled);
  }
  EXPECT_TRUE(collector.uploads().empty());

  transport.setSuspended(false);
  collector.script([](const test::CollectedUpload&, std::size_t index) -> std::optional<HTTPSTestReply> {
    if (index == 0) return HTTPSTestReply::silence();
    return std::nullopt;
  });
  auto hanging = test::startOnMain(transport.sendFile(writeFile("x"), collector.endpoint()));
  ASSERT_TRUE(loop().runUntil([&] { return collector.uploads().size() == 1; }, std::chrono::seconds(10)));
  transport.setSuspended(true);
  ASSERT_TRUE(finish(hanging));
  ASSERT_TRUE(hanging->nativeError());
  EXPECT_EQ(hanging->nativeError()->code, platform::url_error::kCancelled);

  transport.setSuspended(false);
  auto next = run(transport.sendFile(writeFile(test::gzipBytes("x")), collector.endpoint()));
  ASSERT_TRUE(next->value) << "lowering the flag lets the next send through";
  EXPECT_EQ(next->value->status, 400);
}

TEST(HistoryUploadReceiptTest, BothKeysAreRequiredWithTheirTypes) {
  const std::vector<std::pair<std::string, std::optional<HistoryUploadReceipt>>> cases = {
      {R"({"batchID":"a","accepted":true})", HistoryUploadReceipt{"a", true}},
      {R"({"accepted":false,"batchID":"b","extra":1})", HistoryUploadReceipt{"b", false}},
      {R"({"batchID":"a"})", std::nullopt},
      {R"({"batchID":"a","accepted":"true"})", std::nullopt},
      {R"({"batchID":7,"accepted":true})", std::nullopt},
      {R"([{"batchID":"a","accepted":true}])", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    EXPECT_EQ(HistoryUploadReceipt::decode(json), expected) << json;
  }
  EXPECT_EQ(HistoryUploadReceipt::decode(HistoryUploadReceipt{"c", true}.encoded()), (HistoryUploadReceipt{"c", true}));
}

TEST(HistoryGzipReaderTest, OneBoundedGzipMemberAndNothingElse) {
  const std::string limit(HistoryGzipReader::kMaxOutputBytes, 'a');
  std::string zlibWrapped = test::gzipBytes("hello");
  {
    // The same deflate data behind a zlib header instead of a gzip one.
    z_stream stream{};
    deflateInit(&stream, 5);
    std::string out(256, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>("hello"));
    stream.avail_in = 5;
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    zlibWrapped = out;
  }
  std::string incompressible;
  for (std::size_t i = 0; i < HistoryGzipReader::kMaxInputBytes + 1; ++i) {
    incompressible.push_back(static_cast<char>((i * 7919 + i / 13) & 0xff));
  }
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> expected;
  };
  const std::string whole = test::gzipBytes("hello");
  const std::vector<Case> cases = {
      {"a member", whole, "hello"},
      {"a member at the output limit", test::gzipBytes(limit), limit},
      {"one byte over the output limit", test::gzipBytes(limit + "a"), std::nullopt},
      {"a byte after the member", whole + "x", std::nullopt},
      {"two members", whole + whole, std::nullopt},
      {"cut short", whole.substr(0, whole.size() - 4), std::nullopt},
      {"zlib-wrapped", zlibWrapped, std::nullopt},
      {"empty", "", std::nullopt},
      {"over the input limit", incompressible, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(HistoryGzipReader::decompress(c.input), *c.expected);
    } else {
      EXPECT_THROW(HistoryGzipReader::decompress(c.input), HistoryGzip::Failure);
    }
  }
}

}  // namespace
}  // namespace rz
