/*
 * Turns a page label, a source URL and an optional hint from the answer into file names.
 * Candidates are collected by export_base_name, strongest first, and export_file_name then weighs
 * the winner against the label, cleans the result and adds the container's extension. Text from
 * outside passes through clean_file_name_text before it becomes a stem, and fit_file_name comes
 * last so that a number can still be added to the name. The functions keep no state between calls.
 */
#include "video/export_naming.h"

#include <algorithm>
#include <array>

#include "base/file_names.h"
#include "base/utf8.h"
#include "video/export_placement.h"

namespace tessaran::video {
namespace {

// Entries must be lower case, because is_generic_media_name lowers each word before it looks here.
constexpr std::array<std::string_view, 21> kGenericWords = {
    "upscaled", "upscale", "upscaling", "prores", "lt",       "proxy",    "hq",  "422", "4444", "h264", "h265",
    "hevc",     "avc",     "original",  "video",  "download", "tessaran", "mov", "mp4", "webm", "gif"};

constexpr std::string_view kFallbackName = "tessaran";
// " (999)" and a dot added by a unique name.
constexpr std::size_t kNumberRoom = 6;

bool forbidden(char32_t c) {
  return file_names::forbidden_in_file_name(c) || c == '"' || c == '*' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '|';
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Cuts at the last dot, so "a.b.mp4" gives "a.b" and ".mp4" gives an empty text, which present()
// turns into no candidate.
std::string cut_extension(std::string_view text) {
  auto dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, dot));
}

std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string clean_file_name_text(std::string_view text) {
  const std::string valid = utf8::to_valid_lossy(text);
  std::string_view head = utf8::truncate_to_scalars(valid, 120);
  std::string out;
  std::size_t pos = 0;
  while (pos < head.size()) {
    auto scalar = utf8::next_scalar(head, pos);
    if (!scalar) break;
    if (forbidden(*scalar)) {
      // A forbidden character directly after a "_" adds nothing, so "a:?b" and "a_:b" both become
      // "a_b".
      if (out.empty() || out.back() != '_') out += '_';
    } else {
      utf8::append_scalar(out, *scalar);
    }
  }
  // Trim white space, "." and "_" from both ends.
  std::string_view view = out;
  // Repeats until a pass removes nothing, since one kind of trimming can expose the other: "_
  // .clip" loses "_", then the blank and the dot in the next pass.
  for (bool changed = true; changed && !view.empty();) {
    changed = false;
    auto trimmed = utf8::trim_white_space(view);
    if (trimmed.size() != view.size()) changed = true;
    view = trimmed;
    while (!view.empty() && (view.front() == '.' || view.front() == '_')) {
      view.remove_prefix(1);
      changed = true;
    }
    while (!view.empty() && (view.back() == '.' || view.back() == '_')) {
      view.remove_suffix(1);
      changed = true;
    }
  }
  return std::string(view);
}

// True only when every word is in the list: "ProRes 422 HQ" is generic, "Beach 422" is not. Other
// bytes merely separate words, so a text without ASCII letters or digits has no word and gives
// false.
bool is_generic_media_name(std::string_view text) {
  bool any = false;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    auto word = utf8::to_ascii_lowercase(text.substr(i, end - i));
    if (std::find(kGenericWords.begin(), kGenericWords.end(), word) == kGenericWords.end()) return false;
    any = true;
    i = end;
  }
  return any;
}

std::string source_file_extension(const Url& url) {
  const auto& segments = url.path_segments();
  if (segments.empty()) return "bin";
  const std::string& last = segments.back();
  auto dot = last.rfind('.');
  if (dot == std::string::npos) return "bin";
  std::string_view extension = std::string_view(last).substr(dot + 1);
  if (extension.size() > 5) return "bin";
  for (char c : extension) {
    if (!is_ascii_alnum(c)) return "bin";
  }
  return utf8::to_ascii_lowercase(extension);
}

std::optional<std::string> disposition_file_stem(const std::optional<std::string>& content_disposition) {
  auto name = content_disposition_file_name(content_disposition);
  if (!name) return std::nullopt;
  // The first cleaning removes trailing dots and blanks that would mislead the cut ("clip.mp4."
  // becomes "clip.mp4"); the second removes what the cut exposes ("clip .mp4" leaves "clip ").
  return present(clean_file_name_text(cut_extension(clean_file_name_text(*name))));
}

std::string export_base_name(const ExportRequest& request, const std::optional<std::string>& hint) {
  std::vector<std::string> candidates;
  if (auto from_url = file_name_from_url(request.url)) {
    if (auto name = present(clean_file_name_text(cut_extension(clean_file_name_text(*from_url))))) {
      candidates.push_back(*name);
    }
  }
  if (hint) {
    // The hint keeps its dots, so it must arrive as a stem, without an extension.
    if (auto name = present(clean_file_name_text(*hint))) candidates.push_back(*name);
  }
  if (!request.url.path_segments().empty()) {
    if (auto name = present(clean_file_name_text(cut_extension(request.url.path_segments().back())))) {
      candidates.push_back(*name);
    }
  }
  for (const auto& candidate : candidates) {
    // A URL ending in "original.mp4" says nothing about the video, so a later candidate wins over
    // it. It is still used when no candidate is better.
    if (!utf8::equals_ignore_ascii_case(candidate, "original")) return candidate;
  }
  if (!candidates.empty()) return candidates.front();
  return std::string(kFallbackName);
}

std::string export_file_name(const ExportRequest& request, std::string_view base) {
  const std::string b(utf8::trim_white_space(base));
  const std::string l(utf8::trim_white_space(request.label));
  std::string stem;
  if (b.empty()) {
    stem = l;
  } else if (l.empty()) {
    stem = b;
  } else if (!is_generic_media_name(l) || is_generic_media_name(b)) {
    // A telling label wins alone: "Summer trip" with base "clip01" gives "Summer trip". It also
    // wins when both are generic, since the base would add nothing.
    stem = l;
  } else if (utf8::equals_ignore_ascii_case(l, "original")) {
    stem = b;
  } else if (utf8::to_lowercase(l).find(utf8::to_lowercase(b)) != std::string::npos) {
    stem = b;
  } else {
    // A generic label only qualifies the base: "ProRes 422" with base "clip01" gives "clip01
    // ProRes 422".
    stem = b + " " + l;
  }
  stem = clean_file_name_text(stem);
  if (stem.empty()) stem = kFallbackName;
  return fit_file_name(stem + "." + std::string(container_name(request.output.container)));
}

std::string fit_file_name(std::string_view name) {
  constexpr std::size_t kMaxBytes = 255;
  if (name.size() + kNumberRoom <= kMaxBytes) return std::string(name);
  auto dot = name.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  std::string_view stem = name.substr(0, name.size() - extension.size());
  // For ".mp4" the stem may take 255 - 6 - 4 = 245 bytes. The comparison comes first because the
  // unsigned subtraction would wrap for a very long extension.
  const std::size_t room = kMaxBytes > kNumberRoom + extension.size() ? kMaxBytes - kNumberRoom - extension.size() : 0;
  return std::string(utf8::truncate_to_bytes(stem, room)) + std::string(extension);
}

}  // namespace tessaran::video
