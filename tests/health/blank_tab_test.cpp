// Blank-tab reports: the strict records, their canonical text, the acceptance rules, the
// per-run counters and the events, through the real command on the headless desktop.

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log/log_capture.h"
#include "base/log/report_scope.h"
#include "health/blank_tab.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::health {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::ordered_json;

// Parses the whole fixture file on every call and hands back one entry by name. The ordered JSON
// type keeps the members in file order, and several tests compare the writer's output byte for
// byte with a dump of this value, so reordering keys in the fixture file breaks them. An
// unreadable file leaves an empty text, on which the parse throws, and an unknown name throws from
// at().
Json fixture(std::string_view name) {
  std::ifstream in(std::string(TESSARAN_SOURCE_DIR) + "/tests/health/fixtures/blank_tab_contexts.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str()).at(std::string(name));
}

// Each call builds a fresh value, so a test may change what it gets without affecting another row
// or test.
Json full() { return fixture("answered_with_every_field"); }
Json minimal() { return fixture("unanswered_minimal"); }

// Asks the reader alone, which judges the form: keys, types and number ranges. valid() below goes
// through the acceptance rules as well, so a text may pass here and fail there.
bool reads(const std::string& text) { return parse_blank_tab_context(text).has_value(); }
bool valid(const Json& context) { return read_acceptable_blank_tab_context(context.dump()).has_value(); }

// ---------------------------------------------------------------------------
// Records and the writer

TEST(BlankTabReport, TheWrittenTextIsCanonicalWhateverTheInputsOrderAndSpacing) {
  // The input is indented by two spaces and the expected text is the compact dump, so the writer
  // has to produce its own layout rather than echo the input.
  const Json context = full();
  auto read = parse_blank_tab_context(context.dump(2));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(blank_tab_context_json(*read), context.dump());

  // Keys in reverse order, inside and out.
  Json reversed = Json::object();
  // An ordered object keeps insertion order, so filling a new one from the back of this list
  // reverses the top-level members. Nested values are carried over whole, with their own order
  // unchanged.
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& item : context.items()) members.emplace_back(item.key(), item.value());
  for (auto it = members.rbegin(); it != members.rend(); ++it) reversed[it->first] = it->second;
  // White space after the closing brace is part of the input here and has to be accepted.
  auto again = parse_blank_tab_context(reversed.dump() + " \n\r\t");
  ASSERT_TRUE(again);
  EXPECT_EQ(blank_tab_context_json(*again), context.dump());
}

TEST(BlankTabReport, AbsentNullAndValueStayApartInTheWrittenText) {
  auto minimal_read = parse_blank_tab_context(minimal().dump());
  ASSERT_TRUE(minimal_read);
  const std::string minimal_text = blank_tab_context_json(*minimal_read);
  // The sixteen required members plus the report make 17. The two load ages, when absent, are left
  // out altogether, while an absent report is still written as null.
  EXPECT_EQ(Json::parse(minimal_text).size(), 17u);
  EXPECT_TRUE(minimal_text.ends_with(",\"report\":null}"));

  // A null age reads the same as a missing one, so this input must give the very text that came
  // from the minimal record.
  Json with_nulls = minimal();
  with_nulls["ms_since_load_event"] = nullptr;
  with_nulls["ms_since_load_started"] = nullptr;
  with_nulls["report"] = nullptr;
  EXPECT_EQ(blank_tab_context_json(*parse_blank_tab_context(with_nulls.dump())), minimal_text);

  // In the report: null kept for fcp/appNodes/appRendered/loaded, dropped for the others.
  Json report = {{"nonce", 1},         {"ready", "complete"},   {"elements", 0},           {"nodes", nullptr},
                 {"painted", nullptr}, {"fcp", nullptr},        {"appNodes", nullptr},     {"appRendered", nullptr},
                 {"loaded", true},     {"visibility", nullptr}, {"errorSummary", nullptr}, {"diagnostics", nullptr}};
  // The minimal record is a convenient carrier here: the reader does not ask whether a report fits
  // an unanswered probe, which is left to the acceptance rules.
  Json context = minimal();
  context["report"] = report;
  auto read = parse_blank_tab_context(context.dump());
  ASSERT_TRUE(read);
  EXPECT_TRUE(blank_tab_context_json(*read).ends_with(
      R"("report":{"nonce":1,"ready":"complete","elements":0,"fcp":null,"appNodes":null,"appRendered":null,"loaded":true}})"));
  // With the key gone the written text must not name it, whereas the null above was written back.
  // The record therefore has to hold three states for this field: absent, null and a value.
  context["report"].erase("fcp");
  EXPECT_EQ(blank_tab_context_json(*parse_blank_tab_context(context.dump())).find("fcp"), std::string::npos);
}

