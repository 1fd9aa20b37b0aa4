/*
 * Plays the service half of a draft protocol for tests: per request it keeps an accepted text, a
 * tail still being spoken, and undo and redo lists. The hook set by install() feeds each event
 * through receive() and then runWaiting(), which carries out what the test has queued and the
 * edits it held back. Queuing a step therefore sends nothing by itself; it takes effect with a
 * later event of that request, once its draft has begun. Test threads and connection threads share
 * one State under one mutex, and frames are gathered in a list and sent after the mutex is
 * released. Client messages that break the protocol are noted in a problem list, and most are
 * still carried out.
 */
#include "support/dictation_draft_service.h"

#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "platform/random.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "transcript/HybridTranscriptComposer.h"

namespace rz::test {

namespace {

using Json = nlohmann::json;

// Applied where an entry is pushed, to the undo and the redo list alike.
constexpr std::size_t kMaximumStackEntries = 64;
// A history at this serial takes no further edit: serial + 1 would wrap to 0 and entry ids would
// repeat.
constexpr uint64_t kLargestSerial = std::numeric_limits<uint64_t>::max();

// Offset and length are in bytes, so callers can cut the source text at a scalar without decoding
// it again.
struct Scalar {
  std::size_t offset = 0;
  std::size_t length = 0;
  char32_t value = 0;
};

// The Unicode scalars of well-formed UTF-8 (a stray byte counts as one).
std::vector<Scalar> scalarsOf(std::string_view text) {
  std::vector<Scalar> scalars;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // in lead position matches no pattern and counts as one.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    // A sequence cut short by the end of the text counts as one byte, which keeps the reads below
    // in bounds.
    if (i + length > text.size()) length = 1;
    // The mask keeps the lead's payload bits. For C3 A9 it is 0x7F >> 2 = 0x1F, leaving 3; then 3
    // << 6 | 0x29 gives 0xE9.
    char32_t value = length == 1 ? lead : (lead & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    scalars.push_back({i, length, value});
    i += length;
  }
  return scalars;
}

// The pieces of a draft are separated by white space and U+200B.
bool separatesWords(char32_t scalar) { return platform::isWhitespaceOrNewline(scalar) || scalar == 0x200B; }

// The part of `text` after `prefix`, when the prefix ends at a word boundary.
std::optional<std::string> coveredTail(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string tail = text.substr(prefix.size());
  // "one two" after "one" gives " two", still with its space, so callers trim it. After "on" it
  // gives nothing, because "e" continues the word. An empty tail means the texts are equal, which
  // differs from nullopt.
  if (prefix.empty() || tail.empty() || platform::isWhitespaceOrNewline(scalarsOf(tail).front().value)) return tail;
  return std::nullopt;
}

// `text` against `baseline`: the common prefix and suffix in scalars, and
// what stands between them.
Json deltaOf(std::string_view baseline, std::string_view text) {
  const auto b = scalarsOf(baseline);
  const auto t = scalarsOf(text);
  // Compares bytes, not decoded values: a lone 0xE9 at the end of a text and the pair C3 A9 both
  // decode to 0xE9 above.
  auto same = [&](const Scalar& x, const Scalar& y) {
    return baseline.substr(x.offset, x.length) == text.substr(y.offset, y.length);
  };
  std::size_t prefix = 0;
  while (prefix < b.size() && prefix < t.size() && same(b[prefix], t[prefix])) ++prefix;
  std::size_t suffix = 0;
  // The suffix may not overlap the prefix. "aaa" against "aa" has prefix 2 and so suffix 0,
  // leaving "a"; without the bound the suffix would be 2 and `end` would fall before `begin`.
  while (suffix < b.size() - prefix && suffix < t.size() - prefix &&
         same(b[b.size() - 1 - suffix], t[t.size() - 1 - suffix]))
    ++suffix;
  // "the dog sat" against "the cat sat" has prefix 4 and suffix 4, so bytes 4 to 7, "dog", remain.
  // For equal texts the prefix covers everything and the middle is empty.
  const std::size_t begin = prefix < t.size() ? t[prefix].offset : text.size();
  const std::size_t end = suffix == 0 ? text.size() : t[t.size() - suffix].offset;
  return Json{{"prefix", static_cast<int64_t>(prefix)},
              {"suffix", static_cast<int64_t>(suffix)},
              {"text", std::string(text.substr(begin, end - begin))}};
}

// The draft without its last word: the last piece holding a letter, number
// or mark goes with everything after it, and the separators before it.
std::string withoutLastWord(const std::string& text) {
  static const std::optional<platform::Regex> word = platform::Regex::compile("[\\p{L}\\p{N}\\p{M}]");
  // Byte ranges of the pieces, end exclusive.
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  // Where the piece being read began; npos between pieces.
  std::size_t start = std::string::npos;
  for (const Scalar& scalar : scalarsOf(text)) {
    if (separatesWords(scalar.value)) {
      if (start != std::string::npos) pieces.emplace_back(start, scalar.offset);
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = scalar.offset;
    }
  }
  if (start != std::string::npos) pieces.emplace_back(start, text.size());
  // Trailing pieces of mere punctuation are passed over: in "one two ..." the word found is "two",
  // and the result is "one".
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (!word->search(text.substr(piece->first, piece->second - piece->first))) continue;
    const std::string before = text.substr(0, piece->first);
    std::size_t end = before.size();
    const auto scalars = scalarsOf(before);
    for (auto scalar = scalars.rbegin(); scalar != scalars.rend() && separatesWords(scalar->value); ++scalar)
      end = scalar->offset;
    return before.substr(0, end);
  }
  // A text without any word is emptied, punctuation included. An empty text comes back unchanged,
  // which deleteWord() takes as nothing to delete.
  return "";
}

// Checks the form alone: 36 characters, dashes at 8, 13, 18 and 23, lower-case hex digits
// elsewhere. Version and variant digits are not examined.
bool isLowerUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A missing key and a value of another type both read as the empty string, so callers cannot tell
// them apart.
std::string stringAt(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The parser stores non-negative integers as unsigned, so a negative or fractional number gives
// nullopt, just like a missing key.
std::optional<uint64_t> unsignedAt(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<uint64_t>();
}

// The feature counts as supported for the integer 1 alone; no value, another number or a string
// leaves it off.
bool announcesOne(const std::optional<Json>& capability) {
  return capability && capability->is_number_integer() && *capability == 1;
}

// The back is the newest entry: with 65 entries the first one goes.
template <typename Entry>
void keepNewest(std::vector<Entry>& stack) {
  if (stack.size() > kMaximumStackEntries)
    stack.erase(stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(stack.size() - kMaximumStackEntries));
}

}  // namespace

// text() and raw() share the tail and differ in the accepted part: the edited wording here, the
// words as heard in raw().
std::string ServiceDraft::text() const { return HybridTranscriptComposer::joined(accepted.text, tail); }

std::string ServiceDraft::raw() const { return HybridTranscriptComposer::joined(accepted.raw, tail); }

ServerDictationCheckpoint ServiceDraft::checkpoint() const {
  ServerDictationCheckpoint checkpoint;
  checkpoint.accepted = accepted;
  checkpoint.visible_raw = raw();
  // A client that was sent no history gets a checkpoint without one.
  if (!historySent) return checkpoint;
  checkpoint.history = history;
  // The stored `current` dates from the last snapshot, so it is worked out again from the present
  // text.
  checkpoint.history->current = text();
  if (!checkpoint.history->redo) checkpoint.history->redo.emplace();
  return checkpoint;
}

// The methods take no lock; whoever calls them must hold `mutex`.
struct DictationDraftService::State {
  using Outgoing = std::vector<std::string>;

