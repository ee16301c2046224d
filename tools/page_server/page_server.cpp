// Reads one request path per line ("/index.html?view=about") on standard input and
// writes one JSON line per request on standard output: the asset scheme's answer with
// the body in base64. The browser boot check puts an HTTP server in front of it.

#include <iostream>
#include <string>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "config/assets.h"
#include "config/context.h"

namespace {

std::string base64(const tessaran::platform::Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

int main() {
  auto context = tessaran::config::generate_context();
  if (!context) {
    std::cerr << "page_server: " << context.error() << "\n";
    return 1;
  }
  const std::string& csp = context->configuration.app.security.csp;
  std::string path;
  while (std::getline(std::cin, path)) {
    tessaran::platform::SchemeRequest request;
    request.url = "tessaran-shell://localhost" + path;
    const auto response = tessaran::config::serve_asset(*context->assets, csp, request);
    nlohmann::json headers = nlohmann::json::array();
    for (const auto& [name, value] : response.headers) headers.push_back({name, value});
    std::cout
        << nlohmann::json{{"status", response.status}, {"headers", headers}, {"body", base64(response.body)}}.dump()
        << std::endl;
  }
  return 0;
}
