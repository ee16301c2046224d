#pragma once

// A change watcher driven by the test: it delivers the notifications the test emits,
// on the test's thread, and can be told to fail at creation or at watch time.

#include <memory>
#include <optional>
#include <string>

#include "sync/engine/change_watcher.h"

namespace tessaran::sync::fakes {

struct FakeChangeWatcherScript {
  std::optional<std::string> create_error;
  std::optional<std::string> watch_error;
  ChangeHandler handler;
  std::filesystem::path root;
  bool stopped = false;

  void emit(ChangeKind kind, std::vector<std::filesystem::path> paths) const {
    if (handler && !stopped) handler(ChangeNotification{std::nullopt, kind, std::move(paths)});
  }
  void emit_error(std::string text) const {
    if (handler && !stopped) handler(ChangeNotification{std::move(text), ChangeKind::Other, {}});
  }

  ChangeWatcherFactory factory() {
    return [this](ChangeHandler given) -> Result<std::unique_ptr<ChangeWatcher>> {
      if (create_error) return fail(*create_error);
      handler = std::move(given);
      return std::unique_ptr<ChangeWatcher>(std::make_unique<Watcher>(*this));
    };
  }

 private:
  class Watcher final : public ChangeWatcher {
   public:
    explicit Watcher(FakeChangeWatcherScript& script) : script_(script) {}
    Result<void> watch(const std::filesystem::path& root) override {
      if (script_.watch_error) return fail(*script_.watch_error);
      script_.root = root;
      return {};
    }
    void stop() override { script_.stopped = true; }

   private:
    FakeChangeWatcherScript& script_;
  };
};

}  // namespace tessaran::sync::fakes
