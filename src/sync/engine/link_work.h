#pragma once

// Work a command does on one link's folder by itself (a move): the link's two marks
// keep activations, the sync pass and a second such command off the link meanwhile.
//
//   if (!try_begin_link_work(engine, reference)) return fail("This folder is already being moved.");
//   LinkWorkGuard guard(engine, reference);  // clears the marks however the command ends

#include <string>

#include "sync/engine/engine.h"

namespace tessaran::sync {

// Stops and forgets the link's folder watcher; the runtime record stays.
void stop_link_watcher(SyncEngine& engine, const std::string& folder_reference);

// Sets `reconciling` and `busy` together and gives true, unless `busy` is already set.
// Creates the runtime record when there is none.
bool try_begin_link_work(SyncEngine& engine, const std::string& folder_reference);
enum class LinkWorkStart { Begun, Busy, Reconciling };
// As try_begin_link_work, but also waits out (gives Reconciling for) a pass that is
// working on the link, so the work never runs beside it.
LinkWorkStart begin_link_work_when_idle(SyncEngine& engine, const std::string& folder_reference);
// Clears both marks; creates no record.
void end_link_work(SyncEngine& engine, const std::string& folder_reference);

class LinkWorkGuard {
 public:
  LinkWorkGuard(SyncEngine& engine, std::string folder_reference)
      : engine_(&engine), folder_reference_(std::move(folder_reference)) {}
  LinkWorkGuard(const LinkWorkGuard&) = delete;
  LinkWorkGuard& operator=(const LinkWorkGuard&) = delete;
  ~LinkWorkGuard() { end(); }

  // Ends the work now; later calls and the destructor do nothing.
  void end() {
    if (engine_ == nullptr) return;
    end_link_work(*engine_, folder_reference_);
    engine_ = nullptr;
  }

 private:
  SyncEngine* engine_;
  std::string folder_reference_;
};

}  // namespace tessaran::sync
