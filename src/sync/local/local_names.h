#pragma once

// Remote names and paths made local, and the ownership of mirrored subtrees.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sync/ledger/ledger.h"

namespace tessaran::sync {

// < > : / \ | ? * ", control and bidirectional control characters become "_", then
// white space at both ends, leading and trailing dots go (repeatedly): ".config" is not
// made a hidden folder. None when nothing is left.
std::optional<std::string> sanitize_name_chars(std::string_view name);
// sanitize_name_chars, or "untitled".
std::string safe_local_name(std::string_view name);
// Segments split on "/" and "\", blank, "." and ".." ones skipped, the rest made
// safe; empty when none is left.
std::filesystem::path local_rel_path_from_remote(std::string_view remote_path);

// Succeeds when `candidate` lies strictly below `root` once both are normalized.
// Components compare exactly: on a case-sensitive file system "Photos" and
// "photos" are different folders.
Result<void> relative_path_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);

// Records in the ledger which link owns a mirrored subtree.
Result<void> set_subtree_owner(Ledger& ledger, std::string_view folder_reference, std::string_view owner);

// The last component of a path when it is a normal name, else the whole path;
// invalid UTF-8 replaced.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace tessaran::sync
