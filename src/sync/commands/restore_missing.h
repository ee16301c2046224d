#pragma once

// Bringing back a link's downloads whose files are gone: the ledger forgets them and
// the link's folders are listed in full again.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "framework/app.h"
#include "sync/ledger/ledger.h"

namespace tessaran::sync {

// (folder reference, creation sqid) of a done download whose file is gone.
using MissingDownload = std::pair<std::string, std::string>;

// Raises the folder's rescan generation, deletes the missing done rows and clears the
// watermarks of the folder and its subtree folders; gives how many rows went.
[[nodiscard]] Result<std::uint64_t> forget_missing_done_entries(Ledger& ledger, std::string_view folder_reference,
                                                                const std::vector<MissingDownload>& missing);

[[nodiscard]] Result<std::uint32_t> restore_missing_files(const framework::App& app,
                                                          const std::string& folder_reference);

}  // namespace tessaran::sync
