// What every desktop backend must do alike, run against each: webview lifetime,
// navigation decisions, script messages, scheme answers, closing with work pending,
// decoding PNG pictures, and the checked entry's refusals.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <thread>

#include "backend.h"
#include "https_server.h"
#include "missing_tool.h"

namespace tessaran::platform::conformance {
namespace {

// Runs one set of tests against each desktop backend, so that a difference between them shows as a
// failure. A test acts through platform(), or has the page act through the page_ calls, then turns
// the event loop with pump_until and reads what host_ recorded. Most effects arrive only while
// that loop runs, so waiting comes before checking. An expectation that something has not happened
// yet depends on the loop not having turned in between. The PNG helpers further down build their
// own input files.
constexpr const char* kPage = "tessaran-test://app/page.html";
constexpr const char* kChildPage = "tessaran-test://app/child.html";

// Fixture made afresh for each test and each backend factory. host_ plays the program: it serves
// the pages, decides navigations and records what it is told. backend_ plays the desktop together
// with the page side.
class Contract : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/page.html", "<!doctype html><title>page</title><p>page</p>"},
        {"/child.html", "<!doctype html><title>child</title><p>child</p>"},
        {"/next.html", "<!doctype html><title>next</title><p>next</p>"},
        {"/data.txt", "some data"},
    };
    std::string skip_reason;
    // A backend that cannot run on this machine comes back as null with the reason in skip_reason.
    // That is a matter of the environment and not a broken contract.
    backend_ = GetParam().make(host_, skip_reason);
    if (!backend_) TESSARAN_SKIP_MISSING_TOOL(skip_reason);
  }
  void TearDown() override {
    // This also runs when SetUp found no backend, hence the null check. It may be the second
    // destroy() of a test, so destroy() has to bear being repeated.
    if (backend_) backend_->destroy();
  }

  Platform& platform() { return backend_->platform(); }

  // A window showing kPage, ready for its page to act.
  void open_window(const std::string& label) {
    WindowSpec spec;
    spec.webview.label = label;
    spec.webview.url = kPage;
    spec.title = label;
    spec.inner_size = {480, 320};
    // Creating the window only starts the load. Waiting for page_ready matters because script sent
    // before the page is there would have nothing to act on. ASSERT_TRUE needs a void function,
    // which is why this helper returns nothing.
    ASSERT_TRUE(platform().windows().create_window(spec));
    ASSERT_TRUE(backend_->page_ready(label, kPage)) << "the page of " << label << " did not load";
  }
  void open_child(const std::string& window, const std::string& label) {
    ChildWebviewSpec spec;
    spec.webview.label = label;
    spec.webview.url = kChildPage;
    spec.bounds = {0, 0, 200, 100};
    ASSERT_TRUE(platform().webviews().add_child_webview(window, spec));
    ASSERT_TRUE(backend_->page_ready(label, kChildPage)) << "the page of " << label << " did not load";
  }
  // Turns the loop until the poll yields a value. The result of pump_until can be ignored, because
  // a timeout leaves the optional empty and callers check that.
  std::optional<IpcAnswer> answer_of(const AnswerPoll& poll) {
    std::optional<IpcAnswer> answer;
    backend_->pump_until([&] { return (answer = poll()).has_value(); });
    return answer;
  }

  // Declared before backend_ so that it is destroyed after it: the backend keeps a reference or
  // pointer to this host.
  ContractHost host_;
  std::unique_ptr<Backend> backend_;
};

