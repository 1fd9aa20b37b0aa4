#include "foundation/DiagnosticEvent.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

namespace rz {

namespace {

struct LevelEntry {
  DiagnosticLevel level;
  const char* text;
};

constexpr std::array<LevelEntry, 5> kLevels = {{
    {DiagnosticLevel::debug, "debug"},
    {DiagnosticLevel::info, "info"},
    {DiagnosticLevel::notice, "notice"},
    {DiagnosticLevel::warning, "warning"},
    {DiagnosticLevel::error, "error"},
}};

}  // namespace

const char* rawText(DiagnosticLevel level) {
  for (const auto& entry : kLevels) {
    if (entry.level == level) return entry.text;
  }
  return "notice";
}

int rank(DiagnosticLevel level) { return static_cast<int>(level); }

std::optional<DiagnosticLevel> diagnosticLevelFromText(const std::string& text) {
  for (const auto& entry : kLevels) {
    if (text == entry.text) return entry.level;
  }
  return std::nullopt;
}

// Eight bytes at a time: every record's texts pass this test, and a test
// byte by byte was a tenth of the history's work per record. Each term is
// nonzero exactly when some byte of the word is of its kind (a borrow only
// ever runs upward from a byte that is).
bool isPlainJSONText(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const auto anyZero = [](uint64_t word) { return (word - kOnes) & ~word & kHighs; };
  const auto plain = [&](uint64_t word) {
    const uint64_t outside = (word & kHighs) | ((word - 0x20 * kOnes) & ~word & kHighs);
    return !(outside | anyZero(word ^ (0x7F * kOnes)) | anyZero(word ^ ('"' * kOnes)) |
             anyZero(word ^ ('\\' * kOnes)));
  };
  const char* at = text.data();
  std::size_t left = text.size();
  for (; left >= 8; at += 8, left -= 8) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if (!plain(word)) return false;
  }
  if (left == 0) return true;
  // The tail in one word too: the text's last eight bytes when it has as
  // many (some of them judged twice), else its bytes over plain filler.
  uint64_t word = 0x2020202020202020ULL;
  if (text.size() >= 8) {
    std::memcpy(&word, text.data() + text.size() - 8, sizeof word);
  } else {
    std::memcpy(&word, at, left);
  }
  return plain(word);
}

// Keys in declaration order, like the record's own encoder; metadata keys
// come out sorted because the map is ordered. The keys and punctuation are
// fixed text and each value goes through the library's serializer: building
// a whole JSON object per record (a node and a key allocation per field)
// was most of the log's work per record. The serializer and its one value
// node live as long as the encoder, so a record costs no allocation once
// the text and the node have their room.
// A byte sequence that is not UTF-8 (a message built from foreign text)
// must not cost the whole record: such bytes become U+FFFD.
struct DiagnosticEventEncoder::State {
  using Serializer = nlohmann::detail::serializer<nlohmann::json>;

  explicit State(std::string& text)
      : text(text),
        serializer(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                   nlohmann::json::error_handler_t::replace) {}

  // Most texts (stamps, ids, categories, keys, most messages) are printable
  // ASCII without a quote or a backslash, which the serializer writes as they
  // are: those skip the copy into the node and its byte-by-byte decoding.
  void string(const std::string& part) {
    if (isPlainJSONText(part)) {
      text += '"';
      text += part;
      text += '"';
      return;
    }
    held = part;
    serializer.dump(value, false, false, 0);
  }

  void encode(const DiagnosticEvent& event) {
    text += "{\"schemaVersion\":";
    text += std::to_string(event.schemaVersion);
    text += ",\"timestamp\":";
    string(event.timestamp);
    text += ",\"sessionID\":";
    string(event.sessionID);
    text += ",\"processID\":";
    text += std::to_string(event.processID);
    text += ",\"level\":";
    held = rawText(event.level);
    serializer.dump(value, false, false, 0);
    text += ",\"category\":";
    string(event.category);
    text += ",\"message\":";
    string(event.message);
    text += ",\"metadata\":{";
    bool first = true;
    for (const auto& [key, entry] : event.metadata) {
      if (!first) text += ',';
      first = false;
      string(key);
      text += ':';
      string(entry);
    }
    text += "}}";
  }

