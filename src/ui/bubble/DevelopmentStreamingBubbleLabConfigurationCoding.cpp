// The bubble configuration's validity rule and JSON form: the one format in
// which the web pages carry a configuration.

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <set>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "ui/bubble/DevelopmentStreamingBubbleLabConfiguration.h"
#include "ui/bubble/DevelopmentStreamingBubbleLabState.h"

namespace rz {

namespace {

using nlohmann::json;

// Compares with ==, with no tolerance. A double has to be the very value in the list: 0.3 matches
// 0.3, but the sum 0.1 + 0.2 does not. A NaN equals nothing and so is refused by every list.
template <typename T>
bool oneOf(T value, std::initializer_list<T> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

// A two-way table between an enumeration and its JSON text, so that writer and reader cannot
// disagree on a name. N must equal the number of rows given: a row left over would hold a null
// name, which parse would then compare with the text.
template <typename Enum, std::size_t N>
struct EnumNames {
  std::array<std::pair<Enum, const char*>, N> names;
  const char* text(Enum value) const {
    for (const auto& [candidate, name] : names) {
      if (candidate == value) return name;
    }
    // Reached only by a value that has no row. The first row's name stands in, so the result is
    // never null; a new enumerator without a row would be written under that name, for a placement
    // as "auto", and read back as the first value.
    return names.front().second;
  }
  // The match is exact and case-sensitive: "ne" gives northeast, while "NE" and "northeast" give
  // nothing.
  std::optional<Enum> parse(std::string_view text) const {
    for (const auto& [candidate, name] : names) {
      if (text == name) return candidate;
    }
    return std::nullopt;
  }
};

// The only table here whose texts differ from the enumerator names. The texts are the format: an
// enumerator can be renamed freely, but a changed text makes JSON written earlier unreadable.
const EnumNames<DevelopmentBubblePlacement, 5> kPlacement{{{{DevelopmentBubblePlacement::automatic, "auto"},
                                                             {DevelopmentBubblePlacement::northeast, "ne"},
                                                             {DevelopmentBubblePlacement::southeast, "se"},
                                                             {DevelopmentBubblePlacement::southwest, "sw"},
                                                             {DevelopmentBubblePlacement::northwest, "nw"}}}};
// Here automatic is spelled out in full, unlike the "auto" of the placement table, so the two
// texts are not interchangeable.
const EnumNames<DevelopmentActionForegroundColor, 3> kForeground{
    {{{DevelopmentActionForegroundColor::automatic, "automatic"},
      {DevelopmentActionForegroundColor::black, "black"},
      {DevelopmentActionForegroundColor::white, "white"}}}};
const EnumNames<DevelopmentActionBarSize, 3> kBarSize{{{{DevelopmentActionBarSize::standard, "standard"},
                                                        {DevelopmentActionBarSize::compact, "compact"},
                                                        {DevelopmentActionBarSize::mini, "mini"}}}};
const EnumNames<DevelopmentGlassStyle, 2> kGlass{
    {{{DevelopmentGlassStyle::regular, "regular"}, {DevelopmentGlassStyle::clear, "clear"}}}};
const EnumNames<DevelopmentTranscriptPresentationStyle, 2> kPresentation{
    {{{DevelopmentTranscriptPresentationStyle::adaptive, "adaptive"},
      {DevelopmentTranscriptPresentationStyle::fixedLargeOpening, "fixedLargeOpening"}}}};
const EnumNames<DevelopmentTranscriptCompletedLineAlignment, 3> kAlignment{
    {{{DevelopmentTranscriptCompletedLineAlignment::left, "left"},
      {DevelopmentTranscriptCompletedLineAlignment::center, "center"},
      {DevelopmentTranscriptCompletedLineAlignment::right, "right"}}}};
const EnumNames<DevelopmentSpeechIndicatorStyle, 2> kIndicator{
    {{{DevelopmentSpeechIndicatorStyle::rollingLetters, "rollingLetters"},
      {DevelopmentSpeechIndicatorStyle::balancedPulse, "balancedPulse"}}}};
const EnumNames<DevelopmentWaveformResponseMode, 2> kWaveform{
    {{{DevelopmentWaveformResponseMode::amplitude, "amplitude"},
      {DevelopmentWaveformResponseMode::frequencyBands, "frequencyBands"}}}};
const EnumNames<DevelopmentListeningHeartbeatStrength, 4> kHeartbeat{
    {{{DevelopmentListeningHeartbeatStrength::gentle, "gentle"},
      {DevelopmentListeningHeartbeatStrength::balanced, "balanced"},
      {DevelopmentListeningHeartbeatStrength::pronounced, "pronounced"},
      {DevelopmentListeningHeartbeatStrength::dramatic, "dramatic"}}}};
const EnumNames<DevelopmentTranscriptionProvider, 4> kProvider{
    {{{DevelopmentTranscriptionProvider::alternateSpeech, "alternateSpeech"},
      {DevelopmentTranscriptionProvider::appleSpeechAnalyzer, "appleSpeechAnalyzer"},
      {DevelopmentTranscriptionProvider::retiredSpeechV2Realtime, "retiredSpeechV2Realtime"},
      {DevelopmentTranscriptionProvider::speechStreamTranscribe, "speechStreamTranscribe"}}}};
const EnumNames<DevelopmentBubbleLabScenario, 5> kScenario{{{{DevelopmentBubbleLabScenario::center, "center"},
                                                             {DevelopmentBubbleLabScenario::topLeft, "topLeft"},
                                                             {DevelopmentBubbleLabScenario::topRight, "topRight"},
                                                             {DevelopmentBubbleLabScenario::bottomLeft, "bottomLeft"},
                                                             {DevelopmentBubbleLabScenario::bottomRight, "bottomRight"}}}};
const EnumNames<DevelopmentBubbleLabFixture, 3> kFixture{
    {{{DevelopmentBubbleLabFixture::corrections, "corrections"},
      {DevelopmentBubbleLabFixture::wideWords, "wideWords"},
      {DevelopmentBubbleLabFixture::linePromotion, "linePromotion"}}}};

// The codes accepted both by the reader and by the validity rule; sharing one set keeps the two in
// step. Matching is exact, so "eng" is supported and "en" or "ENG" is not. The views point at
// string literals, which live as long as the program, and the set is built on the first call.
const std::set<std::string_view>& supportedRetiredSpeechCodes() {
  static const std::set<std::string_view> codes = {
      "automatic", "afr", "amh", "ara", "hye", "asm", "ast", "aze", "bel", "ben", "bos", "bul", "mya", "yue", "cat",
      "ceb",       "nya", "hrv", "ces", "dan", "nld", "eng", "est", "fil", "fin", "fra", "ful", "glg", "lug", "kat",
      "deu",       "ell", "guj", "hau", "heb", "hin", "hun", "isl", "ibo", "ind", "gle", "ita", "jpn", "jav", "kea",
      "kan",       "kaz", "khm", "kor", "kur", "kir", "lao", "lav", "lin", "lit", "luo", "ltz", "mkd", "msa", "mal",
      "mlt",       "zho", "mri", "mar", "mon", "nep", "nso", "nor", "oci", "ori", "pus", "fas", "pol", "por", "pan",
      "ron",       "rus", "srp", "sna", "snd", "sin", "slk", "slv", "som", "spa", "swa", "swe", "tam", "tgk", "tel",
      "tha",       "tur", "ukr", "umb", "urd", "uzb", "vie", "cym", "wol", "xho", "yor", "zul"};
  return codes;
}

// Thrown by the readers below and turned into the caller's failure text in decodeWith. It does not
// derive from std::exception, so a handler for that type would not catch it.
struct ReadFailure {
  std::string reason;
};

// Finds a required member and tells an absent key from a null one. On a value that is not an
// object, find returns end, so the failure reads "missing"; callers that want a better message
// check is_object first. The reference points into the parsed document and is valid only as long
// as that is.
const json& member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw ReadFailure{std::string(key) + ": missing"};
  if (it->is_null()) throw ReadFailure{std::string(key) + ": null"};
  return *it;
}

// The expected text carries its own article, giving for example "fixture: not a string". Being
// noreturn, it lets the readers go on after the check as if the type were right.
[[noreturn]] void wrongType(const char* key, const char* expected) {
  throw ReadFailure{std::string(key) + ": not " + expected};
}

// Accepts only JSON integers that fit an int. A number written with a fraction counts as floating
// point even when it is whole, so 20 is read and 20.0 fails with "not an integer". Whether the
// value is one of the allowed ones is left to isValid.
int readInteger(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_number_integer()) wrongType(key, "an integer");
  // The parser stores non-negative integers as unsigned. They are compared as uint64_t because a
  // conversion to int64_t first would turn 18446744073709551615 into -1, which would pass the
  // range check.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) throw ReadFailure{std::string(key) + ": out of range"};
  } else {
    // Negative integers arrive here: -2147483648 is the lowest accepted, and -2147483649 is out of
    // range.
    const auto number = value.get<int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) throw ReadFailure{std::string(key) + ": out of range"};
  }
  return value.get<int>();
}

