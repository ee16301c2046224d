#pragma once

// Filing an opened local image into a folder of one of the user's projects, and the
// listings a page picks that folder from. Every call blocks for its API exchanges:
// the commands run them on the blocking pool.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/dispatch.h"
#include "local_media/local_media_state.h"
#include "product_api/product_api.h"

namespace tessaran::local_media {

inline constexpr std::string_view kLocalUploadTarget = "tessaran_desktop_lib::local_upload";

// Find, read, presign, PUT, verify, create and move; the first failure's display text.
Result<void> upload_local_image_to_project(LocalImageOpenState& state, const product_api::ApiContext& api,
                                           std::string_view image_id, std::string_view folder_reference);

// {"data": [...]} as the API listed them, or the error's display text.
Result<nlohmann::json> list_upload_projects(const product_api::ApiContext& api);
Result<nlohmann::json> list_upload_folders(const product_api::ApiContext& api, std::string_view parent_reference);

// The session's cookies and the shell's user agent, for requests made for the user.
product_api::ApiContext session_api_context(std::string_view caller);

}  // namespace tessaran::local_media
