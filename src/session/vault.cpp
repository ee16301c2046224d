/*
 * Carries session cookies from the jar to a sealed JSON file and back. On the way out a snapshot
 * thread reads the jar, keeps the cookies that match the verify URL, then serialises, seals and
 * writes them through a rename. On the way back the file is opened, parsed and filtered by age,
 * expiry and URL, and an obstacle yields an empty list instead of an error. One mutex guards the
 * replaceable resolver and file operations, another is held through the file work of a save or
 * clear. A save takes the first while holding the second, so code holding the first must not take
 * the second.
 */
#include "session/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_dirs.h"
#include "base/background_threads.h"
#include "base/clock.h"
#include "base/fs/file_system.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/log/secrets.h"
#include "base/log/shell_log_location.h"
#include "base/os_error.h"
#include "base/runtime.h"
#include "base/strict_json.h"
#include "base/strict_json_helpers.h"
#include "base/utf8.h"
#include "crash/crash.h"
#include "session/cookie_jar.h"
#include "session/quiet_window.h"
#include "session/vault_crypto.h"

namespace tessaran::session {
namespace fs = std::filesystem;
namespace sj = strict_json;
namespace {

// Returned for a top-level value that is neither object nor array, and for well-formed JSON whose
// fields do not fit.
constexpr std::string_view kUntaggedError = "data did not match any variant of untagged enum SessionVaultContents";

// Process-wide hooks behind one mutex. Readers copy a hook out under the lock and use the copy
// after releasing it, so a setter can swap it at any time.
struct VaultSettings {
  std::mutex mutex;
  std::function<Result<fs::path>()> resolver;  // guarded by mutex
  std::shared_ptr<VaultFileOps> ops;           // guarded by mutex
};

VaultSettings& settings() {
  static VaultSettings value;
  return value;
}

// Creates the default on first use, and again after a null was set. The returned shared_ptr keeps
// the object alive for the whole save even if set_vault_file_ops replaces it meanwhile.
std::shared_ptr<VaultFileOps> file_ops() {
  std::lock_guard<std::mutex> lock(settings().mutex);
  if (!settings().ops) settings().ops = std::make_shared<VaultFileOps>();
  return settings().ops;
}

// The stamp comes from a file and can be any 64-bit number, so a plain subtraction could overflow,
// which is undefined for signed integers. Overflow with a negative b means the true result is too
// large, otherwise too small. With a = 1000 and b = the int64 minimum the result is the int64
// maximum, which restore_session_vault then treats as too old.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Swaps the last extension: "tessaran-session.json" with ".json.tmp" becomes
// "tessaran-session.json.tmp". The result stays in the vault's folder, which the rename relies on,
// since a rename cannot cross file systems.
fs::path sibling(const fs::path& vault, std::string_view extension) {
  fs::path out = vault;
  out.replace_extension(extension);
  return out;
}

// Two layers of result: the outer one is a reader error, the inner one tells whether a null was
// consumed. Only when it was not is a number read.
sj::Status read_optional_i64(sj::Reader& reader, std::optional<std::int64_t>& slot) {
  auto null = reader.take_null();
  if (!null) return propagate(null);
  if (*null) {
    slot.reset();
    return {};
  }
  return sj::assign(slot, reader.read_i64());
}

// The field number is the key's position in the shape's list, so the list and the switch must
// change together: 0 is "name", 4 is "expires_unix", and the default branch takes 6, "http_only".
sj::Status read_record(sj::Reader& reader, StoredSessionCookie& out) {
  static const sj::Shape shape{"struct StoredSessionCookie",
                               {{"name"},
                                {"value"},
                                {"domain", "", false},
                                {"path", "", false},
                                {"expires_unix", "", false},
                                {"secure"},
                                {"http_only"}},
                               sj::UnknownKeys::Ignore,
                               false};
  return sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    switch (field) {
      case 0:
        return sj::store(out.name, reader.read_string());
      case 1:
        return sj::store(out.value, reader.read_string());
      case 2:
        return sj::read_optional_string(reader, out.domain);
      case 3:
        return sj::read_optional_string(reader, out.path);
      case 4:
        return read_optional_i64(reader, out.expires_unix);
      case 5:
        return sj::store(out.secure, reader.read_bool());
      default:
        return sj::store(out.http_only, reader.read_bool());
    }
  });
}

