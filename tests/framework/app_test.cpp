// The application around the bridge: events, schemes, plugins, run and window
// events, windows by label, the main thread.
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/threads.h"
#include "framework_fixture.h"

namespace tessaran::framework::testing {
namespace {

// Runs a complete application against the headless desktop: a test builds an app, has the desktop
// fire page calls, closes, downloads or scheme requests, and compares what the pages, handlers and
// plugins saw. Emits are queued for the main thread, so deliveries are read after the loop has run
// through run_until_idle or wait_until. Call order is made visible by one string log that the
// plugins here and the program's own callbacks both append to. Access grants come before the build
// in the tests whose pages call commands, because even listening to an event is such a call.
class RecordingPlugin final : public Plugin {
 public:
  // `start` is the result that initialize will hand back. The default is success, so a test passes
  // an error only for the plugin that should stop the build.
  RecordingPlugin(std::string name, std::vector<std::string>& log, Result<void> start = {})
      : name_(std::move(name)), log_(log), start_(std::move(start)) {}
  std::string name() const override { return name_; }
  Result<void> initialize(App&) override {
    // Logged before the result is returned, so a plugin that fails still leaves its init line and
    // the log shows how far the build came.
    log_.push_back("init " + name_);
    return start_;
  }
  std::vector<std::string> page_scripts() const override { return {"/* " + name_ + " */"}; }
  void on_run_event(App&, RunEvent& event) override {
    // The kind is written as its number, which is why the expected logs read "run 0", "run 1" and
    // "run 2".
    log_.push_back(fmt::format("{} run {}", name_, static_cast<int>(event.kind)));
  }
  void on_window_event(App&, const std::string& label, WindowEvent& event) override {
    // Window events of other kinds are dropped, so that they cannot upset the exact comparisons of
    // the log.
    if (event.kind == WindowEvent::Kind::CloseRequested) log_.push_back(name_ + " close " + label);
  }