TEST_P(Contract, WebviewLifetime) {
  open_window("main");
  auto& webviews = platform().webviews();
  EXPECT_EQ(webviews.url("main").value_or(""), kPage);
  open_child("main", "child");
  EXPECT_EQ(webviews.url("child").value_or(""), kChildPage);

  // Labels are unique; a window's own webview goes only with its window.
  ChildWebviewSpec again;
  again.webview.label = "child";
  again.webview.url = kChildPage;
  // The label is taken by the child opened above, so the same spec that was good once must now
  // fail.
  EXPECT_FALSE(webviews.add_child_webview("main", again));
  ChildWebviewSpec orphan;
  orphan.webview.label = "other";
  orphan.webview.url = kChildPage;
  // The label is free here, so the unknown window is the only reason to refuse.
  EXPECT_FALSE(webviews.add_child_webview("nowhere", orphan));
  // The webview exists, yet closing it alone must fail, because it is the window's own.
  EXPECT_FALSE(webviews.close_webview("main"));

  ASSERT_TRUE(webviews.close_webview("child"));
  // A failed result stands for "no such webview". The closed label must be forgotten and not keep
  // its last URL.
  EXPECT_FALSE(webviews.url("child"));
  EXPECT_FALSE(webviews.close_webview("child"));
  EXPECT_TRUE(webviews.url("main"));

  open_child("main", "second");
  ASSERT_TRUE(platform().windows().destroy_window("main"));
  // The report of the destroyed window comes through the loop, so it has to be waited for.
  ASSERT_TRUE(backend_->pump_until([&] { return !host_.destroyed().empty(); }));
  // Exactly one entry is expected: the child "second" goes with its window, but is not reported as
  // a destroyed window of its own.
  EXPECT_EQ(host_.destroyed(), std::vector<std::string>{"main"});
  EXPECT_FALSE(webviews.url("main"));
  EXPECT_FALSE(webviews.url("second"));
  EXPECT_FALSE(platform().windows().destroy_window("main"));
}

TEST_P(Contract, AChildsShownStateAndTheEndOfItsWebProcess) {
  open_window("main");
  open_child("main", "tab");
  auto& webviews = platform().webviews();
  // Compared with true because a Result on its own only tells whether the call succeeded. A hidden
  // webview also gives a successful result, one that holds false.
  EXPECT_EQ(webviews.is_webview_visible("tab"), true);
  ASSERT_TRUE(webviews.hide_webview("tab"));
  EXPECT_EQ(webviews.is_webview_visible("tab"), false);
  ASSERT_TRUE(webviews.show_webview("tab"));
  EXPECT_EQ(webviews.is_webview_visible("tab"), true);
  // Here the bare result is tested on purpose: an unknown label must be an error, not the answer
  // "not visible".
  EXPECT_FALSE(webviews.is_webview_visible("nowhere"));

  ASSERT_TRUE(webviews.terminate_web_process("tab"));
  ASSERT_TRUE(backend_->pump_until([&] { return !host_.terminations().empty(); }));
  // The wait ends at the first report, and this makes sure that one ended process did not bring
  // two.
  ASSERT_EQ(host_.terminations().size(), 1U);
  EXPECT_EQ(host_.terminations()[0].first, "tab");
  // The reason must tell an end the program asked for from a crash, as a host may react to the two
  // differently.
  EXPECT_EQ(host_.terminations()[0].second, ProcessTerminationReason::TerminatedByApi);
  EXPECT_FALSE(webviews.terminate_web_process("nowhere"));
}

