/*
 * Runs one export from its source address to a delivered file: get the tool component, fetch the
 * source, probe it, work out the trim, plan the tool's arguments, convert, then hand the output to
 * a download folder or an upload. The steps run in order on the calling thread and pass their
 * files through the job's work folder. Progress and phases go to the engine's job list, while the
 * outcome travels back as a result. A cancel is a flag in the job's slot, so long steps poll it
 * and the code tests it again between steps, before reporting any other error.
 */
#include "video/export_job.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <new>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/http/client.h"
#include "base/http/redirect_hosts.h"
#include "base/log/log.h"
#include "base/utf8.h"
#include "product_api/product_api.h"
#include "video/export_naming.h"
#include "video/export_placement.h"
#include "video/export_services.h"
#include "video/export_state.h"
#include "video/runner.h"

namespace tessaran::video {
namespace {

using Kind = ExportJobError::Kind;
tl::unexpected<ExportJobError> fail(Kind kind) { return tl::unexpected(ExportJobError::of(kind)); }
tl::unexpected<ExportJobError> fail(MediaError media) { return tl::unexpected(ExportJobError::of(media)); }

// Adds without wrapping round: the test subtracts b from the maximum, which cannot overflow, so an
// oversized sum becomes the maximum and a space check built on it fails instead of passing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t to_count(double value) {
  // Written as a negated comparison so that NaN also gives 0. The literal below rounds to 2^64 as
  // a double, so whatever passes both tests fits the cast, which would be undefined for a value
  // out of range.
  if (!(value > 0)) return 0;
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Enough room unless the measurement says otherwise.
bool has_room(const ExportServices& services, const std::filesystem::path& folder, std::uint64_t required) {
  if (!services.free_space) return true;
  // An empty answer means the volume could not be measured, and that lets the job go on; a full
  // disk then shows up as a write error.
  auto free = services.free_space(folder);
  return !free || *free >= required;
}

// Average bits for one pixel of one frame, used for the size estimate. No profile, or one that is
// not ProRes, counts like prores_422_hq.
double prores_bits_per_pixel(std::optional<VideoProfile> profile) {
  if (!profile) return 3.5;
  switch (*profile) {
    case VideoProfile::prores_proxy:
      return 0.7;
    case VideoProfile::prores_lt:
      return 1.6;
    case VideoProfile::prores_422:
      return 2.3;
    case VideoProfile::prores_422_hq:
      return 3.5;
    case VideoProfile::prores_4444:
      return 5.2;
    default:
      return 3.5;
  }
}

// What the download learns besides the bytes: a file name stem from the response's
// Content-Disposition, kept until delivery names the output.
struct SourceFetch {
  std::optional<std::string> disposition_stem;
};

// Streams the source straight to source_path, without holding it in memory. The handlers stop the
// transfer by returning false and leave the reason in the locals they capture; the checks after
// the stream turn those into one error.
Expected<SourceFetch, ExportJobError> fetch_source(ExportEngine& engine, const ExportServices& services,
                                                   const ExportRequest& request, const ToolProcessSlot& slot,
                                                   const std::filesystem::path& source_path) {
  http::ClientConfig config;
  config.connect_timeout = services.connect_timeout;
  config.read_timeout = services.read_timeout;
  config.redirect = http::redirect_within(3, services.source_redirect_allowed);
  config.https_only = true;  // every hop
  if (services.user_agent) config.user_agent = services.user_agent();
  auto client = http::Client::build(config);
  if (!client) return fail(Kind::Network);

  fs::FileSystem& files = *services.files;
  SourceFetch fetched;
  std::optional<fs::File> file;
  std::optional<std::uint64_t> expected;
  std::uint64_t written = 0;
  std::optional<Kind> local_error;
  bool status_ok = false;

  http::Request get;
  get.url = request.url.href();
  // Read from curl's progress callback too, so a stalled transfer stops within about a second.
  get.on_progress = [&slot](const http::Progress&) { return !slot.canceled.load(); };
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    // Refusing the head here keeps an error page from being written as the source. status_ok stays
    // false, which later gives Network.
    if (head.status < 200 || head.status > 299) return false;
    status_ok = true;
    fetched.disposition_stem = disposition_file_stem(head.headers.get("Content-Disposition"));
    if (auto length = head.headers.get("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      // The whole header must be a number that fits 64 bits. For \"12x\" the end pointer stops
      // early, expected stays empty, and the job shows no progress figure rather than a wrong one.
      if (ec == std::errc() && end == length->data() + length->size()) expected = value;
    }
    // Opened once the head is accepted, readable and writable by the owner alone, and replacing
    // what an earlier attempt may have left.
    auto opened = files.open(source_path, fs::OpenMode::replace(0600));
    if (!opened) {
      local_error = Kind::Permission;
      return false;
    }
    file = std::move(*opened);
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (slot.canceled.load()) return false;
    std::size_t done = 0;
    // A write may take fewer bytes than offered, so the rest is offered again from where it
    // stopped.
    while (done < piece.size()) {
      auto wrote = files.write(*file, piece.data() + done, piece.size() - done);
      if (!wrote) {
        local_error = wrote.error() == std::errc::no_space_on_device ? Kind::NoSpace : Kind::Permission;
        return false;
      }
      done += *wrote;
    }
    written += piece.size();
    std::optional<float> progress;
    if (expected && *expected > 0) {
      // Capped at 1 because a body can be longer than its declared length, and rounded to
      // hundredths: 1,000,000 of 3,000,000 bytes gives 0.33.
      double ratio = std::min(static_cast<double>(written) / static_cast<double>(*expected), 1.0);
      progress = static_cast<float>(std::round(ratio * 100.0) / 100.0);
    }
    update_export_job(engine, request.id, [&](ExportJob& job) { job.progress = progress; });
    return true;
  };
  auto head = client->stream(get, handlers);
  // The order matters. A cancel and a local write error both end the stream early, so they are
  // tested before the stream's own result; otherwise they would be reported as Network.
  if (slot.canceled.load()) return fail(Kind::Canceled);
  if (local_error) return fail(*local_error);
  if (!head || !status_ok) return fail(Kind::Network);
  // An empty body is a failure even with a good status. Past this line data was written, so the
  // file is known to be open for the close below.
  if (written == 0) return fail(Kind::Network);
  // Closing can report a write error that the system had put off, such as a full disk, so a failed
  // close fails the fetch.
  if (auto closed = files.close(*file); !closed) {
    return fail(closed.error() == std::errc::no_space_on_device ? Kind::NoSpace : Kind::Permission);
  }
  return fetched;
}

// Shows the planned encoder in the job and clears the progress left by the step before. Without
// push, the entry is changed in place under the jobs lock; the caller uses that for the first
// plan, which is followed by a phase change, and pushes when falling back to another encoder.
void record_plan(ExportEngine& engine, const std::string& id, const ToolArguments& plan, bool push) {
  auto change = [&](ExportJob& job) {
    job.encoder = plan.encoder;
    job.hardware = plan.hardware;
    job.tone_mapped = plan.tone_mapped;
    job.progress.reset();
  };
  if (push) {
    update_export_job(engine, id, change);
    return;
  }
  if (auto jobs = engine.jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id == id) change(entry.job);
    }
  }
}

