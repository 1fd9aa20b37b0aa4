/*
 * Decides which parts of a diagnostic record may enter the history, and turns history events back
 * into log records. `event` matches the message against the contract's known texts, reads
 * key=value tokens from what follows, and passes these and the record's metadata through
 * `judgement`, counting what it leaves out. `judge`, `field` and `valid` rest on the same
 * `judgement`, so an event read back meets the rules it was written under. The lookup tables are
 * built from the contract on first use and only read afterwards.
 */
#include "eventhistory/UnifiedHistoryPolicy.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "eventhistory/EventHistoryContract.h"
#include "eventhistory/HistoryTextPolicy.h"
#include "foundation/RotatingHistoryFiles.h"
#include "platform/random.h"
#include "platform/text.h"

namespace rz {

namespace {

using Refusal = UnifiedHistoryPolicy::Refusal;
using Verdict = UnifiedHistoryPolicy::Verdict;
using Omission = UnifiedHistoryPolicy::Omission;

// Message keys whose values are free text: parsing stops at them, so free
// text after a key=value prefix never becomes fields.
constexpr std::string_view kMessageKeysEndingParsing[] = {"message", "error", "text",        "raw",
                                                          "transcript", "title", "url", "description"};

// Known message texts by category, longest first, so that a text that
// begins with a shorter one is tried before it.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& descriptionIndex() {
  // The index holds views, not copies, so the contract's texts have to outlive it.
  static const auto index = [] {
    // Each text's length is measured once, not at every comparison of the
    // sort. In ASCII without a carriage return every byte is a character of
    // its own; only other texts are segmented, which would otherwise set up
    // a segmenter on the history's queue for this alone.
    auto characters = [](std::string_view text) {
      const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && c != '\r';
      });
      return plain ? text.size() : platform::characterCount(text);
    };
    std::unordered_map<std::string_view, std::vector<std::pair<std::size_t, std::string_view>>> measured;
    for (std::string_view text : EventHistoryContract::descriptionList()) {
      const auto close = text.find(']');
      // The category is the part between the brackets: "[sync] Started" is filed under "sync". A
      // text without a bracketed start is left out of the index and is never matched against a
      // message.
      if (text.empty() || text[0] != '[' || close == std::string_view::npos) continue;
      measured[text.substr(1, close - 1)].emplace_back(characters(text), text);
    }
    std::unordered_map<std::string_view, std::vector<std::string_view>> built;
    for (auto& [category, texts] : measured) {
      // Texts of equal length keep the contract's order, because the sort is stable.
      std::stable_sort(texts.begin(), texts.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      auto& sorted = built[category];
      for (const auto& entry : texts) sorted.push_back(entry.second);
    }
    return built;
  }();
  return index;
}

// What the contract's tables say about one key, gathered once, so judging a
// field costs one lookup rather than one per table.
struct KeyRule {
  // These are not exclusive, since a key may stand in several tables; the order of the tests in
  // `judgement` decides which one applies.
  bool text = false;
  // Points at the contract's own set instead of copying it; null when the key has no set of its
  // own.
  const EventHistoryContract::TextSet* ownValues = nullptr;
  std::optional<int64_t> bound;
  bool uuid = false;
  bool boolean = false;
  bool number = false;
  bool vocabulary = false;
};

const KeyRule* keyRule(std::string_view key) {
  using Contract = EventHistoryContract;
  // Never destroyed, like the tables it points into.
  static const auto& rules = *[] {
    auto* built = new std::unordered_map<std::string_view, KeyRule>();
    // Indexing creates the rule at a key's first mention and finds it again at later ones, so a
    // key named by several tables gathers all their marks in one entry.
    for (std::string_view name : Contract::textFields()) (*built)[name].text = true;
    for (const auto& [name, set] : Contract::fieldEnums()) (*built)[name].ownValues = &set;
    for (const auto& [name, limit] : Contract::boundedIntegers()) (*built)[name].bound = limit;
    for (std::string_view name : Contract::uuidFields()) (*built)[name].uuid = true;
    for (std::string_view name : Contract::booleanFields()) (*built)[name].boolean = true;
    for (std::string_view name : Contract::numberFields()) (*built)[name].number = true;
    for (std::string_view name : Contract::enumFields()) (*built)[name].vocabulary = true;
    return built;
  }();
  const auto found = rules.find(key);
  // Null means that no table names the key.
  return found == rules.end() ? nullptr : &found->second;
}