TEST(BlankTabReport, TextsAreEscapedExactly) {
  Json context = minimal();
  context["reason"] = "a\"b\\c\b\f\n\r\t\x1f/\u00e9";
  auto read = parse_blank_tab_context(context.dump());
  ASSERT_TRUE(read);
  EXPECT_THAT(blank_tab_context_json(*read),
              ::testing::StartsWith("{\"reason\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u001f/\xc3\xa9\","));
  // Input escapes of the solidus and an accented letter come back as the plain characters.
  std::string escaped = minimal().dump();
  // The edit is made on the dumped text because a JSON value would hold the decoded characters and
  // dump them plainly. The 9 is the length of the word being replaced, which must be the first
  // match in the text, the reason's value.
  escaped.replace(escaped.find("unpainted"), 9, "x\\/\\u00e9");
  EXPECT_THAT(blank_tab_context_json(*parse_blank_tab_context(escaped)),
              ::testing::StartsWith("{\"reason\":\"x/\xc3\xa9\","));
}

TEST(BlankTabReport, TheReadersRefuseWhatTheRecordsDoNotHold) {
  // One row is one change to a fresh full record, plus whether the result still reads. Changing a
  // single thing per row makes the row's name enough to locate a failure.
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    bool reads;
  };
  // The explicit reference return type matters: a plain lambda would return a copy, and the rows'
  // changes would be lost.
  auto at_report = [](Json& c) -> Json& { return c["report"]; };
  auto at_diagnostics = [](Json& c) -> Json& { return c["report"]["diagnostics"]; };
  // Number rows pin the exact form as well as the range: 1.0 is refused although its value is
  // whole. Schema 255 reads and 256 does not, which is the range of an unsigned eight-bit number;
  // whether a schema is supported is decided by the acceptance rules, not here.
  const std::vector<Row> rows{
      {"unchanged", [](Json&) {}, true},
      {"extra key", [](Json& c) { c["extra"] = 1; }, false},
      {"camelCase form of a key",
       [](Json& c) {
         // The value moves unchanged to the other spelling, so the key's name is all that differs.
         // The copy has to come before the erase.
         c["retryRung"] = c["retry_rung"];
         c.erase("retry_rung");
       },
       false},
      {"required key missing", [](Json& c) { c.erase("retry_rung"); }, false},
      {"optional numbers missing",
       [](Json& c) {
         c.erase("ms_since_load_event");
         c.erase("ms_since_load_started");
       },
       true},
      {"integer -1", [](Json& c) { c["probe_ordinal"] = -1; }, false},
      {"integer 1.0", [](Json& c) { c["probe_ordinal"] = 1.0; }, false},
      {"integer 2.5", [](Json& c) { c["probe_ordinal"] = 2.5; }, false},
      {"integer as a string", [](Json& c) { c["probe_ordinal"] = "5"; }, false},
      {"required null", [](Json& c) { c["reason"] = nullptr; }, false},
      {"boolean as a number", [](Json& c) { c["answered"] = 1; }, false},
      {"report nonce with a capital N", [&](Json& c) { at_report(c)["Nonce"] = 1; }, false},
      {"report extra key", [&](Json& c) { at_report(c)["x"] = 1; }, false},
      {"report without elements", [&](Json& c) { at_report(c).erase("elements"); }, false},
      {"report painted null", [&](Json& c) { at_report(c)["painted"] = nullptr; }, true},
      {"summary without dynamicImportLike", [&](Json& c) { at_report(c)["errorSummary"].erase("dynamicImportLike"); },
       false},
      {"summary console null", [&](Json& c) { at_report(c)["errorSummary"]["console"] = nullptr; }, false},
      {"summary extra key", [&](Json& c) { at_report(c)["errorSummary"]["x"] = true; }, false},
      {"schema 255", [&](Json& c) { at_diagnostics(c)["schema"] = 255; }, true},
      {"schema 256", [&](Json& c) { at_diagnostics(c)["schema"] = 256; }, false},
      {"key Schema", [&](Json& c) { at_diagnostics(c)["Schema"] = 2; }, false},
      {"no schema and no trigger",
       [&](Json& c) {
         at_diagnostics(c).erase("schema");
         at_diagnostics(c).erase("trigger");
       },
       false},
      {"runtime null", [&](Json& c) { at_diagnostics(c)["runtime"] = nullptr; }, false},
      {"resources null", [&](Json& c) { at_diagnostics(c)["resources"] = nullptr; }, false},
      {"modulePreload null", [&](Json& c) { at_diagnostics(c)["modulePreload"] = nullptr; }, false},
      {"engine null", [&](Json& c) { at_diagnostics(c)["runtime"]["engine"] = nullptr; }, false},
      {"optional runtime texts null",
       [&](Json& c) {
         // These two texts inside the runtime object may be null, unlike the engine beside them or
         // the runtime object itself.
         at_diagnostics(c)["runtime"]["desktopVersion"] = nullptr;
         at_diagnostics(c)["runtime"]["entryAssetHash"] = nullptr;
       },
       true},
      {"reached timing viewport null",
       [&](Json& c) {
         at_diagnostics(c)["reached"] = nullptr;
         at_diagnostics(c)["timing"] = nullptr;
         at_diagnostics(c)["viewport"] = nullptr;
       },
       true},
      {"viewport extra key", [&](Json& c) { at_diagnostics(c)["viewport"]["depth"] = 1; }, false},
      {"responseEnd 312.5", [&](Json& c) { at_diagnostics(c)["timing"]["responseEnd"] = 312.5; }, false},
      {"liveLinkCount -1", [&](Json& c) { at_diagnostics(c)["modulePreload"]["liveLinkCount"] = -1; }, false},
      {"viewport as an array",
       [&](Json& c) {
         // An array is read by position, here width and height. The next two rows show that its
         // length must match exactly: one value and three values are both refused.
         at_diagnostics(c)["viewport"] = Json::array({1280, 720});
       },
       true},
      {"viewport array of one", [&](Json& c) { at_diagnostics(c)["viewport"] = Json::array({1280}); }, false},
      {"viewport array of three",
       [&](Json& c) {
         at_diagnostics(c)["viewport"] = Json::array({1, 2, 3});
       },
       false},
      {"summary as an array of six",
       [&](Json& c) {
         // The six positions are four numbers followed by two booleans, so the types must match by
         // position too.
         at_report(c)["errorSummary"] = Json::array({1, 2, 3, 4, true, false});
       },
       true},
  };
  for (const Row& row : rows) {
    Json context = full();
    row.change(context);
    EXPECT_EQ(reads(context.dump()), row.reads) << row.name;
  }
}

