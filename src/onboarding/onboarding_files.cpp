#include "onboarding/onboarding_files.h"

#include <array>

#include "base/json_file.h"
#include "base/log/log.h"
#include "base/strict_json_helpers.h"

namespace tessaran::onboarding {
namespace {

namespace sj = strict_json;

constexpr std::string_view kOnboardingTarget = "tessaran_desktop_lib::onboarding";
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
  static const sj::Shape shape{"struct OnboardingStatus", {{"completed"}}};
  auto status = sj::read_struct(reader, shape,
                                [&](std::size_t) { return sj::store(status_value.completed, reader.read_bool()); });
  return sj::finish_read(reader, std::move(status), status_value);
}

Result<ChecklistDocument> load_onboarding_checklist(std::string_view bytes) {
  auto reader = sj::Reader::from_text(bytes);
  ChecklistDocument document;
  static const sj::Shape checklist_shape{
      "struct FrozenChecklist", {{"items"}, {"folded", "", false}, {"dismissed", "", false}}, sj::UnknownKeys::Ignore};
  static const sj::Shape progress_shape{
      "struct OnboardingProgress", {{"import", "", false}, {"downloads", "", false}}, sj::UnknownKeys::Ignore};
  static const sj::Shape shape{
      "struct ChecklistDocument", {{"checklist", "", false}, {"progress", "", false}}, sj::UnknownKeys::Ignore};
  auto read_checklist = [&]() -> sj::Status {
    auto null = reader.take_null();
    if (!null) return tl::unexpected(null.error());
    if (*null) {
      document.checklist.reset();
      return {};
    }
    FrozenChecklist checklist;
    auto read = sj::read_struct(reader, checklist_shape, [&](std::size_t field) -> sj::Status {
      if (field == 1) return sj::store(checklist.folded, reader.read_bool());
      if (field == 2) return sj::store(checklist.dismissed, reader.read_bool());
      checklist.items.clear();
      if (auto begun = reader.begin_array("a sequence"); !begun) return begun;
      while (true) {
        auto more = reader.has_next_element();
        if (!more) return tl::unexpected(more.error());
        if (!*more) break;
        auto name = reader.read_string();
        if (!name) return tl::unexpected(name.error());
        // Names of items this build does not know are dropped, not refused.
        for (std::size_t i = 0; i < kChecklistItemNames.size(); ++i) {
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
