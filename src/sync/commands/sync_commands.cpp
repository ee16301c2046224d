/*
 * Connects the page's sync commands to the functions that carry them out. Each handler reads its
 * arguments in turn, rejects the call at the first bad one, and then either answers directly or
 * hands the work to a background task that answers later. Registration sorts the handlers into
 * those started on the main thread and those started as tasks. Commands that need another
 * subsystem are added only when the matching callback was supplied, so the set of available
 * commands depends on what the program passes in.
 */
#include "sync/commands/sync_commands.h"

#include <filesystem>

#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "sync/commands/add_folder_window.h"
#include "sync/commands/file_state.h"
#include "sync/commands/item_commands.h"
#include "sync/commands/link_commands.h"
#include "sync/commands/link_filters.h"
#include "sync/commands/link_ops.h"
#include "sync/commands/main_commands.h"
#include "sync/commands/move_link.h"
#include "sync/commands/remote_lists.h"
#include "sync/commands/restore_missing.h"
#include "sync/commands/resync.h"
#include "sync/engine/links_file.h"
#include "sync/local/usage.h"

namespace tessaran::sync {

namespace {

using framework::Invoke;
using framework::Json;

// Runs `body` on the blocking pool and answers with its value; a failed task answers
// `panicked` followed by the runtime's text.
template <class F, class Answer>
void answer_from_blocking(Invoke& call, std::string panicked, F body, Answer answer) {
  // The body must own all it uses: the handler returns as soon as the task is queued, and its
  // local arguments are gone by the time the body runs. That is why the callers capture copies and
  // not references.
  auto task = runtime::global().spawn_blocking(std::move(body));
  // The callback keeps its own copy of the call, which is what lets the answer be given after the
  // handler has returned.
  task.on_done([call, panicked = std::move(panicked), answer](auto done) {
    // Only a failure of the task itself ends here. An error the body returns as a Result is an
    // ordinary value at this level and reaches `answer`, which has to reject it.
    if (!done) return call.reject(panicked + done.error().message);
    answer(call, std::move(*done));
  });
}

// Builds the answer step for bodies that return a Result of a JSON value. The value is written out
// as text and read back through the depth-bounded parser, so it passes the same nesting check as
// the answers that arrive as text.
template <class T>
auto resolve_json() {
  return [](const Invoke& call, Result<T> result) {
    if (!result) return call.reject(result.error());
    call.resolve(json_depth::parse_bounded<Json>(Json(*result).dump()));
  };
}

void sync_add_link_command(Invoke& call) {
  AddLinkRequest request;
  // Reads one required text, and on failure rejects the call and gives false. The chain below
  // stops at the first false, so a call is rejected once at most: with a good folderReference and
  // a bad folderName, the project fields are not read at all.
  auto text = [&](std::string_view key, std::string& out) {
    auto value = call.arg<std::string>(key);
    if (!value) return call.reject(value.error()), false;
    out = std::move(*value);
    return true;
  };
  if (!text("folderReference", request.folder_reference) || !text("folderName", request.folder_name) ||
      !text("projectReference", request.project_reference) || !text("projectName", request.project_name) ||
      !text("localParentPath", request.local_parent_path)) {
    return;
  }
  auto recursive = call.arg<bool>("recursive");
  if (!recursive) return call.reject(recursive.error());
  request.recursive = *recursive;
  // Two layers: the outer result tells whether the argument could be read, the inner optional
  // whether it was given. Without filters the request keeps the defaults it was built with.
  auto filters = call.optional_arg_strict<SyncFilters>(
      "filters", [](strict_json::Reader& reader) { return deserialize_sync_filters(reader); });
  if (!filters) return call.reject(filters.error());
  if (*filters) request.filters = std::move(**filters);
  auto max_bytes = call.optional_arg<std::uint64_t>("maxBytes");
  if (!max_bytes) return call.reject(max_bytes.error());
  // An absent limit is handed on as absent and not turned into 0, so add_sync_link can tell the
  // two apart.
  request.max_bytes = *max_bytes;
  auto allow_existing = call.optional_arg<bool>("allowExisting");
  if (!allow_existing) return call.reject(allow_existing.error());
  request.allow_existing = *allow_existing;

  answer_from_blocking(
      call, "The sync task panicked: ", [app = call.app(), request] { return add_sync_link(app, request); },
      [](const Invoke& answered, Result<std::string> status) {
        // The status arrives as JSON text and is parsed here, so the page receives an object and
        // not a quoted string.
        if (!status) return answered.reject(status.error());
        answered.resolve(json_depth::parse_bounded<Json>(*status));
      });
}

void sync_set_link_paused_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  auto paused = call.arg<bool>("paused");
  if (!paused) return call.reject(paused.error());
  answer_from_blocking(
      call, "The sync task panicked: ",
      [app = call.app(), reference = *reference, paused = *paused] {
        return set_sync_link_paused(app, reference, paused);
      },
      [](const Invoke& answered, Result<void> done) { answered.answer(done); });
}

void sync_move_link_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  auto parent = call.arg<std::string>("localParentPath");
  if (!parent) return call.reject(parent.error());
  // The move is spawned as a task of its own and not through answer_from_blocking, so both layers
  // of failure are handled here: first the task's, then the move's own error, and only then the
  // status text is parsed.
  auto task = runtime::global().spawn(move_sync_link(call.app(), std::move(*reference), std::move(*parent)));
  task.on_done([call](runtime::JoinResult<Result<std::string>> done) {
    if (!done) return call.reject("The move task panicked: " + done.error().message);
    if (!*done) return call.reject(done->error());
    call.resolve(json_depth::parse_bounded<Json>(**done));
  });
}