  // Comes into being at the first event or the first queued operation for its id, so a test can
  // queue work before the client has begun.
  struct Request {
    ServiceDraft draft;
    bool begun = false;
    // History entries this request has already carried.
    std::set<uint64_t> sentEntries;
    // Segment numbers in the order they were first spoken. The map below sorts by number, which
    // need not be that order.
    std::vector<int> segmentOrder;
    std::map<int, std::string> segments;
    // Edits that arrived while `hold` was set, neither applied nor acknowledged yet.
    std::vector<Json> held;
    // Steps queued by the test, run in order by runWaiting().
    std::deque<std::function<void(State&, Request&, Outgoing&)>> operations;
  };

  explicit State(DictationDraftServiceOptions options) : options(std::move(options)) {}

  mutable std::mutex mutex;
  const DictationDraftServiceOptions options;
  std::map<std::string, Request> requests;
  bool hold = false;
  // How many coming edits to refuse whatever they contain, counted across all requests.
  int rejections = 0;
  std::vector<std::string> problems;

  bool redoSupported() const { return announcesOne(options.redoVersion); }
  bool wordEditsSupported() const { return announcesOne(options.wordEditVersion); }

  void problem(const std::string& text) { problems.push_back(text); }

  // Also records the frame in the draft's `sent`. Frames pushed straight to `out`, such as the
  // speech ones, do not appear there.
  void emit(Request& request, Json frame, Outgoing& out) {
    out.push_back(frame.dump());
    request.draft.sent.push_back(std::move(frame));
  }

