#pragma once

// Result<T>: a value or the error text a caller logs or hands to a page, the program's
// common failure type (base/expected.h has the rules every result type follows).
//
//   Result<Config> load(const fs::path& path) {
//     if (!exists(path)) return fail(fmt::format("Could not open {}", path.string()));
//     ...
//   }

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
