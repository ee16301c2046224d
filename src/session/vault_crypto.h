#pragma once

// The vault's protection at rest: a libsodium secretbox envelope ("TSVAULT" magic,
// a version byte, the nonce, the ciphertext) under one 32-byte key per user. The key
// lives in a key store: the desktop's Secret Service when one answers, else a 0600
// key file in the app-data folder (weaker: any process of the user can read it).
// The key is looked up once per run, never on the main thread.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tessaran::session {

using VaultKey = std::array<std::uint8_t, 32>;

class VaultKeyStore {
 public:
  virtual ~VaultKeyStore() = default;
  // The stored key; none when the store answers but holds none; an error when the
  // store cannot be reached.
  virtual Result<std::optional<VaultKey>> load() = 0;
  virtual Result<void> store(const VaultKey& key) = 0;
};

// A key file, created 0600; two first runs racing keep the key written first.
class KeyFileStore final : public VaultKeyStore {
 public:
  explicit KeyFileStore(std::filesystem::path path) : path_(std::move(path)) {}
  Result<std::optional<VaultKey>> load() override;
  Result<void> store(const VaultKey& key) override;

 private:
  std::filesystem::path path_;
};

inline constexpr std::string_view kVaultKeyFileName = "tessaran-session.key";

// The desktop's Secret Service as the backend offers it: one text secret per item.
struct SecretServiceAccess {
  std::function<Result<std::optional<std::string>>(const std::string& schema, const std::string& item)> lookup;
  std::function<Result<void>(const std::string& schema, const std::string& item, const std::string& label,
                             const std::string& secret)>
      store;
};

// The key as a Secret Service item (hex text).
class SecretServiceKeyStore final : public VaultKeyStore {
 public:
  explicit SecretServiceKeyStore(SecretServiceAccess access) : access_(std::move(access)) {}
  Result<std::optional<VaultKey>> load() override;
  Result<void> store(const VaultKey& key) override;

 private:
  SecretServiceAccess access_;
};

// Set once by the program when its desktop has a Secret Service client.
void install_secret_service(SecretServiceAccess access);
// A key store over the installed Secret Service; nullptr when none was installed.
std::shared_ptr<VaultKeyStore> secret_service_key_store();

// The preferred store (the Secret Service; nullptr: none) and the fallback file store.
// Forgets a key found earlier.
void install_vault_key_stores(std::shared_ptr<VaultKeyStore> preferred, std::shared_ptr<VaultKeyStore> fallback);
// The key, from the preferred store when it answers, else from the fallback; a new
// random key is created in the first store that answers. Cached for the run.
Result<VaultKey> vault_key();

bool is_sealed_vault(std::string_view bytes);
Result<std::string> seal_vault_bytes(std::string_view plain);
Result<std::string> open_vault_bytes(std::string_view sealed);

}  // namespace tessaran::session