TEST_P(Contract, NavigationsAreDecidedByTheHostLaterThroughTheLoop) {
  open_window("main");
  auto& webviews = platform().webviews();

  // A program-started navigation: nothing is decided before the loop runs.
  const std::string next = "tessaran-test://app/next.html";
  ASSERT_TRUE(webviews.navigate("main", next));
  // The loop has not turned since navigate() returned, so a request seen here would mean the host
  // was called from inside navigate(). A host that is called back in the middle of its own call
  // could be caught in a half-changed state.
  EXPECT_FALSE(host_.asked_about(next));
  ASSERT_TRUE(backend_->pump_until([&] { return host_.loaded("main", next); }));
  EXPECT_EQ(webviews.url("main").value_or(""), next);

  // A page-started one the host refuses: asked as the top frame, and the page stays.
  const std::string blocked = "tessaran-test://app/blocked.html";
  backend_->page_navigate("main", blocked);
  // Only the question can be waited for, since a refused navigation never produces a load to wait
  // on.
  ASSERT_TRUE(backend_->pump_until([&] { return host_.asked_about(blocked); }));
  // The list holds requests for other URLs as well, such as the one for next.html, so only those
  // for the blocked URL are checked.
  for (const auto& request : host_.navigations()) {
    if (request.url != blocked) continue;
    EXPECT_EQ(request.webview_label, "main");
    EXPECT_TRUE(request.top_frame);
  }
  // The page still answers from where it was.
  auto answer = answer_of(backend_->page_call("main", "echo", {{"after", "refusal"}}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(webviews.url("main").value_or(""), next);
  EXPECT_FALSE(host_.loaded("main", blocked));

  // One the host allows commits.
  backend_->page_navigate("main", kPage);
  // kPage is also the page the window opened with, so a load report for it could stem from then.
  // The URL condition ties the wait to where the webview is now.
  ASSERT_TRUE(backend_->pump_until([&] { return host_.loaded("main", kPage) && webviews.url("main") == kPage; }));
}

TEST_P(Contract, FrameLoadsAreAskedAsSubframesAndLeaveTheTopDocument) {
  open_window("main");
  // The host part is "other" and not "app", so the frame is of another origin than the page around
  // it. The path is still one that host_ serves.
  const std::string frame = "tessaran-test://other/child.html";
  backend_->page_add_frame("main", frame);
  ASSERT_TRUE(backend_->pump_until([&] { return host_.asked_about(frame); }));
  for (const auto& request : host_.navigations()) {
    if (request.url == frame) {
      EXPECT_FALSE(request.top_frame);
    }
  }
  // The call is made from the top page after the frame was asked about. It must still be answered,
  // and the recorded URL below must be the page's, not the frame's.
  ASSERT_TRUE(answer_of(backend_->page_call("main", "echo", Json::object())));
  EXPECT_EQ(platform().webviews().url("main").value_or(""), kPage);
  EXPECT_EQ(host_.find("echo")->url, kPage);
}

TEST_P(Contract, DownloadsAreTheHostsToDecide) {
  // A real HTTP server is needed because a web engine decides from the response headers that
  // something is a download. The headless backend reports the download through a hook and does not
  // need the reply.
  tessaran::testing::StandInServer server(tessaran::testing::StandInServer::Mode::PlainHttp);
  tessaran::testing::Reply attachment = tessaran::testing::Reply::text(200, "#!/bin/sh\necho hi\n");
  // This content type and the attachment header both tell an engine to save the body and not to
  // show it as a page.
  attachment.content_type = "application/octet-stream";
  attachment.with_header("Content-Disposition", "attachment; filename=\"run-me.sh\"");
  server.route("GET", "/run-me.sh", attachment);
  open_window("main");

  // The port is known only once the server runs, so the URL is put together here.
  const std::string file = "http://127.0.0.1:" + std::to_string(server.port()) + "/run-me.sh";
  backend_->page_download("main", file);
  ASSERT_TRUE(backend_->pump_until([&] { return !host_.downloads().empty(); })) << "the host was never asked";
  // The whole list is compared, so a second question about the same file would fail as well as a
  // wrong label or URL.
  EXPECT_EQ(host_.downloads(), (std::vector<std::pair<std::string, std::string>>{{"main", file}}));
  // Refused: the page stays where it was.
  ASSERT_TRUE(answer_of(backend_->page_call("main", "echo", Json::object())));
  EXPECT_EQ(platform().webviews().url("main").value_or(""), kPage);
}

TEST_P(Contract, ScriptMessagesCarryTheirWebviewAndGetTheirAnswer) {
  open_window("main");
  open_child("main", "child");

  auto answer = answer_of(backend_->page_call("main", "echo", {{"word", "hello"}}));
  ASSERT_TRUE(answer) << "no answer reached the page";
  EXPECT_TRUE(answer->ok);
  // The host's answer wraps the payload under "echo". Comparing parsed JSON keeps spacing and key
  // order in a backend's text from mattering.
  EXPECT_EQ(Json::parse(answer->json_text), (Json{{"echo", {{"word", "hello"}}}}));
  auto call = host_.find("echo");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->label, "main");
  EXPECT_EQ(call->url, kPage);
  EXPECT_TRUE(call->top_frame);
  EXPECT_EQ(call->payload, (Json{{"word", "hello"}}));

  // An error answer reaches the page as an error with its value.
  auto failed = answer_of(backend_->page_call("main", "fail", Json::object()));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
  // The error value travels as JSON text too, so the string arrives in quotes and has to be parsed
  // before it equals the plain words.
  EXPECT_EQ(Json::parse(failed->json_text), "it failed");

  // A child webview's calls carry its own label and page.
  ASSERT_TRUE(answer_of(backend_->page_call("child", "from-child", Json::object())));
  auto child = host_.find("from-child");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->label, "child");
  EXPECT_EQ(child->url, kChildPage);
}