// Integers are welcome too, so a distance sent as 35 is read as 35.0. This matters because a web
// page's own JSON writer drops the fraction of whole numbers.
double readNumber(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_number()) wrongType(key, "a number");
  return value.get<double>();
}

// Only true and false pass; 0, 1 and the text "true" are refused rather than converted.
bool readBool(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_boolean()) wrongType(key, "a Boolean");
  return value.get<bool>();
}

std::string readText(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_string()) wrongType(key, "a string");
  return value.get<std::string>();
}

// Fails in two distinct ways: a value that is not text is reported by readText as "not a string",
// and a text without a row in the table as corrupted data.
template <typename Names>
auto readEnum(const json& object, const char* key, const Names& names) {
  auto value = names.parse(readText(object, key));
  if (!value) throw ReadFailure{std::string(key) + ": corrupted data (not one of its raw values)"};
  return *value;
}

// Builds the refusal text for one field, or gives nothing when the value is allowed: a font size
// of 25 yields "transcriptFontSize 25 is not an allowed value". T is deduced from both the value
// and the list, so the list for a double must be written 5.0, not 5, or the call does not compile.
template <typename T>
std::optional<std::string> notAllowed(const char* field, T value, std::initializer_list<T> allowed) {
  if (oneOf(value, allowed)) return std::nullopt;
  std::string text;
  // std::to_string would print a double with six decimals, 0.1 as "0.100000"; the JSON writer
  // gives the short form "0.1". It writes NaN and the infinities as null, so those are named by
  // hand.
  if constexpr (std::is_floating_point_v<T>) {
    text = std::isnan(value) ? "nan" : std::isinf(value) ? (value > 0 ? "inf" : "-inf") : nlohmann::json(value).dump();
  } else {
    text = std::to_string(value);
  }
  return std::string(field) + " " + text + " is not an allowed value";
}

}  // namespace

