/*
 * Refuses JSON in which one object repeats a key, by reading the text twice. The first pass feeds
 * DuplicateKeyFinder, which stores no values and stops at the first repeat or syntax error. Only
 * when it reaches the end does the second pass build the value, since a plain parse would keep
 * just one of two equal keys.
 */
#include "framework/acl/strict_json.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tessaran::acl {
namespace {

using json = nlohmann::json;

// Walks the document only to find a repeated key in one object.
class DuplicateKeyFinder : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // The last set belongs to the innermost open object, so equal keys in nested or sibling
    // objects do not clash. Arrays need no entry, as they have no keys.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      duplicate_ = k;
      // Returning false ends the parse, and error_ stays empty because parse_error is not
      // involved.
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::string duplicate_;
  std::string error_;

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

Result<nlohmann::json> parse_strict_json(std::string_view text) {
  DuplicateKeyFinder finder;
  // Strict mode makes text after the document an error.
  const bool ok = json::sax_parse(text.begin(), text.end(), &finder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
  if (!ok) {
    if (!finder.duplicate_.empty()) return fail(fmt::format("duplicate key \"{}\"", finder.duplicate_));
    return fail(finder.error_.empty() ? std::string("malformed JSON") : finder.error_);
  }
  // With exceptions off, a failure comes back as a discarded value.
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("malformed JSON");
  return value;
}

}  // namespace tessaran::acl
