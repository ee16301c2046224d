/*
 * Brings one creation's media into a synced folder, and picks up downloads that a stop
 * interrupted. download_creation checks ledger and filters, asks for the media and the naming
 * convention, streams into a partial file through fetch_into_partial, reads it back, records place
 * and hash as in progress, and renames it. The row turns 'done' only after the folder's names are
 * synced, which flush_placed_names forces. settle_placed_downloads handles files already at their
 * name, finish_interrupted_downloads the partials left behind. The partials in use, the recently
 * placed files and one HTTP client are shared by the whole process, each under its own mutex.
 */
#include "sync/transfer/downloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "base/fs/folder_syncs.h"
#include "base/log/log.h"
#include "base/path_safety.h"
#include "base/system_call.h"
#include "base/url/url.h"
#include "base/utf8.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/local_paths.h"
#include "sync/local/sync_trash.h"
#include "sync/transfer/down_entries.h"
#include "sync/transfer/download_utils.h"
#include "sync/transfer/media_kinds.h"
#include "sync/transfer/transfer_services.h"

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;
using product_api::sync_fail;
using product_api::SyncError;
using product_api::SyncResult;

constexpr std::string_view kTarget = kDownloaderLogTarget;
// Bounds the loop in download_creation that looks for another name when a file takes the chosen
// one before the rename.
constexpr int kMaxPlacementAttempts = 16;
// A recursive link's folders go 12 deep below its own.
constexpr int kMaxPartialDepth = 13;

std::string error_text(int error) { return std::strerror(error); }

// Partial files of downloads running in this process: a leftover of that name
// is removed only when no running download holds it.
std::mutex partials_mutex;
std::set<std::string> partials_in_use;  // guarded by partials_mutex

// Holds a partial's path in partials_in_use for as long as the object lives. The insertion itself
// is the test, so of two claims on one path only the first gets claimed(), and the other must
// leave the file alone. The key is the path's text.
class PartialClaim {
 public:
  explicit PartialClaim(fs::path path) : path_(std::move(path)) {
    std::lock_guard<std::mutex> lock(partials_mutex);
    claimed_ = partials_in_use.insert(path_.string()).second;
  }
  ~PartialClaim() {
    // A claim that lost must not erase the path, which belongs to the claim that won.
    if (!claimed_) return;
    std::lock_guard<std::mutex> lock(partials_mutex);
    partials_in_use.erase(path_.string());
  }
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  fs::path path_;
  bool claimed_ = false;
};

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Exclusive, through the link folder's handle: never through a link, never into a file
// someone else writes.
Result<tessaran::fs::File> create_partial(const LinkFolder& folder, const fs::path& path) {
  const tessaran::fs::OpenMode mode{O_WRONLY | O_CREAT | O_EXCL, 0644};
  // Two rounds at most: the first may meet a leftover and remove it, the second opens the cleared
  // name. download_creation holds the PartialClaim at this point, so a regular file found here is
  // not being written by another download of this process.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = folder.open(path, mode);
    if (file) return std::move(*file);
    if (file.error() != std::errc::file_exists || attempt == 1) return fail(file.error().message());
    auto info = folder.lstat(path);
    if (!info) return fail(info.error().message());
    // A leftover of an earlier run; a link or folder of that name is not ours to remove.
    if (info->type != tessaran::fs::FileType::Regular) return fail(error_text(EEXIST));
    if (auto removed = folder.remove(path); !removed) return fail(removed.error().message());
  }
  return fail(error_text(EEXIST));
}

// A partial a download owns: whatever ends it early (an error, a skip, a ledger write,
// no free name, a throw) removes it, unless it was kept (placed, or handed to the
// caller). Only a kill leaves one behind, for the start-up.
class OwnedPartial {
 public:
  // Keeps a reference to the folder, which must outlive this object.
  OwnedPartial(const LinkFolder& folder, fs::path path) : folder_(folder), path_(std::move(path)) {}
  ~OwnedPartial() {
    if (!kept_) (void)folder_.remove(path_);
  }
  OwnedPartial(const OwnedPartial&) = delete;
  OwnedPartial& operator=(const OwnedPartial&) = delete;
  void keep() { kept_ = true; }

 private:
  const LinkFolder& folder_;
  fs::path path_;
  bool kept_ = false;
};

