/*
 * Uploads one opened local image or video through the product API, as a chain of blocking calls in
 * which each step feeds the next: the id leads to an entry, the entry to the file's bytes, the
 * presign to a remote path, the path to a creation and the creation to the id that is moved. The
 * first step that fails logs a warning and returns display text, and the later ones do not run; no
 * step undoes an earlier one. The two listings forward one API call each and hand back its JSON.
 * session_api_context supplies the callbacks through which such calls get their user agent and
 * cookies.
 */
#include "local_media/local_upload.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/utf8.h"
#include "local_media/identifiers.h"
#include "local_media/local_images.h"
#include "local_media/media_files.h"
#include "product_api/product_api.h"
#include "session/session.h"
#include "sync/sync.h"

namespace tessaran::local_media {
namespace {

// Only CannotOpen reads failure.error, an errno that becomes the system's own text. TooLarge
// breaks out to the last return, which also gives the function a result for a value outside the
// enum.
std::string read_failure_text(const OpenFailure& failure, std::uint64_t limit) {
  switch (failure.refusal) {
    case OpenRefusal::CannotOpen:
      return std::error_code(failure.error, std::generic_category()).message();
    case OpenRefusal::NotRegular:
      return "not a regular file";
    case OpenRefusal::Empty:
      return "the file is empty";
    case OpenRefusal::TooLarge:
      break;
  }
  return fmt::format("the file is larger than {} bytes", limit);
}

// A path that ends in a slash has no filename and becomes "Untitled". File names on Linux may hold
// bytes that are not UTF-8, so the name is made valid before it reaches the log and the API.
std::string upload_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty()) return "Untitled";
  return utf8::to_valid_lossy(name);
}

// Every field of a parsed creation with its value, for the log of an answer we cannot use.
std::string creation_debug_text(const product_api::Creation& creation) {
  // An absent field prints as None and a JSON null as Some(null), so a missing id can be told from
  // one of the wrong type.
  auto json_field = [](const std::optional<nlohmann::ordered_json>& value) {
    return value ? fmt::format("Some({})", value->dump()) : std::string("None");
  };
  // Passing the text through a JSON value escapes its quotes and newlines, which keeps the log
  // entry on one line.
  auto text_field = [](const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", nlohmann::json(*value).dump()) : std::string("None");
  };
  std::string tags;
  for (const product_api::UserTag& tag : creation.user_tags) {
    if (!tags.empty()) tags += ", ";
    tags += fmt::format("UserTag {{ id: {}, name: {}, color: {}, is_default: {}, project_reference: {} }}", tag.id,
                        nlohmann::json(tag.name).dump(), nlohmann::json(tag.color).dump(), tag.is_default,
                        nlohmann::json(tag.project_reference).dump());
  }
  return fmt::format(
      "Creation {{ id: {}, identifier: {}, tool: {}, status: {}, created_at: {}, web_url: {}, url: {}, metadata: {}, "
      "user_tags: [{}] }}",
      json_field(creation.id), text_field(creation.identifier), text_field(creation.tool), text_field(creation.status),
      text_field(creation.created_at), text_field(creation.web_url), text_field(creation.url),
      json_field(creation.metadata), tags);
}

}  // namespace

