// The recording trace: the steps every written event takes and the trace's
// own calls; what each incoming kind records is the table beside it.
#include <set>
#include <string>

#include "platform/clock.h"
#include "platform/text.h"
#include "recordinglog/LocalRecordingLog.h"
#include "recordinglog/LocalRecordingTraceRules.h"
#include "recordinglog/RecordingEvidence.h"
#include "reporting/DictationFeedback.h"

namespace rz {

namespace {

using namespace trace_rules;

// Stored timestamps count seconds from the start of 2001, while the wall clock counts from 1970;
// this is the difference, 11323 days of 86400 seconds.
constexpr double kSecondsFrom1970To2001 = 978307200.0;
constexpr std::size_t kMaximumRevisionEvents = 256;

std::string joined(const std::set<std::string>& members) {
  std::string text;
  for (const auto& member : members) text += (text.empty() ? "" : ",") + member;
  return text;
}

std::string wholeMilliseconds(platform::Duration elapsed) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// ---- The steps every written event takes

// A presentation revision names its event, for displays it causes later.
void linkPresentationRevision(Incoming& e) {
  auto& s = e.s;
  const auto* revision = find(e.fields, "presentation_revision");
  if (!revision) return;
  e.b.out["revision_key_id"] = LocalRecordingTrace::opaque(e.b.recording + ":" + *revision);
  s.revisionEvents[*revision] = e.b.seq;
  // The map is keyed by revision, not by age, so the entry with the lowest sequence is searched
  // for. The 257th revision pushes out one; a revision named again takes its new sequence and
  // counts as recent.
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
  // Only an accepted decision becomes the latest event of "s03", so a later display from that
  // source points at the decision that allowed its text.
  if (stored == "correction_decision" && find(out, "decision") && out["decision"] == "accepted") {
    s.lastSourceEvent["s03"] = e.b.seq;
  }
  e.b.identity("request");
  e.b.identity("revision");
  // An attempt that is no signed integer is ignored, and whatever attempt the kind's rule has
  // already set stays.
  if (const auto* attempt = find(e.fields, "attempt"); attempt && signedInteger(*attempt)) out["attempt"] = *attempt;
  const auto* requestID = find(out, "request_id");
  if (!requestID) return;
  const std::string r = *requestID;
  // A numbered attempt gets an identifier derived from its request. Otherwise one set by the rule
  // is kept, and an event with neither, such as a bare decision, takes the latest attempt seen for
  // the request.
  if (const auto* attempt = find(out, "attempt")) out["attempt_id"] = LocalRecordingTrace::opaque(r + ":" + *attempt);
  if (const auto* attemptID = find(out, "attempt_id")) {
    s.latestAttemptByRequest[r] = *attemptID;
  } else if (auto latest = s.latestAttemptByRequest.find(r); latest != s.latestAttemptByRequest.end()) {
    out["attempt_id"] = latest->second;
  }
  const auto* revisionID = find(out, "revision_id");
  // The baseline is kept under request and revision and under the request alone. A later event
  // with an unknown or absent revision thus falls back to the request's newest baseline.
  const std::string revisionKey = r + (revisionID ? *revisionID : "");
  if (stored == "correction_input") {
    const auto* draft = find(out, "draft");
    const auto* fresh = find(out, "fresh_speech");
    std::string basis = draft ? *draft : "";
    // The zero byte marks where the draft ends: draft "ab" with speech "c" must not hash like
    // draft "a" with speech "bc".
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
    // After a cancel a late input or dispatch must not become pending, or the trace could not
    // settle again.
    if (s.clientWorkRetired) {
      out["disposition"] = "client_work_retired";
    } else {
      s.pendingRequests.insert(r);
      // The first start is kept, so a repair's input does not restart the measured duration; the
      // decision removes it.
      s.requestStarted.try_emplace(r, s.clock.uptime());
    }
  }
  if (stored == "correction_decision") {
    if (auto started = s.requestStarted.find(r); started != s.requestStarted.end()) {
      out["client_observed_duration_ms"] = wholeMilliseconds(s.clock.uptime() - started->second);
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
  // Starting or resuming reopens the trace but leaves evidenceIncomplete as it was: evidence once
  // lost stays lost.
  if (stored == "start" || stored == "resume") {
    s.active = true;
    s.completedCheckpoint = false;
    s.clientWorkRetired = false;
  }
  if (stored == "cancel") {
    s.clientWorkRetired = true;
    if (!s.pendingRequests.empty()) {
      // The identifiers are written before the set is cleared; nothing waits for these requests
      // afterwards.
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
      // A delivery whose observation was cut off is no longer pending, yet its result stays
      // unknown, so the trace is kept from settling.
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
    : id_(std::move(id)), store_(store), state_(std::make_unique<State>(store.clock())) {
  state_->upperID = platform::uppercased(id_);
  state_->lowerID = platform::lowercased(id_);
  state_->evidence = RecordingEvidence::of(store_);
  // The hash is taken only when there is evidence, so code that finds a hash may use the evidence
  // pointer without testing it.
  if (state_->evidence) state_->captureSessionHash = state_->evidence->captureSessionHash();
}

LocalRecordingTrace::~LocalRecordingTrace() {
  // A recording that never reached its completion or cancel is never sent
  // in this process; its link would otherwise hold back the history's own
  // uploads until it lapses.
  if (state_->archiveLinkReserved && !state_->checkpointSent) {
    state_->evidence->releaseArchiveCheckpoint(state_->lowerID);
  }
}

void LocalRecordingTrace::recordFeedbackSignal(const DictationFeedbackSignal& signal) {
  // Identifiers are compared without regard to case; a signal for another recording is ignored.
  if (platform::uppercased(signal.recordingID) != platform::uppercased(id_)) return;
  append("feedback_signal", {{"feedback_id", signal.id}}, signal.submittedAt);
}

void LocalRecordingTrace::append(const std::string& kind, const Fields& fields,
                                 std::optional<platform::WallTime> timestamp) {
  const KindRule* rule = ruleOf(kind);
  if (!rule) return;
  // The lock is held from the sequence number through the store's append, so concurrent callers
  // cannot interleave their state changes or store events out of sequence.
  std::lock_guard guard(lock_);
  auto& s = *state_;
  // The builder works with the next sequence number before it is taken. A rule that refuses the
  // event returns before the increment, so refused events leave no gap.
  Builder b{s.upperID, fields, {}, s.sequence + 1, s.pseudonyms};
  Incoming incoming{kind, fields, b, s, id_, std::string(rule->stored)};
  // The rule runs first because it may replace the stored kind and fill the request fields; the
  // status step comes last because it reads the pending requests the request step has just
  // updated.
  if (rule->rule && !rule->rule(incoming)) return;
  linkPresentationRevision(incoming);
  linkRequest(incoming);
  traceStatus(incoming);
  const std::string& stored = incoming.stored;
  auto& out = b.out;

  s.sequence += 1;
  LocalRecordingLog::Event event;
  event.schemaVersion = 2;
  event.recording = s.lowerID;
  event.sequence = s.sequence;
  const auto when = timestamp.value_or(s.clock.wallNow());
  event.timestamp =
      std::chrono::duration<double>(when.time_since_epoch()).count() - kSecondsFrom1970To2001;
  // Elapsed time comes from the uptime, so neither a timestamp given by the caller nor a changed
  // wall clock affects it.
  event.elapsedMilliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(s.clock.uptime() - s.uptime).count();
  event.kind = stored;
  event.fields = std::move(out);
  store_.append(std::move(event));
  if (s.captureSessionHash) {
    s.evidence->changed(s.lowerID, *s.captureSessionHash, s.completedCheckpoint);
    // Once true this stays true, even if a resume clears completedCheckpoint; the destructor then
    // leaves the archive link alone.
    s.checkpointSent = s.checkpointSent || s.completedCheckpoint;
  }
}

std::shared_ptr<DictationLocalTrace> LocalRecordingTrace::SharedLogFactory::makeTrace(const std::string& recordingID) {
  return std::make_shared<LocalRecordingTrace>(recordingID, LocalRecordingLog::shared());
}

}  // namespace rz
