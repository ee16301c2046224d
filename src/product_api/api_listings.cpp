/*
 * Asks the API for one page of a folder's files, decides whether the walk goes on, and looks up
 * the first creation of a family. A walk alternates two calls: fetch page N, then pass the parsed
 * page to after_page, which answers whether N + 1 is wanted. The pager carries state between those
 * calls, the page cap worked out on page 1 and the filter of names met so far, so one pager serves
 * one walk that starts at page 1. Failures come back in the result as sync errors.
 */
#include "product_api/api_listings.h"

#include <algorithm>

#include <fmt/format.h>

namespace tessaran::product_api {

SyncResult<FilesPage> list_folder_files_page(const ApiContext& context, std::string_view folder_reference,
                                             std::uint32_t page,
                                             const std::optional<std::string>& creation_date_start) {
  auto path = api_path_with_reference("/projects/folders/{}/files", folder_reference);
  if (!path) return sync_fail(std::move(path.error()));
  auto url = api_url(*path);
  if (!url) return sync_fail(std::move(url.error()));
  FormPairs query{
      {"per_page", std::to_string(kFilesPageSize)}, {"order_by", "created_at"}, {"page", std::to_string(page)}};
  if (creation_date_start) query.emplace_back("creation_date_start", *creation_date_start);
  url->set_query_pairs(query);

  auto body = sync_api_request(context, "GET", *url, {}, std::nullopt, kMaxFilesPageBodyBytes);
  if (!body) return sync_fail(std::move(body.error()));
  auto files = read_files_page(*body);
  if (!files) return sync_fail(SyncError::api(fmt::format("could not parse API response: {}", files.error())));
  return std::move(*files);
}

namespace {

// What tells a listed item from the others: its reference, else its creation's identifier.
std::optional<std::string_view> item_identity(const FileItem& item) {
  // An empty reference counts as none and falls through to the creation. The view points into the
  // item, so the item must outlive it.
  if (item.reference && !item.reference->empty()) return std::string_view(*item.reference);
  if (item.creation && item.creation->identifier) return std::string_view(*item.creation->identifier);
  return std::nullopt;
}

// 64-bit FNV-1a, from a given start: two starts give the two hashes the filter combines.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash) {
  for (const char c : text) {
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise extend its
    // sign and flip the upper 56 bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace

bool SeenNames::insert(std::string_view name) {
  constexpr int kProbes = 6;
  if (words_.empty()) words_.assign(kBits / 64, 0);
  const std::uint64_t first = fnv1a(name, 0xcbf29ce484222325ULL);
  // The step is made odd because the bit count is a power of two: six probes with an odd step land
  // on six different bits. For the same reason the sum may wrap at 64 bits without disturbing the
  // remainder.
  const std::uint64_t step = fnv1a(name, 0x84222325cbf29ce4ULL) | 1;
  bool fresh = false;
  for (int i = 0; i < kProbes; ++i) {
    const std::uint64_t bit = (first + static_cast<std::uint64_t>(i) * step) % kBits;
    std::uint64_t& word = words_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    // The bit is tested before it is set, and the loop goes on after the first clear bit, since a
    // name is recognised later only if its six bits are all set.
    fresh = fresh || (word & mask) == 0;
    word |= mask;
  }
  return fresh;
}

SyncResult<bool> FilesPager::after_page(std::uint32_t page, const FilesPage& listed) {
  const auto* pagination = listed.meta && listed.meta->pagination ? &*listed.meta->pagination : nullptr;
  if (page == 1) {
    std::optional<std::uint64_t> files = known_files_;
    if (pagination && pagination->total) {
      // The refusal applies only when the walk began without a known count. With one, the smaller
      // figure wins: 120 known and 2,000,000 claimed gives 120.
      if (!known_files_ && *pagination->total > kMaxFiles) {
        return sync_fail(SyncError::api(fmt::format(
            "the server's file listing claims {} files in one folder, more than the {} a folder's listing takes; "
            "the check stopped and will be tried again",
            *pagination->total, kMaxFiles)));
      }
      files = std::min(files.value_or(*pagination->total), *pagination->total);
    }
    if (files) {
      // Rounds up: 120 files make 3 pages and a cap of 5, 1,000 files make 20 pages and a cap of
      // 24. Zero files still leave a cap of 2.
      const std::uint64_t pages = (*files + kFilesPageSize - 1) / kFilesPageSize;
      // A tenth more and two pages for what is added while the listing is read.
      cap_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(kMaxPages, pages + pages / 10 + 2));
    }
  }
  std::size_t named = 0;
  std::size_t fresh = 0;
  // A name repeated within one page raises the named count twice but the fresh count once.
  const auto note = [&](std::optional<std::string_view> identity) {
    if (!identity || identity->empty()) return;
    ++named;
    if (seen_.insert(*identity)) ++fresh;
  };
  for (const FileItem& item : listed.data) note(item_identity(item));
  // Refused records count as progress too; otherwise a page holding nothing else would look like a
  // repeated one.
  for (const RefusedFileItem& item : listed.refused) {
    note(item.reference ? std::optional<std::string_view>(*item.reference) : std::nullopt);
  }
  const std::size_t count = listed.data.size() + listed.refused.size();
  // An empty page ends the listing, whatever its pagination says.
  if (count == 0) return false;
  // This test comes before the one for fresh names, as a page without names has no fresh ones
  // either. Both run before the pagination is consulted, so they fail a last page as well.
  if (named == 0) {
    return sync_fail(SyncError::api(fmt::format(
        "the server's file listing did not end: page {} listed no file by its reference; the check stopped and "
        "will be tried again",
        page)));
  }
  if (fresh == 0) {
    return sync_fail(SyncError::api(fmt::format(
        "the server's file listing did not end: page {} listed only files of earlier pages; the check stopped and "
        "will be tried again",
        page)));
  }
  // With a last page of 3, page 3 ends the walk. Without one, 50 records ask for another page and
  // 49 do not.
  const bool more = pagination && pagination->last_page ? page < *pagination->last_page : count >= kFilesPageSize;
  if (!more) return false;
  // Reached only when another page is wanted, so a listing that ends exactly on the cap succeeds.
  if (page >= cap_) {
    return sync_fail(SyncError::api(fmt::format(
        "the server's file listing did not end: it went on past page {}, more than the folder's files fill; the "
        "check stopped and will be tried again",
        cap_)));
  }
  return true;
}

SyncResult<std::optional<Creation>> find_family_creations(const ApiContext& context, std::string_view family) {
  auto path = api_path_with_reference("/creations/{}", family);
  if (!path) return sync_fail(std::move(path.error()));
  auto url = api_url(*path);
  if (!url) return sync_fail(std::move(url.error()));
  auto body = sync_api_request(context, "GET", *url, {}, std::nullopt);
  if (!body) return sync_fail(std::move(body.error()));
  auto value = parse_api_json(*body);
  if (!value) return sync_fail(std::move(value.error()));

  // An answer that is no object, or has no "data", means no creation rather than an error; a
  // "data" that is not an array, null included, is an error.
  if (!value->is_object()) return std::optional<Creation>();
  auto data = value->find("data");
  if (data == value->end()) return std::optional<Creation>();
  if (!data->is_array()) {
    auto reader = strict_json::Reader::from_value(*data);
    return sync_fail(SyncError::api(
        fmt::format("could not parse family response: {}", reader.invalid_type("a sequence").to_string())));
  }
  std::optional<Creation> first;
  // The loop reads on after the first creation is found, so a malformed later element still fails
  // the lookup.
  for (const nlohmann::json& element : *data) {
    auto creation = read_creation_value(element);
    if (!creation) {
      return sync_fail(SyncError::api(fmt::format("could not parse family response: {}", creation.error())));
    }
    if (!first) first = std::move(*creation);
  }
  return first;
}

}  // namespace tessaran::product_api
