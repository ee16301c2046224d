#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

#include "base/expected.h"

namespace tessaran {

// A value or the error text a caller can log or hand to a page.
template <class T>
using Result = Expected<T, std::string>;

// An error value for any Result-like type: `return fail("Could not open: {}", e)`.
inline tl::unexpected<std::string> fail(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace tessaran