void sync_list_remote_projects_command(Invoke& call) {
  answer_from_blocking(
      call, "The sync task panicked: ", [app = call.app()] { return list_remote_projects_for_sync(app); },
      resolve_json<nlohmann::json>());
}

void sync_list_remote_folders_command(Invoke& call) {
  auto project = call.arg<std::string>("projectReference");
  if (!project) return call.reject(project.error());
  answer_from_blocking(
      call, "The sync task panicked: ",
      [app = call.app(), project = *project] { return list_remote_folders_for_sync(app, project); },
      resolve_json<nlohmann::json>());
}

void sync_list_project_tags_command(Invoke& call) {
  auto project = call.arg<std::string>("projectReference");
  if (!project) return call.reject(project.error());
  answer_from_blocking(
      call,
      "The sync task panicked: ", [app = call.app(), project = *project] { return list_project_tags(app, project); },
      [](const Invoke& answered, Result<ProjectTagsVocabulary> vocabulary) {
        if (!vocabulary) return answered.reject(vocabulary.error());
        answered.resolve(project_tags_vocabulary_json(*vocabulary));
      });
}

// The two lists are kept apart up to the estimate: folders counted with their subfolders, and
// folders counted alone. Both arguments have to be readable before any work is queued.
void sync_estimate_selection_command(Invoke& call) {
  auto recursive = call.arg<std::vector<std::string>>("recursiveReferences");
  if (!recursive) return call.reject(recursive.error());
  auto flat = call.arg<std::vector<std::string>>("flatReferences");
  if (!flat) return call.reject(flat.error());
  answer_from_blocking(
      call, "The sync task panicked: ",
      [app = call.app(), recursive = *recursive, flat = *flat] { return estimate_selection(app, recursive, flat); },
      [](const Invoke& answered, Result<SelectionEstimate> estimate) {
        if (!estimate) return answered.reject(estimate.error());
        answered.resolve(selection_estimate_json(*estimate));
      });
}

void sync_local_folder_size_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  auto engine = engine_guard_or_error(call.app());
  if (!engine) return call.reject(engine.error());
  // The folder is looked up before the task is queued, so an unknown link is rejected at once. The
  // task then gets only the path and the file service, and does not need the engine.
  auto folder = link_local_folder(**engine, *reference);
  if (!folder) return call.reject(std::string(kLinkGoneText));
  answer_from_blocking(
      call, "The folder measuring task panicked: ",
      [folder = *folder, files = (*engine)->services.files] { return measure_local_folder(folder, *files); },
      [](const Invoke& answered, FolderUsage usage) {
        // Measuring gives a plain usage value and not a Result, so the only rejection possible
        // from here on is a failed task.
        Json out;
        out["bytes"] = usage.bytes;
        out["fileCount"] = usage.files;
        answered.resolve(std::move(out));
      });
}

