#pragma once

// SyncError: the one error of product API calls, the transfers and the sync engine.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "base/expected.h"

namespace tessaran::product_api {

// Below this much free space the engine stops downloading.
inline constexpr std::uint64_t kFreeSpaceFloorBytes = 1'000'000'000;

class SyncError {
 public:
  // In this order; callers switch on it.
  enum class Kind { SessionExpired, RateLimited, LowDiskSpace, Io, Api, AccountMismatch };

  static SyncError session_expired() { return SyncError(Kind::SessionExpired, {}); }
  static SyncError rate_limited() { return SyncError(Kind::RateLimited, {}); }
  static SyncError low_disk_space() { return SyncError(Kind::LowDiskSpace, {}); }
  static SyncError io(std::string text) { return SyncError(Kind::Io, std::move(text)); }
  static SyncError api(std::string text) { return SyncError(Kind::Api, std::move(text)); }
  static SyncError account_mismatch() { return SyncError(Kind::AccountMismatch, {}); }

  Kind kind() const { return kind_; }
  // The payload of Io and Api; empty for the others.
  const std::string& text() const { return text_; }

  bool operator==(const SyncError&) const = default;

 private:
  SyncError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using SyncResult = Expected<T, SyncError>;

inline tl::unexpected<SyncError> sync_fail(SyncError error) { return tl::unexpected(std::move(error)); }

// The display text, used verbatim in logs, warnings and error rows.
std::string sync_error_message(const SyncError& error);

// "1 GB", "1.5 MB", "999 B": 1000-based units, whole numbers without decimals.
std::string format_decimal_bytes(std::uint64_t bytes);

// The status of an Api error whose text reads "HTTP <status>: ...", else none.
std::optional<std::uint16_t> http_status_from_error(const SyncError& error);

}  // namespace tessaran::product_api