// Most enumerations and the Boolean go unchecked, since each of their named values is allowed. The
// default record passes every test here; a change to a default or to a list has to keep it so.
std::optional<std::string> DevelopmentStreamingBubbleLabConfiguration::invalidReason() const {
  // In the order the rule checks them; the first failure is the reason.
  if (auto r = notAllowed("activationControlDistance", activationControlDistance,
                          {5.0, 10.0, 15.0, 20.0, 25.0, 30.0, 35.0, 40.0, 50.0, 60.0})) {
    return r;
  }
  // The style has only two values, so the message can name the refused one outright. The reader
  // still accepts "clear"; it is this rule that turns such a record down.
  if (glassStyle != DevelopmentGlassStyle::regular) return std::string("glassStyle clear is not an allowed value");
  if (auto r = notAllowed("glassStrengthPercent", glassStrengthPercent, {20, 40, 60})) return r;
  if (auto r = notAllowed("transcriptFontSize", transcriptFontSize, {12, 14, 16, 18, 20, 22, 24, 26, 28, 32, 36})) {
    return r;
  }
  if (auto r = notAllowed("transcriptLineWidth", transcriptLineWidth, {240, 275, 300, 340, 380, 440, 540})) return r;
  if (auto r = notAllowed("transcriptLineHeightPercent", transcriptLineHeightPercent, {145, 150, 155, 165, 175})) {
    return r;
  }
  if (auto r = notAllowed("transcriptActiveLineCount", transcriptActiveLineCount, {1, 2, 3, 4})) return r;
  if (auto r = notAllowed("transcriptMinimumWordDisplayMilliseconds", transcriptMinimumWordDisplayMilliseconds,
                          {0, 50, 100, 150, 200, 250})) {
    return r;
  }
  // The exact comparison works for values from JSON because the text 0.28 is parsed to the same
  // double as the literal 0.28. A threshold that was calculated may miss by its last bit and be
  // refused.
  if (auto r = notAllowed("voiceActivityThreshold", voiceActivityThreshold, {0.18, 0.22, 0.25, 0.28, 0.3, 0.35})) {
    return r;
  }
  if (auto r = notAllowed("waveformSensitivityPercent", waveformSensitivityPercent,
                          {25, 50, 75, 100, 125, 150, 200, 300, 400, 600, 800})) {
    return r;
  }
  // The tail is either off or exactly 300; values in between are not allowed.
  if (auto r = notAllowed("trailingCaptureMilliseconds", trailingCaptureMilliseconds, {0, 300})) return r;
  if (auto r = notAllowed("scriptedSpeed", scriptedSpeed, {0.25, 0.5, 0.7, 1.0, 1.25, 1.4, 1.5, 2.0, 3.0})) return r;
  // The language is plain text here, so a record built in code can hold a
  // code the reader refuses; such a record would be written but never read
  // back, so it is not a valid one.
  if (!supportedRetiredSpeechCodes().contains(retiredSpeechLanguage)) {
    // Dumping as JSON adds the quotes and escapes control characters, so the reason stays on one
    // line. The replace handler is needed because the text may hold anything: with the default
    // handler, bytes that are not valid UTF-8 would make dump throw. A code "xx" appears in the
    // reason with its quotes.
    const auto quoted =
        nlohmann::json(retiredSpeechLanguage).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return "retiredSpeechLanguage " + quoted + " is not a supported code";
  }
  return std::nullopt;
}

