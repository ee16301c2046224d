/*
 * Connects the local media functions to the command line, the file picker and the page commands.
 * Paths from arguments and from the picker both end in open_local_media, which queues them until
 * the page takes them with a command. Handlers that just read managed state answer directly, while
 * those that wait for a person or use the session's API context hand their work to the blocking
 * pool and answer through a responder. Arguments are read from the call before that hand-over, so
 * a bad one is rejected without starting a job.
 */
#include "local_media/local_media.h"

#include "base/json_depth.h"
#include "base/runtime.h"
#include "i18n/i18n.h"
#include "local_media/local_designs.h"
#include "local_media/local_upload.h"

namespace tessaran::local_media {
namespace {

const std::vector<std::string> kMediaExtensions = {"jpg", "jpeg", "png", "webp", "mp4", "mov", "webm", "m4v"};
const std::vector<std::string> kImageExtensions = {"jpg", "jpeg", "png", "webp"};
const std::vector<std::string> kVideoExtensions = {"mp4", "mov", "webm", "m4v"};

bool is_file_argument(const std::string& arg) { return !arg.starts_with("-") && arg.find("://") == std::string::npos; }

// Blocks the calling thread until the main thread has run the dialog or the time limit passes.
// Called on the main thread, it would wait for work that this same thread has to do. A failed wait
// and a picker without a result both become an empty list.
std::vector<std::filesystem::path> pick_on_main(const framework::App& app, const platform::FilePickSpec& spec) {
  auto picked = app.run_on_main_within(framework::kPersonAnswerLimit,
                                       [app, spec] { return app.platform().shell().pick_files(spec); });
  if (!picked || !*picked) return {};
  return std::move(**picked);
}

// Goes through text because the two JSON types differ. Invalid UTF-8 is replaced during the dump,
// which would otherwise throw, and the parse applies the depth bound.
framework::Json to_page_json(const nlohmann::json& value) {
  return json_depth::parse_bounded<framework::Json>(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Runs `body` on the blocking pool and answers the call with its value.
template <class F>
void answer_from_blocking_pool(framework::Invoke& call, F body) {
  // The responder is copied into the callback because the call is just a reference that belongs to
  // the handler, and the answer comes later. There are two layers of failure: the job itself may
  // fail, or it may finish and return an error. Both reject, with their own message.
  auto responder = call.responder();
  auto task = runtime::global().spawn_blocking(std::move(body));
  task.on_done([responder](auto done) {
    if (!done) return responder.reject(done.error().message);
    const auto& result = *done;
    if (!result) return responder.reject(result.error());
    responder.resolve(framework::Json(*result));
  });
}

void take_pending_images_command(framework::Invoke& call) {
  auto state = call.state<LocalImageOpenState>("state");
  if (!state) return call.reject(state.error());
  call.resolve(take_pending_local_image_opens(call.app(), **state));
}

void read_local_image_command(framework::Invoke& call) {
  auto state = call.state<LocalImageOpenState>("state");
  if (!state) return call.reject(state.error());
  auto id = call.arg<std::string>("id");
  if (!id) return call.reject(id.error());
  call.answer(read_local_image(**state, *id));
}

void take_pending_designs_command(framework::Invoke& call) {
  auto state = call.state<LocalDesignOpenState>("state");
  if (!state) return call.reject(state.error());
  call.resolve(take_pending_local_design_opens(**state));
}

void pick_command(framework::Invoke& call) {
  framework::App app = call.app();
  std::optional<std::string> parent;
  // A caller without a window label gets a picker with no parent window.
  if (!call.caller().window_label.empty()) parent = call.caller().window_label;
  auto responder = call.responder();
  auto task = runtime::global().spawn_blocking([app, parent] { return pick_and_queue_local_media(app, parent); });
  // This command doesn't reject: a failed job, a cancelled picker and a refused file all resolve
  // to false.
  task.on_done([responder](runtime::JoinResult<bool> done) { responder.resolve(done && *done); });
}

void upload_command(framework::Invoke& call) {
  auto image_id = call.arg<std::string>("imageId");
  if (!image_id) return call.reject(image_id.error());
  auto folder = call.arg<std::string>("folderReference");
  if (!folder) return call.reject(folder.error());
  framework::App app = call.app();
  answer_from_blocking_pool(call, [app, id = *image_id, folder = *folder]() -> Result<std::nullptr_t> {
    auto uploaded = upload_local_image_to_project(app.state<LocalImageOpenState>(), session_api_context("local_upload"),
                                                  id, folder);
    if (!uploaded) return fail(uploaded.error());
    return nullptr;
  });
}

void list_projects_command(framework::Invoke& call) {
  answer_from_blocking_pool(call, []() -> Result<framework::Json> {
    auto listed = list_upload_projects(session_api_context("local_upload"));
    if (!listed) return fail(listed.error());
    return to_page_json(*listed);
  });
}

void list_folders_command(framework::Invoke& call) {
  auto parent = call.arg<std::string>("parentReference");
  if (!parent) return call.reject(parent.error());
  answer_from_blocking_pool(call, [parent = *parent]() -> Result<framework::Json> {
    auto listed = list_upload_folders(session_api_context("local_upload"), parent);
    if (!listed) return fail(listed.error());
    return to_page_json(*listed);
  });
}

}  // namespace

// The media pass finishes for all arguments before the first design is tried. An argument is
// offered to both passes, and each decides by itself whether the file is its kind.
bool offer_local_files(const framework::App& app, const std::vector<std::string>& args) {
  bool acted = false;
  for (const auto& arg : args) {
    if (!is_file_argument(arg)) continue;
    auto result = open_local_media(app, arg);
    acted = acted || result.opened || result.reported;
  }
  for (const auto& arg : args) {
    if (!is_file_argument(arg)) continue;
    // The call stands on the left of || on purpose. With the operands swapped, a true `acted`
    // would short-circuit and the remaining designs would not be opened.
    acted = open_local_designs(app, arg) || acted;
  }
  return acted;
}

platform::FilePickSpec local_media_pick_spec(const framework::App& app, std::optional<std::string> parent_label) {
  const auto copy = i18n::native_translations_or_default(app.try_state<i18n::NativeCopyState>());
  const auto& texts = copy.translations.dialogs;
  platform::FilePickSpec spec;
  spec.parent_label = std::move(parent_label);
  spec.title = texts.localMediaTitle;
  spec.filters = {{texts.mediaFilter, kMediaExtensions},
                  {texts.imagesFilter, kImageExtensions},
                  {texts.videosFilter, kVideoExtensions}};
  spec.multiple = false;
  return spec;
}

bool pick_and_queue_local_media(const framework::App& app, std::optional<std::string> parent_label) {
  auto chosen = pick_on_main(app, local_media_pick_spec(app, std::move(parent_label)));
  if (chosen.empty()) return false;
  // Reports `opened` and leaves out `reported`, so a refused file gives false here even though its
  // notice was shown or held.
  return open_local_media(app, chosen.front()).opened;
}

Result<void> add_local_media_commands(framework::CommandTable& table) {
  using framework::RunOn;
  const std::pair<const char*, std::pair<RunOn, framework::CommandHandler>> commands[] = {
      {"take_pending_local_image_opens", {RunOn::Main, take_pending_images_command}},
      {"read_local_image", {RunOn::Main, read_local_image_command}},
      {"take_pending_local_design_opens", {RunOn::Main, take_pending_designs_command}},
      {"pick_and_queue_local_media", {RunOn::Task, pick_command}},
      {"upload_local_image_to_project", {RunOn::Task, upload_command}},
      {"list_upload_projects", {RunOn::Task, list_projects_command}},
      {"list_upload_folders", {RunOn::Task, list_folders_command}},
  };
  // Stops at the first command the table refuses and returns that error; the commands before it
  // have already been added by then.
  for (const auto& [name, entry] : commands) {
    if (auto added = table.add(name, entry.first, entry.second); !added) return added;
  }
  return {};
}

}  // namespace tessaran::local_media
