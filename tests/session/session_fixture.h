/*
 * Points the process-wide hooks of the session code at objects owned by one test and releases them
 * afterwards, so that tests do not see each other's state. Code under test reaches the fake jar
 * through the CookieJarBackend interface: a request is queued under one lock and run later under
 * another, so no caller is answered from inside its own call. What the code reports ends up in the
 * recording client, and its breadcrumbs in the hub's scope, where the free helpers search for
 * them.
 */
#pragma once

// What the session tests share: a cookie store answered by a loop thread of its own
// (which a test can stall or drive by hand), a recording crash-report client, and a
// fixture with a temp app-data folder, the key-file vault key and the product domain
// "tessaran.test".

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log/report_scope.h"
#include "base/runtime.h"
#include "crash/report_once.h"
#include "product_api/api_client.h"
#include "session/cookie_jar.h"
#include "session/cookies.h"
#include "session/quiet_window.h"
#include "session/read_cookies.h"
#include "session/vault.h"
#include "session/vault_crypto.h"
#include "session/verify.h"
#include "temp_home.h"

namespace tessaran::session::testing_support {

// A cookie store whose "main thread" is a loop thread: it runs queued requests unless
// stalled; in manual mode only pump() runs them.
class FakeJar final : public CookieJarBackend {
 public:
  explicit FakeJar(bool manual = false) : manual_(manual) {
    if (!manual_) loop_ = std::thread([this] { run(); });
  }
  // stopping_ is set under the lock so that run() cannot miss it between its check and its wait.
  // Requests still queued are dropped, even in a stalled jar. In manual mode there is no thread to
  // join.
  ~FakeJar() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (loop_.joinable()) loop_.join();
  }

  bool has_main_webview() const override { return has_main.load(); }
  // The reply runs later, on the loop thread or inside pump(), with cookies_mutex_ held. It must
  // therefore not call add() or cookies(), which take the same mutex; queueing further requests is
  // fine.
  void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) override {
    // Counted as it is queued: a test that waits for the count may then queue what must come after.
    post(
        [this, reply = std::move(reply)]() mutable {
          // Looked at when the request runs, not when it is queued, so the flag also affects reads
          // that are already waiting.
          if (drop_replies.load()) return;  // the reply goes uncalled
          std::lock_guard<std::mutex> lock(cookies_mutex_);
          if (fail_reads) return reply(fail(*fail_reads));
          reply(cookies_);
        },
        &reads);
  }
  // Success means queued, not stored: the cookie shows up once the loop or pump() has run the
  // task. A refusal is returned at once and queues nothing.
  Result<void> set_cookie(const SessionCookie& cookie) override {
    if (refuse_sets.load()) return fail("the main loop is gone");
    post([this, cookie] {
      std::lock_guard<std::mutex> lock(cookies_mutex_);
      // A cookie with the same name and domain is replaced whatever its path, whereas
      // delete_cookie also needs the path to match.
      std::erase_if(cookies_,
                    [&](const SessionCookie& c) { return c.name == cookie.name && c.domain == cookie.domain; });
      cookies_.push_back(cookie);
      sets.push_back(cookie);
    });
    return {};
  }

  Result<void> delete_cookie(const SessionCookie& cookie) override {
    if (refuse_deletes.load()) return fail("the main loop is gone");
    post([this, cookie] {
      std::lock_guard<std::mutex> lock(cookies_mutex_);
      std::erase_if(cookies_, [&](const SessionCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
      });
      // Recorded even if no cookie matched, so this lists what was asked for and not what was
      // removed.
      deletes.push_back(cookie);
    });
    return {};
  }

  // Bypasses the queue, so it works at once and on a stalled jar. It replaces no existing cookie
  // and is not recorded in sets.
  void add(SessionCookie cookie) {
    std::lock_guard<std::mutex> lock(cookies_mutex_);
    cookies_.push_back(std::move(cookie));
  }
  std::vector<SessionCookie> cookies() {
    std::lock_guard<std::mutex> lock(cookies_mutex_);
    return cookies_;
  }
  // Requests made while stalled stay queued and run in order after release; a task that is already
  // running is not interrupted.
  void stall(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stalled_ = on;
    }
    wake_.notify_all();
  }
  // Takes the whole queue in one swap and runs it unlocked, so a task may queue more without a
  // deadlock. Those wait for the next call and are not in the returned count.
  std::size_t pump() {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks.swap(queue_);
    }
    for (auto& task : tasks) task();
    return tasks.size();
  }
  std::size_t queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  std::atomic<bool> has_main{true};
  std::atomic<bool> drop_replies{false};
  std::atomic<bool> refuse_sets{false};
  std::atomic<bool> refuse_deletes{false};
  std::atomic<int> reads{0};
  std::optional<std::string> fail_reads;  // set before use
  std::vector<SessionCookie> sets;        // under cookies_mutex_, read after pumping
  std::vector<SessionCookie> deletes;     // under cookies_mutex_, read after pumping

 private:
  void post(std::function<void()> task, std::atomic<int>* count = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Raised inside the lock: whoever sees the new count and then queues something must first
      // get this mutex, and so lands behind this task.
      if (count != nullptr) ++*count;
      queue_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // Stopping is tested apart from stalling, so a stalled jar can still be destroyed.
      wake_.wait(lock, [this] { return stopping_ || (!stalled_ && !queue_.empty()); });
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // The task runs unlocked so that it, or another thread, can queue requests meanwhile.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  bool manual_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  bool stalled_ = false;                     // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::mutex cookies_mutex_;
  std::vector<SessionCookie> cookies_;  // guarded by cookies_mutex_
  std::thread loop_;
};

