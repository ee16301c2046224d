/*
 * Implements a first-come, first-served lock and turns export phases, delivery kinds and codecs
 * into fixed text. The lock hands out tickets: `next` is the number for the next caller, `serving`
 * the one whose turn it is, and the two are equal when the lock is free. The return after each
 * switch answers for a value outside the enum.
 */
#include "video/export_engine.h"

namespace tessaran::video {

// A lock: its wait has no limit, as a mutex's has none.
void FifoMutex::lock() {
  const std::uint64_t ticket = tickets_.change([](Tickets& t) { return t.next++; });
  tickets_.wait_then([ticket](const Tickets& t) { return t.serving == ticket; }, [](Tickets&) { return true; });
}

void FifoMutex::unlock() {
  tickets_.change([](Tickets& t) { ++t.serving; });
}

bool FifoMutex::try_lock() {
  return tickets_.change([](Tickets& t) {
    // With next and serving both 3, the caller takes ticket 3 and next becomes 4; another try is
    // then refused until unlock raises serving to 4.
    if (t.serving != t.next) return false;
    ++t.next;
    return true;
  });
}

std::string_view export_phase_name(ExportPhase phase) {
  switch (phase) {
    case ExportPhase::queued:
      return "queued";
    case ExportPhase::installing:
      return "installing";
    case ExportPhase::downloading:
      return "downloading";
    case ExportPhase::preparing:
      return "preparing";
    case ExportPhase::converting:
      return "converting";
    case ExportPhase::uploading:
      return "uploading";
    case ExportPhase::done:
      return "done";
    case ExportPhase::failed:
      return "failed";
    case ExportPhase::canceled:
      return "canceled";
  }
  return "failed";
}

std::string_view delivery_name(Delivery delivery) { return delivery == Delivery::upload ? "upload" : "download"; }

std::string_view codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::h264:
      return "h264";
    case VideoCodec::hevc:
      return "hevc";
    case VideoCodec::prores:
      return "prores";
    case VideoCodec::vp9:
      return "vp9";
    case VideoCodec::gif:
      return "gif";
    case VideoCodec::copy:
      return "copy";
  }
  return "copy";
}

}  // namespace tessaran::video
