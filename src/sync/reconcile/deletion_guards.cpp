/*
 * Settles whether files absent from the remote or from disk are believed gone, and moves a local
 * file to the trash. One absence is not enough: each miss raises missing_count in the ledger, and
 * two confirm it. mass_missing_guard also holds back the loss of half a folder or more until the
 * same set has been absent for enough passes, a streak kept in the ledger's meta values.
 * audit_files does the disk side and refuses to answer when the folder may only be unreachable.
 * move_entry_file_to_trash takes one ledger entry and moves its file only if it still matches the
 * download.
 */
#include "sync/reconcile/deletion_guards.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <span>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/path_safety.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/link_folder.h"
#include "sync/local/relocate.h"
#include "sync/local/sync_trash.h"
#include "sync/reconcile/ledger_steps.h"
#include "sync/reconcile/name_index.h"
#include "sync/transfer/download_utils.h"

namespace tessaran::sync {
namespace {

namespace stdfs = std::filesystem;
using product_api::sync_fail;
using product_api::SyncError;
using product_api::SyncResult;

// The statements over a list of identifiers take this many at once: one statement
// for each chunk rather than one for each identifier.
constexpr std::size_t kIdentifiersPerStatement = 250;

// The down entries of folder ?2 whose identifier is one of `in` (placeholders from ?3).
std::string down_where_in(std::string_view in) {
  return fmt::format(
      "WHERE folder_reference = ?2 AND direction = 'down' AND creation_sqid IS NOT NULL AND creation_sqid IN ({})", in);
}

// "?3, ?4, ..." for `count` identifiers.
std::string placeholders(std::size_t count) {
  std::string text;
  // Numbering starts at 3 because ?1 carries the time and ?2 the folder in the statements built
  // here; a count of 3 gives "?3, ?4, ?5".
  for (std::size_t i = 0; i < count; ++i) text += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 3);
  return text;
}

// The leading values must be the time and the folder, in that order, so that they land on ?1 and
// ?2 and the identifiers on ?3 onwards.
sqlite::Params chunk_params(sqlite::Params leading, std::span<const std::string> chunk) {
  leading.reserve(leading.size() + chunk.size());
  for (const std::string& identifier : chunk) leading.emplace_back(identifier);
  return leading;
}

// Stops at the first chunk that fails and returns its error; an empty list runs nothing. With 600
// identifiers the chunks hold 250, 250 and 100.
template <class Each>
Result<void> for_each_chunk(const std::vector<std::string>& identifiers, Each&& each) {
  const std::span<const std::string> all(identifiers);
  for (std::size_t at = 0; at < all.size(); at += kIdentifiersPerStatement) {
    if (auto ran = each(all.subspan(at, std::min(kIdentifiersPerStatement, all.size() - at))); !ran) return ran;
  }
  return {};
}

// One statement prepared for full chunks and one for the last, shorter chunk.
class ChunkStatements {
 public:
  ChunkStatements(StatementBatch& batch, std::function<std::string(std::string_view)> sql)
      : batch_(batch), sql_(std::move(sql)) {}

  // Hands out the prepared statement with `count` placeholders, preparing it on first use. For 600
  // identifiers the full statement is prepared once and used twice, then the one for 100 is
  // prepared.
  Result<std::size_t> for_size(std::size_t count) {
    auto& slot = count == kIdentifiersPerStatement ? full_ : last_;
    // A statement fits one exact number of placeholders, so a slot holding another count is
    // prepared again.
    if (!slot || slot->first != count) {
      auto prepared = batch_.prepare(sql_(placeholders(count)));
      if (!prepared) return fail(std::move(prepared.error()));
      slot = std::pair{count, *prepared};
    }
    return slot->second;
  }

