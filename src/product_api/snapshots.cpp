#include "product_api/snapshots.h"

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/strict_json.h"
#include "product_api/api_records.h"

namespace tessaran::product_api {
namespace {

namespace sj = strict_json;

const sj::Shape kSnapshotItemShape{
    "struct SnapshotItem",
    {{"identifier", {}, false}, {"external_id", {}, false}, {"empty_folder", {}, false}, {"relative_path", {}, false}}};

sj::Status read_snapshot_item(sj::Reader& reader, SnapshotItem& item) {
  return read_api_record(reader, kSnapshotItemShape, [&](std::size_t field) -> sj::Status {
    auto null = reader.take_null();
    if (!null) return propagate(null);
    if (*null) return {};  // null counts as absent
    switch (field) {
      case 0:
        return sj::assign(item.identifier, reader.read_string());
      case 1:
        return sj::assign(item.external_id, reader.read_any());
      case 2:
        return sj::assign(item.empty_folder, reader.read_bool());
      default:
        return sj::assign(item.relative_path, reader.read_string());
    }
  });
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

SyncResult<std::vector<SnapshotItem>> snapshot_items_or_error(const nlohmann::json& list) {
  auto items = read_snapshot_items(list);
  if (!items) return sync_fail(SyncError::api(fmt::format("could not parse snapshot response: {}", items.error())));
  return std::move(*items);
}

}  // namespace

SyncResult<Url> recursive_snapshot_url(std::string_view snapshot_path, const std::vector<std::string>& references) {
  auto url = api_url(snapshot_path);
  if (!url) return sync_fail(std::move(url.error()));
  FormPairs pairs;
  for (const std::string& reference : references) pairs.emplace_back("folder_references[]", reference);
  url->set_query_pairs(pairs);
  return url;
}

SyncResult<std::optional<std::string>> send_snapshot_request(const ApiContext& context, const Url& url) {
  auto body = sync_api_request(context, "GET", url, {}, std::nullopt);
  if (body) return std::optional<std::string>(std::move(*body));
  if (http_status_from_error(body.error()) == 422) {
    log::warn(kApiLogTarget, "sync: the recursive snapshot refused this folder tree: {}",
              sync_error_message(body.error()));
    return std::optional<std::string>();
  }
  return sync_fail(std::move(body.error()));
}

Result<std::vector<SnapshotItem>> read_snapshot_items(const nlohmann::json& value) {
  sj::Reader reader = sj::Reader::from_value(value);
  std::vector<SnapshotItem> items;
  sj::Status status = reader.begin_array("a sequence");
  while (status) {
    auto more = reader.has_next_element();
    if (!more) {
      status = tl::unexpected(more.error());
      break;
    }
    if (!*more) {
      status = reader.end_array();
      break;
    }
    SnapshotItem item;
    status = read_snapshot_item(reader, item);
    if (status) items.push_back(std::move(item));
  }
  if (!status) return tl::unexpected(status.error().to_string());
  return items;
}

SyncResult<std::optional<std::vector<SnapshotEntry>>> fetch_recursive_snapshot(const ApiContext& context,
                                                                               std::string_view folder_reference) {
  using Answer = std::optional<std::vector<SnapshotEntry>>;
  auto url = recursive_snapshot_url(kIdentifierSnapshotPath, {std::string(folder_reference)});
  if (!url) return sync_fail(std::move(url.error()));
  auto body = send_snapshot_request(context, *url);
  if (!body) return sync_fail(std::move(body.error()));
  if (!*body) return Answer();
  auto value = parse_api_json(**body);
  if (!value) return sync_fail(std::move(value.error()));
  if (!value->is_object()) {
    return sync_fail(
        SyncError::api("the recursive snapshot response is not a JSON object; refusing to read it as an empty folder"));
  }
  auto data = value->find("data");
  if (data == value->end()) {
    return sync_fail(
        SyncError::api("the recursive snapshot response has no `data` field; refusing to read it as an empty folder"));
  }
  auto items = snapshot_items_or_error(*data);
  if (!items) return sync_fail(std::move(items.error()));
  std::vector<SnapshotEntry> entries;
  entries.reserve(items->size());
  for (SnapshotItem& item : *items) {
    const bool marker = item.empty_folder.value_or(false);
    SnapshotEntry entry;
    if (!marker && item.identifier && !item.identifier->empty()) entry.identifier = std::move(item.identifier);
    entry.relative_path = std::move(item.relative_path);
    entry.is_file = !marker;
    entries.push_back(std::move(entry));
  }
  return Answer(std::move(entries));
}

SyncResult<std::optional<std::vector<SnapshotEntry>>> fetch_external_id_snapshot(
    const ApiContext& context, const std::vector<std::string>& folder_references) {
  using Answer = std::optional<std::vector<SnapshotEntry>>;
  auto url = recursive_snapshot_url(kExternalIdSnapshotPath, folder_references);
  if (!url) return sync_fail(std::move(url.error()));
  auto body = send_snapshot_request(context, *url);
  if (!body) return sync_fail(std::move(body.error()));
  if (!*body) return Answer();
  auto value = parse_api_json(**body);
  if (!value) return sync_fail(std::move(value.error()));
  nlohmann::json list = nlohmann::json::array();
  if (value->is_object()) {
    if (auto data = value->find("data"); data != value->end()) list = *data;
  } else {
    list = std::move(*value);
  }
  auto items = snapshot_items_or_error(list);
  if (!items) return sync_fail(std::move(items.error()));
  std::vector<SnapshotEntry> entries;
  entries.reserve(items->size());
  for (SnapshotItem& item : *items) {
    SnapshotEntry entry;
    entry.relative_path = std::move(item.relative_path);
    entry.is_file = item.external_id.has_value() && !item.empty_folder.value_or(false);
    entries.push_back(std::move(entry));
  }
  return Answer(std::move(entries));
}

std::optional<SnapshotEntry> snapshot_item_under_prefix(std::string_view prefix, const SnapshotEntry& entry) {
  const std::string_view path = trim_slashes(entry.relative_path ? std::string_view(*entry.relative_path) : "");
  std::string_view rest;
  if (prefix.empty()) {
    rest = path;
  } else if (path == prefix) {
    rest = {};
  } else if (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/') {
    rest = path.substr(prefix.size() + 1);
  } else {
    return std::nullopt;
  }
  SnapshotEntry copy = entry;
  if (rest.empty()) {
    copy.relative_path.reset();
  } else {
    copy.relative_path = std::string(rest);
  }
  return copy;
}

}  // namespace tessaran::product_api