TEST(BlankTabReport, TextLevelFaultsOfTheReader) {
  // These cases are built by editing text, because a JSON object cannot hold a key twice and a
  // JSON number would not keep its spelling. If a searched token is not in the fixture, find gives
  // npos and replace throws, so the fixtures must keep these exact tokens.
  const std::string base = minimal().dump();
  std::string twice = base;
  // Position 1 is just behind the opening brace, so the inserted key comes before the record's own
  // reason.
  twice.insert(1, "\"reason\":\"x\",");
  std::string null_report_twice = base;
  // Both copies are inserted, so the key repeats whether or not the fixture names a report itself.
  // A null first value must still count as seen; a reader that looked for a stored value to detect
  // repeats would let this through.
  null_report_twice.insert(1, "\"report\":null,\"report\":null,");
  std::string age_twice = full().dump();
  // The same rule inside a nested object: the first null must not hide the second age. The 11 is
  // the length of the replaced token, quotes and colon included.
  age_twice.replace(age_twice.find("\"age\":24000"), 11, "\"age\":null,\"age\":1");
  std::string escaped_key = base;
  escaped_key.replace(escaped_key.find("\"retry_rung\""), 12, "\"retry\\u005frung\"");
  std::string largest = base;
  // This is the largest unsigned 64-bit value, 2^64 - 1. The case after it is one higher and must
  // be refused, neither wrapped to 0 nor rounded.
  largest.replace(largest.find("\"probe_nonce\":7"), 15, "\"probe_nonce\":18446744073709551615");
  std::string beyond = base;
  beyond.replace(beyond.find("\"probe_nonce\":7"), 15, "\"probe_nonce\":18446744073709551616");
  std::string exponent = base;
  // The value would be 1000, a whole number, yet the exponent form is refused just as 1.0 is.
  exponent.replace(exponent.find("\"probe_nonce\":7"), 15, "\"probe_nonce\":1e3");
  const std::vector<std::pair<std::string, bool>> rows{
      {"", false},          {" \n\t", false},     {"null", false}, {"[]", false},
      {base + " x", false}, {base + " \n", true}, {twice, false},  {null_report_twice, false},
      {age_twice, false},   {escaped_key, true},  {largest, true}, {beyond, false},
      {exponent, false},    {"\"text\"", false},
  };
  for (const auto& [text, ok] : rows) EXPECT_EQ(reads(text), ok) << text;
  // All twenty digits must come back. A detour through a double would lose the last ones.
  EXPECT_THAT(blank_tab_context_json(*parse_blank_tab_context(largest)),
              ::testing::HasSubstr("\"probe_nonce\":18446744073709551615,"));
}

