/*
 * Drives a desktop program against a local world and judges its progress by the reports the
 * world's pages make. start_world must run first, because the program starters, the page waits and
 * reported_events all go through world_. The steps then build on one another: sign_in ends with a
 * signed-in home report, open_first_creation reads the latest home report to find its project, and
 * both tell new pages from old by sequence number. On teardown the base class finishes before the
 * world is destroyed.
 */
#include "world_journey.h"

#include <fstream>

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The desktop comes first because the world's folder is placed beside its home: a home of
// /tmp/s/home gives /tmp/s/world. world_offers_update is read here, so a journey sets it before
// this call.
bool WorldJourney::start_world(DesktopOptions options) {
  if (!start_desktop(options)) return false;
  world_ = std::make_unique<world::World>(world::WorldOptions{.dir = desktop().home().parent_path() / "world",
                                                              .port = 0,
                                                              .proxy_port = 0,
                                                              .seed = true,
                                                              .pages_dir = {},
                                                              .assets_dir = {},
                                                              .offer_update = world_offers_update,
                                                              // A job ends when the journey says.
                                                              .job_duration = std::nullopt});
  // Stored for a later call, so it reads world_ as it is then: it must not run once TearDown has
  // reset the pointer.
  keep_world = [this](const fs::path& out) {
    std::ofstream(out / "world-pages.json") << nlohmann::json(world_->page_reports()).dump(2);
    std::ofstream(out / "world-state.json") << world_->state().dump(2);
    nlohmann::json envelopes = nlohmann::json::array();
    for (const auto& report : world_->envelopes()) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : report.items) items.push_back({{"header", item.header}, {"payload", item.payload}});
      envelopes.push_back({{"header", report.envelope_header}, {"items", items}, {"well_formed", report.well_formed}});
    }
    std::ofstream(out / "world-envelopes.json") << envelopes.dump(2);
    // What reached the world, in order; whether a session cookie came along, not its value.
    std::ofstream requests(out / "world-requests.txt");
    for (const auto& request : world_->product().requests()) {
      // A GET of /home with Host localhost is written as "GET localhost/home", and gains " (signed
      // in)" when the cookie is there. Without a Host header it reads "GET /home".
      const std::string cookie = request.header("Cookie").value_or("");
      requests << request.method << " " << request.header("Host").value_or("") << request.target
               << (cookie.find("QX_REFRESH=") != std::string::npos ? " (signed in)" : "") << "\n";
    }
    // With an error code, a folder that can't be opened gives an empty loop, and a failed copy
    // doesn't keep the other logs from being tried.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(world_->info().dir, ignored)) {
      if (entry.path().extension() == ".log") fs::copy_file(entry.path(), out / entry.path().filename(), ignored);
    }
  };
  return true;
}

Program& WorldJourney::start_program_in_world(std::vector<std::string> args, std::vector<std::string> extra_env) {
  extra_env.push_back("TESSARAN_WORLD=" + world_->info().world_json.string());
  return start_program(std::move(args), std::move(extra_env));
}

Program& WorldJourney::start_program_in_world_from(const fs::path& executable, std::vector<std::string> args,
                                                   std::vector<std::string> extra_env) {
  extra_env.push_back("TESSARAN_WORLD=" + world_->info().world_json.string());
  return start_program_from(executable, std::move(args), std::move(extra_env));
}

// Each poll tests just the report current at that moment, so one that would match but is replaced
// between two polls is missed. The accepted report is kept in found, so the caller gets the very
// one that matched, not a later one. At the limit the result is empty.
std::optional<nlohmann::json> WorldJourney::wait_for_page(const std::string& kind,
                                                          const std::function<bool(const nlohmann::json&)>& match,
                                                          std::chrono::milliseconds limit) {
  std::optional<nlohmann::json> found;
  poll_until(
      [&] {
        auto report = world_->page(kind);
        if (report && match(*report)) found = std::move(report);
        return found.has_value();
      },
      limit);
  return found;
}

