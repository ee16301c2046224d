#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tessaran::testing {

// A certificate authority made fresh for one test program, and one server
// certificate it signed. Nothing is written to disk; clients trust `ca_pem()`
// through the HTTP client's test settings. The world keeps one in its folder
// instead (`kept_in`), so a client that trusts it once keeps trusting it.
class TestCa {
 public:
  // The server certificate covers these DNS names plus 127.0.0.1 and ::1.
  // Aborts the test program when OpenSSL fails: there is no test without it.
  explicit TestCa(const std::vector<std::string>& dns_names = default_names(),
                  std::chrono::hours lifetime = std::chrono::hours(7 * 24));

  // The CA and server certificate kept in `folder` ("ca.pem", "ca-key.pem", "server.pem",
  // "server-key.pem"; keys readable by the owner only): read when they are there, valid
  // for another day and cover `dns_names`, else made (valid for a year) and written.
  // Gives none, with the reason, when the folder cannot be written.
  static std::unique_ptr<TestCa> kept_in(const std::filesystem::path& folder, const std::vector<std::string>& dns_names,
                                         std::string* error);

  static std::vector<std::string> default_names();

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& leaf_pem() const { return leaf_pem_; }
  const std::string& leaf_key_pem() const { return leaf_key_pem_; }

  // Borrowed; valid while this object lives.
  X509* leaf_cert() const { return leaf_cert_.get(); }
  EVP_PKEY* leaf_key() const { return leaf_key_.get(); }

 private:
  struct Empty {};
  explicit TestCa(Empty) {}

  struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
  };
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  std::unique_ptr<EVP_PKEY, KeyFree> ca_key_;
  std::unique_ptr<X509, X509Free> ca_cert_;
  std::unique_ptr<EVP_PKEY, KeyFree> leaf_key_;
  std::unique_ptr<X509, X509Free> leaf_cert_;
  std::string ca_pem_;
  std::string leaf_pem_;
  std::string leaf_key_pem_;
};

}  // namespace tessaran::testing
