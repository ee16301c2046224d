#pragma once

// The framework's access check, answered by the authority built from the compiled-in
// capabilities. Header-only so that this library does not link the framework; the
// application core, which links both, hands it to the builder:
//
//   auto access = config::make_access_control();
//   if (!access) fatal(access.error());
//   builder.access_control(*access);

#include <memory>
#include <utility>

#include "config/acl_tables.h"
#include "framework/acl/authority.h"
#include "framework/ipc.h"

namespace tessaran::config {

class AuthorityAccessControl final : public framework::AccessControl {
 public:
  explicit AuthorityAccessControl(std::unique_ptr<acl::Authority> authority) : authority_(std::move(authority)) {}

  Result<void> check(std::string_view command, const framework::Caller& caller) const override {
    return authority_->check(command, acl::Caller{.webview_label = caller.webview_label,
                                                  .window_label = caller.window_label,
                                                  .local_page = caller.local_page,
                                                  .page_url = caller.url});
  }

  Result<void> add_capability(std::string_view json_text) override { return authority_->add_capability(json_text); }

  bool names_label(std::string_view label) const override { return authority_->names_label(label); }

  const acl::Authority& authority() const { return *authority_; }

 private:
  std::unique_ptr<acl::Authority> authority_;
};

// The authority of the generated context (manifests and `default`), as the framework's
// access check. Setup adds the nine runtime capabilities through the app afterwards.
[[nodiscard]] inline Result<std::shared_ptr<framework::AccessControl>> make_access_control() {
  auto authority = build_authority();
  if (!authority) return propagate(authority);
  return std::shared_ptr<framework::AccessControl>(std::make_shared<AuthorityAccessControl>(std::move(*authority)));
}

}  // namespace tessaran::config
