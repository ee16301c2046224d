#pragma once

// The video tool component: ffmpeg and ffprobe, downloaded on demand from the
// content-delivery host as zstd files, verified against two SHA-256 digests each
// (compressed and executable), probed once, and recorded in capabilities.json in the
// version folder under the tools folder.
//
//   auto tools = install_ffmpeg_component(engine, context, std::nullopt);  // blocking
//   if (!tools) log(job_error_code(tools.error()));

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/http/client.h"

namespace tessaran::video {

inline constexpr std::string_view kComponentVersion = "8.0-tessaran.2";
inline constexpr std::string_view kPlatformKey = "linux-x64";
inline constexpr std::string_view kCapabilitiesFileName = "capabilities.json";
inline constexpr std::string_view kWorkFolderName = "work";
inline constexpr std::uint64_t kMinimumFreeBytes = 419'430'400;
inline constexpr std::uint64_t kDecompressedCeiling = 335'544'320;
inline constexpr std::string_view kInstallLogTarget = "tessaran_desktop_lib::ffmpeg::job";

enum class ComponentError : std::uint8_t {
  component_not_published,
  unsupported_platform,
  network,
  digest_mismatch,
  extract,
  no_space,
  permission,
  smoke_test,
  canceled,
};
std::string_view job_error_code(ComponentError error);

template <class T>
using ComponentResult = Expected<T, ComponentError>;

using NameSet = std::set<std::string>;

// What the probe learnt of an installed ffmpeg.
struct ToolCapabilities {
  NameSet encoders;
  NameSet filters;
  bool operator==(const ToolCapabilities&) const = default;
};

// Whether the set holds exactly that name (case-sensitive, nothing trimmed).
bool capability_contains(const NameSet& set, std::string_view name);

struct InstalledToolComponent {
  std::string version;
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
  NameSet encoders;
  NameSet filters;
  bool operator==(const InstalledToolComponent&) const = default;
};

// ---------------------------------------------------------------------------
// The manifest

struct ToolComponentFile {
  std::string name;
  std::string archive_sha256;
  std::string executable_sha256;
  std::uint64_t size = 0;
};

struct ToolComponentRow {
  std::string platform;
  ToolComponentFile ffmpeg;
  ToolComponentFile ffprobe;
};

// Every row of the compiled table.
const std::vector<ToolComponentRow>& tool_component_manifest();
// The row of this build's platform ("linux-x64"), or none.
std::optional<ToolComponentRow> current_platform_manifest();
// Published unless one of its digests is 64 "0" characters.
bool component_file_published(const ToolComponentFile& file);
// "<base>/<version>/<name>".
std::string component_file_url(const ToolComponentFile& file);

// Both files of the row are published.
bool component_published(const ToolComponentRow& row);

// The distribution's ffmpeg and ffprobe, which a build that publishes no component for
// this platform uses instead (absolute paths from the build settings).
struct SystemTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};
inline constexpr std::string_view kSystemToolVersion = "system";
// None when this build publishes its component (or has no row for this platform).
std::optional<SystemTools> system_tools();
// Both system executables are there to be run.
bool system_tools_present(const SystemTools& tools);
// The refusal of a removal: the system's package manager owns the tools.
std::string system_tools_removal_text(const SystemTools& tools);

// Test-only: replaces this platform's row and the base URL until cleared.
struct ComponentSourceForTest {
  std::string base_url;
  std::optional<ToolComponentRow> row;  // none: no row for this platform
  std::optional<SystemTools> system;    // none: no system tools
};
void set_component_source_for_test(ComponentSourceForTest source);
void clear_component_source_for_test();

// ---------------------------------------------------------------------------
// The tools folder and the capabilities cache

// $XDG_DATA_HOME/<identifier>/tools/ffmpeg ($HOME/.local/share when XDG_DATA_HOME is
// unset or relative); `permission` when neither can be resolved.
ComponentResult<std::filesystem::path> ffmpeg_tools_dir(std::string_view identifier);

struct ComponentPaths {
  std::filesystem::path version_dir;
  std::filesystem::path ffmpeg;
  std::filesystem::path ffprobe;
};
ComponentPaths component_paths(const std::filesystem::path& tools_dir);

// {"version":…,"encoders":[…],"filters":[…]}, compact.
std::string capability_cache_json(std::string_view version, const NameSet& encoders, const NameSet& filters);
// Trusted only when both executables are files and capabilities.json reads (strict:
// a repeated key fails) with this version.
std::optional<InstalledToolComponent> load_installed_component(const ComponentPaths& paths);
ComponentResult<void> write_capability_cache(const std::filesystem::path& version_dir, const NameSet& encoders,
                                             const NameSet& filters);
// Removes real folders in the tools folder other than this version's and "work".
void prune_component_versions(const std::filesystem::path& tools_dir);

// Both executables are regular files (not links) whose SHA-256 matches the row's
// executable digests.
bool executables_match(const ComponentPaths& paths, const ToolComponentRow& row);

// ---------------------------------------------------------------------------
// Download and verification

struct FetchReport {
  std::uint64_t received = 0;                  // compressed bytes so far
  std::optional<std::uint64_t> stated_length;  // the response's Content-Length
};

// Downloads one file, decompresses it into "<name>.<pid>.part" (0600, O_NOFOLLOW)
// while hashing both streams, and renames it over `destination` (0755) only when both
// digests match. Gives the compressed byte count.
ComponentResult<std::uint64_t> fetch_component_file(const http::Client& client, const ToolComponentFile& file,
                                                    const std::filesystem::path& destination,
                                                    const std::atomic<bool>& cancel,
                                                    const std::function<void(const FetchReport&)>& report);

}  // namespace tessaran::video
