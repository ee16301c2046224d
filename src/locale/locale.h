#pragma once

// What other folders may use of src/locale: the supported locales and the shell's locale switch. Folders outside
// src/locale include this header, not the others.

#include "locale/set_shell_locale.h"
#include "locale/supported_locales.h"
