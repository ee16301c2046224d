#pragma once

// What other folders may use of the sync: the ledger's handle, the local layer's
// services and the transfers. Folders outside src/sync include this header, not the layers' own.

#include "sync/ledger/ledger.h"
#include "sync/ledger/ledger_activity.h"
#include "sync/ledger/ledger_entries.h"
#include "sync/ledger/ledger_meta.h"
#include "sync/local/local_names.h"
#include "sync/local/local_paths.h"
#include "sync/local/relocate.h"
#include "sync/local/rename.h"
#include "sync/local/sync_trash.h"
#include "sync/local/usage.h"
#include "sync/local/volume_space.h"
#include "sync/transfer/creation_media.h"
#include "sync/transfer/down_entries.h"
#include "sync/transfer/download_utils.h"
#include "sync/transfer/downloader.h"
#include "sync/transfer/media_kinds.h"
#include "sync/transfer/naming.h"
#include "sync/transfer/transfer_records.h"
#include "sync/transfer/transfer_services.h"
#include "sync/transfer/upload_classify.h"
#include "sync/transfer/upload_decision.h"
#include "sync/transfer/upload_records.h"
#include "sync/transfer/uploader.h"
