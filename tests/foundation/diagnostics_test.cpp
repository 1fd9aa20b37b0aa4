#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "eventhistory/UnifiedEventHistory.h"
#include "foundation/Diagnostics.h"
#include "foundation/log_lines.h"
#include "platform/main_loop.h"
#include "platform/secure_input.h"
#include "platform/settings_store.h"
#include "platform/system_log.h"
#include "support/fake_event_history.h"
#include "support/temp_home.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using test::readLogEvents;

// A crash reporter that records what it was asked and answers scripted receipts.
class RecordingReporter : public RemoteDiagnosticReporter {
 public:
  struct Call {
    DiagnosticEvent event;
    bool includeLog;
  };
  std::vector<Call> calls;
  std::vector<RemoteDiagnosticCaptureReceipt> receipts;  // answered in order, then empty

  RemoteDiagnosticCaptureReceipt capture(const DiagnosticEvent& event, bool includeLog) override {
    calls.push_back({event, includeLog});
    if (calls.size() <= receipts.size()) return receipts[calls.size() - 1];
    return {};
  }
};

struct SystemLogLine {
  std::string subsystem;
  std::string category;
  platform::SystemLogType type;
  std::string message;
};

class DiagnosticsTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::MainLoop::shared().bindToCurrentThread();
    RemoteDiagnosticReporter::setShared(&reporter_);
    platform::SystemLog::setCaptureForTesting(
        [this](const std::string& subsystem, const std::string& category,
               platform::SystemLogType type, const std::string& message) {
          std::lock_guard<std::mutex> lock(systemLogMutex_);
          systemLog_.push_back({subsystem, category, type, message});
        });
    diagnostics_ = std::make_unique<Diagnostics>(
        log_, [this] { return history_; }, [this] { return secureInput_; });
  }

  void TearDown() override {
    platform::SystemLog::setCaptureForTesting({});
    RemoteDiagnosticReporter::setShared(nullptr);
    UnifiedEventHistory::setShared(nullptr);
  }

  std::vector<DiagnosticEvent> fileEvents() {
    log_->flush();
    return readLogEvents(log_->fileURL());
  }

  test::TempDir dir_{"rz-diag"};
  std::shared_ptr<PersistentDiagnosticLog> log_ =
      std::make_shared<PersistentDiagnosticLog>(dir_.path() / "logs");
  RecordingReporter reporter_;
  std::shared_ptr<test::FakeEventHistory> history_;
  bool secureInput_ = false;
  std::unique_ptr<Diagnostics> diagnostics_;
  std::mutex systemLogMutex_;
  std::vector<SystemLogLine> systemLog_;
};

const std::string kLongSession = "kv_session_" + std::string(245, 'A') + "tail";

TEST_F(DiagnosticsTest, RedactsEveryCredentialShape) {
  const std::string key = Diagnostics::kSpeechProviderKeyPrefix;
  const std::pair<std::string, std::string> table[] = {
      {"[P] key=" + key + "Ab9_-Z end", "[P] key=[REDACTED_PROVIDER_KEY] end"},
      // The provider prefix is matched case-sensitively.
      {"[P] " + std::string("ALT_SK_abc"), "[P] ALT_SK_abc"},
      {"[Env] OPENAI_API_KEY=sk-1/2+3 next=1", "[Env] OPENAI_API_KEY=[REDACTED] next=1"},
      {"[Env] my_api_key = abc", "[Env] my_api_key = [REDACTED]"},
      {"[A] access_token: abc.def", "[A] access_token: [REDACTED]"},
      {"[A] refresh-token=xyz~1", "[A] refresh-token=[REDACTED]"},
      {"[A] apikey=abc", "[A] apikey=[REDACTED]"},
      {"[A] password='hunter2'", "[A] password='[REDACTED]'"},
      {"[A] {\"secret\": \"s3cr3t\"}", "[A] {\"secret\": \"[REDACTED]\"}"},
      {"[A] Authorization: Bearer abc.def", "[A] Authorization: Bearer [REDACTED]"},
      {"[A] sent bearer tok123 ok", "[A] sent Bearer [REDACTED] ok"},
      {"[S] kv_session_short", "[S] kv_session_short"},
      {"[S] t=kv_session_" + std::string(19, 'x'), "[S] t=kv_session_" + std::string(19, 'x')},
      {"[S] t=kv_session_" + std::string(20, 'x') + " end", "[S] t=[REDACTED_SESSION] end"},
      // However long the token, nothing of it survives.
      {"[S] t=" + kLongSession + " end", "[S] t=[REDACTED_SESSION] end"},
      {"[Plain] nothing=secret_here", "[Plain] nothing=secret_here"},
      // Case-insensitive matching folds the long s onto "s": text outside
      // ASCII is never waved through on its words alone.
      {"[A] pa\u017F\u017Fword=hunter2", "[A] pa\u017F\u017Fword=[REDACTED]"},
  };
  for (const auto& [input, expected] : table) {
    EXPECT_EQ(Diagnostics::redact(input), expected) << input;
  }
}