// Digits only: a value such as "+5" or "1, 2" gives none, and the transfer then runs without a
// length to compare with.
std::optional<std::uint64_t> announced_length(const http::ResponseHead& head) {
  auto value = head.headers.get("Content-Length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. For 18446744073709551615 the digits
    // so far, 1844674407370955161, equal (max - 5) / 10 and the last 5 is accepted. With a last
    // digit of 6 the bound falls to 1844674407370955160 and the value is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// High half first, so the byte 0x1f becomes "1f". The digits must stay lower-case, because the
// result is compared as text with hashes from sha256_hex_of.
std::string hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

// The pass syncs the folder once for all its downloads (or at the batch's 64th name); the
// entry is "done" only after that sync, so no commit can carry it to the disk before its
// file's name.
void settle_after_folder_sync(Ledger& ledger, const fs::path& folder, const std::string& folder_reference,
                              const std::string& sqid) {
  // The callback may run after download_creation has returned, so it holds its own copies of the
  // two strings. The ledger is held by reference and must still exist then.
  ledger.placed_names().note(folder, [&ledger, folder_reference, sqid] {
    // A failed write only warns. The row stays 'in_progress' with its place and hash, which is
    // what settle_placed_downloads looks for.
    if (auto done = mark_placed_download_done(ledger, folder_reference, sqid); !done) {
      log::warn(kTarget, "sync: could not record the download of {} as done: {}", sqid, done.error());
    }
  });
}

}  // namespace

// Streams the URL into the partial and hashes the bytes as they arrive. On success `ended` is
// empty, `hash` and `received` are set, and the partial stays on disk for the caller to place or
// remove. Otherwise `ended` holds the outcome, and a partial created by this call is removed.
Transfer fetch_into_partial(const http::Client& client, const std::string& url, const LinkFolder& folder,
                            const fs::path& partial, std::uint64_t limit, const std::function<void()>& transferred,
                            std::function<bool(const http::Progress&)> on_progress) {
  Transfer result;
  tessaran::fs::FileSystem& files = folder.files();
  tessaran::fs::File file;
  std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    result.ended = sync_fail(SyncError::io("could not start SHA-256"));
    return result;
  }
  std::optional<std::uint64_t> announced;
  // Stays empty until this call has created the file. A refused status, or a name that something
  // else holds, therefore removes nothing.
  std::optional<OwnedPartial> created;
  // The common end for all failures: keeps the outcome, closes the file, then removes the partial
  // through `created`. A set result.ended also tells the code after stream() that the reason is
  // already known.
  const auto end_with = [&](SyncResult<DownloadOutcome> outcome) {
    result.ended = std::move(outcome);
    if (file.is_open()) (void)files.close(file);
    created.reset();
  };

  http::StreamHandlers handlers;
  handlers.on_head = [&](const http::ResponseHead& head) {
    if (head.status < 200 || head.status > 299) {
      end_with(sync_fail(SyncError::api(fmt::format("HTTP {}: download failed", head.status))));
      return false;
    }
    announced = announced_length(head);
    // An announced length over the limit ends the download before a file is created.
    if (announced && *announced > limit) {
      end_with(Skipped{std::string(kOverLimitText)});
      return false;
    }
    auto opened = create_partial(folder, partial);
    if (!opened) {
      end_with(sync_fail(SyncError::io(fmt::format("could not create {}: {}", partial.string(), opened.error()))));
      return false;
    }
    file = std::move(*opened);
    if (!created) created.emplace(folder, partial);
    return true;
  };
  handlers.on_data = [&](std::string_view chunk) {
    if (auto written = tessaran::fs::write_all(files, file, chunk); !written) {
      end_with(
          sync_fail(SyncError::io(fmt::format("write error at {}: {}", partial.string(), written.error().message()))));
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    result.received += chunk.size();
    // The announced length may be absent or wrong, so the bytes are counted as well. Exactly
    // `limit` bytes pass. The chunk that goes over is already written by now, and end_with removes
    // it with the partial.
    if (result.received > limit) {
      end_with(Skipped{std::string(kOverLimitText)});
      return false;
    }
    return true;
  };

  http::Request request;
  request.method = "GET";
  request.url = url;
  request.on_progress = std::move(on_progress);
  auto head = client.stream(request, handlers);
  // Runs as soon as the stream is over, whether it succeeded or failed, and before the flush to
  // disk.
  if (transferred) transferred();
  // A reason set by a handler goes before whatever the client reports about the stream that the
  // handler stopped.
  if (result.ended) return result;
  if (!head) {
    // The client's text names no URL: signed media URLs stay out of the ledger and the pages.
    const http::Error& error = head.error();
    // Picks the clearest message. A body that broke off short of its announced length is told with
    // both numbers, other errors after the file was created as stream errors, and those before it
    // as a failed request.
    if (created && announced && error.kind() == http::ErrorKind::Body && result.received != *announced) {
      end_with(sync_fail(SyncError::api(fmt::format(
          "truncated download: the response announced {} bytes and delivered {}", *announced, result.received))));
    } else if (created) {
      end_with(sync_fail(SyncError::api(fmt::format("download stream error: {}", error.text()))));
    } else {
      end_with(sync_fail(SyncError::api(fmt::format("download request failed: {}", error.text()))));
    }
    return result;
  }
  if (!created) {
    end_with(sync_fail(SyncError::io(fmt::format("could not create {}: no answer body", partial.string()))));
    return result;
  }
  // Flush, size check and close come in this order, and each can still reveal that written bytes
  // were not kept. The contents must be on disk before the caller gives them their final name;
  // otherwise a power cut could leave that name on an incomplete file.
  if (auto synced = files.sync(file); !synced) {
    end_with(sync_fail(
        SyncError::io(fmt::format("could not flush {} to disk: {}", partial.string(), synced.error().message()))));
    return result;
  }
  if (auto info = files.info(file); !info || info->size != result.received) {
    end_with(
        sync_fail(SyncError::io(fmt::format("could not flush {} to disk: its size differs from the {} bytes received",
                                            partial.string(), result.received))));
    return result;
  }
  if (auto closed = files.close(file); !closed) {
    end_with(sync_fail(
        SyncError::io(fmt::format("could not flush {} to disk: {}", partial.string(), closed.error().message()))));
    return result;
  }
  // A stream that ended without an error is compared too: 480 bytes received of 500 announced is a
  // failure. Without an announced length there is nothing to compare.
  if (announced && result.received != *announced) {
    end_with(sync_fail(SyncError::api(fmt::format(
        "truncated download: the response announced {} bytes and delivered {}", *announced, result.received))));
    return result;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> bytes{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(digest.get(), bytes.data(), &size);
  result.hash = hex(bytes.data(), size);
  // From here the partial belongs to the caller. Without this, `created` would remove it on
  // return.
  created->keep();
  return result;
}

namespace {

// One second is 10,000,000 ticks, counted from an earlier start than the Unix epoch: 2 s becomes
// 20,000,000 plus kUnixEpochAsFileTime. Times before 1970 are raised to the epoch, so -5 gives the
// same as 0. A value too large for 64 bits gives none, and callers then leave the file's dates
// alone.
std::optional<FileTime> file_time_of_seconds(std::int64_t seconds) {
  const std::int64_t clamped = seconds < 1 ? 0 : seconds;
  std::int64_t ticks = 0;
  if (__builtin_mul_overflow(clamped, 10'000'000, &ticks) ||
      __builtin_add_overflow(ticks, static_cast<std::int64_t>(kUnixEpochAsFileTime), &ticks)) {
    return std::nullopt;
  }
  return static_cast<FileTime>(ticks);
}

std::string product_origin() {
  auto base = Url::parse(product_api::api_base_url());
  return base ? base->origin() : std::string();
}

FileNameInputs name_inputs(const SyncLink& link, const product_api::FileItem& item,
                           const product_api::Creation& creation, std::string_view identifier,
                           std::string_view extension, std::int64_t name_date, std::uint32_t sequence) {
  FileNameInputs inputs;
  inputs.prompt = item.name;
  inputs.tool = creation.tool;
  inputs.format = std::string(extension);
  inputs.project = link.project_name;
  inputs.folder = link.folder_name;
  inputs.identifier = std::string(identifier);
  // The item's tags win as a whole. The creation's are used only when the item has none; the two
  // lists are not merged.
  const auto& tags = item.user_tags.empty() ? creation.user_tags : item.user_tags;
  for (const auto& tag : tags) inputs.tags.push_back({tag.name, tag.is_default});
  inputs.created_at = name_date;
  inputs.sequence = sequence;
  return inputs;
}

SyncError unusable_name(std::string_view detail) {
  return SyncError::api(fmt::format("the server sent an unusable name for a local file ({})", detail));
}

// A name made from the server's texts: one plain component, so `folder/name` stays in the
// folder (a link of that name is the partial's and the placement's own concern).
bool is_one_plain_name(std::string_view name) {
  return is_plain_relative_path(name) && name.find('/') == std::string_view::npos;
}

}  // namespace

// Opens through the link folder's handle, where file_sha256_hex opens by path.
Result<std::string> sha256_beneath(const LinkFolder& folder, const fs::path& path) {
  auto file = folder.open(path, tessaran::fs::OpenMode::read());
  if (!file) return fail(fmt::format("could not open {}: {}", path.string(), file.error().message()));
  return sha256_hex_of(folder.files(), *file);
}

// False covers each doubt: nothing there, not a regular file, or not readable. A true answer means
// that the bytes were read and matched.
bool has_same_content(const LinkFolder& folder, const fs::path& path, std::string_view hash) {
  auto info = folder.lstat(path);
  if (!info || info->type != tessaran::fs::FileType::Regular) return false;
  auto actual = sha256_beneath(folder, path);
  return actual && *actual == hash;
}

bool has_same_content(const fs::path& path, std::string_view hash) {
  auto folder = LinkFolder::open(path.parent_path());
  return folder && has_same_content(*folder, path, hash);
}

Result<fs::path> free_local_name(const fs::path& folder, std::string_view name, std::string_view hash) {
  auto opened = LinkFolder::open(folder);
  if (!opened) return fail(std::move(opened.error()));
  return free_local_name(*opened, folder, name, hash);
}

// Tries the name itself, then numbers 2 to 999. A file that already holds the same bytes counts as
// usable, so fetching the same content again does not pile up numbered copies. The answer reserves
// nothing: another program can take the name before the rename, which is why download_creation
// calls this in a loop.
Result<fs::path> free_local_name(const LinkFolder& below, const fs::path& folder, std::string_view name,
                                 std::string_view hash) {
  // Free, or a regular file that already holds these bytes.
  const auto usable = [&](const fs::path& candidate) -> Result<bool> {
    auto info = below.lstat(candidate);
    if (!info) {
      if (info.error() == std::errc::no_such_file_or_directory) return true;
      // A candidate that cannot be inspected ends the search. Passing over it could give a second
      // name to content that is already there.
      return fail(fmt::format("could not inspect {}: {}", candidate.string(), info.error().message()));
    }
    if (info->type != tessaran::fs::FileType::Regular) return false;
    auto actual = sha256_beneath(below, candidate);
    if (!actual) return fail(std::move(actual.error()));
    return *actual == hash;
  };
  const fs::path first = folder / std::string(name);
  auto free = usable(first);
  if (!free) return fail(std::move(free.error()));
  if (*free) return first;

  // The number goes before the last dot: "clip.mp4" becomes "clip (2).mp4" and "a.tar.gz" becomes
  // "a.tar (2).gz". A dot in first place starts no extension, so ".notes" becomes ".notes (2)".
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string_view::npos && dot != 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot + 1) : std::string_view();
  for (int n = 2; n <= 999; ++n) {
    const std::string candidate_name =
        has_extension ? fmt::format("{} ({}).{}", stem, n, extension) : fmt::format("{} ({})", stem, n);
    const fs::path candidate = folder / candidate_name;
    auto taken = usable(candidate);
    if (!taken) return fail(std::move(taken.error()));
    // True here means that the candidate can be used: it is free or already holds these bytes.
    if (*taken) return candidate;
  }
  return fail(fmt::format("every name from \"{}\" to number 999 is taken", name));
}

namespace {

// What lstat saw of a file just after it was placed. take_placed_download compares device, inode,
// size and modification time to tell whether the file is still the same and untouched. `order`
// links the record to its newest entry in placed_order.
struct PlacedDownload {
  std::uint64_t order = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};
};

// By canonical path; `placed_order` holds the paths oldest first, each with the order it was noted in.
std::mutex placed_mutex;
std::unordered_map<std::string, PlacedDownload> placed_downloads;  // guarded by placed_mutex
std::deque<std::pair<std::uint64_t, std::string>> placed_order;    // guarded by placed_mutex
std::uint64_t placed_count = 0;                                    // guarded by placed_mutex

// Both the noting and the taking go through this, so one file reached by two spellings, or through
// a linked folder, has one key. When the path cannot be resolved, only its text is tidied.
std::string canonical_text(const fs::path& file) {
  std::error_code error;
  fs::path canonical = fs::weakly_canonical(file, error);
  return error ? file.lexically_normal().string() : canonical.string();
}

}  // namespace

// Must run after the file's dates are set, as in download_creation: the modification time is part
// of the record, and a later change would make the file look altered. A link or folder at the path
// is not noted.
void note_placed_download(const fs::path& file) {
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  std::string path = canonical_text(file);
  std::lock_guard<std::mutex> lock(placed_mutex);
  const std::uint64_t order = ++placed_count;
  placed_downloads[path] =
      PlacedDownload{order, info.st_dev, info.st_ino, static_cast<std::uint64_t>(info.st_size), info.st_mtim};
  placed_order.emplace_back(order, std::move(path));
  while (placed_order.size() > kPlacedDownloadsKept) {
    auto found = placed_downloads.find(placed_order.front().second);
    // A path noted twice has two entries in the queue. If it was noted as 1 and again as 5, the
    // map holds 5 when entry 1 reaches the front, so only the queue entry goes. Without the
    // comparison the newer record would be lost with it.
    if (found != placed_downloads.end() && found->second.order == placed_order.front().first) {
      placed_downloads.erase(found);
    }
    placed_order.pop_front();
  }
}

// Answers once per noted file: a record that is found is erased whether it matches or not, so a
// second call gives false. Its entry in placed_order stays behind, and the trimming in
// note_placed_download copes with that.
bool take_placed_download(const fs::path& file, const ::tessaran::fs::FileInfo& info) {
  if (info.type != ::tessaran::fs::FileType::Regular) return false;
  const std::string path = canonical_text(file);
  std::lock_guard<std::mutex> lock(placed_mutex);
  auto found = placed_downloads.find(path);
  if (found == placed_downloads.end()) return false;
  const PlacedDownload& placed = found->second;
  const bool unchanged = placed.device == info.device && placed.inode == info.inode && placed.size == info.size &&
                         placed.modified.tv_sec == info.modified.tv_sec &&
                         placed.modified.tv_nsec == info.modified.tv_nsec;
  placed_downloads.erase(found);
  return unchanged;
}

SyncResult<fs::path> resolve_local_path(Result<fs::path> found, std::string_view name) {
  if (!found)
    return sync_fail(SyncError::io(fmt::format("could not resolve a local path for {}: {}", name, found.error())));
  return std::move(*found);
}

SyncResult<http::Client> build_download_client(const TransferContext& context) {
  // One client for every download with the same agent: its handles keep their
  // connections, so a file costs its requests and not a TCP and TLS handshake as well.
  static std::mutex mutex;
  static std::optional<std::pair<std::string, http::Client>> kept;
  const std::string agent = shell_user_agent(context.user_agent, false);
  // The agent was asked for before this lock, so the shell's callback does not run while the mutex
  // is held.
  std::lock_guard<std::mutex> lock(mutex);
  // Only the client of the latest agent is kept. Another agent builds a new client, which takes
  // its place below.
  if (kept && kept->first == agent) return kept->second;
  http::ClientConfig config;
  config.connect_timeout = std::chrono::seconds(5);
  config.read_timeout = std::chrono::seconds(60);
  config.total_timeout = std::chrono::seconds(1800);
  // Redirect targets get the same is_video_cdn_url test that download_creation applies to the
  // media URL itself. The two must change together, or a redirect would follow other rules than
  // the first address.
  config.redirect = check_redirect_target(5, [](const Url& url) { return is_video_cdn_url(url); });
  config.user_agent = agent;
  config.https_only = true;
  auto client = http::Client::build(std::move(config));
  if (!client) {
    return sync_fail(SyncError::io(fmt::format("could not build the download HTTP client: {}", client.error().text())));
  }
  kept.emplace(agent, *client);
  return std::move(*client);
}

// Asks the API once per project and then answers from the cache. The lock is not held during the
// request, so two tasks that miss together both ask, and the later answer stays. Failures are not
// stored, and the next call asks again.
SyncResult<NamingConvention> naming_convention_for(const TransferContext& context, NamingConventionCache& names,
                                                   std::string_view project_reference) {
  {
    std::lock_guard<std::mutex> lock(names.mutex);
    if (auto it = names.conventions.find(std::string(project_reference)); it != names.conventions.end()) {
      return it->second;
    }
  }
  auto path = product_api::api_path_with_reference("/projects/{}/naming-convention/effective", project_reference);
  if (!path) return sync_fail(std::move(path.error()));
  auto url = product_api::api_url(*path);
  if (!url) return sync_fail(std::move(url.error()));
  auto body = product_api::sync_api_request(context.api, "GET", *url, {}, std::nullopt);
  if (!body) return sync_fail(std::move(body.error()));
  // The parsed value is not used. The check is there because parse_naming_convention_text returns
  // a convention and no error, so a broken body would otherwise be cached as if it were the
  // project's convention.
  if (auto parsed = product_api::parse_api_json(*body); !parsed) return sync_fail(std::move(parsed.error()));
  NamingConvention convention = parse_naming_convention_text(*body);
  std::lock_guard<std::mutex> lock(names.mutex);
  names.conventions[std::string(project_reference)] = convention;
  return convention;
}

namespace {

struct RecordedPlacement {
  std::string local_rel_path;
  std::string content_hash;
  std::int64_t mtime = 0;
};

// Rows without a path or a hash are left out, because finish_partial needs both: the path to know
// the target and the hash to recognise the bytes.
Result<std::vector<RecordedPlacement>> done_placements(Ledger& ledger, std::string_view sqid, std::string_view folder) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto rows = sqlite::query_rows<RecordedPlacement>(
      **conn,
      "SELECT local_rel_path, content_hash, COALESCE(mtime, 0) FROM entries WHERE direction = 'down' "
      "AND state = 'done' AND creation_sqid = ?1 AND folder_reference = ?2 AND local_rel_path IS NOT NULL "
      "AND content_hash IS NOT NULL",
      {std::string(sqid), std::string(folder)}, [](const sqlite::Statement& row) -> Result<RecordedPlacement> {
        auto path = row_get_text(row, 0);
        if (!path) return fail(std::move(path.error()));
        auto hash = row_get_text(row, 1);
        if (!hash) return fail(std::move(hash.error()));
        auto mtime = row_get_int(row, 2);
        if (!mtime) return fail(std::move(mtime.error()));
        return RecordedPlacement{std::move(*path), std::move(*hash), *mtime};
      });
  if (!rows) return fail(fmt::format("Could not read the finished downloads: {}", rows.error()));
  return std::move(*rows);
}

// Any down row counts, whatever its state. finish_partial uses this to tell a partial of a known
// download from one that the ledger has no record of.
Result<bool> has_down_entry(Ledger& ledger, std::string_view sqid, std::string_view folder) {
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return fail(std::move(conn.error()));
  auto rows = sqlite::query_rows<std::int64_t>(
      **conn, "SELECT 1 FROM entries WHERE direction = 'down' AND creation_sqid = ?1 AND folder_reference = ?2 LIMIT 1",
      {std::string(sqid), std::string(folder)}, [](const sqlite::Statement& row) { return row_get_int(row, 0); });
  if (!rows) return fail(fmt::format("Could not read the downloads of {}: {}", sqid, rows.error()));
  return !rows->empty();
}

// Placed means renamed to its final name, CutShort that the caller is to remove it, Kept that it
// stays as it is. Errors also answer Kept, so a partial is not deleted on a ledger or read
// failure.
enum class PartialFate { Placed, Kept, CutShort };

// Places `partial` when a 'done' entry of its creation names a file absent beside it and
// the partial holds that entry's bytes. Any other partial of a download the ledger knows
// was cut short mid-transfer (or its bytes are at their name already): it is of no use.
// One the ledger does not know is not ours.
// Only the entries of `folders` (those the partial's directory may hold) count: a creation
// that another link also syncs is that link's business.
PartialFate finish_partial(Ledger& ledger, const LinkFolder& folder, const fs::path& partial, std::string_view sqid,
                           const std::vector<std::string>& folders) {
  std::vector<RecordedPlacement> recorded;
  for (const std::string& owner : folders) {
    auto placements = done_placements(ledger, sqid, owner);
    if (!placements) {
      log::warn(kTarget, "sync: {}", placements.error());
      return PartialFate::Kept;
    }
    std::move(placements->begin(), placements->end(), std::back_inserter(recorded));
  }
  const auto* placements = &recorded;
  std::optional<std::string> hash;
  for (const RecordedPlacement& placement : *placements) {
    const fs::path target = partial.parent_path() / placement.local_rel_path;
    // Only a target directly beside the partial is considered. A recorded path such as "sub/a.mp4"
    // has another parent and is passed over.
    if (target.parent_path() != partial.parent_path()) continue;
    // Only a target known to be missing is filled. One that exists, or cannot be inspected, is
    // left alone.
    if (auto found = folder.lstat(target); found || found.error() != std::errc::no_such_file_or_directory) {
      continue;
    }
    // Reading the whole partial is the costly step, so it waits until a target is missing, and the
    // hash then serves the remaining rows.
    if (!hash) {
      auto read = sha256_beneath(folder, partial);
      if (!read) return PartialFate::Kept;
      hash = std::move(*read);
    }
    if (*hash != placement.content_hash) continue;
    if (auto renamed = folder.rename_no_replace(partial, target); !renamed) {
      log::warn(kTarget, "sync: could not finish the download of {} into {}: {}", sqid, target.string(),
                renamed.error().message());
      // The partial still holds the complete bytes, so it is kept and a later start can try the
      // rename again.
      return PartialFate::Kept;
    }
    if (auto time = file_time_of_seconds(placement.mtime)) (void)folder.set_times(target, *time);
    log::info(kTarget, "sync: finished the download of {} that a stop cut short: {}", sqid, target.string());
    return PartialFate::Placed;
  }
  for (const std::string& owner : folders) {
    auto known = has_down_entry(ledger, sqid, owner);
    if (!known) log::warn(kTarget, "sync: {}", known.error());
    // One failed lookup is enough to keep the partial, even if a folder later in the list would
    // have known it.
    if (!known) return PartialFate::Kept;
    if (*known) return PartialFate::CutShort;
  }
  return PartialFate::Kept;
}

}  // namespace

