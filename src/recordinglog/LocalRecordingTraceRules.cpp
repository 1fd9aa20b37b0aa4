// What each incoming kind of the recording trace records: one row of the
// table per kind, and the rule that fills the stored event's own fields.
#include <algorithm>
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
#include "recordinglog/LocalRecordingTraceRules.h"

namespace rz::trace_rules {

// Accepts one optional sign and then digits to the end: "+7" gives 7, while "", "-", " 7" and "7a"
// give none. A value outside the signed 64-bit range also gives none.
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
  // The digits are read as an unsigned magnitude because the lowest signed value has none that
  // fits int64_t: "-9223372036854775808" has the magnitude 2^63.
  uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    // The magnitude 2^63 is answered apart, since it cannot be converted to a positive int64_t and
    // then negated.
    return magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

const std::string* find(const Fields& fields, const std::string& key) {
  auto found = fields.find(key);
  return found == fields.end() ? nullptr : &found->second;
}

// Reduces a reason to a fixed vocabulary, so free text from an error or a service does not reach
// the log. Synonyms are joined first ("stale" and "superseded_baseline" both give
// "stale_baseline"), listed words pass unchanged, and an absent or unlisted one gives
// "unavailable".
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

namespace {

using JSON = nlohmann::json;

// Gives one spelling per identifier so that events can be matched by plain comparison. Only A to F
// are lowered, as a UUID's text holds no other letters.
std::optional<std::string> lowerUUID(const std::string& text) {
  if (!isUUIDText(text)) return std::nullopt;
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Compact, keys sorted, "/" escaped as the platform's JSON writer does; none
// when the value cannot be written (text that is not UTF-8).
std::optional<std::string> compactJSON(const JSON& value) {
  try {
    std::string escaped;
    // Escaping after the dump cannot break the structure, because a slash in JSON text stands only
    // inside a string: "a/b" becomes "a\/b". The dump throws on text that is not UTF-8, which the
    // handler turns into none.
    for (char c : value.dump()) {
      if (c == '/') escaped += '\\';
      escaped += c;
    }
    return escaped;
  } catch (const JSON::exception&) {
    return std::nullopt;
  }
}

// Decides whether a revision may be written in the clear: up to 128 ASCII letters, digits,
// hyphens, underscores and dots. "v1.2-b" passes and "a b" does not; empty text passes.
bool isRevisionText(const std::string& text) {
  if (text.size() > 128) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

// The correction service's input body: the draft, fresh speech, the
// recognitions and the protected corrections.
void correctionInput(Builder& b, const JSON& object) {
  // The draft and fresh speech may lie in a nested object or directly in the input, and both
  // shapes are read alike. The evidence and the protected corrections are taken from the outer
  // object in either case.
  const JSON& segments = object.contains("dictation_segments_to_edit") &&
                                 object["dictation_segments_to_edit"].is_object()
                             ? object["dictation_segments_to_edit"]
                             : object;
  auto copyString = [&](const JSON& from, const char* member, const char* key) {
    // A member that is absent or not a string leaves its key out, so an absent key is distinct
    // from an empty text.
    if (from.contains(member) && from[member].is_string()) b.out[key] = from[member].get<std::string>();
  };
  copyString(segments, "previously_reviewed_text", "draft");
  copyString(segments, "new_completed_speech", "fresh_speech");
  copyString(object, "primary_evidence", "recognition");
  copyString(object, "supporting_evidence", "supporting_recognition");
  if (object.contains("protected_corrections") && object["protected_corrections"].is_array()) {
    const auto& corrections = object["protected_corrections"];
    // One element that is no object drops the whole list, so prior_edits never passes off part of
    // a list as all of it. An empty list is written as "[]".
    bool allObjects = true;
    for (const auto& element : corrections) allObjects = allObjects && element.is_object();
    if (allObjects) {
      JSON reduced = JSON::array();
      for (const auto& element : corrections) {
        // Each correction is rebuilt from known members only, so anything else the service adds
        // stays out of the log. A member of the wrong type is dropped alone; the correction keeps
        // its place in the list, if need be as an empty object.
        JSON kept = JSON::object();
        for (const char* member : {"words", "rejectedWords"}) {
          if (!element.contains(member) || !element[member].is_array()) continue;
          bool strings = true;
          for (const auto& word : element[member]) strings = strings && word.is_string();
          if (strings) kept[member] = element[member];
        }
        // Whole numbers only: 3 is kept, 3.5 is left out.
        if (element.contains("startWord") && element["startWord"].is_number_integer()) {
          kept["startWord"] = element["startWord"];
        }
        if (element.contains("id") && element["id"].is_string()) {
          // The identifier is hashed, which still lets equal ones be matched between events.
          kept["id"] = LocalRecordingTrace::opaque(element["id"].get<std::string>());
        }
        reduced.push_back(std::move(kept));
      }
      if (auto written = compactJSON(reduced)) b.out["prior_edits"] = *written;
    }
  }
  if (object.contains("partial_history") && object["partial_history"].is_array()) {
    // The history too is kept whole or not at all; one entry that is no string drops it.
    bool strings = true;
    for (const auto& entry : object["partial_history"]) strings = strings && entry.is_string();
    if (strings) {
      if (auto written = compactJSON(object["partial_history"])) b.out["recognition_history"] = *written;
    }
  }
}

// Finds the proposed text in a correction reply. The edits are taken first, then the text from
// rewritten_text, transcript or the first choice's message content, in that order. A reply that
// yields neither text nor edits is marked in evidence_status, which keeps the trace from settling.
void correctionCandidate(Builder& b, const std::string& text) {
  // With exceptions turned off, malformed or empty text parses to a discarded value, which is no
  // object and so takes the branch below.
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
        // Only these three members are kept, and only as strings, so the shape of a stored edit
        // does not depend on what else the reply held.
        JSON kept = JSON::object();
        for (const char* member : {"original", "replacement", "evidence"}) {
          if (element.contains(member) && element[member].is_string()) kept[member] = element[member];
        }
        reduced.push_back(std::move(kept));
      }
      if (auto written = compactJSON(reduced)) b.out["proposed_edits"] = *written;
    }
  }
  // rewritten_text wins when both members are present.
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
      // The message content is itself expected to be a JSON object, so it is read by the same
      // steps. Content holding a transcript of "hi" gives the candidate "hi"; content that is just
      // the word hi ends as unparseable_candidate_omitted.
      correctionCandidate(b, first["message"]["content"].get<std::string>());
      return;
    }
  }
  // Edits without a full text still count as evidence, so the status is set only when they are
  // missing too.
  if (!b.out.contains("proposed_edits")) b.out["evidence_status"] = "candidate_text_unavailable";
}