TEST(BlankTabReport, TheArrayFormReadsLikeTheObjectForm) {
  const Json context = minimal();
  Json array = Json::array();
  // The order of these names is the order of the record's positions, so it must follow the record
  // and not the fixture. Ten values come first, then the two ages, six more values and the report,
  // 19 in all.
  for (const char* key : {"reason", "probe_nonce", "probe_ordinal", "route_kind", "residency", "wake_confirmation",
                          "answered", "probe_outcome", "product_ready_seen", "load_in_flight"}) {
    array.push_back(context.at(key));
  }
  // The two load ages hold positions 11 and 12. In an array an absent value still needs its null,
  // or everything after it would shift.
  array.push_back(nullptr);
  array.push_back(nullptr);
  for (const char* key : {"strip_tab_count", "resident_webview_count", "page_loads_in_flight", "resident_dynamic_limit",
                          "preload_enabled", "retry_rung"}) {
    array.push_back(context.at(key));
  }
  array.push_back(nullptr);
  auto read = parse_blank_tab_context(array.dump());
  ASSERT_TRUE(read);
  EXPECT_EQ(blank_tab_context_json(*read), blank_tab_context_json(*parse_blank_tab_context(context.dump())));
  // Dropping even the last null is refused: 18 values fail, as do the 20 tried next. The object
  // form differs, since optional members may be left out there.
  Json short_array = array;
  short_array.erase(short_array.size() - 1);
  EXPECT_FALSE(reads(short_array.dump()));
  Json long_array = array;
  long_array.push_back(nullptr);
  EXPECT_FALSE(reads(long_array.dump()));

  // Diagnostics as eight values, the last three null.
  Json with_diagnostics = full();
  // Object and array forms may be mixed: the third value is a list of name and value pairs, which
  // becomes an object, while the two after it are read by position.
  with_diagnostics["report"]["diagnostics"] = Json::array({2,
                                                           "unpainted",
                                                           {{"desktopToken", false}, {"engine", "other"}},
                                                           Json::array({"blocked", 0}),
                                                           Json::array({1, 2, 3}),
                                                           nullptr,
                                                           nullptr,
                                                           nullptr});
  auto diagnostics_read = parse_blank_tab_context(with_diagnostics.dump());
  ASSERT_TRUE(diagnostics_read);
  EXPECT_FALSE(diagnostics_read->report->diagnostics->reached);
  // This has five values instead of eight, and nulls where the required runtime, preload and
  // resource records stand.
  with_diagnostics["report"]["diagnostics"] = Json::array({2, "unpainted", nullptr, nullptr, nullptr});
  EXPECT_FALSE(reads(with_diagnostics.dump()));
}

