#pragma once

// A folder's files page by page, and the creations of an upload family.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "product_api/api_client.h"
#include "product_api/api_records.h"

namespace tessaran::product_api {

// The longest files page read: fifty records with their tags, metadata and reactions.
inline constexpr std::size_t kMaxFilesPageBodyBytes = 8 * 1024 * 1024;

// GET "/projects/folders/{folder}/files?per_page=50&order_by=created_at&page=N"
// plus "&creation_date_start=W" when a watermark is given (even an empty one).
SyncResult<FilesPage> list_folder_files_page(const ApiContext& context, std::string_view folder_reference,
                                             std::uint32_t page, const std::optional<std::string>& creation_date_start);

// What a walk has listed, in a fixed size whatever the names: a Bloom filter of 2^24
// bits, allocated with the first name. A name it has not seen may be taken for seen at
// most about once in a thousand at the longest walk (FilesPager::kMaxFiles names), and a
// page counts as repeated only when all of its names are.
class SeenNames {
 public:
  // True when `name` was not seen before (it is from now on).
  bool insert(std::string_view name);

 private:
  static constexpr std::size_t kBits = std::size_t{1} << 24;
  std::vector<std::uint64_t> words_;
};

// When to ask for a folder's next page, for a listing that must end however the server
// answers. A page goes on to the next while its pagination says so (its last_page, or a
// full page without one); the walk ends with an error when a page brings nothing this
// walk has not listed already (a server repeating a page), or when it would go past the
// pages the folder's size takes, plus slack for files added while it is read. That size
// is what the program knows of the folder when it knows something (a snapshot's count),
// else the first page's total; a total past kMaxFiles is refused at once.
class FilesPager {
 public:
  // The most files a folder's walk lists, whatever anyone claims.
  static constexpr std::uint64_t kMaxFiles = 1'000'000;
  static constexpr std::uint32_t kMaxPages = kMaxFiles / kFilesPageSize;

  FilesPager() = default;
  // A walk of a folder known to hold about `known_files` files.
  explicit FilesPager(std::uint64_t known_files) : known_files_(known_files) {}

  // After page `page` was read: true to ask for page + 1, false when the listing ended,
  // an error when it does not end.
  SyncResult<bool> after_page(std::uint32_t page, const FilesPage& listed);
  // The most pages this walk will ask for.
  std::uint32_t page_cap() const { return cap_; }

 private:
  std::optional<std::uint64_t> known_files_;
  SeenNames seen_;
  std::uint32_t cap_ = kMaxPages;
};

// GET "/creations/{family}": the first creation of the family's "data", or none
// while the family has none yet. Every element must read as a Creation.
SyncResult<std::optional<Creation>> find_family_creations(const ApiContext& context, std::string_view family);

}  // namespace tessaran::product_api