// Works on a copy of the component's encoders, so the component itself stays whole. Two lists are
// taken out: encoders remembered by the engine, and this job's own failures, which reach the
// engine's list after a conversion has succeeded.
ToolCapabilities usable_capabilities(ExportEngine& engine, const InstalledToolComponent& component,
                                     const std::vector<std::string>& job_failed) {
  ToolCapabilities capabilities{component.encoders, component.filters};
  if (auto failed = engine.failed_encoders.lock()) {
    for (const auto& name : **failed) capabilities.encoders.erase(name);
  }
  for (const auto& name : job_failed) capabilities.encoders.erase(name);
  return capabilities;
}

// A path may hold bytes that are not valid UTF-8, which JSON text cannot carry. The result is for
// showing and for payloads, not for opening the file.
std::string path_text(const std::filesystem::path& path) { return utf8::to_valid_lossy(path.string()); }

}  // namespace

// Guesses the output's bytes for the space check. Without a known duration, for a stream copy, for
// rate modes other than a bitrate, or for ProRes with a missing size or frame rate, the source's
// size stands in.
std::uint64_t export_size_estimate(const ExportRequest& request, const ProbeFacts& facts,
                                   std::optional<std::uint64_t> output_duration_us, std::uint64_t source_size) {
  const auto& video = request.output.video;
  if (video.codec != VideoCodec::copy && output_duration_us) {
    const double seconds = static_cast<double>(*output_duration_us) / 1'000'000.0;
    if (video.codec == VideoCodec::prores) {
      // The output settings go before the probed facts, for width, height and frame rate
      // separately.
      std::optional<double> width, height, fps;
      if (video.scale && video.scale->width)
        width = *video.scale->width;
      else if (facts.width)
        width = *facts.width;
      if (video.scale && video.scale->height)
        height = *video.scale->height;
      else if (facts.height)
        height = *facts.height;
      if (video.fps)
        fps = *video.fps;
      else if (facts.frame_rate)
        fps = *facts.frame_rate;
      if (width && height && fps) {
        // Ten seconds of 1920 by 1080 at 30 frames with prores_422: 622,080,000 pixels times 2.3
        // bits, divided by 8, is 178,848,000 bytes.
        return to_count(seconds * *width * *height * *fps * prores_bits_per_pixel(video.profile) / 8.0);
      }
    } else if (video.rate.mode == Rate::Mode::Bitrate && video.rate.value > 0) {
      // The rate counts thousands of bits per second and 0.125 turns bits into bytes: 8000 for 60
      // seconds is 60,000,000 bytes.
      return to_count(static_cast<double>(video.rate.value) * 1000.0 * 0.125 * seconds);
    }
  }
  return source_size;
}

