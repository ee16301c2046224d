#pragma once

// What other folders may use of src/onboarding: the onboarding state, its files and commands. Folders outside
// src/onboarding include this header, not the others.

#include "onboarding/onboarding_commands.h"
#include "onboarding/onboarding_files.h"
#include "onboarding/onboarding_state.h"
