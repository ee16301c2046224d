/*
 * Generates a small certificate chain with OpenSSL: a self-signed CA and a server certificate
 * signed by its key, both with P-256 keys. The public constructor builds everything in memory and
 * then encodes the PEM texts. kept_in first tries to load an earlier set from a folder, checks
 * that its parts fit together, and otherwise runs that constructor and writes the result. OpenSSL
 * failures guarded by check() abort the process, while file errors are returned to the caller as
 * text.
 */
#include "test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

namespace tessaran::testing {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test CA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void check(bool ok, const char* what) {
  if (!ok) die(what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

// The context tells OpenSSL where to take computed values from: "hash" digests the public key of
// cert, and "keyid" copies the subject key identifier of issuer. The key must therefore be set on
// cert before this is called.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "X509V3_EXT_conf_nid");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* common_name, std::chrono::hours lifetime) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  BIGNUM* serial = BN_new();
  // A random serial of up to 120 bits (15 bytes) stays within the 20-byte limit for certificates
  // and keeps those issued under the same CA name apart.
  check(serial != nullptr && BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1, "BN_rand");
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert));
  BN_free(serial);
  // A little in the past so clock skew never makes it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  // Counted from now, not from notBefore: 168 hours gives 604800 seconds ahead.
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(lifetime.count()) * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Tessaran tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM_write_bio_X509");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to memory the BIO owns, so the text is copied before BIO_free.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// Gives none only when the file cannot be opened. An empty file comes back as an empty string,
// which later fails to parse as PEM.
std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes a sibling file and renames it over the target, so a failed write leaves the previous file
// in place.
bool write_text(const std::filesystem::path& path, const std::string& text, bool secret, std::string* error) {
  const std::filesystem::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing here brings buffered write errors to light before the rename can replace a good
    // file.
    if (!out.flush()) {
      if (error) *error = "cannot write " + temporary.string();
      return false;
    }
  }
  std::error_code ec;
  if (secret) {
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (!ec) std::filesystem::rename(temporary, path, ec);
  if (ec) {
    if (error) *error = "cannot write " + path.string() + ": " + ec.message();
    return false;
  }
  return true;
}

// The caller owns the result, which is null when the text holds no readable certificate.
X509* cert_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* key_from_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// Valid for at least another day from now.
bool lasts_a_day(X509* cert) {
  std::time_t tomorrow = std::time(nullptr) + 24 * 3600;
  // X509_cmp_time returns 0 for a time it cannot read, so such a certificate counts as not
  // lasting.
  return X509_cmp_time(X509_get0_notAfter(cert), &tomorrow) > 0;
}

}  // namespace

std::vector<std::string> TestCa::default_names() {
  return {"localhost",           "api.tessaran.test",    "cdn.tessaran.test",
          "video.tessaran.test", "sentry.tessaran.test", "updates.tessaran.test",
          "other.tessaran.test", "media.drovane.com",    "png.tessaran.com"};
}

