// A page calling app commands through the bridge: the access check, exact names,
// argument decoding with its texts, main-thread and task commands, answers.
#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "framework_fixture.h"

namespace tessaran::framework::testing {
namespace {

// Sends page calls through the command table on a headless desktop and compares the answers, in
// most cases down to the exact error text. SetUp registers the commands, then the grants, then
// builds the app and opens `main`, so the tests start with a page that may call everything.
// Handlers decode their arguments one at a time and reject at the first failure, which makes the
// order of decoding part of the behaviour. Calls started with invoke or invoke_raw are only
// pending, and their answers are read after wait_until has run the loop.
struct Counter {
  std::atomic<int> hits{0};
};
// Not handed to the builder, so that `needs_state` runs into the error for a missing state.
struct NeverManaged {};

class BridgeTest : public FrameworkTest {
 protected:
  void SetUp() override {
    // The assignment inside the return is meant: it stores which thread the handler runs on for
    // the test to read later.
    auto on_main = [this](Invoke&) { return main_thread_seen = desktop.is_main_thread(); };
    ASSERT_TRUE(commands.add("greet", RunOn::Main, [on_main](Invoke& call) {
      on_main(call);
      auto name = call.arg<std::string>("name");
      if (!name) return call.reject(name.error());
      // There are two layers here. The outer result fails when a value is present but of the wrong
      // type; the inner optional is empty when the key is absent or null, and then value_or(1)
      // gives "x1".
      auto times = call.optional_arg<std::uint32_t>("times");
      if (!times) return call.reject(times.error());
      call.resolve(fmt::format("Hello, {} x{}", *name, times->value_or(1)));
    }));
    // `a` is decoded before `b`, so when both are wrong the page is told about `a`. Swapping the
    // two would change the answer.
    ASSERT_TRUE(commands.add("sum", RunOn::Task, [this](Invoke& call) {
      task_on_main = desktop.is_main_thread();
      auto a = call.arg<std::uint64_t>("a");
      if (!a) return call.reject(a.error());
      auto b = call.arg<std::uint64_t>("b");
      if (!b) return call.reject(b.error());
      call.resolve(*a + *b);
    }));
    ASSERT_TRUE(commands.add("count", RunOn::Main, [](Invoke& call) {
      auto state = call.state<Counter>("state");
      if (!state) return call.reject(state.error());
      // Incremented before it is read, so the first call answers 1.
      call.resolve(++(*state)->hits);
    }));
    ASSERT_TRUE(commands.add("needs_state", RunOn::Main, [](Invoke& call) {
      // The name given here is used in the error text, as the field the state was meant for.
      auto state = call.state<NeverManaged>("callbackState");
      if (!state) return call.reject(state.error());
      call.resolve(nullptr);
    }));
    // Has one argument of each further type just to have it decoded. The answer repeats only
    // `small` and `labels`.
    ASSERT_TRUE(commands.add("kinds", RunOn::Main, [](Invoke& call) {
      auto flag = call.arg<bool>("flag");
      if (!flag) return call.reject(flag.error());
      auto small = call.optional_arg<std::uint8_t>("small");
      if (!small) return call.reject(small.error());
      auto big = call.optional_arg<std::uint32_t>("big");
      if (!big) return call.reject(big.error());
      auto scale = call.optional_arg<double>("scale");
      if (!scale) return call.reject(scale.error());
      auto labels = call.optional_arg<std::vector<std::string>>("labels");
      if (!labels) return call.reject(labels.error());
      Json out;
      // The first star opens the result and the second the optional. An absent value is written as
      // null, so the key is in the answer either way.
      out["small"] = small->has_value() ? Json(**small) : Json(nullptr);
      out["labels"] = labels->has_value() ? Json(**labels) : Json(nullptr);
      call.resolve(out);
    }));
    // Text that would end a script element if it were pasted into a page unquoted.
    ASSERT_TRUE(commands.add("script", RunOn::Main, [](Invoke& call) { call.resolve("</script><script>alert(1)"); }));
    // Neither resolves nor rejects, so the bridge has to supply the answer, or the page would wait
    // forever.
    ASSERT_TRUE(commands.add("forgetful", RunOn::Main, [](Invoke&) {}));
    ASSERT_TRUE(commands.add("thrower", RunOn::Main, [](Invoke&) { throw std::runtime_error("boom"); }));

    access->grant("*", "main");
    // A grant with an address is for a remote page: this tab may call `greet` from that site and
    // nothing else. The grant for `main` names no address and holds for the shell's own pages.
    access->grant("greet", "tab-a1", "https://product.example/");
    // The state is built in place because Counter holds a std::atomic, which can be neither copied
    // nor moved.
    build([](AppBuilder& builder) { builder.emplace_state<Counter>(); });
    open_window("main");
  }