// Derived from the reason, so the yes-or-no answer and the explanation can never contradict each
// other.
bool DevelopmentStreamingBubbleLabConfiguration::isValid() const { return !invalidReason(); }

// The ordered object keeps the keys in the order they are added here, where a plain json object
// would sort them by name. Each key must be spelled as in readConfiguration. The record is not
// checked first: a NaN would be written as null, which the reader refuses, and a language that is
// not valid UTF-8 makes dump throw. A record that passes isValid meets neither case.
std::string DevelopmentStreamingBubbleLabConfiguration::json() const {
  nlohmann::ordered_json object;
  object["placement"] = kPlacement.text(placement);
  object["activationControlDistance"] = activationControlDistance;
  object["actionForegroundColor"] = kForeground.text(actionForegroundColor);
  object["actionBarSize"] = kBarSize.text(actionBarSize);
  object["glassStyle"] = kGlass.text(glassStyle);
  object["glassStrengthPercent"] = glassStrengthPercent;
  object["transcriptFontSize"] = transcriptFontSize;
  object["transcriptLineWidth"] = transcriptLineWidth;
  object["transcriptPresentationStyle"] = kPresentation.text(transcriptPresentationStyle);
  object["transcriptLineHeightPercent"] = transcriptLineHeightPercent;
  object["transcriptActiveLineCount"] = transcriptActiveLineCount;
  object["transcriptMinimumWordDisplayMilliseconds"] = transcriptMinimumWordDisplayMilliseconds;
  object["transcriptCompletedLineAlignment"] = kAlignment.text(transcriptCompletedLineAlignment);
  object["speechIndicatorStyle"] = kIndicator.text(speechIndicatorStyle);
  object["voiceActivityThreshold"] = voiceActivityThreshold;
  object["waveformResponseMode"] = kWaveform.text(waveformResponseMode);
  object["waveformSensitivityPercent"] = waveformSensitivityPercent;
  object["listeningHeartbeatStrength"] = kHeartbeat.text(listeningHeartbeatStrength);
  object["transcriptionProvider"] = kProvider.text(transcriptionProvider);
  object["retiredSpeechLanguage"] = retiredSpeechLanguage;
  object["retiredSpeechNoVerbatim"] = retiredSpeechNoVerbatim;
  object["trailingCaptureMilliseconds"] = trailingCaptureMilliseconds;
  object["scenario"] = kScenario.text(scenario);
  object["fixture"] = kFixture.text(fixture);
  object["scriptedSpeed"] = scriptedSpeed;
  return object.dump();
}

