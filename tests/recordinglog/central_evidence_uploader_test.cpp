// The central evidence uploader against the loopback evidence archive on
// virtual time: what a checkpoint carries, the cursor moving only on a
// receipt that proves the batch stored, parking, back-off (with the
// service's Retry-After), expiry, suspension, the choice of the next entry,
// and the pending files it keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "evidence_test_support.h"
#include "platform/files.h"
#include "recordinglog/ArchiveWire.h"
#include "services/InternetDateTime.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::HTTPSTestReply;
using namespace std::chrono_literals;

constexpr const char* kToken = "kv_session_0123456789abcdef0123456789abcdef";
constexpr const char* kOtherToken = "kv_session_fedcba9876543210fedcba9876543210";
constexpr const char* kA = "0b7f5e0a-3c1d-4a8e-9f21-6d4c2b1a0e09";
constexpr const char* kB = "1c8f6e1b-4d2e-4b9f-8a32-7e5d3c2b1f10";
constexpr const char* kC = "2d906f2c-5e3f-4ca0-9b43-8f6e4d3c2a21";

// A distinct recording id per table row.
std::string recordingFor(std::size_t row) {
  // The row number overwrites the tail of the id, so the length stays that of a real id. Row 0
  // gives an id ending in 0e10 and row 13 one ending in 0e23, neither of which is kA, which ends
  // in 0e09.
  std::string recording = kA;
  const auto digits = std::to_string(10 + row);
  recording.replace(recording.size() - digits.size(), digits.size(), digits);
  return recording;
}

// Joins a real uploader and a real local log to an archive on the loopback interface, with virtual
// time in place of timers that really wait. A test appends events to the log, tells the uploader
// with changed(), moves the clock with pass(), then compares what the archive received with the
// entry in memory and on disk.
class CentralEvidenceUploaderTest : public test::LoopbackTest {
 protected:
  CentralEvidenceUploaderTest() {
    // Virtual wall time starts at the real time so that it agrees with times taken from real
    // clocks, such as the file age set in the damaged-files test.
    vt.scheduler().setWallTime(std::chrono::system_clock::now());
    environment->setToken(kToken);
  }
  // The uploader is drained while the archive, environment and log it works with still exist. The
  // script goes after that, since scripts hold references to locals of the test body.
  ~CentralEvidenceUploaderTest() override {
    if (uploader) uploader->waitUntilIdle();
    archive.script(nullptr);
  }

  // Calling this again stands for a new launch over the same folder and log. The previous uploader
  // is let go only once its successor exists, so a test that launches twice first waits for the
  // old one to be idle, or resets it.
  std::shared_ptr<CentralEvidenceUploader> make() {
    CentralEvidenceUploader::Settings settings;
    settings.directory = pendingFolder;
    // This is a plain pointer: the log has to outlive the uploader.
    settings.store = log.get();
    settings.environment = environment;
    uploader = CentralEvidenceUploader::make(std::move(settings), vt.scheduler());
    return uploader;
  }
  // Both ends of the range are included. The flush writes out the log's open batch, so a test
  // knows its events are stored before it goes on.
  void store(const std::string& recording, int64_t from, int64_t through) {
    for (int64_t sequence = from; sequence <= through; ++sequence) log->append(test::event(recording, sequence));
    log->flush();
  }
  // Moves virtual time, letting every pass and upload that falls due finish.
  void pass(platform::Duration by) {
    ASSERT_TRUE(uploader->waitUntilIdle());  // timers the queued work arms count
    vt.scheduler().advance(by, [&] { ASSERT_TRUE(uploader->waitUntilIdle()); });
    ASSERT_TRUE(uploader->waitUntilIdle());
  }
  // Reads the uploader's memory, where onDisk() reads the file. Tests check both because a later
  // launch has nothing but the file to go on. A missing entry is recorded as a failure and a
  // default one returned, so the caller's comparisons still run.
  CentralEvidencePending entry(const std::string& recording) {
    auto entries = uploader->entries();
    EXPECT_TRUE(entries.count(recording)) << recording;
    return entries.count(recording) ? entries.at(recording) : CentralEvidencePending{};
  }
  CentralEvidencePending onDisk(const std::string& recording) {
    std::error_code error;
    auto bytes = platform::files::readFile(pendingFolder / (recording + ".json"), error);
    EXPECT_TRUE(bytes) << recording;
    return CentralEvidencePending::decode(bytes.value_or("{}"));
  }
  // Used before make(), so that the uploader finds the file when it resumes. The file name has to
  // match the recording inside it, or the entry counts as unreadable.
  void plant(const CentralEvidencePending& entry) {
    fs::create_directories(pendingFolder);
    platform::files::atomicWrite(pendingFolder / (entry.recording + ".json"), entry.encoded());
  }
  static bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  }
  // A recording with three stored events, checkpointed, its first upload done.
  void checkpointThree(const std::string& recording = kA) {
    store(recording, 1, 3);
    // With no session hash given, the capture belongs to the session signed in now. The last
    // argument marks a checkpoint, which asks for an upload; 200 ms of virtual time is enough for
    // that upload to start.
    uploader->changed(recording, std::nullopt, true);
    pass(200ms);
  }

  test::TempDir root{"rz-evidence"};
  // Members are initialised in the order they are declared, and several use an earlier one: this
  // path and the log need root, and the environment needs the archive's origin. The folder is not
  // created here, which lets a test assert that the uploader did not create it either.
  fs::path pendingFolder = root.path() / "CentralEvidencePending" / "production";
  std::unique_ptr<LocalRecordingLog> log = std::make_unique<LocalRecordingLog>(
      root.path() / "LocalRecordings" / "Current", LocalRecordingLog::kMaximumPending,
      LocalRecordingLog::kMaximumDetail, LocalRecordingLog::kRetentionSeconds,
      std::make_shared<test::TestKeyProvider>(), std::make_shared<test::RecordedHealth>());
  test::LoopbackEvidenceArchive archive{authority};
  std::shared_ptr<test::LoopbackEvidenceEnvironment> environment =
      std::make_shared<test::LoopbackEvidenceEnvironment>(archive.origin());
  // Declared last so that the fixture releases it first, before the log and the archive it uses.
  std::shared_ptr<CentralEvidenceUploader> uploader;
};