// Each pattern runs only where a screen of the text finds what its matches
// need; the screen must read text outside ASCII as the case-insensitive
// matching reads it, and white space as the patterns' "\s" does.
TEST_F(DiagnosticsTest, RedactionScreenPassesEveryTextAPatternMatches) {
  const std::pair<std::string, std::string> table[] = {
      // Letters outside ASCII whose case folding gives the names' letters.
      {"[A] pa\u00DFword=hunter2", "[A] pa\u00DFword=[REDACTED]"},
      {"[A] acce\u00DF_token=abc", "[A] acce\u00DF_token=[REDACTED]"},
      {"[A] api_\u212Aey=abc", "[A] api_\u212Aey=[REDACTED]"},
      {"[A] \u017Fecret: abc", "[A] \u017Fecret: [REDACTED]"},
      {"[A] Bearer \u017Fecret", "[A] Bearer [REDACTED]"},
      // White space outside ASCII between a name and its value.
      {"[A] access_token\u00A0: abc", "[A] access_token\u00A0: [REDACTED]"},
      {"[A] BEARER\u00A0abc", "[A] Bearer [REDACTED]"},
      {"[A] bearer\u2003:x", "[A] Bearer [REDACTED_PROVIDER_KEY]"},
      // A value after the name's quotation mark.
      {"[A] {'password' : 'x'}", "[A] {'password' : '[REDACTED]'}"},
      // White space and a quotation mark between the sign and the value,
      // white space outside ASCII, a value whose first letter is outside ASCII.
      {"[A] password = \"hunter2\"", "[A] password = \"[REDACTED]\""},
      {"[A] password: 'x y'", "[A] password: '[REDACTED] y'"},
      {"[A] secret:\u00A0abc", "[A] secret:\u00A0[REDACTED]"},
      {"[A] password=\u017Fecret", "[A] password=[REDACTED]"},
      {"[A] OPENAI_API_KEY=abc", "[A] OPENAI_API_KEY=[REDACTED]"},
      // A name with no value after its sign is left as it is.
      {"[A] password= [x] secret=", "[A] password= [x] secret="},
      // Look-alikes no pattern matches stay as they are.
      {"[A] ap\u0130_key=abc", "[A] ap\u0130_key=abc"},
      {"[A] passwo\u0301rd=abc", "[A] passwo\u0301rd=abc"},
      {"[A] tokenCount=3 passwordless authorizationState=granted", "[A] tokenCount=3 passwordless authorizationState=granted"},
      {"[A] token=abc refresh\u2011token=abc", "[A] token=abc refresh\u2011token=abc"},
      {"[T] caf\u00E9 \u4F60\u597D api key bearer", "[T] caf\u00E9 \u4F60\u597D api key bearer"},
  };
  for (const auto& [input, expected] : table) {
    EXPECT_EQ(Diagnostics::redact(input), expected) << input;
  }
}