// ---------------------------------------------------------------------------
// Acceptance rules

TEST(BlankTabReport, TheAcceptanceRules) {
  // Rows start from the full record, which must be acceptable itself, so a refusal can be put down
  // to the row's change.
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
    bool valid;
  };
  auto diag = [](Json& c) -> Json& { return c["report"]["diagnostics"]; };
  // Length limits are tested as pairs on either side of the edge, 64 and 65 for the reason, 40 and
  // 41 for the route kind. Schema 1 lies inside the range the reader takes, so its refusal comes
  // from the rules.
  const std::vector<Row> rows{
      {"full", [](Json&) {}, true},
      {"reason of 64", [](Json& c) { c["reason"] = std::string(64, 'r'); }, true},
      {"reason of 65", [](Json& c) { c["reason"] = std::string(65, 'r'); }, false},
      {"reason with a dot", [](Json& c) { c["reason"] = "a.b"; }, false},
      {"reason with a space", [](Json& c) { c["reason"] = "a b"; }, false},
      {"empty reason", [](Json& c) { c["reason"] = ""; }, false},
      {"route_kind of 40", [](Json& c) { c["route_kind"] = std::string(40, 'k'); }, true},
      {"route_kind of 41", [](Json& c) { c["route_kind"] = std::string(41, 'k'); }, false},
      {"answered but answered false", [](Json& c) { c["answered"] = false; }, false},
      {"eval-failed with answered true",
       [](Json& c) {
         // Outcome, answered flag and report have to agree. The report is removed here so that the
         // flag, still true, is the one contradiction left.
         c["probe_outcome"] = "eval-failed";
         c.erase("report");
       },
       false},
      {"unknown outcome",
       [](Json& c) {
         // With the flag false and no report, the unknown name is the one thing left to refuse.
         c["probe_outcome"] = "other";
         c["answered"] = false;
         c.erase("report");
       },
       false},
      {"answered without a report", [](Json& c) { c.erase("report"); }, false},
      {"unavailable with a report",
       [](Json& c) {
         // The flag is set to match the outcome, which leaves the report as the contradiction.
         c["probe_outcome"] = "unavailable";
         c["answered"] = false;
       },
       false},
      {"unknown residency", [](Json& c) { c["residency"] = "warm"; }, false},
      {"nonce off by one", [](Json& c) { c["report"]["nonce"] = 18446744073709551614ULL; }, false},
      {"unknown ready", [](Json& c) { c["report"]["ready"] = "done"; }, false},
      {"visibility prerender", [](Json& c) { c["report"]["visibility"] = "prerender"; }, false},
      {"no visibility", [](Json& c) { c["report"].erase("visibility"); }, true},
      {"no report diagnostics", [](Json& c) { c["report"].erase("diagnostics"); }, true},
      {"schema 1", [&](Json& c) { diag(c)["schema"] = 1; }, false},
      {"unknown trigger", [&](Json& c) { diag(c)["trigger"] = "slow"; }, false},
      {"unknown engine", [&](Json& c) { diag(c)["runtime"]["engine"] = "gecko"; }, false},
      {"unknown appendProbe", [&](Json& c) { diag(c)["modulePreload"]["appendProbe"] = "maybe"; }, false},
      {"desktopVersion of 41", [&](Json& c) { diag(c)["runtime"]["desktopVersion"] = std::string(41, '1'); }, false},
      {"desktopVersion with dots", [&](Json& c) { diag(c)["runtime"]["desktopVersion"] = "1.5.0-beta.2"; }, true},
      {"entryAssetHash of 21", [&](Json& c) { diag(c)["runtime"]["entryAssetHash"] = std::string(21, 'h'); }, false},
      {"entryAssetHash with a dot", [&](Json& c) { diag(c)["runtime"]["entryAssetHash"] = "ab.cd"; }, false},
      {"entryAssetHash empty", [&](Json& c) { diag(c)["runtime"]["entryAssetHash"] = ""; }, false},
      {"non-ASCII route_kind", [](Json& c) { c["route_kind"] = "proj\u00e9t"; }, false},
  };
  for (const Row& row : rows) {
    Json context = full();
    row.change(context);
    EXPECT_EQ(valid(context), row.valid) << row.name;
  }
  // The other acceptable form: a probe that got no answer and carries no report.
  EXPECT_TRUE(valid(minimal()));
}

