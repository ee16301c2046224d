/*
 * Hashes files with SHA-256 and works out the extension of a name or URL. file_sha256_hex opens a
 * path and leaves the reading to sha256_hex_of, and file_differs_from_hash compares that result
 * with a known hash. The functions share no state.
 */
#include "sync/transfer/download_utils.h"

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include <openssl/evp.h>

#include "base/fs/file_system.h"
#include "base/utf8.h"

namespace tessaran::sync {
namespace {

namespace fs = std::filesystem;

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<std::string> file_sha256_hex(const fs::path& path) {
  tessaran::fs::FileSystem& files = tessaran::fs::real_file_system();
  auto file = files.open(path, tessaran::fs::OpenMode::read());
  if (!file) return fail(fmt::format("could not open {}: {}", path.string(), file.error().message()));
  return sha256_hex_of(files, *file);
}

Result<std::string> sha256_hex_of(tessaran::fs::FileSystem& files, tessaran::fs::File& file) {
  std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("could not start SHA-256");
  std::vector<char> buffer(65'536);
  while (true) {
    const auto got = files.read(file, buffer.data(), buffer.size());
    if (!got) return fail(fmt::format("could not read {}: {}", file.path().string(), got.error().message()));
    // A read of 0 bytes is the end of the file. An empty file gets here at once and yields the
    // digest of no bytes.
    if (*got == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), *got);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return fail("could not finish SHA-256");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

Result<bool> file_differs_from_hash(const fs::path& path, std::string_view hash) {
  std::error_code ec;
  // A missing file or a failed status answers false and is no error. Only a regular file that
  // cannot be read makes the call fail.
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
  auto actual = file_sha256_hex(path);
  if (!actual) return propagate(std::move(actual));
  return *actual != hash;
}

// "a/Clip.MP4?x=1.png" is cut to "a/Clip.MP4", then to "Clip.MP4", and gives "mp4". Without the
// first cut the query's "png" would win.
std::optional<std::string> name_extension(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  if (const std::size_t slash = text.rfind('/'); slash != std::string_view::npos) text.remove_prefix(slash + 1);
  const std::size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string out;
  // Other characters are skipped and do not end the extension: "a.m-p4" gives "mp4". "archive."
  // leaves nothing and gives none.
  for (char c : text.substr(dot + 1)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      if (out.size() == 8) break;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_unsupported_document_extension(std::string_view extension) {
  const std::string lower = utf8::to_ascii_lowercase(extension);
  for (std::string_view known : {"svg", "pdf", "doc", "docx", "ppt", "pptx", "xls", "xlsx", "txt", "csv", "rtf"}) {
    if (lower == known) return true;
  }
  return false;
}

}  // namespace tessaran::sync
