#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace tessaran {

// A value or the error text a caller can log or hand to a page. Dropping one is a
// compile warning: a failure must be handled, passed on or visibly ignored with (void).
template <class T>
class [[nodiscard]] Result : public tl::expected<T, std::string> {
 public:
  using Base = tl::expected<T, std::string>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// An error value for any Result-like type: `return fail("Could not open: {}", e)`.
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace tessaran