// Three outcomes reach the page: a rejection when the dialog could not be run or answered in time,
// null when nothing was picked, and otherwise the path as text.
void sync_pick_local_folder_command(Invoke& call) {
  const std::string owner = call.caller().window_label;
  answer_from_blocking(
      call, "The folder picker task panicked: ",
      [app = call.app(), owner]() -> Result<std::optional<std::filesystem::path>> {
        // A caller without a window label gives a dialog without an owner, instead of one that
        // looks for a window with an empty name.
        platform::FolderPickSpec spec{owner.empty() ? std::nullopt : std::optional<std::string>(owner), "",
                                      std::nullopt};
        // The dialog belongs to the main thread; this pool thread waits for the answer.
        auto picked = app.run_on_main_within(framework::kPersonAnswerLimit,
                                             [app, spec] { return app.platform().shell().pick_folder(spec); });
        if (!picked) return fail(picked.error());
        return *picked;
      },
      [](const Invoke& answered, Result<std::optional<std::filesystem::path>> picked) {
        if (!picked) return answered.reject(picked.error());
        if (!*picked || (*picked)->empty()) return answered.resolve(nullptr);
        // A native path may hold bytes that are not valid UTF-8, while a JSON string has to be
        // valid, so the path is converted first.
        answered.resolve(utf8::to_valid_lossy((*picked)->native()));
      });
}

// Registered under two names; both read no arguments and answer null.
void intents_credentials_command(Invoke& call) { call.resolve(nullptr); }

void sync_remove_link_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  call.answer(remove_sync_link(call.app(), *reference));
}

void sync_set_link_max_bytes_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  auto max_bytes = call.optional_arg<std::uint64_t>("maxBytes");
  if (!max_bytes) return call.reject(max_bytes.error());
  // The optional goes on as it is: a missing maxBytes reaches the setter as no value, which
  // differs from an explicit 0.
  call.answer(set_sync_link_max_bytes(call.app(), *reference, *max_bytes));
}

void sync_get_activity_command(Invoke& call) {
  auto limit = call.arg<std::uint32_t>("limit");
  if (!limit) return call.reject(limit.error());
  // The ledger's reader answers at once, whatever holds the writer; without it (the
  // ledger not open yet, or not in WAL mode) the read waits off the main thread.
  auto* engine = call.app().try_state<SyncEngine>();
  // The pool is used only when the engine exists and has no reader. Without an engine the code
  // goes on to the direct call below, and sync_activity decides the answer.
  if (engine != nullptr && engine->ledger_slot.reader() == nullptr) {
    return answer_from_blocking(
        call, "The sync task panicked: ", [app = call.app(), limit = *limit] { return sync_activity(app, limit); },
        [](const Invoke& answered, Result<nlohmann::ordered_json> rows) {
          if (!rows) return answered.reject(rows.error());
          answered.resolve(std::move(*rows));
        });
  }
  auto rows = sync_activity(call.app(), *limit);
  if (!rows) return call.reject(rows.error());
  call.resolve(std::move(*rows));
}

void sync_clear_activity_errors_command(Invoke& call) {
  auto reference = call.optional_arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  // The reference may be absent, and that absence is passed on rather than replaced by an empty
  // text.
  call.answer(clear_activity_errors(call.app(), *reference));
}

void sync_get_state_command(Invoke& call) {
  // The main thread never waits for the ledger: the figures come from the writer's last
  // copy, and only a folder not counted yet, while someone holds the writer, waits for it
  // off the main thread.
  auto state = sync_web_state_if_free(call.app());
  // Three cases follow: an error rejects, an empty optional means the state could not be had
  // without waiting and moves the work to the pool, and a text is answered at once.
  if (!state) return call.reject(state.error());
  if (!*state) {
    return answer_from_blocking(
        call, "The sync task panicked: ", [app = call.app()] { return sync_web_state(app); },
        [](const Invoke& answered, Result<std::string> whole) {
          if (!whole) return answered.reject(whole.error());
          answered.resolve(json_depth::parse_bounded<Json>(*whole));
        });
  }
  call.resolve(json_depth::parse_bounded<Json>(**state));
}

void sync_set_uploads_enabled_command(Invoke& call) {
  auto enabled = call.arg<bool>("enabled");
  if (!enabled) return call.reject(enabled.error());
  call.answer(set_sync_uploads_enabled(call.app(), *enabled));
}

void sync_set_link_filters_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  // Filters are required here, unlike when a link is added: a call without them is rejected and
  // cannot be taken for a wish to clear them.
  auto filters = call.arg_strict<SyncFilters>(
      "filters", [](strict_json::Reader& reader) { return deserialize_sync_filters(reader); });
  if (!filters) return call.reject(filters.error());
  call.answer(set_sync_link_filters(call.app(), *reference, *filters));
}

