#pragma once

// The onboarding files, onboarding.json and onboarding-checklist.json, and their
// strict readers.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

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

// What OnboardingState holds.
struct OnboardingStateValue {
  std::optional<FrozenChecklist> checklist;
  OnboardingProgress progress;
  bool completed = false;
  bool operator==(const OnboardingStateValue&) const = default;
};

// Both files of `folder`; a missing or unreadable one keeps its part's default.
OnboardingStateValue read_onboarding_state(const std::filesystem::path& folder,
                                           fs::FileSystem& files = fs::real_file_system());

}  // namespace tessaran::onboarding
