#pragma once

// What other folders may use of src/notifications: notices, jobs and their results, shell events, preferences and the
// notification state, and the commands. Folders outside
// src/notifications include this header, not the others.

#include "notifications/commands.h"
#include "notifications/job_result_open.h"
#include "notifications/jobs.h"
#include "notifications/notices.h"
#include "notifications/notification_state.h"
#include "notifications/preferences.h"
#include "notifications/shell_events.h"
