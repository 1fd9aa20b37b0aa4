#pragma once
// A spoken correction that later rewrites of a draft must keep. The system
// never computes with its fields: protections arrive from the dictation
// service or a reviewer, travel beside the one draft text they belong to, and
// go back to the service with draft edits.
//
// JSON form: {"id": text, "startWord": integer, "words": [text],
// "rejectedWords": [text]}. Decoding needs all four keys (missing or null
// fails; other keys are ignored); encoding always writes all four.
//
// A plain value; any thread.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rz {

struct ProtectedCorrection {
  std::string id;
  int64_t startWord = 0;  // index of the first word of the corrected span
  std::vector<std::string> words;
  std::vector<std::string> rejectedWords;

  // Field by field; texts compare by Unicode canonical equivalence.
  friend bool operator==(const ProtectedCorrection& a, const ProtectedCorrection& b);
};

// Thrown by from_json. The message names the key and the rule it broke
// ("startWord is missing", or "is not an object" for the record itself),
// never the value, so it can go into a log line.
class ProtectedCorrectionDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void to_json(nlohmann::json& json, const ProtectedCorrection& correction);
void from_json(const nlohmann::json& json, ProtectedCorrection& correction);

}  // namespace rz