  // Each call raises the revision, so it belongs after the whole change it reports, once per
  // change.
  void snapshot(Request& request, Outgoing& out, std::optional<uint64_t> offer = std::nullopt) {
    ServiceDraft& draft = request.draft;
    draft.revision += 1;
    draft.history.current = draft.text();
    Json frame = {{"type", "draft.snapshot"},
                  {"epoch", draft.epoch},
                  {"revision", draft.revision},
                  {"command", draft.command},
                  {"checkpoint", {{"accepted", draft.accepted}, {"visible_tail", draft.tail}}},
                  {"recovery_pending", draft.recoveryPending},
                  {"pending", draft.pending}};
    if (offer) frame["offer"] = {{"id", *offer}};
    if (options.history) {
      // History texts travel as differences from the text in this snapshot: against "one two", an
      // entry "one" is prefix 3, suffix 0 and no text. `current` equals the baseline, so its own
      // difference has an empty middle.
      const std::string baseline = draft.text();
      Json ids = Json::array();
      Json entries = Json::array();
      for (const auto& entry : draft.history.entries) {
        ids.push_back(entry.id);
        // Every snapshot lists all ids, but an entry's body goes out once per draft. The client
        // has to keep it and find it again by id.
        if (!request.sentEntries.insert(entry.id).second) continue;
        Json sent = deltaOf(baseline, entry.text);
        sent["id"] = entry.id;
        sent["protections"] = entry.protections;
        if (entry.edit_id) sent["edit_id"] = *entry.edit_id;
        entries.push_back(std::move(sent));
      }
      // Redo entries, unlike undo entries, go out in full each time.
      const auto redo = draft.history.redo.value_or(std::vector<DictationRedoEntry>{});
      Json redoList = Json::array();
      for (const auto& entry : redo) redoList.push_back(entry);
      frame["history"] = {{"serial", draft.history.serial},
                          {"ids", std::move(ids)},
                          {"current", deltaOf(baseline, draft.history.current)},
                          {"entries", std::move(entries)},
                          {"available", !draft.history.entries.empty()},
                          {"redo", std::move(redoList)},
                          {"redo_available", !redo.empty()}};
    }
    // The versions are announced exactly as configured. A value other than 1 is still announced
    // here, while redoSupported() and wordEditsSupported() treat the feature as off.
    if (options.editVersion) frame["edit_version"] = *options.editVersion;
    if (options.wordEditVersion) frame["word_edit_version"] = *options.wordEditVersion;
    if (options.redoVersion) frame["redo_version"] = *options.redoVersion;
    emit(request, std::move(frame), out);
  }