// Turns rows 'done' whose file was renamed before a stop but whose folder sync did not get
// recorded. A row counts only when a regular file with the recorded hash lies at the recorded
// place; the others keep their state. Returns the number of rows settled, and 0 when the ledger or
// the folder cannot be read.
std::uint32_t settle_placed_downloads(Ledger& ledger, const fs::path& root, std::string_view link_reference,
                                      tessaran::fs::FileSystem& files) {
  using Placed = std::pair<std::string, RecordedPlacement>;
  Result<std::vector<Placed>> rows = std::vector<Placed>{};
  if (auto conn = sync_ledger_connection(ledger)) {
    rows = sqlite::query_rows<Placed>(
        **conn,
        "SELECT creation_sqid, local_rel_path, content_hash FROM entries WHERE folder_reference = ?1 AND direction = "
        "'down' AND state = 'in_progress' AND creation_sqid IS NOT NULL AND local_rel_path IS NOT NULL AND "
        "content_hash IS NOT NULL",
        {std::string(link_reference)}, [](const sqlite::Statement& row) -> Result<Placed> {
          auto sqid = row_get_text(row, 0);
          if (!sqid) return fail(std::move(sqid.error()));
          auto path = row_get_text(row, 1);
          if (!path) return fail(std::move(path.error()));
          auto hash = row_get_text(row, 2);
          if (!hash) return fail(std::move(hash.error()));
          return Placed{std::move(*sqid), RecordedPlacement{std::move(*path), std::move(*hash), 0}};
        });
  } else {
    rows = fail(std::move(conn.error()));
  }
  if (!rows) {
    log::warn(kTarget, "sync: could not read the downloads placed before the stop in {}: {}", link_reference,
              rows.error());
    return 0;
  }
  if (rows->empty()) return 0;
  auto folder = LinkFolder::open(root, files);
  if (!folder) return 0;
  std::vector<std::string> placed;
  std::set<fs::path> folders;
  for (const auto& [sqid, placement] : *rows) {
    const fs::path file = root / placement.local_rel_path;
    if (!is_plain_relative_path(placement.local_rel_path)) continue;
    if (!has_same_content(*folder, file, placement.content_hash)) continue;
    placed.push_back(sqid);
    // Several files often share a folder, and the set lets each folder be synced once.
    folders.insert(file.parent_path());
  }
  // The names may still be only in memory (a kill, not a power cut): durable before the rows.
  for (const fs::path& each : folders) {
    if (auto synced = files.sync_folder(each); !synced) {
      log::warn(kTarget, "sync: could not flush downloaded files' names to disk: {}", synced.error().message());
      // One folder that cannot be synced stops the whole step. No row has been changed yet, so all
      // of them are still there for a later run.
      return 0;
    }
  }
  std::uint32_t settled = 0;
  for (const std::string& sqid : placed) {
    if (auto done = mark_placed_download_done(ledger, link_reference, sqid); !done) {
      log::warn(kTarget, "sync: could not record the download of {} as done: {}", sqid, done.error());
    } else {
      ++settled;
    }
  }
  if (settled > 0)
    log::info(kTarget, "sync: recorded {} download(s) placed before the stop in {}", settled, link_reference);
  return settled;
}