// The service's own review evidence; none when the envelope is unusable.
std::optional<std::string> serverReviewEvidence(Builder& b) {
  // The envelope is classified before anything is written to the output: each return of none
  // happens while the output is still untouched, and the caller then drops the event.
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
    // Phases that carry a candidate, with the stage name each is stored under. Any other phase
    // apart from "input" makes the envelope unusable.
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
    // Everything but "started" is a decision, an absent phase included; its wording is settled
    // further down.
    kind = phase == "started" ? "correction_dispatch" : "correction_decision";
  } else {
    return std::nullopt;
  }
  // A missing epoch counts as empty text in the request's identifier but writes no epoch_id of its
  // own.
  const bool hasEpoch = envelope.contains("epoch") && envelope["epoch"].is_string();
  const std::string epoch = hasEpoch ? envelope["epoch"].get<std::string>() : "";
  if (hasEpoch) b.out["epoch_id"] = LocalRecordingTrace::opaque(epoch);
  if (envelope.contains("request") && envelope["request"].is_number()) {
    // The number is hashed as JSON writes it, together with recording and epoch: epoch "e1" and
    // request 7 hash the recording followed by ":e1:7". The same request number in another epoch
    // therefore gets another identifier.
    b.out["request_id"] = LocalRecordingTrace::opaque(b.recording + ":" + epoch + ":" + envelope["request"].dump());
  }
  if (envelope.contains("prompt_revision") && envelope["prompt_revision"].is_string()) {
    const auto revision = envelope["prompt_revision"].get<std::string>();
    // The hash is kept for any revision text, the text itself only when it looks like a revision.
    // The model revision below has no hash, so an unfit one leaves no trace.
    b.out["correction_revision_id"] = LocalRecordingTrace::opaque(revision);
    if (isRevisionText(revision)) b.out["prompt_revision"] = revision;
  }
  if (envelope.contains("model_revision") && envelope["model_revision"].is_string()) {
    const auto revision = envelope["model_revision"].get<std::string>();
    if (isRevisionText(revision)) b.out["model_revision"] = revision;
  }
  if (type == "draft.review_evidence") {
    if (kind == "correction_input") {
      // An envelope without an input object still gives an event, only without the text fields.
      correctionInput(b, envelope.contains("input") && envelope["input"].is_object() ? envelope["input"]
                                                                                     : JSON::object());
    } else {
      // Missing content is passed on as empty text, so the event is marked
      // unparseable_candidate_omitted instead of vanishing.
      correctionCandidate(b, envelope.contains("content") && envelope["content"].is_string()
                                 ? envelope["content"].get<std::string>()
                                 : std::string());
      // The stage has a value here: it is set together with the correction_candidate kind.
      b.out["candidate_stage"] = *stage;
      const auto* request = find(b.out, "request_id");
      // Each phase of a request counts as an attempt of its own, so a proposal and its repair get
      // different identifiers. The request step keeps this one unless the event also has an
      // attempt number.
      b.out["attempt_id"] = LocalRecordingTrace::opaque((request ? *request : std::string()) + ":" + phase);
    }
  } else {
    // "started" and "accepted" are kept as they are, "failed" becomes "rejected", and anything
    // else, such as "cancelled" or no phase, becomes "unknown".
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

// The bundle's channel goes before the build policy's. Any name containing "development", in
// whatever case, counts as development, and all others, even an empty one, count as production.
std::string channelWord() {
  auto channel = platform::plistString(platform::Bundle::main().infoDictionary(), "RirerezuduBuildChannel")
                     .value_or(AppBuildPolicy::channel());
  return platform::lowercased(channel).find("development") != std::string::npos ? "development" : "production";
}

// ---- What each incoming kind records

bool recordStart(Incoming& e) {
  Builder& b = e.b;
  TraceState& s = e.s;
  const std::string& id = e.id;
  if (s.captureSessionHash) {
    // The next sealed history batch travels with this recording's evidence.
    s.evidence->reserveArchiveCheckpoint(platform::lowercased(id));
    // Remembered so that the trace's destructor can release the link if no checkpoint is sent.
    s.archiveLinkReserved = true;
  }
  b.out["channel"] = channelWord();
  const auto& info = platform::Bundle::main().infoDictionary();
  const auto revision = platform::plistString(info, "RirerezuduSourceRevision");
  const auto fingerprint = platform::plistString(info, "RirerezuduDirtyStateFingerprint");
  // Both values are needed to identify the build; with only one of them the identity is given as
  // unavailable, not as a partial one.
  if (revision && fingerprint) {
    b.out["app_revision_id"] = LocalRecordingTrace::opaque(*revision + ":" + *fingerprint);
    b.out["identity_basis"] = "source_and_dirty_fingerprint";
  } else {
    b.out["app_revision_id"] = "unavailable";
    b.out["identity_basis"] = "unavailable";
  }
  b.out["coverage"] = "client_observed_v2";
  b.out["server_internal_timing"] = "unavailable";
  // Upload is announced only with a capture session, the same condition under which append reports
  // each event to the evidence.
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
  // The cancel is tied to the user's last recorded action and that event's sequence number. Before
  // the first action the intent is "unknown" and no sequence is written.
  e.b.out["user_intent"] = e.s.lastAction.value_or("unknown");
  if (e.s.lastActionSequence) e.b.out["action_event_sequence"] = std::to_string(*e.s.lastActionSequence);
  return true;
}

bool recordState(Incoming& e) {
  static const std::set<std::string> kStates{"idle",       "requestingPermission", "recording",
                                             "finishing", "recovering",           "recoveryAvailable"};
  // An unlisted state is neither written nor remembered, so the next listed one still names the
  // last listed state before it. The event itself is written either way.
  if (const auto* state = find(e.fields, "state"); state && kStates.contains(*state)) {
    e.b.out["state"] = *state;
    e.b.out["previous_state"] = e.s.previousState;
    e.s.previousState = *state;
  }
  return true;
}

bool recordAction(Incoming& e) {
  e.b.choice("action", {"add", "send", "close", "undo", "redo", "feedback", "resume", "start", "history"});
  // The action is read back from the output, so later events repeat what was stored here; when
  // nothing was stored it is "unknown". The sequence is remembered in both cases.
  const auto* action = find(e.b.out, "action");
  e.s.lastAction = action ? *action : "unknown";
  e.s.lastActionSequence = e.b.seq;
  return true;
}

bool recordFeedbackSignal(Incoming& e) {
  const auto* feedback = find(e.fields, "feedback_id");
  const auto feedbackID = feedback ? lowerUUID(*feedback) : std::nullopt;
  // A signal without a valid identifier could not be matched to its feedback, so no event is
  // written. A kept one is stored as an action but leaves lastAction alone, and a later cancel or
  // delivery is not attributed to it.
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
  // An observation carries a handful of fields and the summary eleven keys,
  // most of them absent: the fields are walked, not the keys looked up.
  for (const auto& [name, value] : e.fields) {
    // Only names on the diagnostic list go further, and the history policy then decides on the
    // value: it may refuse it or give another text to store.
    if (std::find(kAudioDeliveryDiagnosticKeys.begin(), kAudioDeliveryDiagnosticKeys.end(), name) ==
        kAudioDeliveryDiagnosticKeys.end()) {
      continue;
    }
    if (auto kept = UnifiedHistoryPolicy::field(name, value)) b.out[name] = *kept;
  }
  b.identity("generation");
  if (const auto* request = find(e.fields, "server_request_id")) {
    // A malformed request identifier is left out without losing the rest of the observation.
    if (auto lower = lowerUUID(*request)) b.out["server_request_id"] = *lower;
  }
  return true;
}

bool recordRendered(Incoming& e) {
  e.b.text("text");
  // Kept for a later undo or redo, which reports it as the text seen before the step.
  if (const auto* text = find(e.fields, "text")) e.s.lastRenderedText = *text;
  e.b.choice("verification", {"view_callback", "render_receipt"});
  e.b.number("render_sequence");
  // Names the latest selected display, not a proven match: the rendered text is not compared with
  // the selected one, as the next field states.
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
  // Only revisions are compared with earlier text. Checkpoints and supporting evidence neither
  // write a delta nor alter the remembered transcript.
  if (kind == "recognition_revision") {
    const auto* session = find(fields, "session");
    const auto* generation = find(fields, "generation");
    // Each source, session and generation has its own transcript, so a new generation is not
    // compared with the old one's text.
    const std::string key =
        rawValue(b.source()) + ":" + (session ? *session : "") + ":" + (generation ? *generation : "");
    if (const auto* text = find(fields, "text")) {
      // The kept text is compared in place and then overwritten: a partial
      // grows the same transcript again and again, and its copy stays where
      // it is.
      auto previous = s.previousRecognition.find(key);
      if (previous == s.previousRecognition.end()) {
        // The first text extends an empty transcript. After it, "hel" followed by "hello" is a
        // prefix_extension, as is the same text again, while "hello" followed by "help" is a
        // revision.
        b.out["text_delta"] = "prefix_extension";
        s.previousRecognition.emplace(key, *text);
      } else {
        b.out["text_delta"] = text->starts_with(previous->second) ? "prefix_extension" : "revision";
        previous->second = *text;
      }
    } else {
      b.out["text_delta"] = "revision";
      // A revision without text leaves nothing to compare with, so the next text under this key
      // counts as a first one again.
      s.previousRecognition.erase(key);
    }
  }
  b.choice("observation_path", {"ordered_stream", "callback"});
  b.out["semantics"] = "snapshot";
  b.out["status"] = kind == "recognition_checkpoint" ? "completed" : "provisional";
  b.out["role"] = kind == "recognition_evidence" ? "supporting" : "primary";
  b.out["source_revision"] = std::to_string(b.seq);
  // A later display from this source names this event as its latest source event. All three
  // recognition kinds update it.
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
  // An origin bound on the calling thread overrides the event's own source and reason. Rules run
  // inside append, so the scope must still be open on the thread that calls append.
  const auto& origin = LocalRecordingTrace::presentationOrigin();
  const auto source = origin ? origin->source : b.source();
  b.out["source"] = rawValue(source);
  if (origin) {
    b.reason(&origin->reason);
  } else {
    b.reason(find(fields, "reason"));
  }
  b.out["observation"] = "selected_for_presentation";
  // An unknown source gets no link, since the latest event under that code could come from
  // anywhere.
  if (source != LocalRecordingSource::unknown) {
    if (auto last = s.lastSourceEvent.find(rawValue(source)); last != s.lastSourceEvent.end()) {
      b.out["latest_source_event_sequence"] = std::to_string(last->second);
    }
  }
  if (origin && origin->revision) {
    // Hashed from the same parts as revision_key_id, so the two can be matched even when the event
    // itself is no longer remembered. In that case, as after more than 256 revisions, the cause is
    // marked unavailable.
    b.out["cause_revision_id"] = LocalRecordingTrace::opaque(b.recording + ":" + *origin->revision);
    if (auto cause = s.revisionEvents.find(*origin->revision); cause != s.revisionEvents.end()) {
      b.out["cause_event_sequence"] = std::to_string(cause->second);
    } else {
      b.out["cause_resolution"] = "unavailable";
    }
  }
  // The previous display must be read before this event takes its place; the first display has
  // none.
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
    // A body that does not parse gives no text fields, but the event is still written with its
    // attempt number.
    const JSON parsed = JSON::parse(*body, nullptr, false);
    if (parsed.is_object()) {
      correctionInput(e.b, parsed.contains("input") && parsed["input"].is_object() ? parsed["input"] : JSON::object());
      if (parsed.contains("rejected_candidate") && parsed["rejected_candidate"].is_string()) {
        e.b.out["prior_candidate"] = parsed["rejected_candidate"].get<std::string>();
      }
    }
  }
  // The first input is attempt 0 and the repair's is 1. An attempt field holding a whole number
  // replaces this in the request step.
  e.b.out["attempt"] = e.kind == "repair_input" ? "1" : "0";
  return true;
}

