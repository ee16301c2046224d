/*
 * Serves HTTP on a loopback port until a browser brings the sign-in redirect, then passes its URL
 * to the main window. start_auth_callback binds the socket, swaps a new stop flag into the shared
 * state, which stops the listener before it, and starts a background thread. That thread polls the
 * listening socket and its connections, collects bytes with receive_some, judges each finished
 * request with judge_request and answers with a small page. It ends on the first valid callback, a
 * set stop flag, the end of the run, the total deadline, or a failed wait or accept.
 */
#include "session/auth_callback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/background_threads.h"
#include "base/html.h"
#include "base/log/log.h"
#include "base/log/secrets.h"
#include "base/system_call.h"
#include "base/url/url.h"
#include "base/utf8.h"

namespace tessaran::session {
namespace {

constexpr std::string_view kTarget = "tessaran_desktop_lib";
constexpr std::size_t kChunk = 512;
using SteadyClock = std::chrono::steady_clock;

std::atomic<int> running_listeners{0};
std::mutex limits_mutex;
std::optional<AuthCallbackLimits> limits_override;  // guarded by limits_mutex

// Read once when a listener begins to serve, so a later override does not change one that is
// already running.
AuthCallbackLimits current_limits() {
  std::lock_guard<std::mutex> lock(limits_mutex);
  return limits_override.value_or(AuthCallbackLimits{});
}

// Closes the socket when it goes out of scope.
class Socket {
 public:
  // Takes ownership of `fd`. A negative value means none, which lets start_auth_callback wrap the
  // result of socket() before checking it.
  explicit Socket(int fd) : fd_(fd) {}
  // The source is left with -1; otherwise both destructors would close the same descriptor.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// What one listener thread works with. The stop flag is shared with AuthCallbackState, which is
// how a stop reaches the thread.
struct AuthCallbackListener {
  framework::App app;
  std::string base_url;
  std::string expected_state;
  Socket socket;
  StopFlag stop;
};

// Equal bytes, in time that depends on the lengths only.
bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered and judged at the end; returning at the first one would let the time
  // taken tell how many leading bytes match.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The page fits an empty send buffer, so this hardly ever waits; `limit` bounds it.
void write_auth_callback_page(int fd, std::string_view status, std::string_view message,
                              std::chrono::milliseconds limit) {
  const std::string response = auth_callback_response(status, message);
  // One deadline for the whole page, not for each send.
  const auto deadline = SteadyClock::now() + limit;
  std::size_t sent = 0;
  while (sent < response.size()) {
    // MSG_NOSIGNAL turns a peer that has gone away into an error; without it the SIGPIPE could end
    // the process.
    const auto wrote =
        sys::retrying([&] { return ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL); });
    if (!wrote && sys::would_block(wrote.error())) {
      const auto now = SteadyClock::now();
      if (now >= deadline) return;
      pollfd ready{fd, POLLOUT, 0};
      (void)::poll(&ready, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
      continue;
    }
    // Giving up is silent, since the verdict on the request does not depend on the page being
    // delivered.
    if (!wrote || *wrote == 0) return;
    sent += static_cast<std::size_t>(*wrote);
  }
}

// Totals of one listener, for its log lines and the timeout record. `accepted` counts connections
// and `refused` bad requests; one for another path adds to the first only.
struct Counters {
  std::uint32_t accepted = 0;
  std::uint32_t refused = 0;
  std::optional<std::string> last_rejection;
};

// One connection being read; all of them are read side by side.
struct Pending {
  Socket socket;
  std::string received;
  // The whole request line must be in by then, however its bytes trickle in.
  SteadyClock::time_point deadline;
  // Each receive waits at most until then.
  SteadyClock::time_point receive_deadline;
};

// The views point at string literals, so they need no owner. `url` is set only when `good` is
// true, and that ends the listener.
struct Answer {
  std::string_view status;
  std::string_view message;
  bool good = false;
  std::optional<Url> url;
};

// Judges one request line (none: unreadable), counting and logging as it goes.
Answer judge_request(const AuthCallbackListener& listener, const std::optional<std::string>& line, Counters& counters) {
  std::optional<std::string> target = line ? auth_callback_request_target(*line) : std::nullopt;
  if (!target) {
    ++counters.refused;
    log::warn(kTarget, "auth callback: could not read the request line, rejecting (accepted={} refused={})",
              counters.accepted, counters.refused);
    counters.last_rejection = "unreadable-request-line";
    return {"400 Bad Request", "Invalid callback.", false, std::nullopt};
  }
  // The target is known to start with "/", so appending it cannot alter the host or port. One like
  // "@host/x" would otherwise turn the base into user info.
  auto url = Url::parse(listener.base_url + *target);
  if (!url) {
    ++counters.refused;
    log::warn(kTarget, "auth callback: request target did not parse, rejecting (accepted={} refused={})",
              counters.accepted, counters.refused);
    counters.last_rejection = "unparseable-target";
    return {"400 Bad Request", "Invalid callback.", false, std::nullopt};
  }
  // The sign-in's code and state are secrets from the moment they are read; until the
  // state proves the request is the sign-in's, they are kept among the passing values,
  // so a flood of requests can neither grow the lasting ones nor push them out.
  for (const auto& [key, value] : url->query_pairs()) {
    if (key == "code" || key == "state") log::register_passing_secret(value);
  }
  // Browsers also ask for things like "/favicon.ico". These get a 404 without counting as refused,
  // and the log line shows the path without its query.
  if (url->path() != "/oauth/callback") {
    log::debug(kTarget, "auth callback: ignoring a request for {} (accepted={})", url->path(), counters.accepted);
    return {"404 Not Found", "Not found.", false, std::nullopt};
  }
  if (auto reason = auth_callback_rejection(*url, listener.expected_state)) {
    ++counters.refused;
    log::warn(kTarget, "auth callback: rejecting callback ({}) (accepted={} refused={})", *reason, counters.accepted,
              counters.refused);
    counters.last_rejection = std::string(*reason);
    return {"400 Bad Request", "Authentication callback was invalid.", false, std::nullopt};
  }
  // The state has matched by now, so the code moves to the lasting secrets. The expected state has
  // been among them since start_auth_callback.
  for (const auto& [key, value] : url->query_pairs()) {
    if (key == "code") log::register_secret(value);
  }
  return {"200 OK", "You can return to Tessaran Desktop.", true, std::move(*url)};
}

enum class Progress { Waiting, Line, Unreadable };

// Takes what the connection has; the line is complete, unreadable or still to come.
Progress receive_some(Pending& pending, const AuthCallbackLimits& limits) {
  // Accepted sockets are non-blocking, so the loop drains what has arrived and leaves with
  // would_block.
  while (true) {
    char buffer[kChunk];
    // Asks for no more than one byte past the limit, room for the line feed of a line of full
    // length. `want` stays at least 1, as the size check below returns first; a 0 would make recv
    // return 0 and look like a closed peer.
    const std::size_t want = std::min(kChunk, kMaxRequestLineBytes + 1 - pending.received.size());
    const auto got = sys::retrying([&] { return ::recv(pending.socket.fd(), buffer, want, 0); });
    if (!got && sys::would_block(got.error())) return Progress::Waiting;
    if (!got || *got == 0) return Progress::Unreadable;  // an error, or the peer closed first
    // Earlier chunks held no line feed, so the search starts at the new bytes.
    const std::size_t before = pending.received.size();
    pending.received.append(buffer, static_cast<std::size_t>(*got));
    if (pending.received.find('\n', before) != std::string::npos) return Progress::Line;
    // Tested after the line feed, so a line of exactly kMaxRequestLineBytes plus its line feed
    // still counts as complete.
    if (pending.received.size() >= kMaxRequestLineBytes + 1) return Progress::Unreadable;
    // Each chunk renews this deadline but not the connection's own, which bounds the whole line.
    pending.receive_deadline = SteadyClock::now() + limits.receive;
  }
}

void serve_auth_callback(const AuthCallbackListener& listener) {
  const AuthCallbackLimits limits = current_limits();
  const auto deadline = SteadyClock::now() + limits.total;
  // At least 1: with 0, making room for a new connection would call front() on an empty list.
  const std::size_t most = std::max<std::size_t>(limits.connections, 1);
  Counters counters;
  // Every connection is read side by side, each against its own deadlines, so ones that
  // idle or trickle cannot hold back the callback.
  std::list<Pending> pending;  // oldest first
  std::vector<pollfd> waits;
  bool listening = true;

  // Returns true only for a valid callback, which ends the loop. The browser gets its page first,
  // in at most about limits.receive, and then the main window gets the URL and is brought forward.
  const auto answer = [&](Pending& connection, const std::optional<std::string>& line) {
    Answer verdict = judge_request(listener, line, counters);
    write_auth_callback_page(connection.socket.fd(), verdict.status, verdict.message, limits.receive);
    if (!verdict.good) return false;
    log::debug(kTarget, "auth callback: emitting {}", kAuthCallbackEvent);
    (void)listener.app.emit_to("main", kAuthCallbackEvent, framework::Json(verdict.url->href()));
    if (auto window = listener.app.get_window("main")) {
      (void)window->show();
      (void)window->set_focus();
    }
    return true;
  };

  // The end of the run stops it too: it waits for this thread.
  bool done = false;
  while (!done && !listener.stop->load() && !threads::background_stop_requested()) {
    auto now = SteadyClock::now();
    if (now >= deadline) break;
    // Wake for a connection, for bytes, at the next deadline, or every poll interval to look at the flag.
    auto wake = std::min(now + limits.poll, deadline);
    waits.clear();
    // Slot 0 is the listening socket, and slot i + 1 the connection at position i of `pending`.
    // The read loop relies on this order, which holds because new connections join only after it.
    waits.push_back({listener.socket.fd(), POLLIN, 0});
    for (const Pending& connection : pending) {
      waits.push_back({connection.socket.fd(), POLLIN, 0});
      wake = std::min({wake, connection.deadline, connection.receive_deadline});
    }
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and spin until the
    // deadline. A deadline already passed gives 0; a negative value would make poll wait without
    // limit.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, SteadyClock::duration{}));
    // An interrupted wait is treated as a wake-up with nothing ready: the deadlines are still
    // checked below.
    if (auto ready = sys::checked(::poll(waits.data(), waits.size(), static_cast<int>(wait.count())));
        !ready && ready.error() != std::errc::interrupted) {
      log::error(kTarget, "auth callback: listener wait failed, stopping: {}", ready.error().message());
      break;
    }
    // Skips the listener's slot. The index moves on for erased and kept connections alike, since
    // erasing from `pending` leaves `waits` as it was.
    std::size_t index = 1;
    for (auto it = pending.begin(); it != pending.end() && !done; ++index) {
      now = SteadyClock::now();
      Progress progress = Progress::Waiting;
      // Errors and hang-ups are read as well, so recv reports a broken connection now instead of
      // leaving it to its deadline.
      if ((waits[index].revents & (POLLIN | POLLERR | POLLHUP)) != 0) progress = receive_some(*it, limits);
      // Comes after the read, so a line completed in this pass is taken even if its deadline has
      // just gone by.
      if (progress == Progress::Waiting && (now >= it->deadline || now >= it->receive_deadline)) {
        progress = Progress::Unreadable;
      }
      if (progress == Progress::Waiting) {
        ++it;
        continue;
      }
      // A complete line can still give none, for instance when it is not UTF-8; judge_request then
      // treats it like one that never came.
      done = answer(*it, progress == Progress::Line ? auth_callback_request_line(it->received) : std::nullopt);
      // Erasing destroys the Socket and so closes the connection, after its page has been written.
      it = pending.erase(it);
    }
    // Tried on every pass without a look at the listener's slot: its socket is non-blocking, so an
    // empty queue just ends the loop.
    while (!done && listening) {
      const auto accepted =
          sys::checked(::accept4(listener.socket.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!accepted) {
        const std::error_code error = accepted.error();
        // These concern this one attempt, so the next pass tries again. Other errors end the
        // listener.
        if (sys::would_block(error) || error == std::errc::interrupted || error == std::errc::connection_aborted) break;
        log::error(kTarget, "auth callback: listener accept failed, stopping: {}", error.message());
        listening = false;
        break;
      }
      const int fd = *accepted;
      ++counters.accepted;
      // A new connection makes room by ending the one that has waited longest.
      if (pending.size() >= most) {
        (void)answer(pending.front(), std::nullopt);
        // With no line to judge, answer cannot report a valid callback, so ignoring its result
        // loses none.
        pending.pop_front();
      }
      now = SteadyClock::now();
      // Capped by the listener's own deadline: with 5 s left and a connection limit of 10 s, the
      // connection gets 5 s.
      pending.push_back(Pending{Socket(fd), {}, std::min(now + limits.connection, deadline), now + limits.receive});
    }
    if (!listening) break;
  }
  if (!listener.stop->load() && SteadyClock::now() >= deadline) {
    record_shell_operation(ReportLevel::Warning, "session.auth-callback-timeout", "The login callback never completed",
                           {{"accepted", std::to_string(counters.accepted)},
                            {"refused", std::to_string(counters.refused)},
                            {"last_rejection", counters.last_rejection.value_or("none")}});
  }
  // Marks the listener as finished for whoever still shares the flag. The state may keep it until
  // the next start or stop, where setting it again changes nothing.
  listener.stop->store(true);
}

}  // namespace

int running_auth_callback_listeners() { return running_listeners.load(); }

// "GET / HTTP/1.1\r\nHost: x" gives "GET / HTTP/1.1". The length is checked before the carriage
// return is dropped, so that byte counts towards the limit.
std::optional<std::string> auth_callback_request_line(std::string_view received) {
  const auto line_feed = received.find('\n');
  if (line_feed == std::string_view::npos) return std::nullopt;
  std::string line(received.substr(0, line_feed));
  if (line.size() > kMaxRequestLineBytes || !utf8::is_valid(line)) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

namespace {
// Vertical tab is not in this set, unlike in the C library's isspace.
bool is_request_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

// Wants exactly three words: "GET /oauth/callback?code=a&state=b HTTP/1.1" gives the middle one.
// Other methods, other protocol versions and targets without a leading "/" give none.
std::optional<std::string> auth_callback_request_target(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_request_white_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_request_white_space(line[i])) ++i;
    // White space at the end of the line leaves `i` equal to `start`; this test keeps that from
    // counting as an empty fourth word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() != 3 || words[0] != "GET" || words[1].empty() || words[1][0] != '/') return std::nullopt;
  if (words[2] != "HTTP/1.0" && words[2] != "HTTP/1.1") return std::nullopt;
  return std::string(words[1]);
}

// None means the callback is valid, which includes a sign-in that failed: with the right state,
// "error=denied" alone passes, while "code=a&error=denied" gives "code-and-error". The state is
// judged before the other two, so nothing is said about them to a request that lacks it.
std::optional<std::string_view> auth_callback_rejection(const Url& url, std::string_view expected) {
  std::optional<std::string> state, code, error;
  for (auto& [key, value] : url.query_pairs()) {
    std::optional<std::string>* slot = key == "state"   ? &state
                                       : key == "code"  ? &code
                                       : key == "error" ? &error
                                                        : nullptr;
    // Other parameters are ignored and may repeat.
    if (slot == nullptr) continue;
    // Refused even when both values agree, since readers of the URL may differ in which of the two
    // they take.
    if (slot->has_value()) return "duplicate-parameter";
    *slot = value;
  }
  if (!state) return "state-missing";
  if (state->empty()) return "state-empty";
  if (!same_bytes(*state, expected)) return "state-mismatch";
  if (!code) {
    if (!error) return "no-code-no-error";
    if (error->empty()) return "empty-code-or-error";
    return std::nullopt;
  }
  if (error) return "code-and-error";
  if (code->empty()) return "empty-code-or-error";
  return std::nullopt;
}

void set_auth_callback_limits_for_test(std::optional<AuthCallbackLimits> limits) {
  std::lock_guard<std::mutex> lock(limits_mutex);
  limits_override = limits;
}

std::string auth_callback_response(std::string_view status, std::string_view message) {
  // "200 OK" picks the good wording; "404 Not Found" or an empty status picks the other.
  const bool good = !status.empty() && status.front() == '2';
  const std::string_view heading = good ? "You're all set" : "Sign-in couldn't be completed";
  const std::string_view sub_line =
      good ? "Return to Tessaran Desktop to continue." : "Return to Tessaran Desktop and try again.";
  // Doubled braces come out as single ones, as fmt requires in the style and script. The three
  // single pairs take the heading, the line below it and the message, and the message is escaped
  // because it comes from the caller.
  const std::string page = fmt::format(
      R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tessaran Desktop</title>
<style>
html, body {{ margin: 0; height: 100%; background: #101010; color: #f5f5f5;
  font-family: Geist, -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif; }}
body {{ display: flex; align-items: center; justify-content: center; }}
main {{ width: 100%; max-width: 430px; padding: 24px; text-align: center; animation: appear 420ms ease-out both; }}
.brand {{ display: flex; align-items: center; justify-content: center; gap: 10px; font-size: 20px; font-weight: 600; }}
h1 {{ font-size: 24px; margin: 28px 0 8px; }}
p {{ margin: 0 0 8px; color: #a3a3a3; }}
.message {{ font-size: 13px; color: #737373; }}
@keyframes appear {{ from {{ opacity: 0; transform: translateY(6px); }} to {{ opacity: 1; transform: none; }} }}
@media (prefers-reduced-motion: reduce) {{ main {{ animation: none; }} }}
</style>
</head>
<body>
<main>
<div class="brand"><svg width="31" height="31" viewBox="0 0 31 31" aria-hidden="true"><rect width="31" height="31" rx="8" fill="#f5f5f5"/><path d="M8 9h15v4h-5.5v10h-4V13H8z" fill="#101010"/></svg><span>Tessaran</span></div>
<h1>{}</h1>
<p>{}</p>
<p class="message">{}</p>
</main>
<script>setTimeout(function () {{ window.close(); }}, 650);</script>
</body>
</html>
)",
      heading, sub_line, escape_html(message));
  // Content-Length counts bytes. Connection: close matches the listener, which closes the socket
  // after one answer.
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, page.size(), page);
}

// Gives back the redirect URL, port included. The socket is fully set up before `state` is
// touched, so a failure up to then leaves an earlier listener running.
Result<std::string> start_auth_callback(const framework::App& app, AuthCallbackState& state,
                                        std::string_view expected_state) {
  if (expected_state.empty() || expected_state.size() > kMaxAuthStateBytes) {
    return fail("Authentication state has an invalid length");
  }
  log::register_secret(expected_state);
  // Each step runs only if the one before it succeeded, so `made` keeps the first error for the
  // single report below.
  auto made = sys::checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Socket socket(made ? *made : -1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then tells which.
  address.sin_port = 0;
  if (made) made = sys::checked(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address));
  if (made) made = sys::checked(::listen(socket.fd(), 128));
  if (!made) {
    const std::string error = made.error().message();
    log::error(kTarget, "auth callback: could not bind loopback listener: {}", error);
    return fail("Could not start auth callback server: " + error);
  }
  sockaddr_in bound{};
  socklen_t bound_size = sizeof bound;
  auto named = sys::checked(::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_size));
  // The port is read from a sockaddr_in, which is meaningful only for this family.
  if (named && bound.sin_family != AF_INET) named = fs::failure(EAFNOSUPPORT);
  if (!named) {
    const std::string error = named.error().message();
    log::error(kTarget, "auth callback: could not resolve local address: {}", error);
    return fail("Could not resolve auth callback address: " + error);
  }
  // F_SETFL replaces the flags, so the present ones are read and kept. On a blocking socket the
  // accept loop would hang once the queue is empty, and with it the look at the stop flag and the
  // deadlines.
  auto flags = sys::checked(::fcntl(socket.fd(), F_GETFL));
  if (flags) flags = sys::checked(::fcntl(socket.fd(), F_SETFL, *flags | O_NONBLOCK));
  if (!flags) {
    const std::string error = flags.error().message();
    log::error(kTarget, "auth callback: could not set listener non-blocking: {}", error);
    return fail("Could not configure auth callback server: " + error);
  }
  const unsigned port = ntohs(bound.sin_port);
  log::debug(kTarget, "auth callback: listening on 127.0.0.1:{}", port);
  std::string base_url = fmt::format("http://127.0.0.1:{}", port);
  // The path must equal the one judge_request compares with. Built here because base_url is moved
  // into the listener below.
  std::string redirect = base_url + "/oauth/callback";
  auto stop = std::make_shared<std::atomic<bool>>(false);

  std::optional<StopFlag> previous;
  {
    auto guard = state.current_stop.lock();
    if (!guard) return fail("Auth callback state is unavailable");
    previous = std::exchange(**guard, stop);
  }
  // Nothing waits for the earlier listener: it keeps its own port until its loop next looks at the
  // flag.
  if (previous && *previous) (*previous)->store(true);

  // Socket cannot be copied, so the listener sits behind a shared_ptr that the thread's lambda can
  // hold.
  auto listener = std::make_shared<AuthCallbackListener>(
      AuthCallbackListener{app, std::move(base_url), std::string(expected_state), std::move(socket), stop});
  // Counted before the spawn, as a quick thread could otherwise lower the count before it was
  // raised.
  ++running_listeners;
  auto started = threads::spawn_background("auth-callback", [listener]() mutable {
    serve_auth_callback(*listener);
    listener.reset();
    --running_listeners;
  });
  if (!started) {
    --running_listeners;
    // The state keeps this flag; a later start or stop merely sets it again.
    stop->store(true);
    return fail("Could not start auth callback server: " + started.error());
  }
  return redirect;
}

// Takes the flag out of the state, so a second call finds none and does nothing. It returns
// without waiting for the thread to end.
void stop_auth_callback(AuthCallbackState& state) {
  std::optional<StopFlag> taken;
  {
    auto guard = state.current_stop.lock();
    if (!guard) return;
    taken = std::exchange(**guard, std::nullopt);
  }
  if (taken && *taken) (*taken)->store(true);
}

void start_auth_callback_command(framework::Invoke& call) {
  auto state = call.state<AuthCallbackState>("callbackState");
  if (!state) return call.reject(state.error());
  auto expected = call.arg<std::string>("expectedState");
  if (!expected) return call.reject(expected.error());
  call.answer(start_auth_callback(call.app(), **state, *expected));
}

// Resolves even when there is no state or no listener, so a caller may stop without knowing
// whether one runs.
void stop_auth_callback_command(framework::Invoke& call) {
  if (auto* state = call.app().try_state<AuthCallbackState>()) stop_auth_callback(*state);
  call.resolve(nullptr);
}

}  // namespace tessaran::session