// Walks the link's folder for partials that a stop left behind, and has finish_partial decide
// about each. The count returned covers only the files placed, not the partials removed.
std::uint32_t finish_interrupted_downloads(Ledger& ledger, const fs::path& root, std::string_view link_reference,
                                           tessaran::fs::FileSystem& files) {
  // A partial directly in the link's folder is the link's; one below it, a mirrored sub-folder's.
  const std::vector<std::string> own{std::string(link_reference)};
  std::vector<std::string> mirrored;
  // If the owners cannot be read, `mirrored` stays empty. finish_partial then finds no rows for
  // partials in sub-folders and keeps them.
  if (auto owned = query_subtree_owners(ledger, link_reference)) {
    for (std::string& owner : *owned) {
      if (owner != link_reference) mirrored.push_back(std::move(owner));
    }
  } else {
    log::warn(kTarget, "sync: could not read the mirrored folders of {}: {}", link_reference, owned.error());
  }
  std::uint32_t placed = 0;
  auto folder = LinkFolder::open(root, files);
  if (!folder) {
    log::debug(kTarget, "sync: no interrupted downloads to finish: {}", folder.error());
    return 0;
  }
  std::error_code error;
  fs::recursive_directory_iterator walk(root, fs::directory_options::skip_permission_denied, error);
  for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    const fs::directory_entry& entry = *walk;
    const std::string name = entry.path().filename().string();
    std::error_code status_error;
    // The status is that of the entry itself, so a link is neither entered as a folder nor taken
    // for a partial.
    const fs::file_status status = entry.symlink_status(status_error);
    if (status_error) continue;
    if (fs::is_directory(status)) {
      // The trash and other dot folders hold nothing to finish.
      if (name.starts_with('.') || walk.depth() >= kMaxPartialDepth) walk.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    // The identifier inside the file name is the only tie between a partial and its ledger rows.
    // Files whose name yields none are the user's and are not touched.
    const auto sqid = partial_name_identifier(name);
    if (!sqid) continue;
    // One a download of this run writes is left to it.
    PartialClaim claim(entry.path());
    // The claim lasts to the end of this round, so no download can begin writing the partial while
    // it is hashed, renamed or removed.
    if (!claim.claimed()) continue;
    switch (finish_partial(ledger, *folder, entry.path(), *sqid, walk.depth() == 0 ? own : mirrored)) {
      case PartialFate::Placed:
        ++placed;
        break;
      case PartialFate::CutShort:
        if (const auto removed = folder->remove(entry.path()); !removed) {
          log::warn(kTarget, "sync: could not remove the cut-short download {}: {}", entry.path().string(),
                    removed.error().message());
        } else {
          log::info(kTarget, "sync: removed the download of {} that a stop cut short: {}", *sqid,
                    entry.path().string());
        }
        break;
      case PartialFate::Kept:
        break;
    }
  }
  return placed;
}

