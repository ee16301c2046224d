// read_session_cookies against a jar of 2,000 cookies: p50 and p99 per call at 1 and
// 32 concurrent callers, each as a ratio to a direct jar read under the same load, and
// the threads the process holds while the main loop stalls for 5 s with 32 readers.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "product_api/api_client.h"
#include "session/cookie_jar.h"
#include "session/read_cookies.h"

namespace {

using namespace tessaran;
using namespace tessaran::session;
using Micros = std::chrono::duration<double, std::micro>;

// A cookie store answered by a loop thread of its own, as the main thread would.
class LoopJar final : public CookieJarBackend {
 public:
  explicit LoopJar(std::size_t count) {
    // For a count of 2,000 this makes 1,999 fillers, c0 to c1998, and the refresh cookie after the
    // loop completes the number. A count of 0 or 1 still yields that one cookie.
    for (std::size_t i = 0; i + 1 < count; ++i) {
      SessionCookie c;
      c.name = "c" + std::to_string(i);
      c.value = std::string(40, 'v');
      c.domain = ".example" + std::to_string(i % 50) + ".org";
      c.path = "/";
      cookies_.push_back(std::move(c));
    }
    SessionCookie refresh;
    refresh.name = "QX_REFRESH";
    refresh.value = "bench-refresh";
    refresh.domain = ".tessaran.com";
    refresh.path = "/";
    cookies_.push_back(refresh);
    // Started only once cookies_ is full: the loop thread reads the list without the lock, so
    // nothing may change it from here on.
    loop_ = std::thread([this] { run(); });
  }
  // Setting the flag under the lock keeps run() from missing it between its check and its sleep.
  // The join waits for a task already running; tasks still queued are dropped and their replies
  // never called.
  ~LoopJar() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    loop_.join();
  }
  bool has_main_webview() const override { return true; }
  void get_all_cookies(std::function<void(Result<std::vector<SessionCookie>>)> reply) override {
    // The reply runs on the loop thread, one request at a time, and copying the whole list is part
    // of each call's cost.
    post([this, reply = std::move(reply)] { reply(cookies_); });
  }
  // Writes and deletes change nothing, which keeps the unlocked reads of cookies_ valid.
  Result<void> set_cookie(const SessionCookie&) override { return {}; }
  Result<void> delete_cookie(const SessionCookie&) override { return {}; }
  // Holds back queued tasks but does not interrupt one that is running. Requests posted meanwhile
  // pile up and are answered in order once the stall is lifted.
  void stall(bool on) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stalled_ = on;
    }
    wake_.notify_all();
  }

 private:
  void post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_all();
  }
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      // Stopping is tested apart from the stall, so a jar destroyed while stalled still ends its
      // thread instead of hanging in join().
      wake_.wait(lock, [this] { return stopping_ || (!stalled_ && !queue_.empty()); });
      if (stopping_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      // The task runs unlocked, so callers can post while the list is copied, and a reply that
      // posts again does not deadlock on the mutex.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  std::vector<SessionCookie> cookies_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stalled_ = false;
  bool stopping_ = false;
  std::thread loop_;
};

// A read straight from the store, without the session's logic or its shared request.
void direct_read(CookieJarBackend& jar) {
  std::promise<Result<std::vector<SessionCookie>>> promise;
  auto future = promise.get_future();
  // Capturing the promise by reference relies on get() below holding this frame until the value is
  // set. There is no timeout: on a stalled jar this would block until the stall ends.
  jar.get_all_cookies([&promise](Result<std::vector<SessionCookie>> list) { promise.set_value(std::move(list)); });
  benchmark::DoNotOptimize(future.get());
}

// All threads share `call`, so it must bear concurrent use. Each writes only to its own vector, so
// the samples need no lock; they are merged after the joins and sorted, as percentile() requires.
std::vector<double> timed_calls(int callers, int calls_each, const std::function<void()>& call) {
  std::vector<std::vector<double>> per(callers);
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < calls_each; ++i) {
        const auto start = std::chrono::steady_clock::now();
        call();
        per[t].push_back(Micros(std::chrono::steady_clock::now() - start).count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<double> all;
  for (auto& samples : per) all.insert(all.end(), samples.begin(), samples.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Takes ascending, non-empty samples; with none, size() - 1 would wrap around. For 1,280 samples
// p99 is index 1267 (1267.2 cut down), and the min keeps p = 1.0 on the last one.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// Skips the 8 characters of "Threads:" and lets stoi pass over the blank after it. Gives -1 if the
// line is not found.
int threads_alive() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

void BM_ReadSessionCookies(benchmark::State& state) {
  product_api::set_api_base_for_test("https://www.tessaran.com/app/api");
  auto jar = std::make_shared<LoopJar>(2000);
  install_cookie_jar(jar);
  const int callers = static_cast<int>(state.range(0));
  // One caller gives 400 samples; 32 callers with 40 calls each give 1,280.
  const int calls = callers == 1 ? 400 : 40;
  for (auto _ : state) {
    auto direct = timed_calls(callers, calls, [&] { direct_read(*jar); });
    auto session = timed_calls(callers, calls, [] { benchmark::DoNotOptimize(read_session_cookies("bench")); });
    state.counters["p50_us"] = percentile(session, 0.50);
    state.counters["p99_us"] = percentile(session, 0.99);
    state.counters["p50_ratio"] = percentile(session, 0.50) / percentile(direct, 0.50);
    state.counters["p99_ratio"] = percentile(session, 0.99) / percentile(direct, 0.99);
  }
  install_cookie_jar(nullptr);
}
BENCHMARK(BM_ReadSessionCookies)->Arg(1)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThreadsDuringStall(benchmark::State& state) {
  product_api::set_api_base_for_test("https://www.tessaran.com/app/api");
  auto jar = std::make_shared<LoopJar>(2000);
  install_cookie_jar(jar);
  for (auto _ : state) {
    // Counted after the jar is built, so its loop thread is in the baseline and not in the
    // difference.
    const int before = threads_alive();
    jar->stall(true);
    int peak = before;
    std::vector<std::thread> readers;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // 32 callers keep reading through the whole stall, each giving up after 3 s.
    for (int i = 0; i < 32; ++i) {
      readers.emplace_back([end] {
        while (std::chrono::steady_clock::now() < end) (void)read_webview_cookie_jar("bench", true);
      });
    }
    while (std::chrono::steady_clock::now() < end) {
      // Sampled about every 50 ms, so a thread that lives for less time can go uncounted.
      peak = std::max(peak, threads_alive());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Readers check the time only between calls, so a read begun just before the end runs on past
    // it. The stall is lifted only after they have all returned.
    for (auto& reader : readers) reader.join();
    jar->stall(false);
    state.counters["threads_before"] = before;
    state.counters["threads_peak"] = peak;
    // With 2 threads before and a peak of 36, this gives 2; 0 means the readers added no threads
    // but their own.
    state.counters["threads_beyond_callers"] = peak - before - 32;
  }
  install_cookie_jar(nullptr);
}
BENCHMARK(BM_ThreadsDuringStall)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