bool recordCorrectionReply(Incoming& e) {
  const auto* body = find(e.fields, "body");
  // A missing body is handled as empty text, so the reply is recorded as unparseable and not
  // skipped.
  correctionCandidate(e.b, body ? *body : std::string());
  const auto* attempt = find(e.fields, "attempt");
  // Only the exact text "1" means a repair; any other attempt, or none, is a proposal.
  e.b.out["candidate_stage"] = attempt && *attempt == "1" ? "repair" : "proposal";
  return true;
}

bool recordReviewDecision(Incoming& e) {
  e.b.text("candidate");
  e.b.text("presentation", "display");
  const auto* accepted = find(e.fields, "accepted");
  // Anything but the exact text "true", a missing field included, is a rejection.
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
  // The table row for this kind has no stored name, so the kind found in the envelope is set here,
  // before the request and status steps read it.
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
  // A stale snapshot is still recorded, but below it does not become the latest event of "s03", so
  // displays are not linked to it.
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
  // The last rendered text is the better witness of what was on screen; without a render the last
  // selected text stands in. before_observation says which of the two was used.
  b.out["before_text"] = s.lastRenderedText.value_or(s.lastDisplayedText);
  b.out["before_selected_text"] = s.lastDisplayedText;
  b.out["before_observation"] = s.lastRenderedText ? "last_render_callback" : "selected_only";
  const auto* text = find(fields, "text");
  // An absent text is written as empty here, so restored_text is present on each undo and redo
  // event.
  b.out["restored_text"] = text ? *text : "";
  b.out["attribution"] = "timeline_step_not_correction_verdict";
  return true;
}

