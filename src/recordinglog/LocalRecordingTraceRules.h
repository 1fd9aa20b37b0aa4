#pragma once
// What the recording trace shares with the table of what each incoming kind
// records: the trace's state, the event being built and the table's rows.
// Included only by the trace's own two source files; everything here runs
// under the trace's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "recordinglog/LocalRecordingLog.h"

namespace rz {

class RecordingEvidence;

namespace trace_rules {

using Fields = std::map<std::string, std::string>;

const std::string* find(const Fields& fields, const std::string& key);
// An optional sign, then one or more ASCII digits, within signed 64 bits.
std::optional<int64_t> signedInteger(std::string_view text);
std::string reasonWord(const std::string* value);

}  // namespace trace_rules

struct LocalRecordingTrace::State {
  explicit State(const platform::Clock& logClock) : clock(logClock) {}

  // The clock of the log the trace writes.
  const platform::Clock& clock;
  // The recording's UUID as events carry it, cased once for the trace.
  std::string upperID;
  std::string lowerID;
  platform::Duration uptime = clock.uptime();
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
  std::map<std::string, std::string> pseudonyms;  // at most kMaximumPseudonyms
  // What lies beyond the log: only for a trace on the process's own log.
  std::shared_ptr<RecordingEvidence> evidence;
  std::optional<std::string> captureSessionHash;
  // A history file is linked to the recording, and whether the uploader was
  // ever told to send: a link no upload will claim is given up at the end.
  bool archiveLinkReserved = false;
  bool checkpointSent = false;
};

// Lets the rules reach the trace's state.
struct LocalRecordingTraceRules {
  using State = LocalRecordingTrace::State;
};

namespace trace_rules {

using TraceState = LocalRecordingTraceRules::State;

constexpr std::size_t kMaximumPseudonyms = 64;

// One event being built: the incoming fields, the output and the rules that
// alone may fill it.
struct Builder {
  const std::string& recording;  // upper-case UUID text
  const Fields& in;
  Fields out;
  int64_t seq;
  // The trace's pseudonyms of this recording's identifiers, by what they
  // stand for: a session or generation comes back with most events.
  std::map<std::string, std::string>& pseudonyms;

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
  // LocalRecordingTrace::identity, remembered; `recording` is upper-case already.
  void identity(const std::string& key) {
    const auto* value = find(in, key);
    if (!value) return;
    std::string basis = recording + ":" + operation() + ":" + *value;
    auto known = pseudonyms.find(basis);
    if (known == pseudonyms.end()) {
      if (pseudonyms.size() >= kMaximumPseudonyms) pseudonyms.clear();
      auto pseudonym = LocalRecordingTrace::opaque(basis);
      known = pseudonyms.emplace(std::move(basis), std::move(pseudonym)).first;
    }
    out[key + "_id"] = known->second;
  }
  void reason(const std::string* value) { out["reason"] = reasonWord(value); }
  LocalRecordingSource source() const {
    const auto* value = find(in, "source");
    return value ? localRecordingSource(*value) : LocalRecordingSource::unknown;
  }
  void writeSource() { out["source"] = rawValue(source()); }
};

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

// The row of an incoming kind; none: the kind is not written.
const KindRule* ruleOf(std::string_view kind);

}  // namespace trace_rules

}  // namespace rz
