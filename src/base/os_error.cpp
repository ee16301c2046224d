/*
 * Turns errno values and error codes into one text form and picks out those that mean storage has
 * run out.
 */
#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace tessaran {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string os_error_text(const std::error_code& code) {
  // Values in these two categories are errno numbers, so ENOENT reads the same from either;
  // another category numbers its errors its own way.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return os_error_text(code.value());
  }
  return code.message();
}

bool is_storage_full(const std::error_code& code) {
  if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
  return code.value() == ENOSPC || code.value() == EDQUOT;
}

}  // namespace tessaran
