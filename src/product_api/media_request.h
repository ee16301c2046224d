#pragma once

// The client of the creation media request, shared by every caller.

#include "base/http/client.h"
#include "base/result.h"

namespace tessaran::product_api {

// 5 s to connect, 150 s per request, redirects handed back, https only. Built once.
Result<http::Client> media_request_client();

}  // namespace tessaran::product_api
