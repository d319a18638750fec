#pragma once
// Calendar arithmetic for timestamps the program reads and writes as text, where the C library's
// timegm is not portable and mktime would bend the result to the local time zone; and the one
// place that picks the C library's thread-safe local and UTC conversions for this system.

#include <cstdint>
#include <ctime>

namespace od::base {

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar (negative before 1970).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The calendar fields of a moment in the local time zone and in UTC, as the C library fills them
// (the thread-safe forms); false when it cannot convert the moment.
bool local_calendar(std::time_t t, std::tm& out);
bool utc_calendar(std::time_t t, std::tm& out);

}  // namespace od::base
