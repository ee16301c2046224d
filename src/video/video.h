#pragma once

// What other folders may use of the video code: export (engine, queue, requests, page
// state, commands), the tool component, frame scrubbing, local frames and the copy
// request. Folders outside src/video include this header, not the others.

#include "video/commands.h"
#include "video/component.h"
#include "video/copy_video_request.h"
#include "video/export_app.h"
#include "video/export_engine.h"
#include "video/export_queue.h"
#include "video/export_request.h"
#include "video/export_state.h"
#include "video/frame_folders.h"
#include "video/local_frames.h"
#include "video/scrub_engine.h"
#include "video/scrub_events.h"
#include "video/scrub_front.h"
#include "video/scrub_state.h"
