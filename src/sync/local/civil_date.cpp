#include "sync/local/civil_date.h"

namespace tessaran::sync {
namespace {

constexpr std::int64_t kDaysPerEra = 146'097;
constexpr std::int64_t kShiftToMarchFirst = 719'468;  // 1970-01-01 counted from 0000-03-01

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

}  // namespace

CivilDate civil_date_from_days(std::int64_t days) {
  // days + 719468 could overflow near the ends of the range, so the count is
  // split into eras and a small remainder first, and the shift is added to that.
  std::int64_t era = days / kDaysPerEra;                       // toward zero
  std::int64_t doe = days % kDaysPerEra + kShiftToMarchFirst;  // positive, a few eras at most
  era += floor_div(doe, kDaysPerEra);
  doe -= floor_div(doe, kDaysPerEra) * kDaysPerEra;  // 0 .. 146096
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return CivilDate{year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day)};
}

}  // namespace tessaran::sync