TEST_P(Contract, SchemeRequestsGetTheHostsAnswer) {
  open_window("main");
  // Shared by both fetches. Each try of a poll overwrites it, so the 200 of the first fetch cannot
  // pass for the answer to the second.
  std::optional<Fetched> fetched;
  auto poll = backend_->page_fetch("main", "tessaran-test://app/data.txt");
  ASSERT_TRUE(backend_->pump_until([&] { return (fetched = poll()).has_value(); }));
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->text, "some data");

  poll = backend_->page_fetch("main", "tessaran-test://app/missing.txt");
  ASSERT_TRUE(backend_->pump_until([&] { return (fetched = poll()).has_value(); }));
  // A path the host does not serve must still reach the page as a response with a status, not as a
  // failed fetch.
  EXPECT_EQ(fetched->status, 404);
  for (const auto& label : host_.scheme_labels()) EXPECT_EQ(label, "main");
}

// A webview closed while its bridge call, its scheme request and a navigation decision
// are pending: late answers go nowhere, the decision is never asked, nothing breaks.
TEST_P(Contract, ClosingAWebviewWithWorkPending) {
  open_window("main");
  open_child("main", "child");
  // The host keeps the answers to this command and this path until release_held(), which makes
  // "pending" a fixed state and not a race.
  host_.held_command = "slow";
  host_.held_path = "/held.txt";

  // The returned polls are dropped, here and on the next line, because nobody is meant to receive
  // these answers.
  backend_->page_call("child", "slow", Json::object());
  backend_->page_fetch("child", "tessaran-test://app/held.txt");
  // Both the call and the scheme request must have reached the host before the close, or there
  // would be no late answers to test.
  ASSERT_TRUE(backend_->pump_until([&] { return host_.held_count() == 2; }));
  // The query makes this URL differ from every other one used, so asked_about() can only mean this
  // navigation.
  const std::string pending = "tessaran-test://app/next.html?pending";
  ASSERT_TRUE(platform().webviews().navigate("child", pending));
  // Must follow navigate() without turning the loop. The decision is then still queued when its
  // webview goes, and must be dropped and not put to the host.
  ASSERT_TRUE(platform().webviews().close_webview("child"));

  host_.release_held();
  // The rest of the window goes on working.
  auto answer = answer_of(backend_->page_call("main", "echo", {{"still", "here"}}));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->ok);
  EXPECT_FALSE(host_.asked_about(pending));
  EXPECT_FALSE(platform().webviews().url("child"));
}

// The whole backend destroyed while work is pending: late answers from other threads
// must not reach freed state.
TEST_P(Contract, DestroyingTheBackendWithWorkPending) {
  open_window("main");
  host_.held_command = "slow";
  host_.held_path = "/held.txt";
  backend_->page_call("main", "slow", Json::object());
  backend_->page_fetch("main", "tessaran-test://app/held.txt");
  ASSERT_TRUE(backend_->pump_until([&] { return host_.held_count() == 2; }));
  ASSERT_TRUE(platform().webviews().navigate("main", "tessaran-test://app/next.html"));

  // The order matters: the backend goes first and the answers are released afterwards, so they
  // come back to something that no longer exists.
  backend_->destroy();
  host_.release_held();
  // Let the late answers and callbacks run against the gone backend.
  int rounds = 0;
  // There is no event to wait for, as success means that nothing happens. The condition only
  // counts its own calls and turns true at the 51st, which keeps the loop going for a while.
  EXPECT_TRUE(backend_->pump_until([&] { return ++rounds > 50; }));
}

