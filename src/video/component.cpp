/*
 * Locates, downloads, verifies and records a pair of command line tools, ffmpeg and ffprobe, in a
 * folder named by component version. A manifest row fixes each archive's name, size and digests;
 * the fetch streams the archive through decompression into a partial file and renames it into
 * place only once both digests match. The capability cache beside the executables is what later
 * lets the pair load as installed. While the platform's row is unpublished, tools owned by the
 * system can be offered instead. A test override, guarded by one mutex, can replace the row, the
 * base URL and the system paths.
 */
#include "video/component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <system_error>

#include <openssl/evp.h>
#include <zstd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_file.h"
#include "base/os_error.h"
#include "base/strict_json.h"
#include "base/system_call.h"

namespace tessaran::video {
namespace {

constexpr std::string_view kZeroDigest = "0000000000000000000000000000000000000000000000000000000000000000";
constexpr std::size_t kOutputBufferBytes = 32'768;

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Read or changed only with source_mutex() held; this accessor does not lock by itself.
std::optional<ComponentSourceForTest>& source_override() {
  static std::optional<ComponentSourceForTest> source;
  return source;
}

std::string base_url() {
  std::lock_guard lock(source_mutex());
  if (source_override()) return source_override()->base_url;
  return TESSARAN_VIDEO_TOOLS_BASE_URL;
}

// Incremental SHA-256 in lower-case hexadecimal.
class Sha256 {
 public:
  // If OpenSSL cannot give a context, updates do nothing and hex() returns an empty string, so the
  // failure surfaces as a digest that does not match.
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ != nullptr) EVP_DigestInit_ex(context_, EVP_sha256(), nullptr);
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size) {
    if (context_ != nullptr && size > 0) EVP_DigestUpdate(context_, data, size);
  }
  // Finishes the digest, so call it once and after the last update. Two digits per byte keep
  // leading zeros: 0x0a becomes "0a".
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (context_ == nullptr || EVP_DigestFinal_ex(context_, digest.data(), &length) != 1) return {};
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

// The SHA-256 of a regular file (a link is refused), or none.
std::optional<std::string> hash_regular_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a FIFO put in its place must not hold the open; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // The type is tested on the open descriptor, not the path, so the file that was checked is the
  // one that is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Sha256 hash;
  std::array<char, 65536> buffer;
  while (true) {
    const auto got = sys::retrying([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (!got) {
      ::close(fd);
      return std::nullopt;
    }
    if (*got == 0) break;
    hash.update(buffer.data(), static_cast<std::size_t>(*got));
  }
  ::close(fd);
  return hash.hex();
}

// Follows links, unlike hash_regular_file, and counts a failed lookup as not a file instead of
// throwing.
bool is_file_following_links(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::string_view job_error_code(ComponentError error) {
  switch (error) {
    case ComponentError::component_not_published:
      return "component_not_published";
    case ComponentError::unsupported_platform:
      return "unsupported_platform";
    case ComponentError::network:
      return "network";
    case ComponentError::digest_mismatch:
      return "digest_mismatch";
    case ComponentError::extract:
      return "extract";
    case ComponentError::no_space:
      return "no_space";
    case ComponentError::permission:
      return "permission";
    case ComponentError::smoke_test:
      return "smoke_test";
    case ComponentError::canceled:
      return "canceled";
  }
  return "extract";
}

bool capability_contains(const NameSet& set, std::string_view name) { return set.find(std::string(name)) != set.end(); }

const std::vector<ToolComponentRow>& tool_component_manifest() {
  // The other platforms' rows are carried for completeness; their digests belong to
  // builds this program never uses.
  static const std::vector<ToolComponentRow> rows = {
      {"macos-aarch64",
       {"ffmpeg-macos-aarch64.zst", std::string(kZeroDigest), std::string(kZeroDigest), 11'259'112},
       {"ffprobe-macos-aarch64.zst", std::string(kZeroDigest), std::string(kZeroDigest), 11'177'684}},
      {"macos-x64",
       {"ffmpeg-macos-x64.zst", std::string(kZeroDigest), std::string(kZeroDigest), 12'520'196},
       {"ffprobe-macos-x64.zst", std::string(kZeroDigest), std::string(kZeroDigest), 12'431'815}},
      {"windows-x64",
       {"ffmpeg-windows-x64.exe.zst", std::string(kZeroDigest), std::string(kZeroDigest), 14'427'610},
       {"ffprobe-windows-x64.exe.zst", std::string(kZeroDigest), std::string(kZeroDigest), 14'337'709}},
      {"linux-x64",
       {"ffmpeg-linux-x64.zst", TESSARAN_FFMPEG_LINUX_X64_ARCHIVE_SHA256, TESSARAN_FFMPEG_LINUX_X64_EXECUTABLE_SHA256,
        TESSARAN_FFMPEG_LINUX_X64_SIZE},
       {"ffprobe-linux-x64.zst", TESSARAN_FFPROBE_LINUX_X64_ARCHIVE_SHA256,
        TESSARAN_FFPROBE_LINUX_X64_EXECUTABLE_SHA256, TESSARAN_FFPROBE_LINUX_X64_SIZE}},
  };
  return rows;
}

std::optional<ToolComponentRow> current_platform_manifest() {
  {
    std::lock_guard lock(source_mutex());
    if (source_override()) return source_override()->row;
  }
  for (const auto& row : tool_component_manifest()) {
    if (row.platform == kPlatformKey) return row;
  }
  return std::nullopt;
}

bool component_file_published(const ToolComponentFile& file) {
  return file.archive_sha256 != kZeroDigest && file.executable_sha256 != kZeroDigest;
}

bool component_published(const ToolComponentRow& row) {
  return component_file_published(row.ffmpeg) && component_file_published(row.ffprobe);
}

std::optional<SystemTools> system_tools() {
  std::optional<SystemTools> tools;
  {
    // The lock ends with this block because current_platform_manifest() takes the same mutex,
    // which is not recursive; holding it across that call would deadlock.
    std::lock_guard lock(source_mutex());
    if (source_override()) {
      tools = source_override()->system;
    } else {
      tools = SystemTools{TESSARAN_SYSTEM_FFMPEG, TESSARAN_SYSTEM_FFPROBE};
    }
  }
  auto row = current_platform_manifest();
  // System tools are offered only for a platform that has a row whose pair is not fully published;
  // one published file out of two still offers them.
  if (!row || component_published(*row)) return std::nullopt;
  return tools;
}

bool system_tools_present(const SystemTools& tools) {
  for (const auto& path : {tools.ffmpeg, tools.ffprobe}) {
    struct stat info {};
    // A relative path is refused since it would depend on the current folder. stat follows links,
    // so a link to an executable passes, and access tests the real user's rights.
    if (!path.is_absolute() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        ::access(path.c_str(), X_OK) != 0) {
      return false;
    }
  }
  return true;
}

std::string system_tools_removal_text(const SystemTools& tools) {
  return fmt::format(
      "The video tools ({} and {}) belong to the system, not to Tessaran Desktop; remove them with the system's "
      "package manager.",
      tools.ffmpeg.string(), tools.ffprobe.string());
}

std::string component_file_url(const ToolComponentFile& file) {
  return fmt::format("{}/{}/{}", base_url(), kComponentVersion, file.name);
}

void set_component_source_for_test(ComponentSourceForTest source) {
  std::lock_guard lock(source_mutex());
  source_override() = std::move(source);
}

void clear_component_source_for_test() {
  std::lock_guard lock(source_mutex());
  source_override().reset();
}

ComponentResult<std::filesystem::path> ffmpeg_tools_dir(std::string_view identifier) {
  std::filesystem::path data;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME counts as unset and HOME is used. With HOME=/home/ann and
  // identifier "app" the result is /home/ann/.local/share/app/tools/ffmpeg.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    data = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !std::filesystem::path(home).is_absolute()) {
      return tl::unexpected(ComponentError::permission);
    }
    data = std::filesystem::path(home) / ".local" / "share";
  }
  // An empty identifier would drop its folder level and give a tools folder shared by the whole
  // data directory.
  if (identifier.empty()) return tl::unexpected(ComponentError::permission);
  return data / std::string(identifier) / "tools" / "ffmpeg";
}

ComponentPaths component_paths(const std::filesystem::path& tools_dir) {
  auto version_dir = tools_dir / std::string(kComponentVersion);
  return {version_dir, version_dir / "ffmpeg", version_dir / "ffprobe"};
}

std::string capability_cache_json(std::string_view version, const NameSet& encoders, const NameSet& filters) {
  nlohmann::ordered_json cache;
  cache["version"] = std::string(version);
  // Created as arrays up front so that an empty set is written as [] and not null. The names must
  // be valid UTF-8, or dump() throws.
  cache["encoders"] = nlohmann::ordered_json::array();
  for (const auto& name : encoders) cache["encoders"].push_back(name);
  cache["filters"] = nlohmann::ordered_json::array();
  for (const auto& name : filters) cache["filters"].push_back(name);
  return cache.dump();
}

namespace {

struct CapabilityCache {
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> encoders;
  std::optional<std::vector<std::string>> filters;
};

strict_json::Expected<std::vector<std::string>> read_name_list(strict_json::Reader& reader) {
  std::vector<std::string> names;
  if (auto begun = reader.begin_array("a sequence"); !begun) return propagate(begun);
  while (true) {
    auto more = reader.has_next_element();
    if (!more) return propagate(more);
    if (!*more) break;
    auto name = reader.read_string();
    if (!name) return propagate(name);
    names.push_back(std::move(*name));
  }
  if (auto ended = reader.end_array(); !ended) return propagate(ended);
  return names;
}

std::optional<CapabilityCache> read_capability_cache(std::string_view text) {
  auto reader = strict_json::Reader::from_text(text);
  const strict_json::Shape shape{
      "struct CapabilityCache", {{"version"}, {"encoders"}, {"filters"}}, strict_json::UnknownKeys::Ignore};
  CapabilityCache cache;
  // The field number is the key's position in the shape above, so changing that list means
  // changing these branches too.
  auto read = strict_json::read_struct(reader, shape, [&](std::size_t field) -> strict_json::Status {
    if (field == 0) return strict_json::assign(cache.version, reader.read_string());
    if (field == 1) return strict_json::assign(cache.encoders, read_name_list(reader));
    return strict_json::assign(cache.filters, read_name_list(reader));
  });
  if (read) read = reader.finish();
  if (!read) return std::nullopt;
  return cache;
}

}  // namespace

// Checks presence and version only; the executables are not hashed here, which is the work of
// executables_match.
std::optional<InstalledToolComponent> load_installed_component(const ComponentPaths& paths) {
  if (!is_file_following_links(paths.ffmpeg) || !is_file_following_links(paths.ffprobe)) return std::nullopt;
  auto text = fs::read_regular_file(fs::real_file_system(), paths.version_dir / std::string(kCapabilitiesFileName));
  if (!text) return std::nullopt;
  auto cache = read_capability_cache(*text);
  // An absent version also fails this test, as an empty optional never equals a value.
  if (!cache || cache->version != kComponentVersion) return std::nullopt;
  InstalledToolComponent component{std::string(kComponentVersion), paths.ffmpeg, paths.ffprobe, {}, {}};
  component.encoders.insert(cache->encoders->begin(), cache->encoders->end());
  component.filters.insert(cache->filters->begin(), cache->filters->end());
  return component;
}

ComponentResult<void> write_capability_cache(const std::filesystem::path& version_dir, const NameSet& encoders,
                                             const NameSet& filters) {
  const std::string bytes = capability_cache_json(kComponentVersion, encoders, filters);
  json_file::WriteOptions options;
  // The version folder is expected to exist. A failed write is reported as permission whatever its
  // cause, a full disk included.
  options.create_folder = false;
  if (!json_file::write_text_file(version_dir / std::string(kCapabilitiesFileName), bytes, options)) {
    return tl::unexpected(ComponentError::permission);
  }
  return {};
}

// Best effort: errors are swallowed, so an old version that cannot be removed stays and the others
// are still tried.
void prune_component_versions(const std::filesystem::path& tools_dir) {
  std::error_code error;
  std::filesystem::directory_iterator it(tools_dir, error);
  if (error) return;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    const auto& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name == kComponentVersion || name == kWorkFolderName) continue;
    std::error_code status_error;
    auto status = entry.symlink_status(status_error);
    // symlink_status does not follow links, so a link to a folder is left alone, as are loose
    // files.
    if (status_error || status.type() != std::filesystem::file_type::directory) continue;
    std::error_code remove_error;
    std::filesystem::remove_all(entry.path(), remove_error);
  }
}

