#pragma once

// The onboarding's managed states.

#include <map>
#include <string>

#include "base/guarded.h"
#include "onboarding/onboarding_files.h"

namespace tessaran::onboarding {

// Onboarding status and checklist (replaced whole from the onboarding files).
struct OnboardingState {
  Guarded<OnboardingStateValue> value;
};

// Onboarding pictures fetched ahead: none yet.
struct OnboardingHeroesState {
  Guarded<std::map<std::string, std::string>> heroes;
};

}  // namespace tessaran::onboarding
