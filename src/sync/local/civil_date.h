#pragma once

// Calendar dates of day counts since 1970-01-01, proleptic Gregorian.

#include <cstdint>

namespace tessaran::sync {

struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;  // 1 to 12
  std::uint32_t day = 1;    // 1 to 31

  bool operator==(const CivilDate&) const = default;
};

// Every day count has a date: the arithmetic never overflows, down to INT64_MIN
// and up to INT64_MAX.
CivilDate civil_date_from_days(std::int64_t days);

}  // namespace tessaran::sync
