// asset_embedder <dist dir> <blob out> <cpp out>
// asset_embedder --icon <icon.ico> <cpp out>
//
// Compresses every file under <dist dir> with Brotli into one blob, and writes a C++
// source that links the blob in with .incbin and describes it: the key of each file
// ("/" + its path below the folder), its stored bytes, the "'sha256-...'" of every
// JavaScript file and of each inline script of each HTML file.

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string; embed_icon then stops at its first size
// check. Calling str() on the moved stream hands over the buffer instead of copying it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Writes to a neighbouring ".tmp" file and renames it over the target, so a build step never finds
// a half-written output under the final name. When writing or renaming fails, the previous output
// stays as it was.
bool write_file(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream before the file is renamed.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// Gives a source expression as a Content-Security-Policy header takes it, single quotes included.
// The 32 digest bytes become 44 Base64 characters, which with the terminating zero fit easily into
// the 64-byte buffer.
std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(b64), static_cast<size_t>(n)));
}

bool compress(const std::string& plain, std::string& out) {
  // size has two roles: it goes into the encoder as the room available in out and comes back as
  // the length really written, to which out is cut at the end.
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  // The library answers 0 when the bound does not fit in a size_t, so a guess takes its place; if
  // that is too small, the encoder reports failure.
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// The bodies of the inline scripts (those without src) of a document, exactly as
// written between the tags: the browser hashes those bytes. A plain scan rather than a
// regex, whose backtracking grows with the script's length.
std::vector<std::string> inline_scripts(const std::string& html) {
  // Tags are searched in a lowercase copy, so <SCRIPT> is found as well. The copy changes byte for
  // byte and keeps its length, so a position in it is valid in html too, from which the body is
  // taken with its case intact.
  std::string lower = html;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const size_t name_end = at + 7;
    if (name_end >= lower.size()) break;
    const char next = lower[name_end];
    // Only ">" or white space ends the tag name. A longer name such as <scripts> is skipped, and
    // the search goes on behind it.
    if (next != '>' && !std::isspace(static_cast<unsigned char>(next))) {
      at = name_end;
      continue;
    }
    const size_t open_end = lower.find('>', name_end);
    // A tag that never ends, or a script without a closing tag below, ends the scan; the scripts
    // found so far are kept.
    if (open_end == std::string::npos) break;
    const size_t close = lower.find("</script>", open_end + 1);
    if (close == std::string::npos) break;
    const std::string attributes = lower.substr(name_end, open_end - name_end);
    // src has to stand at the start or after white space, so data-src= does not make a script
    // external.
    static const std::regex src(R"((^|\s)src=)");
    // For "<script>a()</script>" open_end is 7 and close is 11, so this takes 11 - 7 - 1 = 3
    // characters from position 8: "a()".
    if (!std::regex_search(attributes, src)) out.push_back(html.substr(open_end + 1, close - open_end - 1));
    // Continues behind the 9 characters of the closing tag, so a "<script" inside a script's own
    // text is not taken for another tag.
    at = close + 9;
  }
  return out;
}

// Writes text as a C++ string literal. Other bytes become octal escapes of exactly three digits, a
// newline for example \012. An octal escape ends after three digits, so a digit that follows in
// the text cannot be drawn into it, as it could with a hex escape.
std::string cpp_string(std::string_view text) {
  std::string out = "\"";
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Puts the number together byte by byte, so the result does not depend on the byte order of the
// build machine: 28 00 00 00 gives 40. The cast to unsigned char stops bytes from 0x80 up from
// being sign-extended. The caller must make sure that four bytes are there.
std::uint32_t le32(const std::string& bytes, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
std::uint16_t le16(const std::string& bytes, size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1])
                                                                                << 8);
}

