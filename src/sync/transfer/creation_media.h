#pragma once

// Asking the product API where a creation's media lives, and telling it that a
// creation was downloaded.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "product_api/product_api.h"
#include "sync/transfer/transfer_records.h"

namespace tessaran::sync {

// What the transfers take from the shell (in place of the application handle).
struct TransferContext {
  product_api::ApiContext api;
  // The shell's user agent (with or without the shell mark), asked per request: the
  // page's own agent may arrive after the context was made. Unset: the bare product token.
  std::function<std::string(bool shell_mark)> user_agent;
  // The locale of the native translations ("en_US"), none while unavailable.
  std::function<std::optional<std::string>()> locale;
};

inline constexpr std::string_view kMediaLogTarget = "tessaran_desktop_lib::sync::media";

using MediaAnswer = std::variant<MediaInfo, Skipped>;

// GET "/creations/{identifier}/media?redirect=1&format=original&download=1".
product_api::SyncResult<MediaAnswer> creation_media_info(const TransferContext& context, std::string_view identifier);

// The extension of a media URL: from its download, filename or
// response-content-disposition query values, else from the URL itself.
std::string media_url_extension(std::string_view url);

// The two-letter language of a locale ("pt-BR" → "pt"), none otherwise.
std::optional<std::string> language_iso_code(std::string_view locale);

// The registration body: creations, download_source, extension, language_iso_code, tool.
nlohmann::json download_registration_body(std::int64_t creation_id, std::string_view extension, std::string_view tool,
                                          const std::optional<std::string>& locale);

// POST "/creations/download"; a failure is one warning.
void register_creation_download(const TransferContext& context, std::int64_t creation_id, std::string extension,
                                std::string tool, std::string identifier);

// Starts register_creation_download as a detached task when the item's creation
// has an integer id and a tool; else nothing.
void spawn_download_registration(const TransferContext& context, const product_api::FileItem& item,
                                 std::string_view extension);

}  // namespace tessaran::sync
