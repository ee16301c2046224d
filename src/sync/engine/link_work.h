#pragma once

// Work a command does on one link's folder by itself (a move), never beside a pass that
// is working on the link.
//
//   switch (begin_link_work_when_idle(engine, reference)) { … }
//   LinkWorkGuard guard(engine, reference);  // clears the marks however the command ends

#include <string>

#include "sync/engine/engine.h"
#include "sync/engine/schedule.h"

namespace tessaran::sync {

enum class LinkWorkStart { Begun, Busy, Reconciling };
// As try_begin_link_work, but tells a command's own mark (Busy) from a pass working
// on the link (Reconciling: an activation or a check), which the caller words apart.
LinkWorkStart begin_link_work_when_idle(SyncEngine& engine, const std::string& folder_reference);

}  // namespace tessaran::sync
