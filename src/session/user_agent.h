#pragma once

// The user agent of the session's requests: "TessaranDesktop/<version>", or the page's
// own agent as the tabs' user-agent store normalises it. The store belongs to the
// product tabs; the program hands its operations in here at setup.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessaran::session {

struct NativeUserAgentStore {
  // The normalised agent ("<page words> TessaranDesktop/<version>"), or none when refused.
  std::function<std::optional<std::string>(std::string_view agent, std::string_view version)> validate;
  // Keeps the page's text (trimmed) for later requests.
  std::function<void(std::string_view agent)> store;
  std::function<std::optional<std::string>()> stored;
};

// Without an installed store no page agent is ever used or kept.
void install_native_user_agent_store(NativeUserAgentStore store);
std::string_view app_version();
std::string shell_user_agent(bool shell_mark);
// Validates the page's agent and keeps it when accepted; gives whether it was kept.
bool store_page_user_agent(std::string_view agent);

}  // namespace tessaran::session