namespace {

// Reads the 25 members in declaration order; throws the first failure.
DevelopmentStreamingBubbleLabConfiguration readConfiguration(const json& object) {
  // Checked first because an array or a number would otherwise be reported as "placement:
  // missing".
  if (!object.is_object()) throw ReadFailure{"not a JSON object"};
    // The defaults never show through in a result: each member below is either overwritten or its
    // reader throws. The order of the reads decides which failure is reported when several members
    // are bad.
    DevelopmentStreamingBubbleLabConfiguration record;
    record.placement = readEnum(object, "placement", kPlacement);
    record.activationControlDistance = readNumber(object, "activationControlDistance");
    record.actionForegroundColor = readEnum(object, "actionForegroundColor", kForeground);
    record.actionBarSize = readEnum(object, "actionBarSize", kBarSize);
    record.glassStyle = readEnum(object, "glassStyle", kGlass);
    record.glassStrengthPercent = readInteger(object, "glassStrengthPercent");
    record.transcriptFontSize = readInteger(object, "transcriptFontSize");
    record.transcriptLineWidth = readInteger(object, "transcriptLineWidth");
    record.transcriptPresentationStyle = readEnum(object, "transcriptPresentationStyle", kPresentation);
    record.transcriptLineHeightPercent = readInteger(object, "transcriptLineHeightPercent");
    // Any int is taken here, so a count of 9 is read without complaint and refused only when the
    // caller asks isValid.
    record.transcriptActiveLineCount = readInteger(object, "transcriptActiveLineCount");
    record.transcriptMinimumWordDisplayMilliseconds = readInteger(object, "transcriptMinimumWordDisplayMilliseconds");
    record.transcriptCompletedLineAlignment = readEnum(object, "transcriptCompletedLineAlignment", kAlignment);
    record.speechIndicatorStyle = readEnum(object, "speechIndicatorStyle", kIndicator);
    record.voiceActivityThreshold = readNumber(object, "voiceActivityThreshold");
    record.waveformResponseMode = readEnum(object, "waveformResponseMode", kWaveform);
    record.waveformSensitivityPercent = readInteger(object, "waveformSensitivityPercent");
    record.listeningHeartbeatStrength = readEnum(object, "listeningHeartbeatStrength", kHeartbeat);
    record.transcriptionProvider = readEnum(object, "transcriptionProvider", kProvider);
    record.retiredSpeechLanguage = readText(object, "retiredSpeechLanguage");
    // The one value rule applied while reading, beyond types and enumeration names. The language
    // is plain text in the record, so no table catches an unknown code. The message carries no key
    // in front, unlike those of the other members.
    if (!supportedRetiredSpeechCodes().contains(record.retiredSpeechLanguage)) {
      throw ReadFailure{"Unsupported retired speech language code"};
    }
    record.retiredSpeechNoVerbatim = readBool(object, "retiredSpeechNoVerbatim");
    record.trailingCaptureMilliseconds = readInteger(object, "trailingCaptureMilliseconds");
    record.scenario = readEnum(object, "scenario", kScenario);
    record.fixture = readEnum(object, "fixture", kFixture);
    record.scriptedSpeed = readNumber(object, "scriptedSpeed");
    return record;
}

// The same type rule as readInteger with the wider range. Only the unsigned form can overflow:
// 9223372036854775808 would turn negative in the conversion, while a negative integer was already
// stored as int64_t.
int64_t readInteger64(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_number_integer()) wrongType(key, "an integer");
  if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw ReadFailure{std::string(key) + ": out of range"};
  }
  return value.get<int64_t>();
}

