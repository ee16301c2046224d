/*
 * Picks a free path in a folder, moves or copies a finished file there, and derives file names
 * from URLs and headers. A copy is written under a staging name and then handed to
 * move_into_place, so both ways of delivery share one replace rule. Choosing a path with
 * unique_path_in_folder reserves nothing: another process may take the name before the move, which
 * Replace::No reports as an error instead of overwriting.
 */
#include "video/export_placement.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file_names.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace tessaran::video {
namespace {

// An error other than "not found" counts as taken, so a path that cannot be examined is not
// offered as free. As lstat does not follow links, a dangling link also counts as taken.
bool exists(fs::FileSystem& files, const std::filesystem::path& path) {
  auto info = files.lstat(path);
  return info.has_value() || info.error() != std::errc::no_such_file_or_directory;
}

// "stem" and ".ext" (the dot of the extension must not be the first character).
std::pair<std::string, std::string> split_extension(std::string_view name) {
  // "a.tar.gz" splits into "a.tar" and ".gz", so its numbered form is "a.tar (1).gz"; ".clip"
  // stays whole as the stem.
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Needs two hex digits after the "%": "%41" gives 4 * 16 + 1 = 65, the letter A, while a
    // cut-off "%4" is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  // Repaired only after the whole text is decoded, because one character may be spread over
  // several escapes.
  return utf8::to_valid_lossy(out);
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::filesystem::path unique_path_in_folder(const std::filesystem::path& folder, std::string_view name,
                                            fs::FileSystem& files) {
  auto plain = folder / std::string(name);
  if (!exists(files, plain)) return plain;
  auto [stem, extension] = split_extension(name);
  for (int n = 1; n <= 999; ++n) {
    auto candidate = folder / fmt::format("{} ({}){}", stem, n, extension);
    if (!exists(files, candidate)) return candidate;
  }
  // This path is occupied, so the caller's Replace choice decides whether the move fails or
  // replaces the file.
  return plain;
}

fs::Outcome<void> move_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                                  Replace replace, fs::FileSystem& files) {
  if (!target.has_parent_path()) return fs::failure(EINVAL);
  if (replace == Replace::No) return files.rename_no_replace(source, target);
  auto renamed = files.rename(source, target);
  // Setting the target aside is tried only when the rename failed and a target is there; otherwise
  // the first result is final.
  if (renamed || !exists(files, target)) return renamed;
  std::string aside_name = target.filename().empty() ? "download.bak" : target.filename().string() + ".bak";
  auto aside = unique_path_in_folder(target.parent_path(), aside_name, files);
  // The backup name was free when looked up; the no-replace rename keeps a file that appeared
  // since then from being lost.
  if (auto moved = files.rename_no_replace(target, aside); !moved) return moved;
  if (auto second = files.rename(source, target); !second) {
    (void)files.rename(aside, target);
    // Reports why the new file could not be placed; the result of moving the old one back is
    // dropped.
    return second;
  }
  (void)files.remove(aside);
  return {};
}

fs::Outcome<void> copy_into_place(const std::filesystem::path& source, const std::filesystem::path& target,
                                  Replace replace, fs::FileSystem& files) {
  // Staging in the target's own folder keeps the last step a rename within one folder, so a
  // half-written file does not appear under the final name. The process id keeps two processes
  // apart.
  auto staging = target.parent_path() / fmt::format(".{}.{}.partial", target.filename().string(), ::getpid());
  auto copy = [&]() -> fs::Outcome<void> {
    auto in = files.open(source, fs::OpenMode::read());
    if (!in) return propagate(in);
    auto out = files.open(staging, fs::OpenMode::create_new(0644));
    if (!out) return propagate(out);
    std::string buffer(1 << 20, '\0');
    for (;;) {
      auto got = files.read(*in, buffer.data(), buffer.size());
      if (!got) return propagate(got);
      if (*got == 0) break;
      std::size_t done = 0;
      // A write may accept fewer bytes than asked, so the rest of the block is offered again from
      // where it stopped.
      while (done < *got) {
        auto wrote = files.write(*out, buffer.data() + done, *got - done);
        if (!wrote) return propagate(wrote);
        done += *wrote;
      }
    }
    // Synced and closed before the rename, so that a late write error is returned while the target
    // is still untouched.
    if (auto synced = files.sync(*out); !synced) return synced;
    return files.close(*out);
  };
  if (auto copied = copy(); !copied) {
    (void)files.remove(staging);
    return copied;
  }
  // The source is removed only after this succeeds, so a failed delivery leaves it in place for
  // another try.
  if (auto placed = move_into_place(staging, target, replace, files); !placed) {
    (void)files.remove(staging);
    return placed;
  }
  (void)files.remove(source);
  return {};
}

// Each forbidden character gets its own "_", unlike in clean_file_name_text: "a::b" becomes "a__b"
// here.
std::string sanitize_file_name(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  auto valid = utf8::to_valid_lossy(text);
  std::string_view view = valid;
  while (pos < view.size()) {
    auto scalar = utf8::next_scalar(view, pos);
    if (!scalar) break;
    const char32_t c = *scalar;
    const bool forbidden = file_names::forbidden_in_file_name(c) || c == ':' || c == '*' || c == '?' || c == '"' ||
                           c == '<' || c == '>' || c == '|';
    if (forbidden) {
      out += '_';
    } else {
      utf8::append_scalar(out, c);
    }
  }
  std::string_view trimmed = utf8::trim_white_space(out);
  while (!trimmed.empty() && (trimmed.front() == '.' || trimmed.back() == '.')) {
    if (trimmed.front() == '.') trimmed.remove_prefix(1);
    // Checked again for emptiness because a text of a single "." was already used up by the line
    // above.
    if (!trimmed.empty() && trimmed.back() == '.') trimmed.remove_suffix(1);
    trimmed = utf8::trim_white_space(trimmed);
  }
  return std::string(utf8::truncate_to_bytes(trimmed, 255));
}

std::optional<std::string> content_disposition_file_name(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  auto value = file_names::content_disposition_parameter(*header, "filename");
  if (!value) return std::nullopt;
  std::string_view text = utf8::trim_white_space(*value);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> file_name_from_url(const Url& url) {
  std::optional<std::string> filename, disposition, download;
  for (const auto& [key, value] : url.query_pairs()) {
    // The first value of a repeated key counts. A value that cleans to nothing falls through to
    // the next source below.
    if (key == "filename" && !filename) filename = value;
    if (key == "response-content-disposition" && !disposition) disposition = value;
    if (key == "download" && !download) download = value;
  }
  if (filename) {
    if (auto name = non_empty(sanitize_file_name(*filename))) return name;
  }
  if (disposition) {
    if (auto inner = content_disposition_file_name(*disposition)) {
      if (auto name = non_empty(sanitize_file_name(*inner))) return name;
    }
  }
  if (download) {
    auto dot = download->rfind('.');
    // Values such as "1" or "true" are flags, not names, so a dot with text on both sides is
    // required.
    if (dot != std::string::npos && dot > 0 && dot + 1 < download->size()) {
      if (auto name = non_empty(sanitize_file_name(*download))) return name;
    }
  }
  const auto& segments = url.path_segments();
  if (!segments.empty()) return non_empty(sanitize_file_name(percent_decode(segments.back())));
  return std::nullopt;
}

}  // namespace tessaran::video
