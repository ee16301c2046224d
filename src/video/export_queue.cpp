/*
 * Admits export jobs, runs each through run_export_job and records how it ended. The job list in
 * the engine is the shared state: enqueue_export_job decides and inserts under its lock, then
 * starts run_export_worker, which later writes the final phase into the same entry. Canceling only
 * signals through the job's slot, and the worker turns that into the canceled phase. The lock is
 * released before state is pushed, tools are stopped or a task is started.
 */
#include "video/export_queue.h"

#include <algorithm>

#include "base/log/log.h"
#include "video/export_job.h"
#include "video/export_services.h"
#include "video/export_state.h"
#include "video/runner.h"

namespace tessaran::video {
namespace {

// Makes room for one more entry. New entries go to the back, so the first finished one found is
// the one longest in the list; active jobs are not removed. With 8 entries, one goes and 7 stay.
void evict(std::vector<ExportJobEntry>& jobs) {
  while (jobs.size() >= kMaxExportEntries) {
    auto terminal = std::find_if(jobs.begin(), jobs.end(),
                                 [](const ExportJobEntry& entry) { return !is_active_phase(entry.job.phase); });
    if (terminal == jobs.end()) break;
    jobs.erase(terminal);
  }
}

// Spellings for the failure log line in run_export_worker. The return after the switch covers a
// value outside the enum.
std::string_view capitalised(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::h264:
      return "H264";
    case VideoCodec::hevc:
      return "Hevc";
    case VideoCodec::prores:
      return "Prores";
    case VideoCodec::vp9:
      return "Vp9";
    case VideoCodec::gif:
      return "Gif";
    case VideoCodec::copy:
      return "Copy";
  }
  return "Copy";
}

std::string_view capitalised(ExportContainer container) {
  switch (container) {
    case ExportContainer::mp4:
      return "Mp4";
    case ExportContainer::mov:
      return "Mov";
    case ExportContainer::webm:
      return "Webm";
    case ExportContainer::gif:
      return "Gif";
  }
  return "Mp4";
}

}  // namespace

// is_retryable_code compares these texts, so a changed code must be changed there too.
std::string_view job_error_code(const ExportJobError& error) {
  using K = ExportJobError::Kind;
  switch (error.kind) {
    case K::Component:
      return job_error_code(error.component);
    case K::Media:
      return error.media == MediaError::NoEncoder ? "no_encoder" : "decode_failed";
    case K::Network:
      return "network";
    case K::NoSpace:
      return "no_space";
    case K::Permission:
      return "permission";
    case K::EncodeFailed:
      return "encode_failed";
    case K::DeliveryFailed:
      return "delivery_failed";
    case K::TrimOutOfRange:
      return "trim_out_of_range";
    case K::TooLarge:
      return "too_large";
    case K::UploadFailed:
      return "upload_failed";
    case K::SessionExpired:
      return "session_expired";
    case K::Canceled:
      return "canceled";
  }
  return "canceled";
}

// Judges the code only; retry_export_job does not consult it. "queue_full" is not a job error but
// comes from enqueue_export_job.
bool is_retryable_code(std::string_view code) {
  return code == "network" || code == "no_space" || code == "upload_failed" || code == "queue_full";
}

// The change runs while the list is locked, so it should be short. A lock that cannot be taken
// gives false, just like a missing entry.
bool update_export_job(ExportEngine& engine, const std::string& id, const std::function<void(ExportJob&)>& change) {
  bool found = false;
  bool changed = false;
  if (auto jobs = engine.jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id != id) continue;
      found = true;
      ExportJob before = entry.job;
      change(entry.job);
      changed = !(before == entry.job);
      break;
    }
  }
  // Pushed after the lock is released, and only for a real difference, so repeating the same
  // progress value costs no push.
  if (changed) push_export_state(engine);
  return found;
}

void set_export_job_phase(ExportEngine& engine, const std::string& id, ExportPhase phase) {
  update_export_job(engine, id, [phase](ExportJob& job) {
    job.phase = phase;
    // Progress belongs to one phase; without the reset, the new phase would start with the old
    // one's value.
    job.progress.reset();
  });
}