// A PNG file of 8-bit pixels (`channels` 3 or 4), row y filtered with type y % 5.
Bytes encode_png(std::uint32_t width, std::uint32_t height, int channels, const Bytes& pixels) {
  const std::size_t stride = static_cast<std::size_t>(width) * channels;
  Bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    const int filter = static_cast<int>(y % 5);
    raw.push_back(static_cast<std::uint8_t>(filter));
    for (std::size_t i = 0; i < stride; ++i) {
      const std::size_t at = y * stride + i;
      // a is the same channel of the pixel to the left, b the one above and c the one above left.
      // Neighbours outside the picture count as 0, as the PNG standard requires.
      const int a = i >= static_cast<std::size_t>(channels) ? pixels[at - channels] : 0;
      const int b = y > 0 ? pixels[at - stride] : 0;
      const int c = y > 0 && i >= static_cast<std::size_t>(channels) ? pixels[at - stride - channels] : 0;
      const int p = a + b - c;
      // Picks the neighbour nearest to a + b - c, with ties going to a, then b. A decoder must
      // break ties the same way. For a = 10, b = 20, c = 15, p is 15, the distances are 5, 5 and
      // 0, and c is chosen.
      const int paeth = std::abs(p - a) <= std::abs(p - b) && std::abs(p - a) <= std::abs(p - c) ? a
                        : std::abs(p - b) <= std::abs(p - c)                                     ? b
                                                                                                 : c;
      const int predicted[] = {0, a, b, (a + b) / 2, paeth};
      // The cast keeps the difference modulo 256. A pixel of 5 predicted as 250 is stored as 11,
      // and a decoder gets 250 + 11 = 261, which wraps back to 5.
      raw.push_back(static_cast<std::uint8_t>(pixels[at] - predicted[filter]));
    }
  }
  Bytes packed(compressBound(static_cast<uLong>(raw.size())));
  // Goes in as the room available and comes out as the bytes written, so packed must be cut to it
  // afterwards or the chunk would carry trailing junk.
  uLongf packed_size = static_cast<uLongf>(packed.size());
  EXPECT_EQ(compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
  packed.resize(packed_size);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto put32 = [](Bytes& out, std::uint32_t v) {
    // PNG numbers are big-endian, so the highest byte goes first: a width of 6 becomes 0, 0, 0, 6.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  auto chunk = [&](const char* type, const Bytes& data) {
    put32(png, static_cast<std::uint32_t>(data.size()));
    // Taken after the length was written, because the checksum covers the chunk's type and data
    // but not its length.
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, static_cast<std::uint32_t>(crc32(0, &png[start], static_cast<uInt>(png.size() - start))));
  };
  Bytes header;
  put32(header, width);
  put32(header, height);
  // Bit depth 8, then colour type 6 for RGBA or 2 for RGB, then zeros for the standard
  // compression, the standard filtering and no interlacing.
  header.insert(header.end(), {8, static_cast<std::uint8_t>(channels == 4 ? 6 : 2), 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  return png;
}

Bytes pattern(std::size_t size) {
  Bytes out(size);
  // Neighbouring bytes differ and wrap around, so a wrong filter or a shifted row changes the
  // result. The second term breaks the even step: byte 7 is 259 + 11 = 270, stored as 14.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 37 + i / 7 * 11) % 256);
  return out;
}

// Any thread may decode; the program decodes window icons on worker threads.
TEST_P(Contract, PngPicturesDecodeToTheirPixelsAndDamagedOnesFail) {
  const Bytes rgba = pattern(6 * 5 * 4);
  const Bytes png = encode_png(6, 5, 4, rgba);
  // Starts as a failure, so the checks cannot pass unless the thread stored a decoded picture. The
  // join comes before the first read.
  Result<Image> image = fail("not run");
  std::thread([&] { image = platform().windows().decode_png(png); }).join();
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 6u);
  EXPECT_EQ(image->height, 5u);
  EXPECT_EQ(image->rgba, rgba);

  // Without alpha, every pixel is opaque.
  const Bytes rgb = pattern(4 * 5 * 3);
  auto opaque = platform().windows().decode_png(encode_png(4, 5, 3, rgb));
  ASSERT_TRUE(opaque) << opaque.error();
  // Must hold before the loop indexes into the pixels. Three bytes per pixel came in and four go
  // out, so pixel 2 is read from rgb[6] and found at rgba[8].
  ASSERT_EQ(opaque->rgba.size(), 4u * 5u * 4u);
  for (std::size_t i = 0; i < 4 * 5; ++i) {
    EXPECT_EQ(opaque->rgba[i * 4], rgb[i * 3]);
    EXPECT_EQ(opaque->rgba[i * 4 + 2], rgb[i * 3 + 2]);
    EXPECT_EQ(opaque->rgba[i * 4 + 3], 255);
  }

  Bytes damaged = png;
  // The file ends with a 12-byte IEND chunk, preceded by the 4-byte checksum of IDAT. Counting 20
  // back therefore lands on the fourth byte from the end of the compressed data, and flipping it
  // breaks that checksum.
  damaged[png.size() - 20] ^= 0xff;  // inside the pixel data's chunk
  const Bytes truncated(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
  const Bytes not_png = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0};
  for (const auto& [name, bytes] : {std::pair<const char*, Bytes>{"damaged", damaged},
                                    {"truncated", truncated},
                                    {"not a PNG", not_png},
                                    {"empty", Bytes{}}}) {
    SCOPED_TRACE(name);
    auto bad = platform().windows().decode_png(bytes);
    ASSERT_FALSE(bad);
    // The caller gets words to show or log, so a failure with an empty message does not count as a
    // proper refusal.
    EXPECT_FALSE(bad.error().empty());
  }
}