  std::string& text;
  Serializer serializer;
  nlohmann::json value = std::string();
  std::string& held = value.get_ref<std::string&>();
};

DiagnosticEventEncoder::DiagnosticEventEncoder(std::string& text) : state_(std::make_unique<State>(text)) {}

DiagnosticEventEncoder::~DiagnosticEventEncoder() = default;

void DiagnosticEventEncoder::append(const DiagnosticEvent& event) {
  const std::size_t before = state_->text.size();
  try {
    state_->encode(event);
  } catch (...) {
    state_->text.resize(before);
    throw;
  }
}

std::string encodeDiagnosticEvent(const DiagnosticEvent& event) {
  std::string text;
  text.reserve(160 + event.message.size() + event.category.size() + event.sessionID.size());
  DiagnosticEventEncoder(text).append(event);
  return text;
}

std::optional<DiagnosticEvent> decodeDiagnosticEvent(const std::string& text) {
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;

  auto stringAt = [&](const char* key) -> const std::string* {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
  };

  DiagnosticEvent event;

  auto schema = json.find("schemaVersion");
  if (schema == json.end() || !schema->is_number_integer()) return std::nullopt;
  if (schema->is_number_unsigned()) {
    auto value = schema->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    event.schemaVersion = static_cast<int64_t>(value);
  } else {
    event.schemaVersion = schema->get<int64_t>();
  }

  auto pid = json.find("processID");
  if (pid == json.end() || !pid->is_number_integer()) return std::nullopt;
  if (pid->is_number_unsigned()) {
    auto value = pid->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    event.processID = static_cast<int32_t>(value);
  } else {
    auto value = pid->get<int64_t>();
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    event.processID = static_cast<int32_t>(value);
  }

  const std::string* timestamp = stringAt("timestamp");
  const std::string* sessionID = stringAt("sessionID");
  const std::string* level = stringAt("level");
  const std::string* category = stringAt("category");
  const std::string* message = stringAt("message");
  if (!timestamp || !sessionID || !level || !category || !message) return std::nullopt;

  auto parsedLevel = diagnosticLevelFromText(*level);
  if (!parsedLevel) return std::nullopt;

  auto metadata = json.find("metadata");
  if (metadata == json.end() || !metadata->is_object()) return std::nullopt;
  for (const auto& [key, value] : metadata->items()) {
    if (!value.is_string()) return std::nullopt;
    event.metadata[key] = value.get<std::string>();
  }

  event.timestamp = *timestamp;
  event.sessionID = *sessionID;
  event.level = *parsedLevel;
  event.category = *category;
  event.message = *message;
  return event;
}

std::string formatDiagnosticTimestamp(platform::WallTime time) {
  using namespace std::chrono;
  // Floor to whole milliseconds, so times before 1970 still format correctly.
  auto sinceEpoch = floor<milliseconds>(time.time_since_epoch());
  auto secondsPart = floor<seconds>(sinceEpoch);
  auto millis = (sinceEpoch - secondsPart).count();
  std::time_t seconds = static_cast<std::time_t>(secondsPart.count());
  // Records come many to a second: the text up to the milliseconds is made
  // once per second (and thread) and reused.
  struct Second {
    bool made = false;
    std::time_t seconds = 0;
    char text[64] = {};
    int length = 0;
  };
  thread_local Second last;
  if (!last.made || last.seconds != seconds) {
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    last.length = std::snprintf(last.text, sizeof last.text, "%04d-%02d-%02dT%02d:%02d:%02d.", utc.tm_year + 1900,
                                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    last.seconds = seconds;
    last.made = true;
  }
  std::string text;
  text.reserve(static_cast<std::size_t>(last.length) + 4);
  text.append(last.text, static_cast<std::size_t>(last.length));
  const int ms = static_cast<int>(millis);
  text += static_cast<char>('0' + ms / 100);
  text += static_cast<char>('0' + ms / 10 % 10);
  text += static_cast<char>('0' + ms % 10);
  text += 'Z';
  return text;
}

}  // namespace rz
