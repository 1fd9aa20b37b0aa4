#include <charconv>
#include <iterator>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/BuildPolicy.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/bundle.h"
#include "platform/plist.h"
#include "platform/process.h"
#include "platform/text.h"
#include "recordinglog/AudioDeliveryDiagnosticKeys.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/RecordingEvidence.h"
#include "eventhistory/UnifiedHistoryPolicy.h"
#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

using Fields = std::map<std::string, std::string>;
using JSON = nlohmann::json;

constexpr double kSecondsFrom1970To2001 = 978307200.0;
constexpr std::size_t kMaximumRevisionEvents = 256;

std::optional<std::string> lowerUUID(const std::string& text) {
  if (!isUUIDText(text)) return std::nullopt;
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// An optional sign, then one or more ASCII digits, within signed 64 bits.
std::optional<int64_t> signedInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

const std::string* find(const Fields& fields, const std::string& key) {
  auto found = fields.find(key);
  return found == fields.end() ? nullptr : &found->second;
}

std::string reasonWord(const std::string* value) {
  if (!value) return "unavailable";
  static const std::map<std::string, std::string> kMapped{
      {"accepted", "accepted"},
      {"superseded_baseline", "stale_baseline"},
      {"stale", "stale_baseline"},
      {"cancelled", "cancelled"},
      {"truncated", "wording_missing"},
      {"deadline", "timed_out"},
      {"invalid_or_unusable", "unusable_result"},
      {"invalidInput", "invalid_input"},
      {"invalidOutput", "invalid_output"},
      {"invalidCorrectionEvidence", "invalid_evidence"},
      {"protectedCorrectionChanged", "protected_changed"},
  };
  static const std::set<std::string> kKept{
      "invalid_input", "invalid_output", "invalid_evidence", "protected_changed", "transport_or_cancelled",
      "empty_output", "no_change", "schema_mismatch", "opening_word", "numeric_override", "primary_update",
      "accepted_review", "snapshot_applied", "supporting_only", "authority_established", "restore", "user_undo",
      "user_redo", "finish_requested", "controller_cleanup", "user_discard", "feedback_handoff",
      "delivery_cleanup", "stale_generation", "command_fenced", "source_update", "raw_tail", "empty_completion",
      "connection_closed", "malformed_event", "backpressure", "network_error", "source_terminal",
      "application_callback", "transport_failure", "audio_unavailable", "missing_terminal", "admission_failed",
      "update_required"};
  if (auto mapped = kMapped.find(*value); mapped != kMapped.end()) return mapped->second;
  if (kKept.contains(*value)) return *value;
  return "unavailable";
}

// Compact, keys sorted, "/" escaped as the platform's JSON writer does; none
// when the value cannot be written (text that is not UTF-8).
std::optional<std::string> compactJSON(const JSON& value) {
  try {
    std::string escaped;
    for (char c : value.dump()) {
      if (c == '/') escaped += '\\';
      escaped += c;
    }
    return escaped;
  } catch (const JSON::exception&) {
    return std::nullopt;
  }
}

std::string joined(const std::set<std::string>& members) {
  std::string text;
  for (const auto& member : members) text += (text.empty() ? "" : ",") + member;
  return text;
}

bool isRevisionText(const std::string& text) {
  if (text.size() > 128) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

platform::Duration uptimeNow() { return platform::Runtime::clock().uptime(); }

std::string wholeMilliseconds(platform::Duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

struct LocalRecordingTrace::State {
  platform::Duration uptime = uptimeNow();
  int64_t sequence = 0;
  std::map<std::string, std::string> previousRecognition;
  std::map<std::string, int64_t> lastSourceEvent;
  std::map<std::string, int64_t> revisionEvents;
  std::string lastDisplayedText;
  std::optional<std::string> lastRenderedText;
  std::optional<int64_t> lastDisplaySequence;
  std::optional<std::string> lastAction;
  std::optional<int64_t> lastActionSequence;
  std::string previousState = "unknown";
  std::map<std::string, platform::Duration> requestStarted;
  std::set<std::string> pendingRequests;
  std::set<std::string> pendingDeliveries;
  bool completedCheckpoint = false;
  bool clientWorkRetired = false;
  bool active = false;
  bool evidenceIncomplete = false;
  std::map<std::string, std::string> baselineByRequest;
  std::map<std::string, std::string> latestAttemptByRequest;
  // What lies beyond the log: only for a trace on the process's own log.
  std::shared_ptr<RecordingEvidence> evidence;
  std::optional<std::string> captureSessionHash;
  // A history file is linked to the recording, and whether the uploader was
  // ever told to send: a link no upload will claim is given up at the end.
  bool archiveLinkReserved = false;
  bool checkpointSent = false;
};

// Lets the rules below reach the trace's state.
struct LocalRecordingTraceRules {
  using State = LocalRecordingTrace::State;
};

namespace {

using TraceState = LocalRecordingTraceRules::State;

// One event being built: the incoming fields, the output and the rules that
// alone may fill it.
struct Builder {
  const std::string& recording;  // upper-case UUID text
  const Fields& in;
  Fields out;
  int64_t seq;

  std::string operation() const {
    const auto* value = find(in, "operation");
    return value ? *value : std::string();
  }
  void text(const std::string& key, const std::optional<std::string>& target = std::nullopt) {
    if (const auto* value = find(in, key)) out[target.value_or(key)] = *value;
  }
  void choice(const std::string& key, std::initializer_list<const char*> allowed,
              const std::optional<std::string>& target = std::nullopt) {
    const auto* value = find(in, key);
    if (!value) return;
    for (const char* word : allowed) {
      if (*value == word) {
        out[target.value_or(key)] = *value;
        return;
      }
    }
  }
  void number(const std::string& key) {
    const auto* value = find(in, key);
    if (!value) return;
    auto parsed = signedInteger(*value);
    if (parsed && *parsed >= 0) out[key] = std::to_string(*parsed);
  }
  void identity(const std::string& key) {
    if (const auto* value = find(in, key)) out[key + "_id"] = LocalRecordingTrace::identity(recording, operation(), *value);
  }
  void reason(const std::string* value) { out["reason"] = reasonWord(value); }
  LocalRecordingSource source() const {
    const auto* value = find(in, "source");
    return value ? localRecordingSource(*value) : LocalRecordingSource::unknown;
  }
  void writeSource() { out["source"] = rawValue(source()); }
};

// The correction service's input body: the draft, fresh speech, the
// recognitions and the protected corrections.
void correctionInput(Builder& b, const JSON& object) {
  const JSON& segments = object.contains("dictation_segments_to_edit") &&
                                 object["dictation_segments_to_edit"].is_object()
                             ? object["dictation_segments_to_edit"]
                             : object;
  auto copyString = [&](const JSON& from, const char* member, const char* key) {
    if (from.contains(member) && from[member].is_string()) b.out[key] = from[member].get<std::string>();
  };
  copyString(segments, "previously_reviewed_text", "draft");
  copyString(segments, "new_completed_speech", "fresh_speech");
  copyString(object, "primary_evidence", "recognition");
  copyString(object, "supporting_evidence", "supporting_recognition");
  if (object.contains("protected_corrections") && object["protected_corrections"].is_array()) {
    const auto& corrections = object["protected_corrections"];
    bool allObjects = true;
    for (const auto& element : corrections) allObjects = allObjects && element.is_object();
    if (allObjects) {
      JSON reduced = JSON::array();
      for (const auto& element : corrections) {
        JSON kept = JSON::object();
        for (const char* member : {"words", "rejectedWords"}) {
          if (!element.contains(member) || !element[member].is_array()) continue;
          bool strings = true;
          for (const auto& word : element[member]) strings = strings && word.is_string();
          if (strings) kept[member] = element[member];
        }
        if (element.contains("startWord") && element["startWord"].is_number_integer()) {
          kept["startWord"] = element["startWord"];
        }
        if (element.contains("id") && element["id"].is_string()) {
          kept["id"] = LocalRecordingTrace::opaque(element["id"].get<std::string>());
        }
        reduced.push_back(std::move(kept));
      }
      if (auto written = compactJSON(reduced)) b.out["prior_edits"] = *written;
    }
  }
  if (object.contains("partial_history") && object["partial_history"].is_array()) {
    bool strings = true;
    for (const auto& entry : object["partial_history"]) strings = strings && entry.is_string();
    if (strings) {
      if (auto written = compactJSON(object["partial_history"])) b.out["recognition_history"] = *written;
    }
  }
}

void correctionCandidate(Builder& b, const std::string& text) {
  const JSON parsed = JSON::parse(text, nullptr, false);
  if (!parsed.is_object()) {
    b.out["evidence_status"] = "unparseable_candidate_omitted";
    return;
  }
  if (parsed.contains("spoken_corrections") && parsed["spoken_corrections"].is_array()) {
    bool allObjects = true;
    for (const auto& element : parsed["spoken_corrections"]) allObjects = allObjects && element.is_object();
    if (allObjects) {
      JSON reduced = JSON::array();
      for (const auto& element : parsed["spoken_corrections"]) {
        JSON kept = JSON::object();
        for (const char* member : {"original", "replacement", "evidence"}) {
          if (element.contains(member) && element[member].is_string()) kept[member] = element[member];
        }
        reduced.push_back(std::move(kept));
      }
      if (auto written = compactJSON(reduced)) b.out["proposed_edits"] = *written;
    }
  }
  for (const char* member : {"rewritten_text", "transcript"}) {
    if (parsed.contains(member) && parsed[member].is_string()) {
      b.out["candidate"] = parsed[member].get<std::string>();
      return;
    }
  }
  if (parsed.contains("choices") && parsed["choices"].is_array() && !parsed["choices"].empty()) {
    bool allObjects = true;
    for (const auto& element : parsed["choices"]) allObjects = allObjects && element.is_object();
    const auto& first = parsed["choices"][0];
    if (allObjects && first.contains("message") && first["message"].is_object() &&
        first["message"].contains("content") && first["message"]["content"].is_string()) {
      correctionCandidate(b, first["message"]["content"].get<std::string>());
      return;
    }
  }
  if (!b.out.contains("proposed_edits")) b.out["evidence_status"] = "candidate_text_unavailable";
}

// The service's own review evidence; none when the envelope is unusable.
std::optional<std::string> serverReviewEvidence(Builder& b) {
  const auto* envelopeText = find(b.in, "envelope");
  if (!envelopeText) return std::nullopt;
  const JSON envelope = JSON::parse(*envelopeText, nullptr, false);
  if (!envelope.is_object() || !envelope.contains("type") || !envelope["type"].is_string()) return std::nullopt;
  const std::string type = envelope["type"].get<std::string>();
  const std::string phase =
      envelope.contains("phase") && envelope["phase"].is_string() ? envelope["phase"].get<std::string>() : "";
  std::string kind;
  std::optional<std::string> stage;
  if (type == "draft.review_evidence") {
    static const std::map<std::string, std::string> kStages{{"candidate", "proposal"},
                                                            {"ledger_candidate", "edit_proposal"},
                                                            {"assembled_candidate", "assembled"},
                                                            {"repair_candidate", "repair"}};
    if (phase == "input") {
      kind = "correction_input";
    } else if (auto found = kStages.find(phase); found != kStages.end()) {
      kind = "correction_candidate";
      stage = found->second;
    } else {
      return std::nullopt;
    }
  } else if (type == "draft.review") {
    kind = phase == "started" ? "correction_dispatch" : "correction_decision";
  } else {
    return std::nullopt;
  }
  const bool hasEpoch = envelope.contains("epoch") && envelope["epoch"].is_string();
  const std::string epoch = hasEpoch ? envelope["epoch"].get<std::string>() : "";
  if (hasEpoch) b.out["epoch_id"] = LocalRecordingTrace::opaque(epoch);
  if (envelope.contains("request") && envelope["request"].is_number()) {
    b.out["request_id"] = LocalRecordingTrace::opaque(b.recording + ":" + epoch + ":" + envelope["request"].dump());
  }
  if (envelope.contains("prompt_revision") && envelope["prompt_revision"].is_string()) {
    const auto revision = envelope["prompt_revision"].get<std::string>();
    b.out["correction_revision_id"] = LocalRecordingTrace::opaque(revision);
    if (isRevisionText(revision)) b.out["prompt_revision"] = revision;
  }
  if (envelope.contains("model_revision") && envelope["model_revision"].is_string()) {
    const auto revision = envelope["model_revision"].get<std::string>();
    if (isRevisionText(revision)) b.out["model_revision"] = revision;
  }
  if (type == "draft.review_evidence") {
    if (kind == "correction_input") {
      correctionInput(b, envelope.contains("input") && envelope["input"].is_object() ? envelope["input"]
                                                                                     : JSON::object());
    } else {
      correctionCandidate(b, envelope.contains("content") && envelope["content"].is_string()
                                 ? envelope["content"].get<std::string>()
                                 : std::string());
      b.out["candidate_stage"] = *stage;
      const auto* request = find(b.out, "request_id");
      b.out["attempt_id"] = LocalRecordingTrace::opaque((request ? *request : std::string()) + ":" + phase);
    }
  } else {
    b.out["decision"] = phase == "started" || phase == "accepted" ? phase : phase == "failed" ? "rejected" : "unknown";
    std::optional<std::string> reason;
    if (envelope.contains("reason") && envelope["reason"].is_string()) {
      reason = envelope["reason"].get<std::string>();
    } else if (phase == "accepted") {
      reason = "accepted";
    }
    b.reason(reason ? &*reason : nullptr);
  }
  return kind;
}

std::string channelWord() {
  auto channel = platform::plistString(platform::Bundle::main().infoDictionary(), "RirerezuduBuildChannel")
                     .value_or(AppBuildPolicy::channel());
  return platform::lowercased(channel).find("development") != std::string::npos ? "development" : "production";
}

// ---- What each incoming kind records

// One incoming event while its rule runs: the event being built, the trace's
// state, and the recording it belongs to.
struct Incoming {
  const std::string& kind;
  const Fields& fields;
  Builder& b;
  TraceState& s;
  const std::string& id;  // the recording's UUID as the trace was given it
  std::string stored;     // the stored kind; a rule may name it
};

// Fills the stored event's own fields; false: the event is not written.
using Rule = bool (*)(Incoming&);

struct KindRule {
  std::string_view kind;    // incoming
  std::string_view stored;  // empty: the rule names it
  Rule rule;                // none: the stored kind alone
};

bool recordStart(Incoming& e) {
  Builder& b = e.b;
  TraceState& s = e.s;
  const std::string& id = e.id;
  if (s.captureSessionHash) {
    // The next sealed history batch travels with this recording's evidence.
    s.evidence->reserveArchiveCheckpoint(platform::lowercased(id));
    s.archiveLinkReserved = true;
  }
  b.out["channel"] = channelWord();
  const auto& info = platform::Bundle::main().infoDictionary();
  const auto revision = platform::plistString(info, "RirerezuduSourceRevision");
  const auto fingerprint = platform::plistString(info, "RirerezuduDirtyStateFingerprint");
  if (revision && fingerprint) {
    b.out["app_revision_id"] = LocalRecordingTrace::opaque(*revision + ":" + *fingerprint);
    b.out["identity_basis"] = "source_and_dirty_fingerprint";
  } else {
    b.out["app_revision_id"] = "unavailable";
    b.out["identity_basis"] = "unavailable";
  }
  b.out["coverage"] = "client_observed_v2";
  b.out["server_internal_timing"] = "unavailable";
  b.out["audio_content"] = s.captureSessionHash ? "upload_pending" : "not_recorded";
  if (s.evidence) {
    if (auto session = s.evidence->appSessionID()) b.out["app_session_id"] = *session;
  }
  b.out["os_version"] = platform::process::operatingSystemVersion();
  if (auto version = platform::plistString(info, "CFBundleShortVersionString")) b.out["app_version"] = *version;
  b.identity("session");
  return true;
}

bool recordCancel(Incoming& e) {
  e.b.reason(find(e.fields, "reason"));
  e.b.out["user_intent"] = e.s.lastAction.value_or("unknown");
  if (e.s.lastActionSequence) e.b.out["action_event_sequence"] = std::to_string(*e.s.lastActionSequence);
  return true;
}

bool recordState(Incoming& e) {
  static const std::set<std::string> kStates{"idle",       "requestingPermission", "recording",
                                             "finishing", "recovering",           "recoveryAvailable"};
  if (const auto* state = find(e.fields, "state"); state && kStates.contains(*state)) {
    e.b.out["state"] = *state;
    e.b.out["previous_state"] = e.s.previousState;
    e.s.previousState = *state;
  }
  return true;
}

bool recordAction(Incoming& e) {
  e.b.choice("action", {"add", "send", "close", "undo", "redo", "feedback", "resume", "start", "history"});
  const auto* action = find(e.b.out, "action");
  e.s.lastAction = action ? *action : "unknown";
  e.s.lastActionSequence = e.b.seq;
  return true;
}

bool recordFeedbackSignal(Incoming& e) {
  const auto* feedback = find(e.fields, "feedback_id");
  const auto feedbackID = feedback ? lowerUUID(*feedback) : std::nullopt;
  if (!feedbackID) return false;
  e.b.out["action"] = "feedback";
  e.b.out["feedback_id"] = *feedbackID;
  return true;
}

bool recordConfiguration(Incoming& e) {
  e.b.writeSource();
  e.b.choice("route", {"remote", "local", "unknown"});
  e.b.choice("mode", {"dictation", "ask", "unknown"});
  e.b.identity("session");
  return true;
}

bool recordSourceDecision(Incoming& e) {
  e.b.writeSource();
  e.b.reason(find(e.fields, "reason"));
  e.b.choice("decision", {"selected", "supporting_only", "ignored", "suppressed"});
  e.b.identity("session");
  e.b.identity("generation");
  return true;
}

bool recordConnection(Incoming& e) {
  auto& b = e.b;
  b.writeSource();
  b.choice("phase", {"bound", "connected", "ready", "progress", "audio_receipt", "terminal", "failed", "cancelled",
                     "finish_sent"});
  b.reason(find(e.fields, "reason"));
  b.out["byte_accounting"] = "transport_accepted_not_upstream_acknowledged";
  for (const char* key : {"sent_bytes", "sent_chunks", "received_frames", "processed_ms", "elapsed_ms"}) b.number(key);
  for (auto key : kAudioDeliveryDiagnosticKeys) {
    const std::string name(key);
    if (const auto* value = find(e.fields, name)) {
      if (auto kept = UnifiedHistoryPolicy::field(name, *value)) b.out[name] = *kept;
    }
  }
  b.identity("generation");
  if (const auto* request = find(e.fields, "server_request_id")) {
    if (auto lower = lowerUUID(*request)) b.out["server_request_id"] = *lower;
  }
  return true;
}

bool recordRendered(Incoming& e) {
  e.b.text("text");
  if (const auto* text = find(e.fields, "text")) e.s.lastRenderedText = *text;
  e.b.choice("verification", {"view_callback", "render_receipt"});
  e.b.number("render_sequence");
  if (e.s.lastDisplaySequence) e.b.out["latest_selection_event_sequence"] = std::to_string(*e.s.lastDisplaySequence);
  e.b.out["text_correspondence"] = "not_verified";
  return true;
}

// A revision, a checkpoint or supporting evidence of a recogniser.
bool recordRecognition(Incoming& e) {
  const std::string& kind = e.kind;
  const Fields& fields = e.fields;
  Builder& b = e.b;
  TraceState& s = e.s;
  b.text("text");
  b.writeSource();
  b.identity("session");
  b.identity("generation");
  if (kind == "recognition_revision") {
    const auto* session = find(fields, "session");
    const auto* generation = find(fields, "generation");
    const std::string key =
        rawValue(b.source()) + ":" + (session ? *session : "") + ":" + (generation ? *generation : "");
    if (const auto* text = find(fields, "text")) {
      const auto previous = s.previousRecognition.find(key);
      const std::string before = previous == s.previousRecognition.end() ? "" : previous->second;
      b.out["text_delta"] = text->rfind(before, 0) == 0 ? "prefix_extension" : "revision";
      s.previousRecognition[key] = *text;
    } else {
      b.out["text_delta"] = "revision";
      s.previousRecognition.erase(key);
    }
  }
  b.choice("observation_path", {"ordered_stream", "callback"});
  b.out["semantics"] = "snapshot";
  b.out["status"] = kind == "recognition_checkpoint" ? "completed" : "provisional";
  b.out["role"] = kind == "recognition_evidence" ? "supporting" : "primary";
  b.out["source_revision"] = std::to_string(b.seq);
  s.lastSourceEvent[rawValue(b.source())] = b.seq;
  b.identity("turn");
  return true;
}

bool recordDisplay(Incoming& e) {
  const Fields& fields = e.fields;
  Builder& b = e.b;
  TraceState& s = e.s;
  b.text("text");
  if (const auto* text = find(fields, "text")) s.lastDisplayedText = *text;
  const auto& origin = LocalRecordingTrace::presentationOrigin();
  const auto source = origin ? origin->source : b.source();
  b.out["source"] = rawValue(source);
  if (origin) {
    b.reason(&origin->reason);
  } else {
    b.reason(find(fields, "reason"));
  }
  b.out["observation"] = "selected_for_presentation";
  if (source != LocalRecordingSource::unknown) {
    if (auto last = s.lastSourceEvent.find(rawValue(source)); last != s.lastSourceEvent.end()) {
      b.out["latest_source_event_sequence"] = std::to_string(last->second);
    }
  }
  if (origin && origin->revision) {
    b.out["cause_revision_id"] = LocalRecordingTrace::opaque(b.recording + ":" + *origin->revision);
    if (auto cause = s.revisionEvents.find(*origin->revision); cause != s.revisionEvents.end()) {
      b.out["cause_event_sequence"] = std::to_string(cause->second);
    } else {
      b.out["cause_resolution"] = "unavailable";
    }
  }
  if (s.lastDisplaySequence) b.out["previous_display_sequence"] = std::to_string(*s.lastDisplaySequence);
  s.lastDisplaySequence = b.seq;
  return true;
}

bool recordTerminalText(Incoming& e) {
  e.b.text("text");
  e.b.out["disposition"] = "terminal_text";
  return true;
}

bool recordCorrectionInput(Incoming& e) {
  if (const auto* body = find(e.fields, "body")) {
    const JSON parsed = JSON::parse(*body, nullptr, false);
    if (parsed.is_object()) {
      correctionInput(e.b, parsed.contains("input") && parsed["input"].is_object() ? parsed["input"] : JSON::object());
      if (parsed.contains("rejected_candidate") && parsed["rejected_candidate"].is_string()) {
        e.b.out["prior_candidate"] = parsed["rejected_candidate"].get<std::string>();
      }
    }
  }
  e.b.out["attempt"] = e.kind == "repair_input" ? "1" : "0";
  return true;
}

bool recordCorrectionReply(Incoming& e) {
  const auto* body = find(e.fields, "body");
  correctionCandidate(e.b, body ? *body : std::string());
  const auto* attempt = find(e.fields, "attempt");
  e.b.out["candidate_stage"] = attempt && *attempt == "1" ? "repair" : "proposal";
  return true;
}

bool recordReviewDecision(Incoming& e) {
  e.b.text("candidate");
  e.b.text("presentation", "display");
  const auto* accepted = find(e.fields, "accepted");
  e.b.out["decision"] = accepted && *accepted == "true" ? "accepted" : "rejected";
  e.b.reason(find(e.fields, "reason"));
  return true;
}

bool recordReviewCancelled(Incoming& e) {
  e.b.out["decision"] = "cancelled";
  e.b.out["reason"] = "cancelled";
  return true;
}

bool recordReviewRejected(Incoming& e) {
  e.b.out["decision"] = "rejected";
  e.b.reason(find(e.fields, "reason"));
  return true;
}

bool recordServerReview(Incoming& e) {
  auto evidence = serverReviewEvidence(e.b);
  if (!evidence) return false;
  e.stored = *evidence;
  return true;
}

bool recordSnapshot(Incoming& e) {
  auto& b = e.b;
  b.text("text");
  b.text("raw");
  b.identity("epoch");
  b.identity("command");
  const auto* stale = find(e.fields, "stale");
  const bool isStale = stale && *stale == "true";
  b.out["disposition"] = isStale ? "stale" : "received";
  b.out["source"] = "s03";
  b.text("accepted_text");
  b.text("raw_tail");
  b.out["accepted_source"] = "s03";
  b.out["tail_source"] = "s02";
  b.choice("pending", {"true", "false"});
  b.choice("recovery_pending", {"true", "false"});
  if (!isStale) e.s.lastSourceEvent["s03"] = b.seq;
  return true;
}

bool recordCommandSync(Incoming& e) {
  e.b.identity("command");
  e.b.choice("phase", {"queued", "transmitted", "acknowledged", "rejected"});
  return true;
}

bool recordUndoOrRedo(Incoming& e) {
  const Fields& fields = e.fields;
  Builder& b = e.b;
  TraceState& s = e.s;
  b.text("text");
  b.identity("correction");
  b.out["source"] = "s06";
  b.out["before_text"] = s.lastRenderedText.value_or(s.lastDisplayedText);
  b.out["before_selected_text"] = s.lastDisplayedText;
  b.out["before_observation"] = s.lastRenderedText ? "last_render_callback" : "selected_only";
  const auto* text = find(fields, "text");
  b.out["restored_text"] = text ? *text : "";
  b.out["attribution"] = "timeline_step_not_correction_verdict";
  return true;
}

bool recordFeedbackSubmitted(Incoming& e) {
  if (const auto* feedback = find(e.fields, "feedback_id")) {
    if (auto lower = lowerUUID(*feedback)) e.b.out["feedback_id"] = *lower;
  }
  e.b.choice("category", {"bad_grammar", "bad_correction", "bad_punctuation", "first_words_wrong", "other"});
  e.b.text("explanation");
  e.b.text("text");
  e.b.out["attribution"] = "dictation_level_unspecified_correction";
  return true;
}

bool recordReconnectOrRecovery(Incoming& e) {
  e.b.text("text");
  e.b.text("raw");
  e.b.identity("generation");
  if (const auto* journal = find(e.fields, "journal")) e.b.out["recovery_id"] = LocalRecordingTrace::opaque(*journal);
  return true;
}

bool recordDeliveryRequested(Incoming& e) {
  e.b.text("text");
  e.b.out["destination"] = "editor";
  e.b.out["user_intent"] = e.s.lastAction.value_or("unknown");
  if (e.s.lastActionSequence) e.b.out["action_event_sequence"] = std::to_string(*e.s.lastActionSequence);
  if (e.s.lastDisplaySequence) e.b.out["latest_display_sequence"] = std::to_string(*e.s.lastDisplaySequence);
  return true;
}

bool recordDeliveryOutcome(Incoming& e) {
  const auto* outcome = find(e.fields, "outcome");
  e.b.out["verification"] = outcome && *outcome == "observed_inserted" ? "insertion_observer" : "unconfirmed";
  e.b.out["external_acceptance"] = "unavailable";
  e.b.choice("outcome", {"observed_inserted", "events_posted_unconfirmed", "failed", "cancelled",
                         "observation_cutoff"});
  return true;
}

bool recordStopReason(Incoming& e) {
  e.b.out["reason"] = "finish_requested";
  return true;
}

// Every incoming kind the trace keeps; any other is not written.
constexpr KindRule kKindRules[] = {
    {"recording_started", "start", recordStart},
    {"recording_stopped", "stop", recordStopReason},
    {"recording_paused", "pause", nullptr},
    {"recording_resumed", "resume", nullptr},
    {"recording_cancelled", "cancel", recordCancel},
    {"recording_state", "state", recordState},
    {"user_action", "action", recordAction},
    {"feedback_signal", "action", recordFeedbackSignal},
    {"configuration", "configuration", recordConfiguration},
    {"source_decision", "source_decision", recordSourceDecision},
    {"connection_observation", "connection", recordConnection},
    {"presentation_rendered", "rendered", recordRendered},
    {"recognition_revision", "recognition", recordRecognition},
    {"recognition_checkpoint", "recognition", recordRecognition},
    {"recognition_evidence", "recognition", recordRecognition},
    {"presentation", "display", recordDisplay},
    {"terminal_callback", "completion", recordTerminalText},
    {"correction_input", "correction_input", recordCorrectionInput},
    {"repair_input", "correction_input", recordCorrectionInput},
    {"correction_reply", "correction_candidate", recordCorrectionReply},
    {"review_decision", "correction_decision", recordReviewDecision},
    {"review_cancelled", "correction_decision", recordReviewCancelled},
    {"review_failed", "correction_decision", recordReviewRejected},
    {"repair_failed", "correction_decision", recordReviewRejected},
    {"parse_rejected", "correction_decision", recordReviewRejected},
    {"server_review_evidence", "", recordServerReview},
    {"server_snapshot", "snapshot", recordSnapshot},
    {"server_completed", "speech_completed", nullptr},
    {"undo_sync", "connection", recordCommandSync},
    {"redo_sync", "connection", recordCommandSync},
    {"undo", "undo", recordUndoOrRedo},
    {"redo", "redo", recordUndoOrRedo},
    {"feedback_submitted", "feedback_submitted", recordFeedbackSubmitted},
    {"reconnect", "reconnect", recordReconnectOrRecovery},
    {"recovery", "recovery", recordReconnectOrRecovery},
    {"delivery_requested", "delivery_requested", recordDeliveryRequested},
    {"delivery_outcome", "delivery_outcome", recordDeliveryOutcome},
};
static_assert(std::size(kKindRules) == 37);

const KindRule* ruleOf(std::string_view kind) {
  for (const auto& rule : kKindRules) {
    if (rule.kind == kind) return &rule;
  }
  return nullptr;
}

// ---- The steps every written event takes

// A presentation revision names its event, for displays it causes later.
void linkPresentationRevision(Incoming& e) {
  auto& s = e.s;
  const auto* revision = find(e.fields, "presentation_revision");
  if (!revision) return;
  e.b.out["revision_key_id"] = LocalRecordingTrace::opaque(e.b.recording + ":" + *revision);
  s.revisionEvents[*revision] = e.b.seq;
  if (s.revisionEvents.size() > kMaximumRevisionEvents) {
    auto oldest = s.revisionEvents.begin();
    for (auto it = s.revisionEvents.begin(); it != s.revisionEvents.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    s.revisionEvents.erase(oldest);
  }
}

// Correction requests: their attempts, baselines and outcomes.
void linkRequest(Incoming& e) {
  auto& s = e.s;
  auto& out = e.b.out;
  const auto& stored = e.stored;
  if (stored.rfind("correction_", 0) == 0) out["source"] = "s03";
  if (stored == "correction_decision" && find(out, "decision") && out["decision"] == "accepted") {
    s.lastSourceEvent["s03"] = e.b.seq;
  }
  e.b.identity("request");
  e.b.identity("revision");
  if (const auto* attempt = find(e.fields, "attempt"); attempt && signedInteger(*attempt)) out["attempt"] = *attempt;
  const auto* requestID = find(out, "request_id");
  if (!requestID) return;
  const std::string r = *requestID;
  if (const auto* attempt = find(out, "attempt")) out["attempt_id"] = LocalRecordingTrace::opaque(r + ":" + *attempt);
  if (const auto* attemptID = find(out, "attempt_id")) {
    s.latestAttemptByRequest[r] = *attemptID;
  } else if (auto latest = s.latestAttemptByRequest.find(r); latest != s.latestAttemptByRequest.end()) {
    out["attempt_id"] = latest->second;
  }
  const auto* revisionID = find(out, "revision_id");
  const std::string revisionKey = r + (revisionID ? *revisionID : "");
  if (stored == "correction_input") {
    const auto* draft = find(out, "draft");
    const auto* fresh = find(out, "fresh_speech");
    std::string basis = draft ? *draft : "";
    basis.push_back('\0');
    basis += fresh ? *fresh : "";
    const auto baseline = LocalRecordingTrace::opaque(basis);
    s.baselineByRequest[revisionKey] = baseline;
    s.baselineByRequest[r] = baseline;
    out["baseline_id"] = baseline;
  } else if (auto exact = s.baselineByRequest.find(revisionKey); exact != s.baselineByRequest.end()) {
    out["baseline_id"] = exact->second;
  } else if (auto any = s.baselineByRequest.find(r); any != s.baselineByRequest.end()) {
    out["baseline_id"] = any->second;
  }
  if (stored == "correction_dispatch" || stored == "correction_input") {
    if (s.clientWorkRetired) {
      out["disposition"] = "client_work_retired";
    } else {
      s.pendingRequests.insert(r);
      s.requestStarted.try_emplace(r, uptimeNow());
    }
  }
  if (stored == "correction_decision") {
    if (auto started = s.requestStarted.find(r); started != s.requestStarted.end()) {
      out["client_observed_duration_ms"] = wholeMilliseconds(uptimeNow() - started->second);
      s.requestStarted.erase(started);
    }
    s.pendingRequests.erase(r);
  }
}

// Whether the recording is running, and the trace's status: "settled" once
// it ended with every correction and delivery it saw answered.
void traceStatus(Incoming& e) {
  auto& s = e.s;
  auto& out = e.b.out;
  const auto& stored = e.stored;
  if (stored == "start" || stored == "resume") {
    s.active = true;
    s.completedCheckpoint = false;
    s.clientWorkRetired = false;
  }
  if (stored == "cancel") {
    s.clientWorkRetired = true;
    if (!s.pendingRequests.empty()) {
      out["unfinished_request_ids"] = joined(s.pendingRequests);
      out["disposition"] = "client_work_retired";
      out["evidence_status"] = "provider_outcome_unobserved";
      s.pendingRequests.clear();
      s.requestStarted.clear();
    }
  }
  if (stored == "completion" || stored == "cancel") {
    s.active = false;
    s.completedCheckpoint = true;
  }
  if (const auto* requestID = find(out, "request_id")) {
    if (stored == "delivery_requested") s.pendingDeliveries.insert(*requestID);
    if (stored == "delivery_outcome") {
      s.pendingDeliveries.erase(*requestID);
      if (find(out, "outcome") && out["outcome"] == "observation_cutoff") s.evidenceIncomplete = true;
    }
  }
  if (const auto* status = find(out, "evidence_status");
      status && (*status == "unparseable_candidate_omitted" || *status == "candidate_text_unavailable")) {
    s.evidenceIncomplete = true;
  }
  const bool settled = !s.active && !s.evidenceIncomplete && s.pendingRequests.empty() && s.pendingDeliveries.empty();
  out["trace_status"] = settled ? "settled" : "open";
  if ((stored == "completion" || stored == "cancel" || stored == "reconnect") && !s.pendingRequests.empty()) {
    out["unfinished_request_ids"] = joined(s.pendingRequests);
    out["evidence_status"] = "decisions_not_observed_at_boundary";
  }
}

}  // namespace

LocalRecordingTrace::LocalRecordingTrace(std::string id, LocalRecordingLog& store)
    : id_(std::move(id)), store_(store), state_(std::make_unique<State>()) {
  state_->evidence = RecordingEvidence::of(store_);
  if (state_->evidence) state_->captureSessionHash = state_->evidence->captureSessionHash();
}

LocalRecordingTrace::~LocalRecordingTrace() {
  // A recording that never reached its completion or cancel is never sent
  // in this process; its link would otherwise hold back the history's own
  // uploads until it lapses.
  if (state_->archiveLinkReserved && !state_->checkpointSent) {
    state_->evidence->releaseArchiveCheckpoint(platform::lowercased(id_));
  }
}

void LocalRecordingTrace::recordFeedbackSignal(const DictationFeedbackSignal& signal) {
  if (platform::uppercased(signal.recordingID) != platform::uppercased(id_)) return;
  append("feedback_signal", {{"feedback_id", signal.id}}, signal.submittedAt);
}

void LocalRecordingTrace::append(const std::string& kind, const Fields& fields,
                                 std::optional<platform::WallTime> timestamp) {
  const KindRule* rule = ruleOf(kind);
  if (!rule) return;
  std::lock_guard guard(lock_);
  auto& s = *state_;
  const std::string upperID = platform::uppercased(id_);
  Builder b{upperID, fields, {}, s.sequence + 1};
  Incoming incoming{kind, fields, b, s, id_, std::string(rule->stored)};
  if (rule->rule && !rule->rule(incoming)) return;
  linkPresentationRevision(incoming);
  linkRequest(incoming);
  traceStatus(incoming);
  const std::string& stored = incoming.stored;
  auto& out = b.out;

  s.sequence += 1;
  LocalRecordingLog::Event event;
  event.schemaVersion = 2;
  event.recording = platform::lowercased(id_);
  event.sequence = s.sequence;
  const auto when = timestamp.value_or(platform::Runtime::clock().wallNow());
  event.timestamp =
      std::chrono::duration<double>(when.time_since_epoch()).count() - kSecondsFrom1970To2001;
  event.elapsedMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(uptimeNow() - s.uptime).count();
  event.kind = stored;
  event.fields = std::move(out);
  store_.append(event);
  if (s.captureSessionHash) {
    s.evidence->changed(event.recording, *s.captureSessionHash, s.completedCheckpoint);
    s.checkpointSent = s.checkpointSent || s.completedCheckpoint;
  }
}

std::shared_ptr<DictationLocalTrace> LocalRecordingTrace::SharedLogFactory::makeTrace(const std::string& recordingID) {
  return std::make_shared<LocalRecordingTrace>(recordingID, LocalRecordingLog::shared());
}

}  // namespace rz