// A refusal's words, or a mark that the call went through.
template <class T>
std::string error_of(const Result<T>& result) {
  // The mark differs from every expected refusal, so a call that wrongly succeeds shows up plainly
  // in the failed comparison.
  return result ? std::string("(went through)") : result.error();
}

std::string off_thread(const std::string& call) {
  return "platform: `" + call + "` may only be called on the main thread";
}

// Both backends go through one checked entry: a main-thread-only call from another thread
// is refused in the same words and never reaches the desktop; the any-thread calls pass.
TEST_P(Contract, MainThreadCallsFromAnotherThreadAreRefusedAlike) {
  open_window("main");
  auto& windows = platform().windows();
  auto& webviews = platform().webviews();
  auto& shell = platform().shell();
  auto& system = platform().system();
  // Both lists are filled on the worker and read only after join(), so they need no lock, and the
  // comparisons are made on the main thread.
  std::vector<std::pair<std::string, std::string>> refused;  // (call, error)
  std::vector<std::string> passed_through;                   // any-thread calls not refused
  std::thread([&] {
    refused = {
        {"window.destroy", error_of(windows.destroy_window("main"))},
        {"window.set_title", error_of(windows.set_title("main", "from a worker"))},
        {"window.inner_size", error_of(windows.inner_size("main"))},
        {"webview.url", error_of(webviews.url("main"))},
        {"webview.eval", error_of(webviews.eval("main", "document.title = 'from a worker'"))},
        {"webview.all_cookies", error_of(webviews.all_cookies())},
        {"shell.set_app_menu", error_of(shell.set_app_menu(Menu{}))},
        {"shell.clipboard_read_text", error_of(shell.clipboard_read_text())},
        {"system.acquire_single_instance", error_of(system.acquire_single_instance("conformance"))},
        {"platform.register_uri_scheme", error_of(platform().register_uri_scheme("late", {}))},
    };
    const auto not_refused = [&](const std::string& call, const auto& result) {
      // A call counts as let through even when it fails for a reason of its own, for example
      // because the machine cannot give the value. Only the thread refusal keeps it off the list.
      if (result || result.error().find("may only be called") == std::string::npos) passed_through.push_back(call);
    };
    not_refused("window.is_active", windows.is_window_active("main"));
    not_refused("system.modifier_keys", system.modifier_keys());
    not_refused("system.memory", system.memory());
    not_refused("system.free_disk_space", system.free_disk_space("/"));
    not_refused("system.app_data_dir", system.app_data_dir("conformance"));
    not_refused("system.home_dir", system.home_dir());
  }).join();

  for (const auto& [call, error] : refused) EXPECT_EQ(error, off_thread(call));
  // The names stand in the order of the calls above, so a call that was refused is seen by its
  // absence.
  EXPECT_EQ(passed_through,
            (std::vector<std::string>{"window.is_active", "system.modifier_keys", "system.memory",
                                      "system.free_disk_space", "system.app_data_dir", "system.home_dir"}));
  // The refused destroy never reached the desktop: the window is there, its page as it was.
  EXPECT_TRUE(windows.show("main"));
  EXPECT_EQ(webviews.url("main").value_or(""), kPage);
  EXPECT_EQ(host_.destroyed(), std::vector<std::string>{});
}

