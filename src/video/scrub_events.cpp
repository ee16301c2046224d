/*
 * Turns the page's open, seek and close events into work on the scrub engine. The overload taking
 * the app gathers a ScrubPreparation from the app's state and passes it on with a spawn function
 * for the blocking pool; the other overload reads the payload and picks the action by name. Open
 * and seek run as spawned tasks that own copies of what they need and hold a worker token, which
 * the engine's destructor waits for. Close is called directly on the caller's thread.
 */
#include "video/scrub_events.h"

#include "base/app_dirs.h"
#include "base/log/log.h"
#include "base/runtime.h"
#include "session/session.h"
#include "video/export_request.h"
#include "video/export_services.h"
#include "video/scrub_folders.h"
#include "video/scrub_front.h"
#include "video/scrub_state.h"

namespace tessaran::video {

// The engine and the frames in `preparation` must not be null, as both are dereferenced before the
// name is looked at. An unknown name does nothing.
void handle_video_frames_event(const ScrubPreparation& preparation, std::string_view name,
                               const nlohmann::ordered_json& payload, const UrlCheck& url_allowed,
                               const std::function<void(std::function<void()>)>& spawn) {
  auto id = web_event_request_id(payload);
  const nlohmann::json plain = payload;
  if (!id) return log::warn(kScrubLogTarget, "scrub: {} without a usable id", name);
  ScrubServices services{*preparation.engine, *preparation.frames, preparation.push_state};
  if (name == "video-frames-open") {
    // Stays empty when the url is missing, not a string, unparsable or refused, and also when no
    // check was supplied; each case is rejected as bad_payload.
    std::optional<Url> url;
    if (auto it = payload.find("url"); it != payload.end() && it->is_string()) {
      if (auto parsed = Url::parse(it->get<std::string>()); parsed && url_allowed && url_allowed(*parsed)) {
        url = std::move(*parsed);
      }
    }
    if (!url) return reject_scrub_request(services, *id, ScrubCode::bad_payload);
    spawn([preparation, id = *id, url = std::move(*url), worker = preparation.engine->workers.token()] {
      run_scrub_session(preparation, id, url);
    });
  } else if (name == "video-frames-seek") {
    auto seek = deserialize_seek_request(plain);
    // Unlike a bad open, an unreadable seek is dropped without a reject.
    if (!seek) return;
    // The plan is made at once; the tool runs wait for their turn in the queue, not on a thread.
    // Each run holds a worker token, so the engine's end waits for the run that has its turn.
    ExtractionTurns::Spawn counted = [spawn, engine = preparation.engine](std::function<void()> job) {
      // The job goes before the token: a turn dropped unrun still reaches the queue.
      struct Counted {
        // Members are destroyed in reverse order of declaration, so the token must stay first.
        // Swapped, the count could reach zero while the job's destruction still touches the
        // engine's queue.
        std::shared_ptr<void> worker;
        std::function<void()> job;
        void operator()() const { job(); }
      };
      spawn(Counted{engine->workers.token(), std::move(job)});
    };
    // This task's token covers the planning only; the extraction takes its own through `counted`,
    // so the planning thread need not stay for the tool run.
    spawn([preparation, id = *id, seek = *seek, counted, worker = preparation.engine->workers.token()] {
      queue_scrub_extraction(*preparation.engine, id, seek.frame, seek.haptic, scrub_extraction_hooks(preparation),
                             counted);
    });
  } else if (name == "video-frames-close") {
    close_scrub_session(services, *id);
  }
}

// Gathers what it can find: the engine pointers may come back null, and without export services or
// a cache folder the matching fields keep their defaults. The caller has to check what it needs.
ScrubPreparation scrub_preparation_for(const framework::App& app, std::function<void()> play_haptic_tick) {
  ScrubPreparation preparation;
  preparation.engine = app.try_state<ScrubEngine>();
  preparation.frames = app.try_state<FrameSessionState>();
  preparation.export_engine = app.try_state<ExportEngine>();
  if (preparation.export_engine != nullptr) {
    if (auto services = engine_services(*preparation.export_engine)) {
      preparation.install_context = services->install_context;
      preparation.free_space = services->free_space;
      preparation.source_redirect_allowed = services->source_redirect_allowed;
    }
  }
  if (auto cache = app_dirs::app_cache_dir(app.identifier())) preparation.scrub_root = scrub_cache_root(*cache);
  preparation.user_agent = session::shell_user_agent(true);
  // A scrub session may outlive the run: it holds the application weakly.
  preparation.push_state = [weak = framework::WeakApp(app)] {
    if (const auto held = weak.lock()) push_scrub_state(*held);
  };
  preparation.play_haptic_tick = std::move(play_haptic_tick);
  return preparation;
}

void handle_video_frames_event(const framework::App& app, std::string_view name, const nlohmann::ordered_json& payload,
                               const ScrubFrontHooks& hooks) {
  auto preparation = scrub_preparation_for(app, hooks.play_haptic_tick);
  // The export engine may be missing here, but the call below dereferences these two.
  if (preparation.engine == nullptr || preparation.frames == nullptr) return;
  handle_video_frames_event(preparation, name, payload, hooks.url_allowed, [](std::function<void()> task) {
    (void)runtime::global().spawn_blocking(std::move(task));
  });
}

std::string scrub_state_page_script(const framework::App& app) {
  auto* engine = app.try_state<ScrubEngine>();
  if (engine == nullptr) return {};
  std::string json;
  scrub_state_json(scrub_sessions_snapshot(*engine), json);
  return scrub_state_script(json);
}

void reset_scrub_work_folders(const framework::App& app) {
  auto cache = app_dirs::app_cache_dir(app.identifier());
  if (!cache) return;
  // A failed reset is only logged, so the caller carries on either way.
  if (auto reset = reset_scrub_cache(scrub_cache_root(*cache)); !reset) {
    log::warn(kScrubLogTarget, "scrub: {}", reset.error());
  }
}

}  // namespace tessaran::video
