#pragma once

// What other folders may use of src/i18n: the copy state and records, the catalog's shape and DOM reader, plurals and
// the bundled catalog. Folders outside src/i18n include this header, not the others.

#include "i18n/bundled_catalog.h"
#include "i18n/copy_dom_reader.h"
#include "i18n/copy_records.h"
#include "i18n/copy_shape.h"
#include "i18n/copy_state.h"
#include "i18n/plural.h"
