/*
 * Builds the user agent for the session's requests from callbacks handed in at setup. Each use
 * copies the callbacks under the mutex and calls them after it is released, so a callback may come
 * back into these functions without a deadlock.
 */
#include "session/user_agent.h"

#include <mutex>

#ifndef TESSARAN_APP_VERSION
#define TESSARAN_APP_VERSION "0.0.0"
#endif

namespace tessaran::session {
namespace {

std::mutex store_mutex;
NativeUserAgentStore installed;  // guarded by store_mutex

NativeUserAgentStore current() {
  std::lock_guard<std::mutex> lock(store_mutex);
  return installed;
}

}  // namespace

void install_native_user_agent_store(NativeUserAgentStore store) {
  std::lock_guard<std::mutex> lock(store_mutex);
  installed = std::move(store);
}

std::string_view app_version() { return TESSARAN_APP_VERSION; }

std::string shell_user_agent(bool shell_mark) {
  const auto store = current();
  std::string agent = "TessaranDesktop/" + std::string(app_version());
  // The stored text is validated again at each use, with the current version; a refusal leaves the
  // plain agent.
  if (store.stored && store.validate) {
    if (auto page = store.stored()) {
      if (auto normalised = store.validate(*page, app_version())) agent = *normalised;
    }
  }
  if (shell_mark) agent += " TessaranDesktopShell";
  return agent;
}

bool store_page_user_agent(std::string_view agent) {
  const auto store = current();
  if (!store.validate || !store.store) return false;
  if (!store.validate(agent, app_version())) return false;
  // Keeps the page's text, not the normalised result, which shell_user_agent derives anew.
  store.store(agent);
  return true;
}

}  // namespace tessaran::session
