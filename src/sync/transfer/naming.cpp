/*
 * Turns a creation's metadata and a project's naming convention into one local file name. The
 * convention comes from JSON, and shapes it cannot use fall back to the defaults.
 * creation_file_name first builds a token map, with free text folded to ASCII by slug_text, then
 * spaces out the template and renders it, a second time when the template asks for the prompt. The
 * result is cut to a character limit and a byte limit, joined with the identifier where needed,
 * cleaned, and only then given its extension. No mutable state is shared between calls.
 */
#include "sync/transfer/naming.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/file_names.h"
#include "base/json_depth.h"
#include "base/utf8.h"
#include "sync/local/civil_date.h"

namespace tessaran::sync {
namespace {

using Json = nlohmann::json;

// Stands in for the identifier while a template is rendered. Private-use characters have no case
// mapping and the text holds no underscore, so neither the split at "_" nor the case mode can
// alter it before the real identifier goes in.
constexpr std::string_view kIdentifierSentinel = "\xEF\xA3\xBF\xEE\x80\x81";  // U+F8FF U+E001

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_slug_space(char32_t c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Binary search, so kSlugFoldTable must stay in ascending order of `from`; a row out of order
// could be missed, and slug_text would then drop that letter instead of folding it.
std::optional<char> fold_latin(char32_t c) {
  auto it = std::lower_bound(kSlugFoldTable.begin(), kSlugFoldTable.end(), c,
                             [](const SlugFoldRow& row, char32_t value) { return row.from < value; });
  if (it == kSlugFoldTable.end() || it->from != c) return std::nullopt;
  return it->to;
}

struct CaseMapFree {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

// Full Unicode case mapping of UTF-8 text (root locale).
std::string map_case(std::string_view text, bool upper) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, CaseMapFree> map(ucasemap_open("", 0, &status));
  if (U_FAILURE(status) || text.empty()) return std::string(text);
  const std::string valid = utf8::to_valid_lossy(text);
  // Three bytes for each input byte is only a first guess. On overflow ICU returns the length it
  // needs, and the second run gets exactly that plus one byte for the terminator.
  std::string out(valid.size() * 3 + 4, '\0');
  const auto run = [&](std::string& buffer) {
    // ICU functions return at once when the status already holds a failure, so without this reset
    // the run after an overflow would do nothing.
    status = U_ZERO_ERROR;
    const auto length = static_cast<int32_t>(valid.size());
    const auto capacity = static_cast<int32_t>(buffer.size());
    return upper ? ucasemap_utf8ToUpper(map.get(), buffer.data(), capacity, valid.data(), length, &status)
                 : ucasemap_utf8ToLower(map.get(), buffer.data(), capacity, valid.data(), length, &status);
  };
  int32_t written = run(out);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(written) + 1, '\0');
    written = run(out);
  }
  if (U_FAILURE(status)) return valid;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Lowercases everything, then uppercases the first character and each one that follows white
// space, "-", "." or "_": "my-BEST cat" gives "My-Best Cat". Text that is already capitalised
// therefore loses its inner capitals.
std::string title_case(std::string_view text) {
  const std::string lower = map_case(text, false);
  std::string out;
  bool capitalise = true;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next_scalar(lower, pos);
    if (!c) break;
    const std::string_view piece = std::string_view(lower).substr(start, pos - start);
    if (capitalise && !utf8::is_white_space(*c)) {
      out += map_case(piece, true);
      capitalise = false;
    } else {
      out += piece;
      capitalise = utf8::is_white_space(*c) || *c == '-' || *c == '.' || *c == '_';
    }
  }
  return out;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches everywhere and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Puts "_" between a token and a neighbouring token, ASCII letter or digit, because
// render_name_template splits pieces at "_" only. "img{seed}x{model}" becomes
// "img_{seed}_x_{model}"; other neighbours such as "-" stay attached to the token.
std::string normalise_template(std::string_view input) {
  std::string text = replace_all(std::string(input), "}{", "}_{");
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out.push_back(c);
    if (i + 1 < text.size()) {
      const char next = text[i + 1];
      if (c == '}' && is_ascii_alnum(static_cast<unsigned char>(next))) out.push_back('_');
      if (is_ascii_alnum(static_cast<unsigned char>(c)) && next == '{') out.push_back('_');
    }
  }
  return out;
}

std::string slug(const std::optional<std::string>& text) { return slug_text(text.value_or(""), '.', '-'); }

// Formats the sign apart from the digits so that it does not use up the width: -5 at width 4 gives
// "-0005", where padding the signed number would give "-005".
std::string zero_padded(std::int64_t value, int width) {
  return value < 0 ? fmt::format("-{:0{}}", -value, width) : fmt::format("{:0{}}", value, width);
}

bool is_custom_field_key(std::string_view key) {
  // "custom" alone must be refused here, since all_of over no characters is true.
  if (!key.starts_with("custom") || key.size() == 6) return false;
  return std::all_of(key.begin() + 6, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::map<std::string, std::string> token_map(const NamingConvention& convention, const FileNameInputs& in) {
  std::map<std::string, std::string> tokens;
  const std::string tool = in.tool.value_or("");
  tokens["identifier"] = in.identifier;
  tokens["tool"] = slug(in.tool);
  // Cut before folding, so the 15 characters are counted in the raw tool name and the slug can
  // come out shorter.
  tokens["tool_short"] = slug_text(truncate_chars(tool, 15), '.', '-');
  tokens["model"] = slug(in.model);
  tokens["seed"] = slug(in.seed);
  tokens["width"] = in.dimensions ? std::to_string(in.dimensions->first) : std::string();
  tokens["height"] = in.dimensions ? std::to_string(in.dimensions->second) : std::string();
  const std::string label = in.resolution_label.value_or("");
  tokens["resolution"] = slug_text(
      !label.empty()
          ? label
          : (in.dimensions ? fmt::format("{}x{}", in.dimensions->first, in.dimensions->second) : std::string()),
      '.', '-');
  tokens["resolution_label"] = slug(in.resolution_label);
  tokens["aspect"] = slug_text(replace_all(in.aspect.value_or(""), ":", "x"), '.', '-');
  tokens["format"] = in.format.value_or("");
  // Floor division, so a time before 1970 that is not a whole day falls on the earlier day.
  std::int64_t days = in.created_at / 86'400;
  // Integer division rounds toward zero: one second before 1970 gives day 0 with remainder -1, and
  // this step makes it day -1, 1969-12-31.
  if (in.created_at % 86'400 < 0) --days;
  const CivilDate date = civil_date_from_days(days);
  tokens["date"] = fmt::format("{}-{:02}-{:02}", zero_padded(date.year, 4), date.month, date.day);
  tokens["date_short"] = fmt::format("{}{:02}{:02}", zero_padded(date.year, 4), date.month, date.day);
  tokens["username"] = slug(in.username);
  tokens["project"] = slug(in.project);
  tokens["folder"] = slug(in.folder);
  std::string status;
  // The first default tag alone gives the status. Further default tags appear nowhere, because the
  // loop for plain tags skips them too.
  for (const auto& tag : in.tags) {
    if (tag.is_default) {
      status = slug_text(tag.name, '.', '-');
      break;
    }
  }
  tokens["status"] = status;
  std::vector<std::string> plain;
  std::size_t counted = 0;
  for (const auto& tag : in.tags) {
    if (tag.is_default) continue;
    // Counts tags before folding: the first ten that are not default are considered, and one whose
    // slug is empty still uses up a place.
    if (counted++ == 10) break;
    std::string piece = slug_text(tag.name, '.', '-');
    if (!piece.empty()) plain.push_back(std::move(piece));
  }
  tokens["tags"] = fmt::format("{}", fmt::join(plain, "_"));
  tokens["sequence"] = fmt::format("{:04}", in.sequence);
  for (const auto& [key, value] : convention.custom_fields) {
    // The key test keeps custom fields from overwriting built-in tokens such as "date". Here
    // underscores survive the folding, but rendering splits at them, so they end up as the
    // convention's separator.
    if (is_custom_field_key(key)) tokens[key] = slug_text(value, '_', '_');
  }
  return tokens;
}

// C0 and C1 controls go; the characters Windows refuses in names become "_"; then the
// rule of every outside name (bidirectional controls made "_", leading dots and white
// space removed), and trailing dots and spaces go.
std::string clean_name(std::string_view name) {
  std::string kept;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    const auto c = utf8::next_scalar(name, pos);
    if (!c) break;
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) continue;
    if (std::u32string_view(U"\"*/:<>?\\|").find(*c) != std::u32string_view::npos) {
      kept.push_back('_');
      continue;
    }
    kept.append(name.substr(start, pos - start));
  }
  std::string out = file_names::clean_outside_file_name(kept);
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // A name of nothing but dots, such as "...", is trimmed away completely; the placeholder keeps
  // the final name from being a bare extension.
  if (out.empty()) out = "_";
  return out;
}

// Looks only at the part before the first dot, trimmed and in upper case, because Windows reserves
// these names with an extension too: "nul.tar" and "com1" match, "com0" and "console" do not.
bool is_device_name(std::string_view name) {
  std::string head(utf8::trim_white_space(name.substr(0, name.find('.'))));
  for (char& c : head) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9';
}

// Keys of the naming convention's config object, checked for repeats while parsing.
class ConfigDuplicateCheck : public nlohmann::json_sax<Json> {
 public:
  bool duplicate = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    frames_.push_back({next_name(), {}});
    return true;
  }
  // Keys are compared only within an object that is itself the value of a "config" key, at
  // whatever depth it lies. Repeats inside its custom_fields object do not count, as that object
  // has a frame with its own name.
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    if (frame.name == "config" && !frame.keys.insert(key).second) duplicate = true;
    pending_key_ = key;
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    frames_.push_back({next_name(), {}});
    frames_.back().array = true;
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    std::string name;
    std::set<std::string> keys;
    bool array = false;
  };
  // Hands the key just read to the container that opens as its value, and clears it. Array
  // elements and the root have no key, so an object inside a "config" array gets an empty name and
  // is not checked.
  std::string next_name() {
    if (frames_.empty() || frames_.back().array) return {};
    return std::exchange(pending_key_, {});
  }
  bool value() {
    pending_key_.clear();
    return true;
  }
  std::vector<Frame> frames_;
  std::string pending_key_;
};

}  // namespace