// Appends as it goes, so after an error the output still holds the records read before it;
// parse_session_vault then discards them.
sj::Status read_records(sj::Reader& reader, std::vector<StoredSessionCookie>& out) {
  if (auto ok = reader.begin_array("a sequence"); !ok) return ok;
  while (true) {
    auto more = reader.has_next_element();
    if (!more) return propagate(more);
    if (!*more) break;
    StoredSessionCookie record;
    if (auto ok = read_record(reader, record); !ok) return ok;
    // Registered as soon as it is read, before restore_session_vault passes the value on to
    // describe the cookies in its log lines.
    log::register_secret(record.value);
    out.push_back(std::move(record));
  }
  return reader.end_array();
}

// The file's text: opened when sealed, as it is otherwise; none when missing,
// unreadable, not opening or not UTF-8.
std::optional<std::string> read_vault_text(const fs::path& path) {
  auto read = tessaran::fs::read_regular_file(tessaran::fs::real_file_system(), path);
  if (!read) return std::nullopt;
  std::string bytes = std::move(*read);
  // Bytes without the seal go on unchanged, so a plain JSON vault is still readable.
  if (is_sealed_vault(bytes)) {
    auto plain = open_vault_bytes(bytes);
    if (!plain) return std::nullopt;
    bytes = std::move(*plain);
  }
  // Checked after opening, because the sealed form need not be text.
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

// Uses the same report key as the sealing failure in save_session_vault, so both count as one
// problem for the run.
void report_save_failed(const std::error_code& ec) {
  crash::report_once_per_run("vault-save-failed", ReportLevel::Error, "session vault could not be saved",
                             {{"error", redact_credentials(ec.message())}});
}

}  // namespace

std::error_code VaultFileOps::write_file(const fs::path& path, std::string_view bytes) {
  // As every private file: created afresh, never through a link planted at its name.
  return json_file::write_new_file(path, bytes);
}

// The error_code overload returns a failure instead of throwing, which lets save_session_vault go
// on to its next attempt.
std::error_code VaultFileOps::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// With a failed data_dir no key file store is made, and the resolver hands back that same error on
// each call, so saves and restores stop at the path. The key file path has to be built before
// data_dir is moved into the lambda.
void install_session_storage(Result<fs::path> data_dir) {
  std::shared_ptr<VaultKeyStore> key_file;
  if (data_dir) key_file = std::make_shared<KeyFileStore>(*data_dir / kVaultKeyFileName);
  install_vault_key_stores(secret_service_key_store(), std::move(key_file));
  set_session_data_dir_resolver([data_dir = std::move(data_dir)] { return data_dir; });
}

// An empty function brings back the default folder, as session_data_dir tests for one.
void set_session_data_dir_resolver(std::function<Result<fs::path>()> resolver) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().resolver = std::move(resolver);
}

void set_vault_file_ops(std::shared_ptr<VaultFileOps> ops) {
  std::lock_guard<std::mutex> lock(settings().mutex);
  settings().ops = std::move(ops);
}

// Not recursive: save_session_vault and clear_session_vault take it themselves, so a thread
// already holding it must not call them.
std::mutex& session_vault_lock() {
  static std::mutex lock;
  return lock;
}

// The resolver is copied and called after the lock is released, so one that is slow or that itself
// changes the settings neither blocks others nor deadlocks.
Result<fs::path> session_data_dir() {
  std::function<Result<fs::path>()> resolver;
  {
    std::lock_guard<std::mutex> lock(settings().mutex);
    resolver = settings().resolver;
  }
  auto dir = resolver ? resolver() : app_dirs::app_data_dir(log::app_identifier());
  if (!dir) return fail("Could not resolve the app data directory: " + dir.error());
  return dir;
}

Result<fs::path> session_vault_path() {
  auto dir = session_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / kVaultFileName;
}

