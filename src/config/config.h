#pragma once

// What other folders may use of src/config: the context, the access tables and control, and the asset scheme. Folders
// outside src/config include this header, not the others.

#include "config/access_control.h"
#include "config/acl_tables.h"
#include "config/asset_scheme.h"
#include "config/context.h"
