/*
 * Parses one capability from JSON text into a Capability, checking each field's type as it goes.
 * parse_capability reads the text, parse_fields walks the object and hands lists to string_list
 * and label_patterns, and the first error ends the parse. Permission names are kept as plain text
 * here; they are looked up only when the authority resolves the capability.
 */
#include "framework/acl/capability.h"

#include <algorithm>

#include <fmt/format.h>

#include "framework/acl/json_document.h"

namespace tessaran::acl {
namespace {

using json = nlohmann::json;

constexpr std::string_view kThisPlatform = "linux";
// Compared as exact text, so "macOS" is accepted and "macos" is refused.
constexpr std::string_view kKnownPlatforms[] = {"linux", "macOS", "windows", "android", "iOS"};

// An empty array is valid and gives an empty list; null or a single bare string is refused. The
// field name is used only for the error text.
Result<std::vector<std::string>> string_list(const json& value, std::string_view field) {
  if (!value.is_array()) return fail(fmt::format("`{}` must be a list of strings", field));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(fmt::format("`{}` must be a list of strings", field));
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::vector<LabelPattern>> label_patterns(const json& value, std::string_view field) {
  auto texts = string_list(value, field);
  if (!texts) return propagate(texts);
  std::vector<LabelPattern> out;
  for (const auto& text : *texts) {
    auto pattern = LabelPattern::compile(text);
    if (!pattern) return fail(fmt::format("`{}`: {}", field, pattern.error()));
    out.push_back(std::move(*pattern));
  }
  // Matching accepts a hit from any pattern, so sorting does not affect the outcome.
  std::sort(out.begin(), out.end());
  return out;
}

Result<Capability> parse_fields(const json& doc) {
  if (!doc.is_object()) return fail("a capability must be a JSON object");
  Capability cap;
  // These flags tell a missing field from an empty one: "permissions": [] is accepted and grants
  // nothing, while leaving the field out is an error.
  bool has_identifier = false;
  bool has_permissions = false;
  for (const auto& [field, v] : doc.items()) {
    if (field == "identifier") {
      if (!v.is_string() || v.get<std::string>().empty()) return fail("`identifier` must be a non-empty string");
      cap.identifier = v.get<std::string>();
      has_identifier = true;
    } else if (field == "description") {
      if (!v.is_string()) return fail("`description` must be a string");
      cap.description = v.get<std::string>();
    } else if (field == "local") {
      // The default of true also holds when remote is given, so a capability meant for remote
      // pages alone must write false here.
      if (!v.is_boolean()) return fail("`local` must be true or false");
      cap.local = v.get<bool>();
    } else if (field == "remote") {
      if (!v.is_object() || !v.contains("urls")) return fail("`remote` must be an object with `urls`");
      // Unlike at the top level, an unknown key is an error here, so a misspelt restriction inside
      // remote is reported rather than ignored.
      for (const auto& [k, _] : v.items()) {
        if (k != "urls") return fail(fmt::format("`remote` has an unknown key `{}`", k));
      }
      auto urls = string_list(v.at("urls"), "remote.urls");
      if (!urls) return propagate(urls);
      for (const auto& text : *urls) {
        auto pattern = UrlPattern::parse(text);
        if (!pattern) return fail(fmt::format("`remote.urls`: {}", pattern.error()));
        cap.remote_urls.push_back(std::move(*pattern));
      }
    } else if (field == "windows" || field == "webviews") {
      auto patterns = label_patterns(v, field);
      if (!patterns) return propagate(patterns);
      (field == "windows" ? cap.windows : cap.webviews) = std::move(*patterns);
    } else if (field == "permissions") {
      auto list = string_list(v, field);
      if (!list) return propagate(list);
      cap.permissions = std::move(*list);
      has_permissions = true;
    } else if (field == "platforms") {
      auto list = string_list(v, field);
      if (!list) return propagate(list);
      for (const auto& p : *list) {
        if (std::find(std::begin(kKnownPlatforms), std::end(kKnownPlatforms), p) == std::end(kKnownPlatforms)) {
          return fail(fmt::format("`platforms`: unknown platform `{}`", p));
        }
      }
      cap.platforms = std::move(*list);
    }
    // Any other key ("$schema") is documentation for editors and is not read.
  }
  if (!has_identifier) return fail("`identifier` is missing");
  if (!has_permissions) return fail("`permissions` is missing");
  return cap;
}

}  // namespace

// A missing list applies everywhere, but an empty list names no system and gives false.
bool Capability::applies_here() const {
  if (!platforms) return true;
  return std::find(platforms->begin(), platforms->end(), kThisPlatform) != platforms->end();
}

Result<Capability> parse_capability(std::string_view json_text) {
  auto doc = parse_acl_json(json_text);
  if (!doc) return fail(fmt::format("capability is not valid JSON: {}", doc.error()));
  auto cap = parse_fields(*doc);
  if (!cap) {
    // A failed parse_fields returns no Capability, so the identifier for the message is read again
    // from the document. The is_object test must come first, because indexing by key is not valid
    // on other JSON types.
    if (doc->is_object() && doc->contains("identifier") && (*doc)["identifier"].is_string()) {
      return fail(fmt::format("capability `{}`: {}", (*doc)["identifier"].get<std::string>(), cap.error()));
    }
    return fail(fmt::format("capability: {}", cap.error()));
  }
  return cap;
}

}  // namespace tessaran::acl
