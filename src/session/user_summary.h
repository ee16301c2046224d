#pragma once

// Who is signed in: the `fetch_tessaran_user_summary` command (id, analytics id,
// credits and avatar, from the cached `userData` of the last verification or from
// `auth/verify`), the signed-in id for the sync code, and the small GET-and-parse
// routine both use for the product API.
//
//   std::optional<std::string> id = fetch_signed_in_user_id(app);

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/result.h"
#include "base/url/url.h"
#include "framework/app.h"
#include "framework/dispatch.h"

namespace tessaran::session {

struct UserSummary {
  std::optional<std::string> avatar_data_url;
  std::optional<double> credits_spend;
  std::optional<double> total_credits;
  std::optional<std::string> user_id;
  std::optional<std::string> posthog_distinct_id;
};
// The page's object: camelCase keys in this order, null for an absent value.
nlohmann::ordered_json user_summary_json(const UserSummary& summary);

// A text as it is; a number as its decimal text (an integer as its digits, another
// number in the shortest form that reads back the same, "7.5", "5.0", "1e16"); else none.
std::optional<std::string> user_id_from_json(const nlohmann::ordered_json& id);
std::string shortest_double_text(double value);

// GET with the browser-like headers and a 15 s limit; the body parsed as any JSON value.
Result<nlohmann::ordered_json> fetch_api_json(const Url& url, std::string_view cookie_header,
                                              std::string_view user_agent);
// An answer's body as a JSON value, bounded like all outside JSON.
Result<nlohmann::ordered_json> parse_api_answer(std::string_view body);
// What the summary takes from a verify answer's `userData` and from a wallet answer.
void read_user_data_fields(const nlohmann::ordered_json& user_data, UserSummary& summary);
void read_wallet_fields(const nlohmann::ordered_json& wallet, UserSummary& summary);
// The wallet endpoint with `wallet_id` as its query.
Result<Url> wallet_url_with_id(std::string_view wallet_id);

Result<UserSummary> fetch_tessaran_user_summary(const framework::App& app);
void fetch_tessaran_user_summary_command(framework::Invoke& call);
// Never fails: every failure gives none.
std::optional<std::string> fetch_signed_in_user_id(const framework::App& app);
// Moves the cached value out, leaving the cache empty.
std::optional<nlohmann::ordered_json> take_cached_user_data(const framework::App& app);
void set_crash_report_user(const std::optional<std::string>& id);

}  // namespace tessaran::session