// The checks of `judge` without making the value: a refusal, or whether
// the value is kept as it is or as a lower-case UUID.
struct Judgement {
  std::optional<Refusal> refusal;
  bool lowerCased = false;
};

Judgement judgement(std::string_view key, std::string_view value);

Verdict accept(std::string value) { return Verdict{std::move(value), std::nullopt}; }
Verdict refuse(Refusal refusal) { return Verdict{std::nullopt, refusal}; }

// Touches only A to F, which is enough for text already known to be a UUID.
void lowerHexadecimal(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + ('a' - 'A'));
  }
}

std::optional<std::string> lowerUUID(std::string_view value) {
  if (!isUUIDText(value)) return std::nullopt;
  std::string text(value);
  lowerHexadecimal(text);
  return text;
}

// An empty text counts as all digits, so callers test for emptiness themselves where it matters.
bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An optional minus, 1 to 12 digits, then optionally a point and 1 to 6
// digits; the whole value, with nothing after it (not even a line break).
bool isNumberText(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  const auto point = text.find('.');
  // Without a point the substring is the whole text. "-12.5" splits into "12" and "5"; ".5" fails
  // for its empty whole part and "1." for its empty fraction.
  const std::string_view whole = text.substr(0, point);
  if (whole.empty() || whole.size() > 12 || !allDigits(whole)) return false;
  if (point == std::string_view::npos) return true;
  const std::string_view fraction = text.substr(point + 1);
  return !fraction.empty() && fraction.size() <= 6 && allDigits(fraction);
}

// A non-negative integer within `bound`, written as its canonical decimal
// text: no sign, no leading zero.
bool isCanonicalInteger(std::string_view text, int64_t bound) {
  // With at most 18 digits the sum below stays under 10^18 and cannot overflow int64_t. "0"
  // passes, "007" does not.
  if (text.empty() || text.size() > 18 || !allDigits(text) || (text.size() > 1 && text[0] == '0')) return false;
  int64_t value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= bound;
}

// Days from 1970-01-01 to a Gregorian date. Years are counted from March, so the leap day falls at
// the end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down. January of
  // year 0 gives y = -1, hence era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as month 11. The term (153 * month + 2) / 5 is the number
  // of days before that month: 0, 31, 61, 92 and so on. The -3 is added in unsigned arithmetic,
  // which still gives m - 3 for m above 2.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// "2026-01-02T03:04:05.678Z" or with an offset "+02:00", fractional seconds
