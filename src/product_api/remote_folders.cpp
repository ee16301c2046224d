/*
 * Reads a paged JSON listing into one list and turns single items into folder entries.
 * fetch_all_pages drives the loop: it requests a page, has response_data_items take the items out
 * of the answer, drops those whose item_reference it has already met, and lets usable_last_page or
 * the page's size decide whether to go on. remote_folder_entry takes its reference from the same
 * item_reference, so an entry is known by the key its listing was de-duplicated by. Nothing is
 * shared between calls; the seen keys last for one listing.
 */
#include "product_api/remote_folders.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/utf8.h"

namespace tessaran::product_api {
namespace {

namespace fs = std::filesystem;

// A last_page worth trusting: an integer or a text of digits (one "+" allowed)
// within unsigned 32 bits.
std::optional<std::uint32_t> usable_last_page(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto meta = body.find("meta");
  if (meta == body.end() || !meta->is_object()) return std::nullopt;
  auto pagination = meta->find("pagination");
  if (pagination == meta->end() || !pagination->is_object()) return std::nullopt;
  auto last = pagination->find("last_page");
  if (last == pagination->end()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // is_number_integer() is also true for unsigned values, so this case comes first and the signed
  // branch is left with numbers stored as signed, such as a parsed -1.
  if (last->is_number_unsigned()) {
    const auto value = last->get<std::uint64_t>();
    if (value <= kMax) return static_cast<std::uint32_t>(value);
    return std::nullopt;
  }
  if (last->is_number_integer()) {
    const auto value = last->get<std::int64_t>();
    if (value >= 0 && static_cast<std::uint64_t>(value) <= kMax) return static_cast<std::uint32_t>(value);
    return std::nullopt;
  }
  if (last->is_string()) {
    std::string_view text = last->get_ref<const std::string&>();
    // from_chars accepts no "+", so one is cut off here: "+7" gives 7, while "++7" still fails.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops quietly at the first character that is no digit, so the end check is what
    // refuses "12a"; "4294967296" fails through ec as out of range.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The pointer leads into `item`, so it holds only while `item` lives unchanged.
const nlohmann::json* non_empty_text_member(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &*it;
}

}  // namespace

SyncResult<PagedList> fetch_all_pages(const ApiContext& context, std::string_view path) {
  PagedList list;
  std::unordered_set<std::string> seen;
  std::uint32_t page = 1;
  while (true) {
    auto url = api_url(path);
    if (!url) return sync_fail(std::move(url.error()));
    url->set_query_pairs({{"per_page", std::to_string(kListPageSize)}, {"page", std::to_string(page)}});
    auto body = sync_api_request(context, "GET", *url, {}, std::nullopt);
    // A failure on a later page also drops what earlier pages gave: the caller gets the error, not
    // a partial list.
    if (!body) return sync_fail(std::move(body.error()));
    auto value = parse_api_json(*body);
    if (!value) return sync_fail(std::move(value.error()));
    ++list.pages;

    // These are copies, so they can be moved into the list while *value stays whole for
    // usable_last_page below.
    std::vector<nlohmann::json> items = response_data_items(*value);
    const std::size_t page_size = items.size();
    std::size_t fresh = 0;
    for (auto& item : items) {
      std::optional<std::string> key = item_reference(item);
      // An item without a key cannot be compared, so it is kept and counts as fresh.
      if (key && !seen.insert(*key).second) continue;
      list.data.push_back(std::move(item));
      ++fresh;
    }

    bool more = false;
    // Tested before last_page, so a server that keeps repeating keyed items cannot hold the loop,
    // whatever it announces.
    if (fresh == 0) {
      more = false;
    } else if (auto last_page = usable_last_page(*value)) {
      more = page < *last_page;
    } else {
      // Uses the size before de-duplication: 50 items with 3 already seen leave 47 fresh, but the
      // page was full and another may follow.
      more = page_size >= kListPageSize;
    }
    if (!more) return list;

    ++page;
    // Reached only when another page is wanted: with last_page 20 the loop has already returned
    // with `complete` still true, with 25 it stops here after 20 requests.
    if (page > kMaxListPages) {
      log::warn(kApiLogTarget, "sync: stopped paginating {} at {} pages ({} items so far)", path, kMaxListPages,
                list.data.size());
      list.complete = false;
      return list;
    }
  }
}

SyncResult<PagedList> list_remote_subfolders(const ApiContext& context, std::string_view reference) {
  auto path = api_path_with_reference("/projects/folders/{}/folders", reference);
  // A reference that cannot be put into the path fails here, before any request is sent.
  if (!path) return sync_fail(std::move(path.error()));
  return fetch_all_pages(context, *path);
}

std::vector<nlohmann::json> response_data_items(const nlohmann::json& body) {
  if (body.is_array()) return body.get<std::vector<nlohmann::json>>();
  if (!body.is_object()) return {};
  auto data = body.find("data");
  if (data == body.end()) return {};
  if (data->is_array()) return data->get<std::vector<nlohmann::json>>();
  if (data->is_object()) {
    auto inner = data->find("data");
    if (inner != data->end() && inner->is_array()) return inner->get<std::vector<nlohmann::json>>();
  }
  return {};
}

std::optional<std::string> item_reference(const nlohmann::json& item) {
  if (!item.is_object()) return std::nullopt;
  // The members themselves: a JSON iterator's access reads as a possible null at -O2 once its
  // assertions are compiled out.
  const auto& members = item.get_ref<const nlohmann::json::object_t&>();
  for (const char* key : {"reference", "uuid", "id"}) {
    const auto found = members.find(key);
    if (found == members.end()) continue;
    const nlohmann::json& value = found->second;
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    // The unsigned check is needed because is_number_integer() covers both kinds, and a large
    // unsigned value would not fit the signed read.
    if (value.is_number_integer() && !value.is_number_unsigned()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      // A larger number is not an error: the loop goes on to the next key, as it does after an
      // empty text.
      if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::to_string(number);
    }
  }
  return std::nullopt;
}

std::optional<RemoteFolderEntry> remote_folder_entry(std::string_view parent_path, const nlohmann::json& item) {
  auto reference = item_reference(item);
  if (!reference) return std::nullopt;
  std::string name = "Untitled folder";
  for (const char* key : {"name", "title", "label"}) {
    if (const nlohmann::json* text = non_empty_text_member(item, key)) {
      name = text->get<std::string>();
      break;
    }
  }
  // Built before the return moves `name` away. Parent "A/B" and name "C" give "A/B/C"; an empty
  // parent gives just "C", without a leading "/".
  std::string path = parent_path.empty() ? name : fmt::format("{}/{}", parent_path, name);
  return RemoteFolderEntry{std::move(*reference), std::move(name), std::move(path)};
}

// A folder sorts before those below it, but not always right before them: "A", "A B", "A/C", since
// a space is a smaller byte than "/".
void sort_remote_folder_entries(std::vector<RemoteFolderEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const RemoteFolderEntry& a, const RemoteFolderEntry& b) { return a.path < b.path; });
}

}  // namespace tessaran::product_api