// What the entry checks of the arguments, in the same words for both backends, before the
// desktop sees the call (nothing is made); a taken or unknown label in the same words too.
TEST_P(Contract, BadLabelsPicturesAndRangesAreRefusedAlike) {
  open_window("main");
  const std::string bad_label = "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  const std::string bad_icon = "window icon: the size does not match its pixels";
  auto window = [](std::string label, std::optional<Image> icon = std::nullopt) {
    WindowSpec spec;
    spec.webview.label = std::move(label);
    spec.webview.url = kPage;
    spec.icon = std::move(icon);
    return spec;
  };
  auto child = [](std::string label) {
    ChildWebviewSpec spec;
    spec.webview.label = std::move(label);
    spec.webview.url = kChildPage;
    return spec;
  };
  auto& windows = platform().windows();
  auto& webviews = platform().webviews();
  auto& shell = platform().shell();
  // All calls run while this table is built, before any comparison. 2 by 2 pixels need 16 bytes,
  // so 15 are refused, and 8 bytes for 1 by 1 are too many. Empty pictures match 0 * 0 * 4 = 0 yet
  // are refused as well. The tray does not exist, but its picture is judged first. NaN is listed
  // because a test for "0 or below" is false for it.
  const std::pair<std::string, std::string> cases[] = {
      {error_of(windows.create_window(window("has space"))), bad_label},
      {error_of(windows.create_window(window(""))), bad_label},
      {error_of(windows.create_window(window("dot.ted"))), bad_label},
      {error_of(webviews.add_child_webview("main", child("tab#1"))), bad_label},
      {error_of(windows.create_window(window("short-icon", Image{Bytes(15), 2, 2}))), bad_icon},
      {error_of(windows.create_window(window("empty-icon", Image{Bytes{}, 0, 0}))), bad_icon},
      {error_of(windows.set_icon("main", Bytes(3), 1, 1)), bad_icon},
      {error_of(windows.set_icon("main", Bytes{}, 0, 4)), bad_icon},
      {error_of(shell.set_tray_icon("no-such-tray", Bytes(8), 1, 1)), "tray icon: the size does not match its pixels"},
      {error_of(webviews.set_zoom("main", 0)), "zoom factor must be above 0"},
      {error_of(webviews.set_zoom("main", -1.5)), "zoom factor must be above 0"},
      {error_of(webviews.set_zoom("main", std::nan(""))), "zoom factor must be above 0"},
      {error_of(shell.play_sound(Bytes(44), 101)), "volume must be 0 to 100"},
      {error_of(windows.create_window(window("main"))), "a window or webview labelled `main` already exists"},
      {error_of(webviews.add_child_webview("main", child("main"))),
       "a window or webview labelled `main` already exists"},
      {error_of(windows.show("nowhere")), "window `nowhere` not found"},
      {error_of(webviews.reload("nowhere", false)), "webview `nowhere` not found"},
      {error_of(shell.set_tray_tooltip("no-such-tray", "tip")), "tray `no-such-tray` not found"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error, expected);
  // An error alone would not prove that nothing was made. Two of these labels are valid, so their
  // windows could exist had the picture been checked too late.
  for (const char* label : {"has space", "short-icon", "empty-icon"}) {
    EXPECT_EQ(error_of(windows.show(label)), std::string("window `") + label + "` not found");
  }
  EXPECT_EQ(error_of(webviews.reload("tab#1", false)), "webview `tab#1` not found");
  // The window the refused calls named is untouched.
  EXPECT_TRUE(webviews.set_zoom("main", 1.25));
  // The valid counterpart of the refused icons: 4 * 4 * 4 = 64 bytes, each 200, fit 4 by 4 pixels
  // exactly.
  EXPECT_TRUE(windows.set_icon("main", Bytes(4 * 4 * 4, 200), 4, 4));
}

// Puts the backend's name into the test name in place of an index. GoogleTest wants such names
// unique and made of letters, digits or underscores.
std::string name_of(const ::testing::TestParamInfo<BackendFactory>& info) { return info.param.name; }

std::vector<BackendFactory> backends() {
  // The headless backend needs no display, so it is in the list of every build. A new backend
  // joins the contract by adding its name and factory here.
  std::vector<BackendFactory> out{{"Headless", make_headless}};
#ifdef TESSARAN_CONFORMANCE_GTK
  out.push_back({"Gtk", make_gtk});
#endif
  return out;
}

// Every TEST_P of the fixture above is run once for each factory in the list.
INSTANTIATE_TEST_SUITE_P(Backends, Contract, ::testing::ValuesIn(backends()), name_of);

}  // namespace
}  // namespace tessaran::platform::conformance
