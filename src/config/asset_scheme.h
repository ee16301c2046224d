#pragma once

// The shell asset scheme as a framework handler. Header-only so that this library
// does not link the framework; the application core registers it:
//
//   builder.register_uri_scheme(std::string(config::kShellAssetScheme),
//                               config::asset_scheme_handler(context));

#include <functional>
#include <memory>
#include <string>

#include "config/assets.h"
#include "config/context.h"
#include "framework/app.h"

namespace tessaran::config {

// The JSON object text a request's shell document carries (see serve_asset); empty: none.
using DocumentData = std::function<std::string(const framework::App&, const platform::SchemeRequest&)>;

// Answers at once on the calling thread: each request decompresses its asset afresh.
inline framework::SchemeHandler asset_scheme_handler(std::shared_ptr<const ApplicationContext> context,
                                                     DocumentData document_data = {}) {
  return [context = std::move(context), document_data = std::move(document_data)](
             framework::App& app, platform::SchemeRequest request, platform::SchemeResponder respond) {
    std::function<std::string()> data;
    if (document_data) data = [&] { return document_data(app, request); };
    respond(serve_asset(*context->assets, context->configuration.app.security.csp, request, data));
  };
}

}  // namespace tessaran::config