TEST(BlankTabReport, ShapesOutsideTheTableAreUnclassified) {
  // Known shapes come back unchanged and must match exactly. A capital letter, an empty text or a
  // trailing space gives the fallback, which keeps the set of shapes used in event messages, tags
  // and fingerprints bounded.
  EXPECT_EQ(normalize_blank_tab_shape("no-answer"), "no-answer");
  EXPECT_EQ(normalize_blank_tab_shape("mounted-without-view"), "mounted-without-view");
  for (const char* other : {"No-Answer", "", "blank", "no-answer "}) {
    EXPECT_EQ(normalize_blank_tab_shape(other), "unclassified") << other;
  }
}

TEST(BlankTabReport, FourThousandNinetySixBytesAreReadAndOneMoreIsNot) {
  const std::string text = minimal().dump();
  // Padding with spaces keeps the record valid, so size alone decides. The limit counts the bytes
  // of the raw text, white space included. The minimal text must be shorter than the limit, or
  // this unsigned subtraction wraps.
  const std::string padded = text + std::string(kBlankTabDiagnosticsLimit - text.size(), ' ');
  ASSERT_EQ(padded.size(), kBlankTabDiagnosticsLimit);
  EXPECT_TRUE(read_acceptable_blank_tab_context(padded));
  EXPECT_FALSE(read_acceptable_blank_tab_context(padded + " "));
}

// ---------------------------------------------------------------------------
// The command

// The program's real access rules are tested with the whole program (tests/app).
class AllowAll final : public framework::AccessControl {
 public:
  // An empty result means success, so every command passes for every caller and these tests reach
  // the handler itself.
  Result<void> check(std::string_view, const framework::Caller&) const override { return {}; }
  Result<void> add_capability(std::string_view) override { return {}; }
};

// Keeps events and breadcrumbs in memory in place of sending them. With throws set, capture_event
// fails before it records anything, which drives the command's error path.
class RecordingClient final : public report::ReportClient {
 public:
  explicit RecordingClient(bool throws) : throws_(throws) {
    // The hook captures this and is stored inside the same object, so the client must stay at one
    // address; the shared pointer in CommandRun sees to that. It returns the crumb, since an empty
    // optional would mean dropping it.
    options_.before_breadcrumb = [this](report::Breadcrumb crumb) -> std::optional<report::Breadcrumb> {
      std::lock_guard lock(mutex_);
      crumbs.push_back(crumb.category + ": " + crumb.message.value_or(""));
      return crumb;
    };
  }
  const report::ClientOptions& options() const override { return options_; }
  void capture_event(const report::ReportEvent& event) override {
    if (throws_) throw std::runtime_error("transport fault");
    std::lock_guard lock(mutex_);
    events.push_back(event);
  }
  // Tests read these two lists directly, without the mutex, so they should look after the call
  // under test has answered.
  std::vector<report::ReportEvent> events;
  std::vector<std::string> crumbs;

 private:
  bool throws_;
  report::ClientOptions options_;
  std::mutex mutex_;
};