bool recordFeedbackSubmitted(Incoming& e) {
  if (const auto* feedback = find(e.fields, "feedback_id")) {
    // Unlike a feedback signal, a submission with an invalid identifier is still recorded, only
    // without it, because it may carry the user's explanation.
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
  // The journal is written only as a hash, which still links events that name the same one.
  if (const auto* journal = find(e.fields, "journal")) e.b.out["recovery_id"] = LocalRecordingTrace::opaque(*journal);
  return true;
}

bool recordDeliveryRequested(Incoming& e) {
  e.b.text("text");
  e.b.out["destination"] = "editor";
  // As with a cancel, the delivery is tied to the user's last action, and below also to the latest
  // display, so the delivered text can be traced back to what was selected.
  e.b.out["user_intent"] = e.s.lastAction.value_or("unknown");
  if (e.s.lastActionSequence) e.b.out["action_event_sequence"] = std::to_string(*e.s.lastActionSequence);
  if (e.s.lastDisplaySequence) e.b.out["latest_display_sequence"] = std::to_string(*e.s.lastDisplaySequence);
  return true;
}

bool recordDeliveryOutcome(Incoming& e) {
  const auto* outcome = find(e.fields, "outcome");
  // Only an observed insertion counts as verified; events that were merely posted, and a missing
  // outcome, stay "unconfirmed".
  e.b.out["verification"] = outcome && *outcome == "observed_inserted" ? "insertion_observer" : "unconfirmed";
  e.b.out["external_acceptance"] = "unavailable";
  // The outcome "observation_cutoff" makes the status step mark the evidence incomplete.
  e.b.choice("outcome", {"observed_inserted", "events_posted_unconfirmed", "failed", "cancelled",
                         "observation_cutoff"});
  return true;
}

bool recordStopReason(Incoming& e) {
  // The reason is fixed; one passed with the event is not read.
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
// Adding or removing a row needs this count changed as well, so a kind cannot slip in or out of
// the table unnoticed.
static_assert(std::size(kKindRules) == 37);

}  // namespace

// Kinds match exactly, case included, and each stands in one row, so the order of the rows does
// not matter. The pointer refers to the constant table and stays valid; for a null one append
// writes nothing.
const KindRule* ruleOf(std::string_view kind) {
  for (const auto& rule : kKindRules) {
    if (rule.kind == kind) return &rule;
  }
  return nullptr;
}

}  // namespace rz::trace_rules