// The patterns and the folding table are made on first use, from whichever
// threads record first: threads meeting them together all get the redacted
// text (the first use when the test runs alone, as a filter or a sanitizer
// run may).
TEST_F(DiagnosticsTest, RedactionFirstUsedFromManyThreadsAtOnceRedactsOnEach) {
  const std::pair<std::string, std::string> table[] = {
      {"[A] password=hunter2", "[A] password=[REDACTED]"},
      {"[A] pa\u00DFword=hunter2", "[A] pa\u00DFword=[REDACTED]"},
      {"[A] sent bearer tok123 ok", "[A] sent Bearer [REDACTED] ok"},
      {"[S] t=kv_session_" + std::string(20, 'x') + " end", "[S] t=[REDACTED_SESSION] end"},
  };
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = Diagnostics::redact(table[i % std::size(table)].first); });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], table[i % std::size(table)].second) << i;
}

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

TEST_F(DiagnosticsTest, CredentialShapesWithoutANamedFieldDoNotSurviveAnyField) {
  const struct {
    const char* name;
    std::string credential;
    std::string secretPart;  // what must not reach any sink
  } shapes[] = {
      {"secret key", "sk-" + std::string(48, 'Q'), std::string(48, 'Q')},
      {"project key", "sk-proj-" + std::string(20, 'R') + "_" + std::string(20, 'r'), std::string(20, 'R')},
      {"web token", kJwt, "dBjftJeZ4CVP"},
      {"web token, no signature", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhYmMifQ.", "eyJzdWIiOiJhYmMifQ"},
      {"bearer with a colon", "Bearer user:pa55w0rdX", "pa55w0rdX"},
      {"lower-case bearer, colon first", "bearer :k3yMaterialX", "k3yMaterialX"},
      {"bearer web token with a colon", "Bearer " + kJwt + ":extraPartX", "extraPartX"},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    systemLog_.clear();
    diagnostics_->record("[Shell] launch shellSessionID=" + shape.credential + " next=1",
                         DiagnosticLevel::notice,
                         {{"value", shape.credential}, {"quoted", "\"" + shape.credential + "\""}});
    const DiagnosticEvent event = fileEvents().back();
    for (const auto& field : {event.message, event.metadata.at("value"), event.metadata.at("quoted")}) {
      EXPECT_EQ(field.find(shape.secretPart), std::string::npos) << field;
    }
    EXPECT_NE(event.message.find("[REDACTED_PROVIDER_KEY]"), std::string::npos) << event.message;
    EXPECT_NE(event.message.find(" next=1"), std::string::npos) << event.message;
    ASSERT_FALSE(systemLog_.empty());
    EXPECT_EQ(systemLog_.back().message.find(shape.secretPart), std::string::npos);
  }
  // Look-alikes stay.
  for (const std::string& plain : {"[T] task-" + std::string(24, 'a'), std::string("[T] sk-short"),
                                  std::string("[T] eyJ.x.y")}) {
    EXPECT_EQ(Diagnostics::redact(plain), plain);
  }
}

TEST_F(DiagnosticsTest, EverySinkGetsTheRedactedRecordAndMetadataKeysStay) {
  const std::string longToken = kLongSession;
  diagnostics_->record("[Auth] header Authorization: Bearer abc token=" + longToken,
                       DiagnosticLevel::notice,
                       {{"Authorization", "Bearer xyz"}, {"api_key=raw", longToken}});

  auto events = fileEvents();
  ASSERT_EQ(events.size(), 1u);
  const DiagnosticEvent& e = events[0];
  EXPECT_EQ(e.message, "[Auth] header Authorization: Bearer [REDACTED] token=[REDACTED_SESSION]");
  EXPECT_EQ(e.metadata, (DiagnosticMetadata{{"Authorization", "Bearer [REDACTED]"},
                                            {"api_key=raw", "[REDACTED_SESSION]"}}));
  ASSERT_EQ(reporter_.calls.size(), 1u);
  EXPECT_EQ(reporter_.calls[0].event, e);
  ASSERT_EQ(systemLog_.size(), 1u);
  EXPECT_EQ(systemLog_[0].message, e.message);
  EXPECT_EQ(systemLog_[0].subsystem, "com.rirerezudu-app.Rirerezudu");
  EXPECT_EQ(systemLog_[0].category, "app");

  std::string fileText = test::readWholeFile(log_->fileURL());
  EXPECT_EQ(fileText.find("AAAA"), std::string::npos);
  EXPECT_EQ(fileText.find("tail"), std::string::npos);
  EXPECT_EQ(fileText.find("xyz"), std::string::npos);
}

TEST_F(DiagnosticsTest, RecordCarriesTheFacadesFields) {
  platform::WallTime when{std::chrono::milliseconds(1767323045678LL)};
  diagnostics_->record("[One] a", DiagnosticLevel::error, {}, true, when);
  diagnostics_->record("[Two] b", DiagnosticLevel::debug);
  auto events = fileEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].schemaVersion, 1);
  EXPECT_EQ(events[0].timestamp, "2026-01-02T03:04:05.678Z");
  EXPECT_EQ(events[0].level, DiagnosticLevel::error);
  EXPECT_EQ(events[0].processID, static_cast<int32_t>(::getpid()));
  EXPECT_EQ(events[0].sessionID, diagnostics_->sessionID());
  EXPECT_EQ(events[1].sessionID, diagnostics_->sessionID());
  EXPECT_EQ(events[0].sessionID.size(), 36u);
  EXPECT_EQ(events[0].sessionID.find_first_of("ABCDEF"), std::string::npos);
  EXPECT_EQ(events[1].level, DiagnosticLevel::debug);
}

