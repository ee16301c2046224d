#pragma once

// System calls whose failure must be read, with errno turned into a value at the call:
// the only place above the C library where errno is read. A call that answers -1 (or
// a null pointer) and sets errno goes through `checked`, one that a signal may
// interrupt through `retrying`:
//
//   auto made = sys::checked(::mkdir(folder.c_str(), 0700));
//   if (!made && made.error() != std::errc::file_exists) return fail(os_error_text(made.error()));
//
//   auto got = sys::retrying([&] { return ::read(fd, buffer, size); });
//   if (!got && got.error() != std::errc::resource_unavailable_try_again) return fail(got.error().message());
//
// The error is the errno of the generic category, so it compares with std::errc and its
// message() is the system's text ("No space left on device").

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <type_traits>

#include "base/fs/file_system.h"

namespace tessaran::sys {

template <class T>
using Outcome = fs::Outcome<T>;

// The answer of a call that signals failure with a negative value and errno.
template <class T>
Outcome<T> checked(T answer) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>, "a call answering -1 on failure");
  if (answer < 0) return fs::failure(errno);
  return answer;
}

// The answer of a call that signals failure with a null pointer and errno (opendir, fdopendir).
template <class T>
Outcome<T*> checked(T* answer) {
  if (answer == nullptr) return fs::failure(errno);
  return answer;
}

// The answer of mmap, which signals failure with MAP_FAILED and errno.
inline Outcome<void*> checked_mapping(void* answer) {
  if (answer == MAP_FAILED) return fs::failure(errno);
  return answer;
}

// Calls `call` (returning a negative value and errno on failure) again while a signal
// interrupts it.
template <class Call>
auto retrying(Call&& call) -> Outcome<std::invoke_result_t<Call&>> {
  while (true) {
    auto answer = checked(call());
    if (answer || answer.error() != std::errc::interrupted) return answer;
  }
}

// True for the "try again later" answers of a non-blocking descriptor.
inline bool would_block(const std::error_code& code) {
  return code == std::errc::resource_unavailable_try_again || code == std::errc::operation_would_block;
}

// Writes all of `size` bytes, again after a signal; false on any other failure. Safe in
// a signal handler: it calls write(2) and reads errno, nothing else.
inline bool write_fully(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Keeps errno as it was across a signal handler's own calls.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }
  KeepErrno(const KeepErrno&) = delete;
  KeepErrno& operator=(const KeepErrno&) = delete;

 private:
  int saved_;
};

}  // namespace tessaran::sys
