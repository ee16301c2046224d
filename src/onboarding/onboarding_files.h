#pragma once

// The onboarding files, onboarding.json and onboarding-checklist.json, and their
// strict readers.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs/file_system.h"
#include "base/result.h"

namespace tessaran::onboarding {

inline constexpr std::string_view kOnboardingFileName = "onboarding.json";
inline constexpr std::string_view kOnboardingChecklistFileName = "onboarding-checklist.json";

struct OnboardingStatus {
  bool completed = false;
};
Result<OnboardingStatus> load_onboarding_status(std::string_view bytes);

enum class ChecklistItem { Downloads, Sync, Import, Notifications };

struct FrozenChecklist {
  std::vector<ChecklistItem> items;
  bool folded = false;
  bool dismissed = false;
  bool operator==(const FrozenChecklist&) const = default;
};

struct OnboardingProgress {
  bool import = false;
  bool downloads = false;
  bool operator==(const OnboardingProgress&) const = default;
};

struct ChecklistDocument {
  std::optional<FrozenChecklist> checklist;
  OnboardingProgress progress;
};
Result<ChecklistDocument> load_onboarding_checklist(std::string_view bytes);

// What OnboardingState holds: the whole onboarding state of the user.
struct OnboardingRecord {
  std::optional<FrozenChecklist> checklist;
  OnboardingProgress progress;
  bool completed = false;
  bool operator==(const OnboardingRecord&) const = default;
};
using OnboardingStateValue = OnboardingRecord;

enum class OnboardingProgressItem { Import, Downloads };

// "downloads", "sync", "import", "notifications"; "import", "downloads".
std::string_view checklist_item_name(ChecklistItem item);
std::string_view progress_item_name(OnboardingProgressItem item);

// Exact names; anything else is the reader's "unknown variant" text.
Result<ChecklistItem> checklist_item_from_str(std::string_view name);
// The name as a string, or an object whose only key is the name with a null value.
Result<OnboardingProgressItem> progress_item_from_value(const nlohmann::ordered_json& value);

// {"completed":…,"checklist":null|{"items":[…],"folded":…,"dismissed":…},"progress":{"import":…,"downloads":…}}
nlohmann::ordered_json onboarding_record_json(const OnboardingRecord& record);
nlohmann::ordered_json onboarding_progress_json(const OnboardingProgress& progress);

// Creates `folder`, then writes the file(s) whose part differs between the two
// records, compact, through "<name>.tmp" and a rename. The OS error text on failure.
Result<void> persist_onboarding_files(const std::filesystem::path& folder, const OnboardingRecord& previous,
                                      const OnboardingRecord& next, fs::FileSystem& files = fs::real_file_system());

// Both files of `folder`; a missing or unreadable one keeps its part's default.
OnboardingStateValue read_onboarding_state(const std::filesystem::path& folder,
                                           fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::onboarding