TEST_F(DiagnosticsTest, Categories) {
  const std::pair<const char*, const char*> table[] = {
      {"[Paste] phase=done", "Paste"}, {"Paste phase=done", "General"},
      {"[Paste phase=done", "General"}, {"[] empty", ""},
      {"", "General"},                 {" [Lead] space", "General"},
      {"[A]b]", "A"},                  {"[x [y]", "x [y"},
  };
  for (const auto& [message, expected] : table) {
    EXPECT_EQ(Diagnostics::category(message), expected) << message;
  }
  diagnostics_->record("[] empty");
  EXPECT_EQ(fileEvents().at(0).category, "");
}

TEST_F(DiagnosticsTest, PreviousCategorySkipsMainActorStall) {
  EXPECT_EQ(diagnostics_->previousDiagnosticCategory(), "General");
  diagnostics_->record("[Paste] a");
  EXPECT_EQ(diagnostics_->previousDiagnosticCategory(), "Paste");
  diagnostics_->record("[MainActorStall] ms=300");
  EXPECT_EQ(diagnostics_->previousDiagnosticCategory(), "Paste");
  diagnostics_->record("no bracket");
  EXPECT_EQ(diagnostics_->previousDiagnosticCategory(), "General");
}

TEST_F(DiagnosticsTest, SystemLogTypesFollowTheLevelAndSkipDisabledTypes) {
  const std::pair<DiagnosticLevel, std::optional<platform::SystemLogType>> table[] = {
      {DiagnosticLevel::debug, std::nullopt},  // disabled by default: skipped
      {DiagnosticLevel::info, std::nullopt},
      {DiagnosticLevel::notice, platform::SystemLogType::defaultType},
      {DiagnosticLevel::warning, platform::SystemLogType::error},
      {DiagnosticLevel::error, platform::SystemLogType::error},
  };
  for (const auto& [level, type] : table) {
    systemLog_.clear();
    diagnostics_->record("[Level] x", level);
    if (!type) {
      EXPECT_TRUE(systemLog_.empty()) << rawText(level);
    } else {
      ASSERT_EQ(systemLog_.size(), 1u) << rawText(level);
      EXPECT_EQ(systemLog_[0].type, *type) << rawText(level);
    }
  }
  EXPECT_EQ(fileEvents().size(), 5u);  // the file keeps every level
}