  void begin(Request& request, const Json& frame, Outgoing& out) {
    // A repeated begin is noted but still honoured: it replaces the draft.
    if (request.begun) problem("a second draft.begin on one request");
    ServiceDraft draft;
    draft.begin = frame;
    // The controls received so far are the one thing carried over from the old draft.
    draft.controls = std::move(request.draft.controls);
    // Each begin gets a new epoch, so a later control that names the old one is noted as a
    // problem.
    draft.epoch = platform::makeUUID();
    draft.historySent = options.history;
    draft.history.redo.emplace();
    auto checkpoint = frame.find("checkpoint");
    if (checkpoint != frame.end() && checkpoint->is_object()) {
      try {
        ServerDictationCheckpoint adopted = checkpoint->get<ServerDictationCheckpoint>();
        draft.accepted = adopted.accepted;
        // Visible raw "one two three" over accepted raw "one two" leaves the tail "three".
        if (auto tail = coveredTail(adopted.visible_raw, adopted.accepted.raw)) {
          draft.tail = platform::trimmingWhitespaceAndNewlines(*tail);
        } else {
          problem("the begin checkpoint's raw does not extend its accepted raw");
        }
        if (adopted.history) {
          draft.history = *adopted.history;
          // undo(), redo(), deleteWord(), speak() and revise() dereference the redo list without a
          // test, so it must exist even when the adopted history brings none.
          if (!draft.history.redo) draft.history.redo.emplace();
        }
      } catch (const std::exception& error) {
        // The draft then stays empty, and the begin is still answered with a snapshot.
        problem(std::string("the begin checkpoint does not decode: ") + error.what());
      }
    } else if (checkpoint == frame.end() || !checkpoint->is_null()) {
      // An explicit null is the regular way to begin without a checkpoint; leaving the key out is
      // not.
      problem("draft.begin without a checkpoint object or null");
    }
    request.draft = std::move(draft);
    // The new draft's first snapshot has to carry every entry body again. `operations` is left
    // alone, because steps queued before the begin are meant to run right after it.
    request.sentEntries.clear();
    request.segments.clear();
    request.segmentOrder.clear();
    request.held.clear();
    request.begun = true;
    snapshot(request, out);
  }

  void receive(Request& request, const std::string& payload, Outgoing& out) {
    const Json inner = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
    // Unreadable payloads and messages of other families are passed over without a problem, since
    // the request carries more than draft messages.
    if (!inner.is_object()) return;
    const std::string type = stringAt(inner, "type");
    if (!type.starts_with("draft.")) return;
    // A begin is kept in the draft's `begin` and does not join `controls`.
    if (type == "draft.begin") {
      begin(request, inner, out);
      return;
    }
    ServiceDraft& draft = request.draft;
    // Recorded before any check, so a control that came too early still shows in controls().
    draft.controls.push_back(inner);
    if (!request.begun) {
      problem(type + " before draft.begin");
      return;
    }
    // Another epoch is noted, but the control is carried out all the same.
    if (stringAt(inner, "epoch") != draft.epoch) problem(type + " with another epoch");
    if (type == "draft.history.undo" || type == "draft.history.redo" || type == "draft.word.delete") {
      if (hold) {
        request.held.push_back(inner);
      } else {
        applyEdit(request, inner, out);
      }
    } else if (type == "draft.history.enable") {
      draft.historyEnabled = true;
      if (auto redo = inner.find("redo"); redo != inner.end()) {
        try {
          // The client's list replaces the service's own.
          draft.history.redo = redo->get<std::vector<DictationRedoEntry>>();
        } catch (const std::exception& error) {
          problem(std::string("draft.history.enable with a redo list that does not decode: ") + error.what());
        }
      }
    } else if (type == "draft.stop") {
      // A repeated stop gets no second completion frame.
      if (!draft.completed) {
        draft.completed = true;
        emit(request, Json{{"type", "draft.completed"}, {"epoch", draft.epoch}}, out);
      }
    } else if (type == "draft.applied") {
      const auto revision = unsignedAt(inner, "revision");
      // Any revision up to the newest one sent will do; a control without a revision is noted too.
      if (!revision || *revision > draft.revision) problem("draft.applied of a revision never sent");
    } else if (type != "draft.evidence" && type != "draft.undo") {
      // draft.evidence and draft.undo are known controls that have no effect here beyond being
      // recorded.
      problem("unknown control " + type);
    }
  }

