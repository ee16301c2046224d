/*
 * Passes real failing calls and scripted ones through the sys helpers, and compares the errors
 * they return with portable std::errc conditions.
 */
#include "base/system_call.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace tessaran {
namespace {

TEST(SystemCall, AFailedCallHandsBackItsErrnoAsAGenericCode) {
  const auto opened = sys::checked(::open("/nonexistent/tessaran-system-call", O_RDONLY | O_CLOEXEC));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(opened.error().message(), std::strerror(ENOENT));

  const auto listed = sys::checked(::opendir("/nonexistent/tessaran-system-call"));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), std::errc::no_such_file_or_directory);

  int pipe_fds[2];
  ASSERT_TRUE(sys::checked(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK)));
  char byte = 0;
  // The pipe is empty while its write end is still open, so the non-blocking read fails with
  // EAGAIN. With that end closed it would return 0 for end of file.
  const auto read = sys::checked(::read(pipe_fds[0], &byte, 1));
  ASSERT_FALSE(read);
  EXPECT_TRUE(sys::would_block(read.error()));
  EXPECT_EQ(*sys::checked(::write(pipe_fds[1], "x", 1)), 1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(SystemCall, RetryingRepeatsOnlyInterruptedCalls) {
  int calls = 0;
  const auto done = sys::retrying([&] {
    // Calls 1 and 2 fail with EINTR and call 3 returns 7, so the count ends at 3.
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(*done, 7);

  calls = 0;
  const auto failed = sys::retrying([&] {
    ++calls;
    errno = ENOSPC;
    return -1;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(failed.error(), std::errc::no_space_on_device);
}

TEST(SystemCall, KeepErrnoPutsBackWhatAHandlerFound) {
  errno = EAGAIN;
  {
    // The inner scope destroys keep before the check, so EAGAIN has already replaced EBADF.
    const sys::KeepErrno keep;
    errno = EBADF;
  }
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace tessaran