// Compares the unpacked executables, not the archives. A missing, linked or unreadable file is a
// mismatch, and ffprobe is hashed only when ffmpeg matched.
bool executables_match(const ComponentPaths& paths, const ToolComponentRow& row) {
  auto ffmpeg = hash_regular_file(paths.ffmpeg);
  if (!ffmpeg || *ffmpeg != row.ffmpeg.executable_sha256) return false;
  auto ffprobe = hash_regular_file(paths.ffprobe);
  return ffprobe && *ffprobe == row.ffprobe.executable_sha256;
}

// ---------------------------------------------------------------------------
// fetch_component_file

namespace {

// The partial file: created 0600 without following a link, hashed as it is written,
// capped at the decompressed ceiling.
class CeilingWriter {
 public:
  explicit CeilingWriter(int fd) : fd_(fd) {}
  ~CeilingWriter() { close(); }
  CeilingWriter(const CeilingWriter&) = delete;
  CeilingWriter& operator=(const CeilingWriter&) = delete;

  // Writes everything or gives the code that ends the file.
  std::optional<ComponentError> write(const char* data, std::size_t size) {
    while (size > 0) {
      // Tested before writing, so the file never grows past the ceiling; landing exactly on it is
      // allowed.
      if (written_ + size > kDecompressedCeiling) return ComponentError::extract;
      const auto put = sys::retrying([&] { return ::write(fd_, data, size); });
      if (!put) return is_storage_full(put.error()) ? ComponentError::no_space : ComponentError::extract;
      if (*put == 0) return ComponentError::extract;
      // Only the bytes the system took are hashed. If 10 of 30 are written, the digest gets 10 now
      // and the other 20 on later turns.
      hash_.update(data, static_cast<std::size_t>(*put));
      written_ += static_cast<std::uint64_t>(*put);
      data += *put;
      size -= static_cast<std::size_t>(*put);
    }
    return std::nullopt;
  }
  std::uint64_t written() const { return written_; }
  std::string hex() { return hash_.hex(); }
  bool make_executable() { return ::fchmod(fd_, 0755) == 0; }
  bool close() {
    if (fd_ < 0) return true;
    int rc = ::close(fd_);
    // Forgotten even when close fails, so the destructor cannot close a number that has since been
    // reused.
    fd_ = -1;
    return rc == 0;
  }

