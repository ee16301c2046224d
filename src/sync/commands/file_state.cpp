/*
 * Reports the sync state of one creation to a tab's page by running a script there. The state is
 * looked up in the ledger, written as JSON and put into the script text, which the tab's webview
 * then evaluates. The tab and both references are checked before the engine is asked for, and a
 * creation without an entry is still reported, with the state "unknown".
 */
#include "sync/commands/file_state.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "push_file_state.js.h"
#include "sync/commands/link_ops.h"
#include "sync/transfer/down_entries.h"

namespace tessaran::sync {

namespace {

// Must match the token in the page script exactly; otherwise the script goes out without the
// state.
constexpr std::string_view kPlaceholder = "__STATE_JSON__";

// Turns ledger states into the words the page gets. A ledger state not listed here shows as
// "unknown", so a new one needs its own line.
std::string_view state_word(std::string_view ledger_state) {
  if (ledger_state == "pending" || ledger_state == "in_progress") return "syncing";
  if (ledger_state == "done") return "synced";
  if (ledger_state == "failed") return "error";
  if (ledger_state == "ignored") return "ignored";
  return "unknown";
}

}  // namespace

std::string sync_file_state_json(SyncEngine& engine, const std::string& folder_reference,
                                 const std::string& creation_reference) {
  std::optional<LedgerEntry> entry;
  // Only a ledger this run already opened is read; a push never opens it. Its reader
  // answers whatever holds the writer.
  Ledger* ledger = engine.ledger_slot.reader();
  if (ledger == nullptr) ledger = engine.ledger_slot.get();
  if (ledger != nullptr) {
    // A failed read leaves `entry` empty and is reported like a missing one.
    if (auto loaded = load_down_entry(*ledger, folder_reference, creation_reference)) entry = std::move(*loaded);
  }
  nlohmann::ordered_json out;
  out["folderReference"] = folder_reference;
  out["creationReference"] = creation_reference;
  out["state"] = entry ? state_word(entry->state) : "unknown";
  // Set to null first, so the key is present and last even when no name follows.
  out["fileName"] = nullptr;
  if (entry && entry->local_rel_path) {
    // Only the last part is sent: "Docs/plan.txt" becomes "plan.txt". A path ending in a slash has
    // an empty filename and leaves null.
    const std::filesystem::path name = std::filesystem::path(*entry->local_rel_path).filename();
    if (!name.empty() && name != "." && name != "..") out["fileName"] = utf8::to_valid_lossy(name.string());
  }
  // With the replace handler, invalid UTF-8 in a reference becomes a replacement character; the
  // default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string push_file_state_script(std::string_view state_json) {
  std::string script(scripts::kPushFileStateScript);
  // The search resumes behind the inserted text. A token found at 10 and replaced by 40 bytes
  // continues at 50, so a file name containing the token is not expanded again and the loop ends.
  for (std::size_t at = script.find(kPlaceholder); at != std::string::npos;
       at = script.find(kPlaceholder, at + state_json.size())) {
    script.replace(at, kPlaceholder.size(), state_json);
  }
  return script;
}

Result<void> push_sync_file_state(const framework::App& app, const std::string& tab_id,
                                  const std::string& folder_reference, const std::string& creation_reference,
                                  const std::function<bool(std::string_view)>& is_product_tab_label) {
  // The caller supplies the test for which tabs may receive the state, and it runs before anything
  // else.
  if (!is_product_tab_label(tab_id)) return fail("The tab identifier is invalid");
  if (utf8::trim_white_space(folder_reference).empty() || utf8::trim_white_space(creation_reference).empty()) {
    return fail("The sync file references are invalid");
  }
  auto engine = engine_guard_or_error(app);
  if (!engine) return fail(engine.error());
  const std::string script =
      push_file_state_script(sync_file_state_json(**engine, folder_reference, creation_reference));
  auto webview = app.get_webview(tab_id);
  if (!webview) return fail("The Tessaran tab is not available");
  if (auto evaluated = webview->eval(script); !evaluated) {
    return fail("Could not push the sync file state: " + evaluated.error());
  }
  return {};
}

}  // namespace tessaran::sync
