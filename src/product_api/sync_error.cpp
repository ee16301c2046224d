/*
 * Turns sync errors into display text, and reads the HTTP status back out of an API error's raw
 * text, which must therefore keep the form "HTTP 422: ...".
 */
#include "product_api/sync_error.h"

#include <array>
#include <charconv>
#include <string_view>

#include <fmt/format.h>

namespace tessaran::product_api {

std::string format_decimal_bytes(std::uint64_t bytes) {
  static constexpr std::array<std::string_view, 7> kUnits = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  std::size_t unit = 0;
  std::uint64_t scale = 1;
  // Dividing `bytes` avoids overflow in the comparison, and the unit bound stops `scale` at 10^18,
  // which still fits 64 bits.
  while (unit + 1 < kUnits.size() && bytes / scale >= 1000) {
    scale *= 1000;
    ++unit;
  }
  // Exact multiples stay in integers: 2000 gives "2 KB", and 0 gives "0 B".
  if (bytes % scale == 0) return fmt::format("{} {}", bytes / scale, kUnits[unit]);
  const double value = static_cast<double>(bytes) / static_cast<double>(scale);
  // The two decimals guarantee a point, which stops the zero stripping before the whole part:
  // 10001 becomes "10.00", then "10." and at last "10 KB", while 1500 ends as "1.5 KB".
  std::string number = fmt::format("{:.2f}", value);
  while (number.back() == '0') number.pop_back();
  if (number.back() == '.') number.pop_back();
  return fmt::format("{} {}", number, kUnits[unit]);
}

std::string sync_error_message(const SyncError& error) {
  switch (error.kind()) {
    case SyncError::Kind::SessionExpired:
      return "the Tessaran session has expired";
    case SyncError::Kind::RateLimited:
      return "rate limited by the Tessaran API";
    case SyncError::Kind::LowDiskSpace:
      return fmt::format(
          "Not enough free disk space. Sync stops downloading with less than {} left, and starts again on its own "
          "once you free space.",
          format_decimal_bytes(kFreeSpaceFloorBytes));
    case SyncError::Kind::Io:
      return fmt::format("I/O error: {}", error.text());
    case SyncError::Kind::Api:
      return fmt::format("API error: {}", error.text());
    case SyncError::Kind::AccountMismatch:
      return "signed in as a different Tessaran account than the one that added this folder — remove and re-add it";
  }
  return {};
}

// Works on error.text(), not on sync_error_message, whose "API error: " prefix would fail the
// check. send_snapshot_request relies on the result to tell a refused tree (422) from a failed
// call.
std::optional<std::uint16_t> http_status_from_error(const SyncError& error) {
  if (error.kind() != SyncError::Kind::Api) return std::nullopt;
  std::string_view text = error.text();
  if (!text.starts_with("HTTP ")) return std::nullopt;
  text.remove_prefix(5);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = text.substr(0, colon);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!number.empty() && is_space(number.front())) number.remove_prefix(1);
  while (!number.empty() && is_space(number.back())) number.remove_suffix(1);
  if (number.empty()) return std::nullopt;
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), status);
  // The whole trimmed part before the colon must be the number: "HTTP 422 x: y" gives none, and so
  // does 70000, which overflows 16 bits.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return status;
}

}  // namespace tessaran::product_api
