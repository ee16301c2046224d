#pragma once

// The shell asset scheme as a framework handler. Header-only so that this library
// does not link the framework; the application core registers it:
//
//   builder.register_uri_scheme(std::string(config::kShellAssetScheme),
//                               config::asset_scheme_handler(context));

#include <memory>

#include "config/assets.h"
#include "config/context.h"
#include "framework/app.h"

namespace tessaran::config {

// Answers at once on the calling thread: each request decompresses its asset afresh.
inline framework::SchemeHandler asset_scheme_handler(std::shared_ptr<const ApplicationContext> context) {
  return [context = std::move(context)](framework::App&, platform::SchemeRequest request,
                                        platform::SchemeResponder respond) {
    respond(serve_asset(*context->assets, context->configuration.app.security.csp, request));
  };
}

}  // namespace tessaran::config