// Treats an absent key and a null alike, as nothing. A present value of the wrong type is still a
// failure, thrown by the reader passed in. T cannot be deduced from the arguments and must be
// named by the caller.
template <typename T, typename Read>
std::optional<T> optionalMember(const json& object, const char* key, Read read) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return read(object, key);
}

// An empty array is accepted. The elements are not looked at, so each caller checks their type
// itself.
const json& arrayMember(const json& object, const char* key) {
  const json& value = member(object, key);
  if (!value.is_array()) wrongType(key, "an array");
  return value;
}

// Reads one entry of the provider trace. A failure names only the inner key, such as "sequence:
// missing", and not the position of the entry. Kind, phase, placement and result are free text
// here, not checked against any table.
DevelopmentBubbleLabDiagnostic readDiagnostic(const json& object) {
  if (!object.is_object()) throw ReadFailure{"providerTrace: not an array of objects"};
  DevelopmentBubbleLabDiagnostic d;
  d.sequence = readInteger64(object, "sequence");
  d.kind = readText(object, "kind");
  d.phase = optionalMember<std::string>(object, "phase", readText);
  d.count = optionalMember<int64_t>(object, "count", readInteger64);
  d.durationMilliseconds = optionalMember<int64_t>(object, "durationMilliseconds", readInteger64);
  d.placement = optionalMember<std::string>(object, "placement", readText);
  d.result = optionalMember<std::string>(object, "result", readText);
  return d;
}

// Optional members without a value are left out instead of being written as null; the reader takes
// their absence as nothing, so an entry comes back equal.
json writeDiagnostic(const DevelopmentBubbleLabDiagnostic& d) {
  nlohmann::ordered_json object{{"sequence", d.sequence}, {"kind", d.kind}};
  if (d.phase) object["phase"] = *d.phase;
  if (d.count) object["count"] = *d.count;
  if (d.durationMilliseconds) object["durationMilliseconds"] = *d.durationMilliseconds;
  if (d.placement) object["placement"] = *d.placement;
  if (d.result) object["result"] = *d.result;
  // Going through text turns the ordered object into a plain json one, which sorts its keys. An
  // entry therefore starts with "count" or, without one, "durationMilliseconds" or "kind",
  // whatever the order above.
  return json::parse(object.dump());
}

}  // namespace

namespace {

// Parses `text` and reads it with `read`; nothing, with the first failure,
// when either fails.
template <typename Read>
auto decodeWith(const std::string& text, std::string* failure, Read read)
    -> std::optional<decltype(read(std::declval<const json&>()))> {
  // Declared outside the first try block because the readers hold references into it while the
  // second one runs.
  json object;
  try {
    object = json::parse(text);
  } catch (const json::exception&) {
    if (failure) *failure = "malformed JSON";
    return std::nullopt;
  }
  try {
    return read(object);
  } catch (const ReadFailure& failed) {
    if (failure) *failure = failed.reason;
    return std::nullopt;
  }
}

}  // namespace

// On success the failure string is not touched and may still hold an older text, so the returned
// optional is what tells the outcome.
std::optional<DevelopmentStreamingBubbleLabConfiguration> DevelopmentStreamingBubbleLabConfiguration::decode(
    const std::string& text, std::string* failure) {
  return decodeWith(text, failure, readConfiguration);
}

