#pragma once

// Recursive snapshots: one answer listing every file of a remote folder tree
// with its folder path, plus a marker for each folder without files. A tree the
// server refuses (422) gives none; a body that cannot be read fails the call, so
// a broken answer is never taken for an emptied folder.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "product_api/api_client.h"
#include "product_api/api_records.h"

namespace tessaran::product_api {

inline constexpr std::string_view kIdentifierSnapshotPath = "/projects/bulk/folders/files/identifiers/recursive";
inline constexpr std::string_view kExternalIdSnapshotPath = "/projects/bulk/folders/files/external-ids/recursive";

struct SnapshotEntry {
  std::optional<std::string> identifier;
  std::optional<std::string> relative_path;  // folders from the requested one down, "/"-joined
  bool is_file = true;

  bool operator==(const SnapshotEntry&) const = default;
};

// The snapshot path with one "folder_references[]" pair per reference, in order.
SyncResult<Url> recursive_snapshot_url(std::string_view snapshot_path, const std::vector<std::string>& references);
// The body, or none when the server refused the tree (422).
SyncResult<std::optional<std::string>> send_snapshot_request(const ApiContext& context, const Url& url);

// The longest folder path a snapshot item may carry, and the longest identifier: a
// creation's, in the identifiers snapshot.
inline constexpr std::size_t kMaxSnapshotTextBytes = 4096;
inline constexpr std::size_t kMaxSnapshotIdentifierBytes = kMaxCreationIdentifierBytes;
// The fewest bytes an item that gives an entry takes in the server's object form
// (`{"external_id":0}` and its comma): an answer never holds more entries than its size
// allows at this rate, so what is kept stays a small multiple of the answer.
inline constexpr std::size_t kMinSnapshotItemBytes = 18;
// The longest snapshot answer read (a tree of some 5,000,000 files).
inline constexpr std::size_t kMaxSnapshotBodyBytes = 256 * 1024 * 1024;

enum class SnapshotBodyForm {
  Identifiers,  // {"data": [...]}: each item's identifier, a marker for each empty folder
  ExternalIds,  // {"data": [...]} or the list itself: an item with an external id is a file
};
// The entries of a snapshot answer, read as the text is parsed: no parsed value of the
// whole answer is ever held, so memory stays a small multiple of the answer. Each item is
// an object of the four fields or a four-element array, the first bad one failing all; a
// member given twice counts with its last value, and so does `data`. An identifier or
// path longer than its cap fails the answer, and so do more entries than the answer's
// size holds (kMinSnapshotItemBytes). An item that names neither a file nor a folder of
// the tree gives no entry. The error is the whole display text.
Result<std::vector<SnapshotEntry>> read_snapshot_entries(std::string_view body, SnapshotBodyForm form);

SyncResult<std::optional<std::vector<SnapshotEntry>>> fetch_recursive_snapshot(const ApiContext& context,
                                                                               std::string_view folder_reference);
SyncResult<std::optional<std::vector<SnapshotEntry>>> fetch_external_id_snapshot(
    const ApiContext& context, const std::vector<std::string>& folder_references);

// The entry re-rooted under `prefix` (given without surrounding "/"), or none
// when it lies outside it or is the prefix folder itself.
std::optional<SnapshotEntry> snapshot_item_under_prefix(std::string_view prefix, const SnapshotEntry& entry);

}  // namespace tessaran::product_api
