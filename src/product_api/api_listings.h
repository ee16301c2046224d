#pragma once

// A folder's files page by page, and the creations of an upload family.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "product_api/api_client.h"
#include "product_api/api_records.h"

namespace tessaran::product_api {

inline constexpr std::uint32_t kFilesPageSize = 50;
// The longest files page read: fifty records with their tags, metadata and reactions.
inline constexpr std::size_t kMaxFilesPageBodyBytes = 8 * 1024 * 1024;

// GET "/projects/folders/{folder}/files?per_page=50&order_by=created_at&page=N"
// plus "&creation_date_start=W" when a watermark is given (even an empty one).
SyncResult<FilesPage> list_folder_files_page(const ApiContext& context, std::string_view folder_reference,
                                             std::uint32_t page, const std::optional<std::string>& creation_date_start);

// When to ask for a folder's next page, for a listing that must end however the server
// answers. A page goes on to the next while its pagination says so (its last_page, or a
// full page without one); the walk ends with an error when a page brings nothing this
// walk has not listed already (a server repeating a page), or when it would go past the
// pages the folder's size (the first page's total) takes, plus slack for files added
// while it is read.
class FilesPager {
 public:
  // Pages asked for at most without a total.
  static constexpr std::uint32_t kMaxPages = 20'000;

  // After page `page` was read: true to ask for page + 1, false when the listing ended,
  // an error when it does not end.
  SyncResult<bool> after_page(std::uint32_t page, const FilesPage& listed);
  // The most pages this walk will ask for.
  std::uint32_t page_cap() const { return cap_; }

 private:
  std::unordered_set<std::string> seen_;
  std::uint32_t cap_ = kMaxPages;
};

// GET "/creations/{family}": the first creation of the family's "data", or none
// while the family has none yet. Every element must read as a Creation.
SyncResult<std::optional<Creation>> find_family_creations(const ApiContext& context, std::string_view family);

}  // namespace tessaran::product_api