// Sets up the whole path for one test: counters, process hub with a recording client, command
// table, app and a window. Counters and hub belong to the process, so both ends of the lifetime
// reset them, and two of these must not exist at the same time.
struct CommandRun {
  explicit CommandRun(bool throwing = false) : client(std::make_shared<RecordingClient>(throwing)) {
    reset_blank_tab_counters_for_test();
    report::process_hub().configure_scope([](report::Scope& s) {
      // The old scope is replaced whole, then given one tag of its own. Tests use that tag to show
      // that events carry the scope's tags and that a report's tags do not stay behind in it.
      s = report::Scope{};
      s.tags["kept"] = "yes";
    });
    report::process_hub().bind_client(client);
    auto table = std::make_shared<framework::CommandTable>();
    // The ASSERT macros return from the function and cannot be used in a constructor, so these
    // checks record a failure and carry on.
    EXPECT_TRUE(add_health_commands(*table));
    framework::AppBuilder builder;
    builder.identifier("com.example.blank").access_control(std::make_shared<AllowAll>());
    // The handler holds its own share of the table, which therefore lives as long as the handler
    // does.
    builder.invoke_handler([table](framework::Invoke& call) { return table->dispatch(call); });
    auto built = std::move(builder).build(desktop);
    EXPECT_TRUE(built);
    app.emplace(*built);
    app->start();
    desktop.run_until_idle();
    platform::WindowSpec spec;
    // call() addresses the window by this label, so the two must stay the same.
    spec.webview.label = "main";
    spec.webview.url = "tessaran-shell://localhost/index.html";
    EXPECT_TRUE(app->create_window(spec));
  }
  ~CommandRun() {
    if (app) app->stop();  // a pool job's last handle may then go after the desktop
    report::process_hub().bind_client(nullptr);
    report::process_hub().configure_scope([](report::Scope& s) { s = report::Scope{}; });
    reset_blank_tab_counters_for_test();
  }
  platform::IpcAnswer call(const std::string& shape, const std::string& diagnostics) {
    return desktop.call("main", "report_blank_tab", {{"shape", shape}, {"diagnostics", diagnostics}});
  }

  // Members are destroyed in reverse order, so the app goes before the desktop it was built on,
  // and the client goes last.
  std::shared_ptr<RecordingClient> client;
  log::LogCapture log;
  platform::headless::HeadlessPlatform desktop;
  std::optional<framework::App> app;
};

TEST(BlankTabReport, ThreeValidAndOneInvalidReportPerRunBecomeEvents) {
  CommandRun run;
  const std::string valid_text = full().dump(1);
  // Of these five valid reports, three become events and two become breadcrumbs. The caller gets
  // null in all five cases and cannot tell them apart. The text sent is indented, so finding the
  // compact form in the event shows that the record was written anew.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(run.call("no-answer", valid_text).json_text == "null");
  // The lone brace is not a readable record. Valid and invalid reports are counted apart: the
  // first invalid one still becomes an event after the valid allowance is used up, and the second
  // becomes a breadcrumb. That makes 3 + 1 = 4 events and 2 + 1 = 3 breadcrumbs.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(run.call("Weird", "{").json_text == "null");

  const std::string canonical = full().dump();
  ASSERT_EQ(run.client->events.size(), 4u);
  const auto& event = run.client->events[0];
  EXPECT_EQ(event.message, "Blank tab recovered [no-answer]");
  EXPECT_EQ(event.level, ReportLevel::Warning);
  EXPECT_THAT(event.fingerprint, ElementsAre("blank-tab", "no-answer"));
  EXPECT_EQ(event.extras.at("diagnostics"), canonical);
  EXPECT_TRUE(event.extras.at("diagnostics").is_string());
  const std::map<std::string, std::string> tags{{"kept", "yes"},
                                                {"blank_tab.shape", "no-answer"},
                                                {"blank_tab.diagnostics", "valid"},
                                                {"blank_tab.trigger", "health-retry"},
                                                {"blank_tab.route_kind", "project"},
                                                {"blank_tab.residency", "active"},
                                                {"blank_tab.wake_confirmation", "true"},
                                                {"blank_tab.probe_outcome", "answered"},
                                                {"blank_tab.preload_enabled", "true"},
                                                {"blank_tab.desktop_ua", "true"},
                                                {"blank_tab.engine", "webkit"},
                                                {"blank_tab.modulepreload_guard", "passed"}};
  // The whole map is compared, so a tag that is added or lost fails here as well as a wrong value.
  EXPECT_EQ(event.tags, tags);
  const auto& invalid = run.client->events[3];
  EXPECT_EQ(invalid.message, "Blank tab recovered [unclassified]");
  // A fixed marker takes the place of the input, so unreadable text from the page does not travel
  // with the event.
  EXPECT_EQ(invalid.extras.at("diagnostics"), R"({"diagnostics":"invalid"})");
  EXPECT_EQ(invalid.tags,
            (std::map<std::string, std::string>{
                {"kept", "yes"}, {"blank_tab.shape", "unclassified"}, {"blank_tab.diagnostics", "invalid"}}));
  // The process scope kept nothing of the reports.
  EXPECT_EQ(report::process_hub().scope().tags, (std::map<std::string, std::string>{{"kept", "yes"}}));
  // Breadcrumb messages pass the log's redaction, as every breadcrumb does.
  EXPECT_THAT(run.client->crumbs,
              ElementsAre("blank-tab: " + redact_for_log("no-answer not forwarded after 3 reports: " + canonical),
                          "blank-tab: " + redact_for_log("no-answer not forwarded after 4 reports: " + canonical),
                          R"(blank-tab: unclassified not forwarded after 1 reports: {"diagnostics":"invalid"})"));
  // Seven calls give four such warnings, one for each event; the three held back add none with
  // this prefix.
  std::size_t warnings = 0;
  for (const auto& message : run.log.messages()) warnings += message.starts_with("blank tab [") ? 1 : 0;
  EXPECT_EQ(warnings, 4u);
}

