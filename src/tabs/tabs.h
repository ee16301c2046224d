#pragma once

// What other folders may use of src/tabs: the product tabs (their creation, commands, reports and scripts), the desktop
// state, secondary windows, the overlay, the bridge token and the sync hold. Folders outside src/tabs include this
// header, not the others.

#include "tabs/bridge_token.h"
#include "tabs/desktop_overlay.h"
#include "tabs/desktop_state.h"
#include "tabs/page_scripts.h"
#include "tabs/product_tabs.h"
#include "tabs/secondary_windows.h"
#include "tabs/tab_commands.h"
#include "tabs/tab_creation.h"
#include "tabs/tab_reports.h"
