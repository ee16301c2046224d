#include "session/vault_crypto.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/json_file.h"
#include "base/log/secrets.h"
#include "base/system_call.h"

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

// A key read from a store is masked in every log line: its bytes and its hex text.
void register_key(const VaultKey& key) {
  std::string text(reinterpret_cast<const char*>(key.data()), key.size());
  log::register_secret(text);
  std::string hex(key.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), key.data(), key.size());
  hex.pop_back();
  log::register_secret(hex);
  for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  log::register_secret(hex);
  sodium_memzero(text.data(), text.size());
  sodium_memzero(hex.data(), hex.size());
}

}  // namespace

Result<std::optional<VaultKey>> KeyFileStore::load() {
  auto read = json_file::read_text_file(path_);
  if (read.missing()) return std::optional<VaultKey>{};
  if (read.unreadable()) return fail(fmt::format("cannot read the vault key file: {}", read.code.message()));
  VaultKey key{};
  if (read.text.size() != key.size()) return fail("the vault key file is damaged");
  std::memcpy(key.data(), read.text.data(), key.size());
  register_key(key);
  return std::optional<VaultKey>(key);
}

Result<void> KeyFileStore::store(const VaultKey& key) {
  std::error_code ec;
  if (path_.has_parent_path()) {
    std::filesystem::create_directories(path_.parent_path(), ec);
    if (ec) return fail(fmt::format("cannot create the vault key folder: {}", ec.message()));
  }
  // Written whole beside it, then linked into place, which fails when the file exists:
  // two first runs racing keep the key linked first, and neither reads a part-written one.
  const std::filesystem::path temp =
      path_.string() + fmt::format(".{}-{}.tmp", ::getpid(), randombytes_uniform(1'000'000'000));
  fs::FileSystem& files = fs::real_file_system();
  auto file = files.open(temp, fs::OpenMode::create_new(0600));
  if (!file) return fail(fmt::format("cannot create the vault key file: {}", file.error().message()));
  auto written = fs::write_all(files, *file, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (written) written = files.sync(*file);
  if (written) written = files.close(*file);
  if (!written) {
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write the vault key file: {}", written.error().message()));
  }
  const auto linked = sys::checked(::link(temp.c_str(), path_.c_str()));
  ::unlink(temp.c_str());
  if (!linked) return fail(fmt::format("cannot create the vault key file: {}", linked.error().message()));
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
  register_key(key);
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
  std::vector<VaultKeyStore*> stores;
  for (const auto& store : {keys().preferred, keys().fallback}) {
    if (store) stores.push_back(store.get());
  }
  std::string why = "no vault key store";
  // Every store is asked before a key is made: a key made in the file while the Secret
  // Service was away is found again once it answers (holding none), not replaced.
  std::vector<VaultKeyStore*> answered;
  for (VaultKeyStore* store : stores) {
    auto found = store->load();
    if (!found) {
      why = found.error();
      continue;
    }
    if (*found) {
      keys().key = **found;
      return **found;
    }
    answered.push_back(store);
  }
  // None holds one: made in the first store that answered, then read back, so a run that
  // raced this one to the store reads the winner's key.
  for (VaultKeyStore* store : answered) {
    VaultKey made{};
    randombytes_buf(made.data(), made.size());
    auto stored = store->store(made);
    sodium_memzero(made.data(), made.size());
    auto held = store->load();
    if (held && *held) {
      keys().key = **held;
      return **held;
    }
    why = !stored ? stored.error() : !held ? held.error() : "the vault key was not kept by its store";
  }
  return fail(why);
}

namespace {

// The keys the stores hold besides `in_use`: a vault sealed under one of them (by an
// earlier run that could not reach the preferred store) still opens.
std::vector<VaultKey> other_stored_keys(const VaultKey& in_use) {
  std::lock_guard<std::mutex> lock(keys().mutex);
  std::vector<VaultKey> out;
  for (const auto& store : {keys().preferred, keys().fallback}) {
    if (!store) continue;
    auto found = store->load();
    if (found && *found && **found != in_use) out.push_back(**found);
  }
  return out;
}

bool open_with(std::string_view sealed, const VaultKey& key, std::string& plain) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), bytes + kHeader,
                                    sealed.size() - kHeader, bytes + kMagic.size() + 1, key.data()) == 0;
}

}  // namespace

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
  std::string plain(sealed.size() - kHeader - crypto_secretbox_MACBYTES, '\0');
  if (open_with(sealed, *key, plain)) return plain;
  for (const VaultKey& other : other_stored_keys(*key)) {
    if (open_with(sealed, other, plain)) return plain;
  }
  return fail("the vault does not open with this key");
}

}  // namespace tessaran::session