  void applyEdit(Request& request, const Json& control, Outgoing& out) {
    ServiceDraft& draft = request.draft;
    const std::string type = stringAt(control, "type");
    const std::string editID = stringAt(control, "edit_id");
    // A missing or negative command reads as 0 and is noted below as out of sequence. Neither that
    // nor a bad edit id stops the edit.
    const uint64_t command = unsignedAt(control, "command").value_or(0);
    if (!isLowerUUID(editID)) problem(type + " with an edit id that is not a lower-case UUID");
    if (command != draft.command + 1)
      problem(type + " under command " + std::to_string(command) + " after " + std::to_string(draft.command));

    bool applied = false;
    // Comes before the edit is looked at, so a scripted refusal is used up even by an edit that
    // would have failed anyway.
    if (rejections > 0) {
      --rejections;
    } else if (type == "draft.history.undo") {
      applied = undo(draft, control, editID);
    } else if (type == "draft.history.redo") {
      applied = redo(draft, control, editID);
    } else {
      applied = deleteWord(draft, control, editID);
    }
    Json ack = {{"type", "draft.edit.ack"}, {"epoch", draft.epoch}, {"edit_id", editID}};
    if (!applied) {
      ack["status"] = "rejected";
      if (type == "draft.history.redo") ack["command"] = command;
      emit(request, std::move(ack), out);
      return;
    }
    // A refused edit never gets here and uses up no number: with 4 in force and command 5 refused,
    // the next edit is expected to be 5 again.
    draft.command = command;
    ack["status"] = "applied";
    // The acknowledgement goes ahead of the snapshot that shows the edit's result.
    emit(request, std::move(ack), out);
    snapshot(request, out);
  }

  // Must run before the edit changes the accepted text or the tail, since raw() is built from
  // both. A mismatch is noted and does not refuse the edit.
  void checkRaw(const ServiceDraft& draft, const Json& control) {
    if (stringAt(control, "raw") != draft.raw()) problem(stringAt(control, "type") + " against another raw text");
  }

  bool undo(ServiceDraft& draft, const Json& control, const std::string& editID) {
    auto& history = draft.history;
    // The newest entry alone can be undone. A control without an entry number compares unequal and
    // is refused as well.
    if (history.entries.empty() || unsignedAt(control, "entry") != history.entries.back().id) return false;
    if (history.serial == kLargestSerial) return false;
    checkRaw(draft, control);
    auto& redo = *history.redo;
    if (redoSupported()) {
      // The state being left is saved under the undo's edit id, which is the id a later redo must
      // name as its entry.
      DictationRedoEntry saved{editID, draft.text(), draft.accepted.protections};
      if (auto state = control.find("redo_state"); state != control.end()) {
        try {
          // The client's redo state is compared, not adopted: the service's own is what gets
          // stored.
          if (state->get<DictationRedoEntry>() != saved) problem("an undo whose redo state is not the service's");
        } catch (const std::exception& error) {
          problem(std::string("an undo whose redo state does not decode: ") + error.what());
        }
      }
      redo.push_back(std::move(saved));
      keepNewest(redo);
    } else {
      redo.clear();
    }
    // A copy, because pop_back() destroys the entry that is restored below.
    const DictationHistoryEntry restored = history.entries.back();
    history.entries.pop_back();
    // Undo raises the serial too, so an id is not reused: undoing entry 5 at serial 5 gives serial
    // 6, and the next entry becomes 7. A reused id would count as already carried in snapshot(),
    // and its body would not be sent.
    history.serial += 1;
    // raw() takes the tail in, so it is read before the tail is cleared. With everything heard now
    // in the accepted raw, speak() finds as tail what is said after it, and undone words do not
    // return.
    draft.accepted = {draft.raw(), restored.text, restored.protections};
    draft.tail.clear();
    return true;
  }

