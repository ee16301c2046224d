/*
 * Turns a file path into an id that pages can use, and later turns that id back into bytes.
 * open_local_media runs its checks from cheap to costly (extension, metadata, open, first bytes),
 * then stores the entry, queues a pending open and emits the event. A failed check goes to
 * report_local_import_rejection, which holds the refusal until take_pending_local_image_opens has
 * run once and posts it directly afterwards. The maps and queues live in LocalImageOpenState
 * behind separate locks, and no function here holds two of them at once.
 */
#include "local_media/local_images.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/utf8.h"
#include "base/uuid_text.h"
#include "i18n/i18n.h"
#include "local_media/identifiers.h"
#include "local_media/local_designs.h"
#include "notifications/notifications.h"

namespace tessaran::local_media {
namespace {

std::string display(const std::filesystem::path& path) { return path.string(); }

std::string file_name_text(const std::filesystem::path& path) { return utf8::to_valid_lossy(path.filename().string()); }

// Replaces each occurrence of `name` in one pass from left to right. The search resumes after the
// placeholder in the source text, so a value that itself contains the placeholder isn't expanded
// again. With "Max {limit}", "{limit}" and "50 MB" the result is "Max 50 MB".
std::string fill_placeholder(std::string_view text, std::string_view name, std::string_view value) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(name, start);
    if (at == std::string_view::npos) break;
    out.append(text.substr(start, at - start));
    out.append(value);
    start = at + name.size();
  }
  out.append(text.substr(start));
  return out;
}

// `opened` is false for every refusal, while `reported` depends on whether the path can still be
// stat'ed. A path that names nothing therefore gives an OpenResult with both flags false.
OpenResult refuse(const framework::App& app, const std::filesystem::path& path, LocalImportRejectReason reason,
                  std::uint64_t limit = 0) {
  return OpenResult{false, report_local_import_rejection(app, path, reason, limit)};
}

}  // namespace

std::string local_image_url(std::string_view id, bool is_video, std::string_view extension) {
  return fmt::format("tessaran-local://localhost/{}/{}.{}", id, is_video ? "video" : "image", extension);
}

nlohmann::ordered_json pending_image_open_json(const PendingImageOpen& open) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = open.id;
  json["imageUrl"] = open.image_url;
  if (open.is_video) json["mediaKind"] = "video";
  return json;
}

// The first comparison keeps an entry stamped later than `now`, which can happen when `now` was
// sampled before the lock was taken. The limit is inclusive: an entry opened at second 100 is
// still there at 1899 and dropped at 1900.
void evict_expired_local_images(std::unordered_map<std::string, LocalImageEntry>& files, Clock::SteadyTime now) {
  std::erase_if(files, [now](const auto& item) {
    return item.second.opened_at <= now && now - item.second.opened_at >= kLocalImageLifetime;
  });
}

// Expiry is applied on lookup, so an old id stops working even if nothing new has been opened
// since. The entry is returned by value because a reference into the map would no longer be
// protected once the lock is released. A lock that can't be taken looks the same to the caller as
// an unknown id.
std::optional<LocalImageEntry> find_local_image(LocalImageOpenState& state, std::string_view id) {
  auto files = state.files.lock();
  if (!files) return std::nullopt;
  evict_expired_local_images(**files, clock().now_steady());
  auto found = (*files)->find(std::string(id));
  if (found == (*files)->end()) return std::nullopt;
  return found->second;
}