TEST_F(DiagnosticsTest, WorkflowBracket) {
  diagnostics_->beginWorkflow("wf-1", std::string("com.example.Editor"));
  EXPECT_EQ(diagnostics_->activeWorkflowID(), "wf-1");
  diagnostics_->beginWorkflow("wf-2", std::nullopt);
  diagnostics_->endWorkflow("wf-1", "stale");
  EXPECT_EQ(diagnostics_->activeWorkflowID(), "wf-2");
  diagnostics_->beginWorkflow("wf-2", std::string("com.example.Mail"));
  diagnostics_->endWorkflow("wf-2", "inserted");
  EXPECT_EQ(diagnostics_->activeWorkflowID(), std::nullopt);
  diagnostics_->endWorkflow("wf-2", "again");  // nothing active: nothing logged

  struct Expected {
    const char* message;
    DiagnosticLevel level;
    DiagnosticMetadata metadata;
  };
  const Expected expected[] = {
      {"[DiagnosticWorkflow] id=wf-1 action=began destinationApplicationBundle=com.example.Editor",
       DiagnosticLevel::notice,
       {{"workflowID", "wf-1"}, {"destinationApplicationBundle", "com.example.Editor"}}},
      {"[DiagnosticWorkflow] id=wf-1 action=replaced reason=new_recording",
       DiagnosticLevel::warning,
       {{"workflowID", "wf-1"}, {"destinationApplicationBundle", "com.example.Editor"}}},
      {"[DiagnosticWorkflow] id=wf-2 action=began destinationApplicationBundle=unknown",
       DiagnosticLevel::notice, {{"workflowID", "wf-2"}}},
      {"[DiagnosticWorkflow] id=wf-1 action=end_rejected reason=id_mismatch activeID=wf-2",
       DiagnosticLevel::warning, {{"workflowID", "wf-2"}}},
      // Beginning the same id again replaces its bundle without a replacement record.
      {"[DiagnosticWorkflow] id=wf-2 action=began destinationApplicationBundle=com.example.Mail",
       DiagnosticLevel::notice,
       {{"workflowID", "wf-2"}, {"destinationApplicationBundle", "com.example.Mail"}}},
      {"[DiagnosticWorkflow] id=wf-2 action=ended outcome=inserted", DiagnosticLevel::notice,
       {{"workflowID", "wf-2"}, {"destinationApplicationBundle", "com.example.Mail"}}},
  };
  auto events = fileEvents();
  ASSERT_EQ(events.size(), std::size(expected));
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].message, expected[i].message);
    EXPECT_EQ(events[i].level, expected[i].level) << expected[i].message;
    EXPECT_EQ(events[i].metadata, expected[i].metadata) << expected[i].message;
  }
}

TEST_F(DiagnosticsTest, EndingTheWorkflowCheckpointsTheEventHistory) {
  auto shared = std::make_shared<test::FakeEventHistory>();
  UnifiedEventHistory::setShared(shared);
  diagnostics_->beginWorkflow("wf-1", std::nullopt);
  diagnostics_->endWorkflow("wf-0", "stale");
  diagnostics_->endWorkflow("wf-1", "done");
  // The checkpoint is handed over on the timeline's own queue.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shared->checkpoints() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(shared->checkpoints(), 1);
}

TEST_F(DiagnosticsTest, AttachedWorkflowValuesAreNotRedactedNorAddedOverTheCallers) {
  const std::string id = "kv_session_" + std::string(30, 'w');
  diagnostics_->beginWorkflow(id, std::string("password=abc"));
  diagnostics_->record("[A] attached");
  diagnostics_->record("[A] own", DiagnosticLevel::notice, {{"workflowID", "mine"}});
  diagnostics_->record("[A] none", DiagnosticLevel::notice, {{"k", "v"}}, false);

  auto events = fileEvents();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message,
            "[DiagnosticWorkflow] id=[REDACTED_SESSION] action=began "
            "destinationApplicationBundle=password=[REDACTED]");
  EXPECT_EQ(events[1].metadata,
            (DiagnosticMetadata{{"workflowID", id}, {"destinationApplicationBundle", "password=abc"}}));
  EXPECT_EQ(events[2].metadata, (DiagnosticMetadata{{"workflowID", "mine"}}));
  EXPECT_EQ(events[3].metadata, (DiagnosticMetadata{{"k", "v"}}));
}

