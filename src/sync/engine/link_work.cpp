/*
 * Claims one link for a command, testing and setting its marks under a single runtime lock.
 */
#include "sync/engine/link_work.h"

namespace tessaran::sync {

LinkWorkStart begin_link_work_when_idle(SyncEngine& engine, const std::string& folder_reference) {
  auto runtime = engine.runtime.lock();
  if (!runtime) return LinkWorkStart::Begun;  // no marks to set: the work proceeds without them
  LinkRuntime& record = link_runtime_entry(**runtime, folder_reference);
  // Tested first: a claim sets both marks, and would otherwise be reported as Reconciling.
  if (record.in_progress) return LinkWorkStart::Busy;
  if (record.reconciling || record.checking) return LinkWorkStart::Reconciling;
  record.reconciling = true;
  record.in_progress = true;
  return LinkWorkStart::Begun;
}

}  // namespace tessaran::sync