 private:
  // Held by reference: the batch has to outlive this object.
  StatementBatch& batch_;
  std::function<std::string(std::string_view)> sql_;
  // Each slot pairs a placeholder count with the number the batch gave the statement.
  std::optional<std::pair<std::size_t, std::size_t>> full_;
  std::optional<std::pair<std::size_t, std::size_t>> last_;
};

SyncResult<void> io_fail(std::string_view message, const std::string& cause) {
  return sync_fail(SyncError::io(fmt::format("{}: {}", message, cause)));
}

// Reads a decimal count with an optional leading plus. Empty text, a lone plus, any other
// character or a value above UINT32_MAX gives none.
std::optional<std::uint32_t> parse_streak(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value stays below 43 billion and cannot wrap however
    // long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Sets the miss count of the named down entries back to 0, so a later absence has to be seen twice
// again before it counts.
SyncResult<void> reset_missing_counts(Ledger& ledger, std::string_view folder_reference,
                                      const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return {};
  constexpr std::string_view kMessage = "Could not reset missing_count";
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  auto batch = StatementBatch::begin(**conn);
  if (!batch) return io_fail(kMessage, batch.error());
  // A row already at 0 is left alone, so an unchanged item keeps its updated_at.
  ChunkStatements reset(*batch, [](std::string_view in) {
    return fmt::format("UPDATE entries SET missing_count = 0, updated_at = ?1 {} AND missing_count <> 0",
                       down_where_in(in));
  });
  // Read once, so that rows from all chunks get the same time.
  const std::int64_t now = unix_now_secs();
  const auto ran = for_each_chunk(identifiers, [&](std::span<const std::string> chunk) -> Result<void> {
    auto statement = reset.for_size(chunk.size());
    if (!statement) return fail(std::move(statement.error()));
    auto changed = batch->run(*statement, chunk_params({now, folder_reference}, chunk));
    if (!changed) return fail(std::move(changed.error()));
    return {};
  });
  // The batch is committed after a failure too, and the caller gets the chunk's error rather than
  // the commit's. An error therefore does not mean that no row has changed.
  if (!ran) {
    (void)batch->commit();
    return io_fail(kMessage, ran.error());
  }
  if (auto committed = batch->commit(); !committed) return io_fail(kMessage, committed.error());
  return {};
}

// Adds a miss to each named entry in state 'failed' and turns those that reach two into 'gone'. An
// entry at 0 goes to 1 and stays failed; on the next call it goes to 2 and is settled.
SyncResult<void> settle_failed_as_gone(Ledger& ledger, std::string_view folder_reference,
                                       const std::vector<std::string>& identifiers) {
  if (identifiers.empty()) return {};
  constexpr std::string_view kMessage = "Could not settle a failed download as gone";
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  auto batch = StatementBatch::begin(**conn);
  if (!batch) return io_fail(kMessage, batch.error());
  ChunkStatements bump(*batch, [](std::string_view in) {
    return fmt::format("UPDATE entries SET missing_count = missing_count + 1, updated_at = ?1 {} AND state = 'failed'",
                       down_where_in(in));
  });
  ChunkStatements settle(*batch, [](std::string_view in) {
    return fmt::format(
        "UPDATE entries SET state = 'gone', last_seen_at = ?1, updated_at = ?1 {} "
        "AND state = 'failed' AND missing_count >= 2",
        down_where_in(in));
  });
  const std::int64_t now = unix_now_secs();
  const auto ran = for_each_chunk(identifiers, [&](std::span<const std::string> chunk) -> Result<void> {
    const sqlite::Params params = chunk_params({now, folder_reference}, chunk);
    // The bump has to run first, because the settling statement tests the count it has just
    // raised; the other way round an entry would need a third call. Both number their placeholders
    // alike, so one set of parameters serves both.
    for (ChunkStatements* step : {&bump, &settle}) {
      auto statement = step->for_size(chunk.size());
      if (!statement) return fail(std::move(statement.error()));
      if (auto changed = batch->run(*statement, params); !changed) return fail(std::move(changed.error()));
    }
    return {};
  });
  if (!ran) {
    (void)batch->commit();
    return io_fail(kMessage, ran.error());
  }
  if (auto committed = batch->commit(); !committed) return io_fail(kMessage, committed.error());
  return {};
}

// Adds a miss to each named entry in state 'done' and returns those now at two or more. An entry
// at 1 comes back with 2, and while it stays 'done' each further call returns it again.
// Identifiers should not repeat, since a repeat in a later chunk would count as another miss.
SyncResult<std::vector<LedgerEntry>> bump_missing_done_entries(Ledger& ledger, std::string_view folder_reference,
                                                               const std::vector<std::string>& identifiers) {
  std::vector<LedgerEntry> confirmed;
  if (identifiers.empty()) return confirmed;
  constexpr std::string_view kMessage = "Could not bump missing_count";
  auto conn = sync_ledger_connection(ledger);
  if (!conn) return sync_fail(SyncError::io(std::move(conn.error())));
  auto batch = StatementBatch::begin(**conn);
  if (!batch) return sync_fail(SyncError::io(fmt::format("{}: {}", kMessage, batch.error())));
  // The bumped rows come back from the update itself; those missed twice or more are confirmed.
  ChunkStatements bump(*batch, [](std::string_view in) {
    return fmt::format(
        "UPDATE entries SET missing_count = missing_count + 1, updated_at = ?1 {} AND state = 'done' RETURNING {}",
        down_where_in(in), kLedgerEntryColumns);
  });
  const std::int64_t now = unix_now_secs();
  const auto ran = for_each_chunk(identifiers, [&](std::span<const std::string> chunk) -> Result<void> {
    auto statement = bump.for_size(chunk.size());
    if (!statement) return fail(std::move(statement.error()));
    return batch->read_each(*statement, chunk_params({now, folder_reference}, chunk), [&](LedgerEntry entry) {
      // RETURNING gives the values after the update, so this count already includes the present
      // miss.
      if (entry.missing_count >= 2) confirmed.push_back(std::move(entry));
    });
  });
  if (!ran) {
    (void)batch->commit();
    return sync_fail(SyncError::io(fmt::format("{}: {}", kMessage, ran.error())));
  }
  if (auto committed = batch->commit(); !committed) {
    return sync_fail(SyncError::io(fmt::format("{}: {}", kMessage, committed.error())));
  }
  // The update gives its rows in no set order; they go in the order they were asked for.
  if (confirmed.size() > 1) {
    // The keys are views into `identifiers`, which must stay unchanged while the map is in use.
    std::unordered_map<std::string_view, std::size_t> asked;
    asked.reserve(identifiers.size());
    for (std::size_t i = 0; i < identifiers.size(); ++i) asked.emplace(identifiers[i], i);
    // The lookup relies on each row having been picked by the IN list, so its identifier is among
    // those asked for.
    const auto place = [&](const LedgerEntry& entry) { return asked.at(entry.creation_sqid.value_or("")); };
    std::sort(confirmed.begin(), confirmed.end(),
              [&](const LedgerEntry& a, const LedgerEntry& b) { return place(a) < place(b); });
  }
  return confirmed;
}

// Gives the same text for the same set in whatever order it comes, as the copy is sorted first.
// The hash is 64-bit FNV-1a, written as 16 hex digits, then a colon and the number of identifiers.
std::string missing_fingerprint(std::vector<std::string> identifiers) {
  std::sort(identifiers.begin(), identifiers.end());
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](unsigned char byte) { hash = (hash ^ byte) * 0x100000001b3ULL; };
  for (const std::string& identifier : identifiers) {
    for (char c : identifier) mix(static_cast<unsigned char>(c));
    // Ends each identifier with a byte that valid UTF-8 does not contain, so "ab", "c" and "a",
    // "bc" feed different bytes to the hash.
    mix(0xFF);
  }
  return fmt::format("{:016x}:{}", hash, identifiers.size());
}

// Judges one pass as a whole: clear when too little is missing to be suspicious, blocked while a
// mass disappearance is still unproven, confirmed once the same set has been missing for enough
// passes. If the streak cannot be read or written, the caller gets an error and no verdict.
SyncResult<MassMissingVerdict> mass_missing_guard(Ledger& ledger, std::string_view folder_reference,
                                                  std::size_t present_count, const std::vector<std::string>& missing,
                                                  const std::vector<std::string>& failed_gone) {
  const std::string key = folder_meta_key(folder_reference, meta_key::kMassMissingStreak);
  const std::size_t missing_count = missing.size() + failed_gone.size();
  // The test for zero avoids 0/0 when nothing is present or missing. With 30 present and 30
  // missing the fraction is 0.5 and reaches the limit; with 31 present it is 30/61, about 0.49,
  // and does not.
  const double fraction = missing_count == 0
                              ? 0.0
                              : static_cast<double>(missing_count) / static_cast<double>(present_count + missing_count);
  // Both conditions are needed, so losing one of two files does not trip the guard when the floor
  // is above one.
  const bool trips = missing_count >= kMassMissingFloor && fraction >= 0.5;

  auto stored = get_meta_value(ledger, key);
  if (!stored) return sync_fail(SyncError::io(std::move(stored.error())));
  // A pass that does not trip wipes the streak, so only passes that trip one after another add up.
  if (!trips) {
    // An empty value is already "no pending disappearance"; rewriting it would change nothing.
    if (*stored && !(*stored)->empty()) {
      if (auto written = set_meta_value(ledger, key, ""); !written) {
        return sync_fail(SyncError::io(std::move(written.error())));
      }
    }
    return MassMissingVerdict(MassMissingClear{});
  }

  const std::string message = fmt::format(
      "the remote snapshot accounted for only {} of {} synced file(s), so {} would have been trashed at once",
      present_count, present_count + missing_count, missing_count);
  // Both lists go into one fingerprint, so an item that moves from one list to the other between
  // passes does not restart the streak.
  std::vector<std::string> all = missing;
  all.insert(all.end(), failed_gone.begin(), failed_gone.end());
  const std::string fingerprint = missing_fingerprint(std::move(all));

  std::uint32_t streak = 1;
  bool fresh = true;
  const std::string value = stored->value_or("");
  // The stored value is "<streak>@<fingerprint>". If it holds "1@" and the present fingerprint,
  // the streak becomes 2; with another fingerprint, or no value, it starts again at 1 and the
  // block is reported as fresh.
  if (const std::size_t at = value.find('@'); at != std::string::npos && value.substr(at + 1) == fingerprint) {
    fresh = false;
    const auto n = parse_streak(std::string_view(value).substr(0, at));
    // An unreadable count restarts at 1 though the set is known, and the largest count stays put
    // instead of wrapping to 0.
    streak = !n ? 1 : (*n == UINT32_MAX ? UINT32_MAX : *n + 1);
  }
  if (streak >= kMassMissingPassesToBelieve) {
    // Cleared before the verdict is given, so the next mass disappearance has to prove itself from
    // the first pass.
    if (auto written = set_meta_value(ledger, key, ""); !written) {
      return sync_fail(SyncError::io(std::move(written.error())));
    }
    log::warn(kReconcilerLogTarget,
              "sync: the disappearance in folder {} held steady across {} passes, so it is a real deletion: {}",
              folder_reference, streak, message);
    return MassMissingVerdict(MassMissingConfirmed{});
  }
  if (auto written = set_meta_value(ledger, key, fmt::format("{}@{}", streak, fingerprint)); !written) {
    return sync_fail(SyncError::io(std::move(written.error())));
  }
  return MassMissingVerdict(MassMissingBlocked{
      fmt::format("{} (seen {} of {} times needed to believe it)", message, streak, kMassMissingPassesToBelieve),
      fresh});
}

// The index stores positions in entries_ and is given its address to read names from, so entries_
// must be filled first and not change afterwards.
FolderListing::FolderListing(std::vector<fs::FolderEntry> entries)
    : entries_(std::move(entries)), index_(entries_.size(), NameAt{&entries_}) {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    (void)index_.insert(entries_[i].name, static_cast<std::uint32_t>(i));
}

std::optional<fs::FileType> FolderListing::type_of(std::string_view name) const {
  const auto at = index_.find(name);
  if (!at) return std::nullopt;
  return entries_[*at].type;
}

// A folder that cannot be listed gives an empty listing, not an error. That does not make its
// files missing: audit_files looks up each name the listing lacks by itself.
std::unique_ptr<FolderListing> list_folder_for_audit(const std::string& local_folder, fs::FileSystem& files) {
  auto listing = files.list_folder(stdfs::path(local_folder));
  return std::make_unique<FolderListing>(listing ? std::move(*listing) : std::vector<fs::FolderEntry>());
}

// Finds which recorded files are gone from disk, or refuses when the answer would not be reliable.
// Reachability is asked first, because under an unmounted volume each file would look deleted. A
// caller that has already listed the folder can pass the listing in; otherwise one is made here.
DiskAudit audit_files(ReconcileEngine& engine, const std::string& local_folder,
                      const std::optional<std::string>& volume_root, const std::vector<AuditedFile>& audit,
                      fs::FileSystem& files, const FolderListing* listed) {
  if (engine.link_folder_reachability(local_folder, volume_root) == FolderReachability::Unreachable) {
    return AuditRefused{fmt::format("the link root {} cannot be reached right now", local_folder)};
  }
  const stdfs::path folder(local_folder);
  // A name the listing does not show, a link, or a deeper path is looked at on its own.
  std::unique_ptr<FolderListing> own;
  if (listed == nullptr) {
    own = list_folder_for_audit(local_folder, files);
    listed = own.get();
  }
  std::vector<std::string> missing;
  std::size_t checked = 0;
  for (const AuditedFile& file : audit) {
    // A path that could lead out of the folder says nothing about the folder's files.
    if (file.local_rel_path.empty() || !is_plain_relative_path(file.local_rel_path)) continue;
    // Skipped paths are left out of this count, so the share of missing files below refers only to
    // paths that were looked at.
    ++checked;
    if (file.local_rel_path.find('/') == std::string_view::npos) {
      const auto seen = listed->type_of(file.local_rel_path);
      // A listed name that is not a link proves presence without a stat call. A link still goes to
      // stat, which follows it, so one whose target is gone counts as missing.
      if (seen && *seen != fs::FileType::Link) continue;
    }
    auto info = files.stat(folder / std::string(file.local_rel_path));
    if (info) continue;
    const int error = info.error().value();
    // Only these two errors show that the path does not exist. Another one, such as a denied
    // permission, leaves the question open and ends the whole audit, so no partial list is
    // returned.
    if (error == ENOENT || error == ENOTDIR) {
      missing.emplace_back(file.identifier);
      continue;
    }
    return AuditRefused{fmt::format("could not check synced files in {}: {}", local_folder, info.error().message())};
  }
  if (missing.empty()) return AuditNothing{};
  // With a known volume root above the folder, the reachability check has already covered the
  // volume, so even a large loss is reported as real.
  if (volume_root && fs::is_at_or_below(folder, stdfs::path(*volume_root))) return AuditMissing{std::move(missing)};
  // Without such a root, a large loss in a folder that may lie on a separate volume is refused: 20
  // missing of 40 checked is 0.5 and enough, if 20 reaches the floor.
  if (engine.volume_root_candidate(local_folder) && missing.size() >= kMassMissingFloor &&
      static_cast<double>(missing.size()) / static_cast<double>(std::max<std::size_t>(checked, 1)) >= 0.5) {
    return AuditRefused{fmt::format(
        "{} of {} synced file(s) are missing from disk at once, which reads as an unreachable folder rather than {} "
        "real deletions",
        missing.size(), checked, missing.size())};
  }
  return AuditMissing{std::move(missing)};
}

namespace {

// Whether the file at `path` still is the one the entry recorded.
Result<void> still_downloaded_file(const LinkFolder& below, const stdfs::path& path, const fs::FileInfo& info,
                                   const LedgerEntry& entry) {
  // Size is compared first because it costs no reading. An entry without a recorded size cannot be
  // matched and counts as changed.
  if (!entry.size || static_cast<std::uint64_t>(*entry.size) != info.size) {
    return fail(fmt::format("local file {} was changed since it was downloaded; it stays in place", path.string()));
  }
  // Compared in whole seconds. An equal time together with the equal size is accepted without
  // reading the file.
  if (entry.mtime && *entry.mtime == static_cast<std::int64_t>(info.modified.tv_sec)) return {};
  // A file whose time alone changed still passes if its content hashes to the recorded value. With
  // no recorded hash, or when the file cannot be read, it counts as changed and stays.
  if (entry.content_hash && !entry.content_hash->empty()) {
    auto file = below.open(path, fs::OpenMode::read());
    auto hash = file ? sha256_hex_of(below.files(), *file) : Result<std::string>(fail(file.error().message()));
    if (hash && *hash == *entry.content_hash) return {};
  }
  return fail(fmt::format("local file {} was changed since it was downloaded; it stays in place", path.string()));
}

}  // namespace

// A copy of `from` at the new `to`, both below the handle, synced; removed again when it fails.
Result<void> copy_beneath(const LinkFolder& below, const stdfs::path& from, const stdfs::path& to, mode_t mode) {
  fs::FileSystem& files = below.files();
  auto source = below.open(from, fs::OpenMode::read());
  if (!source) return fail(source.error().message());
  // Nothing is removed if this fails; the cleanup at the end is reached only once the target has
  // been created here.
  auto target = below.open(to, fs::OpenMode::create_new(mode));
  if (!target) return fail(target.error().message());
  Result<void> copied;
  std::vector<char> buffer(65'536);
  for (;;) {
    auto got = files.read(*source, buffer.data(), buffer.size());
    if (!got) {
      copied = fail(got.error().message());
      break;
    }
    if (*got == 0) break;
    if (auto written = fs::write_all(files, *target, std::string_view(buffer.data(), *got)); !written) {
      copied = fail(written.error().message());
      break;
    }
  }
  if (copied) {
    // Synced before success is reported, because the caller deletes the source next and the copy
    // is then the only one.
    if (auto synced = files.sync(*target); !synced) copied = fail(synced.error().message());
  }
  // The target is closed after a failed copy too, but a close error is reported only when nothing
  // failed earlier.
  if (auto closed = files.close(*target); copied && !closed) copied = fail(closed.error().message());
  if (!copied) (void)below.remove(to);
  return copied;
}

// Moves the entry's file into today's trash folder under the same relative path and returns its
// new full path. The ledger is not touched here. On the failures handled here the source file
// stays where it was.
Result<std::string> move_entry_file_to_trash(const std::string& link_folder, const std::string& local_folder,
                                             const LedgerEntry& entry, fs::FileSystem& files) {
  if (!entry.local_rel_path || entry.local_rel_path->empty())
    return fail(std::string("entry has no local file recorded"));
  auto below = LinkFolder::open(link_folder, files);
  if (!below) return fail(fmt::format("refusing to move {} to trash: {}", *entry.local_rel_path, below.error()));
  if (auto usable = below->check_folder(local_folder, false); !usable) return fail(std::move(usable.error()));
  const std::string& rel = *entry.local_rel_path;
  const stdfs::path folder(local_folder);
  auto source = join_inside(folder, rel, files);
  if (!source) return fail(fmt::format("refusing to move {} to trash: {}", rel, source.error()));
  // lstat looks at the name itself, so a link put in the file's place is seen as a link and
  // refused instead of being followed.
  auto info = below->lstat(*source);
  if (!info || info->type != fs::FileType::Regular) {
    if (info && info->type == fs::FileType::Link) {
      return fail(fmt::format("local file {} is a link, not the downloaded file", source->string()));
    }
    return fail(fmt::format("local file {} no longer exists", source->string()));
  }
  if (auto same = still_downloaded_file(*below, *source, *info, entry); !same) return fail(std::move(same.error()));

  // The day is taken once, so a move that runs past midnight keeps to one folder. A file "a/b.txt"
  // is headed for "<trash>/<day>/a/b.txt".
  const stdfs::path day = trash_day_folder(folder);
  const std::string day_rel = (stdfs::path(kSyncTrashFolderName) / day.filename()).string();
  // Checked before creating anything, so a linked trash or subfolder is never followed.
  auto planned = join_inside(folder, day_rel + "/" + rel, files);
  if (!planned) return fail(fmt::format("could not create the trash directory: {}", planned.error()));
  // Each trash folder made here is synced into its parent as it is made.
  if (auto made = below->make_folders(planned->parent_path()); !made) {
    return fail(fmt::format("could not create the trash directory: {}", made.error().message()));
  }
  // The ledger marks the file trashed after this returns: by then the move is durable in
  // both folders, or a power cut could bring the file back to the synced folder (the name
  // it left) or lose it from the trash (the name it took).
  const auto placed = [&](const stdfs::path& target) {
    // The new name is synced before the loss of the old one, so that a power cut between the two
    // does not leave the file without a name.
    sync_folder_names(target.parent_path(), files);
    sync_folder_names(source->parent_path(), files);
    return target.string();
  };
  const auto move_failed = [&](const std::string& cause) {
    return fail(fmt::format("could not move {} to trash: {}", source->string(), cause));
  };
  // The first try uses the plain name; after that "b.txt" becomes "b (2).txt", up to "b
  // (999).txt".
  for (int n = 1; n <= 999; ++n) {
    auto target = join_inside(folder, day_rel + "/" + (n == 1 ? rel : trash_collision_name(rel, n)), files);
    if (!target) return move_failed(target.error());
    auto renamed = below->rename_no_replace(*source, *target);
    if (renamed) return placed(*target);
    const int error = renamed.error().value();
    // The rename does not replace, so a file trashed earlier under this name is kept and the next
    // number is tried.
    if (error == EEXIST) continue;
    if (error != EXDEV) return move_failed(renamed.error().message());
    // Another file system: the source goes only once a whole copy is in place.
    if (auto taken = below->lstat(*target); taken) continue;
    if (auto copied = copy_beneath(*below, *source, *target, info->mode); !copied) return move_failed(copied.error());
    // If the source cannot be removed, the copy is taken away again, so a failed move does not
    // leave the file in both places.
    if (auto removed = below->remove(*source); !removed) {
      (void)below->remove(*target);
      return move_failed(removed.error().message());
    }
    return placed(*target);
  }
  return move_failed("no free name from 2 to 999 in the trash folder");
}

}  // namespace tessaran::sync
