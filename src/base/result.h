#pragma once

#include <string>

#include <tl/expected.hpp>

namespace tessaran {

// A value or the error text a caller can log or hand to a page.
template <class T>
using Result = tl::expected<T, std::string>;

// An error value for any Result-like type: `return fail("Could not open: {}", e)`.
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace tessaran
