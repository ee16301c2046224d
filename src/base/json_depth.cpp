/*
 * Measures JSON nesting with loops, so the check itself cannot exhaust the stack. Both parse
 * functions scan the raw text first and give it to nlohmann only when it passes; they differ in
 * how they report failure. Values already built are walked by one template that serves both object
 * types.
 */
#include "base/json_depth.h"

#include <utility>
#include <vector>

namespace tessaran::json_depth {

bool text_too_deep(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With limit 2, "[[1]]" passes and the third bracket of "[[[" returns at once.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero: a stray closing bracket would otherwise wrap the unsigned depth
      // to a huge number.
      --depth;
    }
  }
  return false;
}

namespace {

template <class Json>
bool too_deep(const Json& value, std::size_t limit) {
  // A scalar has no level, so it passes even with limit 0.
  if (!value.is_structured()) return false;
  // Each entry: a container and its depth.
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    // Copied out before the pop, which destroys the entry.
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace

bool value_too_deep(const nlohmann::json& value, std::size_t limit) { return too_deep(value, limit); }
bool value_too_deep(const nlohmann::ordered_json& value, std::size_t limit) { return too_deep(value, limit); }

template <class Json>
Json parse_bounded(std::string_view text, std::size_t limit) {
  if (text_too_deep(text, limit)) return Json(Json::value_t::discarded);
  // The false turns exceptions off, so malformed text gives a discarded value.
  return Json::parse(text, nullptr, false);
}

template <class Json>
Expected<Json, std::string> parse_bounded_or_error(std::string_view text, std::size_t limit) {
  if (text_too_deep(text, limit)) return tl::unexpected(std::string("recursion limit exceeded"));
  try {
    return Json::parse(text);
  } catch (const typename Json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// The template bodies are in this source file, so each JSON type callers use needs an
// instantiation here.
template nlohmann::json parse_bounded<nlohmann::json>(std::string_view, std::size_t);
template nlohmann::ordered_json parse_bounded<nlohmann::ordered_json>(std::string_view, std::size_t);
template Expected<nlohmann::json, std::string> parse_bounded_or_error<nlohmann::json>(std::string_view, std::size_t);
template Expected<nlohmann::ordered_json, std::string> parse_bounded_or_error<nlohmann::ordered_json>(std::string_view,
                                                                                                      std::size_t);

}  // namespace tessaran::json_depth
