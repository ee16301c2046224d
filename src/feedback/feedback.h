#pragma once

// What other folders may use of src/feedback: the settings snapshot, the log export, the outbox, its delivery and field
// checks, and the commands. Folders outside
// src/feedback include this header, not the others.

#include "feedback/commands.h"
#include "feedback/delivery.h"
#include "feedback/field_checks.h"
#include "feedback/log_export.h"
#include "feedback/outbox.h"
#include "feedback/settings_snapshot.h"
