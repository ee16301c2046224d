// The headless desktop under the contract: the page side is played through its hooks.

#include "backend.h"
#include "platform/headless/headless_platform.h"
#include "wait_until.h"

namespace tessaran::platform::conformance {
namespace {

using headless::HeadlessPlatform;

// Drives the headless platform as the contract's backend, calling its hooks where a real page
// would run script. The calls and scheme requests return pending answers, which the polls look at
// without waiting, while pump_until lets the desktop work on them. The platform keeps a pointer to
// the host, so the host must outlive it.
class HeadlessBackend final : public Backend {
 public:
  explicit HeadlessBackend(ContractHost& host) : desktop_(std::make_unique<HeadlessPlatform>()) {
    desktop_->set_host(&host);
    (void)desktop_->register_uri_scheme("tessaran-test", {});
  }

  Platform& platform() override { return *desktop_; }

  bool pump_until(const std::function<bool()>& done) override {
    if (desktop_) return desktop_->wait_until(done, std::chrono::seconds(60));
    // Gone: only other threads can still make progress.
    return tessaran::testing::wait_until(done, std::chrono::seconds(60), std::chrono::milliseconds(5));
  }

  // Nothing loads on this desktop: a webview shows its URL from the start.
  bool page_ready(const std::string& label, const std::string&) override { return desktop_->has_webview(label); }

  AnswerPoll page_call(const std::string& label, const std::string& command, const Json& payload) override {
    auto pending = desktop_->invoke(label, command, payload);
    // The poll holds the pending answer itself and not the backend. ready() is asked first, so the
    // loop in pump_until can go on working until the answer is there.
    return [pending]() -> std::optional<IpcAnswer> {
      if (!pending->ready()) return std::nullopt;
      return pending->get();
    };
  }

  FetchPoll page_fetch(const std::string& label, const std::string& url) override {
    auto pending = desktop_->request_scheme(label, url);
    return [pending]() -> std::optional<Fetched> {
      if (!pending->ready()) return std::nullopt;
      auto response = pending->get();
      // The body is bytes, and building the string from its whole range keeps any zero bytes in
      // it.
      return Fetched{response.status, std::string(response.body.begin(), response.body.end())};
    };
  }

  void page_navigate(const std::string& label, const std::string& url) override {
    desktop_->begin_navigation(label, url);
  }

  void page_add_frame(const std::string& label, const std::string& url) override {
    // Marked as an iframe, because the host must see the request as a subframe's and the webview
    // must keep its own URL.
    desktop_->begin_navigation(label, url, headless::Frame::Iframe, false);
  }

  void page_download(const std::string& label, const std::string& url) override {
    (void)desktop_->fire_download(label, url);
  }

  // Leaves desktop_ null, which is what pump_until looks at to choose its other way of waiting.
  void destroy() override { desktop_.reset(); }

 private:
  std::unique_ptr<HeadlessPlatform> desktop_;
};

}  // namespace

// The reason is left unnamed because this backend needs nothing from the machine and never returns
// null.
std::unique_ptr<Backend> make_headless(ContractHost& host, std::string&) {
  return std::make_unique<HeadlessBackend>(host);
}

}  // namespace tessaran::platform::conformance
