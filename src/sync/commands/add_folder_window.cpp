/*
 * Passes one add-folder request through a single slot on the engine: it is read from strict JSON,
 * checked for blank or overlong texts, stored, and later taken out by one caller. Reading and
 * checking both address the four texts by index, so kKeys and fields() must list them in the same
 * order. The proposed local parent stands apart from the slot and looks only at the disk.
 */
#include "sync/commands/add_folder_window.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/strict_json_helpers.h"
#include "base/utf8.h"

namespace tessaran::sync {

namespace {

// Counts bytes, not characters: 256 two-byte UTF-8 letters make exactly 512 and still pass.
constexpr std::size_t kPreselectionMaxBytes = 512;
constexpr std::array<std::string_view, 4> kKeys = {"folderReference", "folderName", "projectReference", "projectName"};

// The pointers lead into `request`, so they hold only while that object stays alive and in place.
std::array<std::string*, 4> fields(AddFolderRequest& request) {
  return {&request.folder_reference, &request.folder_name, &request.project_reference, &request.project_name};
}

}  // namespace

Result<AddFolderRequest> read_add_folder_request(strict_json::Reader& reader) {
  static const strict_json::Shape shape{
      "struct SyncAddFolderRequest",
      {{kKeys[0]}, {kKeys[1]}, {kKeys[2]}, {kKeys[3]}},
      strict_json::UnknownKeys::Ignore,
  };
  AddFolderRequest request;
  auto slots = fields(request);
  auto status = strict_json::read_struct(
      reader, shape, [&](std::size_t field) { return strict_json::store(*slots[field], reader.read_string()); });
  return strict_json::finish_read(reader, std::move(status), std::move(request));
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
    // Blankness is judged on the trimmed text, but the length below counts the text as given,
    // outer spaces included.
    if (utf8::trim_white_space(*slots[i]).empty()) return fmt::format("{} is empty", kKeys[i]);
    if (slots[i]->size() > kPreselectionMaxBytes) {
      return fmt::format("{} is longer than {} bytes", kKeys[i], kPreselectionMaxBytes);
    }
  }
  return std::nullopt;
}

// There is one slot and no queue: a request stored before the last one was taken replaces it.
void store_pending_add_folder(SyncEngine& engine, AddFolderRequest request) {
  // A poisoned slot drops the copy.
  (void)engine.pending_add_folder.with_lock([&](std::optional<AddFolderRequest>& slot) { slot = std::move(request); });
}

// The exchange empties the slot under the lock, so two callers cannot get the same request. An
// empty slot and a failed lock both give nullopt.
std::optional<AddFolderRequest> take_pending_add_folder(SyncEngine& engine) {
  return engine.pending_add_folder
      .with_lock([](std::optional<AddFolderRequest>& slot) { return std::exchange(slot, std::nullopt); })
      .value_or(std::nullopt);
}

std::optional<std::string> suggested_local_parent(const std::optional<std::string>& remembered,
                                                  const std::optional<std::filesystem::path>& home) {
  if (remembered) {
    const std::string trimmed(utf8::trim_white_space(*remembered));
    std::error_code error;
    // The error_code overload turns a failed lookup into false instead of an exception, so an
    // unreadable folder falls through to the home proposal.
    if (trimmed.starts_with('/') && std::filesystem::is_directory(trimmed, error)) return utf8::to_valid_lossy(trimmed);
  }
  if (!home) return std::nullopt;
  return utf8::to_valid_lossy((*home / "Tessaran").string());
}

}  // namespace tessaran::sync