 private:
  int fd_;
  Sha256 hash_;
  std::uint64_t written_ = 0;
};

struct DStream {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ~DStream() { ZSTD_freeDStream(stream); }
};

}  // namespace

ComponentResult<std::uint64_t> fetch_component_file(const http::Client& client, const ToolComponentFile& file,
                                                    const std::filesystem::path& destination,
                                                    const std::atomic<bool>& cancel,
                                                    const std::function<void(const FetchReport&)>& report) {
  // The process id keeps two processes from sharing a partial, as in "ffmpeg.4321.part". Staying
  // in the destination's folder keeps both names on one file system, which the final rename needs.
  const auto partial =
      destination.parent_path() / fmt::format("{}.{}.part", destination.stem().string(), static_cast<long>(::getpid()));
  auto remove_quietly = [](const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  };
  // Each failure also tries to remove the destination, a file from an earlier fetch included. A
  // canceled fetch does this too.
  auto fail_with = [&](ComponentError error, bool partial_made) -> ComponentResult<std::uint64_t> {
    if (partial_made) remove_quietly(partial);
    remove_quietly(destination);
    return tl::unexpected(error);
  };

  // Stays null until on_head has opened the partial, so later code reads it as the sign that there
  // is a file to delete.
  std::unique_ptr<CeilingWriter> writer;
  DStream zstd;
  Sha256 compressed_hash;
  FetchReport progress;
  std::optional<ComponentError> stopped;  // why our own handlers ended the exchange
  std::array<char, kOutputBufferBytes> output{};

  // Decompresses the input, handing every output piece to the writer.
  auto decompress = [&](ZSTD_inBuffer& in, bool flushing) -> std::optional<ComponentError> {
    // One input piece can expand past the buffer: 70,000 bytes of output could come as 32,768,
    // 32,768 and 4,464, and the short last one ends the loop. The input is taken by reference, so
    // its position carries over between turns.
    while (true) {
      ZSTD_outBuffer out{output.data(), output.size(), 0};
      std::size_t rc = ZSTD_decompressStream(zstd.stream, &out, &in);
      // A frame cut short is not an error here, as the positive hint for more input is ignored;
      // the digest test at the end catches it.
      if (ZSTD_isError(rc)) return ComponentError::extract;
      if (out.pos > 0) {
        if (auto failed = writer->write(output.data(), out.pos)) return failed;
      }
      // Consumed, and the buffer had room: nothing more is pending.
      if (in.pos >= in.size && out.pos < out.size) return std::nullopt;
      if (flushing && out.pos == 0) return std::nullopt;
    }
  };

  if (cancel.load()) return fail_with(ComponentError::canceled, false);

  http::Request request{.method = "GET", .url = component_file_url(file)};
  // Also asked while no byte arrives, so a cancel stops a stalled transfer too.
  request.on_progress = [&cancel, &stopped](const http::Progress&) {
    if (cancel.load()) {
      // Keeps the first reason, so a cancel cannot hide a digest mismatch already found.
      if (!stopped) stopped = ComponentError::canceled;
      return false;
    }
    return true;
  };
  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    // Runs before the partial is opened, so a refused answer creates no file. A redirect status
    // that reaches this handler counts as a network failure.
    if (head.status < 200 || head.status > 299) {
      stopped = ComponentError::network;
      return false;
    }
    // Used for progress reports alone. A value that is not wholly digits, such as "12a", is
    // ignored and does not fail the fetch.
    if (auto length = head.headers.get("Content-Length")) {
      std::uint64_t value = 0;
      auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), value);
      if (ec == std::errc() && end == length->data() + length->size()) progress.stated_length = value;
    }
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      stopped = ComponentError::permission;
      return false;
    }
    // A partial file left by an earlier attempt keeps its old mode on O_TRUNC.
    if (::fchmod(fd, 0600) != 0) {
      ::close(fd);
      stopped = ComponentError::permission;
      return false;
    }
    writer = std::make_unique<CeilingWriter>(fd);
    if (zstd.stream == nullptr || ZSTD_isError(ZSTD_initDStream(zstd.stream))) {
      stopped = ComponentError::extract;
      return false;
    }
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    compressed_hash.update(chunk.data(), chunk.size());
    // Counted before the limit test: with a manifest size of 100, a total of 100 passes and 101
    // stops before anything of that piece is decompressed. A size of 0 turns the limit off.
    progress.received += chunk.size();
    // The manifest size is exact for the pinned digest: anything beyond it cannot match.
    if (file.size > 0 && progress.received > file.size) {
      stopped = ComponentError::digest_mismatch;
      return false;
    }
    ZSTD_inBuffer in{chunk.data(), chunk.size(), 0};
    if (auto failed = decompress(in, false)) {
      stopped = failed;
      return false;
    }
    if (report) report(progress);
    // Asked after the report, so a cancel raised inside the callback stops the fetch at this
    // piece.
    if (cancel.load()) {
      stopped = ComponentError::canceled;
      return false;
    }
    return true;
  };

  auto head = client.stream(request, handlers);
  const bool partial_made = writer != nullptr;
  // Our own reason comes first, since an exchange ended by a handler may also come back as a
  // failed stream and would then be reported as a network error.
  if (stopped) return fail_with(*stopped, partial_made);
  if (!head) return fail_with(cancel.load() ? ComponentError::canceled : ComponentError::network, partial_made);
  if (!writer) return fail_with(ComponentError::network, false);

  ZSTD_inBuffer rest{nullptr, 0, 0};
  if (auto failed = decompress(rest, true)) return fail_with(*failed, true);
  // An archive that unpacks to nothing is reported as extract, before the digests are looked at.
  if (writer->written() == 0) return fail_with(ComponentError::extract, true);
  // The first digest covers the bytes received, the second the bytes written to disk, so a fault
  // in transfer or in unpacking shows up.
  if (compressed_hash.hex() != file.archive_sha256 || writer->hex() != file.executable_sha256) {
    return fail_with(ComponentError::digest_mismatch, true);
  }
  // Executable only now that both digests matched.
  if (!writer->make_executable() || !writer->close()) return fail_with(ComponentError::permission, true);
  std::error_code renamed;
  // Closed by now, the partial replaces any file at the destination in one step, so a reader sees
  // the old file or the complete new one.
  std::filesystem::rename(partial, destination, renamed);
  if (renamed) return fail_with(ComponentError::permission, true);
  return progress.received;
}

}  // namespace tessaran::video