// A checkpoint sets the entry's flag on disk at once; a process that ends
// before the upload still sends the recording at the next launch: the events
// after the cursor, or, when a crash lost them with the log's open batch (its
// marker standing), the recording's incompleteness.
TEST_F(CentralEvidenceUploaderTest, ACheckpointTheProcessDidNotUploadIsSentAtTheNextLaunch) {
  const struct {
    std::string name;
    bool eventsStored;  // else the batch was lost and its marker stands
  } cases[] = {{"events after the cursor", true}, {"the events lost in the crash", false}};
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.name);
    const auto recording = recordingFor(row);
    make();
    // Suspension lets the checkpoint be recorded but keeps its upload from starting, which leaves
    // the state of a process that ended in between.
    uploader->setSuspended(true);
    uploader->changed(recording, std::nullopt, false);
    if (c.eventsStored) {
      store(recording, 1, 3);
    } else {
      // atomicWrite returns an error, so false means the marker was written. The marker sits
      // beside the log's own files and carries the recording's id in its name; no event is stored
      // in this row.
      ASSERT_FALSE(platform::files::atomicWrite(root.path() / "LocalRecordings" / "Current" /
                                                    ("incomplete-" + recording),
                                                "", 0600));
    }
    uploader->changed(recording, std::nullopt, true);
    ASSERT_TRUE(uploader->waitUntilIdle());
    EXPECT_TRUE(onDisk(recording).needsUpload) << "the checkpoint is on disk before any upload";

    // The process ends before the upload; the next one resumes.
    uploader.reset();
    // The archive lives through both rows, so requests are counted from here rather than from
    // zero.
    const auto before = archive.requests("checkpoint").size();
    make();
    uploader->resume();
    pass(200ms);
    const auto checkpoints = archive.requests("checkpoint");
    ASSERT_EQ(checkpoints.size(), before + 1);
    const auto batch = json::parse(*checkpoints.back().body);
    // The second row still makes a request, with no events and incomplete set to true. Its receipt
    // clears needsUpload although the cursor stays at 0, so the lost recording is reported once
    // and not at each launch.
    EXPECT_EQ(batch["events"].size(), c.eventsStored ? 3u : 0u);
    EXPECT_EQ(batch["incomplete"], !c.eventsStored);
    EXPECT_EQ(onDisk(recording).through, c.eventsStored ? 3 : 0);
    EXPECT_FALSE(onDisk(recording).needsUpload);
    uploader->waitUntilIdle();
  }
}