  // Both flags start at the opposite of what the tests expect, so a handler that never ran cannot
  // pass. They are atomic because task handlers write from another thread.
  std::atomic<bool> main_thread_seen{false};
  std::atomic<bool> task_on_main{true};
};

TEST_F(BridgeTest, AllowedCallsReachTheirHandlerAndRefusedOnesNever) {
  auto answer = desktop.call("main", "greet", {{"name", "Ada"}});
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(value(answer), "Hello, Ada x1");
  EXPECT_TRUE(main_thread_seen);

  // The page lies below the granted address, not at it, and the grant still covers it.
  open_tab("tab-a1", "https://product.example/create");
  EXPECT_TRUE(desktop.call("tab-a1", "greet", {{"name", "Tab"}}).ok);
  // The tab is a child of `main`, but gets none of main's grants.
  EXPECT_EQ(error(desktop.call("tab-a1", "count")), "Command count not allowed by ACL");

  // The same label on another host, or the shell page in an iframe, is refused.
  open_tab("tab-b2", "https://evil.example/");
  EXPECT_EQ(error(desktop.call("tab-b2", "greet", {{"name", "x"}})), "Command greet not allowed by ACL");
  EXPECT_EQ(error(desktop.call("main", "count", Json::object(), platform::headless::Frame::Iframe)),
            "Command count not allowed by ACL");
  // `main` navigated away from the shell's own pages is a remote page and loses its grants.
  ASSERT_TRUE(desktop.navigate_page("main", "https://evil.example/"));
  // The label and the webview are the same as before; only the address changed. The check
  // therefore has to look at where the page is at the time of the call.
  EXPECT_EQ(error(desktop.call("main", "count")), "Command count not allowed by ACL");
  // Three `count` calls were refused above, and none of them got as far as the handler.
  EXPECT_EQ(app->state<Counter>().hits, 0);
}

TEST_F(BridgeTest, NamesMatchExactly) {
  // Wrong case, a trailing space, a missing letter and a name never registered. `main` is granted
  // everything, so the answer is "not found" and not a refusal by the access check.
  for (const char* name : {"Greet", "greet ", "gree", "send_product_shortcut"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error(desktop.call("main", name, {{"name", "Ada"}})), fmt::format("Command {} not found", name));
  }
  EXPECT_EQ(error(desktop.call("main", "plugin:nobody|thing")), "Command plugin:nobody|thing not found");
}

TEST_F(BridgeTest, ArgumentDecodingFollowsTheSharedRules) {
  struct Case {
    const char* name;
    const char* command;
    Json payload;
    std::string expected;  // error text, or the value's JSON
  };
  // The texts keep two failures apart. A value of the wrong JSON kind is an "invalid type", such
  // as 2.5 for a whole number; the right kind outside the range is an "invalid value", such as -1,
  // 256 for 8 bits, or 4294967296, which is one more than 32 bits can hold.
  const std::vector<Case> cases = {
      {"missing key", "greet", Json::object(),
       "invalid args `name` for command `greet`: command greet missing required key name"},
      {"null for a required key is a type error",
       "greet",
       {{"name", nullptr}},
       "invalid args `name` for command `greet`: invalid type: null, expected a string"},
      {"wrong kind",
       "greet",
       {{"name", 5}},
       "invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
      {"first failure in order wins",
       "sum",
       {{"a", "x"}, {"b", "y"}},
       "invalid args `a` for command `sum`: invalid type: string \"x\", expected u64"},
      {"negative whole number",
       "greet",
       {{"name", "A"}, {"times", -1}},
       "invalid args `times` for command `greet`: invalid value: integer `-1`, expected u32"},
      {"above 32 bits",
       "greet",
       {{"name", "A"}, {"times", 4294967296ull}},
       "invalid args `times` for command `greet`: invalid value: integer `4294967296`, expected u32"},
      {"fraction for a whole number",
       "greet",
       {{"name", "A"}, {"times", 2.5}},
       "invalid args `times` for command `greet`: invalid type: floating point `2.5`, expected u32"},
      {"8-bit range",
       "kinds",
       {{"flag", true}, {"small", 256}},
       "invalid args `small` for command `kinds`: invalid value: integer `256`, expected u8"},
      {"list of texts",
       "kinds",
       {{"flag", true}, {"labels", {"a", 1}}},
       "invalid args `labels` for command `kinds`: invalid type: integer `1`, expected a string"},
      {"missing state", "needs_state", Json::object(),
       "state not managed for field `callbackState` on command `needs_state`. You must call `.manage()` before "
       "using this command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error(desktop.call("main", c.command, c.payload)), c.expected);
  }

  // Optional null is absent; extra keys are ignored; the upper bound itself fits.
  auto ok = desktop.call("main", "kinds", {{"flag", false}, {"small", nullptr}, {"extra", 1}, {"big", 4294967295u}});
  ASSERT_TRUE(ok.ok) << ok.json_text;
  // `small` was sent as null and `labels` not at all, and both come back the same.
  EXPECT_EQ(value(ok), (Json{{"small", nullptr}, {"labels", nullptr}}));
  // 4294967295 is 2^32 - 1, the largest value that fits, and has to arrive unchanged.
  auto greet = desktop.call("main", "greet", {{"name", "A"}, {"times", 4294967295u}});
  EXPECT_EQ(value(greet), "Hello, A x4294967295");
}

TEST_F(BridgeTest, BytesPayloadFailsOnTheFirstPayloadArgument) {
  // Raw bytes have no keys to look up, so `greet` fails at `name`, the first argument it asks for.
  auto pending = desktop.invoke_raw("main", "greet", platform::Bytes{1, 2, 3});
  ASSERT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
  EXPECT_EQ(pending->json(),
            "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call "
            "used a bytes payload");
  // A command that needs nothing from the payload does not mind.
  auto counted = desktop.invoke_raw("main", "count", platform::Bytes{1});
  ASSERT_TRUE(desktop.wait_until([&] { return counted->ready(); }));
  EXPECT_TRUE(counted->get().ok);
}

TEST_F(BridgeTest, TaskCommandsRunOffTheMainThreadAndAnswerFromThere) {
  auto answer = desktop.call("main", "sum", {{"a", 40}, {"b", 2}});
  ASSERT_TRUE(answer.ok) << answer.json_text;
  EXPECT_EQ(value(answer), 42);
  // The flag starts as true, so false shows both that the task ran and that it was off the main
  // thread.
  EXPECT_FALSE(task_on_main);
  // Argument errors of a task are answered by the task itself.
  EXPECT_EQ(error(desktop.call("main", "sum", {{"a", 1}})),
            "invalid args `b` for command `sum`: command sum missing required key b");
}

TEST_F(BridgeTest, TaskAnswersArriveInCompletionOrder) {
  std::promise<void> second_answered;
  // Shared because the handler below keeps a copy of it, and a plain std::future cannot be copied.
  auto gate = second_answered.get_future().share();
  // Added after the app was built: the table is consulted at the time of the call, so late
  // commands are found too.
  ASSERT_TRUE(commands.add("first", RunOn::Task, [gate](Invoke& call) {
    gate.wait();
    call.resolve("first");
  }));
  ASSERT_TRUE(commands.add("second", RunOn::Task, [&second_answered](Invoke& call) {
    call.resolve("second");
    // Set after resolve(), so `first` cannot go on until the second answer has been given. A
    // promise can be set only once, so this command must not be called twice.
    second_answered.set_value();
  }));
  auto first = desktop.invoke("main", "first", Json::object());
  auto second = desktop.invoke("main", "second", Json::object());
  // `first` was called earlier but waits for `second`. If tasks ran strictly one after another,
  // neither would finish and the wait would fail.
  ASSERT_TRUE(desktop.wait_until([&] { return first->ready() && second->ready(); }));
  EXPECT_EQ(first->json(), "first");
  EXPECT_EQ(second->json(), "second");
}

TEST_F(BridgeTest, EveryCallGetsExactlyOneAnswerAsData) {
  auto script = desktop.call("main", "script");
  ASSERT_TRUE(script.ok);
  // A handler's text reaches the page as a JSON string, never as script.
  EXPECT_EQ(script.json_text, "\"</script><script>alert(1)\"");

  EXPECT_EQ(error(desktop.call("main", "forgetful")), "Command forgetful ended without an answer");
  // A command that throws exists: it ended without an answer, it was not "not found".
  EXPECT_EQ(error(desktop.call("main", "thrower")), "Command thrower ended without an answer");

  // Started without waiting for the answer, because the pending call is what counts how often it
  // was answered.
  auto pending = desktop.invoke("main", "count", Json::object());
  ASSERT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
  EXPECT_EQ(pending->times_answered(), 1);
  EXPECT_EQ(app->state<Counter>().hits, 1);
}

TEST_F(BridgeTest, MalformedPayloadTextIsRefused) {
  auto pending = desktop.invoke_raw("main", "greet", std::string("{not json"));
  ASSERT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
  // Only the refusal is checked, not its text.
  EXPECT_FALSE(pending->get().ok);
}

// A page message nested 40,000 deep through granted commands (one that copies its
// payload into an event) is refused before anything walks or copies it.
TEST_F(BridgeTest, PayloadsNestedTooDeeplyAreRefusedWhole) {
  const std::string deep = std::string(40'000, '[') + std::string(40'000, ']');
  for (const std::string command : {"plugin:event|emit", "greet"}) {
    // One payload serves both commands, with `event` for the emit and `name` for the greeting, so
    // the depth is the one thing left to refuse.
    auto pending = desktop.invoke_raw("main", command, R"({"event":"x","name":"a","payload":)" + deep + "}");
    ASSERT_TRUE(desktop.wait_until([&] { return pending->ready(); }));
    EXPECT_EQ(pending->json(), "Command " + command + " was called with a payload nested deeper than 256 levels");
  }
  // Exactly 256 levels still pass.
  const std::string limit = std::string(255, '[') + std::string(255, ']');
  auto fine = desktop.invoke_raw("main", "greet", R"({"name":"a","extra":)" + limit + "}");
  ASSERT_TRUE(desktop.wait_until([&] { return fine->ready(); }));
  EXPECT_EQ(fine->json(), "Hello, a x1");
}

}  // namespace
}  // namespace tessaran::framework::testing
