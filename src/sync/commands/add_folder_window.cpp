#include "sync/commands/add_folder_window.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tessaran::sync {

namespace {

constexpr std::size_t kPreselectionMaxBytes = 512;
constexpr std::array<std::string_view, 4> kKeys = {"folderReference", "folderName", "projectReference", "projectName"};

std::array<std::string*, 4> fields(AddFolderRequest& request) {
  return {&request.folder_reference, &request.folder_name, &request.project_reference, &request.project_name};
}

}  // namespace

Result<AddFolderRequest> read_add_folder_request(const nlohmann::json& value) {
  AddFolderRequest request;
  auto slots = fields(request);
  if (value.is_array()) {
    if (value.size() != kKeys.size()) {
      return fail(fmt::format("invalid length {}, expected struct SyncAddFolderRequest with 4 elements", value.size()));
    }
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!value[i].is_string()) return fail(fmt::format("invalid type: {}, expected a string", value[i].type_name()));
      *slots[i] = value[i].get<std::string>();
    }
    return request;
  }
  if (!value.is_object()) {
    return fail(fmt::format("invalid type: {}, expected struct SyncAddFolderRequest", value.type_name()));
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto found = value.find(kKeys[i]);
    if (found == value.end()) return fail(fmt::format("missing field `{}`", kKeys[i]));
    if (!found->is_string()) return fail(fmt::format("invalid type: {}, expected a string", found->type_name()));
    *slots[i] = found->get<std::string>();
  }
  return request;
}

nlohmann::ordered_json add_folder_request_to_json(const AddFolderRequest& request) {
  nlohmann::ordered_json out;
  out["folderReference"] = request.folder_reference;
  out["folderName"] = request.folder_name;
  out["projectReference"] = request.project_reference;
  out["projectName"] = request.project_name;
  return out;
}

std::optional<std::string> add_folder_request_problem(const AddFolderRequest& request) {
  AddFolderRequest copy = request;
  auto slots = fields(copy);
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (utf8::trim_white_space(*slots[i]).empty()) return fmt::format("{} is empty", kKeys[i]);
    if (slots[i]->size() > kPreselectionMaxBytes) {
      return fmt::format("{} is longer than {} bytes", kKeys[i], kPreselectionMaxBytes);
    }
  }
  return std::nullopt;
}

void store_pending_add_folder(SyncEngine& engine, AddFolderRequest request) {
  std::lock_guard lock(engine.pending_add_folder_mutex);
  engine.pending_add_folder = std::move(request);
}

std::optional<AddFolderRequest> take_pending_add_folder(SyncEngine& engine) {
  std::lock_guard lock(engine.pending_add_folder_mutex);
  return std::exchange(engine.pending_add_folder, std::nullopt);
}

std::optional<std::string> suggested_local_parent(const std::optional<std::string>& remembered,
                                                  const std::optional<std::filesystem::path>& home) {
  if (remembered) {
    const std::string trimmed(utf8::trim_white_space(*remembered));
    std::error_code error;
    if (trimmed.starts_with('/') && std::filesystem::is_directory(trimmed, error)) return utf8::to_valid_lossy(trimmed);
  }
  if (!home) return std::nullopt;
  return utf8::to_valid_lossy((*home / "Tessaran").string());
}

}  // namespace tessaran::sync