class RecordingClient final : public report::ReportClient {
 public:
  const report::ClientOptions& options() const override { return options_; }
  void capture_event(const report::ReportEvent& event) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  // A copy, so a test can loop over it while other threads still report.
  std::vector<report::ReportEvent> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // The messages of reported events (operations and once-per-run reports).
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.message.value_or(""));
    return out;
  }
  // Looks at the operation tag alone; a report sent without that tag has to be found by its
  // message.
  bool reported_operation(const std::string& operation) {
    for (const auto& e : events()) {
      auto it = e.tags.find("shell.operation");
      if (it != e.tags.end() && it->second == operation) return true;
    }
    return false;
  }

 private:
  // The high limit leaves room for the breadcrumbs of a long test, which are searched at its end.
  report::ClientOptions options_{.max_breadcrumbs = 1000, .before_breadcrumb = {}};
  std::mutex mutex_;
  std::vector<report::ReportEvent> events_;
};

inline std::vector<std::string> breadcrumbs() {
  std::vector<std::string> out;
  for (const auto& b : report::process_hub().scope().breadcrumbs) out.push_back(b.message.value_or(""));
  return out;
}

// Compares the start only, so a test can leave out the varying end of a message.
inline bool has_breadcrumb_starting(const std::string& prefix) {
  for (const auto& b : breadcrumbs()) {
    if (b.starts_with(prefix)) return true;
  }
  return false;
}

// The default domain has a leading dot while stored() below uses the bare one, so a test can tell
// a jar cookie from a vault cookie.
inline SessionCookie jar_cookie(std::string name, std::string value,
                                std::optional<std::string> domain = ".tessaran.test",
                                std::optional<std::int64_t> expires = std::nullopt) {
  SessionCookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  c.expires_unix = expires;
  return c;
}

inline StoredSessionCookie stored(std::string name, std::string value, std::optional<std::int64_t> expires = {}) {
  StoredSessionCookie s;
  s.name = std::move(name);
  s.value = std::move(value);
  s.domain = "tessaran.test";
  s.path = "/";
  s.expires_unix = expires;
  return s;
}

// Vault saves and clears run on the process runtime's pool and may outlive their test:
// its threads are joined before the program's statics go at exit.
class JoinRuntimeAtExit final : public ::testing::Environment {
 public:
  void TearDown() override { runtime::shutdown_global(); }
};
// GoogleTest takes ownership of the environment, so it is never deleted here. As an inline
// variable it is registered once per program, however many test files include this header.
inline ::testing::Environment* const join_runtime_at_exit = ::testing::AddGlobalTestEnvironment(new JoinRuntimeAtExit);

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    product_api::set_api_base_for_test("https://api.tessaran.test/app/api");
    set_product_domain_for_test("tessaran.test");
    reset_session_verify_url_for_test();
    const auto dir = data_dir.path() / "app";
    // The lambda holds its own copy of the path, so it does not depend on the local variable.
    set_session_data_dir_resolver([dir]() -> Result<std::filesystem::path> { return dir; });
    install_vault_key_stores(nullptr, std::make_shared<KeyFileStore>(dir / kVaultKeyFileName));
    set_vault_file_ops(nullptr);
    crash::reset_report_keys_for_test();
    // Replaces the scope as a whole, which drops the breadcrumbs of earlier tests.
    report::process_hub().configure_scope([](report::Scope& s) { s = report::Scope{}; });
    report::process_hub().bind_client(reports);
    signed_out_at() = 0;
    set_jar_wait_limit_for_test(std::chrono::seconds(3));
    install_cookie_jar(jar);
  }
  void TearDown() override {
    // Uninstalled before the fixture lets go of it; when that was the last handle, the jar's
    // thread is joined here.
    install_cookie_jar(nullptr);
    jar.reset();
    report::process_hub().bind_client(nullptr);
    set_session_data_dir_resolver(nullptr);
    set_vault_file_ops(nullptr);
    install_vault_key_stores(nullptr, nullptr);
    product_api::set_api_base_for_test(std::nullopt);
    set_product_domain_for_test(std::nullopt);
    reset_session_verify_url_for_test();
    signed_out_at() = 0;
  }
  std::filesystem::path vault_file() const { return data_dir.path() / "app" / kVaultFileName; }

  testing::TempDir data_dir;
  std::shared_ptr<RecordingClient> reports = std::make_shared<RecordingClient>();
  std::shared_ptr<FakeJar> jar = std::make_shared<FakeJar>();
};

}  // namespace tessaran::session::testing_support