// Follows one recording through three checkpoints: a first batch of three events, a second of two
// with a diagnostics file attached, and a third with nothing new. It pins the request headers, the
// cursor in memory and on disk, and the modes of the pending file and its folder.
TEST_F(CentralEvidenceUploaderTest, ACheckpointCarriesItsHeadersAndTheBatchFromTheCursor) {
  make();
  checkpointThree();
  auto checkpoints = archive.requests("checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  const auto& request = checkpoints[0].request;
  ASSERT_TRUE(checkpoints[0].body);
  const std::string body = *checkpoints[0].body;
  // The body here is already plain JSON although the request was sent as gzip. The digest in the
  // header, and the file id derived from it, therefore cover the JSON before compression.
  const auto digest = ArchiveWire::digest(body);
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("content-encoding"), "gzip");
  EXPECT_EQ(request.header("authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(request.header("x-rirerezudu-dictation-id"), kA);
  EXPECT_EQ(request.header("x-rirerezudu-capture-session"), ArchiveWire::sessionHash(kToken));
  EXPECT_EQ(request.header("x-rirerezudu-sha256"), digest);
  EXPECT_EQ(request.header("x-rirerezudu-file-id"), ArchiveWire::fileID(digest));
  auto batch = json::parse(body);
  // The cursor is the last sequence already proved stored, so 0 means nothing has been sent yet
  // and the batch starts at event 1. The second checkpoint below says 3 and carries events 4 and
  // 5.
  EXPECT_EQ(batch["after"], 0);
  EXPECT_EQ(batch["events"].size(), 3u);
  EXPECT_EQ(batch["incomplete"], false);
  EXPECT_FALSE(batch.contains("diagnostics_file"));
  EXPECT_EQ(archive.storedSequences()[kA], (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(entry(kA).through, 3);
  EXPECT_EQ(onDisk(kA).through, 3);
  EXPECT_EQ(onDisk(kA).attempts, 0);
  EXPECT_FALSE(onDisk(kA).needsUpload);
  EXPECT_EQ(test::modeOf(pendingFolder / (std::string(kA) + ".json")), 0600u);
  EXPECT_EQ(test::modeOf(pendingFolder), 0700u);

  // Two more events go after the cursor, with the history file attached and
  // then given back by its batch id.
  environment->attach(ArchiveDiagnosticsFile{"9a1b2c3d-0000-4000-8000-000000000001", "H4sI"});
  store(kA, 4, 5);
  uploader->changed(kA, std::nullopt, true);
  pass(200ms);
  checkpoints = archive.requests("checkpoint");
  ASSERT_EQ(checkpoints.size(), 2u);
  batch = json::parse(*checkpoints[1].body);
  EXPECT_EQ(batch["after"], 3);
  EXPECT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(batch["diagnostics_file"]["batch_id"], "9a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(entry(kA).through, 5);
  // The environment notes an acknowledgement as the recording, a colon and the batch id. When
  // there is no batch id the part after the colon is empty, which is the form other tests look for
  // when a link is given up.
  EXPECT_TRUE(contains(environment->acknowledged(), std::string(kA) + ":9a1b2c3d-0000-4000-8000-000000000001"));

  // Nothing new: no request.
  uploader->changed(kA, std::nullopt, true);
  pass(200ms);
  EXPECT_EQ(archive.requests("checkpoint").size(), 2u);
  EXPECT_EQ(archive.storedSequences()[kA], (std::vector<int64_t>{1, 2, 3, 4, 5})) << "none stored twice";
}

// Each row spoils the first reply to a fresh recording and leaves the second one good. The entry
// has to stay at cursor 0 with a retry time after the first, then send the same events again and
// reach 3.
TEST_F(CentralEvidenceUploaderTest, TheCursorMovesOnlyOnAReceiptThatProvesTheBatchStored) {
  // Starts from the receipt the archive would really give and changes one thing, so a row fails
  // for that reason alone. The change is captured by value because the returned function outlives
  // this call.
  auto tamper = [](std::function<void(json&)> change) {
    return [change](const std::string& body) {
      auto reply = test::LoopbackEvidenceArchive::receipt(body);
      auto receipt = json::parse(reply.body);
      change(receipt);
      reply.body = receipt.dump();
      return reply;
    };
  };
  struct Case {
    std::string name;
    std::function<HTTPSTestReply(const std::string& body)> reply;
  };
  const std::vector<Case> cases = {
      {"a receipt for another dictation", tamper([](json& r) { r["dictation_id"] = kB; })},
      {"accepted through an earlier event", tamper([](json& r) { r["accepted_through"] = 2; })},
      {"another store besides the archive", tamper([](json& r) { r["stores"] = {"archive", "cold"}; })},
      {"an upper-case digest", tamper([](json& r) {
         auto text = r["sha256"].get<std::string>();
         std::transform(text.begin(), text.end(), text.begin(), ::toupper);
         r["sha256"] = text;
       })},
      {"no file id", tamper([](json& r) { r.erase("file_id"); })},
      {"schema 2", tamper([](json& r) { r["schema"] = 2; })},
      {"a receipt with 201",
       [](const std::string& body) {
         auto reply = test::LoopbackEvidenceArchive::receipt(body);
         reply.status = 201;
         return reply;
       }},
      {"garbage with 200", [](const std::string&) { return HTTPSTestReply::with(200, "<html>stored</html>"); }},
      {"400 with another error code",
       [](const std::string&) { return HTTPSTestReply::with(400, R"({"error":"rate_exceeded"})"); }},
      {"403 without an error", [](const std::string&) { return HTTPSTestReply::with(403, "{}"); }},
      {"429 with an HTTP date",
       [](const std::string&) {
         // A date in place of a number of seconds must not put the retry off: this row has to be
         // retried within the same 60 s as the others.
         return HTTPSTestReply::with(429, "{}", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}});
       }},
      {"500", [](const std::string&) { return HTTPSTestReply::with(500, "{}"); }},
      {"a dropped connection", [](const std::string&) { return HTTPSTestReply::drop(); }},
      {"a reply over 4,096 bytes", [](const std::string&) { return HTTPSTestReply::with(200, std::string(4097, ' ')); }},
  };
  make();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto recording = recordingFor(i);
    const auto before = archive.requests("checkpoint").size();
    archive.script([&, before](const test::ArchivedRequest& request, std::size_t) -> std::optional<HTTPSTestReply> {
      // The request is already counted when the script runs, so before + 1 picks out the first one
      // of this row. The retry makes the count before + 2 and falls through to nullopt, which
      // leaves the answer to the archive's normal receipt.
      if (request.route == "checkpoint" && archive.requests("checkpoint").size() == before + 1)
        return cases[i].reply(request.body.value_or(""));
      return std::nullopt;
    });
    checkpointThree(recording);
    ASSERT_EQ(archive.requests("checkpoint").size(), before + 1);
    // Read from disk because the failed attempt has to survive a restart: the count and the retry
    // time are stored, and the entry is still marked for upload. No parked reason is set, as these
    // failures may pass.
    auto failed = onDisk(recording);
    EXPECT_EQ(failed.through, 0) << "no proof, no progress";
    EXPECT_EQ(failed.attempts, 1);
    EXPECT_TRUE(failed.needsUpload);
    EXPECT_FALSE(failed.parkedReason);
    ASSERT_TRUE(failed.retryAt);
    EXPECT_EQ(environment->words().back(), "upload_retry_pending");
    EXPECT_EQ(environment->reports().back().at("uploadOutcome"), "retry_pending");
    EXPECT_TRUE(contains(environment->acknowledged(), recording + ":")) << "the history link is given up";

    // Retried after its back-off, from the same cursor, and stored once.
    pass(60s);
    // The first back-off is 30 s give or take 20 %, so 36 s at most, and the next pass comes
    // within 15 s of its end. That makes 51 s, and the 60 s above cover it without reaching a
    // third attempt.
    ASSERT_EQ(archive.requests("checkpoint").size(), before + 2);
    EXPECT_EQ(json::parse(*archive.requests("checkpoint").back().body)["after"], 0);
    EXPECT_EQ(entry(recording).through, 3);
    EXPECT_EQ(entry(recording).attempts, 0);
    EXPECT_EQ(archive.storedSequences()[recording], (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(environment->reports().back().at("uploadOutcome"), "acknowledged");
    EXPECT_EQ(environment->reports().back().at("uploadCursor"), "3");
  }
}

// A parked entry has a reason and no retry time, so the passage of time does not bring it back.
// Two of the reasons concern the account and end when a different session signs in; an invalid
// payload or an expired recording stays parked, since another token would not change the answer.
TEST_F(CentralEvidenceUploaderTest, RefusalsForGoodParkTheEntry) {
  struct Case {
    std::string name;
    HTTPSTestReply reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"401", HTTPSTestReply::with(401, "{}"), "authentication_required"},
      {"403 capture_owner_mismatch", HTTPSTestReply::with(403, R"({"error":"capture_owner_mismatch"})"),
       "owner_unverifiable"},
      {"400 invalid_events", HTTPSTestReply::with(400, R"({"error":"invalid_events"})"), "invalid_payload"},
      {"400 empty_body", HTTPSTestReply::with(400, R"({"error":"empty_body"})"), "invalid_payload"},
      {"410", HTTPSTestReply::with(410, "{}"), "expired"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto recording = recordingFor(i);
    SCOPED_TRACE(c.name);
    // The folder is emptied so that the entry parked by the previous row is not loaded again,
    // which would raise queueParked above 1. The token is put back because that row ended signed
    // in with the other one.
    fs::remove_all(pendingFolder);
    environment->setToken(kToken);
    make();
    archive.script([&](const test::ArchivedRequest& request, std::size_t) -> std::optional<HTTPSTestReply> {
      if (request.route == "checkpoint") return c.reply;
      return std::nullopt;
    });
    const auto before = archive.requests("checkpoint").size();
    checkpointThree(recording);
    auto parked = onDisk(recording);
    EXPECT_EQ(parked.parkedReason, c.reason);
    EXPECT_FALSE(parked.retryAt);
    EXPECT_EQ(parked.through, 0);
    // The refused session is kept with the entry. Without it a later launch could not tell a new
    // sign-in from the session that was already turned down.
    EXPECT_EQ(parked.authorizationHash, ArchiveWire::sessionHash(kToken));
    EXPECT_EQ(environment->words().back(), "upload_parked_" + c.reason);
    EXPECT_EQ(environment->reports().back().at("uploadOutcome"), c.reason);
    EXPECT_EQ(environment->reports().back().at("queueParked"), "1");

    // A checkpoint does not release it; the same session never retries it.
    uploader->changed(recording, std::nullopt, true);
    // Two hours hold many passes 15 s apart, and the count still stays at the one refused request.
    pass(2h);
    EXPECT_EQ(archive.requests("checkpoint").size(), before + 1);

    // Signing in again with another token releases only the account-bound reasons.
    archive.script(nullptr);
    // The archive accepts uploads again from here, so what is or is not sent depends on the entry
    // alone. 20 s is longer than the 15 s between passes, so at least one pass sees the new token.
    environment->setToken(kOtherToken);
    pass(20s);
    const bool accountBound = c.reason == "authentication_required" || c.reason == "owner_unverifiable";
    // For 401 the count becomes before + 2 and the cursor reaches 3. For 400 invalid_events it
    // stays at before + 1 and the cursor at 0.
    EXPECT_EQ(archive.requests("checkpoint").size(), before + 1 + (accountBound ? 1 : 0));
    EXPECT_EQ(entry(recording).through, accountBound ? 3 : 0);
    uploader->waitUntilIdle();
  }
}

// One recording fails again and again: ten times with 503, four times with 429 and a Retry-After,
// then eight more times. The stored attempt count and retry time are checked along the way, and
// the cursor must still be 0 at the end.
TEST_F(CentralEvidenceUploaderTest, FailuresBackOffOnTheVirtualClockAndHonourRetryAfter) {
  make();
  std::atomic<int> status{503};
  std::string retryAfter;
  // Guards retryAfter, which the test changes while the script may be reading it on another
  // thread.
  std::mutex lock;
  archive.script([&](const test::ArchivedRequest& request, std::size_t) -> std::optional<HTTPSTestReply> {
    if (request.route != "checkpoint") return std::nullopt;
    std::lock_guard guard(lock);
    if (retryAfter.empty()) return HTTPSTestReply::with(status, "{}");
    return HTTPSTestReply::with(429, "{}", {{"Retry-After", retryAfter}});
  });
  checkpointThree();
  // Seconds from the last failed attempt (when its request arrived) to the
  // end of its back-off, and from now.
  auto backOff = [&] {
    const auto arrived = archive.requests("checkpoint").back().request.arrivedAt;
    // The arrival is on the continuous clock and retryAt on the wall clock, so the time since the
    // arrival is taken off the present wall time. If the request came in 5 s ago, failedAt is now
    // minus 5 s, however far the pass ran on after the failure.
    const auto failedAt = vt.scheduler().clock().wallNow() - (vt.scheduler().clock().continuous() - arrived);
    return std::chrono::duration<double>(*onDisk(kA).retryAt - failedAt).count();
  };
  auto remaining = [&] { return *onDisk(kA).retryAt - vt.scheduler().clock().wallNow(); };
  // The delay doubles from 30 s and stops at an hour: after 1920 the next value would be 3840, so
  // 3600 takes its place and stays.
  const std::vector<double> bases = {30, 60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::size_t n = 0; n < bases.size(); ++n) {
    SCOPED_TRACE("attempt " + std::to_string(n + 1));
    ASSERT_TRUE(onDisk(kA).retryAt);
    EXPECT_EQ(onDisk(kA).attempts, static_cast<int64_t>(n + 1));
    // The delay is spread by up to 20 % either way, so the first lies between 24 s and 36 s. The
    // extra 0.1 s allows for the small gap between the request's arrival and the moment the
    // failure is recorded.
    EXPECT_GE(backOff(), bases[n] * 0.8 - 0.1);
    EXPECT_LE(backOff(), bases[n] * 1.2 + 0.1);
    const auto requests = archive.requests("checkpoint").size();
    pass(std::chrono::duration_cast<platform::Duration>(remaining() - 1s));
    EXPECT_EQ(archive.requests("checkpoint").size(), requests) << "not before its time";
    // One second remains of the back-off, and the other 16 s are more than the 15 s between
    // passes. Exactly one attempt falls due in that time, as the next back-off is at least 24 s.
    pass(17s);
    ASSERT_EQ(archive.requests("checkpoint").size(), requests + 1);
  }

  struct Case {
    std::string header;
    double atLeast, atMost;
  };
  // The base is 3,600 s ± 20 % by now; the service may only lengthen it.
  const std::vector<Case> cases = {
      {"7200", 7200, 7200.1},
      {"100000", 86400, 86400.1},
      {"-5", 2880, 4320},
      {"120", 2880, 4320},
  };
  // A value above the base is taken as it stands, up to one day: 7200 gives 7200 s, while 100000
  // is cut to 86400. A negative value, or 120, which is shorter than the base, leaves the usual
  // range of 2880 s to 4320 s.
  for (const auto& c : cases) {
    SCOPED_TRACE("Retry-After " + c.header);
    {
      std::lock_guard guard(lock);
      retryAfter = c.header;
    }
    const auto requests = archive.requests("checkpoint").size();
    // The header affects the attempt made after it was set, so the wait already stored has to run
    // out first. The 16 s again allow for the next pass.
    pass(std::chrono::duration_cast<platform::Duration>(remaining()) + 16s);
    ASSERT_EQ(archive.requests("checkpoint").size(), requests + 1);
    EXPECT_GE(backOff(), c.atLeast - 0.1);
    EXPECT_LE(backOff(), c.atMost);
  }
  // One attempt from checkpointThree, nine from the table of bases and four from the Retry-After
  // cases.
  EXPECT_EQ(onDisk(kA).attempts, 14);

  // Attempts stop counting at 20.
  for (int i = 0; i < 8; ++i) pass(std::chrono::duration_cast<platform::Duration>(remaining()) + 16s);
  // Eight more failures would make 22, but the count is held at 20.
  EXPECT_EQ(onDisk(kA).attempts, 20);
  EXPECT_EQ(onDisk(kA).through, 0);
}

// Holds an upload open, suspends the uploader under it, and checks that the cancelled attempt
// leaves the entry ready to go as soon as suspension ends.
TEST_F(CentralEvidenceUploaderTest, SuspensionCancelsTheUploadInFlightWithoutBackOff) {
  make();
  std::atomic<bool> hold{true};
  archive.script([&](const test::ArchivedRequest& request, std::size_t) -> std::optional<HTTPSTestReply> {
    if (request.route == "checkpoint" && hold) return HTTPSTestReply::silence();
    return std::nullopt;
  });
  store(kA, 1, 3);
  uploader->changed(kA, std::nullopt, true);
  ASSERT_TRUE(uploader->waitUntilIdle());
  // pass() would wait for the upload to finish, and this one gets no answer. Time is moved
  // directly instead, and the test waits for the archive to see the request, so that the
  // suspension is sure to meet an upload in flight.
  vt.scheduler().advance(200ms);
  ASSERT_TRUE(archive.waitForRequests("checkpoint", 1));
  uploader->setSuspended(true);
  ASSERT_TRUE(uploader->waitUntilIdle());
  auto cancelled = onDisk(kA);
  // The attempt is counted although it was cancelled, but it sets no retry time; with one, the
  // upload would have to wait after suspension ends.
  EXPECT_EQ(cancelled.attempts, 1);
  EXPECT_FALSE(cancelled.retryAt) << "a cancelled attempt waits for no back-off";
  EXPECT_EQ(cancelled.through, 0);

  hold = false;
  pass(1h);
  EXPECT_EQ(archive.requests("checkpoint").size(), 1u) << "nothing starts while suspended";
  uploader->setSuspended(false);
  // No virtual time passes between the end of the suspension and the second request, so lifting it
  // starts a pass at once.
  ASSERT_TRUE(uploader->waitUntilIdle());
  EXPECT_EQ(archive.requests("checkpoint").size(), 2u);
  EXPECT_EQ(entry(kA).through, 3);
}

// Three entries of different ages wait together, and the oldest has been tried before. Taking the
// newest untried one each time would give kC, kB, kA, and taking the oldest would give kA, kB, kC.
// Alternating gives kC, kA, kB, so new recordings go out quickly and old ones are not starved.
TEST_F(CentralEvidenceUploaderTest, PassesAlternateTheNewestUntriedAndTheOldestEntry) {
  const auto base = vt.scheduler().clock().wallNow() - 1h;
  const std::vector<std::tuple<const char*, int, std::optional<int64_t>>> planted = {
      {kA, 0, 1}, {kB, 5, std::nullopt}, {kC, 10, std::nullopt}};
  for (const auto& [recording, minutes, attempts] : planted) {
    CentralEvidencePending e;
    e.recording = recording;
    e.sessionHash = ArchiveWire::sessionHash(kToken);
    e.createdAt = base + std::chrono::minutes(minutes);
    e.needsUpload = true;
    // An empty value means the entry has not been tried, which sets kB and kC apart from kA with
    // its one attempt.
    e.attempts = attempts;
    plant(e);
    store(recording, 1, 1);
  }
  make()->resume();
  ASSERT_TRUE(uploader->waitUntilIdle());
  pass(2s);
  pass(15s);
  auto checkpoints = archive.requests("checkpoint");
  ASSERT_EQ(checkpoints.size(), 3u);
  EXPECT_EQ(checkpoints[0].request.header("x-rirerezudu-dictation-id"), kC);
  EXPECT_EQ(checkpoints[1].request.header("x-rirerezudu-dictation-id"), kA);
  EXPECT_EQ(checkpoints[2].request.header("x-rirerezudu-dictation-id"), kB);
}

// Both kinds of entry go at the same age: one that still waits for an upload and one with nothing
// to send. They differ in what is told, since an expiry that loses unsent events is reported.
TEST_F(CentralEvidenceUploaderTest, EntriesExpireAfterThirtyDays) {
  make();
  archive.script([](const test::ArchivedRequest& request, std::size_t) -> std::optional<HTTPSTestReply> {
    if (request.route == "checkpoint") return HTTPSTestReply::with(503, "{}");
    return std::nullopt;
  });
  checkpointThree(kA);
  uploader->changed(kB, std::nullopt, false);  // known, never dirty
  ASSERT_TRUE(uploader->waitUntilIdle());
  ASSERT_TRUE(fs::exists(pendingFolder / (std::string(kB) + ".json")));

  // The wall clock jumps without running the timers in between, so the pass that follows sees the
  // new age. At 29 days both entries stay; the second jump takes them just past 30 days and the
  // next pass removes them.
  vt.scheduler().setWallTime(vt.scheduler().clock().wallNow() + std::chrono::hours(24 * 29));
  pass(15s);
  EXPECT_TRUE(fs::exists(pendingFolder / (std::string(kA) + ".json")));
  EXPECT_TRUE(fs::exists(pendingFolder / (std::string(kB) + ".json")));

  vt.scheduler().setWallTime(vt.scheduler().clock().wallNow() + std::chrono::hours(24));
  pass(15s);
  EXPECT_FALSE(fs::exists(pendingFolder / (std::string(kA) + ".json")));
  EXPECT_FALSE(fs::exists(pendingFolder / (std::string(kB) + ".json")));
  EXPECT_TRUE(uploader->entries().empty());
  const auto words = environment->words();
  EXPECT_EQ(std::count(words.begin(), words.end(), "upload_expired_incomplete"), 1) << "only the one still waiting";
  EXPECT_TRUE(contains(environment->acknowledged(), std::string(kB) + ":"));
}

// The events of a recording before its checkpoint only make sure its entry
// exists. An entry that could not be written, or that expired, is not
// there, and the recording's next event, checkpoint or not, writes it anew.
TEST_F(CentralEvidenceUploaderTest, ARecordingsNextEventWritesAnEntryThatIsNotThere) {
  const struct {
    std::string name;
    bool checkpoint;
  } cases[] = {{"an event before the checkpoint", false}, {"the checkpoint", true}};
  const auto file = [&](const std::string& recording) { return pendingFolder / (recording + ".json"); };
  for (std::size_t row = 0; row < std::size(cases); ++row) {
    const auto& c = cases[row];
    SCOPED_TRACE(c.name);
    const auto recording = recordingFor(row);
    fs::remove_all(pendingFolder);
    const auto failedWrites = [&] {
      const auto words = environment->words();
      return std::count(words.begin(), words.end(), "pending_write_failed");
    };
    const auto failedBefore = failedWrites();
    make();
    // No upload can start while suspended, so the files and words below come from writing the
    // entry alone.
    uploader->setSuspended(true);

    // The folder cannot be made: nothing is kept, every event tries again.
    fs::create_directories(pendingFolder.parent_path());
    { std::ofstream(pendingFolder) << "in the way"; }
    // A plain file stands where the folder should be, so the write fails. Three events give three
    // failures because an entry that failed to reach the disk is not kept in memory either; if it
    // were, later events would find it and not try again.
    for (int i = 0; i < 3; ++i) uploader->changed(recording, std::nullopt, false);
    ASSERT_TRUE(uploader->waitUntilIdle());
    EXPECT_EQ(failedWrites() - failedBefore, 3);
    EXPECT_TRUE(uploader->entries().empty());
    fs::remove(pendingFolder);
    uploader->changed(recording, std::nullopt, c.checkpoint);
    ASSERT_TRUE(uploader->waitUntilIdle());
    ASSERT_TRUE(fs::exists(file(recording)));
    const auto created = onDisk(recording).createdAt;

    // Many events later the entry is the one first written.
    for (int i = 0; i < 50; ++i) uploader->changed(recording, std::nullopt, false);
    ASSERT_TRUE(uploader->waitUntilIdle());
    EXPECT_EQ(onDisk(recording).createdAt, created);
    // The later events carry no checkpoint, and they must not clear the flag set by one before
    // them.
    EXPECT_EQ(onDisk(recording).needsUpload, c.checkpoint);

    // Expired, it goes; the next event brings it back, dated anew.
    vt.scheduler().setWallTime(vt.scheduler().clock().wallNow() + CentralEvidenceUploader::kRetention +
                               std::chrono::hours(1));
    // Lifting the suspension runs a pass at once, and the entry is now an hour past its retention.
    // It is removed even in the row where it is still marked for upload.
    uploader->setSuspended(false);  // a pass
    ASSERT_TRUE(uploader->waitUntilIdle());
    ASSERT_FALSE(fs::exists(file(recording)));
    uploader->changed(recording, std::nullopt, c.checkpoint);
    ASSERT_TRUE(uploader->waitUntilIdle());
    ASSERT_TRUE(fs::exists(file(recording)));
    EXPECT_GT(onDisk(recording).createdAt, created);
    EXPECT_EQ(uploader->entries().size(), 1u);
    uploader->waitUntilIdle();
  }
}

// A dictation's events arrive from several threads while its entry is being
// written; the checkpoint after its last event sends every one of them.
TEST_F(CentralEvidenceUploaderTest, TheCheckpointAfterTheLastEventSendsEveryEventBeforeIt) {
  make();
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 1; i <= 50; ++i) {
        // Each thread has its own range, so no sequence repeats: thread 0 writes 1 to 50 and
        // thread 3 writes 151 to 200. The test does not flush the log, so the upload cannot count
        // on its caller having done so.
        log->append(test::event(kA, t * 50 + i));
        uploader->changed(kA, std::nullopt, false);
      }
    });
  }
  // The threads are joined first, so that event 201 and the checkpoint really do come after the
  // other 200.
  for (auto& producer : producers) producer.join();
  log->append(test::event(kA, 201, "completion"));
  uploader->changed(kA, std::nullopt, true);
  pass(200ms);
  const auto checkpoints = archive.requests("checkpoint");
  // The 200 calls without a checkpoint start no upload of their own, which leaves one request with
  // the whole recording.
  ASSERT_EQ(checkpoints.size(), 1u);
  const auto batch = json::parse(*checkpoints[0].body);
  ASSERT_EQ(batch["events"].size(), 201u);
  // The threads interleave as they append, but the batch has to be in sequence order without gaps.
  // A missing event would be lost for good once the cursor had moved to 201.
  for (std::size_t i = 0; i < 201; ++i) EXPECT_EQ(batch["events"][i]["sequence"], static_cast<int64_t>(i + 1));
  EXPECT_EQ(entry(kA).through, 201);
  EXPECT_FALSE(onDisk(kA).needsUpload);
}

