#pragma once

// OS errors as texts, turned into values once, where the call was made.
//
//   if (::rename(from, to) != 0) return fail(os_error_text(errno));

#include <string>
#include <system_error>

namespace tessaran {

// The system's text for an errno value in the form the shell shows and logs:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& code);

// True for "no space left" and "quota exceeded" (ENOSPC, EDQUOT).
bool is_storage_full(const std::error_code& code);

}  // namespace tessaran
