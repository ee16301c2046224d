#include "video/export_engine.h"

namespace tessaran::video {

void FifoMutex::lock() {
  std::unique_lock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(guard, [&] { return serving_ == ticket; });
}

void FifoMutex::unlock() {
  {
    std::lock_guard guard(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

bool FifoMutex::try_lock() {
  std::lock_guard guard(mutex_);
  if (serving_ != next_ticket_) return false;
  ++next_ticket_;
  return true;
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