// A pass over no entry does nothing, so with none pending the poll is not
// armed (an idle helper is not woken every 15 s for it); the first entry
// brings the passes back on the beat they kept, 2 s after resume and every
// 15 s from there. Signed out, each pass gives up the entry's link, which
// shows when passes run.
TEST_F(CentralEvidenceUploaderTest, WithNothingPendingThePollSleepsAndAnEntryBringsItBackOnItsBeat) {
  make();
  environment->setToken(std::nullopt);
  // Timers that belong to other parts are counted first, so that the comparisons below see the
  // poll alone.
  const std::size_t others = vt.scheduler().pendingTimers();
  uploader->resume();
  ASSERT_TRUE(uploader->waitUntilIdle());
  EXPECT_EQ(vt.scheduler().pendingTimers(), others + 1) << "the first pass, 2 s away";
  pass(2s);
  EXPECT_EQ(vt.scheduler().pendingTimers(), others) << "nothing pending: no poll armed";
  pass(5s);  // 7 s after resume

  // The session is named here because, signed out, an event without one creates no entry.
  uploader->changed(kA, ArchiveWire::sessionHash(kToken), false);
  ASSERT_TRUE(uploader->waitUntilIdle());
  EXPECT_EQ(vt.scheduler().pendingTimers(), others + 1);
  const auto passes = [&] {
    const auto released = environment->acknowledged();
    return std::count(released.begin(), released.end(), std::string(kA) + ":");
  };
  // The entry came 7 s after resume, so this stops at 16.999 s and the next millisecond reaches 17
  // s, which is 2 + 15. A poll started afresh by the entry would not come before 22 s.
  pass(9s + 999ms);
  EXPECT_EQ(passes(), 0) << "the beat is 17 s after resume";
  pass(1ms);
  EXPECT_EQ(passes(), 1);
  pass(15s);
  EXPECT_EQ(passes(), 2);
  EXPECT_EQ(vt.scheduler().pendingTimers(), others + 1) << "an entry pending keeps the poll armed";
}

