#include "bridge/notification_events.h"

#include <algorithm>

#include "notifications/notification_state.h"

namespace tessaran::bridge {

std::string clean_page_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    length = std::min(length, text.size() - i);
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c < 32 || c == 127 || c1) {
      i += length;
      continue;
    }
    if (characters == limit) break;
    out.append(text.substr(i, length));
    ++characters;
    i += length;
  }
  auto is_space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
  };
  const auto first = std::find_if_not(out.begin(), out.end(), is_space);
  const auto last = std::find_if_not(out.rbegin(), out.rend(), is_space).base();
  return first < last ? std::string(first, last) : std::string();
}

void watch_job_for_tab(const framework::App& app, const std::string& label, const nlohmann::ordered_json& payload) {
  if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_string()) return;
  const auto id = clean_page_text(payload["id"].get_ref<const std::string&>(), 128);
  if (id.empty()) return;
  auto* state = app.try_state<notifications::JobNotificationState>();
  if (!state) return;
  auto watches = state->job_watches.lock();
  if (!watches) return;
  auto& list = **watches;
  auto found = std::find_if(list.begin(), list.end(), [&](const auto& watch) { return watch.job_id == id; });
  if (found != list.end()) {
    found->tab_label = label;
    return;
  }
  if (list.size() >= notifications::kMaxJobWatches) list.pop_front();
  list.push_back({id, label});
}

bool wants_notification_settings(const nlohmann::ordered_json& payload) {
  return payload.is_object() && payload.empty();
}

}  // namespace tessaran::bridge
