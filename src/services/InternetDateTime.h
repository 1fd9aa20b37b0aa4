#pragma once
// Internet date-times (RFC 3339: "2031-05-01T10:00:00.250Z",
// "2031-05-01T12:00:00+02:00") as the account service sends them and as the
// update supervisor's receipt writes them.
//
// Parsing is strict: four-digit year, two-digit month, day, hour, minute
// and second, an upper-case "T", a real calendar date, and a zone ("Z" or
// "+HH:MM"/"-HH:MM"). A fraction of a second is optional (up to nine digits
// are kept; more are refused rather than rounded).
//
// Thread safety: pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace rz::InternetDateTime {

// The instant `text` names; none for anything that is not an internet
// date-time.
std::optional<platform::WallTime> parse(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC, the fraction dropped.
std::string formatWholeSeconds(platform::WallTime time);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string formatMilliseconds(platform::WallTime time);

// Seconds, with fraction, since 2001-01-01T00:00:00Z, and back.
double referenceDateSeconds(platform::WallTime time);
platform::WallTime fromReferenceDateSeconds(double seconds);

}  // namespace rz::InternetDateTime
