#pragma once

// Every result type of the project (HttpResult, fs::Outcome, SyncResult, JoinResult, ...) is an
// Expected: tl::expected that the compiler refuses to see dropped. A failure is handled, passed
// on, or ignored visibly with (void). Passing it on takes one line:
//
//   auto listed = files.list_folder(path);
//   if (!listed) return propagate(listed);

#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace tessaran {

template <class T, class E>
class [[nodiscard]] Expected : public tl::expected<T, E> {
 public:
  using Base = tl::expected<T, E>;
  using Base::Base;
  using Base::operator=;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}
};

// tl's comparison with a plain value would also take a second Expected as that value, so
// two Expecteds compare by these, an exact match.
template <class T1, class E1, class T2, class E2>
constexpr bool operator==(const Expected<T1, E1>& left, const Expected<T2, E2>& right) {
  if (left.has_value() != right.has_value()) return false;
  if (!left.has_value()) return left.error() == right.error();
  if constexpr (std::is_void_v<T1>) {
    static_assert(std::is_void_v<T2>, "an Expected<void> compares with an Expected<void> only");
    return true;
  } else {
    return *left == *right;
  }
}

template <class T1, class E1, class T2, class E2>
constexpr bool operator!=(const Expected<T1, E1>& left, const Expected<T2, E2>& right) {
  return !(left == right);
}

// The error of a failed result, for the caller's own result to return as it is (any result
// whose error type can be made from this one).
template <class T, class E>
constexpr tl::unexpected<E> propagate(const tl::expected<T, E>& failed) {
  return tl::unexpected<E>(failed.error());
}
template <class T, class E>
constexpr tl::unexpected<E> propagate(tl::expected<T, E>&& failed) {
  return tl::unexpected<E>(std::move(failed).error());
}

}  // namespace tessaran