// Whether an entry is created depends on a session being known at capture, and whether it is sent
// depends on a token being there at the pass. An entry made in the first state outlives a sign-out
// and goes once a token is back.
TEST_F(CentralEvidenceUploaderTest, SignedOutNothingIsCreatedOrSentAndLinksAreGivenUp) {
  make();
  environment->setToken(std::nullopt);
  store(kA, 1, 1);
  uploader->changed(kA, std::nullopt, true);
  // This id is not a valid recording, so it is dropped even with a session named. The exact
  // comparison of words below shows that it is dropped without a word of its own.
  uploader->changed("not-a-recording", ArchiveWire::sessionHash(kToken), true);
  pass(1s);
  EXPECT_FALSE(fs::exists(pendingFolder));
  EXPECT_EQ(environment->words(), std::vector<std::string>{"capture_unavailable_signed_out"});

  // Captured signed in, then signed out: kept, not sent, its link given up each pass.
  uploader->changed(kA, ArchiveWire::sessionHash(kToken), true);
  pass(20s);
  EXPECT_TRUE(archive.requests("checkpoint").empty());
  const auto released = environment->acknowledged();
  EXPECT_GE(std::count(released.begin(), released.end(), std::string(kA) + ":"), 2);
  environment->setToken(kToken);
  // No further event is needed: the next pass finds the token and sends the entry that was kept.
  pass(15s);
  EXPECT_EQ(archive.requests("checkpoint").size(), 1u);
}

