#pragma once

// A folder's files page by page, and the creations of an upload family.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "product_api/api_client.h"
#include "product_api/api_records.h"

namespace tessaran::product_api {

inline constexpr std::uint32_t kFilesPageSize = 50;

// GET "/projects/folders/{folder}/files?per_page=50&order_by=created_at&page=N"
// plus "&creation_date_start=W" when a watermark is given (even an empty one).
SyncResult<FilesPage> list_folder_files_page(const ApiContext& context, std::string_view folder_reference,
                                             std::uint32_t page, const std::optional<std::string>& creation_date_start);

// GET "/creations/{family}": the first creation of the family's "data", or none
// while the family has none yet. Every element must read as a Creation.
SyncResult<std::optional<Creation>> find_family_creations(const ApiContext& context, std::string_view family);

}  // namespace tessaran::product_api