TEST_F(DiagnosticsTest, SinkIsTheAvailableHistoryOtherwiseTheLogFile) {
  struct Case {
    const char* name;
    bool present;
    bool unavailable;
    bool toFile;
  };
  const Case cases[] = {
      {"history absent", false, false, true},
      {"history unavailable", true, true, true},
      {"history available", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(log_->directoryURL());
    reporter_.calls.clear();
    history_ = c.present ? std::make_shared<test::FakeEventHistory>() : nullptr;
    if (history_) history_->isUnavailable = c.unavailable;

    diagnostics_->record("[Sink] x=1");

    auto events = fileEvents();
    EXPECT_EQ(events.size(), c.toFile ? 1u : 0u);
    if (!c.toFile) {
      EXPECT_FALSE(fs::exists(log_->fileURL()));
    }
    if (history_) {
      EXPECT_EQ(history_->appended().size(), c.toFile ? 0u : 1u);
    }
    ASSERT_EQ(reporter_.calls.size(), 1u);
    EXPECT_EQ(reporter_.calls[0].includeLog, c.toFile);
  }
}

TEST_F(DiagnosticsTest, QueueReceiptsAreWrittenLocallyOnly) {
  history_ = std::make_shared<test::FakeEventHistory>();
  reporter_.receipts = {{true, std::nullopt}, {true, std::string("ev1")}, {false, std::string("ev2")}};

  diagnostics_->record("[First] a");
  diagnostics_->record("[Second] b");
  diagnostics_->record("[Third] c");

  // The records went to the history; only the receipts are in the file.
  EXPECT_EQ(history_->appended().size(), 3u);
  auto events = fileEvents();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "[SentryDispatch] kind=structured_log status=queued schema=native-v1");
  EXPECT_EQ(events[0].metadata, (DiagnosticMetadata{{"sourceCategory", "First"}}));
  EXPECT_EQ(events[1].message,
            "[SentryDispatch] kind=issue status=queued eventID=ev1 sourceCategory=Second");
  EXPECT_EQ(events[1].metadata,
            (DiagnosticMetadata{{"eventID", "ev1"}, {"sourceCategory", "Second"}}));
  EXPECT_EQ(events[2].message,
            "[SentryDispatch] kind=issue status=queued eventID=ev2 sourceCategory=Third");
  for (const auto& e : events) {
    EXPECT_EQ(e.category, "SentryDispatch");
    EXPECT_EQ(e.level, DiagnosticLevel::notice);
  }
  // Receipts never reach the reporter themselves.
  EXPECT_EQ(reporter_.calls.size(), 3u);
}

TEST_F(DiagnosticsTest, TerminalDictationFailure) {
  diagnostics_->beginWorkflow("wf-9", std::nullopt);
  diagnostics_->recordTerminalDictationFailure("alternateSpeech", "socket closed");
  auto events = fileEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].message,
            "[TranscriptionProvider] provider=alternateSpeech phase=failure message=socket closed");
  EXPECT_EQ(events[1].level, DiagnosticLevel::error);
  EXPECT_EQ(events[1].metadata, (DiagnosticMetadata{{"workflowID", "wf-9"}}));
}

TEST_F(DiagnosticsTest, TextCaptureGoesOnlyToAnAvailableHistoryWithoutSecureInput) {
  // No history: nothing, and no recorder.
  diagnostics_->recordHistoryText("hello", HistoryTextKind::partial, "partial");
  EXPECT_FALSE(diagnostics_->historyEditorRecorder("insertion").has_value());

  history_ = std::make_shared<test::FakeEventHistory>();
  history_->isUnavailable = true;
  diagnostics_->recordHistoryText("hello", HistoryTextKind::partial, "partial");
  EXPECT_TRUE(history_->texts().empty());

  history_->isUnavailable = false;
  secureInput_ = true;
  diagnostics_->recordHistoryText("hello", HistoryTextKind::partial, "partial");
  EXPECT_FALSE(diagnostics_->historyEditorRecorder("insertion").has_value());
  EXPECT_TRUE(history_->texts().empty());

  secureInput_ = false;
  diagnostics_->beginWorkflow("wf-3", std::nullopt);
  diagnostics_->recordHistoryText("final words", HistoryTextKind::final, "final");
  auto recorder = diagnostics_->historyEditorRecorder("insertion");
  ASSERT_TRUE(recorder.has_value());
  std::thread([&] { (*recorder)("editor text", std::make_pair<int64_t, int64_t>(3, 2)); }).join();

  auto texts = history_->texts();
  ASSERT_EQ(texts.size(), 2u);
  const DiagnosticEvent& source = texts[0].source;
  EXPECT_EQ(source.schemaVersion, 2);
  EXPECT_EQ(source.level, DiagnosticLevel::notice);
  EXPECT_EQ(source.category, "TextContent");
  EXPECT_EQ(source.message, "[TextContent]");
  EXPECT_EQ(source.sessionID, diagnostics_->sessionID());
  EXPECT_EQ(source.metadata, (DiagnosticMetadata{{"phase", "final"}, {"workflowID", "wf-3"}}));
  EXPECT_EQ(texts[0].values.text, "final words");
  EXPECT_EQ(texts[0].values.kind, HistoryTextKind::final);
  EXPECT_EQ(texts[1].source.metadata.at("phase"), "insertion");
  EXPECT_EQ(texts[1].values.text, "editor text");
  EXPECT_EQ(texts[1].values.kind, HistoryTextKind::editor);
  EXPECT_EQ(texts[1].values.selection, (std::optional<std::pair<int64_t, int64_t>>{{3, 2}}));
}