std::string DevelopmentStreamingBubbleLabState::json() const {
  nlohmann::ordered_json object;
  // Parsed back as an ordered object so that it nests as an object rather than as a quoted string,
  // with its members still in declaration order.
  object["configuration"] = nlohmann::ordered_json::parse(configuration.json());
  object["appleSpeechAnalyzerAvailable"] = appleSpeechAnalyzerAvailable;
  object["appleSpeechAnalyzerAvailabilityLabel"] = appleSpeechAnalyzerAvailabilityLabel;
  object["retiredSpeechAvailable"] = retiredSpeechAvailable;
  object["retiredSpeechAvailabilityLabel"] = retiredSpeechAvailabilityLabel;
  object["phase"] = phase;
  object["transcriptWordCount"] = transcriptWordCount;
  object["visibleLineCount"] = visibleLineCount;
  object["placement"] = placement;
  object["room"] = {{"top", room.top}, {"right", room.right}, {"bottom", room.bottom}, {"left", room.left}};
  object["nativePanelVisible"] = nativePanelVisible;
  object["nativeRenderRevision"] = nativeRenderRevision;
  object["activeTranscriptProviders"] = activeTranscriptProviders;
  object["correctionRoute"] = correctionRoute;
  object["latestFastTurnEvent"] = latestFastTurnEvent;
  if (latestFastContinuationScore) object["latestFastContinuationScore"] = *latestFastContinuationScore;
  object["latestGPTCorrectionStatus"] = latestGPTCorrectionStatus;
  // Assigned before the loop so that an empty trace is written as [], since the reader requires
  // the key. The ordered object keeps its members in a vector, so adding another key while this
  // reference is in use could leave it dangling; new keys belong above.
  auto& trace = object["providerTrace"] = nlohmann::ordered_json::array();
  for (const auto& d : providerTrace) trace.push_back(nlohmann::ordered_json::parse(writeDiagnostic(d).dump()));
  return object.dump();
}

std::optional<DevelopmentStreamingBubbleLabState> DevelopmentStreamingBubbleLabState::decode(const std::string& text,
                                                                                            std::string* failure) {
  return decodeWith(text, failure, [](const nlohmann::json& object) {
    if (!object.is_object()) throw ReadFailure{"not a JSON object"};
    DevelopmentStreamingBubbleLabState state;
    try {
      state.configuration = readConfiguration(member(object, "configuration"));
    } catch (const ReadFailure& nested) {
      throw ReadFailure{"configuration: " + nested.reason};
    }
    state.appleSpeechAnalyzerAvailable = readBool(object, "appleSpeechAnalyzerAvailable");
    state.appleSpeechAnalyzerAvailabilityLabel = readText(object, "appleSpeechAnalyzerAvailabilityLabel");
    state.retiredSpeechAvailable = readBool(object, "retiredSpeechAvailable");
    state.retiredSpeechAvailabilityLabel = readText(object, "retiredSpeechAvailabilityLabel");
    state.phase = readText(object, "phase");
    state.transcriptWordCount = readInteger64(object, "transcriptWordCount");
    state.visibleLineCount = readInteger64(object, "visibleLineCount");
    state.placement = readText(object, "placement");
    const nlohmann::json& roomObject = member(object, "room");
    // Without this check a room sent as text or as an array would be reported as "top: missing".
    if (!roomObject.is_object()) wrongType("room", "an object");
    // Filled by position, so the order must follow the fields of the struct: top, right, bottom,
    // left. Braces evaluate from left to right, which makes top the first side to be reported.
    state.room = {readInteger64(roomObject, "top"), readInteger64(roomObject, "right"),
                  readInteger64(roomObject, "bottom"), readInteger64(roomObject, "left")};
    state.nativePanelVisible = readBool(object, "nativePanelVisible");
    state.nativeRenderRevision = readInteger64(object, "nativeRenderRevision");
    // Order and duplicates are kept, and the names are not checked against the provider table.
    for (const auto& provider : arrayMember(object, "activeTranscriptProviders")) {
      if (!provider.is_string()) throw ReadFailure{"activeTranscriptProviders: not an array of strings"};
      state.activeTranscriptProviders.push_back(provider.get<std::string>());
    }
    state.correctionRoute = readText(object, "correctionRoute");
    state.latestFastTurnEvent = readText(object, "latestFastTurnEvent");
    // The only top-level member that may be absent or null. A whole number such as 1 is accepted
    // and read as 1.0.
    state.latestFastContinuationScore = optionalMember<double>(object, "latestFastContinuationScore", readNumber);
    state.latestGPTCorrectionStatus = readText(object, "latestGPTCorrectionStatus");
    for (const auto& entry : arrayMember(object, "providerTrace")) state.providerTrace.push_back(readDiagnostic(entry));
    return state;
  });
}

}  // namespace rz
