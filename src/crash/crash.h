#pragma once

// What other folders may use of src/crash: crash reporting and capture, reports sent once, and the DSN. Folders outside
// src/crash include this header, not the others.

#include "crash/crash_capture.h"
#include "crash/crash_reporting.h"
#include "crash/dsn.h"
#include "crash/report_once.h"