// optional; milliseconds since 1970, truncated toward zero.
std::optional<int64_t> internetDateTimeMilliseconds(std::string_view text) {
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    if (at + width > text.size() || !allDigits(text.substr(at, width))) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  // The missing-number tests come before the separators on purpose: once the seconds at 17 and 18
  // were read, the text has at least 19 bytes and the indexes up to 16 lie inside it.
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
  // The month is checked before it indexes `kDays`. That table gives February 29 days, so a common
  // year needs the extra test; a leap second, written as 60, is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[*month - 1] || (*month == 2 && *day == 29 && !leap) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::size_t at = 19;
  int64_t fractionNanos = 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return std::nullopt;
    int64_t scale = 100'000'000;
    // Nine digits are used and further ones are passed over, because scale reaches 0 after the
    // ninth. ".678" gives 600,000,000 + 70,000,000 + 8,000,000 nanoseconds.
    for (std::size_t i = start; i < at && scale > 0; ++i, scale /= 10) fractionNanos += (text[i] - '0') * scale;
  }
  int64_t offsetSeconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    auto offsetHour = number(at + 1, 2), offsetMinute = number(at + 4, 2);
    // The minutes at `at + 4` were read first, so the colon's place at `at + 3` is within the
    // text.
    if (!offsetHour || !offsetMinute || text[at + 3] != ':' || *offsetHour > 23 || *offsetMinute > 59) {
      return std::nullopt;
    }
    // The offset is subtracted later, so 03:04:05+02:00 becomes 01:04:05 UTC. The sign is read
    // before `at` moves on.
    offsetSeconds = (*offsetHour * 3600 + *offsetMinute * 60) * (text[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Anything left after the zone refuses the timestamp.
  if (at != text.size()) return std::nullopt;
  const int64_t seconds = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86'400 +
                          *hour * 3600 + *minute * 60 + *second - offsetSeconds;
  // Four-digit years reach about 2.5 * 10^20 nanoseconds, beyond int64_t, hence the wider type.
  // The division truncates toward zero: half a millisecond before 1970 gives 0, not -1.
  const __int128 nanos = static_cast<__int128>(seconds) * 1'000'000'000 + fractionNanos;
  return static_cast<int64_t>(nanos / 1'000'000);
}

// A token "key=value": leading "=" signs dropped, the key up to the next
// "=", the value everything after it (further "=" signs included).
std::pair<std::string_view, std::string_view> keyAndValue(std::string_view token) {
  // "==a=b=c" gives the key "a" and the value "b=c"; a token of equals signs alone gives two empty
  // parts.
  const auto start = token.find_first_not_of('=');
  if (start == std::string_view::npos) return {};
  token.remove_prefix(start);
  const auto equals = token.find('=');
  // A plain word comes back with an empty value, which is what ends parsing in `eventFrom`.
  if (equals == std::string_view::npos) return {token, {}};
  return {token.substr(0, equals), token.substr(equals + 1)};
}

}  // namespace

namespace {

// The order of the tests is the precedence between tables. Free text comes first because it has a
// byte limit of its own; a key with its own values or a bound is then decided by that alone, and
// the shared tables come last.
Judgement judgement(std::string_view key, std::string_view value) {
  using Contract = EventHistoryContract;
  const KeyRule* rule = keyRule(key);
  // Free text is kept only when it needs no redaction: it is never
  // redacted here, so a text that would change is refused whole.
  if (rule && rule->text) {
    if (value.size() > UnifiedHistoryPolicy::kMaxTextBytes) return {Refusal::textTooLong};
    if (!HistoryTextPolicy::leavesUnchanged(value)) return {Refusal::textNeedsRedaction};
    return {};
  }
  if (value.size() > UnifiedHistoryPolicy::kMaxValueBytes) return {Refusal::valueTooLong};
  if (rule && rule->ownValues) {
    return rule->ownValues->contains(value) ? Judgement{} : Judgement{Refusal::notInKeyValues};
  }
  if (rule && rule->bound) {
    return isCanonicalInteger(value, *rule->bound) ? Judgement{} : Judgement{Refusal::notBoundedInteger};
  }
  // Tested before the missing rule is refused, because "detail" is checked against the known texts
  // and needs no entry in the key tables.
  if (key == "detail") {
    return Contract::descriptions().contains(value) ? Judgement{} : Judgement{Refusal::unknownDetail};
  }
  if (!rule) return {Refusal::unknownKey};
  // A key that is both a UUID and a number field takes either form.
  if (rule->uuid && isUUIDText(value)) {
    // A UUID with capitals is accepted but marked, so the caller lower-cases its own copy or the
    // map entry in place.
    return {std::nullopt, std::any_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'F'; })};
  }
  // Final for a Boolean key: it does not go on to the number and vocabulary tests.
  if (rule->boolean) return value == "true" || value == "false" ? Judgement{} : Judgement{Refusal::notBoolean};
  if (rule->number && isNumberText(value)) return {};
  // The vocabulary is one set shared by the keys marked this way, unlike `ownValues`, which
  // belongs to a single key.
  if (rule->vocabulary && Contract::values().contains(value)) return {};
  const bool known = rule->uuid || rule->number || rule->vocabulary;
  return {known ? Refusal::valueOutsideTables : Refusal::unknownKey};
}

}  // namespace