TEST(BlankTabReport, TriggerTagAndTagsOfAReportWithoutDiagnostics) {
  CommandRun run;
  // The -1 ending is dropped from the tag, but _x stays, and health-retry is not cut at its own
  // hyphen. Three reasons use up the valid allowance exactly, so a fourth would need a new
  // CommandRun to become an event.
  for (const char* reason : {"health-retry", "health-retry_x", "health-retry-1"}) {
    Json context = minimal();
    context["reason"] = reason;
    EXPECT_TRUE(run.call("load-event-stalled", context.dump()).json_text == "null");
  }
  ASSERT_EQ(run.client->events.size(), 3u);
  EXPECT_EQ(run.client->events[0].tags.at("blank_tab.trigger"), "health-retry");
  EXPECT_EQ(run.client->events[1].tags.at("blank_tab.trigger"), "health-retry_x");
  EXPECT_EQ(run.client->events[2].tags.at("blank_tab.trigger"), "health-retry");
  // These three tags come from the diagnostics inside the report. Without them the tags are left
  // out rather than set to an empty or default value.
  EXPECT_FALSE(run.client->events[0].tags.contains("blank_tab.engine"));
  EXPECT_FALSE(run.client->events[0].tags.contains("blank_tab.desktop_ua"));
  EXPECT_FALSE(run.client->events[0].tags.contains("blank_tab.modulepreload_guard"));
}

TEST(BlankTabReport, AThrowingCaptureIsLoggedAndAnsweredWithNull) {
  // The client throws on every capture, and the exception must stop inside the command, so that
  // the page still gets its null and the loss is visible in the log.
  CommandRun run(true);
  EXPECT_TRUE(run.call("no-answer", minimal().dump()).json_text == "null");
  bool logged = false;
  for (const auto& message : run.log.messages()) {
    // The full text is compared, so a change to the logged wording has to be made here too.
    logged |= message == "sentry capture panicked (blank tab); the report was dropped";
  }
  EXPECT_TRUE(logged);
}

TEST(BlankTabReport, ArgumentsThatDoNotDecodeAreRefusedUncounted) {
  CommandRun run;
  // One call lacks an argument and the next has the wrong type for the shape. Both must fail
  // before the counters are touched.
  auto missing = run.desktop.call("main", "report_blank_tab", {{"shape", "no-answer"}});
  EXPECT_FALSE(missing.ok);
  auto number = run.desktop.call("main", "report_blank_tab", {{"shape", 5}, {"diagnostics", "{}"}});
  EXPECT_FALSE(number.ok);
  EXPECT_TRUE(run.client->events.empty());
  // This text decodes as an argument although it is no valid record, so it is counted. The invalid
  // allowance is one: had either refused call been counted, this report would have become a
  // breadcrumb and the event list would stay empty.
  EXPECT_EQ(run.call("x", "{").json_text, "null");
  EXPECT_EQ(run.client->events.size(), 1u);  // still the first invalid report
}

}  // namespace
}  // namespace tessaran::health
