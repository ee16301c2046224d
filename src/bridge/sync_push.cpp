#include "bridge/sync_push.h"

#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "base/fs/file_system.h"
#include "base/runtime.h"
#include "base/url/url.h"
#include "bridge/page_sync.h"
#include "sync_state_push.js.h"
#include "sync_watched_folders.js.h"
#include "tabs/tabs.h"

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

// As the last check found it; a folder not checked yet counts as absent until then.
bool known_present(tabs::DesktopState& desktop, const std::string& path) {
  auto known = desktop.sync_folders_present.lock();
  if (!known) return false;
  auto [at, added] = (**known).try_emplace(path, false);
  (void)added;
  return at->second;
}

void push_watched_folders(const framework::App& app, sync::SyncEngine& engine);

// Checks every known folder on the blocking pool, one run at a time (a run asked for
// meanwhile goes again), so a folder on a stalled mount holds up no one; when a folder
// came or went, the pages get the watched folders again.
void check_folders_off_main(const framework::App& app, tabs::DesktopState& wanted_by) {
  wanted_by.sync_folder_check_wanted.store(true);
  if (wanted_by.sync_folder_check_running.exchange(true)) return;
  (void)runtime::global().spawn_blocking([app] {
    tabs::DesktopState* found = tabs::try_desktop_state(app);
    if (found == nullptr) return;
    tabs::DesktopState& desktop = *found;
    bool changed = false;
    do {
      while (desktop.sync_folder_check_wanted.exchange(false)) {
        auto* engine = app.try_state<sync::SyncEngine>();
        if (engine == nullptr) break;
        std::vector<std::string> paths;
        if (auto known = desktop.sync_folders_present.lock()) {
          for (const auto& [path, present] : **known) paths.push_back(path);
        }
        for (const std::string& path : paths) {
          auto info = engine->services.files->stat(path);
          const bool present = info && info->type == fs::FileType::Folder;
          auto known = desktop.sync_folders_present.lock();
          if (!known) continue;
          bool& slot = (**known)[path];
          changed = changed || slot != present;
          slot = present;
        }
      }
      desktop.sync_folder_check_running.store(false);
      // A request that came after the last look at the flag, while this run was ending.
    } while (desktop.sync_folder_check_wanted.load() && !desktop.sync_folder_check_running.exchange(true));
    if (!changed) return;
    if (auto* engine = app.try_state<sync::SyncEngine>()) push_watched_folders(app, *engine);
  });
}

struct Scripts {
  std::optional<std::string> watched;
  std::optional<std::string> state;
};

struct Texts {
  std::string refs;
  std::string state;
};

// Reads no disk: the folders' presence comes from the last check, and a check of them
// is asked for off the main thread.
Texts texts_for(const framework::App& app, const PageSyncSnapshot& snapshot, bool check_folders = true) {
  tabs::DesktopState* desktop = tabs::try_desktop_state(app);
  auto present = [desktop](const std::string& path) { return desktop != nullptr && known_present(*desktop, path); };
  Texts texts{nlohmann::json(gather_page_sync_links(snapshot, present)).dump(),
              sync_state_json(gather_page_sync_folders(snapshot))};
  if (check_folders && desktop != nullptr && snapshot.enabled && !snapshot.links.empty()) {
    check_folders_off_main(app, *desktop);
  }
  return texts;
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

namespace {

// Only the watched folders, after a folder came or went, unless a push since has told
// every page already.
void push_watched_folders(const framework::App& app, sync::SyncEngine& engine) {
  tabs::DesktopState* desktop = tabs::try_desktop_state(app);
  if (desktop == nullptr) return;
  MutexLock emitting(engine.emit_mutex);
  const Texts texts = texts_for(app, page_sync_snapshot(engine, sync::build_sync_web_state(engine)), false);
  if (!remember_pushed_json(desktop->last_watched_folders_json, texts.refs, false)) return;
  Scripts chosen;
  chosen.watched = fill_sync_script(scripts::kSyncWatchedFolders, kRefsPlaceholder, texts.refs);
  evaluate_everywhere(app, std::move(chosen));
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
  const Texts texts = texts_for(app, page_sync_snapshot(engine, state));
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
  MutexLock emitting(engine->emit_mutex);
  push_sync_state_to_tabs(app, *engine, sync::build_sync_web_state(*engine), force);
}

namespace {

void eval_sync_texts(const framework::App& app, const framework::Webview& webview, const Texts& texts) {
  // Pages that disagree: the next push goes to all of them, whatever it holds.
  if (tabs::DesktopState* desktop = tabs::try_desktop_state(app)) {
    if (auto cached = desktop->last_watched_folders_json.lock(); cached && **cached != texts.refs) (**cached).reset();
  }
  (void)webview.eval(fill_sync_script(scripts::kSyncWatchedFolders, kRefsPlaceholder, texts.refs));
  (void)webview.eval(fill_sync_script(scripts::kSyncStatePush, kStatePlaceholder, texts.state));
}

}  // namespace

void push_sync_state_into(const framework::App& app, const framework::Webview& webview) {
  auto* engine = app.try_state<sync::SyncEngine>();
  if (engine == nullptr) return;
  // The main thread never waits for the ledger's writer: the figures of its last copy, or,
  // while a folder not counted yet waits for it, the whole state read on the blocking pool.
  if (auto state = sync::build_sync_web_state(*engine, sync::LedgerWait::IfFree)) {
    eval_sync_texts(app, webview, texts_for(app, page_sync_snapshot(*engine, *state)));
    return;
  }
  (void)runtime::global().spawn_blocking([app, label = webview.label()] {
    auto* owner = app.try_state<sync::SyncEngine>();
    if (owner == nullptr || owner->tasks->stopping.load()) return;
    // In turn with the engine's pushes: one queued after this one is newer and lands later.
    MutexLock emitting(owner->emit_mutex);
    Texts texts = texts_for(app, page_sync_snapshot(*owner, sync::build_sync_web_state(*owner)));
    app.post_to_main([app, label, texts = std::move(texts)] {
      auto page = app.get_webview(label);
      if (!page) return;
      // The tab may have gone elsewhere meanwhile.
      auto url = page->url();
      if (!url || !may_receive_sync_state(*url)) return;
      eval_sync_texts(app, *page, texts);
    });
  });
}

}  // namespace tessaran::bridge