// A missing report, or one without a numeric seq, counts as -1. Callers take this before a press
// and then ask for a greater number: with no earlier report the bar is -1, so a report numbered 0
// or more passes, while one without a number fails, since -1 > -1 is false.
long WorldJourney::seq_of(const std::optional<nlohmann::json>& report) {
  if (!report || !report->contains("seq") || !(*report)["seq"].is_number()) return -1;
  return (*report)["seq"].get<long>();
}

std::vector<nlohmann::json> WorldJourney::reported_events() const {
  std::vector<nlohmann::json> events;
  for (const auto& report : world_->envelopes()) {
    for (const auto& item : report.items) {
      if (item.header.value("type", "") != "event") continue;
      // Exceptions are off: a payload that isn't valid JSON parses to a discarded value, which is
      // not an object and so is dropped below.
      auto event = nlohmann::json::parse(item.payload, nullptr, false);
      if (event.is_object()) events.push_back(std::move(event));
    }
  }
  return events;
}

std::string WorldJourney::describe_events(const std::vector<nlohmann::json>& events) {
  std::string text;
  for (const auto& event : events) {
    std::string what;
    // A message object gives its formatted text, else its plain message, else nothing. A message
    // that is neither object nor string falls through to the exception. An event with level
    // "error" and message "disk full" becomes "error: disk full"; a missing level shows as "?".
    if (event.contains("message") && event["message"].is_object()) {
      what = event["message"].value("formatted", event["message"].value("message", ""));
    } else if (event.contains("message") && event["message"].is_string()) {
      what = event["message"].get<std::string>();
    } else if (event.contains("exception")) {
      what = event["exception"].dump();
    }
    text += event.value("level", "?") + ": " + what + "\n";
  }
  return text;
}

std::optional<nlohmann::json> WorldJourney::wait_for_signed_in_home(std::chrono::milliseconds limit, long after_seq) {
  return wait_for_page(
      "home",
      [&](const nlohmann::json& report) {
        const auto shows = report.value("shows", nlohmann::json::object());
        // A signed-in page names its user; a signed-out one sends to the sign-in page.
        return seq_of(report) > after_seq && shows.is_object() && shows.contains("user") && shows["user"].is_string() &&
               !shows["user"].get<std::string>().empty();
      },
      limit);
}

// Failures use EXPECT and a return, because gtest's ASSERT macros need a function that returns
// void.
bool WorldJourney::sign_in(Program& program, bool first_of_profile) {
  auto login = program.wait_for("push button", "Log in with browser", 60s);
  EXPECT_TRUE(login) << "the sign-in screen never showed";
  if (!login) return false;
  EXPECT_TRUE(focus_main_window(program)) << "the main window was never shown and active";
  snap("sign-in-screen");
  // Taken before the press, so a signed-in report left from earlier can't pass for this sign-in.
  const long before = seq_of(world_->page("home"));
  press(*login);
  auto home = wait_for_signed_in_home(60s, before);
  EXPECT_TRUE(home) << "the home page never reported itself signed in";
  if (!home) return false;
  if (first_of_profile) {
    auto skip = program.wait_for("push button", "Skip for now", 30s);
    EXPECT_TRUE(skip) << "the first sign-in showed no welcome tour";
    if (!skip) return false;
    press(*skip);
    // A tour that stays fails the test but doesn't stop the sign-in, so the result can still be
    // true.
    EXPECT_TRUE(program.gone("push button", "Skip for now", 10s)) << "the welcome tour stayed";
    // The getting-started checklist docks over the page's lower left; it is put away.
    auto hide = program.wait_for("push button", "Hide for now", 30s);
    EXPECT_TRUE(hide) << "the first sign-in showed no getting-started checklist";
    if (!hide) return false;
    press(*hide);
    EXPECT_TRUE(program.gone("push button", "Hide for now", 10s)) << "the checklist stayed";
  }
  return true;
}