TEST_F(DiagnosticsTest, DefaultSecureInputProviderAsksThePlatform) {
  Diagnostics defaults(log_, [this] { return history_; });
  history_ = std::make_shared<test::FakeEventHistory>();
  platform::setSecureEventInputForTesting(true);
  defaults.recordHistoryText("secret", HistoryTextKind::partial, "partial");
  platform::setSecureEventInputForTesting(false);
  defaults.recordHistoryText("plain", HistoryTextKind::partial, "partial");
  auto texts = history_->texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].values.text, "plain");
}

TEST_F(DiagnosticsTest, DefaultHistoryProviderUsesTheSharedHistory) {
  Diagnostics defaults(log_);
  auto shared = std::make_shared<test::FakeEventHistory>();
  UnifiedEventHistory::setShared(shared);
  defaults.record("[Shared] x");
  EXPECT_EQ(shared->appended().size(), 1u);
  UnifiedEventHistory::setShared(nullptr);
  defaults.record("[Shared] y");
  EXPECT_EQ(fileEvents().size(), 1u);
}

TEST_F(DiagnosticsTest, SharedFacadeWritesToTheDefaultFolderAndRecordsSettingsProblems) {
  // This test uses the process's own facade, not the fixture's.
  const fs::path folder = PersistentDiagnosticLog::defaultDirectory();
  Diagnostics& shared = Diagnostics::shared();
  if (shared.persistentLogDirectoryURL() != folder) {
    // Made once per process; ctest runs this test in a process of its own.
    GTEST_SKIP() << "the shared facade was made under an earlier test's HOME";
  }
  EXPECT_EQ(shared.persistentLogDirectoryURL(), folder);
  EXPECT_EQ(shared.persistentLogFileURL(), folder / "DezodUdividozor.jsonl");
  EXPECT_EQ(&Diagnostics::shared(), &shared);

  // A malformed settings file is read as empty and reported once, from
  // whatever thread read it.
  const std::string domain = "com.example.BrokenSettings";
  fs::create_directories(test::currentHome() / "Library" / "Preferences");
  std::ofstream(test::currentHome() / "Library" / "Preferences" / (domain + ".plist"))
      << "<plist><dict><key>x</";
  std::thread([&] { (void)platform::UserDefaults::suite(domain).string("x"); }).join();

  bool found = false;
  platform::MainLoop::shared().runUntil([&] {
    shared.persistentLog().flush();
    for (const auto& e : readLogEvents(shared.persistentLogFileURL())) {
      if (e.level == DiagnosticLevel::error && e.category == "App" &&
          e.message.find("source=settings action=load outcome=failed") != std::string::npos) {
        found = true;
      }
    }
    return found;
  });
  EXPECT_TRUE(found);

  Diagnostics mine(log_);
  Diagnostics::setSharedForTesting(&mine);
  EXPECT_EQ(&Diagnostics::shared(), &mine);
  Diagnostics::setSharedForTesting(nullptr);
  EXPECT_EQ(&Diagnostics::shared(), &shared);
}

}  // namespace
}  // namespace rz
