/*
 * Turns a failed wait's reason into static text, safe to keep.
 */
#include "base/reply.h"

namespace tessaran::reply {

std::string_view describe(NoReply why) {
  switch (why) {
    case NoReply::TimedOut:
      return "timed out";
    case NoReply::SenderGone:
      break;
  }
  // Also reached by values outside the enum.
  return "no answer will come";
}

}  // namespace tessaran::reply