NamingConvention default_naming_convention() { return NamingConvention{}; }

NamingConvention parse_naming_convention(const Json& body) {
  NamingConvention result;
  if (!body.is_object()) return result;
  const Json* convention = nullptr;
  // A "naming_convention" inside "data" wins even when it is null or of a wrong type; the
  // top-level one is then not tried and the defaults are returned.
  if (auto data = body.find("data"); data != body.end() && data->is_object() && data->contains("naming_convention")) {
    convention = &(*data)["naming_convention"];
  } else if (auto top = body.find("naming_convention"); top != body.end()) {
    convention = &*top;
  }
  if (convention == nullptr || !convention->is_object() || !convention->contains("config")) return result;
  const Json& config = (*convention)["config"];

  // One slot per setting, in the order of kKeys. An object fills the slots by name and an array by
  // position, so reordering kKeys would change what array elements mean. A null pointer marks a
  // setting that was not given.
  std::array<const Json*, 4> fields{};
  if (config.is_object()) {
    constexpr std::array<std::string_view, 4> kKeys = {"template", "separator", "naming_case", "custom_fields"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto it = config.find(kKeys[i]); it != config.end()) fields[i] = &*it;
    }
  } else if (config.is_array()) {
    if (config.size() > 4) return result;
    for (std::size_t i = 0; i < config.size(); ++i) fields[i] = &config[i];
  } else {
    return result;
  }
  // All three text settings are checked before one is stored, so a wrong type in any of them gives
  // the complete default convention and never a mixture. A JSON null passes and leaves that
  // setting's default.
  for (std::size_t i = 0; i < 3; ++i) {
    if (fields[i] != nullptr && !fields[i]->is_null() && !fields[i]->is_string()) return result;
  }
  const auto text = [&](std::size_t i, std::string& out) {
    if (fields[i] != nullptr && fields[i]->is_string()) out = fields[i]->get<std::string>();
  };
  text(0, result.template_text);
  text(1, result.separator);
  text(2, result.naming_case);
  // Custom fields are lenient: another type here is ignored and the settings above stay. Values
  // become text, true as "1", false as an empty text and 7 as "7"; nulls, arrays and objects are
  // left out.
  if (fields[3] != nullptr && fields[3]->is_object()) {
    for (const auto& [key, value] : fields[3]->items()) {
      if (value.is_string()) {
        result.custom_fields[key] = value.get<std::string>();
      } else if (value.is_boolean()) {
        result.custom_fields[key] = value.get<bool>() ? "1" : "";
      } else if (value.is_number()) {
        result.custom_fields[key] = value.dump();
      }
    }
  }
  return result;
}