  bool redo(ServiceDraft& draft, const Json& control, const std::string& editID) {
    auto& history = draft.history;
    auto& redo = *history.redo;
    if (!redoSupported() || redo.empty() || stringAt(control, "entry") != redo.back().id) return false;
    if (history.serial == kLargestSerial) return false;
    checkRaw(draft, control);
    const auto before = control.find("before");
    // The before-text is checked for the record; a wrong or missing one does not refuse the redo.
    if (before == control.end() || !before->is_object() || stringAt(*before, "text") != draft.text())
      problem("a redo whose before-text is not the service's");
    const DictationRedoEntry target = redo.back();
    redo.pop_back();
    // The text being replaced becomes an undo entry, so the redo can itself be undone. Its id is
    // the serial about to take effect: at serial 7 both become 8.
    history.entries.push_back({history.serial + 1, draft.text(), draft.accepted.protections, editID});
    keepNewest(history.entries);
    history.serial += 1;
    draft.accepted = {draft.raw(), target.text, target.protections};
    draft.tail.clear();
    return true;
  }

  bool deleteWord(ServiceDraft& draft, const Json& control, const std::string& editID) {
    auto& history = draft.history;
    const std::string before = draft.text();
    const std::string next = withoutLastWord(before);
    // `next` equals `before` when there is no text left to shorten.
    if (!wordEditsSupported() || next == before || history.serial == kLargestSerial) return false;
    checkRaw(draft, control);
    if (stringAt(control, "before") != before) problem("a word deletion whose before-text is not the service's");
    if (stringAt(control, "text") != next) problem("a word deletion whose result is not the service's");
    history.entries.push_back({history.serial + 1, before, draft.accepted.protections, editID});
    keepNewest(history.entries);
    history.serial += 1;
    // The redo entries led on from the text before this edit, so a new edit ends them.
    history.redo->clear();
    // A protection that reached into the deleted word goes with it.
    const auto words = static_cast<int64_t>(HybridTranscriptComposer::lexicalWords(next).size());
    std::vector<ProtectedCorrection> kept;
    for (const auto& protection : draft.accepted.protections) {
      // With 3 words left, a protection of two words starting at 1 stays (2 <= 2) and one starting
      // at 2 goes (2 > 1). Bounding startWord first and then subtracting avoids a sum that could
      // overflow.
      if (protection.startWord >= 0 && protection.startWord <= words &&
          static_cast<int64_t>(protection.words.size()) <= words - protection.startWord)
        kept.push_back(protection);
    }
    draft.accepted = {draft.raw(), next, std::move(kept)};
    draft.tail.clear();
    return true;
  }

  std::string transcriptOf(const Request& request) const {
    std::string transcript;
    for (int segment : request.segmentOrder)
      transcript = HybridTranscriptComposer::joined(transcript, request.segments.at(segment));
    return transcript;
  }

