#pragma once

// The world: every host a world build of the program talks to, on one loopback HTTPS
// port, with a CONNECT proxy for the webviews, a CA kept in the world's folder, sessions,
// product pages and the product model (projects, folders, creations with real media)
// kept there too. `tessaran-world` is this object as a program.
//
//   tessaran::world::World world({.dir = home / "world"});
//   child.env("TESSARAN_WORLD", world.info().world_json);   // the program finds it here
//   ... drive the program ...
//   auto home = world.page("home");                          // what the home page shows

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "product_server.h"

namespace tessaran::world {

// The world's host names; the world build's settings name the same ones.
const std::vector<std::string>& world_hosts();
inline constexpr std::string_view kWebHost = "www.tessaran.test";
inline constexpr std::string_view kCdnHost = "cdn.tessaran.test";
inline constexpr std::string_view kMediaHost = "video.tessaran.test";
inline constexpr std::string_view kSentryHost = "sentry.tessaran.test";

struct WorldOptions {
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::uint16_t proxy_port = 0;
  // Demo projects on the first start of a folder.
  bool seed = true;
  // The product pages (tools/world/pages) and the build's world assets (component,
  // update); the defaults are this build's.
  std::filesystem::path pages_dir;
  std::filesystem::path assets_dir;
  // Whether the update endpoint offers the newer version; without it the manifest names the
  // running version, so the program finds no update and shows no prompt over its windows.
  bool offer_update = true;
  // How long a generation job started on a tool page runs; none: until finish_jobs().
  std::optional<std::chrono::milliseconds> job_duration = std::chrono::seconds(5);
};

struct WorldInfo {
  std::filesystem::path dir;
  std::uint16_t port = 0;
  std::uint16_t proxy_port = 0;
  std::filesystem::path ca_file;
  std::filesystem::path certificate_file;
  std::filesystem::path world_json;
};

class World {
 public:
  // Starts serving and writes world.json; ends the test program with a message when
  // the folder cannot be used (there is no world without it).
  explicit World(WorldOptions options);
  // Stops serving and removes world.json.
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const WorldInfo& info() const;
  testing::ProductServer& product();
  // For an HTTP client in this process: the world's hosts on loopback, its CA trusted.
  http::TestSettings client_settings() const;

  // The latest report of each page (url, kind, title, shows, seq), oldest first.
  std::vector<nlohmann::json> page_reports() const;
  // The latest report of a page kind ("home", "creation", ...).
  std::optional<nlohmann::json> page(std::string_view kind) const;

  bool rename_remote(const std::string& creation, std::string name);
  bool move_remote(const std::string& creation, const std::string& folder);
  bool delete_remote(const std::string& creation);
  // Generation jobs started on tool pages (POST /__world/jobs): {id, tool, status,
  // creation}, oldest first. finish_jobs() ends the running ones now, each with a new
  // creation; the number it ended.
  std::vector<nlohmann::json> jobs() const;
  int finish_jobs();
  // Every session ends: the next check answers 401.
  void revoke_sessions();
  // The video tool's files go out in pieces of `bytes` with `pause` before each (0 bytes:
  // at once), so that an install shows its progress and can be cancelled midway.
  void pace_component(std::size_t bytes, std::chrono::milliseconds pause);
  int session_count() const;

  std::vector<testing::ProductServer::SentryReport> envelopes() const;
  // Files that arrived through uploads: {identifier, name, folder, size, sha256}.
  std::vector<nlohmann::json> uploads() const;
  // Projects, folders, files and session count, as GET /__world/state answers.
  nlohmann::json state() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaran::world
