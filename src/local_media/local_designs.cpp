/*
 * Accepts a design file by its name, recovers the creation identifier from that name and passes it
 * on to the page. An accepted open is both queued in shared state and announced by an event to
 * "main". Draining the queue returns the waiting opens in arrival order and leaves it empty. The
 * file's contents are not read here; only its path and metadata are checked.
 */
#include "local_media/local_designs.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/log/log.h"
#include "local_media/identifiers.h"
#include "local_media/media_files.h"

namespace tessaran::local_media {
namespace {

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lead byte gives the sequence length, and each following byte must have the form 10xxxxxx.
// 0xE2 calls for three bytes, so text ending after two of them fails.
bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

bool has_design_extension(const std::filesystem::path& path) {
  // The extension comes without its dot, since "design" alone is six bytes. Only ASCII letters are
  // folded, so "DESIGN" matches whatever the process locale.
  auto extension = path_extension(path);
  if (!extension || extension->size() != 6 || !valid_utf8(*extension)) return false;
  std::string lower = *extension;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "design";
}

// Needs 6 to 32 ASCII letters or digits with at least one letter, so a date such as "20240131" is
// not taken for an identifier.
bool is_creation_identifier(std::string_view text) {
  if (text.size() < 6 || text.size() > 32) return false;
  if (!std::all_of(text.begin(), text.end(), is_ascii_alnum)) return false;
  return std::any_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// Drops a copy suffix, then prefers what follows the last "__", then the last alphanumeric run
// that qualifies. "Poster__AbC123 (2)" loses " (2)" and gives "AbC123"; "AbC123-v2" has no "__",
// skips "v2" as too short and gives "AbC123".
std::optional<std::string> recover_creation_identifier(std::string_view stem) {
  std::string_view base = stem;
  if (auto at = stem.rfind(" ("); at != std::string_view::npos) {
    const auto after = stem.substr(at + 2);
    // The size check demands a digit before the bracket, so " ()" stays part of the name.
    if (after.size() >= 2 && after.back() == ')' &&
        std::all_of(after.begin(), after.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
      base = stem.substr(0, at);
    }
  }
  if (base.empty()) return std::nullopt;
  if (auto at = base.rfind("__"); at != std::string_view::npos && is_creation_identifier(base.substr(at + 2))) {
    return std::string(base.substr(at + 2));
  }
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is closed too.
  for (std::size_t i = 0; i <= base.size(); ++i) {
    if (i == base.size() || !is_ascii_alnum(base[i])) {
      pieces.push_back(base.substr(start, i - start));
      start = i + 1;
    }
  }
  // Searched from the end, so when several pieces qualify the last one wins.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (is_creation_identifier(*it)) return std::string(*it);
  }
  return std::nullopt;
}

nlohmann::ordered_json pending_design_open_json(const PendingDesignOpen& open) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = open.id;
  json["creationIdentifier"] = open.creation_identifier;
  return json;
}

bool open_local_designs(const framework::App& app, const std::filesystem::path& path) {
  const std::string offered = path.string();
  if (!has_design_extension(path)) return false;
  // The stem of "name.design": everything before the last dot.
  const std::string name = path.filename().string();
  const std::string stem = name.substr(0, name.rfind('.'));
  std::optional<std::string> identifier;
  if (!stem.empty() && valid_utf8(stem)) identifier = recover_creation_identifier(stem);
  if (!identifier) {
    log::warn(kLocalDesignsTarget, "local_designs: rejected {} — could not recover creation identifier from filename",
              offered);
    return false;
  }
  std::error_code error;
  // Resolves symbolic links and fails for a path that does not exist, so the checks below see the
  // real target. The identifier still comes from the name as offered.
  const auto canonical = std::filesystem::canonical(path, error);
  if (error) {
    log::warn(kLocalDesignsTarget, "local_designs: rejected {} — could not canonicalize path", offered);
    return false;
  }
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) {
    log::warn(kLocalDesignsTarget, "local_designs: rejected {} — could not read metadata", canonical.string());
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    log::warn(kLocalDesignsTarget, "local_designs: rejected {} — not a file", canonical.string());
    return false;
  }
  // The id is new for each open, so opening the same file twice gives two entries that can be told
  // apart.
  PendingDesignOpen open{new_uuid_v4(), *identifier};
  log::info(kLocalDesignsTarget, "local_designs: queued creation {} (open {}) from {}", open.creation_identifier,
            open.id, canonical.string());
  // At the limit the oldest entries make way for the new one. Queuing comes before the event, so a
  // page that drains the queue on hearing it finds this open there. If the lock fails, the event
  // is still sent.
  if (auto pending = app.state<LocalDesignOpenState>().pending.lock()) {
    while ((*pending)->size() >= kMaxPendingOpens) (*pending)->pop_front();
    (*pending)->push_back(open);
  }
  (void)app.emit_to("main", kOpenLocalDesignEvent, pending_design_open_json(open));
  return true;
}

nlohmann::ordered_json take_pending_local_design_opens(LocalDesignOpenState& state) {
  std::deque<PendingDesignOpen> opens;
  // Swapping empties the queue in one step under the lock, and the JSON is built after its
  // release. An open is thus handed out once; a failed lock gives an empty array.
  if (auto pending = state.pending.lock()) opens.swap(**pending);
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& open : opens) answer.push_back(pending_design_open_json(open));
  return answer;
}

}  // namespace tessaran::local_media