  void speak(Request& request, int segment, const std::string& text, bool final, Outgoing& out) {
    ServiceDraft& draft = request.draft;
    // Taken before the segment changes; it decides below whether anything new was said.
    const std::string before = draft.raw();
    // emplace() tells whether the segment is new but leaves an existing one as it was, hence the
    // assignment after it.
    const bool opened = request.segments.emplace(segment, text).second;
    request.segments[segment] = text;
    if (opened) {
      request.segmentOrder.push_back(segment);
      out.push_back(Json{{"type", "speech.started"}, {"segment", segment}}.dump());
    }
    out.push_back(final ? Json{{"type", "speech.completed"}, {"segment", segment}, {"text", text}}.dump()
                        : Json{{"type", "transcript.updated"}, {"segment", segment}, {"text", text}, {"final", false}}
                              .dump());
    // When the transcript does not extend the accepted raw at a word boundary, the tail keeps its
    // former value.
    draft.transcript = transcriptOf(request);
    if (auto tail = coveredTail(draft.transcript, draft.accepted.raw))
      draft.tail = platform::trimmingWhitespaceAndNewlines(*tail);
    // New speech ends redo, as it does for the client.
    const auto beyond = coveredTail(draft.transcript, before);
    // A new segment clears redo, as does text beyond what was heard: "one two" growing to "one two
    // three". A final that repeats "one two" leaves nothing beyond, and a rewording such as "one
    // too" gives nullopt; redo survives both.
    if (opened || (beyond && !beyond->empty())) draft.history.redo->clear();
    snapshot(request, out);
  }