NamingConvention parse_naming_convention_text(std::string_view body) {
  // A parsed JSON object holds each key once, so repeats can be seen only in the stream of parse
  // events. That is why the text is read once for the check and again for its value.
  ConfigDuplicateCheck check;
  if (!Json::sax_parse(body, &check) || check.duplicate) return default_naming_convention();
  return parse_naming_convention(json_depth::parse_bounded<Json>(body));
}

std::string slug_text(std::string_view text, char kept, char replacement) {
  std::string folded;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = utf8::next_scalar(text, pos);
    if (!c) break;
    if (is_ascii_alnum(*c) || *c == static_cast<unsigned char>(kept) || is_slug_space(*c)) {
      folded.push_back(static_cast<char>(*c));
    } else if (auto letter = fold_latin(*c)) {
      folded.push_back(*letter);
    }
  }
  // Trims five characters only: a form feed at the ends stays and collapses below.
  const auto trimmed_char = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v'; };
  std::size_t begin = 0;
  std::size_t end = folded.size();
  while (begin < end && trimmed_char(folded[begin])) ++begin;
  while (end > begin && trimmed_char(folded[end - 1])) --end;

  std::string out;
  bool pending = false;
  for (std::size_t i = begin; i < end; ++i) {
    const char c = folded[i];
    if (is_slug_space(static_cast<unsigned char>(c))) {
      pending = true;
      continue;
    }
    // The replacement is written only when another character follows, so white space at the end
    // leaves nothing. "Flux  Pro 1.1" with '.' and '-' gives "Flux-Pro-1.1".
    if (pending && (out.empty() || out.back() != replacement)) out.push_back(replacement);
    pending = false;
    // Matters when `kept` and `replacement` are the same character: in "a _b" the space has
    // already written "_", and the "_" from the text is dropped, giving "a_b".
    if (c == replacement && !out.empty() && out.back() == replacement) continue;
    out.push_back(c);
  }
  return out;
}