// Several values are used twice and must stay the same in both places: the entry's MIME type in
// the presign and the PUT, the presigned path in verify and create, the folder in create and move.
Result<void> upload_local_image_to_project(LocalImageOpenState& state, const product_api::ApiContext& api,
                                           std::string_view image_id, std::string_view folder_reference) {
  auto entry = find_local_image(state, image_id);
  if (!entry) {
    log::warn(kLocalUploadTarget, "local_upload: image {} is no longer tokenized", image_id);
    return fail("This image is no longer available to upload");
  }
  const std::string name = upload_name(entry->path);

  // The file is opened as at registration: never blocking, never past its kind's limit.
  std::string bytes;
  {
    const auto limit = limit_for(entry->is_video);
    auto file = open_media_file(entry->path, limit);
    // Each failing branch below fills `problem` and the good one leaves it empty, so one check at
    // the end logs and returns for all of them.
    std::string problem;
    if (!file) {
      problem = read_failure_text(file.error(), limit);
    } else {
      int error = 0;
      // The size is judged again on the bytes actually read, as the file may have been cut or have
      // grown since it was opened. Exactly `limit` bytes pass; one more is refused.
      auto read = read_capped(*file, limit, &error);
      if (!read) {
        problem = std::error_code(error, std::generic_category()).message();
      } else if (read->empty()) {
        problem = "the file is empty";
      } else if (read->size() > limit) {
        problem = fmt::format("the file is larger than {} bytes", limit);
      } else {
        bytes = std::move(*read);
      }
    }
    if (!problem.empty()) {
      // The full path goes to the log alone; the returned text carries only the problem.
      log::warn(kLocalUploadTarget, "local_upload: could not read {}: {}", entry->path.string(), problem);
      return fail(fmt::format("Could not read the file: {}", problem));
    }
  }
  log::info(kLocalUploadTarget, "local_upload: uploading {} to folder {}", name, folder_reference);

  auto presign = product_api::presign_upload(api, std::string(entry->mime_type));
  if (!presign) {
    const auto text = product_api::sync_error_message(presign.error());
    log::warn(kLocalUploadTarget, "local_upload: presign_upload failed: {}", text);
    return fail(text);
  }
  // Treat `bytes` as given away from here on: a retry after this call would have to read the file
  // again.
  if (auto put = product_api::upload_to_presigned_url(std::move(bytes), presign->upload_url, entry->mime_type); !put) {
    const auto text = product_api::sync_error_message(put.error());
    log::warn(kLocalUploadTarget, "local_upload: PUT to presigned URL failed: {}", text);
    return fail(text);
  }
  // Two answers in one: the outer result fails when the call did, and the bool inside says whether
  // the uploaded file was found.
  auto verified = product_api::verify_upload(api, presign->path);
  if (!verified) {
    const auto text = product_api::sync_error_message(verified.error());
    log::warn(kLocalUploadTarget, "local_upload: verify_upload failed: {}", text);
    return fail(text);
  }
  if (!*verified) {
    log::warn(kLocalUploadTarget, "local_upload: verify_upload reported the file does not exist yet");
    return fail("The upload could not be verified");
  }
  // A new UUID on each call, so two uploads of the same image pass different families.
  const std::string family = new_uuid_v4();
  auto creation = product_api::create_upload_creation(api, folder_reference, presign->path, family, name);
  if (!creation) {
    const auto text = product_api::sync_error_message(creation.error());
    log::warn(kLocalUploadTarget, "local_upload: create_creation failed: {}", text);
    return fail(text);
  }
  // An absent id and one that does not read as a 64-bit integer end the same way. The creation has
  // been made by now, so the log keeps the parsed answer to trace it by.
  const auto id = creation->id ? sync::json_value_as_i64(*creation->id) : std::nullopt;
  if (!id) {
    log::warn(kLocalUploadTarget, "local_upload: created creation has no numeric id: {}",
              creation_debug_text(*creation));
    return fail("The uploaded creation has no id");
  }
  // A failure here is returned although the creation exists, so a caller that tries again runs the
  // whole chain and makes another one.
  if (auto moved = product_api::move_creations_to_folder(api, folder_reference, {*id}); !moved) {
    const auto text = product_api::sync_error_message(moved.error());
    log::warn(kLocalUploadTarget, "local_upload: bulk_move_to_folder failed: {}", text);
    return fail(text);
  }
  log::info(kLocalUploadTarget, "local_upload: uploaded {} (creation {}) into folder {}", name, *id, folder_reference);
  return {};
}

// An empty listing is a success and goes through to_json() like a full one; only a failed call
// gives an error.
Result<nlohmann::json> list_upload_projects(const product_api::ApiContext& api) {
  auto listed = product_api::list_remote_projects(api);
  if (!listed) {
    const auto text = product_api::sync_error_message(listed.error());
    log::warn(kLocalUploadTarget, "local_upload: list_projects failed: {}", text);
    return fail(text);
  }
  return listed->to_json();
}

// The parent is put in the warning as well, to tie a failure to the folder that was asked for.
Result<nlohmann::json> list_upload_folders(const product_api::ApiContext& api, std::string_view parent_reference) {
  auto listed = product_api::list_remote_subfolders(api, parent_reference);
  if (!listed) {
    const auto text = product_api::sync_error_message(listed.error());
    log::warn(kLocalUploadTarget, "local_upload: list_folders({}) failed: {}", parent_reference, text);
    return fail(text);
  }
  return listed->to_json();
}

product_api::ApiContext session_api_context(std::string_view caller) {
  product_api::ApiContext context;
  context.user_agent = [] { return session::shell_user_agent(false); };
  // The caller's name is copied, since the view may be gone when the callback runs. Cookies are
  // read on each call and not when the context is built, so a context kept over several requests
  // follows the session.
  context.cookie_header = [caller = std::string(caller)](const Url& url) -> Result<std::string> {
    auto cookies = session::read_session_cookies(caller);
    if (!cookies) return fail(cookies.error());
    return session::cookie_header_for_url(*cookies, url);
  };
  return context;
}

}  // namespace tessaran::local_media
