#pragma once

// A case that drives the real GTK program under Xvfb says why it does not run under
// ThreadSanitizer: the program it starts is the sanitizer's build, whose reports go with its
// standard error to /dev/null, and GTK and WebKitGTK in it are not instrumented (their races
// are suppressed by name). Such a run checks nothing the dev preset's run does not, at several
// times its time, on key presses and screenshots that the slowdown stretches. The headless
// cases of the same program run under ThreadSanitizer.
//
//   TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN();

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN()                                              \
  GTEST_SKIP() << "the real GTK program under ThreadSanitizer: its reports go to /dev/null " \
                  "and its toolkit is not instrumented"
#else
#define TESSARAN_SKIP_REAL_PROGRAM_UNDER_TSAN() static_cast<void>(0)
#endif