// The first token picks the form. An object such as {"saved_at_unix":5,"cookies":[]} gives stamp 5
// and no cookies, a bare [] gives no stamp and no cookies, and 7 gives the untagged error. A
// missing stamp matters later: restore_session_vault then skips its age check.
Result<SessionVaultContents> parse_session_vault(std::string_view text) {
  auto reader = sj::Reader::from_text(text);
  auto next = reader.peek();
  if (!next) return fail(next.error().to_string());
  SessionVaultContents contents;
  sj::Status status;
  if (*next == sj::Next::Object) {
    static const sj::Shape shape{
        "struct StampedSessionVault", {{"saved_at_unix"}, {"cookies"}}, sj::UnknownKeys::Ignore, false};
    std::int64_t saved = 0;
    status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
      if (field == 0) return sj::store(saved, reader.read_i64());
      return read_records(reader, contents.cookies);
    });
    // Set before the status is examined; after a failed read the contents are dropped below, so
    // the placeholder 0 does not reach a caller.
    contents.saved_at_unix = saved;
  } else if (*next == sj::Next::Array) {
    status = read_records(reader, contents.cookies);
  } else {
    return fail(std::string(kUntaggedError));
  }
  if (!status) {
    // Malformed text keeps the reader's own message; a shape that fits neither form
    // gets the untagged one.
    const auto kind = status.error().kind;
    if (kind == sj::ErrorKind::Syntax || kind == sj::ErrorKind::Eof) return fail(status.error().to_string());
    return fail(std::string(kUntaggedError));
  }
  if (auto done = reader.finish(); !done) return fail(done.error().to_string());
  return contents;
}