const char* UnifiedHistoryPolicy::name(Refusal refusal) {
  switch (refusal) {
    case Refusal::textTooLong: return "textTooLong";
    case Refusal::textNeedsRedaction: return "textNeedsRedaction";
    case Refusal::valueTooLong: return "valueTooLong";
    case Refusal::notInKeyValues: return "notInKeyValues";
    case Refusal::notBoundedInteger: return "notBoundedInteger";
    case Refusal::unknownDetail: return "unknownDetail";
    case Refusal::notBoolean: return "notBoolean";
    case Refusal::valueOutsideTables: return "valueOutsideTables";
    case Refusal::unknownKey: return "unknownKey";
  }
  return "unknown";
}

Verdict UnifiedHistoryPolicy::judge(std::string_view key, std::string_view value) {
  const Judgement judged = judgement(key, value);
  if (judged.refusal) return refuse(*judged.refusal);
  std::string kept(value);
  if (judged.lowerCased) lowerHexadecimal(kept);
  return accept(std::move(kept));
}

std::optional<std::string> UnifiedHistoryPolicy::field(std::string_view key, std::string_view value) {
  return judge(key, value).value;
}

UnifiedHistoryEvent UnifiedHistoryPolicy::event(const DiagnosticEvent& record, const std::string& appSessionID,
                                                uint64_t sequence, const std::optional<std::string>& writerID,
                                                const platform::Clock& clock, std::vector<Omission>* omissions) {
  // The metadata is copied because `eventFrom` edits its candidates in place, and the caller's
  // record has to stay as it was.
  return eventFrom(record, DiagnosticMetadata(record.metadata), appSessionID, sequence, writerID, clock, omissions);
}

UnifiedHistoryEvent UnifiedHistoryPolicy::event(DiagnosticEvent&& record, const std::string& appSessionID,
                                                uint64_t sequence, const std::optional<std::string>& writerID,
                                                const platform::Clock& clock, std::vector<Omission>* omissions) {
  // Only the metadata is taken out of the record; `eventFrom` still reads its message, timestamp,
  // category and level.
  DiagnosticMetadata metadata = std::move(record.metadata);
  return eventFrom(record, std::move(metadata), appSessionID, sequence, writerID, clock, omissions);
}

