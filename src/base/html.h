#pragma once

// Text for an HTML page: the five characters that could end an element or an attribute
// value come out as entities.

#include <string>
#include <string_view>

namespace tessaran {

std::string escape_html(std::string_view text);

}  // namespace tessaran
