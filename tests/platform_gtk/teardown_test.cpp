// The GTK backend going away with work pending, and its nested loops ending by their
// limits when nobody answers.

#include "gtk_fixture.h"

namespace tessaran::platform::gtk {
namespace {

using namespace testing_support;

// Serves a page that navigates away by itself and then blocks its own script for three seconds,
// which holds a navigation decision open long enough to destroy the backend under it.
class GtkTeardown : public GtkBackendTest {
 protected:
  void SetUp() override {
    host_.pages = {
        {"/busy.html", R"(<!doctype html><title>busy</title><script>
addEventListener('load', () => setTimeout(() => {
  location.href = 'tessaran-test://app/next.html';
  // Keeps the page busy, so the engine cannot yet say which frame navigates.
  setTimeout(() => { const end = Date.now() + 3000; while (Date.now() < end) {} }, 0);
}, 0));
</script>)"},
        {"/next.html", "<!doctype html><title>next</title>"},
        {"/blank.html", "<!doctype html><title>blank</title>"},
    };
    GtkBackendTest::SetUp();
  }

  // Returns once any load has finished, so it tells something only while finished_loads is still
  // empty. It returns void because ASSERT macros need that.
  void open(const std::string& url) {
    WindowSpec spec;
    spec.webview.label = "main";
    spec.webview.url = url;
    spec.title = "teardown";
    spec.inner_size = {320, 240};
    ASSERT_TRUE(platform_->create_window(spec));
    ASSERT_TRUE(pump_until([&] { return !host_.finished_loads.empty(); })) << "the first page never loaded";
  }
};

TEST_F(GtkTeardown, DestroyingTheBackendWithANavigationDecisionPendingDoesNotCrash) {
  open("tessaran-test://app/busy.html");
  // The counter is static, so it can still be read below when no backend exists. Waiting for it to
  // rise first ensures that the reset happens with a decision really open.
  ASSERT_TRUE(pump_until([] { return GtkPlatform::navigation_decisions_in_flight() > 0; }))
      << "the page's navigation never reached the policy";
  platform_.reset();
  // The engine still answers the classification; the answer must not reach the gone backend.
  ASSERT_TRUE(pump_until([] { return GtkPlatform::navigation_decisions_in_flight() == 0; }))
      << "a navigation decision was never settled";
  // An empty list passes too: the point is that next.html never got to the host.
  for (const auto& request : host_.navigations()) EXPECT_NE(request.url, "tessaran-test://app/next.html");
}

TEST_F(GtkTeardown, NestedLoopsEndByTheirLimitWhenNobodyAnswers) {
  // The fixture's backend goes first, then one with a 300 ms limit takes its place, so each
  // unanswered wait ends quickly.
  platform_.reset();
  GtkPlatformOptions options;
  options.data_dir = home_.root() / "limits";
  options.user_wait_limit = 300ms;
  auto created = GtkPlatform::create(options);
  ASSERT_TRUE(created) << created.error();
  platform_ = std::move(*created);
  // The new backend is given the host and the scheme here, before open() loads a page through
  // them.
  platform_->set_host(&host_);
  ASSERT_TRUE(platform_->register_uri_scheme("tessaran-test", {}));
  open("tessaran-test://app/blank.html");

  MessageBoxSpec question;
  question.parent_label = "main";
  question.title = "Nobody";
  question.body = "Is anyone there?";
  question.buttons = MessageButtons::YesNo;
  auto answer = platform_->message_box(question);
  // Running out of time is an error, not a value, so it can't be mistaken for the No button.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "the message box got no answer in time");

  auto popup = platform_->popup_menu("main", Menu({MenuItem::item("one", "One")}), {10, 10});
  ASSERT_FALSE(popup);
  EXPECT_EQ(popup.error(), "the popup menu got no answer in time");

  // Nothing of them stays on screen.
  GList* toplevels = gtk_window_list_toplevels();
  // The type test comes first, so only message dialogs are checked for visibility; one that exists
  // but is hidden passes.
  for (GList* it = toplevels; it; it = it->next) {
    EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)));
  }
  // Frees the list cells only; the windows belong to GTK.
  g_list_free(toplevels);
}

}  // namespace
}  // namespace tessaran::platform::gtk