// Carries the job through its numbered steps and returns at the first failure. It sets the phases
// of work under way but not done, failed or canceled; those follow from the returned result.
// Blocks for the whole job, including waits for the install and conversion locks and for a save
// dialog.
ExportJobResult run_export_job(ExportEngine& engine, const ExportRequest& request,
                               const std::shared_ptr<ToolProcessSlot>& slot,
                               const std::optional<std::filesystem::path>& work_folder) {
  // The shared pointer is held to the end of the function, so the reference taken from it stays
  // valid even if the engine is given other services meanwhile.
  auto services_ptr = engine_services(engine);
  if (!services_ptr) return fail(Kind::Permission);
  const ExportServices& services = *services_ptr;
  auto canceled = [&] { return slot->canceled.load(); };
  // A probe under way ends with the job's cancel (and the engine's end).
  const std::function<bool()> keep_going = [&] { return !canceled(); };

  // 1. Work folder.
  if (!work_folder) return fail(Kind::Permission);
  std::error_code error;
  // With an error code the call reports failure instead of throwing, and a folder that already
  // exists is no error.
  std::filesystem::create_directories(*work_folder, error);
  if (error) return fail(Kind::Permission);

  // 2. Component.
  std::optional<InstalledToolComponent> component;
  // Copied under the lock, which is released right after, so other users of the component are not
  // kept waiting during the job.
  if (auto held = engine.component.lock()) component = **held;
  if (!component) {
    set_export_job_phase(engine, request.id, ExportPhase::installing);
    InstallContext context = services.install_context ? services.install_context() : InstallContext{};
    context.state_changed = [&engine] { push_export_state(engine); };
    context.caller_canceled = &slot->canceled;
    auto installed = install_ffmpeg_component(engine, context, request.id);
    if (!installed) {
      // An install cut short by the cancel also comes back as a component error, so the flag
      // decides first.
      if (canceled()) return fail(Kind::Canceled);
      return tl::unexpected(ExportJobError::of(installed.error()));
    }
    component = *installed;
  }
  if (canceled()) return fail(Kind::Canceled);

  // 3. Destination first, when the user picks every destination.
  std::optional<std::filesystem::path> chosen_path;
  if (request.delivery == Delivery::download && services.ask_each_time && services.ask_each_time()) {
    // Asked before the download so the user need not wait for it. No response has been seen yet,
    // hence no Content-Disposition stem for the suggested name. Closing the dialog without a
    // choice cancels the job.
    const std::string suggested = export_file_name(request, export_base_name(request, std::nullopt));
    chosen_path = services.ask_save_path ? services.ask_save_path(suggested) : std::nullopt;
    if (!chosen_path) return fail(Kind::Canceled);
    if (canceled()) return fail(Kind::Canceled);
  }

  // 4-5. The source.
  set_export_job_phase(engine, request.id, ExportPhase::downloading);
  const std::filesystem::path source_path = *work_folder / ("source." + source_file_extension(request.url));
  auto fetched = fetch_source(engine, services, request, *slot, source_path);
  if (!fetched) return propagate(fetched);

  // 6-7. Probe.
  if (canceled()) return fail(Kind::Canceled);
  set_export_job_phase(engine, request.id, ExportPhase::preparing);
  auto facts = probe_media(source_path, *component, keep_going);
  if (!facts) return canceled() ? fail(Kind::Canceled) : fail(MediaError::DecodeFailed);

  // 8. Trim.
  std::optional<TrimWindow> window;
  if (auto* seconds = std::get_if<TrimWindow>(&request.trim)) window = *seconds;
  if (auto* frames = std::get_if<TrimFrames>(&request.trim)) {
    // Frame numbers become times through the source's own packet timestamps, not through a frame
    // rate, which may vary within a file. Packets before the start time are dropped first, so the
    // frames are looked up among those that remain.
    auto run = run_probe_tool(component->ffprobe, packet_probe_arguments(source_path), keep_going);
    if (canceled()) return fail(Kind::Canceled);
    if (!run || !run->status.success()) return fail(MediaError::DecodeFailed);
    auto packets = drop_packets_before(parse_packet_listing(run->stdout_bytes), facts->start_time_us.value_or(0));
    if (packets.empty()) return fail(MediaError::DecodeFailed);
    auto range = frame_range_window(packets, frames->start_frame, frames->end_frame, facts->start_time_us);
    if (!range) return fail(Kind::TrimOutOfRange);
    window = TrimWindow{static_cast<std::uint64_t>(range->start_us), static_cast<std::uint64_t>(range->length_us)};
  }
  if (window && facts->duration_us) {
    // Refusing a start at or past the end also keeps the unsigned subtraction below from wrapping.
    // With a 10 second source, a window starting at 8 with length 5 is shortened to 2 seconds.
    if (window->start_us >= *facts->duration_us) return fail(Kind::TrimOutOfRange);
    window->duration_us = std::min(window->duration_us, *facts->duration_us - window->start_us);
  }
  const std::optional<std::uint64_t> output_duration = window ? std::optional(window->duration_us) : facts->duration_us;

  // 9. Plan and space.
  const std::filesystem::path output_path =
      *work_folder / ("output." + std::string(container_name(request.output.container)));
  // Both paths go to the argument builder as plain strings, so ones that are not valid UTF-8 are
  // refused before a plan is made.
  if (!utf8::is_valid(source_path.string()) || !utf8::is_valid(output_path.string())) return fail(Kind::Permission);
  std::vector<std::string> job_failed;
  // Captures job_failed by reference: calling it again after a failure plans afresh without the
  // encoders that have failed so far.
  auto plan_run = [&]() {
    return build_ffmpeg_arguments(request.output, *facts, usable_capabilities(engine, *component, job_failed),
                                  source_path.string(), output_path.string(), window);
  };
  auto plan = plan_run();
  if (!plan) {
    return fail(plan.error() == ToolArgumentsError::NoEncoder ? MediaError::NoEncoder : MediaError::DecodeFailed);
  }
  {
    std::optional<std::filesystem::path> destination;
    if (request.delivery == Delivery::download) {
      if (chosen_path) {
        destination = chosen_path->parent_path();
      } else if (services.download_directory) {
        if (auto folder = services.download_directory()) destination = *folder;
      }
    }
    std::uint64_t source_size = 0;
    if (auto info = services.files->stat(source_path)) source_size = info->size;
    // The work folder and the destination must each have this much room; the two are tested
    // separately, not as a sum. If the source's size cannot be read and no better estimate exists,
    // the margin alone is required.
    const std::uint64_t required =
        saturating_add(export_size_estimate(request, *facts, output_duration, source_size), kExportSpaceMargin);
    if (!has_room(services, *work_folder, required)) return fail(Kind::NoSpace);
    if (destination && !has_room(services, *destination, required)) return fail(Kind::NoSpace);
  }
  record_plan(engine, request.id, *plan, false);

  // 10. Convert, falling back to the next encoder when a hardware one fails.
  for (;;) {
    ToolRunOutcome outcome;
    {
      // Held for one tool run and released before a fallback is planned. As the lock serves in
      // order of arrival, a job that retries queues behind those already waiting.
      std::unique_lock converting(engine.convert_lock);
      // Waiting for the lock does not watch the cancel flag, so a job canceled in the queue is
      // caught here, before its tool starts. The phase changes below for the same reason: a job
      // still waiting is not converting.
      if (canceled()) return fail(Kind::Canceled);
      set_export_job_phase(engine, request.id, ExportPhase::converting);
      ToolRunRequest run;
      run.duration_us = output_duration;
      run.program = component->ffmpeg;
      run.arguments = plan->arguments;
      run.slot = slot;
      run.engine = &engine;
      run.job_id = request.id;
      run.state_changed = [&engine] { push_export_state(engine); };
      outcome = run_tool_process(run);
    }
    if (outcome == ToolRunOutcome::Completed) break;
    if (outcome == ToolRunOutcome::Canceled) return fail(Kind::Canceled);
    // A failed software encoder ends the job. A hardware one is added to job_failed, which takes
    // it out of the next plan, so the loop cannot pick it again.
    if (!plan->hardware || canceled()) return fail(Kind::EncodeFailed);
    job_failed.push_back(plan->encoder);
    // Copied because the next line replaces the plan and the log still needs the old name.
    const std::string failed = plan->encoder;
    plan = plan_run();
    if (!plan) {
      std::vector<std::string> quoted;
      for (const auto& name : job_failed) quoted.push_back(fmt::format("\"{}\"", name));
      log::warn(kExportJobLogTarget, "media export: no encoder left to try: id={} failed=[{}]", request.id,
                fmt::join(quoted, ", "));
      return fail(Kind::EncodeFailed);
    }
    log::warn(kExportJobLogTarget, "media export: encoder failed, trying the next one: id={} failed={} next={}",
              request.id, failed, plan->encoder);
    record_plan(engine, request.id, *plan, true);
  }

  // 11. Remember the encoders that failed in a job that then completed.
  if (auto failed = engine.failed_encoders.lock()) {
    // Reached after a successful conversion only. A job in which no encoder worked has already
    // returned, so a source that nothing can convert does not rule out encoders for other jobs.
    // The search avoids duplicates, since another job may have added the same name meanwhile.
    for (const auto& name : job_failed) {
      if (std::find((*failed)->begin(), (*failed)->end(), name) == (*failed)->end()) (*failed)->push_back(name);
    }
  }
  // The last cancel point for a download, whose delivery does not look at the slot.
  if (canceled()) return fail(Kind::Canceled);

  // 12. Deliver.
  if (request.delivery == Delivery::upload) {
    return deliver_export_upload(engine, request, slot, output_path, *component);
  }
  return deliver_export_download(engine, request, *slot, output_path, chosen_path, fetched->disposition_stem);
}