  void runWaiting(Request& request, Outgoing& out) {
    // Before the begin there is no draft to act on, so the queue waits.
    if (!request.begun || request.draft.closed) return;
    while (!request.operations.empty()) {
      auto operation = std::move(request.operations.front());
      request.operations.pop_front();
      operation(*this, request, out);
    }
    // Holding delays the client's edits, not the test's operations. Edits released here therefore
    // meet the draft as those operations left it.
    if (hold) return;
    auto held = std::exchange(request.held, {});
    for (const Json& control : held) applyEdit(request, control, out);
  }
};

DictationDraftService::DictationDraftService(DictationDraftServiceOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

void DictationDraftService::install(DictationServiceScript& script) {
  // A hook installed earlier still runs, after this one, for every event.
  auto previous = script.onRequest;
  // The state is shared: the service's threads may outlive this object.
  auto state = state_;
  script.onRequest = [state, previous](DictationServiceConnection& connection, const DictationRequestEvent& event) {
    using Kind = DictationRequestEvent::Kind;
    State::Outgoing out;
    // Other events would create an entry in `requests` without a usable id.
    if (event.kind != Kind::malformed && !event.requestID.empty()) {
      std::lock_guard guard(state->mutex);
      State::Request& request = state->requests[event.requestID];
      if (event.kind == Kind::cancel) {
        // Closing is final for the id: later messages, a new begin included, are ignored, and
        // operations queued from now on stay waiting.
        request.draft.closed = true;
        request.held.clear();
        request.operations.clear();
      } else if (!request.draft.closed) {
        if (event.kind == Kind::message) state->receive(request, event.payload, out);
        // Runs after any other event as well, not just messages, so queued work leaves with
        // whatever comes next.
        state->runWaiting(request, out);
      }
    }
    // Sent without the lock: the client reads on the test's main loop,
    // which may be waiting for an accessor.
    for (const auto& text : out) connection.message(event.requestID, text);
    if (previous) previous(connection, event);
  };
}

// Captures by value, since the operation runs after this call has returned, on the thread that
// delivers the event.
void DictationDraftService::speak(const std::string& requestID, int segment, const std::string& text, bool final) {
  std::lock_guard guard(state_->mutex);
  state_->requests[requestID].operations.push_back(
      [segment, text, final](State& state, State::Request& request, State::Outgoing& out) {
        state.speak(request, segment, text, final, out);
      });
}

void DictationDraftService::revise(const std::string& requestID, const std::string& acceptedRaw,
                                   const std::string& acceptedText, const std::string& tail,
                                   std::optional<uint64_t> offer, std::vector<ProtectedCorrection> protections) {
  std::lock_guard guard(state_->mutex);
  state_->requests[requestID].operations.push_back(
      [=](State& state, State::Request& request, State::Outgoing& out) {
        ServiceDraft& draft = request.draft;
        auto& history = draft.history;
        if (history.serial == kLargestSerial) {
          // The whole revision is dropped: the draft stays as it was and no snapshot goes out.
          state.problem("a revision past the largest history serial");
          return;
        }
        // The text shown until now becomes undoable. It has no edit id because no client edit made
        // the change, and the snapshot then leaves edit_id out.
        history.entries.push_back({history.serial + 1, draft.text(), draft.accepted.protections, std::nullopt});
        keepNewest(history.entries);
        history.serial += 1;
        history.redo->clear();
        draft.accepted = {acceptedRaw, acceptedText, protections};
        // Taken as given, without comparing it to the transcript; a later speak() may work it out
        // anew.
        draft.tail = tail;
        state.snapshot(request, out, offer);
      });
}

void DictationDraftService::review(const std::string& requestID, const std::string& phase) {
  std::lock_guard guard(state_->mutex);
  state_->requests[requestID].operations.push_back(
      [phase](State& state, State::Request& request, State::Outgoing& out) {
        // Any phase but "started" ends the pending state. No snapshot follows, so the flag reaches
        // the client with the next one.
        request.draft.pending = phase == "started";
        state.emit(request, Json{{"type", "draft.review"}, {"epoch", request.draft.epoch}, {"phase", phase}}, out);
      });
}

void DictationDraftService::send(const std::string& requestID, const std::string& inner) {
  std::lock_guard guard(state_->mutex);
  // Goes out word for word, so a test can send what the service itself never would; it is not
  // recorded in `sent`.
  state_->requests[requestID].operations.push_back(
      [inner](State&, State::Request&, State::Outgoing& out) { out.push_back(inner); });
}

// Lifting the hold sends nothing yet: the held edits are applied at the request's next event.
void DictationDraftService::holdAcknowledgements(bool hold) {
  std::lock_guard guard(state_->mutex);
  state_->hold = hold;
}

void DictationDraftService::releaseAcknowledgements() { holdAcknowledgements(false); }

void DictationDraftService::rejectNext(int count) {
  std::lock_guard guard(state_->mutex);
  // Calls add up: 1 and then 2 refuse the next three edits.
  state_->rejections += count;
}

std::optional<ServiceDraft> DictationDraftService::draft(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  // A request that has queued operations but no begin yet counts as having no draft.
  if (found == state_->requests.end() || !found->second.begun) return std::nullopt;
  return found->second.draft;
}

std::string DictationDraftService::text(const std::string& requestID) const {
  // draft() takes the mutex, which is not recursive, so this and the next two accessors must not
  // hold it themselves.
  auto found = draft(requestID);
  return found ? found->text() : std::string();
}

uint64_t DictationDraftService::revision(const std::string& requestID) const {
  auto found = draft(requestID);
  return found ? found->revision : 0;
}

uint64_t DictationDraftService::command(const std::string& requestID) const {
  auto found = draft(requestID);
  return found ? found->command : 0;
}

// Answers before the begin too, unlike draft(), so controls that came too early can be seen.
std::vector<nlohmann::json> DictationDraftService::controls(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  return found == state_->requests.end() ? std::vector<nlohmann::json>() : found->second.draft.controls;
}

std::vector<std::string> DictationDraftService::controlTypes(const std::string& requestID) const {
  std::vector<std::string> types;
  for (const auto& control : controls(requestID)) types.push_back(stringAt(control, "type"));
  return types;
}

std::size_t DictationDraftService::heldEdits(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  return found == state_->requests.end() ? 0 : found->second.held.size();
}

// Stays above zero until the request has begun and a further event has run the queue.
std::size_t DictationDraftService::waitingOperations(const std::string& requestID) const {
  std::lock_guard guard(state_->mutex);
  auto found = state_->requests.find(requestID);
  return found == state_->requests.end() ? 0 : found->second.operations.size();
}

// Gathered over all requests in the order noticed, and not emptied by reading.
std::vector<std::string> DictationDraftService::problems() const {
  std::lock_guard guard(state_->mutex);
  return state_->problems;
}

}  // namespace rz::test
