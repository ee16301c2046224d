#pragma once

// Local media's managed states.

#include <deque>
#include <map>
#include <string>

#include "base/guarded.h"

namespace tessaran::local_media {

// Local pictures and videos opened in the shell, and those waiting to be opened.
struct LocalImageOpenState {
  Guarded<std::map<std::string, std::string>> opened;
  Guarded<std::deque<std::string>> pending;
};

// Design files waiting to be opened.
struct LocalDesignOpenState {
  Guarded<std::deque<std::string>> pending;
};

}  // namespace tessaran::local_media
