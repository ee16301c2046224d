#pragma once

// The onboarding app commands: status, completion, checklist, progress and heroes.
// Every change is written to the onboarding files under the state's mutex and
// stored only after the write succeeded.

#include <filesystem>
#include <functional>

#include "base/result.h"
#include "framework/dispatch.h"
#include "onboarding/onboarding_state.h"

namespace tessaran::onboarding {

inline constexpr std::string_view kOnboardingUnavailableText = "Onboarding state unavailable";
inline constexpr std::string_view kChecklistNotUniqueText = "Checklist items must be unique";
inline constexpr std::string_view kOnboardingProgressEvent = "tessaran://onboarding-progress";

using AppDataDir = std::function<Result<std::filesystem::path>()>;
using EmitToMain = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// The bodies, with the state, the folder and the event given.
OnboardingRecord onboarding_status(OnboardingState* state);
Result<OnboardingRecord> complete_onboarding_now(OnboardingState& state, const AppDataDir& folder);
// The record after the call and whether this call froze the checklist.
Result<std::pair<OnboardingRecord, bool>> freeze_onboarding_checklist_now(OnboardingState& state,
                                                                          const std::vector<ChecklistItem>& items,
                                                                          const AppDataDir& folder);
Result<OnboardingRecord> set_onboarding_checklist_view_now(OnboardingState& state, std::optional<bool> folded,
                                                           std::optional<bool> dismissed, const AppDataDir& folder);
Result<OnboardingProgress> record_onboarding_progress_now(OnboardingState& state, OnboardingProgressItem item,
                                                          const AppDataDir& folder, const EmitToMain& emit);

// {"heroes":{…}} in key order.
nlohmann::ordered_json onboarding_heroes_json(OnboardingHeroesState* state);

Result<void> add_onboarding_commands(framework::CommandTable& table);

}  // namespace tessaran::onboarding