// When the capture's session differs from the one signed in, the service is asked first whether
// the account owns the capture. Consent leads straight to the checkpoint, and a refusal parks the
// entry with no events sent.
TEST_F(CentralEvidenceUploaderTest, AnotherSessionsCaptureIsSentOnlyAfterTheOwnerCheck) {
  struct Case {
    std::string name;
    std::set<std::string> owned;
    std::optional<std::string> parked;
  };
  const std::vector<Case> cases = {
      {"the account owns the capture", {ArchiveWire::sessionHash(kOtherToken)}, std::nullopt},
      {"the service refuses it", {}, "owner_unverifiable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto recording = recordingFor(i);
    SCOPED_TRACE(c.name);
    make();
    archive.setOwnedCaptures(c.owned);
    const auto owners = archive.requests("owner").size();
    const auto checkpoints = archive.requests("checkpoint").size();
    store(recording, 1, 2);
    uploader->changed(recording, ArchiveWire::sessionHash(kOtherToken), true);
    pass(200ms);
    auto ownerChecks = archive.requests("owner");
    ASSERT_EQ(ownerChecks.size(), owners + 1) << "exactly one owner check";
    // The question names the session that made the capture but is authorised by the one signed in
    // now. Mixing the two up would ask about the wrong capture.
    EXPECT_EQ(ownerChecks.back().request.header("x-rirerezudu-capture-session"), ArchiveWire::sessionHash(kOtherToken));
    EXPECT_EQ(ownerChecks.back().request.header("authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(archive.requests("checkpoint").size(), checkpoints + (c.parked ? 0 : 1));
    EXPECT_EQ(onDisk(recording).parkedReason, c.parked);
  }
}

// A pending file that cannot be read is told at every launch and never
// deleted, however old: it may still hold a cursor someone can recover.
TEST_F(CentralEvidenceUploaderTest, PendingFilesAreReadBackAndDamagedOnesAreToldAtEveryLaunchAndKept) {
  CentralEvidencePending waiting;
  waiting.recording = kA;
  waiting.sessionHash = ArchiveWire::sessionHash(kToken);
  waiting.createdAt = vt.scheduler().clock().wallNow() - 1h;
  waiting.through = 2;
  // The file itself asks for no upload, so events 3 and 4 are found only if the uploader compares
  // the log with the cursor when it resumes.
  waiting.needsUpload = false;
  plant(waiting);
  store(kA, 1, 4);  // two events beyond the cursor make it dirty
  fs::create_directories(pendingFolder);
  std::ofstream(pendingFolder / "damaged-recent.json") << "{not json";
  std::ofstream(pendingFolder / "damaged-old.json") << "{not json";
  // 31 days is past the age at which a readable entry expires, so this file shows that the rule is
  // not applied to one that cannot be read.
  fs::last_write_time(pendingFolder / "damaged-old.json",
                      fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  // The copy is well formed but names kA inside a file named for kC. Accepting it would give one
  // recording two entries, so it counts as unreadable.
  fs::copy_file(pendingFolder / (std::string(kA) + ".json"), pendingFolder / (std::string(kC) + ".json"));
  const std::vector<std::string> unreadable = {"damaged-recent.json", "damaged-old.json", std::string(kC) + ".json"};

  make()->resume();
  pass(2s);
  auto checkpoints = archive.requests("checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  auto batch = json::parse(*checkpoints[0].body);
  EXPECT_EQ(batch["after"], 2);
  EXPECT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(entry(kA).through, 4);

  // The first launch has already happened above, so only the second round starts a new uploader.
  // The environment keeps its words from one to the next, which makes the count 3 and then 6.
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    if (launch > 1) {
      uploader->waitUntilIdle();
      make()->resume();
      pass(2s);
    }
    const auto words = environment->words();
    EXPECT_EQ(std::count(words.begin(), words.end(), "pending_unreadable"), 3 * launch)
        << "the two damaged files and the misnamed one, at each launch";
    for (const auto& name : unreadable) EXPECT_TRUE(fs::exists(pendingFolder / name)) << name;
  }
  // The second launch reads the cursor back as 4, which matches the log, so kA is not sent again.
  EXPECT_EQ(archive.requests("checkpoint").size(), 1u) << "nothing new to send";
}

// A long recording has to leave in one request. If the upload stopped after a first part of the
// log, the rest would wait for another checkpoint, which may not come once a recording is
// finished.
TEST_F(CentralEvidenceUploaderTest, ABatchTakesEveryPageAfterTheCursor) {
  make();
  store(kA, 1, 150);
  uploader->changed(kA, std::nullopt, true);
  pass(200ms);
  auto checkpoints = archive.requests("checkpoint");
  ASSERT_EQ(checkpoints.size(), 1u);
  auto batch = json::parse(*checkpoints[0].body);
  EXPECT_EQ(batch["events"].size(), 150u);
  EXPECT_EQ(batch["events"].back()["sequence"], 150);
  EXPECT_EQ(entry(kA).through, 150);
}

}  // namespace
}  // namespace rz
