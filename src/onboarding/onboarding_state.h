#pragma once

// The onboarding's managed states.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "base/guarded.h"
#include "onboarding/onboarding_files.h"

namespace tessaran::onboarding {

// The onboarding record; changed only by the start-up load and the onboarding
// commands, each of which writes the files before it stores the new record.
struct OnboardingState {
  Guarded<OnboardingRecord> value;
};

enum class OnboardingHeroKind { Image, Video };

struct OnboardingHero {
  std::string url;
  std::optional<std::string> poster_url;
  OnboardingHeroKind kind = OnboardingHeroKind::Image;
};

struct OnboardingHeroCache {
  std::filesystem::path folder;
  std::string detail;  // carried, read by nothing yet
};

struct OnboardingHeroesRecord {
  std::optional<OnboardingHeroCache> cache;
  std::map<std::string, OnboardingHero> heroes;       // by key, byte order
  std::map<std::string, std::uint64_t> cached_sizes;  // file name -> expected size
  bool prepared = false;                              // carried, read by nothing yet
};

// The onboarding hero media; nothing fills it in this program.
struct OnboardingHeroesState {
  Guarded<OnboardingHeroesRecord> value;
};

}  // namespace tessaran::onboarding