OpenResult open_local_media(const framework::App& app, const std::filesystem::path& path) {
  // A design file is no refusal here: both flags stay false and no notice is made, which leaves
  // the path to open_local_designs in the second pass of offer_local_files.
  if (has_design_extension(path)) return {};
  const auto extension = path_extension(path);
  const auto type = extension ? media_type_for_extension(*extension) : std::nullopt;
  if (!type) {
    log::warn(kLocalImagesTarget, "local_images: rejected {} — unsupported extension", display(path));
    return refuse(app, path, LocalImportRejectReason::Unsupported);
  }
  std::error_code error;
  // Resolves symbolic links and relative parts once, so the stored entry keeps pointing at the
  // file that was checked even if the link or the working directory changes later. The extension
  // was taken from the path as given, not from the link's target.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) {
    log::warn(kLocalImagesTarget, "local_images: rejected {} — could not canonicalize path", display(path));
    return refuse(app, path, LocalImportRejectReason::Unreadable);
  }
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) {
    log::warn(kLocalImagesTarget, "local_images: rejected {} — could not read metadata", display(canonical));
    return refuse(app, path, LocalImportRejectReason::Unreadable);
  }
  // st_size is signed, so a zero or negative value becomes 0 here before the unsigned comparison
  // with the limit. The next check then refuses it as empty.
  auto size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  if (!S_ISREG(info.st_mode) || size == 0) {
    log::warn(kLocalImagesTarget, "local_images: rejected {} — not a file or empty (size={})", display(canonical),
              size);
    return refuse(app, path, LocalImportRejectReason::Unreadable);
  }
  if (size > type->limit) {
    log::warn(kLocalImagesTarget, "local_images: rejected {} — over {} bytes (size={})", display(canonical),
              type->limit, size);
    return refuse(app, path, LocalImportRejectReason::TooLarge, type->limit);
  }
  std::string head;
  {
    // The descriptor is checked again: the file may have changed since the stat.
    auto file = open_media_file(canonical, type->limit);
    if (!file) {
      const auto& failure = file.error();
      if (failure.refusal == OpenRefusal::TooLarge) {
        log::warn(kLocalImagesTarget, "local_images: rejected {} — over {} bytes (size={})", display(canonical),
                  type->limit, failure.size);
        return refuse(app, path, LocalImportRejectReason::TooLarge, type->limit);
      }
      if (failure.refusal != OpenRefusal::CannotOpen) {
        log::warn(kLocalImagesTarget, "local_images: rejected {} — not a file or empty (size={})", display(canonical),
                  failure.size);
      } else {
        log::warn(kLocalImagesTarget, "local_images: rejected {} — could not open file", display(canonical));
      }
      return refuse(app, path, LocalImportRejectReason::Unreadable);
    }
    auto bytes = read_head(*file, 64);
    if (!bytes) {
      log::warn(kLocalImagesTarget, "local_images: rejected {} — could not read signature bytes", display(canonical));
      return refuse(app, path, LocalImportRejectReason::Unreadable);
    }
    head = std::move(*bytes);
  }
  // The extension alone chose the type, so the content has to agree with it: a PNG renamed to .jpg
  // ends here as Mismatched. Later reads repeat this test, because the file can change after it
  // was registered.
  if (!media_signature_matches(head, type->mime_type)) {
    log::warn(kLocalImagesTarget, "local_images: rejected {} — magic bytes don't match .{} extension",
              display(canonical), type->extension);
    return refuse(app, path, LocalImportRejectReason::Mismatched);
  }

  auto& state = app.state<LocalImageOpenState>();
  const auto now = clock().now_steady();
  std::string id = new_uuid_v4();
  {
    auto files = state.files.lock();
    if (!files) {
      log::warn(kLocalImagesTarget, "local_images: rejected {} — files mutex poisoned", display(canonical));
      return refuse(app, canonical, LocalImportRejectReason::Unreadable);
    }
    // Expired entries are cleared before the insert, so the map shrinks on new opens as well as on
    // lookups. The block releases this lock before the pending queue is locked.
    evict_expired_local_images(**files, now);
    (*files)->insert_or_assign(id, LocalImageEntry{canonical, now, type->extension, type->mime_type, type->is_video});
  }
  PendingImageOpen open{id, local_image_url(id, type->is_video, type->extension), type->is_video};
  log::info(kLocalImagesTarget, "local_images: queued {} from {}", open.id, open.image_url);
  if (auto pending = state.pending.lock()) {
    // At the cap of 16 the oldest pending open makes room for the new one. Its entry in `files`
    // stays registered, so its URL continues to work until it expires; just the queued
    // announcement is lost.
    if ((*pending)->size() >= kMaxPendingOpens) (*pending)->pop_front();
    (*pending)->push_back(open);
  }
  (void)app.emit_to(kShellWindowLabel, kOpenLocalImageEvent, pending_image_open_json(open));
  return OpenResult{true, false};
}

