// Minisign signatures, checked with libsodium: the key id, the Ed25519 signature of the
// file (or of its BLAKE2b-512 hash for the prehashed form), and the signature over the
// trusted comment.
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "base/system_call.h"
#include "framework/plugins/updater.h"

namespace tessaran::framework::plugins {
namespace {

// Reads minisign keys and signatures from text and decides whether a file is the one they vouch
// for. The parsers split the text into lines, decode the Base64 lines and copy fixed byte ranges
// into plain structs, so a wrong length or tag fails before any cryptography runs. The verifier
// then takes the file in pieces through update() and gives its answer in finish(), which checks
// key id and trusted comment before the file's own signature. Whether the signed comment names the
// right file and version is a separate check, which finish() does not make.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init() returns 0 the first time, 1 when the library is already up and -1 on failure, so
// both 0 and 1 count as ready. The static keeps the first answer, and C++ runs its initializer
// once even when several threads arrive together.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Four Base64 characters carry three bytes; the extra 3 leaves room for an incomplete last
  // group. A 56-character key line gets 45 bytes of room for its 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Spaces, tabs and line breaks are skipped, so wrapped text or a final newline still decodes.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \t\r\n",
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Given an end pointer, libsodium can stop at a foreign character and still report success.
  // Comparing it with the end of the input turns such a partly read text into a failure.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

// The lines are views into `text`, so the caller has to keep its bytes alive. Empty lines at the
// end are dropped but inner ones stay and count: "a\r\n\nb\n\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// As minisign prints it: the little-endian number in upper-case hex.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  std::string text;
  // Walks the bytes from last to first: an id stored as 01 followed by seven zero bytes prints as
  // 0000000000000001.
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  // The comment line is dropped only when a second line follows it; what remains must be the
  // single key line.
  if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("the update public key is not a minisign public key");
  auto raw = base64_decode(lines[0]);
  // 42 bytes: 2 for the algorithm tag, 8 for the key id and 32 for the Ed25519 key, which are the
  // offsets 0, 2 and 10 used below.
  if (!raw || raw->size() != 42) return fail("the update public key is not a minisign public key");
  if (raw->compare(0, 2, "Ed") != 0) return fail("the update public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

// Two layers of Base64 come off here: this call yields the file's text, and the parser then
// decodes the key line inside it.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64) {
  auto text = base64_decode(base64);
  if (!text) return fail("the update public key is not valid Base64");
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    auto plain = base64_decode(text);
    if (!plain) return fail("the update's signature is not a minisign signature");
    // `text` and the lines cut from it point into `decoded` from here on, which is why that string
    // is declared outside the block.
    decoded = std::move(*plain);
    text = decoded;
  }
  auto lines = lines_of(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the signature
  // over that comment.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return fail("the update's signature is not a minisign signature");
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes: the 2-byte tag, the 8-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74) return fail("the update's signature is not a minisign signature");
  MinisignSignature signature;
  // The tags differ only in the case of the second letter, so the comparison has to stay
  // case-sensitive.
  if (raw->compare(0, 2, "ED") == 0) {
    signature.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return fail("the update's signature uses an unknown signature algorithm");
  }
  std::memcpy(signature.key_id.data(), raw->data() + 2, 8);
  std::memcpy(signature.signature.data(), raw->data() + 10, 64);
  // Stored without its prefix, because the global signature covers just the text after it. The
  // copy outlives `decoded`.
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the update's signature has no valid trusted comment signature");
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

Result<void> check_minisign_signature_header(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return fail("the signature library could not start");
  if (signature.key_id != key.key_id) {
    return fail(fmt::format("the update's signature was made with key {}, not with the public key {}",
                            key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The global signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this one signature. A 30-byte comment makes a 94-byte message.
  std::string signed_comment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  signed_comment += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("the update's signature has a trusted comment that does not verify with the public key");
  }
  return {};
}

Result<void> check_trusted_comment_names(std::string_view comment, std::string_view file_name,
                                         std::string_view version) {
  std::optional<std::string_view> signed_file;
  std::optional<std::string_view> signed_version;
  while (true) {
    const auto tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    // When a field name occurs twice, the later one wins.
    if (field.starts_with("file:")) signed_file = field.substr(5);
    if (field.starts_with("version:")) signed_version = field.substr(8);
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  // An empty optional equals no string, so a comment without a file field fails here too.
  if (signed_file != file_name) {
    return fail(fmt::format("the update's signature is for the file `{}`, not for the offered package `{}`",
                            signed_file.value_or(""), file_name));
  }
  if (!signed_version) {
    return fail(fmt::format("the update's signature names no version, so it cannot vouch for version {}", version));
  }
  // An empty result also differs from 0, so a version that does not parse is refused. The
  // comparison is by value, not by text: "v1.6.0" matches "1.6.0".
  if (compare_versions(*signed_version, version) != 0) {
    return fail(fmt::format("the update's signature is for version `{}`, not for the offered version {}",
                            *signed_version, version));
  }
  return {};
}

Result<void> check_update_file_kind(UpdateFileKind kind, std::string_view file_name, std::string_view version) {
  if (kind == UpdateFileKind::Program) {
    if (file_name == "tessaran-desktop" || file_name == fmt::format("tessaran-desktop-{}-linux-x86_64", version)) {
      return {};
    }
    return fail(
        fmt::format("the update's program row offers `{}`, which is not a program file of this version", file_name));
  }
  // The suffix is 10 characters long, so the size test asks for at least one character before it.
  if (file_name.size() > 10 && file_name.ends_with("_amd64.deb")) return {};
  return fail(fmt::format("the update's package row offers `{}`, which is not a Debian package", file_name));
}

// Defined here so that the header needs no libsodium type; the destructor is defaulted below this
// point because it needs the complete type.
struct MinisignVerifier::State {
  crypto_generichash_state hash;
};

MinisignVerifier::MinisignVerifier(MinisignPublicKey key, MinisignSignature signature)
    : key_(key), signature_(std::move(signature)), state_(std::make_unique<State>()) {
  (void)sodium_ready();
  // No key and the longest output, 64 bytes. finish() must ask for the same length. A library that
  // failed to start is reported there, since a constructor has no result to return.
  if (signature_.prehashed) crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

MinisignVerifier::~MinisignVerifier() = default;

void MinisignVerifier::update(std::string_view bytes) {
  if (!signature_.prehashed) return;
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash state, so call it once, after the last update().
Result<void> MinisignVerifier::finish(int fd) {
  if (auto header = check_minisign_signature_header(key_, signature_); !header) return header;
  const char* failed = "the update's signature does not verify with the public key";
  if (signature_.prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_->hash, digest, sizeof digest);
    if (crypto_sign_verify_detached(signature_.signature.data(), digest, sizeof digest, key_.key.data()) != 0) {
      return fail(failed);
    }
    return {};
  }
  // The legacy form signs the file itself: map it rather than hold a copy.
  struct stat info {};
  if (auto described = sys::checked(::fstat(fd, &info)); !described) {
    return fail(fmt::format("could not read the update to check its signature: {}", described.error().message()));
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is checked as a valid pointer with size 0.
  const unsigned char* message = reinterpret_cast<const unsigned char*>("");
  void* mapped = MAP_FAILED;
  if (size > 0) {
    auto mapping = sys::checked_mapping(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0));
    if (!mapping) {
      return fail(fmt::format("could not read the update to check its signature: {}", mapping.error().message()));
    }
    mapped = *mapping;
    message = static_cast<const unsigned char*>(mapped);
  }
  // The outcome is kept in a variable so that the mapping is released on success and failure
  // alike.
  const bool good = crypto_sign_verify_detached(signature_.signature.data(), message, size, key_.key.data()) == 0;
  if (mapped != MAP_FAILED) ::munmap(mapped, size);
  if (!good) return fail(failed);
  return {};
}

Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_text,
                                  const std::filesystem::path& file) {
  auto signature = parse_minisign_signature(signature_text);
  if (!signature) return fail(signature.error());
  const auto opened = sys::checked(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!opened) return fail(fmt::format("could not open {}: {}", file.string(), opened.error().message()));
  const int fd = *opened;
  MinisignVerifier verifier(key, *signature);
  std::string buffer(1 << 16, '\0');
  Result<void> outcome;
  while (true) {
    const auto got = sys::retrying([&] { return ::read(fd, buffer.data(), buffer.size()); });
    if (!got) {
      outcome = fail(fmt::format("could not read {}: {}", file.string(), got.error().message()));
      break;
    }
    if (*got == 0) {
      // The read position is at the end by now, which does not matter: the legacy check goes by
      // fstat and a mapping from offset 0.
      outcome = verifier.finish(fd);
      break;
    }
    verifier.update(std::string_view(buffer.data(), static_cast<std::size_t>(*got)));
  }
  ::close(fd);
  return outcome;
}

}  // namespace tessaran::framework::plugins