// Puts the output where the user wants it: the path chosen before the download, one asked for now,
// or a free name in the download folder. It tries a move first and a copy second, then tells the
// optional services about the file.
ExportJobResult deliver_export_download(ExportEngine& engine, const ExportRequest& request,
                                        const ToolProcessSlot& /*slot*/, const std::filesystem::path& output,
                                        const std::optional<std::filesystem::path>& chosen_path,
                                        const std::optional<std::string>& disposition_stem) {
  auto services_ptr = engine_services(engine);
  if (!services_ptr) return fail(Kind::DeliveryFailed);
  const ExportServices& services = *services_ptr;
  fs::FileSystem& files = *services.files;
  const std::string name = export_file_name(request, export_base_name(request, disposition_stem));

  std::filesystem::path target;
  std::optional<std::filesystem::path> folder;  // set: a free name of this folder, never replacing
  if (chosen_path) {
    target = *chosen_path;
  } else if (services.ask_each_time && services.ask_each_time()) {
    auto picked = services.ask_save_path ? services.ask_save_path(name) : std::nullopt;
    if (!picked) return fail(Kind::Canceled);
    target = *picked;
  } else {
    if (!services.download_directory) return fail(Kind::DeliveryFailed);
    auto directory = services.download_directory();
    if (!directory) return fail(Kind::DeliveryFailed);
    folder = *directory;
    target = unique_path_in_folder(*folder, name, files);
  }
  // A path picked by the user may replace an existing file; a name made up here may not.
  const auto replace = folder ? Replace::No : Replace::Yes;

  // A file that appears under the chosen free name meanwhile is kept: take the next one.
  auto place = [&](auto&& attempt) -> fs::Outcome<void> {
    // The attempts capture target by reference, so a new name set here is used on the next turn
    // and remains for the copy and the notices. With tries running from 0 to 999, it gives up
    // after 1,000 attempts.
    for (int tries = 0;; ++tries) {
      auto placed = attempt();
      if (placed || !folder || placed.error() != std::errc::file_exists || tries >= 999) return placed;
      target = unique_path_in_folder(*folder, name, files);
    }
  };
  auto moved = place([&] { return move_into_place(output, target, replace, files); });
  if (!moved) {
    // A rename cannot cross volumes, so a copy follows a failed move. That needs room for a second
    // full file, which is why the space is measured again with the output's real size.
    std::uint64_t required = kExportSpaceMargin;
    if (auto info = files.stat(output)) required = saturating_add(info->size, kExportSpaceMargin);
    if (!has_room(services, target.parent_path(), required)) return fail(Kind::NoSpace);
    auto copied = place([&] { return copy_into_place(output, target, replace, files); });
    if (!copied) return fail(copied.error() == std::errc::no_space_on_device ? Kind::NoSpace : Kind::DeliveryFailed);
  }

  // Read from target, because a name already taken may have changed it from the one first built.
  const std::string delivered = target.has_filename() ? path_text(target.filename()) : name;
  if (services.add_recent_document) services.add_recent_document(target);
  if (services.build_notice) services.build_notice(delivered, target);
  if (services.emit_download_finished) {
    nlohmann::ordered_json payload{{"url", request.url.href()},
                                   {"path", path_text(target)},
                                   {"fileName", delivered},
                                   {"success", true},
                                   {"origin", "video-export"}};
    services.emit_download_finished(payload);
  }
  return Downloaded{delivered};
}

