#pragma once

// What other folders may use of src/product_api: the API client, its records and listings, snapshots, remote folders,
// uploads, media requests and the sync error it reports. Folders outside src/product_api include this header, not the
// others.

#include "product_api/api_client.h"
#include "product_api/api_listings.h"
#include "product_api/api_records.h"
#include "product_api/media_request.h"
#include "product_api/remote_folders.h"
#include "product_api/snapshots.h"
#include "product_api/sync_error.h"
#include "product_api/uploads.h"
