/*
 * Parses access-control JSON by walking the strict reader recursively, so a key repeated within
 * one object is an error at any depth. The walk starts at the top value and builds the result
 * bottom up. The first error ends it, passes up through the recursion and becomes text in
 * parse_acl_json.
 */
#include "framework/acl/json_document.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "base/strict_json.h"

namespace tessaran::acl {
namespace {

using json = nlohmann::json;
namespace sj = tessaran::strict_json;

// The base reader's read_any lets a repeated key win silently, so containers are
// walked here to refuse one.
sj::Expected<json> read_value(sj::Reader& reader) {
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next == sj::Next::Object) {
    if (auto ok = reader.begin_object("an object"); !ok) return propagate(ok);
    json object = json::object();
    // Each object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
    std::set<std::string> seen;
    while (true) {
      auto key = reader.next_key();
      if (!key) return propagate(key);
      // An empty optional marks the end of the object, which is different from a key that is an
      // empty string.
      if (!*key) break;
      if (!seen.insert(**key).second) {
        return tl::unexpected(sj::ReadError{sj::ErrorKind::Custom, fmt::format("duplicate key \"{}\"", **key), {}});
      }
      auto member = read_value(reader);
      if (!member) return member;
      object[**key] = std::move(*member);
    }
    if (auto ok = reader.end_object(); !ok) return propagate(ok);
    return object;
  }
  if (*next == sj::Next::Array) {
    if (auto ok = reader.begin_array("a list"); !ok) return propagate(ok);
    json array = json::array();
    while (true) {
      auto more = reader.has_next_element();
      if (!more) return propagate(more);
      if (!*more) break;
      auto element = read_value(reader);
      if (!element) return element;
      array.push_back(std::move(*element));
    }
    if (auto ok = reader.end_array(); !ok) return propagate(ok);
    return array;
  }
  auto scalar = reader.read_any();
  if (!scalar) return propagate(scalar);
  return json(*scalar);
}

}  // namespace

Result<nlohmann::json> parse_acl_json(std::string_view text) {
  sj::Reader reader = sj::Reader::from_text(text);
  auto value = read_value(reader);
  if (!value) return fail(value.error().to_string());
  // Reading one value does not show whether text follows it; this call is what refuses `{} {}`.
  if (auto ok = reader.finish(); !ok) return fail(ok.error().to_string());
  return std::move(*value);
}

}  // namespace tessaran::acl
