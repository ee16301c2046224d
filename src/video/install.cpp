#include <sys/statvfs.h>

#include <cmath>
#include <limits>

#include "base/http/redirect_hosts.h"
#include "base/log/log.h"
#include "base/url/url.h"
#include "video/export_engine.h"
#include "video/tool.h"

namespace tessaran::video {
namespace {

void notify(const InstallContext& context) {
  if (context.state_changed) context.state_changed();
}

template <class T>
std::optional<T> read_guarded(Guarded<std::optional<T>>& guarded) {
  auto value = guarded.lock();
  if (!value) return std::nullopt;
  return **value;
}

template <class T>
bool write_guarded(Guarded<std::optional<T>>& guarded, std::optional<T> next) {
  auto value = guarded.lock();
  if (!value) return false;
  if (**value == next) return false;
  **value = next;
  return true;
}

// Whole-percent fraction of the downloads, or none without a denominator.
std::optional<float> download_fraction(std::uint64_t base, std::uint64_t current_manifest_size, std::uint64_t done,
                                       const FetchReport& report) {
  std::uint64_t denominator = base;
  if (report.stated_length) {
    std::uint64_t without = base >= current_manifest_size ? base - current_manifest_size : 0;
    denominator = *report.stated_length > std::numeric_limits<std::uint64_t>::max() - without
                      ? std::numeric_limits<std::uint64_t>::max()
                      : without + *report.stated_length;
  }
  if (denominator == 0) return std::nullopt;
  double fraction = static_cast<double>(done + report.received) / static_cast<double>(denominator);
  if (fraction > 1.0) fraction = 1.0;
  return static_cast<float>(std::round(fraction * 100.0)) / 100.0f;
}

// A build that publishes no component runs the system's tools: probed like a fresh
// install, held like one, never downloaded, hashed or cached on disk.
ComponentResult<InstalledToolComponent> use_system_tools(ExportEngine& engine, const SystemTools& tools) {
  if (!system_tools_present(tools)) return tl::unexpected(ComponentError::component_not_published);
  std::lock_guard install(engine.install_lock);
  if (auto held = read_guarded(engine.component)) return *held;
  // A cancel asked before this install began is not this install's, as for a download.
  engine.cancel_install.store(false);
  auto capabilities = probe_ffmpeg_tool(tools.ffmpeg, [&engine] { return !engine.cancel_install.load(); });
  if (!capabilities && engine.cancel_install.load()) return tl::unexpected(ComponentError::canceled);
  if (!capabilities) return tl::unexpected(ComponentError::smoke_test);
  log::info(kInstallLogTarget, "ffmpeg: the system provides the video tool ({}, {}); nothing to install",
            tools.ffmpeg.string(), tools.ffprobe.string());
  InstalledToolComponent component{std::string(kSystemToolVersion), tools.ffmpeg, tools.ffprobe, capabilities->encoders,
                                   capabilities->filters};
  if (auto held = engine.component.lock()) **held = component;
  return component;
}

// Steps 2 to 16; the caller does the end step.
ComponentResult<InstalledToolComponent> install_locked_part(ExportEngine& engine, const InstallContext& context,
                                                            const std::optional<std::string>& job_id) {
  auto row = current_platform_manifest();
  if (!row) return tl::unexpected(ComponentError::unsupported_platform);
  if (!component_published(*row)) {
    if (auto tools = system_tools()) return use_system_tools(engine, *tools);
    return tl::unexpected(ComponentError::component_not_published);
  }

  std::lock_guard install(engine.install_lock);
  if (auto held = read_guarded(engine.component)) return *held;
  engine.cancel_install.store(false);
  // A job cancelled while it waited for the lock downloads nothing.
  if (context.caller_canceled != nullptr && context.caller_canceled->load()) {
    return tl::unexpected(ComponentError::canceled);
  }

  if (!context.tools_dir) return propagate(context.tools_dir);
  const ComponentPaths paths = component_paths(*context.tools_dir);

  // Trusted from disk only when the executables still hash to the manifest's digests:
  // a changed file is downloaded again, never run.
  if (auto found = load_installed_component(paths)) {
    if (executables_match(paths, *row)) {
      if (auto component = engine.component.lock()) **component = *found;
      return *found;
    }
    log::warn(kInstallLogTarget, "ffmpeg component on disk does not match its digests; installing again");
  }

  std::error_code error;
  std::filesystem::create_directories(paths.version_dir, error);
  if (error) return tl::unexpected(ComponentError::permission);
  // A cache from an earlier installation must not outlive the files it vouched for.
  std::filesystem::remove(paths.version_dir / std::string(kCapabilitiesFileName), error);

  auto measure = context.free_space ? context.free_space : measure_free_space;
  if (auto free = measure(paths.version_dir); free && *free < kMinimumFreeBytes) {
    return tl::unexpected(ComponentError::no_space);
  }

  http::ClientConfig config;
  config.connect_timeout = context.connect_timeout;
  config.read_timeout = context.read_timeout;
  // Only on the component's own host, as its base URL (a build setting) names it.
  config.redirect = http::redirect_within(2, [origin = Url::parse(component_file_url(row->ffmpeg))](const Url& target) {
    return origin && http::is_on_host_of(target, *origin);
  });
  config.user_agent = context.user_agent;
  config.https_only = true;
  auto client = http::Client::build(config);
  if (!client) return tl::unexpected(ComponentError::network);

  const std::uint64_t base = row->ffmpeg.size + row->ffprobe.size;
  std::uint64_t done = 0;
  for (const auto& [file, destination] :
       {std::pair{&row->ffmpeg, paths.ffmpeg}, std::pair{&row->ffprobe, paths.ffprobe}}) {
    auto report = [&, file = file](const FetchReport& fetched) {
      auto fraction = download_fraction(base, file->size, done, fetched);
      bool job_changed = false;
      if (job_id) {
        if (auto jobs = engine.jobs.lock()) {
          for (auto& entry : **jobs) {
            if (entry.job.id != *job_id) continue;
            job_changed = job_changed || entry.job.progress != fraction;
            entry.job.progress = fraction;
          }
        }
      }
      if (write_guarded(engine.install_progress, fraction) || job_changed) notify(context);
    };
    auto fetched = fetch_component_file(*client, *file, destination, engine.cancel_install, report);
    if (!fetched) return propagate(fetched);
    done += *fetched;
  }

  // Each probe run has its time limit, and the install's cancel (the engine's end too) ends it.
  auto capabilities = probe_ffmpeg_tool(paths.ffmpeg, [&engine] { return !engine.cancel_install.load(); });
  if (!capabilities && engine.cancel_install.load()) return tl::unexpected(ComponentError::canceled);
  if (!capabilities) return tl::unexpected(ComponentError::smoke_test);
  if (auto written = write_capability_cache(paths.version_dir, capabilities->encoders, capabilities->filters);
      !written) {
    return propagate(written);
  }
  prune_component_versions(*context.tools_dir);
  InstalledToolComponent component{std::string(kComponentVersion), paths.ffmpeg, paths.ffprobe, capabilities->encoders,
                                   capabilities->filters};
  if (auto held = engine.component.lock()) **held = component;
  return component;
}

}  // namespace

std::optional<std::uint64_t> measure_free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

ComponentResult<InstalledToolComponent> install_ffmpeg_component(ExportEngine& engine, const InstallContext& context,
                                                                 const std::optional<std::string>& job_id) {
  // A held component is answered at once, unless its files have gone meanwhile.
  if (auto held = read_guarded(engine.component)) {
    std::error_code error;
    if (std::filesystem::is_regular_file(held->ffmpeg, error) &&
        std::filesystem::is_regular_file(held->ffprobe, error)) {
      return *held;
    }
    if (auto component = engine.component.lock()) {
      if (**component == held) (*component)->reset();
    }
  }

  write_guarded(engine.install_progress, std::optional<float>(0.0f));
  write_guarded(engine.install_error, std::optional<ComponentError>());
  notify(context);

  ComponentResult<InstalledToolComponent> result = tl::unexpected(ComponentError::extract);
  if (auto held = read_guarded(engine.component)) {
    result = *held;
  } else {
    // A cancel stops the download whoever started it: it is never made again here.
    result = install_locked_part(engine, context, job_id);
  }
  engine.installs_finished.fetch_add(1);

  write_guarded(engine.install_progress, std::optional<float>());
  if (!result) {
    write_guarded(engine.install_error, std::optional<ComponentError>(result.error()));
    log::warn(kInstallLogTarget, "ffmpeg component install failed: {}", job_error_code(result.error()));
  }
  notify(context);
  return result;
}

}  // namespace tessaran::video
