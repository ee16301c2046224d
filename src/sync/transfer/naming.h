#pragma once

// Local file names of downloaded creations: the project's naming convention,
// text folding for name pieces, templates, and the final name.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessaran::sync {

struct NamingConvention {
  std::string template_text;  // "template"
  std::string separator = "_";
  std::string naming_case = "lowercase";
  std::map<std::string, std::string> custom_fields;

  bool operator==(const NamingConvention&) const = default;
};

NamingConvention default_naming_convention();
// Never fails: any shape it cannot use gives the default convention.
NamingConvention parse_naming_convention(const nlohmann::json& body);
// The same from the body's text, where a key repeated in the config is seen
// (and gives the default convention). A body that is not JSON gives the default.
NamingConvention parse_naming_convention_text(std::string_view body);

// Latin letters whose canonical decomposition starts with an ASCII letter.
struct SlugFoldRow {
  char32_t from;
  char to;
};
inline constexpr std::size_t kSlugFoldRowCount = 488;
extern const std::array<SlugFoldRow, kSlugFoldRowCount> kSlugFoldTable;

// ASCII letters, digits and `kept` survive, folded Latin letters become their
// base letter, white space runs become one `replacement`, everything else goes.
std::string slug_text(std::string_view text, char kept, char replacement);
// Substitutes {tokens}, joins the "_"-separated pieces with `separator` and
// applies the case mode; the identifier keeps its own case and underscores.
std::string render_name_template(std::string_view template_text, const std::map<std::string, std::string>& tokens,
                                 std::string_view separator, std::string_view naming_case);
// The first `count` characters (Unicode scalar values).
std::string truncate_chars(std::string_view text, std::size_t count);

struct NameTag {
  std::string name;
  bool is_default = false;
};

struct FileNameInputs {
  std::optional<std::string> prompt;
  std::optional<std::string> tool;
  std::optional<std::string> model;
  std::optional<std::string> seed;
  std::optional<std::string> resolution_label;
  std::optional<std::string> aspect;
  std::optional<std::string> format;
  std::optional<std::string> username;
  std::optional<std::string> project;
  std::optional<std::string> folder;
  std::string identifier;
  std::vector<NameTag> tags;
  std::int64_t created_at = 0;
  std::uint32_t sequence = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dimensions;
};

// The longest file name in UTF-8 bytes the file systems take.
inline constexpr std::size_t kMaxNameBytes = 255;

// The local name, extension included. The template part is cut further (never
// the identifier) so that the partial name "<name>.<identifier>.part" and the
// numbered form "<stem> (999).<ext>" both fit in 255 bytes.
std::string creation_file_name(const NamingConvention& convention, const FileNameInputs& inputs,
                               std::string_view identifier, std::string_view extension);

}  // namespace tessaran::sync