// The 16 x 16 image of an icon file as RGBA rows from the top. The image must be a
// 32-bit bitmap entry (PNG entries would need a decoder at build time).
int embed_icon(const fs::path& ico_path, const fs::path& cpp_path) {
  const std::string ico = read_file(ico_path);
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "asset_embedder: %s: %s\n", ico_path.c_str(), why);
    return 1;
  };
  // The size is tested first, because le16 reads without checking bounds. The six-byte header
  // holds a zero, the type 1 for icons and the number of entries.
  if (ico.size() < 6 || le16(ico, 0) != 0 || le16(ico, 2) != 1) return fail("not an icon file");
  const size_t count = le16(ico, 4);
  if (ico.size() < 6 + 16 * count) return fail("truncated directory");
  for (size_t i = 0; i < count; ++i) {
    const size_t dir = 6 + 16 * i;
    // The first 16 x 16 entry decides: if it turns out to be unusable, the tool fails and does not
    // look for another.
    if (static_cast<unsigned char>(ico[dir]) != 16 || static_cast<unsigned char>(ico[dir + 1]) != 16) continue;
    const size_t size = le32(ico, dir + 8);
    const size_t offset = le32(ico, dir + 12);
    // offset is compared before it is subtracted, so the subtraction cannot wrap around. At least
    // 40 bytes are needed for the header fields read next.
    if (offset > ico.size() || size > ico.size() - offset || size < 40) return fail("16-pixel image out of bounds");
    // The height field must be 32 for a 16-pixel image, because an icon's bitmap counts the colour
    // rows and the rows of its mask together.
    if (le32(ico, offset) != 40 || le32(ico, offset + 4) != 16 || le32(ico, offset + 8) != 32 ||
        le16(ico, offset + 14) != 32 || le32(ico, offset + 16) != 0) {
      return fail("the 16-pixel image is not an uncompressed 32-bit bitmap");
    }
    // Header and pixels take 40 + 1024 = 1064 bytes. The mask behind them is not read, since the
    // pixels carry their own alpha.
    if (size < 40 + 16 * 16 * 4) return fail("16-pixel image truncated");
    std::string cpp = "// Generated by asset_embedder from the application icon.\n";
    cpp += "#include <cstdint>\n#include \"config/context.h\"\n\nnamespace tessaran::config {\nnamespace {\n";
    cpp += "constexpr std::uint8_t kIcon16[16 * 16 * 4] = {";
    for (int y = 0; y < 16; ++y) {
      cpp += "\n   ";
      // The first row written, y = 0, is therefore the last one stored, 15 * 64 = 960 bytes into
      // the pixels.
      const size_t row = offset + 40 + static_cast<size_t>(15 - y) * 16 * 4;  // bitmaps run bottom-up
      for (int x = 0; x < 16; ++x) {
        const size_t p = row + static_cast<size_t>(x) * 4;
        const auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(ico[at])); };
        // The file stores blue, green, red, alpha and the output wants red first, so bytes 1, 2,
        // 3, 255 are written as 3,2,1,255.
        cpp += fmt::format(" {},{},{},{},", byte(p + 2), byte(p + 1), byte(p), byte(p + 3));
      }
    }
    cpp += "\n};\n}  // namespace\n\n";
    cpp += "IconImage default_window_icon() { return IconImage{.rgba = kIcon16, .width = 16, .height = 16}; }\n\n";
    cpp += "}  // namespace tessaran::config\n";
    return write_file(cpp_path, cpp) ? 0 : fail("cannot write the output");
  }
  return fail("no 16-pixel image");
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before the general case: this form also has four arguments, and "--icon" would
  // otherwise be taken for the folder.
  if (argc == 4 && std::string_view(argv[1]) == "--icon") return embed_icon(argv[2], argv[3]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: asset_embedder <dist dir> <blob out> <cpp out>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  // Made absolute because the path ends up in the generated source, which may be assembled from
  // another working directory.
  const fs::path blob_path = fs::absolute(argv[2]);
  const fs::path cpp_path = argv[3];
  // The path is written as it is into a quoted string inside another one, where any of these
  // characters would end or alter it.
  if (blob_path.string().find_first_of("\"\\\n") != std::string::npos) {
    std::fprintf(stderr, "asset_embedder: the blob's path cannot be quoted for the assembler\n");
    return 1;
  }
  if (!fs::is_regular_file(dist / "index.html")) {
    std::fprintf(stderr, "asset_embedder: %s has no index.html\n", dist.c_str());
    return 1;
  }

  // The order also fixes the layout of the blob and the tables, so the same files give the same
  // output however the file system lists them.
  std::map<std::string, fs::path> files;  // sorted by key
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    // generic_string uses forward slashes: assets/app.js below the folder gets the key
    // "/assets/app.js".
    files.emplace("/" + fs::relative(entry.path(), dist).generic_string(), entry.path());
  }

  // offset and size refer to the compressed bytes within the blob, not to the original file.
  struct Row {
    std::string key;
    size_t offset;
    size_t size;
  };
  std::vector<Row> rows;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::string blob;
  for (const auto& [key, path] : files) {
    const std::string plain = read_file(path);
    std::string stored;
    if (!compress(plain, stored)) {
      std::fprintf(stderr, "asset_embedder: cannot compress %s\n", path.c_str());
      return 1;
    }
    // Must run before the blob grows, since its current size is where this file begins: after a
    // first file of 100 stored bytes the second starts at 100.
    rows.push_back({key, blob.size(), stored.size()});
    blob += stored;
    // Hashes the plain text and not the stored bytes, because the browser hashes a script after
    // decompression.
    if (key.ends_with(".js")) global_hashes.push_back(sha256_source(plain));
    if (key.ends_with(".html")) {
      auto& hashes = page_hashes[key];
      for (const auto& script : inline_scripts(plain)) hashes.push_back(sha256_source(script));
    }
  }

  std::string cpp;
  cpp += "// Generated by asset_embedder from the built front end.\n";
  cpp += "#include <cstdint>\n#include \"config/assets.h\"\n\n";
  // The blob lives in read-only data; a byte is appended so an empty blob still has an address.
  cpp += "__asm__(\".section .rodata.tessaran_assets,\\\"a\\\",@progbits\\n\"\n";
  cpp += "        \".balign 16\\n\"\n";
  cpp += "        \".globl tessaran_embedded_assets_blob\\n\"\n";
  cpp += "        \"tessaran_embedded_assets_blob:\\n\"\n";
  cpp += "        \".incbin \\\"" + blob_path.string() + "\\\"\\n\"\n";
  cpp += "        \".byte 0\\n\"\n";
  cpp += "        \".previous\\n\");\n\n";
  // extern "C" keeps the name unmangled, so that it matches the label defined in the assembler
  // block.
  cpp += "extern \"C\" const std::uint8_t tessaran_embedded_assets_blob[];\n\n";
  cpp += "namespace tessaran::config {\nnamespace {\n\n";
  cpp += "const EmbeddedAsset kAssets[] = {\n";
  for (const auto& row : rows) {
    cpp += fmt::format("    {{{}, {{tessaran_embedded_assets_blob + {}, {}}}}},\n", cpp_string(row.key), row.offset,
                       row.size);
  }
  cpp += "};\n\n";
  cpp += "const std::string_view kGlobalScriptHashes[] = {\n";
  for (const auto& hash : global_hashes) cpp += fmt::format("    {},\n", cpp_string(hash));
  // C++ allows no array without elements, so a placeholder is written. The span below is given the
  // true count, 0, and never reaches it.
  if (global_hashes.empty()) cpp += "    \"\",\n";
  cpp += "};\n\n}  // namespace\n\n";
  cpp += "const EmbeddedAssets& embedded_assets() {\n";
  cpp += "  static const EmbeddedAssets assets{\n";
  cpp += "      .assets = kAssets,\n";
  cpp += fmt::format("      .global_script_hashes = std::span<const std::string_view>(kGlobalScriptHashes, {}),\n",
                     global_hashes.size());
  cpp += "      .page_script_hashes = {\n";
  for (const auto& [page, hashes] : page_hashes) {
    // A page without inline scripts gets no entry, so a lookup has to cope with a missing page.
    if (hashes.empty()) continue;
    cpp += fmt::format("          {{{}, {{", cpp_string(page));
    for (const auto& hash : hashes) cpp += cpp_string(hash) + ", ";
    cpp += "}},\n";
  }
  cpp += "      }};\n  return assets;\n}\n\n}  // namespace tessaran::config\n";

  // The blob is written first, and if that fails the source that refers to it is not written at
  // all.
  if (!write_file(blob_path, blob) || !write_file(cpp_path, cpp)) {
    std::fprintf(stderr, "asset_embedder: cannot write the outputs\n");
    return 1;
  }
  std::printf("asset_embedder: %zu assets, %zu bytes stored\n", rows.size(), blob.size());
  return 0;
}