void sync_restore_missing_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  // A walk of the whole tree: off the main thread, answered when done.
  answer_from_blocking(
      call, "The restore task panicked: ",
      [app = call.app(), reference = *reference] { return restore_missing_files(app, reference); },
      [](const Invoke& answered, Result<std::uint32_t> restored) { answered.answer(restored); });
}

void sync_take_pending_add_folder_command(Invoke& call) {
  auto* engine = call.app().try_state<SyncEngine>();
  // Null is the answer both when there is no engine and when no request is pending, so the page
  // can ask at any time without handling an error.
  auto request = engine != nullptr ? take_pending_add_folder(*engine) : std::nullopt;
  call.resolve(request ? Json(add_folder_request_to_json(*request)) : Json(nullptr));
}

void sync_suggested_local_parent_command(Invoke& call) {
  auto remembered = call.optional_arg<std::string>("remembered");
  if (!remembered) return call.reject(remembered.error());
  auto home = call.app().platform().system().home_dir();
  // An unknown home directory is no error; the suggestion is then made from the remembered path
  // alone, and the page gets null if none comes out of it.
  auto parent = suggested_local_parent(*remembered, home ? std::optional(*home) : std::nullopt);
  call.resolve(parent ? Json(*parent) : Json(nullptr));
}

void sync_resync_link_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  auto started = resync_sync_link(call.app(), *reference);
  if (!started) return call.reject(started.error());
  // The page can tell three cases apart: a rejection, true for started work, and false for a link
  // that was left alone.
  call.resolve(*started);
}

void sync_wake_folder_command(Invoke& call) {
  auto reference = call.arg<std::string>("folderReference");
  if (!reference) return call.reject(reference.error());
  // Read for their types only: what a review status does to the file is not built.
  for (const char* key : {"identifier", "reviewStatusName", "reviewStatusColor"}) {
    if (auto text = call.optional_arg<std::string>(key); !text) return call.reject(text.error());
  }
  auto apply = call.optional_arg<bool>("applyReviewStatus");
  if (!apply) return call.reject(apply.error());
  auto snapshot = call.optional_arg<bool>("snapshot");
  if (!snapshot) return call.reject(snapshot.error());
  // A missing snapshot flag counts as false.
  call.answer(wake_sync_folder(call.app(), *reference, snapshot->value_or(false)));
}

// The commands that reach the shell; absent unless every neighbour they use is set.
Result<void> add_shell_commands(framework::CommandTable& table, const SyncCommandNeighbours& shell) {
  using framework::RunOn;
  if (auto added = table.add("sync_wake_folder", RunOn::Main, sync_wake_folder_command); !added) return added;
  if (shell.push_web_state_forced) {
    // The handlers below take copies of the callbacks. They stay in the table after this function
    // returns, when the struct behind the reference may be gone.
    auto added = table.add("sync_push_web_state", RunOn::Main, [push = shell.push_web_state_forced](Invoke& call) {
      push(call.app());
      call.resolve(nullptr);
    });
    if (!added) return added;
  }
  // All three callbacks are checked together because the handler passes the whole struct on, and
  // calling an empty std::function throws.
  if (shell.apply_sync_menu_visibility && shell.spawn_sync_window_prewarm && shell.close_hidden_preferences) {
    auto added = table.add("sync_set_flag_enabled", RunOn::Main, [shell](Invoke& call) {
      auto enabled = call.arg<bool>("enabled");
      if (!enabled) return call.reject(enabled.error());
      call.answer(set_sync_flag_enabled(call.app(), *enabled, shell));
    });
    if (!added) return added;
  }
  if (shell.open_path_in_thread) {
    auto added = table.add("sync_open_local_path", RunOn::Main, [shell](Invoke& call) {
      auto folder = call.arg<std::string>("folderReference");
      if (!folder) return call.reject(folder.error());
      auto creation = call.optional_arg<std::string>("creationReference");
      if (!creation) return call.reject(creation.error());
      call.answer(open_sync_local_path(call.app(), *folder, *creation, shell));
    });
    if (!added) return added;
  }
  // One condition covers two commands, so they are either both present or both absent.
  if (shell.show_main_window && shell.emit_text_to_main) {
    auto added = table.add("sync_open_folder_in_app", RunOn::Main, [shell](Invoke& call) {
      auto folder = call.arg<std::string>("folderReference");
      if (!folder) return call.reject(folder.error());
      call.answer(open_sync_folder_in_app(call.app(), *folder, shell));
    });
    if (!added) return added;
    added = table.add("sync_open_creation_in_app", RunOn::Main, [shell](Invoke& call) {
      auto creation = call.arg<std::string>("creationReference");
      if (!creation) return call.reject(creation.error());
      call.answer(open_sync_creation_in_app(call.app(), *creation, shell));
    });
    if (!added) return added;
  }
  return {};
}

}  // namespace

