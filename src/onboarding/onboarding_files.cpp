/*
 * Loads and saves the onboarding record, which is split over two files: one for completion, one
 * for the checklist and progress. Loading falls back to defaults for a file that is missing or
 * cannot be read or parsed, so a damaged file does not stop the caller. Saving compares the
 * previous record with the next and rewrites only the file whose part changed. The same name
 * tables serve parsing and writing, and the JSON builders used for saving also shape the answers
 * to the page.
 */
#include "onboarding/onboarding_files.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/json_file.h"
#include "base/log/log.h"
#include "base/os_error.h"
#include "base/strict_json_helpers.h"

namespace tessaran::onboarding {
namespace {

namespace sj = strict_json;

constexpr std::string_view kOnboardingTarget = "tessaran_desktop_lib::onboarding";
// Indexed by the number of the ChecklistItem, so a change in the enum's order needs the same
// change here. The names also stand in saved files: after a rename, the old name is no longer
// recognised and its item is dropped on loading.
constexpr std::array<std::string_view, 4> kChecklistItemNames{"downloads", "sync", "import", "notifications"};

// Reads one onboarding file: nothing when missing (quietly) or failed (with a warning).
template <class T, class Loader>
std::optional<T> read_onboarding_file(const std::filesystem::path& folder, std::string_view name, Loader load,
                                      fs::FileSystem& files) {
  auto read = json_file::read_text_file(folder / name, files);
  if (read.missing()) return std::nullopt;
  if (read.unreadable()) {
    log::warn(kOnboardingTarget, "onboarding: could not read {}, using the default: {}", name, read.message);
    return std::nullopt;
  }
  auto value = load(read.text);
  if (!value) {
    log::warn(kOnboardingTarget, "onboarding: could not parse {}, using the default: {}", name, value.error());
    return std::nullopt;
  }
  return *value;
}

}  // namespace

Result<OnboardingStatus> load_onboarding_status(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  OnboardingStatus status_value;
  // Only the object form: the files are ours, written as objects.
  static const sj::Shape shape{"struct OnboardingStatus", {{"completed"}}, sj::UnknownKeys::Refuse, false};
  auto status = sj::read_struct(reader, shape,
                                [&](std::size_t) { return sj::store(status_value.completed, reader.read_bool()); });
  return sj::finish_read(reader, std::move(status), status_value);
}

Result<ChecklistDocument> load_onboarding_checklist(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  ChecklistDocument document;
  // The callbacks below get a field's position in these lists, not its name: here items is 0,
  // folded 1 and dismissed 2. Reordering a list means changing the numbers the callbacks test.
  static const sj::Shape checklist_shape{"struct FrozenChecklist",
                                         {{"items"}, {"folded", "", false}, {"dismissed", "", false}},
                                         sj::UnknownKeys::Ignore,
                                         false};
  static const sj::Shape progress_shape{
      "struct OnboardingProgress", {{"import", "", false}, {"downloads", "", false}}, sj::UnknownKeys::Ignore, false};
  static const sj::Shape shape{
      "struct ChecklistDocument", {{"checklist", "", false}, {"progress", "", false}}, sj::UnknownKeys::Ignore, false};
  auto read_checklist = [&]() -> sj::Status {
    // Null is what the writer stores while no checklist is frozen, so it must be tried before an
    // object is expected.
    auto null = reader.take_null();
    if (!null) return propagate(null);
    if (*null) {
      document.checklist.reset();
      return {};
    }
    // Filled on the side and moved into the document only once the whole object was read, so an
    // error midway leaves no half-read checklist there.
    FrozenChecklist checklist;
    auto read = sj::read_struct(reader, checklist_shape, [&](std::size_t field) -> sj::Status {
      if (field == 1) return sj::store(checklist.folded, reader.read_bool());
      if (field == 2) return sj::store(checklist.dismissed, reader.read_bool());
      checklist.items.clear();
      if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
      while (true) {
        auto more = reader.has_next_element();
        if (!more) return propagate(more);
        if (!*more) break;
        auto name = reader.read_string();
        if (!name) return propagate(name);
        // Names of items this build does not know are dropped, not refused.
        for (std::size_t i = 0; i < kChecklistItemNames.size(); ++i) {
          // The position in the table is the enum's number: "import" matches at 2 and becomes the
          // item with value 2. Repeated names in the file are kept, as uniqueness is checked only
          // when a checklist is frozen.
          if (kChecklistItemNames[i] == *name) checklist.items.push_back(static_cast<ChecklistItem>(i));
        }
      }
      return reader.end_array();
    });
    if (!read) return read;
    document.checklist = std::move(checklist);
    return {};
  };
  auto status = sj::read_struct(reader, shape, [&](std::size_t field) -> sj::Status {
    if (field == 0) return read_checklist();
    // A key absent from the file leaves its flag at the struct's default.
    OnboardingProgress progress;
    auto read = sj::read_struct(reader, progress_shape, [&](std::size_t which) -> sj::Status {
      return sj::store(which == 0 ? progress.import : progress.downloads, reader.read_bool());
    });
    if (!read) return read;
    document.progress = progress;
    return {};
  });
  return sj::finish_read(reader, std::move(status), std::move(document));
}

// The two files are judged separately: a damaged checklist file costs the checklist and progress
// but not the completed flag, and the other way round.
OnboardingStateValue read_onboarding_state(const std::filesystem::path& folder, fs::FileSystem& files) {
  OnboardingStateValue onboarding;
  if (auto status =
          read_onboarding_file<OnboardingStatus>(folder, kOnboardingFileName, load_onboarding_status, files)) {
    onboarding.completed = status->completed;
  }
  if (auto document = read_onboarding_file<ChecklistDocument>(folder, kOnboardingChecklistFileName,
                                                              load_onboarding_checklist, files)) {
    onboarding.checklist = std::move(document->checklist);
    onboarding.progress = document->progress;
  }
  return onboarding;
}

}  // namespace tessaran::onboarding

