#pragma once

// What other folders may use of src/menus: the native menus, popups, the menu guard, menu events and the locale switch.
// Folders outside src/menus include this header, not the others.

#include "menus/locale_apply.h"
#include "menus/menu_events.h"
#include "menus/native_menu_guard.h"
#include "menus/native_menus.h"
#include "menus/popups.h"
