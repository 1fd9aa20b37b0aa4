#pragma once
// The closed vocabulary of "send-v1" diagnostic metadata: which keys exist,
// which values each admits, the bucketed application and web-site labels, the
// classification of how a field's text changed around a send, and the parsing
// of key=value log messages. Nothing here carries the user's text: values are
// closed words, bounded counts, lower-case UUIDs and labels from fixed tables.
//
// Thread safety: every function may be called from any thread; the tables are
// built once, on first use, and never change afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace rz {

namespace SendDiagnosticPolicy {

// Keys with a closed set of words (the "send" rows of the event history's
// field-value table, "senderStage" included).
const std::map<std::string, std::set<std::string>>& enums();
// Keys admitting "true" and "false".
const std::set<std::string>& booleans();
// Keys admitting canonical decimal whole numbers from 0 to the bound.
const std::map<std::string, int64_t>& counts();
const std::set<std::string>& mutations();
const std::set<std::string>& verdicts();
// Bundle identifier -> application label.
const std::map<std::string, std::string>& apps();
// Lower-case host -> site label.
const std::map<std::string, std::string>& sites();
// Every send-v1 key: the enumerated keys, the booleans, the counts,
// "sendTraceID", "sendElapsedBucket" and "sendElapsedMs".
const std::set<std::string>& keys();

// The value in its admitted form, or nothing when the key is not a send-v1 key
// or the value is outside what the key admits. The admitted form is the value
// itself, except for "sendTraceID", which comes back as a lower-case UUID.
std::optional<std::string> validated(std::string_view key, std::string_view value);

// The key=value words of a message (split at white space); the key is the
// text before the first "=". A later word with the same key wins.
std::map<std::string, std::string> assignments(std::string_view message);

// Application label of a bundle identifier, "unknown" when not in the table.
std::string app(const std::optional<std::string>& bundleIdentifier);
// Site label of an http(s) URL's host, "unknown" when the URL is absent,
// oversize, unparsable, carries credentials or names no listed host.
std::string site(const std::optional<std::string>& url);
// How a field's text changed across a send: "unavailable", "unchanged",
// "cleared", "newline_only", "whitespace_only" or "other_edit".
std::string mutation(const std::optional<std::string>& before,
                     const std::optional<std::string>& after);

}  // namespace SendDiagnosticPolicy

}  // namespace rz