// Sends the output to the product API: read it whole into memory, ask for an upload address, put
// the bytes there, then have the upload verified. The result's path is filled in after the
// verification succeeds.
ExportJobResult deliver_export_upload(ExportEngine& engine, const ExportRequest& request,
                                      const std::shared_ptr<ToolProcessSlot>& slot_handle,
                                      const std::filesystem::path& output, const InstalledToolComponent& component) {
  const ToolProcessSlot& slot = *slot_handle;
  auto services_ptr = engine_services(engine);
  if (!services_ptr) return fail(Kind::UploadFailed);
  const ExportServices& services = *services_ptr;
  set_export_job_phase(engine, request.id, ExportPhase::uploading);

  UploadResult result;
  result.mime_type = std::string(kUploadMimeType);
  result.file_name = export_file_name(request, "tessaran-trim");
  // The duration is extra information: a failed probe leaves it empty and the upload goes on.
  // Microseconds are cut to whole milliseconds, so 1,234,567 gives 1234.
  if (auto facts = probe_media(output, component, [&slot] { return !slot.canceled.load(); });
      facts && facts->duration_us) {
    result.duration_ms = *facts->duration_us / 1000;
  }

  auto info = services.files->stat(output);
  if (!info) return fail(Kind::UploadFailed);
  // Tested before the buffer is allocated, as the whole file is held in memory. Running out of
  // memory below is reported as too large as well.
  if (info->size > kUploadLimitBytes) return fail(Kind::TooLarge);
  std::string bytes;
  try {
    bytes.resize(info->size);
  } catch (const std::bad_alloc&) {
    return fail(Kind::TooLarge);
  }
  {
    auto file = services.files->open(output, fs::OpenMode::read());
    if (!file) return fail(Kind::UploadFailed);
    std::size_t done = 0;
    // Reads may return less than asked, and 0 means the end of the file. If it became shorter
    // since its size was taken, the counts differ and the upload fails rather than sending
    // padding.
    while (done < bytes.size()) {
      auto got = services.files->read(*file, bytes.data() + done, bytes.size() - done);
      if (!got) return fail(Kind::UploadFailed);
      if (*got == 0) break;
      done += *got;
    }
    if (done != bytes.size()) return fail(Kind::UploadFailed);
  }
  result.bytes = info->size;
  if (slot.canceled.load()) return fail(Kind::Canceled);

  // When the context brings no stop mark, it gets a pointer to the slot's cancel flag that shares
  // ownership of the slot, so the flag lives as long as the context uses it.
  product_api::ApiContext api = services.api_context ? services.api_context() : product_api::ApiContext{};
  // The job's cancel (and the engine's end) cuts each exchange short, the PUT's too.
  if (!api.stop) api.stop = std::shared_ptr<const std::atomic<bool>>(slot_handle, &slot_handle->canceled);
  // Turns an API error into the job's error. The flag goes first because an exchange cut short by
  // a cancel also arrives as an error; an expired session stays distinct from other failures.
  auto mapped = [&slot](const product_api::SyncError& sync) {
    if (slot.canceled.load()) return fail(Kind::Canceled);
    return sync.kind() == product_api::SyncError::Kind::SessionExpired ? fail(Kind::SessionExpired)
                                                                       : fail(Kind::UploadFailed);
  };
  auto presign = product_api::presign_upload(api, std::string(kUploadMimeType));
  if (!presign) return mapped(presign.error());
  auto client = product_api::presigned_upload_client();
  if (!client) return mapped(client.error());
  // The bytes are moved into the body, so the buffer must not be used afterwards; the size was put
  // in the result earlier.
  if (auto put =
          product_api::put_presigned_body(*client, http::Body(std::move(bytes)), presign->upload_url, kUploadMimeType,
                                          product_api::PutSnippet::ErrorBodySnippet, api.cancel_on_stop());
      !put) {
    return mapped(put.error());
  }
  auto verified = product_api::verify_upload(api, presign->path);
  if (!verified) return mapped(verified.error());
  // A verification that could be made but answered no fails the job, just as an exchange that
  // broke off does.
  if (!*verified) return fail(Kind::UploadFailed);
  if (slot.canceled.load()) return fail(Kind::Canceled);
  result.temporal_path = presign->path;
  log::info(kExportJobLogTarget, "media export uploaded: id={} bytes={} path={}", request.id, result.bytes,
            result.temporal_path);
  return result;
}

}  // namespace tessaran::video
