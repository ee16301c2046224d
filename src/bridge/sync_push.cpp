#include "bridge/sync_push.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/url/url.h"
#include "bridge/page_sync.h"
#include "sync_state_push.js.h"
#include "sync_watched_folders.js.h"
#include "tabs/desktop_state.h"
#include "tabs/product_tabs.h"

namespace tessaran::bridge {

namespace {

constexpr std::string_view kRefsPlaceholder = "__REFS_JSON__";
constexpr std::string_view kStatePlaceholder = "__STATE_JSON__";

PageLinkHealth page_health(const sync::LinkHealth& health) {
  switch (health.kind()) {
    case sync::LinkHealth::Kind::Starting:
      return PageLinkHealth::Starting;
    case sync::LinkHealth::Kind::Idle:
      return PageLinkHealth::Idle;
    case sync::LinkHealth::Kind::Syncing:
      return PageLinkHealth::Syncing;
    case sync::LinkHealth::Kind::Paused:
      return PageLinkHealth::Paused;
    case sync::LinkHealth::Kind::Error:
      return PageLinkHealth::Error;
    case sync::LinkHealth::Kind::Issue:
      return PageLinkHealth::Issue;
  }
  return PageLinkHealth::Idle;
}

bool is_directory(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::is_directory(path, ignored);
}

struct Scripts {
  std::optional<std::string> watched;
  std::optional<std::string> state;
};

struct Texts {
  std::string refs;
  std::string state;
};

Texts texts_for(const PageSyncSnapshot& snapshot) {
  return Texts{nlohmann::json(gather_page_sync_links(snapshot, is_directory)).dump(),
               sync_state_json(gather_page_sync_folders(snapshot))};
}

void evaluate_everywhere(const framework::App& app, Scripts scripts) {
  app.post_to_main([app, scripts = std::move(scripts)] {
    for (const std::string& label : app.webview_labels()) {
      if (label == "main") continue;
      auto webview = app.get_webview(label);
      if (!webview) continue;
      auto url = webview->url();
      if (!url || !may_receive_sync_state(*url)) continue;
      if (scripts.watched) {
        if (auto done = webview->eval(*scripts.watched); !done) {
          std::fputs(fmt::format("Could not push watched sync folders to tab {}: {}\n", label, done.error()).c_str(),
                     stderr);
        }
      }
      if (scripts.state) {
        if (auto done = webview->eval(*scripts.state); !done) {
          std::fputs(fmt::format("Could not push the desktop sync state to tab {}: {}\n", label, done.error()).c_str(),
                     stderr);
        }
      }
    }
  });
}

}  // namespace

bool may_receive_sync_state(const std::string& url_text) {
  auto url = Url::parse(url_text);
  if (!url) return false;
  return url->scheme() == "tessaran-shell" || tabs::is_product_url(*url);
}

bool remember_pushed_json(Guarded<std::optional<std::string>>& cache, const std::string& text, bool force) {
  auto held = cache.lock();
  if (!held) return true;
  if (!force && **held && ***held == text) return false;
  **held = text;
  return true;
}

std::string fill_sync_script(std::string_view script, std::string_view placeholder, const std::string& json) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t found = script.find(placeholder); found != std::string_view::npos;
       found = script.find(placeholder, at)) {
    out.append(script.substr(at, found - at));
    out.append(json);
    at = found + placeholder.size();
  }
  out.append(script.substr(at));
  return out;
}

PageSyncSnapshot page_sync_snapshot(sync::SyncEngine& engine, const sync::SyncWebState& state) {
  PageSyncSnapshot snapshot;
  snapshot.enabled = state.flag_enabled;
  snapshot.subtree_owners = state.mirrored_folder_owners;
  for (const sync::LinkStatus& status : state.links) {
    PageSyncLink link;
    link.folder_reference = status.link.folder_reference;
    link.local_path = status.link.local_path;
    link.health = page_health(status.health);
    link.pending = static_cast<std::int64_t>(status.pending);
    link.paused = status.link.paused;
    link.recursive = status.link.recursive;
    if (link.recursive) {
      for (const sync::SyncLink& unit : sync::expand_link_units(engine.units, status.link)) {
        if (unit.folder_reference != link.folder_reference) link.unit_paths[unit.folder_reference] = unit.local_path;
      }
    }
    snapshot.links.push_back(std::move(link));
  }
  return snapshot;
}

void push_sync_state_to_tabs(const framework::App& app, sync::SyncEngine& engine, const sync::SyncWebState& state,
                             bool force) {
  tabs::DesktopState* desktop = tabs::try_desktop_state(app);
  if (desktop == nullptr) return;
  const Texts texts = texts_for(page_sync_snapshot(engine, state));
  Scripts chosen;
  if (remember_pushed_json(desktop->last_watched_folders_json, texts.refs, force)) {
    chosen.watched = fill_sync_script(scripts::kSyncWatchedFolders, kRefsPlaceholder, texts.refs);
  }
  if (remember_pushed_json(desktop->last_sync_state_json, texts.state, force)) {
    chosen.state = fill_sync_script(scripts::kSyncStatePush, kStatePlaceholder, texts.state);
  }
  if (!chosen.watched && !chosen.state) return;
  evaluate_everywhere(app, std::move(chosen));
}

void push_sync_state_to_tabs(const framework::App& app, bool force) {
  auto* engine = app.try_state<sync::SyncEngine>();
  if (engine == nullptr) return;
  // In turn with the engine's own emissions, so neither snapshot lands after a newer one.
  std::lock_guard emitting(engine->emit_mutex);
  push_sync_state_to_tabs(app, *engine, sync::build_sync_web_state(*engine), force);
}

void push_sync_state_into(const framework::App& app, const framework::Webview& webview) {
  auto* engine = app.try_state<sync::SyncEngine>();
  if (engine == nullptr) return;
  const Texts texts = texts_for(page_sync_snapshot(*engine, sync::build_sync_web_state(*engine)));
  (void)webview.eval(fill_sync_script(scripts::kSyncWatchedFolders, kRefsPlaceholder, texts.refs));
  (void)webview.eval(fill_sync_script(scripts::kSyncStatePush, kStatePlaceholder, texts.state));
}

}  // namespace tessaran::bridge