std::string render_name_template(std::string_view template_text, const std::map<std::string, std::string>& tokens,
                                 std::string_view separator, std::string_view naming_case) {
  const auto id_it = tokens.find("identifier");
  const std::string identifier = id_it == tokens.end() ? std::string() : id_it->second;

  std::string substituted;
  std::size_t pos = 0;
  while (pos < template_text.size()) {
    const std::size_t open = template_text.find('{', pos);
    if (open == std::string_view::npos) {
      substituted.append(template_text.substr(pos));
      break;
    }
    substituted.append(template_text.substr(pos, open - pos));
    const std::size_t close = template_text.find('}', open + 1);
    if (close == std::string_view::npos) {
      substituted.append(template_text.substr(open));
      break;
    }
    // An empty "{}" stays as literal text, while a token name that is not in the map disappears
    // together with its braces.
    const std::string_view name = template_text.substr(open + 1, close - open - 1);
    if (name.empty()) {
      substituted.append("{}");
    } else if (name == "identifier") {
      if (!identifier.empty()) substituted.append(kIdentifierSentinel);
    } else if (auto it = tokens.find(std::string(name)); it != tokens.end()) {
      substituted.append(it->second);
    }
    pos = close + 1;
  }

  // Empty pieces are dropped, so a token without a value leaves no doubled separator:
  // "{tool}_{seed}_{width}" without a seed gives "flux__1024" and then "flux_1024". The pieces are
  // views into `substituted`, which must stay unchanged until they are joined.
  std::vector<std::string_view> pieces;
  std::string_view rest = substituted;
  while (true) {
    const std::size_t cut = rest.find('_');
    const std::string_view piece = rest.substr(0, cut);
    if (!piece.empty()) pieces.push_back(piece);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  std::string joined = fmt::format("{}", fmt::join(pieces, separator));

  // The mode is matched without regard to ASCII case, and an unknown mode leaves the text as it
  // is. Mapping runs after the join, so it also affects the separator.
  const std::string mode = utf8::to_ascii_lowercase(naming_case);
  if (mode == "lowercase") {
    joined = map_case(joined, false);
  } else if (mode == "uppercase") {
    joined = map_case(joined, true);
  } else if (mode == "title_case") {
    joined = title_case(joined);
  }
  if (!identifier.empty()) joined = replace_all(std::move(joined), kIdentifierSentinel, identifier);
  return joined;
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  return std::string(utf8::truncate_to_scalars(text, count));
}

std::string creation_file_name(const NamingConvention& convention, const FileNameInputs& inputs,
                               std::string_view identifier, std::string_view extension) {
  auto tokens = token_map(convention, inputs);
  std::string rendered;
  if (!convention.template_text.empty()) {
    const std::string normalised = normalise_template(convention.template_text);
    // The first rendering leaves the prompt empty to measure how much room the other pieces take.
    // The prompt is then cut to what remains and the template is rendered again.
    tokens["prompt"] = "";
    tokens["prompt_short"] = "";
    rendered = render_name_template(normalised, tokens, convention.separator, convention.naming_case);
    if (normalised.find("{prompt}") != std::string::npos || normalised.find("{prompt_short}") != std::string::npos) {
      const std::size_t used = utf8::count_scalars(rendered) + utf8::count_scalars(convention.separator);
      // With 60 characters used the prompt may take 140. It gets at least 10 even when the rest is
      // nearly full, which can push the result past 200, so the cut after this block is still
      // needed.
      const std::size_t budget = used >= 190 ? 10 : 200 - used;
      const std::string prompt = slug(inputs.prompt);
      tokens["prompt"] = truncate_chars(prompt, budget);
      tokens["prompt_short"] = truncate_chars(prompt, std::min<std::size_t>(budget, 25));
      rendered = render_name_template(normalised, tokens, convention.separator, convention.naming_case);
    }
    rendered = truncate_chars(rendered, 200);
  }

  // Bytes left for the name so that "<name>.<ext>.<id>.part", "<name> (999).<ext>"
  // and a reserved-name "_" in front all fit in one file-name component.
  const std::size_t ext_bytes = extension.empty() ? 0 : extension.size() + 1;
  // For "png" and an identifier of 8 bytes, the partial form adds 4 + 1 + 8 + 5 = 18 bytes and the
  // numbered form 4 + 6 = 10. The larger plus one for "_" is 19, which leaves 236 bytes for the
  // name.
  const std::size_t suffix_bytes = std::max(ext_bytes + 1 + identifier.size() + 5, ext_bytes + 6) + 1;
  const std::size_t name_budget = suffix_bytes < kMaxNameBytes ? kMaxNameBytes - suffix_bytes : 0;

  std::string name;
  // A template that already placed the identifier needs no second one. If that name is over the
  // byte budget, cutting it could damage the identifier, so the last branch shortens the text and
  // appends the identifier whole.
  const bool holds_identifier = !identifier.empty() && rendered.find(identifier) != std::string::npos;
  if (identifier.empty()) {
    name = std::string(utf8::truncate_to_bytes(rendered, name_budget));
  } else if (rendered.empty()) {
    name = identifier;
  } else if (holds_identifier && rendered.size() <= name_budget) {
    name = rendered;
  } else {
    const std::size_t id_chars = utf8::count_scalars(identifier);
    // Keeps head, "__" and identifier within 200 characters: 8 identifier characters leave 190 for
    // the head. The byte limit is applied afterwards, since 190 characters can take up to 760
    // bytes.
    std::string head = id_chars >= 198 ? std::string() : truncate_chars(rendered, 198 - id_chars);
    const std::size_t head_budget = name_budget > identifier.size() + 2 ? name_budget - identifier.size() - 2 : 0;
    head = std::string(utf8::truncate_to_bytes(head, head_budget));
    name = head.empty() ? std::string(identifier) : head + "__" + std::string(identifier);
  }

  // Cleaning comes before the device test because it can change the stem, for example by trimming
  // "con." to "con". The extension goes on last, so trailing dots are trimmed from the stem
  // itself.
  name = clean_name(name);
  if (is_device_name(name)) name = "_" + name;
  if (!extension.empty()) name += "." + std::string(extension);
  return name;
}

}  // namespace tessaran::sync