TestCa::TestCa(const std::vector<std::string>& dns_names, std::chrono::hours lifetime) {
  ca_key_.reset(new_key());
  ca_cert_.reset(new_cert(ca_key_.get(), "Tessaran test CA", lifetime));
  X509* ca = ca_cert_.get();
  // Subject and issuer are the same name, which makes this the self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_extension(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca, ca, NID_subject_key_identifier, "hash");
  // The signature covers the names and extensions, so signing has to come after all of them are
  // set.
  check(X509_sign(ca, ca_key_.get(), EVP_sha256()) > 0, "X509_sign (CA)");

  leaf_key_.reset(new_key());
  const std::string common_name = dns_names.empty() ? std::string("localhost") : dns_names.front();
  leaf_cert_.reset(new_cert(leaf_key_.get(), common_name.c_str(), lifetime));
  X509* leaf = leaf_cert_.get();
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  std::string alt_names = "IP:127.0.0.1,IP:::1";
  for (const auto& name : dns_names) alt_names += ",DNS:" + name;
  add_extension(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf, ca, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_extension(leaf, ca, NID_ext_key_usage, "serverAuth");
  add_extension(leaf, ca, NID_subject_key_identifier, "hash");
  // This copies the CA's subject key identifier, so the CA must already carry that extension;
  // "always" makes a missing one an error.
  add_extension(leaf, ca, NID_authority_key_identifier, "keyid:always");
  add_extension(leaf, ca, NID_subject_alt_name, alt_names.c_str());
  check(X509_sign(leaf, ca_key_.get(), EVP_sha256()) > 0, "X509_sign (leaf)");

  ca_pem_ = to_pem(ca);
  leaf_pem_ = to_pem(leaf);
  leaf_key_pem_ = key_to_pem(leaf_key_.get());
}

std::unique_ptr<TestCa> TestCa::kept_in(const std::filesystem::path& folder, const std::vector<std::string>& dns_names,
                                        std::string* error) {
  const auto ca_file = folder / "ca.pem";
  const auto ca_key_file = folder / "ca-key.pem";
  const auto leaf_file = folder / "server.pem";
  const auto leaf_key_file = folder / "server-key.pem";
  auto ca_pem = read_text(ca_file);
  auto ca_key_pem = read_text(ca_key_file);
  auto leaf_pem = read_text(leaf_file);
  auto leaf_key_pem = read_text(leaf_key_file);
  if (ca_pem && ca_key_pem && leaf_pem && leaf_key_pem) {
    // The Empty constructor skips key generation. It is private, so make_unique could not call it.
    std::unique_ptr<TestCa> kept(new TestCa(Empty{}));
    kept->ca_cert_.reset(cert_from_pem(*ca_pem));
    kept->ca_key_.reset(key_from_pem(*ca_key_pem));
    kept->leaf_cert_.reset(cert_from_pem(*leaf_pem));
    kept->leaf_key_.reset(key_from_pem(*leaf_key_pem));
    // The pointer tests come first because && stops at the first failure, keeping null away from
    // the OpenSSL calls. The last two checks prove that the CA key signed the server certificate
    // and that the server key belongs to it.
    bool usable = kept->ca_cert_ && kept->ca_key_ && kept->leaf_cert_ && kept->leaf_key_ &&
                  lasts_a_day(kept->ca_cert_.get()) && lasts_a_day(kept->leaf_cert_.get()) &&
                  X509_verify(kept->leaf_cert_.get(), kept->ca_key_.get()) == 1 &&
                  X509_check_private_key(kept->leaf_cert_.get(), kept->leaf_key_.get()) == 1;
    for (const auto& name : dns_names) {
      // One uncovered name is enough to discard the whole set, CA included, so clients then have
      // to trust the new CA.
      usable = usable && X509_check_host(kept->leaf_cert_.get(), name.data(), name.size(), 0, nullptr) == 1;
    }
    if (usable) {
      kept->ca_pem_ = *ca_pem;
      kept->leaf_pem_ = *leaf_pem;
      kept->leaf_key_pem_ = *leaf_key_pem;
      return kept;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    if (error) *error = "cannot make " + folder.string() + ": " + ec.message();
    return nullptr;
  }
  // Reached when a file is missing or the kept set failed a check; 365 * 24 is 8760 hours.
  auto made = std::make_unique<TestCa>(dns_names, std::chrono::hours(365 * 24));
  // The chain stops at the first file that cannot be written, and write_text has then left the
  // reason in error.
  if (!write_text(ca_key_file, key_to_pem(made->ca_key_.get()), true, error) ||
      !write_text(leaf_key_file, made->leaf_key_pem_, true, error) ||
      !write_text(leaf_file, made->leaf_pem_, false, error) || !write_text(ca_file, made->ca_pem_, false, error)) {
    return nullptr;
  }
  return made;
}

}  // namespace tessaran::testing
