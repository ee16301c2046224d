#pragma once

// The sync engine's state pushed into open pages: the watched folders and the page
// sync state, each only when its text changed (or when forced), and only into
// webviews that show a product or shell page.
//
//   push_sync_state_to_tabs(app, engine, sync::build_sync_web_state(engine), false);

#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "bridge/page_sync.h"
#include "framework/app.h"
#include "sync/sync.h"

namespace tessaran::bridge {

// True when `text` must be pushed: it differs from the cached one, or `force`; the
// cache then holds it. A poisoned cache pushes and keeps what it had.
bool remember_pushed_json(Guarded<std::optional<std::string>>& cache, const std::string& text, bool force);

// Local paths go only to pages of the product or of the shell itself.
bool may_receive_sync_state(const std::string& url);

// Fills each placeholder of the script with the JSON text.
std::string fill_sync_script(std::string_view script, std::string_view placeholder, const std::string& json);

// What a page learns of the engine's state (copies; no lock is held afterwards).
PageSyncSnapshot page_sync_snapshot(sync::SyncEngine& engine, const sync::SyncWebState& state);

// Never fails; a webview that refuses a script gets one standard-error line.
void push_sync_state_to_tabs(const framework::App& app, sync::SyncEngine& engine, const sync::SyncWebState& state,
                             bool force);
void push_sync_state_to_tabs(const framework::App& app, bool force);

// Both scripts into one freshly loaded product page, whatever the caches hold.
void push_sync_state_into(const framework::App& app, const framework::Webview& webview);

}  // namespace tessaran::bridge
