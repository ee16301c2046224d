/*
 * Reads a JSON description of a running test world and splits it in two: routes and a CA, handed
 * to the HTTP client, and a host list, proxy and certificate for the webviews, returned to the
 * caller. A variable that is not set or a file that cannot be opened comes back as an error naming
 * it. Apart from that, a signal handler crashes the process on request.
 */
#include "world_link.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json_depth.h"

#ifndef TESSARAN_WORLD_BROWSER
// Used by connect() when the environment variable of the same name is unset or empty; a build may
// define it.
#define TESSARAN_WORLD_BROWSER ""
#endif

namespace tessaran::world_link {
namespace {

Result<std::string> read_text(const std::string& path, std::string_view what) {
  // Binary mode keeps the bytes of the PEM files as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot read the world's {} ({})", what, path));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Read at the crash: the compiler cannot know it is null.
int* volatile g_nowhere = nullptr;

extern "C" void crash_on_request(int) { *g_nowhere = 1; }

}  // namespace

void install_crash_trigger() {
  struct sigaction action {};
  action.sa_handler = crash_on_request;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGUSR2, &action, nullptr);
}

Result<platform::gtk::GtkPlatformOptions::World> connect() {
  const char* path = std::getenv("TESSARAN_WORLD");
  if (path == nullptr || *path == '\0') {
    return fail(
        "this is a world build: it talks only to the stand-in world. Start one (tools/world) and set "
        "TESSARAN_WORLD to its world.json, or run scripts/demo, which does both");
  }
  auto text = read_text(path, "description");
  if (!text) return propagate(text);
  auto description = json_depth::parse_bounded(*text);
  if (description.is_discarded() || !description.is_object() || !description.contains("port") ||
      !description.contains("proxy_port") || !description.contains("hosts")) {
    return fail(fmt::format("{} is not a world's description: is the world running?", path));
  }
  const auto port = description["port"].get<std::uint16_t>();
  const auto proxy_port = description["proxy_port"].get<std::uint16_t>();
  auto ca = read_text(description.value("ca_file", ""), "CA");
  if (!ca) return propagate(ca);
  auto certificate = read_text(description.value("certificate_file", ""), "certificate");
  if (!certificate) return propagate(certificate);

  platform::gtk::GtkPlatformOptions::World web;
  http::TestSettings settings;
  settings.extra_ca_pem = *ca;
  for (const auto& host : description["hosts"]) {
    if (!host.is_string()) continue;
    web.hosts.push_back(host.get<std::string>());
    // Requests for port 443 of the host go to the world's own port, so URLs need no port of their
    // own.
    settings.routes.push_back({host.get<std::string>(), 443, port});
  }
  // Comes after both PEM files were read, so a connect() that fails on one of them leaves the
  // client's settings as they were.
  http::set_world_settings(std::move(settings));

  web.proxy_url = fmt::format("http://127.0.0.1:{}", proxy_port);
  web.certificate_pem = *certificate;
  const char* browser = std::getenv("TESSARAN_WORLD_BROWSER");
  web.browser = browser != nullptr && *browser != '\0' ? browser : TESSARAN_WORLD_BROWSER;
  return web;
}

}  // namespace tessaran::world_link
