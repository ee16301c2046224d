#pragma once

// The whole program on the headless desktop with the stand-in product over TLS, the
// Preferences window open on its Sync pane, and helpers to call the sync commands as
// its page does.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../app/program_fixture.h"
#include "app/run.h"
#include "base/guarded.h"
#include "product_api/api_client.h"
#include "product_server.h"
#include "sync/commands/link_ops.h"
#include "sync/sync.h"
#include "tabs/secondary_windows.h"

namespace tessaran::sync::testing_support {

using app::testing_support::HeadlessPlatform;
using Json = nlohmann::ordered_json;
namespace stdfs = std::filesystem;

inline std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct SyncProgram {
  SyncProgram() { product_api::set_api_base_for_test(product.api_base()); }
  ~SyncProgram() { product_api::set_api_base_for_test(std::nullopt); }

  // Runs `body` once setup finished, with the Preferences window on its Sync pane.
  void run(const std::function<void(framework::App&, HeadlessPlatform&, SyncEngine&)>& body) {
    app::RunOptions options = program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
      desktop_ = &desktop;
      EXPECT_TRUE(tabs::show_settings_pane(app, tabs::SettingsPane::General, std::nullopt));
      auto& engine = app.state<SyncEngine>();
      // Requests go out without the session's cookies: the stand-in does not ask for them.
      engine.services.transfer.api.cookie_header = {};
      engine.services.signed_in_user_id = [this] { return owner; };
      // The start-up pushes once, after counting the ledger on the blocking pool: that
      // may land before or after setup finished. The body sees its own pushes only.
      EXPECT_TRUE(eventually([&] { return !emitted_states().empty(); })) << "no start-up push";
      (void)recorded_->states.with_lock([](std::vector<Json>& states) { states.clear(); });
      body(app, desktop, engine);
      app.exit(0);
    });
    // Listening from before setup, so the start-up's push is never missed; the record
    // is shared, as a task of the run may still emit once this program is gone.
    options.after_build = [record = recorded_, then = std::move(options.after_build)](framework::App& app) {
      app.listen("tessaran://sync-state-changed", [record](const framework::Event& event) {
        (void)record->states.with_lock([&](std::vector<Json>& states) { states.push_back(event.payload); });
      });
      then(app);
    };
    app::run_app(std::move(options));
  }

  // Waits on the main loop (which runs meanwhile) for work the test cannot join; the
  // limit only turns a fault into a failure.
  bool eventually(const std::function<bool()>& done) { return desktop_->wait_until(done, std::chrono::seconds(30)); }

  platform::IpcAnswer call(const std::string& command, const Json& payload = Json::object(),
                           const std::string& label = "preferences") {
    return desktop_->call(label, command, payload);
  }
  // The error text of a refused call (empty when it succeeded).
  std::string error(const std::string& command, const Json& payload = Json::object()) {
    auto answer = call(command, payload);
    if (answer.ok) return {};
    return Json::parse(answer.json_text).get<std::string>();
  }

  stdfs::path links_file() const { return program.app_data() / "sync-links.json"; }

  testing::ProductServer product;
  app::testing_support::Program program;
  std::optional<std::string> owner;
  // Every "tessaran://sync-state-changed" payload since the body began, in order.
  std::vector<Json> emitted_states() {
    return recorded_->states.with_lock([](const std::vector<Json>& states) { return states; }).value();
  }
  struct Recorded {
    Guarded<std::vector<Json>> states;
  };
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  HeadlessPlatform* desktop_ = nullptr;
};

inline SyncLink make_link(std::string reference, std::string name, const stdfs::path& folder,
                          std::string project = "P1") {
  SyncLink link;
  link.folder_reference = std::move(reference);
  link.folder_name = std::move(name);
  link.project_reference = std::move(project);
  link.project_name = "Holiday";
  link.local_path = folder.string();
  link.created_at = 1'700'000'000;
  return link;
}

// Puts links in the engine and the file, as a start-up would have read them.
inline void seed_links(SyncEngine& engine, std::vector<SyncLink> links) {
  auto held_links = engine.links.lock().value();
  (*held_links) = std::move(links);
  ASSERT_TRUE(save_sync_links(engine, (*held_links)));
}

inline std::vector<std::string> link_references(SyncEngine& engine) {
  auto held_links = engine.links.lock().value();
  std::vector<std::string> out;
  for (const SyncLink& link : (*held_links)) out.push_back(link.folder_reference);
  return out;
}

}  // namespace tessaran::sync::testing_support
