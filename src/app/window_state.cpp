/*
 * Restores the main window's saved size and place the first time it is shown, and guards the state
 * file in runs where it is never shown. The restore goes from file text to records, to a plan
 * checked against the monitors, to calls on WindowOps. A process-wide flag links the two halves:
 * window_state_io sets it, and write_back_window_state_snapshot does nothing once it is set. The
 * snapshot must be taken before the write-back for there to be anything to put back.
 */
#include "app/window_state.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/json_file.h"
#include "base/log/log.h"
#include "base/strict_json.h"
#include "base/utf8.h"

namespace tessaran::app {
namespace {

constexpr std::string_view kRecordName = "struct DiskWindowState";
constexpr std::size_t kRequiredArrayElements = 4;

namespace sj = strict_json;

// The field number is both the position in the array form and the index of the entry in
// read_record's shape, so all three orders must change together.
sj::Status read_member(sj::Reader& reader, DiskWindowState& state, std::size_t field) {
  auto store = [](auto& slot, auto value) -> sj::Status {
    if (!value) return propagate(std::move(value));
    slot = *value;
    return {};
  };
  switch (field) {
    case 0:
      return store(state.width, reader.read_u32());
    case 1:
      return store(state.height, reader.read_u32());
    case 2:
      return store(state.x, reader.read_i32());
    case 3:
      return store(state.y, reader.read_i32());
    case 4:
      return store(state.prev_x, reader.read_i32());
    case 5:
      return store(state.prev_y, reader.read_i32());
    default:
      return store(state.maximized, reader.read_bool());
  }
}

sj::Expected<DiskWindowState> read_record(sj::Reader& reader) {
  DiskWindowState state;
  auto next = reader.peek();
  if (!next) return propagate(next);
  if (*next == sj::Next::Array) {
    // The array form: four to seven values in member order.
    if (auto begun = reader.begin_array(kRecordName); !begun) return propagate(begun);
    std::size_t count = 0;
    // Members the array leaves out keep their defaults: [800,600,10,20] gives prev_x and prev_y 0
    // and maximized false. An eighth value is not read here; end_array is what meets it.
    for (; count < 7; ++count) {
      auto more = reader.has_next_element();
      if (!more) return propagate(more);
      if (!*more) break;
      if (auto read = read_member(reader, state, count); !read) return propagate(read);
    }
    if (count < kRequiredArrayElements) {
      return tl::unexpected(
          reader.error_here(sj::ErrorKind::InvalidLength,
                            sj::message_invalid_length(count, fmt::format("{} with 7 elements", kRecordName))));
    }
    if (auto ended = reader.end_array(); !ended) return propagate(ended);
    return state;
  }
  // The entry order supplies the index passed to read_member. The array form was handled above, so
  // it is turned off here.
  static const sj::Shape shape{
      kRecordName,
      {{"width"}, {"height"}, {"x"}, {"y"}, {"prev_x", "", false}, {"prev_y", "", false}, {"maximized", "", false}},
      sj::UnknownKeys::Ignore,
      /*accept_array_form=*/false};
  auto read = sj::read_struct(reader, shape, [&](std::size_t field) { return read_member(reader, state, field); });
  if (!read) return propagate(read);
  return state;
}

// Works in 64 bits so that x + width cannot overflow near the 32-bit limits. On a monitor at 0
// with width 1920, a window at x 1919 overlaps by one pixel, while one at x 1920 fails because
// 1920 < 1920 is false.
bool overlaps(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height, const MonitorRect& m) {
  const std::int64_t ml = m.left, mt = m.top, mw = m.width, mh = m.height;
  return x + width > ml && x < ml + mw && y < mt + mh && y + height > mt;
}

template <class A, class B>
std::string describe_pair(const std::optional<std::pair<A, B>>& value) {
  if (!value) return "None";
  return fmt::format("Some(({}, {}))", value->first, value->second);
}

// Goes from false to true once per process; only the test reset clears it.
std::atomic<bool> g_main_window_shown{false};

// The path is kept with the bytes, so the write-back goes to the file that was read without
// resolving the folder again.
struct Snapshot {
  std::filesystem::path path;
  std::string bytes;
};
using SnapshotSlot = Guarded<std::optional<Snapshot>>;
// Held through a pointer so that the test reset can replace the whole slot, a poisoned lock
// included. A reference from snapshot_slot must not be kept across that reset.
std::unique_ptr<SnapshotSlot>& snapshot_holder() {
  static auto holder = std::make_unique<SnapshotSlot>();
  return holder;
}
SnapshotSlot& snapshot_slot() { return *snapshot_holder(); }

}  // namespace

Result<std::map<std::string, DiskWindowState>> parse_window_state_file(std::string_view text) {
  if (!utf8::is_valid(text)) return fail("the file is not valid UTF-8");
  auto reader = sj::Reader::from_text(text);
  std::map<std::string, DiskWindowState> records;
  // Run at once as a lambda so that every reader error leaves through one place, where it is
  // turned into text.
  auto read = [&]() -> sj::Status {
    if (auto begun = reader.begin_object("a map"); !begun) return begun;
    while (true) {
      auto key = reader.next_key();
      if (!key) return propagate(key);
      if (!*key) break;
      auto record = read_record(reader);
      if (!record) return propagate(record);
      records[**key] = *record;  // a label given twice: the later record counts
    }
    if (auto ended = reader.end_object(); !ended) return ended;
    return reader.finish();
  }();
  if (!read) return fail(read.error().to_string());
  return records;
}

RestorePlan compute_restore_plan(const DiskWindowState& saved, const std::vector<MonitorRect>& monitors) {
  RestorePlan plan;
  // The empty plan also drops maximize, so such a record leaves the window wholly as it was built.
  if (saved.width == 0 || saved.height == 0) return plan;
  plan.size = std::make_pair(saved.width, saved.height);
  plan.maximize = saved.maximized;
  // A maximized window's own corner is the monitor's; where it stood before is
  // where it goes back to when unmaximized.
  const std::int32_t x = saved.maximized ? saved.prev_x : saved.x;
  const std::int32_t y = saved.maximized ? saved.prev_y : saved.y;
  // One overlapping monitor is enough. With none, or an empty list, only the position is left out;
  // size and maximize still apply.
  for (const auto& monitor : monitors) {
    if (overlaps(x, y, saved.width, saved.height, monitor)) {
      plan.position = std::make_pair(x, y);
      break;
    }
  }
  return plan;
}

std::string describe_restore_plan(std::string_view label, const RestorePlan& plan) {
  return fmt::format("window-state: restore label={} size={} position={} maximize={} order=PositionThenSize", label,
                     describe_pair(plan.size), describe_pair(plan.position), plan.maximize);
}

Result<void> toggle_window_maximized(WindowOps& window) {
  // A failed query counts as not maximized, so the call goes on to maximize.
  auto maximized = window.is_maximized();
  if (maximized && *maximized) {
    if (auto done = window.unmaximize(); !done) return fail("Could not restore the window: " + done.error());
    return {};
  }
  if (auto done = window.maximize(); !done) return fail("Could not maximize the window: " + done.error());
  return {};
}

void apply_restore_plan(WindowOps& window, const RestorePlan& plan) {
  auto place = [&] {
    // Failures are dropped, so a refused move does not keep the size from being applied.
    if (plan.position) (void)window.set_outer_position_phys(plan.position->first, plan.position->second);
  };
  // Position first so the size lands on the right monitor's scale, then again in
  // case the resize moved the window.
  place();
  if (plan.size) (void)window.set_inner_size_phys(plan.size->first, plan.size->second);
  place();
  // Comes last so that the moves and the resize above act on the window in its normal state.
  if (plan.maximize) (void)toggle_window_maximized(window);
}

void restore_window_state(WindowOps& window, const Result<std::filesystem::path>& app_data_dir,
                          std::string_view label) {
  if (!app_data_dir) return;
  auto read = json_file::read_text_file(*app_data_dir / kWindowStateFileName);
  if (!read.read()) return;
  auto records = parse_window_state_file(read.text);
  if (!records) return;
  auto record = records->find(std::string(label));
  if (record == records->end()) return;
  auto monitors = window.available_monitors();
  // If the monitors cannot be listed, the empty list leaves out the position, which could not be
  // checked, but keeps the size.
  const auto plan = compute_restore_plan(record->second, monitors ? *monitors : std::vector<MonitorRect>{});
  constexpr std::string_view kTarget = "tessaran_desktop_lib::window_state";
  if (log::enabled(log::Level::Info, kTarget)) log::info(kTarget, "{}", describe_restore_plan(label, plan));
  apply_restore_plan(window, plan);
}

void window_state_io(WindowOps* main_window, const WindowStateHooks& hooks) {
  // Returns before the flag is touched, so a call made before the window exists does not use up
  // the one restore.
  if (main_window == nullptr) return;
  (void)main_window->unminimize();
  (void)main_window->show();
  // Set before the restore is tried: a restore that finds nothing is not retried.
  if (!g_main_window_shown.exchange(true)) {
    // An unset hook becomes a failed Result, which restore_window_state answers by returning at
    // once.
    restore_window_state(*main_window, hooks.app_data_dir ? hooks.app_data_dir() : fail("no application-data folder"));
  }
  (void)main_window->set_focus();
  if (log::enabled(log::Level::Info, log::kRootTarget)) {
    log::info(log::kRootTarget, "startup: main-window-shown epoch_ms={}", now_unix_millis());
  }
}

bool main_window_shown() { return g_main_window_shown.load(); }

// The text is kept as read, without parsing, so even a file the strict reader would refuse is put
// back byte for byte.
void take_window_state_snapshot(const Result<std::filesystem::path>& app_data_dir) {
  if (!app_data_dir) return;
  auto path = *app_data_dir / kWindowStateFileName;
  auto read = json_file::read_text_file(path);
  if (!read.read()) return;
  auto slot = snapshot_slot().lock();
  // A slot that cannot be locked leaves no snapshot, and the write-back then has nothing to do.
  if (!slot) return;
  **slot = Snapshot{std::move(path), std::move(read.text)};
}

void write_back_window_state_snapshot() {
  // Once the window has been shown, the file's current content stands.
  if (g_main_window_shown.load()) return;
  // Copied out so that the lock is released before the file is written.
  std::optional<Snapshot> snapshot;
  {
    auto slot = snapshot_slot().lock();
    if (!slot || !**slot) return;
    snapshot = **slot;
  }
  // Through a temporary sibling, so a crash here cannot leave a half-written file.
  (void)json_file::write_text_file(snapshot->path, snapshot->bytes);
}

std::uint64_t now_unix_millis() {
  const auto since_epoch = clock().now_system().time_since_epoch();
  // A negative count cast to unsigned would become a huge time instead of an early one.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

void reset_window_state_for_test() {
  g_main_window_shown.store(false);
  snapshot_holder() = std::make_unique<SnapshotSlot>();
}

void poison_window_state_snapshot_for_test() { snapshot_slot().poison_for_test(); }

}  // namespace tessaran::app