// Takes one item from its identity checks to the placed file. Held and Skipped are answers, not
// errors: Held when the ledger, the folder's own upload or an unready item stands in the way,
// Skipped when the item or its media is not to be synced. `transferred` runs after the first
// stream; a return before the transfer does not call it, so the caller must allow for that.
SyncResult<DownloadOutcome> download_creation(const TransferContext& context, Ledger& ledger, const SyncLink& link,
                                              const product_api::FileItem& item, NamingConventionCache& names,
                                              std::uint32_t sequence, tessaran::fs::FileSystem& files,
                                              const std::function<void()>& transferred) {
  const auto ledger_error = [](std::string text) { return sync_fail(SyncError::io(std::move(text))); };
  // Identity.
  if (!item.creation) return sync_fail(SyncError::api("file item has no hydrated creation"));
  const product_api::Creation& creation = *item.creation;
  if (!creation.identifier) return sync_fail(SyncError::api("creation has no identifier (sqid)"));
  // It keys the ledger and names the partial file: never a path, whatever built the record.
  if (!product_api::is_usable_creation_identifier(*creation.identifier)) {
    return sync_fail(SyncError::api(std::string(product_api::kUnusableIdentifierText)));
  }
  if (!item.reference) return sync_fail(SyncError::api("file item has no reference"));
  const std::string& sqid = *creation.identifier;
  const std::string& folder_reference = link.folder_reference;
  const std::int64_t now = unix_now_secs();

  // Ledger pre-checks.
  // The plan reads no ledger: made first, so the checks and the mark take the lock once.
  auto plan = plan_item_download(item, link.filters, now);
  auto start = start_down_entry(ledger, folder_reference, sqid, item.reference, link.local_path, plan.has_value());
  if (!start) return ledger_error(std::move(start.error()));
  // Judged before the plan's refusal, so an item that is already settled stays Held even when
  // today's filters would skip it.
  if (start->entry && is_settled_down_state(start->entry->state)) {
    return DownloadOutcome(Held{start->entry->state == "evicted" ? HoldReason::Evicted : HoldReason::AlreadyDone});
  }
  if (start->uploaded_here) return DownloadOutcome(Held{HoldReason::UploadedHere});
  if (!plan) {
    // The plan gives its refusals as text, and this one text stands for an item that may be ready
    // later. It must stay Held: Skipped would treat it like an item the filters refuse.
    if (plan.error() == kNotReadyText) return DownloadOutcome(Held{HoldReason::NotReady});
    return DownloadOutcome(Skipped{plan.error()});
  }
  if (volume_low_for_download(link.local_path)) return sync_fail(SyncError::low_disk_space());
  const bool model = is_3d_model_item(item, creation);
  const std::optional<std::string> type_word = item_type_word(item);

  // Media.
  MediaInfo media;
  // The plan of a direct model already brings URL and format, so only the other plans cost a media
  // request.
  if (const auto* direct = std::get_if<DirectModel>(&*plan)) {
    media = MediaInfo{direct->url, direct->format};
  } else {
    auto answer = creation_media_info(context, std::get<CreationMedia>(*plan).identifier);
    if (!answer) return sync_fail(std::move(answer.error()));
    if (const auto* skipped = std::get_if<Skipped>(&*answer)) return DownloadOutcome(*skipped);
    media = default_extension_for_type(std::get<MediaInfo>(*answer), type_word);
  }

  // Kind gate.
  MediaKind kind = MediaKind::Model;
  if (model) {
    static constexpr std::array<std::string_view, 9> k3d = {"glb", "gltf", "fbx", "obj", "stl",
                                                            "3mf", "usdz", "ply", "spz"};
    const std::string lower = utf8::to_ascii_lowercase(media.extension);
    if (std::find(k3d.begin(), k3d.end(), lower) == k3d.end()) {
      // The reason stored with an ignored entry is handed to expired_model_link_reason, which
      // picks the text of the skip from it.
      auto stored = read_ignore_reason(ledger, folder_reference, sqid);
      if (!stored) return ledger_error(std::move(stored.error()));
      return DownloadOutcome(Skipped{std::string(expired_model_link_reason(*stored))});
    }
  } else {
    if (is_unsupported_document_extension(media.extension) || !media_kind_from_extension(media.extension)) {
      return DownloadOutcome(Skipped{std::string(kUnsupportedKindText)});
    }
    std::optional<std::string_view> word;
    if (type_word) word = *type_word;
    auto of = media_kind_of(word, media.extension);
    if (!of) return DownloadOutcome(Skipped{std::string(kUnsupportedKindText)});
    kind = *of;
  }
  // The kind can depend on the extension in the media answer, which the plan did not have, so the
  // kind filter is applied here.
  if (!kind_enabled(link.filters, kind)) return DownloadOutcome(Skipped{std::string(kind_turned_off_text(kind))});

  // Name.
  auto convention = naming_convention_for(context, names, link.project_reference);
  if (!convention) return sync_fail(std::move(convention.error()));
  std::optional<std::int64_t> stamp;
  if (creation.created_at) {
    stamp = parse_api_timestamp(*creation.created_at);
  } else if (item.created_at) {
    stamp = parse_api_timestamp(*item.created_at);
  }
  // The creation's date goes before the item's. If the date chosen cannot be parsed, the present
  // time is used. The value goes into the file name and the ledger's mtime, and becomes the file's
  // own date.
  const std::int64_t name_date = stamp.value_or(now);
  const std::string file_name =
      creation_file_name(*convention, name_inputs(link, item, creation, sqid, media.extension, name_date, sequence),
                         sqid, media.extension);

  // Transfer, below a handle of the link's folder.
  const fs::path folder(link.local_path);
  // A link's own folder is the person's choice, made as it is; anything below goes by handle.
  if (link.link_folder.empty()) {
    if (auto made = tessaran::fs::make_folders(files, folder); !made) {
      return sync_fail(SyncError::io(fmt::format("could not create {}: {}", folder.string(), made.error().message())));
    }
  }
  // The steps that follow reach the partial and the final file through this handle, which has to
  // stay open until the function returns.
  auto below = LinkFolder::open(link_folder_of(link), files);
  if (!below) return sync_fail(SyncError::io(std::move(below.error())));
  if (auto usable = below->check_folder(folder, true); !usable) {
    log::warn(kTarget, "sync: not downloading {}: {}", sqid, usable.error());
    return sync_fail(SyncError::io(std::move(usable.error())));
  }
  auto media_url = Url::parse(media.url);
  if (!media_url || !is_video_cdn_url(*media_url)) {
    log::warn(kTarget, "sync: {}, names a download host outside the allowlist", sqid);
    return DownloadOutcome(Skipped{"this creation has no downloadable file"});
  }
  const std::string partial_name = partial_file_name(file_name, sqid);
  for (const std::string& name : {file_name, partial_name}) {
    // Appending an absolute path with "/" would replace the folder, and a name with a slash would
    // lead below it. The partial's name is checked as well, since it is built from the same texts.
    if (!is_one_plain_name(name)) return sync_fail(unusable_name(name));
  }
  const fs::path partial = folder / partial_name;
  auto client = build_download_client(context);
  if (!client) return sync_fail(std::move(client.error()));
  const std::uint64_t limit = link.filters.max_file_bytes.value_or(kDefaultMaxFileBytes);

  // Held until the function returns, so it also covers the read-back and the rename. A second
  // download to this partial, or finish_interrupted_downloads, cannot touch the file meanwhile.
  PartialClaim claim(partial);
  if (!claim.claimed()) {
    return sync_fail(
        SyncError::io(fmt::format("could not create {}: another download is writing it", partial.string())));
  }
  Transfer transfer =
      fetch_into_partial(*client, media_url->href(), *below, partial, limit, transferred, context.api.cancel_on_stop());
  if (transfer.ended) return std::move(*transfer.ended);
  // The hash is of the bytes received: another program that wrote into the partial since
  // would have its bytes placed under the world's hash, for good. Read back (from the page
  // cache) before placing, and fetched once more on a difference.
  for (int fetches = 1;; ++fetches) {
    // Two fetches at most. A first mismatch removes the partial and downloads it again; a second
    // one gives up, with the partial removed as well. `transfer` is replaced as a whole, so hash
    // and size are those of the latest fetch.
    auto on_disk = sha256_beneath(*below, partial);
    if (on_disk && *on_disk == transfer.hash) break;
    (void)below->remove(partial);
    const std::string why = on_disk ? std::string("its bytes changed on disk after they were received")
                                    : fmt::format("it could not be read back: {}", on_disk.error());
    if (fetches == 2) {
      log::warn(kTarget, "sync: not placing {}: {}", sqid, why);
      return sync_fail(SyncError::io(fmt::format("could not place the download {}: {}", partial.string(), why)));
    }
    log::warn(kTarget, "sync: downloading {} again: {}", sqid, why);
    // `transferred` is left out here because it already ran after the first fetch.
    transfer = fetch_into_partial(*client, media_url->href(), *below, partial, limit, {}, context.api.cancel_on_stop());
    if (transfer.ended) return std::move(*transfer.ended);
  }
  // Begins only after the loop, which removes bad partials itself. It refers to `below` and is
  // declared after it, so it is destroyed first.
  OwnedPartial fetched(*below, partial);

  // Finish.
  if (auto opened = below->open(partial, tessaran::fs::OpenMode::read()); !opened) {
    // A missing mark does not stop the download. It is written to the partial, so the file already
    // carries it when it appears under its final name.
    log::warn(kTarget, "sync: could not mark {} as downloaded: {}", sqid, opened.error().message());
  } else if (auto origin_mark = write_origin_mark(*opened, product_origin()); !origin_mark) {
    log::warn(kTarget, "sync: could not mark {} as downloaded: {}", sqid, origin_mark.error());
  }
  const std::optional<FileTime> file_time = file_time_of_seconds(name_date);
  if (!file_time) log::debug(kTarget, "sync: backend date {} for {} is out of range", name_date, sqid);
  const auto size = static_cast<std::int64_t>(transfer.received);

  std::string placed_name;
  // Choosing a name, writing the row and renaming are repeated together. If "clip.mp4" is free at
  // the lookup but another program's file takes it before the rename, the next round finds "clip
  // (2).mp4" and the row is written again with that name, so it does not point at the foreign
  // file.
  for (int attempt = 0;; ++attempt) {
    auto final_path = resolve_local_path(free_local_name(*below, folder, file_name, transfer.hash), file_name);
    if (!final_path) return sync_fail(std::move(final_path.error()));
    placed_name = final_path->filename().string();
    if (placed_name.empty()) placed_name = file_name;
    std::optional<std::int64_t> external_id;
    if (creation.id) {
      // An id that is not an integer is passed as none, and the upsert then keeps an id stored
      // earlier.
      if (auto id = json_value_as_i64(*creation.id)) external_id = *id;
    }
    // In progress with its place and hash: the upload side knows the bytes from here on, and
    // a start after a stop that came before the folder's sync finds the file by this row.
    if (auto recorded = upsert_downloaded_entry(ledger, folder_reference, sqid, *item.reference, placed_name, size,
                                                name_date, transfer.hash, external_id, entry_state::kInProgress);
        !recorded) {
      return ledger_error(std::move(recorded.error()));
    }
    // Never replaces: a file that appeared meanwhile is either these bytes or someone else's.
    auto renamed = below->rename_no_replace(partial, *final_path);
    if (renamed) {
      // The file has left the partial's name, so the destructor has nothing more to remove there.
      fetched.keep();
      break;
    }
    // The rename was refused, but the wanted bytes are already at the target, which counts as
    // downloaded. `fetched` is not kept, so the now useless partial is removed on return.
    if (has_same_content(*below, *final_path, transfer.hash)) {
      settle_after_folder_sync(ledger, folder, folder_reference, sqid);
      return DownloadOutcome(Downloaded{placed_name, transfer.hash, transfer.received});
    }
    // Only a name taken in between is worth another round. Attempts count from 0, so attempt 15 is
    // the last.
    if (renamed.error() == std::errc::file_exists && attempt + 1 < kMaxPlacementAttempts) continue;
    (void)set_down_entry_state(ledger, folder_reference, sqid, "failed");
    // The row was written as in progress for a place that was not filled. It has just been set to
    // 'failed', so settle_placed_downloads no longer picks it up.
    if (is_replaced_folder_error(renamed.error())) {
      std::string text = replaced_folder_text(folder);
      log::warn(kTarget, "sync: not placing {}: {}", sqid, text);
      return sync_fail(SyncError::io(std::move(text)));
    }
    return sync_fail(SyncError::io(fmt::format("could not rename {} to {}: {}", partial.string(), final_path->string(),
                                               renamed.error().message())));
  }

  const fs::path placed = folder / placed_name;
  // Comes after the rename, since syncing the folder is what makes the new name durable. The row
  // may stay 'in_progress' for some time after this function has returned.
  settle_after_folder_sync(ledger, folder, folder_reference, sqid);
  if (file_time) {
    if (auto dated = below->set_times(placed, *file_time); !dated) {
      log::debug(kTarget, "sync: could not set the backend dates for {}: {}", sqid, dated.error());
    }
  }
  // After set_times, so that the noted modification time is the final one.
  note_placed_download(placed);
  const ActivityRow row = activity_with_creation_reference(
      new_activity_record(folder_reference, activity_kind::kDownloaded, placed_name, std::nullopt), sqid);
  if (auto inserted = insert_activity(ledger, row); !inserted) {
    // The file and its entry are in place: reporting an error here would make the caller record one.
    log::warn(kTarget, "sync: could not record the download of {} in the activity feed: {}", sqid, inserted.error());
  }
  // Comes last, so a download is registered only once its file has been placed by this call.
  spawn_download_registration(context, item, media.extension);
  return DownloadOutcome(Downloaded{placed_name, transfer.hash, transfer.received});
}

// Syncs the folders noted by settle_after_folder_sync, whose callbacks then turn the rows 'done'.
// On false, rows may still be 'in_progress' although their files are in place;
// settle_placed_downloads can settle them later.
bool flush_placed_names(Ledger& ledger) {
  auto flushed = ledger.placed_names().flush();
  if (!flushed)
    log::warn(kTarget, "sync: could not flush downloaded files' names to disk: {}", flushed.error().message());
  return flushed.has_value();
}

}  // namespace tessaran::sync