 private:
  std::string name_;
  // A reference, not a copy: several plugins and the test write to the same list, and the order
  // between them is what is compared.
  std::vector<std::string>& log_;
  Result<void> start_;
};

class AppTest : public FrameworkTest {};

TEST_F(AppTest, TargetedEventsReachOnlyTheirPageAndBroadcastsReachEveryListener) {
  // Listening goes through `plugin:event|listen`, a command like others, so both listening pages
  // need a grant. `about` calls nothing and gets none.
  access->grant("*", "main");
  access->grant("*", "preferences");
  build();
  open_window("main");
  open_window("preferences");
  open_window("about");  // listens to nothing
  // Both pages listen to both events. If `preferences` then misses the auth callback, it is
  // because the event was aimed at `main`, not because nobody listened there.
  for (const char* label : {"main", "preferences"}) {
    ASSERT_TRUE(desktop.call(label, "plugin:event|listen", {{"event", "tessaran://auth-callback"}}).ok);
    ASSERT_TRUE(desktop.call(label, "plugin:event|listen", {{"event", "tessaran://sync-state-changed"}}).ok);
  }
  std::vector<Event> native;
  app->listen("tessaran://sync-state-changed", [&](const Event& event) { native.push_back(event); });

  ASSERT_TRUE(app->emit_to("main", "tessaran://auth-callback", {{"code", "secret"}}));
  ASSERT_TRUE(app->emit("tessaran://sync-state-changed", {{"links", 2}}));
  desktop.run_until_idle();

  auto main_events = desktop.delivered_events("main");
  // `main` has the targeted event and the broadcast, in the order they were emitted; `preferences`
  // has the broadcast alone.
  ASSERT_EQ(main_events.size(), 2u);
  EXPECT_EQ(main_events[0], (Json{{"event", "tessaran://auth-callback"}, {"payload", {{"code", "secret"}}}}));
  auto prefs = desktop.delivered_events("preferences");
  ASSERT_EQ(prefs.size(), 1u);
  EXPECT_EQ(prefs[0]["event"], "tessaran://sync-state-changed");
  // Looks at messages rather than events: a page without a listener is not sent anything at all,
  // so nothing depends on the page ignoring it.
  EXPECT_TRUE(desktop.delivered_messages("about").empty());
  ASSERT_EQ(native.size(), 1u);
  EXPECT_EQ(native[0].payload["links"], 2);

  // The space and the `!` are outside the permitted characters. The name is refused at the call
  // itself, so the error comes back to the emitter.
  EXPECT_EQ(app->emit("bad name!", nullptr).error(),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

TEST_F(AppTest, PageListenersFollowThePageAndPageEventsStayWithPages) {
  access->grant("*", "main");
  access->grant("*", "preferences");
  build();
  open_window("main");
  open_window("preferences");
  // The answer carries the listener's id, which the page must hand back as `eventId` to unlisten.
  auto id = desktop.call("main", "plugin:event|listen", {{"event", "tessaran://locale-changed"}});
  ASSERT_TRUE(id.ok);
  bool native_heard = false;
  // Listens on the native side to the very name a page emits below; the flag has to stay false
  // even after the loop has run.
  app->listen("deep-link://new-url", [&](const Event&) { native_heard = true; });

  // A page emits to another page; a page cannot pose as the native side.
  ASSERT_TRUE(
      desktop.call("preferences", "plugin:event|emit", {{"event", "tessaran://locale-changed"}, {"payload", "de_DE"}})
          .ok);
  ASSERT_TRUE(desktop.call("preferences", "plugin:event|emit", {{"event", "deep-link://new-url"}}).ok);
  desktop.run_until_idle();
  // This one delivery is also the baseline for the end of the test, where the count must still be
  // 1 after another emit.
  EXPECT_EQ(desktop.delivered_events("main", "tessaran://locale-changed").size(), 1u);
  EXPECT_FALSE(native_heard);

  // Unlisten stops delivery; so does a new document.
  ASSERT_TRUE(
      desktop.call("main", "plugin:event|unlisten", {{"event", "tessaran://locale-changed"}, {"eventId", value(id)}})
          .ok);
  // An emit that no longer has a listener is still a success; only the unchanged delivery count
  // shows that unlisten worked.
  ASSERT_TRUE(app->emit("tessaran://locale-changed", "fr_FR"));
  ASSERT_TRUE(desktop.call("preferences", "plugin:event|listen", {{"event", "tessaran://x"}}).ok);
  // Started means a new document is loading in the same webview. The listener registered just
  // before belonged to the old document, so the next emit must not reach the page.
  desktop.fire_load("preferences", LoadState::Started, kShellUrl);
  ASSERT_TRUE(app->emit("tessaran://x", nullptr));
  desktop.run_until_idle();
  EXPECT_EQ(desktop.delivered_events("main", "tessaran://locale-changed").size(), 1u);
  EXPECT_TRUE(desktop.delivered_events("preferences", "tessaran://x").empty());
}

TEST_F(AppTest, EmitFromAWorkerThreadIsDeliveredOnTheMainThread) {
  access->grant("*", "main");
  build();
  open_window("main");
  ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", "tessaran://tick"}}).ok);
  std::thread worker([&] { ASSERT_TRUE(app->emit_to("main", "tessaran://tick", 1)); });
  // Joining first makes sure the emit has returned, so an empty delivery list means the event is
  // waiting in the queue and not that it was yet to be sent.
  worker.join();
  EXPECT_TRUE(desktop.delivered_events("main").empty());  // queued for the main thread
  desktop.run_until_idle();
  EXPECT_EQ(desktop.delivered_events("main", "tessaran://tick").size(), 1u);
}

TEST_F(AppTest, SchemeRequestsCanBeAnsweredFromAWorkerThread) {
  build([](AppBuilder& builder) {
    // The handler returns before the request is answered. Request and responder are moved into the
    // thread, so the detached thread needs nothing from the handler's stack.
    builder.register_uri_scheme(
        "tessaran-local", [](App&, platform::SchemeRequest request, platform::SchemeResponder responder) {
          std::thread([request = std::move(request), responder = std::move(responder)] {
            std::string body = "served " + request.url;
            responder(platform::SchemeResponse{200, {{"Content-Type", "text/plain"}}, {body.begin(), body.end()}});
          }).detach();
        });
  });
  open_window("main");
  auto response = desktop.request_scheme("main", "tessaran-local://localhost/a.png");
  // The thread finishes in its own time, so the test waits for the answer instead of running the
  // loop until it is idle.
  ASSERT_TRUE(desktop.wait_until([&] { return response->ready(); }));
  EXPECT_EQ(response->get().status, 200);
  auto body = response->get().body;
  EXPECT_EQ(std::string(body.begin(), body.end()), "served tessaran-local://localhost/a.png");
  // The answer was given on the worker's own thread; the handler did not have to bring it back to
  // the main thread first.
  EXPECT_NE(response->answered_on(), std::this_thread::get_id());
  // A scheme that nobody registered still gets an answer, status 404, so the page's request is not
  // left open.
  EXPECT_EQ(desktop.request_scheme("main", "unknown://x")->get().status, 404);
}

TEST_F(AppTest, PluginsStartInOrderAndSeeEveryEventFirst) {
  std::vector<std::string> log;
  build([&](AppBuilder& builder) {
    builder.plugin(std::make_unique<RecordingPlugin>("log", log))
        .plugin(std::make_unique<RecordingPlugin>("window-state", log))
        .setup([&](App&) -> Result<void> {
          log.push_back("setup");
          return {};
        })
        .on_run_event(
            [&](App&, RunEvent& event) { log.push_back(fmt::format("app run {}", static_cast<int>(event.kind))); })
        .on_window_event([&](App&, const std::string& label, WindowEvent& event) {
          if (event.kind == WindowEvent::Kind::CloseRequested) log.push_back("app close " + label);
        });
  });
  // Plugins start in the order they were added, setup runs once both are up and may therefore use
  // them, and the first run event comes after setup. Within that event the plugins again precede
  // the program.
  EXPECT_EQ(log, (std::vector<std::string>{"init log", "init window-state", "setup", "log run 0", "window-state run 0",
                                           "app run 0"}));
  open_window("main");
  // The plugins' page scripts become the window's init scripts in registration order, so a later
  // plugin's script may build on an earlier one's.
  EXPECT_EQ(desktop.webview("main")->init_scripts, (std::vector<std::string>{"/* log */", "/* window-state */"}));
  // Drops the start-up lines, so the next comparison covers the close alone.
  log.clear();
  // Closing the last window asks to exit; plugins see each event before the program.
  EXPECT_TRUE(desktop.request_close("main"));
  // One close gives three rounds of three lines: the close request, then run event 1, the request
  // to exit, then run event 2, the exit itself. Nobody prevents the close or the exit here; either
  // would cut the sequence short.
  EXPECT_EQ(log, (std::vector<std::string>{"log close main", "window-state close main", "app close main", "log run 1",
                                           "window-state run 1", "app run 1", "log run 2", "window-state run 2",
                                           "app run 2"}));
  // An exit caused by the last window closing, with no call to exit(), ends with code 0.
  EXPECT_EQ(desktop.quit_code(), 0);
}

TEST_F(AppTest, BuildFailuresNameTheirCause) {
  std::vector<std::string> log;
  // Built directly, without the fixture's helper, to get at the BuildError. Building consumes the
  // builder, so each case below has its own.
  AppBuilder failing;
  failing.plugin(std::make_unique<RecordingPlugin>("log", log, fail("cannot open the log folder")))
      .plugin(std::make_unique<RecordingPlugin>("opener", log));
  auto built = std::move(failing).build(desktop);
  ASSERT_FALSE(built);
  // The plugin's name is a field of its own besides being part of the text, so a caller need not
  // parse the message to learn which plugin failed.
  EXPECT_EQ(built.error().plugin, "log");
  EXPECT_EQ(built.error().text, "failed to initialize plugin `log`: cannot open the log folder");
  // Starting stops at the first failure: `opener` was added after `log` and was never initialized.
  EXPECT_EQ(log, std::vector<std::string>{"init log"});

  AppBuilder reserved;
  // `event` is the name pages already use in `plugin:event|listen`, so a plugin may not take it.
  reserved.plugin(std::make_unique<RecordingPlugin>("event", log));
  EXPECT_FALSE(std::move(reserved).build(desktop));

  AppBuilder twice;
  // States are told apart by type alone, so two strings collide whatever their values. The build
  // fails, and since no plugin is at fault the error names none.
  twice.manage(std::string("a")).manage(std::string("b"));
  auto duplicate = std::move(twice).build(desktop);
  ASSERT_FALSE(duplicate);
  EXPECT_FALSE(duplicate.error().plugin);
}

TEST_F(AppTest, SetupFailureIsFatal) {
  build([](AppBuilder& builder) { builder.setup([](App&) -> Result<void> { return fail("capability refused"); }); });
  // The text arrives just as setup gave it, without a prefix like the one put before a plugin's
  // failure.
  EXPECT_EQ(fatal_text, "capability refused");
}

TEST_F(AppTest, StateIsOnePerTypeForTheWholeRun) {
  build([](AppBuilder& builder) { builder.manage(std::string("first")); });
  EXPECT_EQ(app->state<std::string>(), "first");
  EXPECT_FALSE(app->manage(std::string("second")));  // the existing state stays
  EXPECT_EQ(app->state<std::string>(), "first");
  // try_state answers null for a type that is not managed, so a caller can ask without knowing
  // whether the state is there.
  EXPECT_EQ(app->try_state<int>(), nullptr);
  // States can still be added after the build, as long as the type is new.
  EXPECT_TRUE(app->manage(7));
  EXPECT_EQ(*app->try_state<int>(), 7);
}

// Each state records its end; the order the registry ends them in is what the run relies on.
template <int N>
struct Ending {
  explicit Ending(std::vector<int>& ends) : log(&ends) {}
  // Moving leaves null in the source, so only the object that finally holds the state records an
  // end. Otherwise each temporary passed to manage() would push N as well.
  Ending(Ending&& other) noexcept : log(std::exchange(other.log, nullptr)) {}
  ~Ending() {
    if (log != nullptr) log->push_back(N);
  }
  // Null once the object has been moved from; the destructor then records nothing.
  std::vector<int>* log;
};

TEST_F(AppTest, TheLastHandleEndsTheStatesInReverseOrderWithTheNamedOnesLastAndWeakHandlesStopAtTheEnd) {
  std::vector<int> ended;
  build([&](AppBuilder& builder) {
    // The types to end last are named before they are managed. Ending<3> is added only after the
    // build and still falls under the rule.
    builder.end_last<Ending<1>, Ending<3>>().manage(Ending<1>(ended)).manage(Ending<2>(ended));
  });
  app->manage(Ending<3>(ended));
  app->manage(Ending<4>(ended));
  const WeakApp weak(*app);
  // The locked handle is a temporary and is gone at the end of this statement, so it does not keep
  // the application alive later on.
  ASSERT_TRUE(weak.lock());

  app->stop();
  EXPECT_TRUE(app->end_weak_handles(std::chrono::seconds(5)));
  EXPECT_FALSE(weak.lock());  // the run is over, though the application is still here
  // Stopping the run and cutting off the weak handles ends no state. The states last until the
  // final strong handle, which is dropped on the next line.
  EXPECT_TRUE(ended.empty());
  app.reset();
  EXPECT_TRUE(weak.expired());
  // The states were added as 1, 2, 3, 4. With the named 1 and 3 set aside, the rest end in
  // reverse, 4 then 2; the named ones follow in the order end_last lists them, 1 then 3.
  EXPECT_EQ(ended, (std::vector<int>{4, 2, 1, 3}));
}

TEST_F(AppTest, LabelsAreUniqueAndFailedCreationsLeaveNoTrace) {
  build();
  open_window("main");
  platform::WindowSpec again;
  again.webview.label = "main";
  EXPECT_EQ(app->create_window(again).error(), "a webview with label `main` already exists");
  // Child webviews and windows share one set of labels, so a tab cannot be called `main` even
  // inside the window `main`.
  platform::ChildWebviewSpec tab;
  tab.webview.label = "main";
  EXPECT_EQ(app->add_child_webview("main", tab).error(), "a webview with label `main` already exists");

  // The last argument limits the failure to one call, so that the retry with the same spec can
  // show the label is free again.
  desktop.fail_operation(Op::WindowCreate, "no display", 1);
  platform::WindowSpec about;
  about.webview.label = "about";
  EXPECT_EQ(app->create_window(about).error(), "no display");
  EXPECT_FALSE(app->get_webview("about"));
  EXPECT_TRUE(app->create_window(about));  // the failure was for one call only
  // `main` was created first but comes second, so the list must not be read as the order of
  // creation.
  EXPECT_EQ(app->webview_labels(), (std::vector<std::string>{"about", "main"}));
}

TEST_F(AppTest, MainThreadWorkRunsInlineOnMainAndWaitsElsewhere) {
  build();
  open_window("main");
  auto inline_result =
      app->run_on_main_within(framework::kMainThreadAnswerLimit, [&] { return desktop.is_main_thread(); });
  // On the main thread the work has to run inline: if it were queued, the caller would block the
  // very loop that should run it until the limit passed.
  EXPECT_TRUE(inline_result && *inline_result);

  // Both results start as failures, so work that never ran cannot pass for a success.
  Result<bool> from_worker = fail("not run");
  Result<void> shown = fail("not run");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    from_worker = app->run_on_main_within(framework::kMainThreadAnswerLimit, [&] { return desktop.is_main_thread(); });
    shown = app->get_window("main")->show();
    done = true;
  });
  // The worker's results are read only after it has ended: the loop runs its main-thread work.
  const bool ended = desktop.wait_until([&] { return done.load(); });
  // Joined before the assertion below can leave the test, because destroying a std::thread that is
  // still joinable terminates the program.
  worker.join();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(shown.has_value());
  EXPECT_TRUE(from_worker && *from_worker);
  EXPECT_TRUE(desktop.window("main")->visible);
}

// A loop that does not come round to the task costs the caller its limit, never a hang;
// the task runs later all the same, its answer unread.
TEST_F(AppTest, MainThreadWorkNotRunWithinTheLimitFailsTheWaitOnly) {
  build();
  std::atomic<bool> ran{false};
  auto [told, heard] = reply::channel<Result<int>>();
  auto worker = threads::spawn_named_thread("late-main-work", [&, to = told] {
    // 20 ms is far below the 30 seconds the main thread then spends blocked on the channel, so the
    // limit is sure to pass first. The task sets `ran` through a reference to the test's own
    // variable, which is still there when the task runs after the worker has ended.
    to.send(app->run_on_main_within(std::chrono::milliseconds(20), [&] {
      ran = true;
      return 1;
    }));
  });
  ASSERT_TRUE(worker);
  // The main thread does not run the loop while the worker waits.
  auto answer = heard.wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(worker->join());
  // Two layers are checked: that the worker sent an answer at all, and then that the answer is a
  // failure.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), framework::kMainThreadLate);
  EXPECT_FALSE(ran.load());
  // Now the loop runs and with it the task. Giving up the wait did not take the task off the
  // queue, so whatever such a task refers to must outlive the caller's wait.
  EXPECT_TRUE(desktop.wait_until([&] { return ran.load(); }));
}

// A pool job may hold the app a moment after its answer reached the test; once the run is
// stopped, that last handle may go after the desktop is gone.
TEST(AppHandles, AHandleHeldPastTheDesktopOfAStoppedRunTouchesNothing) {
  // On the heap and outside the fixture, so that the desktop can be destroyed in the middle of the
  // test, before the last handle.
  auto desktop = std::make_unique<platform::headless::HeadlessPlatform>();
  AppBuilder builder;
  builder.identifier("com.example.test");
  auto built = std::move(builder).build(*desktop);
  ASSERT_TRUE(built) << built.error().text;
  // On the heap: GCC 12 at -O2 takes an optional's payload for possibly uninitialised in ~App.
  auto held = std::make_unique<App>(*built);
  built->start();
  desktop->run_until_idle();
  built->stop();
  // Overwriting the result with an error destroys the handle inside it, which leaves `held` as the
  // last one.
  built = tl::unexpected(BuildError{});
  // False although the test is on the thread that ran the loop: after the stop a handle no longer
  // answers from the desktop.
  EXPECT_FALSE(held->is_main_thread());
  // Work posted after the stop is dropped. If it ran anyway, the lambda itself would fail the
  // test.
  held->post_to_main([] { ADD_FAILURE() << "ran after the stop"; });
  desktop.reset();
  held.reset();  // the last handle: touches no backend
}

TEST_F(AppTest, CloseCanBePreventedAndExitCanBeStopped) {
  // The handlers capture these flags by reference, so the test can change the program's decision
  // without building another app.
  bool keep_in_tray = true;
  bool stop_exit = true;
  build([&](AppBuilder& builder) {
    builder
        .on_window_event([&](App& handle, const std::string& label, WindowEvent& event) {
          if (event.kind == WindowEvent::Kind::CloseRequested && keep_in_tray) {
            // Preventing the close keeps the window and its label; hiding it is the handler's own
            // second step. Together they give the result checked below: the window exists but is
            // not visible.
            event.prevent_close = true;
            (void)handle.get_window(label)->hide();
          }
        })
        .on_run_event([&](App&, RunEvent& event) {
          if (event.kind == RunEvent::Kind::ExitRequested && stop_exit) event.prevent_exit = true;
        });
  });
  open_window("main");
  EXPECT_FALSE(desktop.request_close("main"));
  EXPECT_TRUE(desktop.has_window("main"));
  EXPECT_FALSE(desktop.window("main")->visible);

  app->exit(3);
  // exit() is a request that the run event handler can refuse, and while it is refused no quit
  // code is set.
  EXPECT_FALSE(desktop.quit_code());
  stop_exit = false;
  app->exit(3);
  // Once the exit is let through, the code given to exit() is the one the run ends with.
  EXPECT_EQ(desktop.quit_code(), 3);
}

TEST_F(AppTest, SessionEndExitsWithoutAnExitRequest) {
  std::vector<int> kinds;
  build([&](AppBuilder& builder) {
    builder.on_run_event([&](App&, RunEvent& event) { kinds.push_back(static_cast<int>(event.kind)); });
  });
  desktop.end_session();
  // Kind 1, the request to exit, is absent, so a handler that sets prevent_exit there gets no
  // chance to hold up the end of the session. Compare the close of the last window, which goes
  // through 1 before 2.
  EXPECT_EQ(kinds, (std::vector<int>{0, 2}));
  EXPECT_EQ(desktop.quit_code(), 0);
}

TEST_F(AppTest, DownloadsAreCancelledUnlessAHandlerAllowsThem) {
  access->grant("*", "main");
  build();
  open_window("main");
  open_tab("plain", "https://product.example/");
  std::vector<std::string> asked;
  WebviewHandlers handlers;
  // The URL is noted before the decision, so refused downloads are counted as well. The return
  // value decides: true lets the download go on.
  handlers.on_download = [&](App&, const std::string&, const std::string& url) {
    asked.push_back(url);
    return url.ends_with(".pdf");
  };
  open_tab("deciding", "https://product.example/", handlers);

  // No handler, or a webview we do not know: nothing is saved.
  EXPECT_FALSE(desktop.fire_download("main", "https://product.example/run-me.sh"));
  EXPECT_FALSE(desktop.fire_download("plain", "https://product.example/run-me.sh"));
  EXPECT_FALSE(desktop.fire_download("", "https://product.example/run-me.sh"));
  // Checked before the deciding tab is used: a download in another webview must not be put to this
  // tab's handler.
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(desktop.fire_download("deciding", "https://product.example/run-me.sh"));
  EXPECT_TRUE(desktop.fire_download("deciding", "https://product.example/report.pdf"));
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(AppTest, WebviewHandlersSeeTheirPageOnly) {
  access->grant("*", "main");
  build();
  open_window("main");
  std::vector<std::string> seen;
  WebviewHandlers handlers;
  handlers.on_navigation = [&](App&, const NavigationRequest& request) {
    seen.push_back("nav " + request.url);
    // The closing slash is part of the test: without it a host such as `product.example.other`
    // would also match the prefix.
    return request.url.starts_with("https://product.example/");
  };
  handlers.on_page_load = [&](App&, const std::string&, LoadState state, const std::string& url) {
    // Only the end of a load is noted; noting Started too would put a second line in the list for
    // each page.
    if (state == LoadState::Finished) seen.push_back("loaded " + url);
  };
  handlers.on_title_changed = [&](App&, const std::string&, const std::string& title) { seen.push_back(title); };
  handlers.on_new_window = [&](App&, const std::string&, const std::string& url) { seen.push_back("new " + url); };
  handlers.on_process_terminated = [&](App&, const std::string& label, platform::ProcessTerminationReason) {
    seen.push_back("gone " + label);
  };
  open_tab("home", "https://product.example/", handlers);

  EXPECT_TRUE(desktop.navigate_page("home", "https://product.example/library"));
  // The handler is asked about this address, so a "nav" line appears, but its refusal means no
  // "loaded" line follows.
  EXPECT_FALSE(desktop.navigate_page("home", "https://elsewhere.example/"));
  desktop.fire_title("home", "Library");
  desktop.fire_new_window("home", "https://product.example/x");
  desktop.fire_process_terminated("home", platform::ProcessTerminationReason::Crashed);
  desktop.fire_title("main", "Shell");  // not this webview's
  // Opening the tab left no line; the list starts with the first navigation after it. The title of
  // `main` is missing because these handlers belong to `home`.
  EXPECT_EQ(seen, (std::vector<std::string>{"nav https://product.example/library",
                                            "loaded https://product.example/library", "nav https://elsewhere.example/",
                                            "Library", "new https://product.example/x", "gone home"}));
  // The refused navigation left the tab's address where the last permitted one had put it.
  EXPECT_EQ(*app->get_webview("home")->url(), "https://product.example/library");

  ASSERT_TRUE(app->get_webview("home")->close());
  // The label is gone as soon as close() returns, without a turn of the loop.
  EXPECT_FALSE(app->get_webview("home"));
  EXPECT_FALSE(app->get_webview("main")->close());  // a window's own webview goes with its window
}

}  // namespace
}  // namespace tessaran::framework::testing