void enqueue_export_job(ExportEngine& engine, ExportRequest request) {
  enum class Decision { Drop, Full, Queued };
  // Stays Drop when a job with this id is still active or the lock cannot be taken; the request is
  // then ignored.
  Decision decision = Decision::Drop;
  std::shared_ptr<ToolProcessSlot> slot;
  if (auto jobs = engine.jobs.lock()) {
    auto& list = **jobs;
    const bool running = std::any_of(list.begin(), list.end(), [&](const ExportJobEntry& entry) {
      return entry.job.id == request.id && is_active_phase(entry.job.phase);
    });
    if (!running) {
      // Removes the finished entry of the same id, which keeps ids unique and lets a retry replace
      // its failed entry.
      std::erase_if(list, [&](const ExportJobEntry& entry) { return entry.job.id == request.id; });
      const auto active = std::count_if(list.begin(), list.end(),
                                        [](const ExportJobEntry& entry) { return is_active_phase(entry.job.phase); });
      // Counted under the same lock as the insertion, so two callers cannot both take the last
      // place. With 4 active jobs, the fifth is refused.
      if (static_cast<std::size_t>(active) >= kMaxActiveExportJobs) {
        decision = Decision::Full;
      } else {
        evict(list);
        ExportJobEntry entry;
        entry.job.id = request.id;
        entry.job.container = request.output.container;
        entry.job.codec = request.output.video.codec;
        entry.job.delivery = request.delivery;
        entry.job.trimmed = !std::holds_alternative<std::monostate>(request.trim);
        // A copy, because the task needs the request as well and a later retry reads it from the
        // entry.
        entry.request = request;
        // Taken before the entry is moved away, so that the entry and the worker share one slot
        // and a cancel reaches the running job.
        slot = entry.slot;
        list.push_back(std::move(entry));
        decision = Decision::Queued;
      }
    }
  }
  if (decision == Decision::Full) {
    // The id is copied because the same call moves the request, and a reference to request.id
    // could then refer to an emptied string.
    const std::string id = request.id;
    record_failed_export_job(engine, id, "queue_full", true, std::move(request));
  }
  push_export_state(engine);
  if (decision != Decision::Queued) return;
  auto services = engine_services(engine);
  // The worker token is taken before the task starts and lives as long as the task, so the
  // engine's destructor can wait for it. The captured engine reference depends on that wait.
  auto task = [&engine, request = std::move(request), slot, worker = engine.workers.token()]() mutable {
    run_export_worker(engine, std::move(request), std::move(slot));
  };
  if (services && services->spawn) {
    services->spawn(std::move(task));
  } else {
    // Without a spawn service the job runs right here, and the call returns only when it has
    // ended.
    task();
  }
}

// Does not push the state itself; enqueue_export_job does so afterwards. An active job with this
// id is left as it is, and an entry stored without a request cannot be retried.
void record_failed_export_job(ExportEngine& engine, const std::string& id, std::string_view code, bool retryable,
                              std::optional<ExportRequest> request) {
  auto jobs = engine.jobs.lock();
  if (!jobs) return;
  auto& list = **jobs;
  if (std::any_of(list.begin(), list.end(), [&](const ExportJobEntry& entry) {
        return entry.job.id == id && is_active_phase(entry.job.phase);
      })) {
    return;
  }
  std::erase_if(list, [&](const ExportJobEntry& entry) { return entry.job.id == id; });
  evict(list);
  ExportJobEntry entry;
  entry.job.id = id;
  entry.job.phase = ExportPhase::failed;
  entry.job.code = std::string(code);
  entry.job.retryable = retryable;
  entry.request = std::move(request);
  list.push_back(std::move(entry));
}

