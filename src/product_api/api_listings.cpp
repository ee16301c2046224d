#include "product_api/api_listings.h"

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

  auto body = sync_api_request(context, "GET", *url, {}, std::nullopt);
  if (!body) return sync_fail(std::move(body.error()));
  auto files = read_files_page(*body);
  if (!files) return sync_fail(SyncError::api(fmt::format("could not parse API response: {}", files.error())));
  return std::move(*files);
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

  if (!value->is_object()) return std::optional<Creation>();
  auto data = value->find("data");
  if (data == value->end()) return std::optional<Creation>();
  if (!data->is_array()) {
    auto reader = strict_json::Reader::from_value(*data);
    return sync_fail(SyncError::api(
        fmt::format("could not parse family response: {}", reader.invalid_type("a sequence").to_string())));
  }
  std::optional<Creation> first;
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