// The keys must match those in read_record. An absent optional is written as null, which reads
// back as none. The replace handler puts U+FFFD in place of invalid UTF-8, where the default
// handler would throw.
std::string serialize_session_vault(std::int64_t saved_at, const std::vector<StoredSessionCookie>& cookies) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& record : cookies) {
    nlohmann::ordered_json item;
    item["name"] = record.name;
    item["value"] = record.value;
    item["domain"] = record.domain ? nlohmann::ordered_json(*record.domain) : nlohmann::ordered_json(nullptr);
    item["path"] = record.path ? nlohmann::ordered_json(*record.path) : nlohmann::ordered_json(nullptr);
    item["expires_unix"] =
        record.expires_unix ? nlohmann::ordered_json(*record.expires_unix) : nlohmann::ordered_json(nullptr);
    item["secure"] = record.secure;
    item["http_only"] = record.http_only;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json doc;
  doc["saved_at_unix"] = saved_at;
  doc["cookies"] = std::move(list);
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// An unparsable verify URL gives an empty list, which run_vault_snapshot treats like an empty jar:
// nothing is saved and it tries again.
std::vector<StoredSessionCookie> vault_cookies_from_jar(const std::vector<SessionCookie>& cookies) {
  auto url = Url::parse(session_verify_url());
  if (!url) return {};
  std::vector<StoredSessionCookie> out;
  for (const auto& cookie : cookies) {
    if (cookie_matches_url(cookie, *url)) out.push_back(to_stored_session_cookie(cookie));
  }
  return out;
}

// The clock is read once, so all the cookies in one line are described against the same moment.
std::string describe_vault_cookies(const std::vector<StoredSessionCookie>& records) {
  const std::int64_t now = unix_now_secs();
  std::string out;
  for (const auto& record : records) {
    if (!out.empty()) out += ", ";
    out +=
        describe_one_cookie(record.name, record.domain ? std::optional<std::string_view>(*record.domain) : std::nullopt,
                            record.expires_unix, record.value, now);
  }
  return out;
}

// Order counts: the same cookies in another sequence compare as different.
bool same_vault_records(const std::vector<StoredSessionCookie>& a, const std::vector<StoredSessionCookie>& b) {
  return a == b;
}

// Filters in a fixed order: age of the whole snapshot, expiry of each cookie, then the URL match.
// An empty result may therefore mean no vault, an unreadable one, or one whose cookies were all
// filtered out.
std::vector<StoredSessionCookie> restore_session_vault() {
  auto path = session_vault_path();
  if (!path) return {};
  auto text = read_vault_text(*path);
  if (!text) return {};
  auto contents = parse_session_vault(*text);
  if (!contents) {
    crash::report_once_per_run("vault-corrupt", ReportLevel::Warning,
                               "session vault has unreadable contents; treating as empty", {});
    return {};
  }
  if (contents->saved_at_unix) {
    const std::int64_t age = saturating_sub(unix_now_secs(), *contents->saved_at_unix);
    add_redacted_breadcrumb("session", fmt::format("vault: loaded snapshot age={}s", age));
    // Exactly 1,209,600 seconds still passes; 1,209,601 is discarded. A stamp later than the clock
    // gives a negative age and passes too.
    if (age > kVaultMaxAgeSecs) {
      crash::report_once_per_run("vault-too-old", ReportLevel::Info,
                                 "session vault snapshot is too old; discarding it instead of restoring",
                                 {{"vault.age_seconds", std::to_string(age)}});
      return {};
    }
  }
  auto url = Url::parse(session_verify_url());
  if (!url) return {};
  const auto& read = contents->cookies;
  add_redacted_breadcrumb("session", fmt::format("vault: holds [{}]", describe_vault_cookies(read)));
  const std::int64_t now = unix_now_secs();
  std::vector<StoredSessionCookie> kept;
  for (const auto& record : read) {
    // A cookie without an expiry is kept. One expiring this very second is not: with now at 1000,
    // 1000 goes and 1001 stays.
    if (!record.expires_unix || *record.expires_unix > now) kept.push_back(record);
  }
  if (kept.size() < read.size()) {
    std::vector<StoredSessionCookie> dropped;
    // This list feeds only the log and the report; what is returned depends on kept. An expired
    // record is left out of it when a kept one has the same name. With A expired, A live and B
    // expired, kept is [A] and only B is listed.
    for (const auto& record : read) {
      bool named = false;
      for (const auto& k : kept) named = named || k.name == record.name;
      if (kept.empty() || !named) dropped.push_back(record);
    }
    bool raw_expired = false;
    for (const auto& record : dropped) raw_expired = raw_expired || is_raw_refresh_cookie_name(record.name);
    const std::string summary = describe_vault_cookies(dropped);
    log_at_level(raw_expired ? ReportLevel::Warning : ReportLevel::Info,
                 fmt::format("vault: dropped {} expired cookie(s) [{}]", dropped.size(), summary));
    if (raw_expired) {
      crash::report_once_per_run("vault-raw-refresh-expired", ReportLevel::Warning,
                                 "the vaulted raw refresh cookie has expired; the session cannot be restored",
                                 {{"vault.dropped", summary}});
    }
  }
  std::vector<StoredSessionCookie> out;
  // The match comes last, so the expiry messages above also cover cookies for other URLs. Records
  // are moved out, so kept must not be used after this loop.
  for (auto& record : kept) {
    if (cookie_matches_url(session_cookie_from_stored(record), *url)) out.push_back(std::move(record));
  }
  return out;
}

// An empty list leaves the existing vault alone; emptying it is the job of clear_session_vault.
// The quiet window is tested before the work starts and again under the lock.
void save_session_vault(const std::vector<StoredSessionCookie>& records) {
  if (records.empty()) return;
  if (in_post_logout_quiet_window()) {
    add_redacted_breadcrumb("session", "session vault save skipped: user signed out recently");
    return;
  }
  auto path = session_vault_path();
  if (!path) return;
  const std::string plain = serialize_session_vault(unix_now_secs(), records);
  // Sealed before the lock is taken, so that work does not hold up another save or a clear.
  auto sealed = seal_vault_bytes(plain);
  std::lock_guard<std::mutex> lock(session_vault_lock());
  if (!sealed) {
    // Never written in the clear.
    crash::report_once_per_run("vault-save-failed", ReportLevel::Error, "session vault could not be saved",
                               {{"error", redact_credentials(sealed.error())}});
    return;
  }
  // A sign-out may have landed while this save waited for the lock.
  if (in_post_logout_quiet_window()) {
    add_redacted_breadcrumb("session", "session vault save skipped: user signed out recently");
    return;
  }
  // Must be compared before the write replaces the old file. The outcome only decides whether a
  // breadcrumb is left: identical records are still written, which renews the stamp and restarts
  // the 14 days.
  bool unchanged = false;
  if (auto old_text = read_vault_text(*path)) {
    if (auto old = parse_session_vault(*old_text)) unchanged = same_vault_records(old->cookies, records);
  }
  auto ops = file_ops();
  std::error_code ec;
  if (path->has_parent_path()) fs::create_directories(path->parent_path(), ec);
  if (ec) return report_save_failed(ec);

  // Up to three attempts follow: ".tmp" and rename, ".new" and rename, then a direct write. The
  // renames put a fully written file in place, so a failure before them leaves the old vault as it
  // was.
  const fs::path tmp = sibling(*path, ".json.tmp");
  const fs::path next = sibling(*path, ".json.new");
  // Clean-up results go here, so that ec still holds the error worth reporting.
  std::error_code ignored;
  ec = ops->write_file(tmp, *sealed);
  if (!ec) ec = ops->rename(tmp, *path);
  if (ec) {
    fs::remove(tmp, ignored);
    // A full disk ends the save at once, as a further attempt would need the same space.
    if (is_storage_full(ec)) return report_save_failed(ec);
    ec = ops->write_file(next, *sealed);
    if (!ec) ec = ops->rename(next, *path);
    if (!ec) {
      add_redacted_breadcrumb("session", "vault: saved via sibling after tmp+rename failed");
    } else {
      fs::remove(next, ignored);
      if (is_storage_full(ec)) return report_save_failed(ec);
      // The direct write is allowed only when the vault is known not to exist. If it exists, or
      // the check itself fails, the save gives up, since an interrupted direct write would lose
      // the old copy.
      if (fs::exists(*path, ignored) || ignored) return report_save_failed(ec);
      ec = ops->write_file(*path, *sealed);
      if (ec) return report_save_failed(ec);
      add_redacted_breadcrumb("session", "vault: saved in place after tmp+rename failed");
    }
  }
  if (!unchanged) {
    add_redacted_breadcrumb("session", fmt::format("vault: saved {} refresh cookie(s) [{}]", records.size(),
                                                   describe_vault_cookies(records)));
  }
}

// Waits for a running save, so the two never mix their file work. It does not start the quiet
// window itself: that must already be running, or a save waiting for the lock would write the
// cookies back.
void clear_session_vault() {
  auto path = session_vault_path();
  if (!path) return;
  std::lock_guard<std::mutex> lock(session_vault_lock());
  std::error_code ec;
  const bool removed = fs::remove(*path, ec);
  // A crash in the middle of a save may have left credentials in the siblings.
  std::error_code ignored;
  fs::remove(sibling(*path, ".json.tmp"), ignored);
  fs::remove(sibling(*path, ".json.new"), ignored);
  // Removing a missing file gives false without an error, so the breadcrumb appears only when a
  // vault was really deleted.
  if (removed && !ec) add_redacted_breadcrumb("session", "vault: cleared");
}

void clear_session_vault_in_background() {
  (void)runtime::global().spawn_blocking([] { clear_session_vault(); });
}

// A failed jar read and a jar without matching cookies both use up an attempt. Pauses come before
// the second and third, about two seconds in all. The first non-empty set ends the loop whether or
// not its save succeeded, as save_session_vault returns no result.
void run_vault_snapshot() {
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0 && !threads::background_sleep_for(std::chrono::seconds(1))) return;  // the run is ending
    auto cookies = read_jar_session_cookies("vault_snapshot");
    if (!cookies) continue;
    auto records = vault_cookies_from_jar(*cookies);
    if (!records.empty()) {
      save_session_vault(records);
      return;
    }
  }
  add_redacted_breadcrumb("session", fmt::format("vault snapshot: empty after {} attempts", kAttempts));
}

void spawn_vault_snapshot() {
  // A background thread: it reads the jar, logs and saves until the end of the run
  // stops it. No thread: this page load leaves the vault as it was.
  (void)threads::spawn_background("vault-snapshot", run_vault_snapshot);
}

}  // namespace tessaran::session
