/*
 * Takes one scrub session from its URL to its first extracted frames. run_scrub_session enters the
 * session in the map, prepare installs the tools, downloads the source and probes it, and
 * extract_scrub_frames then starts at frame 0. The ticket ties the work to its session: after each
 * slow step the code asks whether the map still holds that ticket, and gives up quietly if not.
 * The sessions lock is held for short steps, never across the download or the probes.
 */
#include "video/scrub_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "base/http/client.h"
#include "base/http/redirect_hosts.h"
#include "base/log/log.h"
#include "base/system_call.h"
#include "base/utf8.h"
#include "video/export_state.h"
#include "video/scrub_folders.h"
#include "video/scrub_front.h"

namespace tessaran::video {
namespace {

// Abandoned means that the session was closed or replaced meanwhile: the folder is deleted but no
// failure is recorded. `code` in Step has a meaning only with Failed.
enum class Outcome { Prepared, Abandoned, Failed };

struct Step {
  Outcome outcome = Outcome::Prepared;
  ScrubCode code = ScrubCode::permission;
};

Step failed(ScrubCode code) { return {Outcome::Failed, code}; }
Step abandoned() { return {Outcome::Abandoned}; }

// Writes all of `bytes`.
sys::Outcome<void> write_all(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the rest is offered again: if 3 of 10 bytes are
  // taken, the next call passes the remaining 7.
  while (!bytes.empty()) {
    const auto wrote = sys::retrying([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (!wrote) return propagate(wrote);
    bytes.remove_prefix(static_cast<std::size_t>(*wrote));
  }
  return {};
}

// Streams the source straight to disk. The handlers put their reason for stopping in `stop`,
// because returning false alone does not say whether the session was closed, the disk refused or
// the source was too large.
Step download_source(const ScrubPreparation& preparation, const std::string& id,
                     const std::shared_ptr<ScrubTicket>& ticket, const Url& url, const std::filesystem::path& source) {
  http::ClientConfig config;
  config.connect_timeout = preparation.connect_timeout;
  config.read_timeout = preparation.read_timeout;
  config.redirect = http::redirect_within(3, preparation.source_redirect_allowed);
  config.https_only = true;  // every hop
  config.user_agent = preparation.user_agent;
  auto client = http::Client::build(config);
  if (!client) return failed(ScrubCode::network);

  ScrubEngine& engine = *preparation.engine;
  std::optional<Step> stop;
  int fd = -1;
  std::uint64_t total = 0;
  bool status_ok = false;
  http::Request get;
  get.url = url.href();
  // Also between pieces of a stalled transfer: a closed session stops downloading.
  get.on_progress = [&](const http::Progress&) { return is_scrub_session_current(engine, id, ticket); };
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    // `stop` stays unset here, so another status ends as a network failure through status_ok, and
    // no file is created.
    if (head.status < 200 || head.status > 299) return false;
    status_ok = true;
    if (auto length = head.headers.get("Content-Length"); length && preparation.free_space) {
      std::uint64_t announced = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
      // Only a length that is a whole number counts. "123abc" or a number too large for 64 bits
      // skips the room check, and the cap in on_data still holds.
      if (ec == std::errc() && end == length->data() + length->size()) {
        auto free = preparation.free_space(source.parent_path());
        // Above the cap the margin is not added, so an announced length near 2^64 cannot wrap
        // round to a small number.
        const std::uint64_t required = announced > kScrubSourceCap ? announced : announced + kScrubSpaceMargin;
        if (free && *free < required) {
          log::warn(kScrubLogTarget, "scrub[{}]: not enough room for the source: {} bytes free, {} needed", id, *free,
                    required);
          stop = failed(ScrubCode::permission);
          return false;
        }
      }
    }
    // O_NOFOLLOW makes the open fail when the name is a symlink, and 0600 keeps the file to its
    // owner.
    const auto opened =
        sys::checked(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!opened) {
      log::warn(kScrubLogTarget, "scrub[{}]: could not create the source file: {}", id, opened.error().message());
      stop = failed(ScrubCode::permission);
      return false;
    }
    fd = *opened;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) {
    if (!is_scrub_session_current(engine, id, ticket)) {
      stop = abandoned();
      return false;
    }
    total += piece.size();
    // Checked before the write, so the file never grows past the cap. A source of exactly the cap
    // is accepted.
    if (total > kScrubSourceCap) {
      stop = failed(ScrubCode::network);
      return false;
    }
    if (auto written = write_all(fd, piece); !written) {
      log::warn(kScrubLogTarget, "scrub[{}]: could not write the source: {}", id, written.error().message());
      stop = failed(ScrubCode::permission);
      return false;
    }
    return true;
  };
  auto head = client->stream(get, handlers);
  // The one place that closes the file, whichever way the transfer ended, and before a probe opens
  // it.
  if (fd >= 0) ::close(fd);
  // The handlers' own reason comes first, since a stopped transfer would otherwise look like a
  // network failure. A stop from on_progress sets no reason, so the session check after it turns
  // that into Abandoned.
  if (stop) return *stop;
  if (!is_scrub_session_current(engine, id, ticket)) return abandoned();
  // An empty body with a good status is a failure too: there is nothing to probe.
  if (!head || !status_ok || total == 0) return failed(ScrubCode::network);
  return {};
}

Expected<std::string, ScrubCode> scrub_probe(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments) {
  auto run = run_probe_tool(program, arguments);
  if (!run || !run->status.success()) return tl::unexpected(ScrubCode::decode_failed);
  return utf8::to_valid_lossy(run->stdout_bytes);
}

// Returns early at the first step that fails, leaving cleanup to the caller. The session's fields
// are filled only at the very end, all together.
Step prepare(const ScrubPreparation& preparation, const std::string& id, const std::shared_ptr<ScrubTicket>& ticket,
             const Url& url, std::optional<std::filesystem::path>& work_dir) {
  ScrubEngine& engine = *preparation.engine;
  // 3. The component.
  if (preparation.export_engine == nullptr) return failed(ScrubCode::tools_unavailable);
  InstallContext context = preparation.install_context ? preparation.install_context() : InstallContext{};
  // The page and the shell's install dialog follow the install through the export state.
  context.state_changed = [engine = preparation.export_engine] { push_export_state(*engine); };
  auto component = install_ffmpeg_component(*preparation.export_engine, context, std::nullopt);
  if (!component) return failed(ScrubCode::tools_unavailable);
  if (!is_scrub_session_current(engine, id, ticket)) return abandoned();

  // 5-7. The work folder.
  if (!preparation.scrub_root) return failed(ScrubCode::permission);
  auto made = make_scrub_work_dir(*preparation.scrub_root);
  if (!made) {
    log::warn(kScrubLogTarget, "scrub[{}]: {}", id, made.error());
    return failed(ScrubCode::permission);
  }
  // Handed to the caller before the download, so that every later failure lets it delete the
  // folder.
  work_dir = *made;
  const std::filesystem::path source = *work_dir / "source.bin";

  // 8-12. The source.
  if (auto step = download_source(preparation, id, ticket, url, source); step.outcome != Outcome::Prepared) return step;
  if (!is_scrub_session_current(engine, id, ticket)) return abandoned();
  // The extraction arguments pass paths through to_valid_lossy, which would change a path that is
  // not UTF-8 into another one.
  if (!utf8::is_valid(source.string())) return failed(ScrubCode::permission);

  // 15-18. Both probes.
  auto streams = scrub_probe(component->ffprobe, probe_arguments(source));
  if (!streams) return failed(streams.error());
  auto facts = read_probe_facts(*streams);
  if (!facts || !facts->has_video_stream) return failed(ScrubCode::decode_failed);
  if (!is_scrub_session_current(engine, id, ticket)) return abandoned();
  auto packets = scrub_probe(component->ffprobe, packet_probe_arguments(source));
  if (!packets) return failed(packets.error());
  // run_scrub_plan fails on a frame earlier than the start time, and also takes a missing start as
  // 0. With a start of 80000 us, a frame at 40000 would need a seek to -40000.
  auto index = drop_packets_before(parse_packet_listing(*packets), facts->start_time_us.value_or(0));
  if (index.empty()) return failed(ScrubCode::decode_failed);

  // 19. Into the session, under the lock.
  auto sessions = engine.sessions.lock();
  if (!sessions) return failed(ScrubCode::permission);
  auto found = (*sessions)->find(id);
  if (found == (*sessions)->end() || found->second.ticket != ticket) return abandoned();
  const std::filesystem::path frames_dir = frame_folder_path(*work_dir, id);
  if (auto dirs = make_private_dirs(*work_dir, frames_dir); !dirs) {
    log::warn(kScrubLogTarget, "scrub[{}]: {}", id, dirs.error());
    return failed(ScrubCode::permission);
  }
  // Registered last among the steps that can fail: from here on the token surely reaches the
  // session, where close_scrub_session finds it to unregister.
  auto token = preparation.frames ? register_frame_folder(*preparation.frames, frames_dir) : std::nullopt;
  if (!token) return failed(ScrubCode::permission);
  log::info(kScrubLogTarget, "scrub[{}]: {} frames, first at {}", id, index.size(), frame_url(*token, 0));
  ScrubSession& session = found->second;
  session.token = *token;
  session.frames_dir = frames_dir;
  session.work_dir = *work_dir;
  session.source_path = source;
  session.facts = *facts;
  // Shared and const, so whoever holds the list can read it without the sessions lock, even after
  // the session is erased.
  session.frames = std::make_shared<const std::vector<ProbePacket>>(std::move(index));
  return {};
}

}  // namespace

// Compares the ticket, not just the id, since an id can be closed and opened again. It takes the
// sessions lock itself, so prepare compares directly once it holds that lock. A failed lock counts
// as not current.
bool is_scrub_session_current(ScrubEngine& engine, const std::string& id, const std::shared_ptr<ScrubTicket>& ticket) {
  auto sessions = engine.sessions.lock();
  if (!sessions) return false;
  auto found = (*sessions)->find(id);
  return found != (*sessions)->end() && found->second.ticket == ticket;
}

ScrubExtractionHooks scrub_extraction_hooks(const ScrubPreparation& preparation) {
  ScrubExtractionHooks hooks;
  // Looked up when the hook is called, under the component's lock, and returned as a copy of the
  // path.
  hooks.ffmpeg = [export_engine = preparation.export_engine]() -> std::optional<std::filesystem::path> {
    if (export_engine == nullptr) return std::nullopt;
    auto component = export_engine->component.lock();
    if (!component || !**component) return std::nullopt;
    return (**component)->ffmpeg;
  };
  hooks.play_haptic_tick = preparation.play_haptic_tick;
  hooks.push_state = preparation.push_state;
  return hooks;
}

void run_scrub_session(const ScrubPreparation& preparation, const std::string& id, const Url& url) {
  ScrubEngine& engine = *preparation.engine;
  auto push = [&] {
    if (preparation.push_state) preparation.push_state();
  };
  std::shared_ptr<ScrubTicket> ticket;
  bool refused = false;
  {
    auto sessions = engine.sessions.lock();
    if (!sessions) return;
    // A second open for a live id changes nothing; the first run goes on.
    if ((*sessions)->contains(id)) return;
    if ((*sessions)->size() >= kMaxScrubSessions) {
      refused = true;
    } else {
      remove_scrub_failures(engine, id);
      ScrubSession session;
      // Copied before the session is moved into the map; this is how the run later recognises its
      // own session.
      ticket = session.ticket;
      (*sessions)->emplace(id, std::move(session));
    }
  }
  // Done after the block above has released the sessions lock, because reject_scrub_request takes
  // it again.
  if (refused) {
    ScrubServices services{engine, *preparation.frames, preparation.push_state};
    reject_scrub_request(services, id, ScrubCode::too_many_sessions);
    return;
  }
  push();

  std::optional<std::filesystem::path> work_dir;
  const Step step = prepare(preparation, id, ticket, url, work_dir);
  if (step.outcome == Outcome::Prepared) {
    // The folder now belongs to the session, so a close in between has already deleted it and
    // there is nothing to extract.
    if (is_scrub_session_current(engine, id, ticket)) {
      extract_scrub_frames(engine, id, 0, false, scrub_extraction_hooks(preparation));
    }
    return;
  }
  // A failed or abandoned preparation leaves nothing on disk (the source may be 2 GiB).
  if (work_dir) {
    std::error_code ignored;
    std::filesystem::remove_all(*work_dir, ignored);
  }
  if (step.outcome == Outcome::Abandoned) return;
  bool recorded = false;
  if (auto sessions = engine.sessions.lock()) {
    auto found = (*sessions)->find(id);
    // The id may have been closed and reopened since prepare returned; the ticket check keeps this
    // failure off the newer session.
    if (found != (*sessions)->end() && found->second.ticket == ticket) {
      found->second.phase = ScrubPhase::failed;
      found->second.code = step.code;
      recorded = true;
    }
  }
  // Pushed after the lock is released, and only if the failure was stored.
  if (recorded) push();
}

}  // namespace tessaran::video