// Stops at the first name the table refuses and returns that error; commands added before it are
// not taken out again. With no neighbours set, 23 commands are registered: eleven from each list
// and sync_wake_folder.
Result<void> add_sync_commands(framework::CommandTable& table, SyncCommandNeighbours neighbours) {
  using framework::RunOn;
  const std::pair<const char*, void (*)(Invoke&)> commands[] = {
      {"sync_add_link", sync_add_link_command},
      {"sync_set_link_paused", sync_set_link_paused_command},
      {"sync_move_link", sync_move_link_command},
      {"sync_list_remote_projects", sync_list_remote_projects_command},
      {"sync_list_remote_folders", sync_list_remote_folders_command},
      {"sync_list_project_tags", sync_list_project_tags_command},
      {"sync_estimate_selection", sync_estimate_selection_command},
      {"sync_local_folder_size", sync_local_folder_size_command},
      {"sync_pick_local_folder", sync_pick_local_folder_command},
      {"sync_intents_credentials", intents_credentials_command},
      {"clear_intents_credentials", intents_credentials_command},
  };
  for (const auto& [name, handler] : commands) {
    if (auto added = table.add(name, RunOn::Task, handler); !added) return added;
  }
  // These handlers start on the main thread, so whatever they do directly holds up the interface.
  // Work that may take long has to go through answer_from_blocking, as the restore command does.
  const std::pair<const char*, void (*)(Invoke&)> main_thread[] = {
      {"sync_remove_link", sync_remove_link_command},
      {"sync_set_link_max_bytes", sync_set_link_max_bytes_command},
      {"sync_get_activity", sync_get_activity_command},
      {"sync_clear_activity_errors", sync_clear_activity_errors_command},
      {"sync_take_pending_add_folder", sync_take_pending_add_folder_command},
      {"sync_get_state", sync_get_state_command},
      {"sync_set_link_filters", sync_set_link_filters_command},
      {"sync_restore_missing", sync_restore_missing_command},
      {"sync_resync_link", sync_resync_link_command},
      {"sync_set_uploads_enabled", sync_set_uploads_enabled_command},
      {"sync_suggested_local_parent", sync_suggested_local_parent_command},
  };
  for (const auto& [name, handler] : main_thread) {
    if (auto added = table.add(name, RunOn::Main, handler); !added) return added;
  }
  // The file-state push needs only the label test, so that one callback is copied into the handler
  // and not the whole struct.
  if (neighbours.is_product_tab_label) {
    auto added =
        table.add("sync_push_file_state", RunOn::Main, [is_tab = neighbours.is_product_tab_label](Invoke& call) {
          auto tab = call.arg<std::string>("tabId");
          if (!tab) return call.reject(tab.error());
          auto folder = call.arg<std::string>("folderReference");
          if (!folder) return call.reject(folder.error());
          auto creation = call.arg<std::string>("creationReference");
          if (!creation) return call.reject(creation.error());
          call.answer(push_sync_file_state(call.app(), *tab, *folder, *creation, is_tab));
        });
    if (!added) return added;
  }
  if (auto added = add_shell_commands(table, neighbours); !added) return added;
  // An unset callback is no error, it only leaves the last command out. Since this returns early,
  // a registration that does not depend on show_sync_pane has to stand above it.
  if (!neighbours.show_sync_pane) return {};
  return table.add("sync_open_window", RunOn::Main, [show = neighbours.show_sync_pane](Invoke& call) {
    auto preselect = call.optional_arg_strict<AddFolderRequest>(
        "preselect", [](strict_json::Reader& reader) { return read_add_folder_request(reader); });
    if (!preselect) return call.reject(preselect.error());
    std::optional<AddFolderRequest> request;
    // An argument that cannot be read rejects the call, but one that reads well and fails the
    // check is only logged and dropped. The pane then opens without a preselection, just as when
    // none was given.
    if (*preselect) {
      if (auto problem = add_folder_request_problem(**preselect)) {
        log::warn(kCommandsLogTarget, "sync: discarding an invalid add-folder preselection: {}", *problem);
      } else {
        request = std::move(**preselect);
      }
    }
    // The page gets the callback's own true or false as its answer.
    call.resolve(show(call.app(), std::move(request)));
  });
}

}  // namespace tessaran::sync