UnifiedHistoryEvent UnifiedHistoryPolicy::eventFrom(const DiagnosticEvent& record, DiagnosticMetadata candidates,
                                                    const std::string& appSessionID, uint64_t sequence,
                                                    const std::optional<std::string>& writerID,
                                                    const platform::Clock& clock, std::vector<Omission>* omissions) {
  // Without an `omissions` list nothing is gathered, but the number of omissions is still counted.
  auto note = [&](Omission::Kind kind, std::string_view key, std::optional<Refusal> refusal) {
    if (omissions) omissions->push_back({kind, std::string(key), refusal});
  };
  int64_t omitted = 0;

  // A known message text becomes "detail"; after a text ending in ":" comes
  // free text, which is never parsed.
  const std::string_view message = record.message;
  std::string_view body;
  bool known = false;
  if (auto it = descriptionIndex().find(record.category); it != descriptionIndex().end()) {
    for (std::string_view text : it->second) {
      // A longer message matches only when a space follows the known text, so "[sync] Start" does
      // not match "[sync] Started".
      const bool matches = message == text || (message.size() > text.size() && message.starts_with(text) &&
                                                message[text.size()] == ' ');
      if (!matches) continue;
      // The matched text replaces a "detail" from the metadata, while tokens from the message give
      // way to metadata.
      candidates["detail"] = std::string(text);
      if (!text.ends_with(':')) body = message.substr(text.size());
      // Set for a text ending in ":" too, even though its body stays empty. Otherwise the fallback
      // below would parse the free text behind it.
      known = true;
      break;
    }
  }
  if (!known) {
    const std::string_view category = record.category;
    // The size test keeps the index of the closing bracket within the message. For category "net"
    // and "[net] a=1" the bracket is at 4 and the body is " a=1".
    if (message.size() >= category.size() + 2 && message[0] == '[' && message.substr(1).starts_with(category) &&
        message[category.size() + 1] == ']') {
      body = message.substr(category.size() + 2);
    }
  }

  // A body of no more bytes than the limit has no more characters either:
  // only a longer one is segmented to find where the limit falls.
  if (body.size() > kParsedCharacters) {
    const auto boundaries = platform::characterBoundaries(body, kParsedCharacters);
    body = body.substr(0, boundaries.empty() ? 0 : boundaries.back());
  }
  for (std::string_view token : platform::whiteSpaceSeparatedPieces(body)) {
    const auto [key, value] = keyAndValue(token);
    std::optional<Refusal> refusal;
    // Parsing stops at the first token that is not a usable pair: in "a=1 took b=2" only a is
    // read, because "took" has no value.
    bool ends = key.empty() || value.empty() ||
                std::find(std::begin(kMessageKeysEndingParsing), std::end(kMessageKeysEndingParsing), key) !=
                    std::end(kMessageKeysEndingParsing);
    if (!ends) {
      // A refused value ends parsing as well, since what follows may be the rest of a text with
      // spaces. Accepted tokens are judged again below, together with the metadata.
      refusal = judgement(key, value).refusal;
      ends = refusal.has_value();
    }
    if (ends) {
      // Everything from this token on counts as one omission, however many tokens are left.
      omitted = 1;
      note(Omission::Kind::endedParsing, key.empty() ? token : key, refusal);
      break;
    }
    // The record's own metadata wins over the message.
    candidates.try_emplace(std::string(key), value);
  }

  // The candidates become the fields where they stand: what is refused or
  // beyond the limit leaves the map, a UUID is lower-cased in place.
  std::size_t kept = 0;
  // The loop header has no increment, because `erase` already returns the next entry and a second
  // step would skip one.
  for (auto it = candidates.begin(); it != candidates.end();) {
    // Refused fields do not use up the limit. Entries come in key order, so when there are too
    // many, the keys that sort last are dropped, without being judged.
    if (kept >= kMaxRecordFields) {
      ++omitted;
      note(Omission::Kind::overFieldLimit, it->first, std::nullopt);
      it = candidates.erase(it);
      continue;
    }
    const Judgement judged = judgement(it->first, it->second);
    if (judged.refusal) {
      ++omitted;
      note(Omission::Kind::refusedField, it->first, judged.refusal);
      it = candidates.erase(it);
      continue;
    }
    if (judged.lowerCased) lowerHexadecimal(it->second);
    ++kept;
    ++it;
  }
  UnifiedHistoryEvent event;
  event.fields = std::move(candidates);
  // Set after the loop, so it is neither judged nor counted against the record limit, and it
  // replaces a candidate of the same name.
  event.fields["writerID"] = writerID.value_or(appSessionID);

  const auto milliseconds = internetDateTimeMilliseconds(record.timestamp);
  // A timestamp that does not parse falls back to the clock's present time instead of losing the
  // event.
  event.timestampMs = milliseconds ? *milliseconds
                                   : std::chrono::duration_cast<std::chrono::milliseconds>(
                                         clock.wallNow().time_since_epoch())
                                         .count();
  event.id = platform::makeUUID();
  // A session id that is not a UUID gives way to the app session's, so the event still names a
  // session.
  event.sessionID = lowerUUID(record.sessionID).value_or(appSessionID);
  event.appSessionID = appSessionID;
  event.sequence = sequence;
  if (EventHistoryContract::categories().contains(record.category)) {
    event.category = record.category;
  } else {
    event.category = std::string(kFallbackCategory);
    // The replaced category counts as an omission too, so the number can be above zero although
    // every field was kept.
    ++omitted;
    note(Omission::Kind::unknownCategory, record.category, std::nullopt);
  }
  event.level = rawText(record.level);
  // Capped at the limit that `valid` enforces when the event is read back.
  event.omittedFields = std::min(omitted, UnifiedHistoryEvent::kMaxOmittedFields);
  return event;
}

