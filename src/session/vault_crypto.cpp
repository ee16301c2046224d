#include "session/vault_crypto.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

namespace tessaran::session {
namespace {

constexpr std::string_view kMagic = "TSVAULT";  // 7 bytes, then the version byte
constexpr unsigned char kVersion = 1;
constexpr std::size_t kHeader = 7 + 1 + crypto_secretbox_NONCEBYTES;

struct KeyState {
  std::mutex mutex;
  std::shared_ptr<VaultKeyStore> preferred;  // guarded by mutex
  std::shared_ptr<VaultKeyStore> fallback;   // guarded by mutex
  std::optional<VaultKey> key;               // guarded by mutex
};

KeyState& keys() {
  static KeyState state;
  return state;
}

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<VaultKey> key_from(VaultKeyStore& store) {
  auto found = store.load();
  if (!found) return fail(found.error());
  if (*found) return **found;
  VaultKey key{};
  randombytes_buf(key.data(), key.size());
  if (auto stored = store.store(key); !stored) return fail(stored.error());
  return key;
}

}  // namespace

Result<std::optional<VaultKey>> KeyFileStore::load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (!std::filesystem::exists(path_)) return std::optional<VaultKey>{};
    return fail(fmt::format("cannot read the vault key file: {}", std::strerror(errno)));
  }
  VaultKey key{};
  in.read(reinterpret_cast<char*>(key.data()), static_cast<std::streamsize>(key.size()));
  if (in.gcount() != static_cast<std::streamsize>(key.size()) || in.peek() != std::char_traits<char>::eof()) {
    return fail("the vault key file is damaged");
  }
  return std::optional<VaultKey>(key);
}

Result<void> KeyFileStore::store(const VaultKey& key) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create the vault key folder: {}", ec.message()));
  }
  // O_EXCL: two first runs racing keep the key that was written first.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create the vault key file: {}", std::strerror(errno)));
  const bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(path_.c_str());
    return fail(fmt::format("cannot write the vault key file: {}", std::strerror(saved)));
  }
  return {};
}

namespace {
#if TESSARAN_WORLD_BUILD
// A world build keeps its key apart from a real install's on the same desktop.
constexpr const char* kSchema = "com.drovane.tessaran.desktop.world.SessionVault";
#else
constexpr const char* kSchema = "com.drovane.tessaran.desktop.SessionVault";
#endif
constexpr const char* kItem = "session-vault-key";

std::mutex access_mutex;
std::optional<SecretServiceAccess> installed_access;  // guarded by access_mutex
}  // namespace

Result<std::optional<VaultKey>> SecretServiceKeyStore::load() {
  auto text = access_.lookup(kSchema, kItem);
  if (!text) return fail(text.error());
  if (!*text) return std::optional<VaultKey>{};
  VaultKey key{};
  std::size_t length = 0;
  if (sodium_hex2bin(key.data(), key.size(), (*text)->data(), (*text)->size(), nullptr, &length, nullptr) != 0 ||
      length != key.size()) {
    return fail("the Secret Service holds a damaged vault key");
  }
  return std::optional<VaultKey>(key);
}

Result<void> SecretServiceKeyStore::store(const VaultKey& key) {
  std::string hex(key.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  hex.pop_back();
  auto stored = access_.store(kSchema, kItem, "Tessaran Desktop session vault key", hex);
  sodium_memzero(hex.data(), hex.size());
  return stored;
}

void install_secret_service(SecretServiceAccess access) {
  std::lock_guard<std::mutex> lock(access_mutex);
  installed_access = std::move(access);
}

std::shared_ptr<VaultKeyStore> secret_service_key_store() {
  std::lock_guard<std::mutex> lock(access_mutex);
  if (!installed_access || !installed_access->lookup || !installed_access->store) return nullptr;
  return std::make_shared<SecretServiceKeyStore>(*installed_access);
}

void install_vault_key_stores(std::shared_ptr<VaultKeyStore> preferred, std::shared_ptr<VaultKeyStore> fallback) {
  std::lock_guard<std::mutex> lock(keys().mutex);
  keys().preferred = std::move(preferred);
  keys().fallback = std::move(fallback);
  if (keys().key) sodium_memzero(keys().key->data(), keys().key->size());
  keys().key.reset();
}

Result<VaultKey> vault_key() {
  if (!sodium_ready()) return fail("libsodium could not start");
  std::lock_guard<std::mutex> lock(keys().mutex);
  if (keys().key) return *keys().key;
  std::string why = "no vault key store";
  if (keys().preferred) {
    auto key = key_from(*keys().preferred);
    if (key) {
      keys().key = *key;
      return *key;
    }
    why = key.error();
  }
  if (keys().fallback) {
    auto key = key_from(*keys().fallback);
    if (key) {
      keys().key = *key;
      return *key;
    }
    why = key.error();
  }
  return fail(why);
}

bool is_sealed_vault(std::string_view bytes) { return bytes.starts_with(kMagic); }

Result<std::string> seal_vault_bytes(std::string_view plain) {
  auto key = vault_key();
  if (!key) return fail(key.error());
  std::string out(kHeader + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(bytes, kMagic.data(), kMagic.size());
  bytes[kMagic.size()] = kVersion;
  unsigned char* nonce = bytes + kMagic.size() + 1;
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(bytes + kHeader, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key->data());
  return out;
}

Result<std::string> open_vault_bytes(std::string_view sealed) {
  if (sealed.size() < kHeader + crypto_secretbox_MACBYTES || !is_sealed_vault(sealed)) {
    return fail("not a sealed vault");
  }
  if (static_cast<unsigned char>(sealed[kMagic.size()]) != kVersion) return fail("unknown vault version");
  auto key = vault_key();
  if (!key) return fail(key.error());
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kHeader - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kHeader,
                                 sealed.size() - kHeader, bytes + kMagic.size() + 1, key->data()) != 0) {
    return fail("the vault does not open with this key");
  }
  return plain;
}

}  // namespace tessaran::session
