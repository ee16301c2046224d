/*
 * Gathers what the shell shows about the signed-in user: identity, avatar and credits. The cookies
 * are read first, then the user data comes from the last verification's cache or from the verify
 * endpoint, and the avatar and wallet are fetched side by side. Missing cookies or identity data
 * fail the whole summary, while a failed avatar download or wallet request only leaves its fields
 * empty. The command runs this on the blocking pool and answers the page when it is done; a
 * shorter path fetches just the user id.
 */
#include "session/user_summary.h"

#include <charconv>
#include <chrono>
#include <functional>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json_depth.h"
#include "base/log/log.h"
#include "base/log/report_scope.h"
#include "base/runtime.h"
#include "base/threads.h"
#include "product_api/product_api.h"
#include "session/avatar.h"
#include "session/cookies.h"
#include "session/read_cookies.h"
#include "session/session_state.h"
#include "session/user_agent.h"
#include "session/verify.h"
#include "session/verify_command.h"

namespace tessaran::session {
namespace {

constexpr std::string_view kSessionTarget = "tessaran_desktop_lib::session";

std::int64_t ms_since(Clock::SteadyTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now_steady() - start).count();
}

// A value of another type counts as missing: the string "12" gives none, not 12.
std::optional<double> json_number(const nlohmann::ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> json_text(const nlohmann::ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Each key is written even without a value, as null, so the page sees the same shape every time.
nlohmann::ordered_json user_summary_json(const UserSummary& summary) {
  auto or_null = [](const auto& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(); };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["avatarDataUrl"] = or_null(summary.avatar_data_url);
  out["creditsSpend"] = or_null(summary.credits_spend);
  out["totalCredits"] = or_null(summary.total_credits);
  out["userId"] = or_null(summary.user_id);
  out["posthogDistinctId"] = or_null(summary.posthog_distinct_id);
  return out;
}

// Writes the fewest digits that read back as the same double, and keeps ".0" on whole numbers.
// Plain decimals are used while the point position kk is between -4 and 16, the exponent form
// outside that. Expects a finite value, which a parsed JSON number is.
std::string shortest_double_text(double value) {
  // Zero is handled apart because -0.0 == 0 holds, so only the sign bit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Without a precision to_chars gives the shortest round-trip form. At most 17 digits with sign,
  // point and exponent fit easily into 64 bytes.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc{}) return {};
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  // Splits the text into bare digits and an exponent: 1234.5 arrives as "1.2345e+03" and becomes
  // "12345" and 3, so kk is 4 and k is -1.
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars takes a minus sign but no plus, so "+03" would otherwise leave the exponent at 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  (void)std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the position of the decimal point after the first digit
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    // Whole numbers: k zeros fill up to the point. For 100 the digits are "1", kk is 3 and k is 2,
    // which gives "100.0".
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: "12345" with kk 4 gives "1234.5".
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small fractions: 0.00012 has digits "12" and kk -3, so three zeros follow the point. At kk
    // -5, as for 0.000001, the exponent form takes over.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    // A single digit needs no point: 1e16 has kk 17 and gives "1e16".
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    // Several digits get a point after the first: "15" with kk -6 gives "1.5e-7".
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// The unsigned test must come first, because is_number_integer is also true for unsigned values
// and an id above the signed 64-bit maximum would be read wrongly. A float id of 42.0 becomes
// "42.0"; null, booleans, arrays and objects give none.
std::optional<std::string> user_id_from_json(const nlohmann::ordered_json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  if (id.is_number_float()) return shortest_double_text(id.get<double>());
  return std::nullopt;
}

Result<nlohmann::ordered_json> fetch_api_json(const Url& url, std::string_view cookie_header,
                                              std::string_view user_agent) {
  auto client = api_client_with_limit(std::chrono::seconds(15));
  if (!client) return fail(client.error());
  http::Request request;
  request.method = "GET";
  request.url = url.href();
  request.headers = http::Headers{{"User-Agent", std::string(user_agent)},
                                  {"Accept", "application/json"},
                                  {"Cookie", std::string(cookie_header)},
                                  {"Referer", product_api::product_home_url()},
                                  {"Accept-Language", "en-US,en;q=0.9"},
                                  {"Accept-Encoding", "identity"},
                                  {"Sec-Fetch-Dest", "empty"},
                                  {"Sec-Fetch-Mode", "cors"},
                                  {"Sec-Fetch-Site", "same-origin"}};
  // Checked before sending, so that the error can name the header without showing its value, which
  // may be the cookies.
  for (const auto& [name, value] : request.headers) {
    if (!http::is_valid_header_value(value)) {
      return fail(fmt::format("Tessaran API request failed: invalid header value for {}", name));
    }
  }
  // A refused answer's body is never read.
  std::optional<int> refused_status;
  bool too_large = false;
  std::string body;
  // The handlers stop the transfer by returning false and leave the reason in refused_status or
  // too_large, since the stream's own result would not tell it.
  auto head =
      client->stream(request, http::StreamHandlers{.on_head =
                                                       [&](const http::ResponseHead& answer) {
                                                         if (answer.status >= 200 && answer.status <= 299) {
                                                           return true;
                                                         }
                                                         refused_status = answer.status;
                                                         return false;
                                                       },
                                                   .on_data =
                                                       [&](std::string_view piece) {
                                                         // The limit a collected body has.
                                                         if (body.size() + piece.size() > request.max_body_bytes) {
                                                           too_large = true;
                                                           return false;
                                                         }
                                                         body.append(piece);
                                                         return true;
                                                       }});
  // Both flags are looked at before head, so a stop that the handlers asked for gets its own
  // message whatever the stream returned.
  if (refused_status) return fail("Tessaran API answered HTTP " + http::status_text(*refused_status));
  if (too_large) {
    return fail(fmt::format("Could not read the Tessaran API response: {}",
                            http::Error(http::ErrorKind::Body, fmt::format("the response body is larger than {} bytes",
                                                                           request.max_body_bytes))
                                .text()));
  }
  if (!head) {
    // Failures while the body was arriving are worded as a read error, the rest as a failed
    // request.
    if (head.error().kind() == http::ErrorKind::Body) {
      return fail("Could not read the Tessaran API response: " + head.error().text());
    }
    return fail("Tessaran API request failed: " + head.error().text());
  }
  return parse_api_answer(body);
}

Result<nlohmann::ordered_json> parse_api_answer(std::string_view body) {
  auto parsed = json_depth::parse_bounded_or_error<nlohmann::ordered_json>(body);
  if (!parsed) return fail("Could not parse the Tessaran API response: " + parsed.error());
  return std::move(*parsed);
}

// Anything but an object leaves the summary as it was. An id of an unsupported type yields no user
// id rather than an error.
void read_user_data_fields(const nlohmann::ordered_json& user_data, UserSummary& summary) {
  if (!user_data.is_object()) return;
  if (auto it = user_data.find("id"); it != user_data.end()) summary.user_id = user_id_from_json(*it);
  summary.posthog_distinct_id = json_text(user_data, "posthogDistinctId");
}

void read_wallet_fields(const nlohmann::ordered_json& wallet, UserSummary& summary) {
  if (!wallet.is_object()) return;
  // A negative spend is raised to 0, so -3 is shown as 0; the total below is taken as it comes.
  if (auto spent = json_number(wallet, "creditsSpend")) summary.credits_spend = std::max(*spent, 0.0);
  summary.total_credits = json_number(wallet, "totalCredits");
}

Result<Url> wallet_url_with_id(std::string_view wallet_id) {
  auto url = Url::parse(product_api::api_base_url() + "/wallet");
  if (!url) return fail(url.error());
  url->set_query_pairs({{"wallet_id", std::string(wallet_id)}});
  return *url;
}

// Empties the cache as it reads, so one verification serves one summary and the next one asks the
// backend unless a new verification came between. A cached JSON null is still a hit, distinct from
// an empty cache.
std::optional<nlohmann::ordered_json> take_cached_user_data(const framework::App& app) {
  auto* cache = app.try_state<CachedVerifyUserData>();
  if (cache == nullptr) return std::nullopt;
  auto guard = cache->user_data.lock();
  if (!guard) return std::nullopt;
  return std::exchange(**guard, std::nullopt);
}

// Without an id the user is removed from the scope, so reports do not keep the id of an earlier
// account.
void set_crash_report_user(const std::optional<std::string>& id) {
  report::process_hub().configure_scope([&](report::Scope& scope) {
    if (id) {
      report::User user;
      user.id = *id;
      scope.user = std::move(user);
    } else {
      scope.user.reset();
    }
  });
}

Result<UserSummary> fetch_tessaran_user_summary(const framework::App& app) {
  const auto start = clock().now_steady();
  reset_user_summary_tags();
  auto url = Url::parse(session_verify_url());
  if (!url) return fail("Could not parse the session verify URL: " + url.error());
  // On this job's own thread: no job of the blocking pool waits for another one.
  auto read = read_session_cookies("user_summary");
  if (!read) return fail(read.error());
  const std::vector<SessionCookie> cookies = std::move(*read);
  log::info(kSessionTarget, "startup: session-cookie-read purpose=user-summary duration_ms={}", ms_since(start));
  // A successful read can still lack the refresh cookie, for instance the empty list given after a
  // recent sign-out, so this needs a test of its own.
  if (!has_refresh_cookie_for_origin(cookies)) return fail("No Tessaran session is available");

  const std::string cookie_header = cookie_header_for_url(cookies, *url);
  const std::string agent = shell_user_agent(false);
  // The client is built only to learn whether it can be. A failure thus returns before the cached
  // user data is taken, which would empty the cache for nothing.
  if (auto client = build_api_client(); !client) return fail(client.error());

  nlohmann::ordered_json user_data;
  if (auto cached = take_cached_user_data(app)) {
    add_redacted_breadcrumb("session", "fetch_tessaran_user_summary: cache hit");
    user_data = std::move(*cached);
  } else {
    add_redacted_breadcrumb("session", "fetch_tessaran_user_summary: cache miss; fetching auth/verify");
    auto reply = fetch_api_json(*url, cookie_header, agent);
    if (!reply) return fail(reply.error());
    // Only a missing key fails; a null userData passes and gives a summary without identity,
    // avatar or wallet.
    if (!reply->is_object() || !reply->contains("userData")) return fail("The verify response has no user data");
    user_data = (*reply)["userData"];
  }
  log::info(kSessionTarget, "startup: user-summary-identity-ready duration_ms={}", ms_since(start));

  UserSummary summary;
  read_user_data_fields(user_data, summary);
  // Called without an id too, which clears the one set before.
  set_crash_report_user(summary.user_id);

  if (user_data.is_object()) {
    // The avatar downloads on a thread of its own while the wallet is asked here: this
    // runs on the blocking pool, whose jobs never wait for other jobs of the pool.
    std::optional<threads::NamedThread<std::optional<std::string>>> avatar_job;
    // While this is set the avatar still has to be fetched here. It is emptied once a thread has
    // taken the job, and if no thread starts, it runs after the wallet request.
    std::function<std::optional<std::string>()> fetch_avatar;
    if (auto avatar = json_text(user_data, "avatar")) {
      auto client = avatar_client();
      if (!client) return fail(client.error());
      // The address and the client are captured by value, so the thread does not depend on
      // variables of this block.
      fetch_avatar = [avatar = *avatar, client = *client] {
        const auto job_start = clock().now_steady();
        auto data_url = download_avatar_data_url(avatar, client);
        log::info(kSessionTarget, "startup: user-summary-avatar duration_ms={}", ms_since(job_start));
        return data_url;
      };
      if (auto started = threads::spawn_named_thread("user-summary-avatar", fetch_avatar)) {
        avatar_job.emplace(std::move(*started));
        fetch_avatar = nullptr;
      }
    }
    std::optional<Result<nlohmann::ordered_json>> wallet;
    auto enabled = user_data.find("creditSystemEnabled");
    // Only an explicit false turns credits off; a missing key, null or the string "false" leaves
    // the wallet request in place.
    const bool credits_off = enabled != user_data.end() && enabled->is_boolean() && !enabled->get<bool>();
    const std::string wallet_id = json_text(user_data, "walletId").value_or("");
    if (!credits_off && !wallet_id.empty()) {
      // If no wallet URL can be made, the wallet stays unset and its fields are null in the
      // answer.
      if (auto wallet_url = wallet_url_with_id(wallet_id)) {
        const auto job_start = clock().now_steady();
        wallet = fetch_api_json(*wallet_url, cookie_header, agent);
        log::info(kSessionTarget, "startup: user-summary-wallet duration_ms={}", ms_since(job_start));
      }
    }
    if (avatar_job) {
      // Waits for the thread to end; a join that gives no result leaves the avatar empty.
      if (auto done = avatar_job->join()) summary.avatar_data_url = std::move(*done);
    } else if (fetch_avatar) {
      summary.avatar_data_url = fetch_avatar();
    }
    if (wallet) {
      const auto& done = wallet;
      if (!*done) {
        // A failed wallet request leaves a breadcrumb and the summary still succeeds.
        add_redacted_breadcrumb("session", "user summary wallet fetch: " + done->error());
      } else {
        read_wallet_fields(**done, summary);
      }
    }
  }

  const bool avatar_present = summary.avatar_data_url.has_value();
  // The total alone decides: a wallet answer that has creditsSpend but no totalCredits is tagged
  // as not present.
  const bool wallet_present = summary.total_credits.has_value();
  report::process_hub().configure_scope([&](report::Scope& scope) {
    scope.tags["avatar_present"] = avatar_present ? "true" : "false";
    scope.tags["wallet_present"] = wallet_present ? "true" : "false";
  });
  add_redacted_breadcrumb(
      "session", fmt::format("fetch_tessaran_user_summary: done avatar_present={} wallet_present={}", avatar_present,
                             wallet_present));
  log::info(kSessionTarget, "startup: user-summary-native-done duration_ms={}", ms_since(start));
  return summary;
}

void fetch_tessaran_user_summary_command(framework::Invoke& call) {
  const framework::App app = call.app();
  // The job keeps its own copy of the app, because this function returns long before the job ends.
  // The blocking pool is needed since the cookie read can take seconds.
  auto task = runtime::global().spawn_blocking([app] { return fetch_tessaran_user_summary(app); });
  task.on_done([call](runtime::JoinResult<Result<UserSummary>> done) {
    // Two failures are told apart: the job itself did not finish, which gets the prefix, or it
    // finished with an error, whose text is passed on as it is.
    if (!done) return call.reject(std::string(kCookieLookupPanicked) + done.error().message);
    if (!*done) return call.reject((*done).error());
    // Goes through text to turn the ordered JSON into the framework's own JSON type.
    call.resolve(json_depth::parse_bounded<framework::Json>(user_summary_json(**done).dump()));
  });
}

// Gives none for every failure, so the caller cannot tell a signed-out user from an unreachable
// backend. It asks the backend each time and leaves the cached user data alone, so a later summary
// can still use it.
std::optional<std::string> fetch_signed_in_user_id(const framework::App& /*app*/) {
  auto url = Url::parse(session_verify_url());
  if (!url) return std::nullopt;
  auto read = read_session_cookies("sync_account_check");
  if (!read) return std::nullopt;
  const auto& cookies = *read;
  if (!has_refresh_cookie_for_origin(cookies)) return std::nullopt;
  if (!build_api_client()) return std::nullopt;
  auto reply = fetch_api_json(*url, cookie_header_for_url(cookies, *url), shell_user_agent(false));
  if (!reply || !reply->is_object()) return std::nullopt;
  auto it = reply->find("userData");
  // Stricter than the summary: a null userData gives no id at this point.
  if (it == reply->end() || !it->is_object()) return std::nullopt;
  auto id = it->find("id");
  if (id == it->end()) return std::nullopt;
  return user_id_from_json(*id);
}

}  // namespace tessaran::session
