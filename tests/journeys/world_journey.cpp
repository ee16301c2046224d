#include "world_journey.h"

#include <fstream>

namespace tessaran::journeys {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
      const std::string cookie = request.header("Cookie").value_or("");
      requests << request.method << " " << request.header("Host").value_or("") << request.target
               << (cookie.find("QX_REFRESH=") != std::string::npos ? " (signed in)" : "") << "\n";
    }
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

long WorldJourney::seq_of(const std::optional<nlohmann::json>& report) {
  if (!report || !report->contains("seq") || !(*report)["seq"].is_number()) return -1;
  return (*report)["seq"].get<long>();
}

std::vector<nlohmann::json> WorldJourney::reported_events() const {
  std::vector<nlohmann::json> events;
  for (const auto& report : world_->envelopes()) {
    for (const auto& item : report.items) {
      if (item.header.value("type", "") != "event") continue;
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

bool WorldJourney::sign_in(Program& program, bool first_of_profile) {
  auto login = program.wait_for("push button", "Log in with browser", 60s);
  EXPECT_TRUE(login) << "the sign-in screen never showed";
  if (!login) return false;
  EXPECT_TRUE(focus_main_window(program)) << "the main window was never shown and active";
  snap("sign-in-screen");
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

void WorldJourney::TearDown() {
  Journey::TearDown();
  world_.reset();
}

}  // namespace tessaran::journeys