namespace tessaran::onboarding {
namespace {

// The order differs from the checklist's table, where downloads comes first, so the numbers of the
// two enums are not interchangeable.
constexpr std::array<std::string_view, 2> kProgressItemNames{"import", "downloads"};

// Joins the names with commas and puts "or" before the last. For the progress items and the name x
// it gives: unknown variant `x`, expected one of `import` or `downloads`. With a single expected
// name, "one of" is left out.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  std::string list;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i != 0) list += i + 1 == expected.size() ? " or " : ", ";
    list += fmt::format("`{}`", expected[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}{}", name, expected.size() > 1 ? "one of " : "", list);
}

// Written compact through "<name>.tmp"; a failure gives the system's text, the temp file stays.
Result<void> write_compact(const std::filesystem::path& folder, std::string_view name,
                           const nlohmann::ordered_json& document, fs::FileSystem& files) {
  json_file::WriteOptions options;
  // The saving function has already made the folder, with access for its owner only.
  options.create_folder = false;
  options.on_rename_failure = json_file::OnRenameFailure::KeepTemp;
  auto written = json_file::write_text_file(folder / name, document.dump(), options, files);
  if (!written) return fail(written.error().message);
  return {};
}

}  // namespace

// The item must be one of the table's four; the index is not checked. The returned view points at
// a literal and stays valid for the whole run.
std::string_view checklist_item_name(ChecklistItem item) { return kChecklistItemNames[static_cast<std::size_t>(item)]; }

std::string_view progress_item_name(OnboardingProgressItem item) {
  return kProgressItemNames[static_cast<std::size_t>(item)];
}

Result<ChecklistItem> checklist_item_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kChecklistItemNames.size(); ++i) {
    if (kChecklistItemNames[i] == name) return static_cast<ChecklistItem>(i);
  }
  return fail(unknown_variant(name, kChecklistItemNames));
}

// Accepts "import" as well as {"import":null}. The value is tested before the name, so {"x":1} is
// reported as a wrong type and not as an unknown name.
Result<OnboardingProgressItem> progress_item_from_value(const nlohmann::ordered_json& value) {
  std::string name;
  if (value.is_string()) {
    name = value.get<std::string>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
    if (!value.begin().value().is_null()) return fail("invalid type: map, expected unit");
  } else {
    return fail("invalid type: expected a string or a map with one key");
  }
  for (std::size_t i = 0; i < kProgressItemNames.size(); ++i) {
    if (kProgressItemNames[i] == name) return static_cast<OnboardingProgressItem>(i);
  }
  return fail(unknown_variant(name, kProgressItemNames));
}

// Serves the saved file as well as the page, so a key renamed here must also change in the shape
// that reads it back.
nlohmann::ordered_json onboarding_progress_json(const OnboardingProgress& progress) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["import"] = progress.import;
  out["downloads"] = progress.downloads;
  return out;
}

namespace {
nlohmann::ordered_json checklist_json(const std::optional<FrozenChecklist>& checklist) {
  // A missing checklist is written as an explicit null, in the file and in the answers, instead of
  // leaving the key out.
  if (!checklist) return nullptr;
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (ChecklistItem item : checklist->items) items.push_back(std::string(checklist_item_name(item)));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["items"] = std::move(items);
  out["folded"] = checklist->folded;
  out["dismissed"] = checklist->dismissed;
  return out;
}
}  // namespace

// The page's view, joining what the two files store apart. It is not the format of either file.
nlohmann::ordered_json onboarding_record_json(const OnboardingRecord& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["completed"] = record.completed;
  out["checklist"] = checklist_json(record.checklist);
  out["progress"] = onboarding_progress_json(record.progress);
  return out;
}

Result<void> persist_onboarding_files(const std::filesystem::path& folder, const OnboardingRecord& previous,
                                      const OnboardingRecord& next, fs::FileSystem& files) {
  // Must come before the writes, which do not create the folder themselves. Mode 0700 keeps other
  // users of the system out.
  if (auto made = fs::make_folders(files, folder, 0700); !made) return fail(os_error_text(made.error()));
  // The completion file goes first; if its write fails, the checklist file is not touched.
  if (previous.completed != next.completed) {
    nlohmann::ordered_json status = nlohmann::ordered_json::object();
    status["completed"] = next.completed;
    if (auto written = write_compact(folder, kOnboardingFileName, status, files); !written) return written;
  }
  // Checklist and progress share one file, so a change in either writes both from the next record.
  // Recording a first import, for example, writes the unchanged checklist again beside the new
  // flag; leaving it out would lose it on the next load.
  if (previous.checklist != next.checklist || previous.progress != next.progress) {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    document["checklist"] = checklist_json(next.checklist);
    document["progress"] = onboarding_progress_json(next.progress);
    if (auto written = write_compact(folder, kOnboardingChecklistFileName, document, files); !written) return written;
  }
  return {};
}

}  // namespace tessaran::onboarding
