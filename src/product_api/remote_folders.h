#pragma once

// Project and folder lists read whole through the API's paging, and the folder
// entries of a remote subtree walk.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "product_api/api_client.h"

namespace tessaran::product_api {

inline constexpr std::uint32_t kListPageSize = 50;
inline constexpr std::uint32_t kMaxListPages = 20;

// Every item collected, in arrival order. `complete` is false when the listing
// stopped at the page cap with more pages still announced or likely: a walk
// built on it must not treat what is missing as gone.
struct PagedList {
  nlohmann::json data = nlohmann::json::array();
  bool complete = true;
  std::uint32_t pages = 0;  // requests made

  // {"data": [...]}.
  nlohmann::json to_json() const { return nlohmann::json{{"data", data}}; }
};

// GET `path`?per_page=50&page=N from page 1 on, items de-duplicated by
// item_reference across pages; stops on a page without new items, at a usable
// last_page, on a page of fewer than 50 items without one, or after 20 pages.
SyncResult<PagedList> fetch_all_pages(const ApiContext& context, std::string_view path);
// The child folders of a project or folder ("/projects/folders/{}/folders").
SyncResult<PagedList> list_remote_subfolders(const ApiContext& context, std::string_view reference);
// The project list of the folder pickers.
inline SyncResult<PagedList> list_remote_projects(const ApiContext& context) {
  return fetch_all_pages(context, "/projects/folders/projects");
}

// A bare array; or the "data" array of an object; or the "data" array inside its
// "data" object. Anything else: no items.
std::vector<nlohmann::json> response_data_items(const nlohmann::json& body);

// The first of "reference", "uuid", "id" that is a non-empty text or a whole
// number within signed 64 bits (in decimal).
std::optional<std::string> item_reference(const nlohmann::json& item);

struct RemoteFolderEntry {
  std::string reference;
  std::string name;
  std::string path;  // remote names from the walk's start folder down, joined by "/"

  bool operator==(const RemoteFolderEntry&) const = default;
};

// None when the item has no key. The name is "name", "title" or "label" (the
// first non-empty text), else "Untitled folder"; it is kept unsanitised.
std::optional<RemoteFolderEntry> remote_folder_entry(std::string_view parent_path, const nlohmann::json& item);
// Ascending by path, bytewise; equal paths keep their order.
void sort_remote_folder_entries(std::vector<RemoteFolderEntry>& entries);

}  // namespace tessaran::product_api
