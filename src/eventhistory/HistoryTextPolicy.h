#pragma once
// Makes free text safe to keep in the event history. Credentials, secrets
// and raw audio are replaced by "[REDACTED]" (the only text ever
// substituted) in plain text, in whole JSON documents and in JSON embedded in
// log lines; a selection is recorded only when it touches no secret; long
// text is cut into bounded chunks.
//
// JSON is redacted as JSON: a sensitive member keeps its key and gets the
// marker as its value, and the document is written back compactly with
// sorted keys, so the result is still valid JSON. The free-text expressions
// never run over JSON that the JSON step has judged (they would cut a
// document in half); the JSON step therefore redacts every member whose key
// the key-and-value expression would have caught, and every string in a
// document gets the full text treatment.
//
// Positions, lengths and ranges are UTF-16 code units unless bytes are
// named. Input that is not well-formed UTF-8 is read with U+FFFD for each
// bad sequence, so its result never equals the input.
//
// Hostile text: the key-and-value and quoted-key scans are linear; every
// other expression runs under a step limit, and a text on which the engine
// gives up comes back as "[REDACTED]" whole, never half-checked.
//
// Pure functions; any thread. The compiled expressions are built once, on
// first use, with thread-safe static initialisation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz {

struct HistoryTextPolicy {
  static constexpr std::string_view kMarker = "[REDACTED]";
  // Deeper JSON (or JSON held in strings of JSON) is redacted whole.
  static constexpr int kMaxDepth = 11;
  // Embedded-JSON scan bounds: more than these makes the text "[REDACTED]".
  static constexpr std::size_t kMaxOpenBrackets = 64;
  static constexpr std::size_t kMaxClosedSpans = 512;
  // A selection is judged only in a document up to this many UTF-8 bytes.
  static constexpr std::size_t kMaxDocumentBytes = 262'144;
  static constexpr std::size_t kMaxChunkBytes = 2'048;

  // The text with every credential, secret and raw-audio value replaced.
  // `depth` is 0 for a first call.
  static std::string sanitize(std::string_view text, int depth = 0);
  // Whether `sanitize(text, 0)` gives the text back unchanged. Text that
  // cannot hold anything the steps replace (ASCII without brackets,
  // backslashes or any word an expression needs) is answered without
  // running them.
  static bool leavesUnchanged(std::string_view text);

  // What to record for the user's selection (`location`, `length`) in the
  // whole text of a document: the sanitised selection, or "[REDACTED]" when
  // the range is invalid, the document too large, the selection overlaps a
  // credential, or the document needed JSON-level redaction.
  static std::string selectedText(std::string_view text, int64_t location, int64_t length);

  // The text cut into chunks of at most kMaxChunkBytes UTF-8 bytes, never
  // inside a scalar; the empty text gives one empty chunk.
  static std::vector<std::string> chunks(std::string_view text);

  // The steps of `sanitize`, for callers that test them one by one.
  static std::string sanitizeEmbeddedJSON(std::string_view text, int depth);
  static std::string redactIncompleteEncodedKeys(std::string_view text);
  // The credential expressions, applied in order by `sanitize`.
  static std::size_t expressionCount();
  static std::string replaceCredentials(std::size_t expression, std::string_view text);

  // Lower case, then only ASCII letters and digits: "Access-Token" and
  // "access_token" both give "accesstoken".
  static std::string normalizedKey(std::string_view key);
};

}  // namespace rz