bool UnifiedHistoryPolicy::valid(const UnifiedHistoryEvent& event) {
  if (!isUUIDText(event.id) || !isUUIDText(event.sessionID) || !isUUIDText(event.appSessionID)) return false;
  if (event.sequence == 0 || event.timestampMs < 0) return false;
  if (!EventHistoryContract::categories().contains(event.category)) return false;
  if (!diagnosticLevelFromText(event.level)) return false;
  if (event.omittedFields < 0 || event.omittedFields > UnifiedHistoryEvent::kMaxOmittedFields) return false;
  if (event.fields.size() > UnifiedHistoryEvent::kMaxFields) return false;
  return std::all_of(event.fields.begin(), event.fields.end(), [](const auto& entry) {
    // Being accepted is not enough; the value must also be unchanged. A UUID field with capitals
    // is accepted by `field` but comes back in lower case, so the event is not valid.
    auto value = field(entry.first, entry.second);
    return value && *value == entry.second;
  });
}

DiagnosticEvent UnifiedHistoryPolicy::localEvent(const UnifiedHistoryEvent& event) {
  // The copy leaves the caller's event whole, because the overload it goes to moves the parts out.
  UnifiedHistoryEvent copy = event;
  return localEvent(std::move(copy));
}

// Writes the event as "[category] key=value key=value" and keeps the fields as metadata, joined by
// the event's id, app session, sequence and omission count. The event's texts are moved out, so
// the caller should not use it afterwards.
DiagnosticEvent UnifiedHistoryPolicy::localEvent(UnifiedHistoryEvent&& event) {
  DiagnosticEvent record;
  record.schemaVersion = 2;
  record.timestamp =
      formatDiagnosticTimestamp(platform::WallTime(std::chrono::milliseconds(event.timestampMs)));
  record.sessionID = std::move(event.sessionID);
  record.processID = 0;
  // A level text that is not known becomes notice rather than failing the conversion.
  record.level = diagnosticLevelFromText(event.level).value_or(DiagnosticLevel::notice);
  // The 3 are the two brackets and the space after them; the 2 per field are the equals sign and a
  // separating space.
  std::size_t length = event.category.size() + 3;
  for (const auto& [key, value] : event.fields) length += key.size() + value.size() + 2;
  record.message.reserve(length);
  record.message += '[';
  record.message += event.category;
  record.message += "] ";
  bool first = true;
  for (const auto& [key, value] : event.fields) {
    if (!first) record.message += ' ';
    record.message += key;
    record.message += '=';
    record.message += value;
    first = false;
  }
  // The category and fields may be moved only now, because the message above is built from them.
  record.category = std::move(event.category);
  record.metadata = std::move(event.fields);
  // These four entries are assigned, so they replace fields that carry the same names.
  record.metadata["eventID"] = std::move(event.id);
  record.metadata["appSessionID"] = std::move(event.appSessionID);
  record.metadata["sequence"] = std::to_string(event.sequence);
  record.metadata["omittedFields"] = std::to_string(event.omittedFields);
  return record;
}

}  // namespace rz