ExportEngine::~ExportEngine() {
  // Each job is cut short at the step under way (a download or an API exchange through its
  // progress callback, a tool or probe run ended), then waited for: it reaches the engine
  // to its last step.
  std::vector<std::shared_ptr<ToolProcessSlot>> slots;
  if (auto held = jobs.lock()) {
    // Slots are copied out first, because the ending workers need the list's lock to record their
    // results.
    for (const auto& entry : **held) slots.push_back(entry.slot);
  }
  for (const auto& slot : slots) stop_tool_process(*slot);
  cancel_install.store(true);
  if (!workers.wait_idle(kEngineWorkersEndLimit)) {
    log::warn(kExportJobLogTarget, "export: jobs still running as the engine ends; waiting");
    // No upper limit here: a worker still uses the engine by reference, so destruction must not go
    // on before the last one has ended.
    while (!workers.wait_idle(kEngineWorkersEndLimit)) {
    }
  }
}

void cancel_export_job(ExportEngine& engine, const std::string& id) {
  std::shared_ptr<ToolProcessSlot> slot;
  if (auto jobs = engine.jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id == id) {
        // The shared pointer keeps the slot alive even if the entry is removed once the lock is
        // released.
        slot = entry.slot;
        break;
      }
    }
  }
  if (slot) stop_tool_process(*slot);
  if (auto jobs = engine.jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id == id) {
        // This flag belongs to the whole engine, not to one job, so it is set only when this job
        // is in its installing phase. The entry is looked up again as the list may have changed in
        // between.
        if (entry.job.phase == ExportPhase::installing) engine.cancel_install.exchange(true);
        break;
      }
    }
  }
}

void retry_export_job(ExportEngine& engine, const std::string& id) {
  std::optional<ExportRequest> copy;
  if (auto jobs = engine.jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id != id || is_active_phase(entry.job.phase)) continue;
      // Copied rather than moved, and queued only after the lock is released, since
      // enqueue_export_job takes the lock itself and replaces this entry.
      copy = entry.request;
      break;
    }
  }
  if (copy) enqueue_export_job(engine, std::move(*copy));
}

void run_export_worker(ExportEngine& engine, ExportRequest request, std::shared_ptr<ToolProcessSlot> slot) {
  auto services = engine_services(engine);
  std::optional<std::filesystem::path> work_folder;
  if (services && services->work_root) {
    // Each job works in a subfolder named by its id. Without a root the job is started with no
    // folder.
    if (auto root = services->work_root()) work_folder = *root / request.id;
  }
  auto result = run_export_job(engine, request, slot, work_folder);
  if (work_folder) {
    std::error_code ignored;
    // Removed while the entry is still active. A new request with the same id is dropped until
    // then, so this cannot delete the folder of a retry.
    std::filesystem::remove_all(*work_folder, ignored);
  }
  std::optional<std::string> failed_code;
  if (auto jobs = engine.jobs.lock()) {
    for (auto& entry : **jobs) {
      if (entry.job.id != request.id) continue;
      ExportJob& job = entry.job;
      // Success is tested first, so a cancel that arrives after the delivery still ends as done.
      if (result) {
        job.phase = ExportPhase::done;
        job.progress = 1.0f;
        job.code.reset();
        job.retryable.reset();
        if (auto* upload = std::get_if<UploadResult>(&*result)) job.upload = *upload;
        if (auto* downloaded = std::get_if<Downloaded>(&*result)) job.file_name = downloaded->file_name;
      } else if (slot->canceled.load() || result.error().kind == ExportJobError::Kind::Canceled ||
                 (result.error().kind == ExportJobError::Kind::Component &&
                  result.error().component == ComponentError::canceled)) {
        // The slot's flag outranks the error kind, because stopping a tool can surface as an
        // encoding or network error though the user canceled.
        job.phase = ExportPhase::canceled;
        job.progress.reset();
        job.code.reset();
        job.retryable.reset();
      } else {
        const std::string code(job_error_code(result.error()));
        job.phase = ExportPhase::failed;
        job.progress.reset();
        job.code = code;
        job.retryable = is_retryable_code(code);
        // Kept for the log line below, which is written after the lock is released; canceled jobs
        // leave it empty and are not logged as failures.
        failed_code = code;
      }
      break;
    }
  }
  if (failed_code) {
    log::warn(kExportJobLogTarget, "media export failed: id={} code={} codec={} container={}", request.id, *failed_code,
              capitalised(request.output.video.codec), capitalised(request.output.container));
  }
  push_export_state(engine);
}

}  // namespace tessaran::video
