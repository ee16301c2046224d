/*
 * Turns names and paths from the remote side into ones fit for the local disk, and judges where
 * local paths lie. local_rel_path_from_remote cuts a remote path into segments and sends each
 * usable one through safe_local_name, which rests on sanitize_name_chars. relative_path_inside
 * looks at the disk through normalized_path_components, while the name functions work on text
 * alone.
 */
#include "sync/local/local_names.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file_names.h"
#include "base/utf8.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/local_paths.h"

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;

bool is_control(char32_t c) { return c <= 31 || (c >= 127 && c <= 159); }

// Takes dots and spaces in any mixture, so "a. ." becomes "a".
std::string trim_dots_and_spaces_end(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> sanitize_name_chars(std::string_view name) {
  const std::string valid = utf8::to_valid_lossy(name);
  std::string replaced;
  replaced.reserve(valid.size());
  std::size_t pos = 0;
  while (pos < valid.size()) {
    const std::optional<char32_t> c = utf8::next_scalar(valid, pos);
    if (!c) break;
    // With both separators replaced, a name can never turn into two path components: "a/b:c"
    // becomes "a_b_c".
    const bool reserved = *c == '<' || *c == '>' || *c == ':' || *c == '/' || *c == '\\' || *c == '|' || *c == '?' ||
                          *c == '*' || *c == '"' || is_control(*c);
    if (reserved) {
      replaced.push_back('_');
    } else {
      utf8::append_scalar(replaced, *c);
    }
  }
  // One trim can uncover something for another, so the passes repeat until one changes nothing. A
  // step added here must not undo another, or the loop would never end.
  while (true) {
    std::string next =
        trim_dots_and_spaces_end(std::string(utf8::trim_white_space(file_names::clean_outside_file_name(replaced))));
    if (next == replaced) break;
    replaced = std::move(next);
  }
  if (replaced.empty()) return std::nullopt;
  return replaced;
}

// Different names can end up equal, as "a:b" and "a?b" both become "a_b"; keeping them apart is
// left to the caller.
std::string safe_local_name(std::string_view name) { return sanitize_name_chars(name).value_or("untitled"); }

fs::path local_rel_path_from_remote(std::string_view remote_path) {
  fs::path out;
  std::size_t start = 0;
  while (start <= remote_path.size()) {
    std::size_t end = remote_path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = remote_path.size();
    const std::string_view segment = remote_path.substr(start, end - start);
    std::string squeezed;
    // White space is squeezed out only for this test, so ". ." is skipped like ".."; the segment
    // itself is passed on with its spaces. "a//../b\c" gives "a/b/c".
    for (std::string_view word : utf8::split_white_space(segment)) squeezed.append(word);
    if (!squeezed.empty() && squeezed != "." && squeezed != "..") out /= safe_local_name(segment);
    start = end + 1;
  }
  return out;
}

Result<void> relative_path_inside(const fs::path& root, const fs::path& candidate) {
  bool first = true;
  for (const fs::path& part : candidate) {
    const std::string text = part.string();
    // Has to look at the path as given, since normalizing would resolve the ".." away unnoticed.
    if (text == ".." || (first && text == ".")) {
      return fail(fmt::format("\"{}\" contains a relative path component", candidate.string()));
    }
    if (!text.empty()) first = false;
  }
  const std::vector<std::string> root_parts = normalized_path_components(root);
  const std::vector<std::string> candidate_parts = normalized_path_components(candidate);
  // The size test makes the root itself fail and also keeps std::equal from reading past the
  // candidate's parts.
  const bool inside = candidate_parts.size() > root_parts.size() &&
                      std::equal(root_parts.begin(), root_parts.end(), candidate_parts.begin());
  if (!inside) return fail(fmt::format("\"{}\" is not inside \"{}\"", candidate.string(), root.string()));
  return {};
}

Result<void> set_subtree_owner(Ledger& ledger, std::string_view folder_reference, std::string_view owner) {
  return set_meta_value(ledger, folder_meta_key(folder_reference, meta_key::kSubtreeOwner), owner);
}

std::string file_name_text(const fs::path& given) {
  // "a/" names the folder "a": trailing separators are not part of the name.
  std::string whole = given.string();
  while (whole.size() > 1 && whole.back() == '/') whole.pop_back();
  const fs::path path(whole);
  const std::string text = path.filename().string();
  // "/", "." and ".." have no usable last name, so the path is returned whole: "/a/.." stays
  // "/a/..".
  if (!text.empty() && text != "." && text != ".." && path.has_relative_path()) return utf8::to_valid_lossy(text);
  return utf8::to_valid_lossy(path.string());
}

}  // namespace tessaran::sync
