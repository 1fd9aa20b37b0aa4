/*
 * Reads and writes internet date-times and converts between wall time and seconds counted from the
 * reference date. `parse` takes fields from fixed positions, checks their ranges, then walks on
 * through an optional fraction and a required zone, and gives UTC. The two formatters share
 * `formatUTC` and write 'Z' times, which `parse` can read back for years 0 to 9999.
 */
#include "services/InternetDateTime.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace rz::InternetDateTime {

namespace {

using namespace std::chrono;

// Reads exactly `count` decimal digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Tested first, so a short text gives none instead of a read past its end.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t at, char c) { return at < text.size() && text[at] == c; }

}  // namespace

std::optional<platform::WallTime> parse(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters; a zone follows at the least.
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (!expect(text, 4, '-') || !expect(text, 7, '-') || !expect(text, 10, 'T') || !expect(text, 13, ':') ||
      !expect(text, 16, ':')) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // `ok()` knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 is not. Hour 24
  // and second 60 are refused, so a leap second does not parse.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;

  std::size_t at = 19;
  nanoseconds fraction{0};
  if (expect(text, at, '.')) {
    ++at;
    const std::size_t start = at;
    int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // A tenth digit is refused, not rounded, as nanoseconds hold nine.
      if (at - start == 9) return std::nullopt;
      value = value * 10 + (text[at] - '0');
      ++at;
    }
    if (at == start) return std::nullopt;
    // Pads to nine digits: ".25" reads as 25, and seven multiplications make it 250000000 ns.
    for (std::size_t n = at - start; n < 9; ++n) value *= 10;
    fraction = nanoseconds(value);
  }

  minutes offset{0};
  if (expect(text, at, 'Z')) {
    ++at;
  } else if (expect(text, at, '+') || expect(text, at, '-')) {
    const bool east = text[at] == '+';
    const auto zoneHours = digits(text, at + 1, 2);
    const auto zoneMinutes = digits(text, at + 4, 2);
    if (!zoneHours || !zoneMinutes || !expect(text, at + 3, ':') || *zoneHours > 23 || *zoneMinutes > 59) {
      return std::nullopt;
    }
    offset = hours(*zoneHours) + minutes(*zoneMinutes);
    if (!east) offset = -offset;
    // A zone such as "+05:30" takes six characters: sign, two digits, colon, two digits.
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text left over after the zone, even a space, refuses the whole.
  if (at != text.size()) return std::nullopt;

  const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + fraction;
  // Local time is ahead of UTC in the east, so 12:00+05:30 becomes 06:30 UTC.
  return time_point_cast<platform::WallTime::duration>(local - offset);
}

namespace {

std::string formatUTC(platform::WallTime time, bool withMilliseconds) {
  const auto since = time.time_since_epoch();
  // `floor` and not a cast, which would cut toward zero: 1 ms before 1970 has to be day -1 with
  // 23:59:59.999 left, not day 0 with a negative time.
  const auto wholeDays = floor<days>(since);
  const year_month_day date{sys_days(wholeDays)};
  // Rounds down, so 59.9996 s prints as 59.999 and never as 60.
  const auto inDay = floor<milliseconds>(since - wholeDays);
  const hh_mm_ss clock{inDay};
  char buffer[40];
  if (withMilliseconds) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()), static_cast<long>(clock.subseconds().count()));
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()),
                  static_cast<long>(clock.seconds().count()));
  }
  return buffer;
}

}  // namespace

std::string formatWholeSeconds(platform::WallTime time) { return formatUTC(time, false); }

std::string formatMilliseconds(platform::WallTime time) { return formatUTC(time, true); }

// For present-day times a double resolves about a quarter of a microsecond, so finer digits are
// lost.
double referenceDateSeconds(platform::WallTime time) {
  return duration<double>(time.time_since_epoch()).count() - static_cast<double>(platform::kReferenceDateOffsetSeconds);
}

// Adds back what `referenceDateSeconds` subtracts.
platform::WallTime fromReferenceDateSeconds(double seconds) {
  const double sinceEpoch = seconds + static_cast<double>(platform::kReferenceDateOffsetSeconds);
  return platform::WallTime(duration_cast<platform::WallTime::duration>(duration<double>(sinceEpoch)));
}

}  // namespace rz::InternetDateTime
