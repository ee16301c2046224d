#pragma once

// What other folders may use of src/config: the context, the access tables and control, the asset scheme and the
// command table. Folders outside src/config include this header, not the others.

#include "config/access_control.h"
#include "config/acl_tables.h"
#include "config/asset_scheme.h"
#include "config/command_table.h"
#include "config/context.h"
