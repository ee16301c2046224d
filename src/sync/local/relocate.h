#pragma once

// Moving synced things: a synced folder on disk, and a ledger row whose content
// turned up under another name or in another synced folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/file_system.h"
#include "sync/ledger/ledger.h"

namespace tessaran::sync {

// Syncs `folder` so that a name just made, moved or removed in it outlives a power cut;
// a failure is logged, as the change itself is done.
void sync_folder_names(const std::filesystem::path& folder, fs::FileSystem& files);

// Moves a folder. A rename where possible; across file systems a copy, after
// which only what was copied and is still unchanged is removed from the source.
// `tidy_parent` also removes the old parent folder when it is left empty; the new
// name is synced into its folder.
[[nodiscard]] Result<void> move_local_folder(const std::filesystem::path& from, const std::filesystem::path& to,
                                             bool tidy_parent, fs::FileSystem& files = fs::real_file_system());
// Removes the parent of a moved-away folder when it is empty.
void tidy_old_parent(const std::filesystem::path& moved, fs::FileSystem& files = fs::real_file_system());

// One ledger row as the content lookups read it.
struct ContentMatchRow {
  std::int64_t id = 0;
  std::string folder_reference;
  std::string local_rel_path;
  std::string direction;
  std::optional<std::string> creation_sqid;
  std::optional<std::int64_t> external_id;
  std::optional<std::string> family_uuid;
  std::string state;
};

// What the relocation needs of a sync link (the engine fills it from its links).
struct RelocationLink {
  std::string folder_reference;
  std::string folder_name;
  std::string project_name;
  std::filesystem::path local_path;
};

// The oldest `done` row of the folder with this content and a recorded path.
[[nodiscard]] Result<std::optional<ContentMatchRow>> find_content_here(Ledger& ledger, std::string_view content_hash,
                                                                       std::string_view folder_reference);
// Up to 32 live rows of other folders with this content, none when the folder
// itself already holds it in a live state.
[[nodiscard]] Result<std::vector<ContentMatchRow>> find_content_elsewhere(Ledger& ledger, std::string_view content_hash,
                                                                          std::string_view folder_reference);
// The first `done` candidate with a creation whose file has left its recorded
// place in its own link's folder.
std::optional<ContentMatchRow> pick_relocation_source(const std::vector<ContentMatchRow>& candidates,
                                                      const std::vector<RelocationLink>& links,
                                                      fs::FileSystem& files = fs::real_file_system());
// "{project} › {folder}", the folder name alone, or "another synced folder".
std::string relocate_activity_text(const std::vector<RelocationLink>& links, std::string_view folder_reference);
// Moves a row to another folder and path in one transaction, clearing the
// destination's older down row for the same creation.
[[nodiscard]] Result<void> relocate_ledger_row(Ledger& ledger, std::int64_t id, std::string_view new_folder_reference,
                                               std::string_view new_rel_path);
// Maps the caller's insert of a pending up row to its result text.
[[nodiscard]] Result<std::int64_t> write_ahead_upload(const Result<std::int64_t>& inserted);

}  // namespace tessaran::sync