bool report_local_import_rejection(const framework::App& app, const std::filesystem::path& path,
                                   LocalImportRejectReason reason, std::uint64_t limit) {
  struct stat info {};
  // The stat comes first so that an argument that isn't a file at all, such as a stray word on the
  // command line, produces no notice and doesn't count as reported.
  if (::stat(path.c_str(), &info) != 0) return false;
  LocalImportRejection rejection{reason, limit, file_name_text(path)};
  auto& state = app.state<LocalImageOpenState>();
  {
    auto held = state.rejected.lock();
    // Until the front end has taken its opens there may be no page to show a notice, so the
    // refusal waits in the queue, where the ninth pushes out the first. When the lock can't be
    // taken, the code falls through and posts at once.
    if (held && !(*held)->delivered) {
      if ((*held)->queue.size() >= kMaxHeldRejections) (*held)->queue.pop_front();
      (*held)->queue.push_back(std::move(rejection));
      return true;
    }
  }
  post_local_import_notice(app, rejection);
  return true;
}

// Builds the notice without sending it. The body depends on the reason, and the file name is
// attached as the subject, so the user can tell which of several files was refused.
notifications::Notice local_import_notice(const framework::App& app, const LocalImportRejection& rejection) {
  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
  const auto& texts = copy.translations.notifications;
  std::string body;
  switch (rejection.reason) {
    case LocalImportRejectReason::Unsupported:
      body = texts.importUnsupportedBody;
      break;
    case LocalImportRejectReason::TooLarge:
      // Integer division by bytes per MiB rounds down: a limit of 52428800 reads "50 MB".
      body = fill_placeholder(texts.importTooLargeBody, "{limit}", fmt::format("{} MB", rejection.limit / 1048576));
      break;
    case LocalImportRejectReason::Unreadable:
      body = texts.importUnreadableBody;
      break;
    case LocalImportRejectReason::Mismatched:
      body = texts.importMismatchedBody;
      break;
  }
  notifications::Notice notice;
  notice.kind = notifications::NoticeKind::Import;
  notice.status = notifications::NoticeStatus::Error;
  notice.title = texts.importFailedTitle;
  notice.group = "local-import";
  notice.timeout_ms = notifications::kNoticeTimeoutMs;
  notice = notifications::notice_with_subject(std::move(notice), rejection.file_name);
  return notifications::notice_with_body(std::move(notice), body);
}

void post_local_import_notice(const framework::App& app, const LocalImportRejection& rejection) {
  notifications::deliver_notice_script(app, local_import_notice(app, rejection));
}

// `delivered` is set under the same lock that empties the queue. A refusal arriving at that moment
// is either in the swapped queue or sees the flag and posts itself, so none is left waiting.
// Notices are posted after the lock is released. Both queues are swapped out, so a second call
// returns an empty array unless something new was opened in between.
nlohmann::ordered_json take_pending_local_image_opens(const framework::App& app, LocalImageOpenState& state) {
  std::deque<LocalImportRejection> held;
  if (auto rejected = state.rejected.lock()) {
    (*rejected)->delivered = true;
    held.swap((*rejected)->queue);
  }
  for (const auto& rejection : held) post_local_import_notice(app, rejection);
  std::deque<PendingImageOpen> opens;
  if (auto pending = state.pending.lock()) opens.swap(**pending);
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& open : opens) answer.push_back(pending_image_open_json(open));
  return answer;
}

Result<std::string> read_local_image(LocalImageOpenState& state, std::string_view id) {
  if (!is_uuid_text(id)) return fail("Invalid local image id");
  auto entry = find_local_image(state, id);
  if (!entry) return fail("Local image not found");
  if (entry->is_video) return fail("Local video cannot be read as a data URL");
  // The file is opened again by its stored path, so it may have been deleted, replaced or enlarged
  // since registration. Size and signature are therefore checked on the bytes just read, and each
  // of these failures gives the same error text.
  auto file = open_media_file(entry->path, kImageLimitBytes);
  if (!file) return fail("Local image unavailable");
  auto bytes = read_capped(*file, kImageLimitBytes);
  if (!bytes || bytes->empty() || bytes->size() > kImageLimitBytes ||
      !media_signature_matches(*bytes, entry->mime_type)) {
    return fail("Local image unavailable");
  }
  return fmt::format("data:{};base64,{}", entry->mime_type, base64_encode(*bytes));
}

}  // namespace tessaran::local_media