// ASSERT returns from this method alone, so a caller that must not go on has to check for a fatal
// failure itself. The method ends with the press on Sync and doesn't wait for the link to be made.
void WorldJourney::link_project(Program& program, const std::string& project) {
  auto open_sync = program.wait_for("push button", "Sync: ", 30s);
  ASSERT_TRUE(open_sync) << "no Sync button in the top bar:\n" << describe(program.elements());
  press(*open_sync);
  auto add = program.wait_for("push button", "Add folder", 30s);
  ASSERT_TRUE(add) << "the Sync pane shows no Add folder:\n" << describe(program.elements());
  EXPECT_TRUE(program.wait_for(
      [](const Element& e) {
        return e.name.find("sync both ways") != std::string::npos || e.text.find("sync both ways") != std::string::npos;
      },
      10s))
      << "the pane does not say that files sync both ways";
  press(*add);
  auto box = program.wait_for("check box", project, 30s);
  ASSERT_TRUE(box) << "the add-folder dialog lists no " << project << ":\n" << describe(program.elements());
  press(*box);
  // The name must be exactly "Sync", which keeps the top bar's "Sync: " button from matching. A
  // button that is still insensitive is passed over, so the wait also covers the time until it can
  // be pressed.
  const auto sync_button = [](const Element& e) {
    return e.role == "push button" && e.name == "Sync" && !e.has_state("insensitive");
  };
  auto sync = program.wait_for(sync_button, 5s);
  // In a window shorter than the dialog (sway floats Preferences smaller than it asks) the
  // dialog scrolls: Tab brings each next control into view, as for a keyboard user.
  for (int tabs = 0; !sync && tabs < 30; ++tabs) {
    ASSERT_TRUE(screen().key("Tab"));
    sync = program.wait_for(sync_button, 1s);
  }
  ASSERT_TRUE(sync) << "no Sync button in the dialog:\n" << describe(program.elements());
  snap("add-folder");
  press(*sync);
}

std::optional<nlohmann::json> WorldJourney::open_first_creation(Program& program) {
  // Read once, without waiting: the home page must have reported its projects before this call, as
  // it must be the page on screen for the link below.
  auto home = world_->page("home");
  EXPECT_TRUE(home && (*home)["shows"].contains("projects") && !(*home)["shows"]["projects"].empty());
  if (!home || !(*home)["shows"].contains("projects") || (*home)["shows"]["projects"].empty()) return std::nullopt;
  const std::string project_name = (*home)["shows"]["projects"][0].get<std::string>();
  auto project = program.wait_for("link", project_name, 30s);
  EXPECT_TRUE(project) << "the home page shows no link to " << project_name << ":\n" << describe(program.elements());
  if (!project) return std::nullopt;
  const long before_project = seq_of(world_->page("project"));
  press(*project);
  auto project_page = wait_for_page(
      "project",
      [&](const nlohmann::json& r) {
        // A new report that lists no files yet is passed over, so files[0] below exists.
        return seq_of(r) > before_project &&
               !r.value("shows", nlohmann::json::object()).value("files", nlohmann::json::array()).empty();
      },
      30s);
  EXPECT_TRUE(project_page) << "the project page never reported its files";
  if (!project_page) return std::nullopt;
  std::string file_name = (*project_page)["shows"]["files"][0].get<std::string>();
  // The link is looked up by bare file name: "renders/cat.png" becomes "cat.png". Without a slash
  // rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
  file_name = file_name.substr(file_name.rfind('/') + 1);
  auto creation = program.wait_for("link", file_name, 30s);
  EXPECT_TRUE(creation) << "the project page shows no link to " << file_name << ":\n" << describe(program.elements());
  if (!creation) return std::nullopt;
  const long before_creation = seq_of(world_->page("creation"));
  press(*creation);
  auto creation_page = wait_for_page(
      "creation",
      [&](const nlohmann::json& r) {
        return seq_of(r) > before_creation && r.value("shows", nlohmann::json::object()).contains("download_url");
      },
      30s);
  EXPECT_TRUE(creation_page) << "the creation page never reported";
  return creation_page;
}

void WorldJourney::TearDown() {
  // The base teardown runs while world_ is still set, so a keep_world call made there finds its
  // world.
  Journey::TearDown();
  world_.reset();
}

}  // namespace tessaran::journeys
