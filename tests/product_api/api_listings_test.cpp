/*
 * Checks the listings built on the request core: pages of a folder's files, project and subfolder
 * lists collected over several pages, family lookups and recursive snapshots. The fixture tests
 * fill a ProductServer tree or script exact replies, call a listing with the shared ApiContext and
 * compare both the records and the requests sent. Many cases feed answers that are malformed,
 * oversized, deeply nested or endless; such a listing has to fail, or say that it is incomplete,
 * so that it cannot pass for a smaller folder. FilesPager and read_snapshot_entries are also
 * tested directly, on values built in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "base/log/log_capture.h"
#include "product_api/api_listings.h"
#include "product_api/remote_folders.h"
#include "product_api/snapshots.h"
#include "product_server.h"

namespace tessaran::product_api {
namespace {

using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using json = nlohmann::json;

// Every test starts with project P1 and folder F1 inside it, and some expectations count on that.
// A reply scripted for a path takes precedence over what this tree would answer.
class ApiListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
  }
  void TearDown() override { set_api_base_for_test(std::nullopt); }

  // The query of each request made to `api_path`, in order.
  std::vector<std::string> queries_to(const std::string& api_path) {
    std::vector<std::string> out;
    for (const auto& request : product.requests_to(api_path)) {
      // Cuts at the first "?" and leaves the percent-encoding alone, so tests compare what was
      // really sent. A request without a query adds an empty string and so keeps its place in the
      // order.
      const auto question = request.target.find('?');
      out.push_back(question == std::string::npos ? "" : request.target.substr(question + 1));
    }
    return out;
  }

  // Builds `count` records with references counting up from `from`: items(50, 2) gives r50 and
  // r51. Callers move `from` forward for each page, because a listing treats a repeated key as an
  // item it already has.
  static json items(int from, int count) {
    json list = json::array();
    for (int i = from; i < from + count; ++i) list.push_back({{"reference", fmt::format("r{}", i)}});
    return list;
  }

  ProductServer product;
  ApiContext context;
};

TEST_F(ApiListingsTest, FilePagesComeNewestFirstAcrossPageBoundaries) {
  // The index is also the second of creation, so n52 is the newest. 53 files make one full page of
  // 50, n52 down to n3, and a second page with n2, n1 and n0.
  for (int i = 0; i < 53; ++i) {
    product.add_file("F1",
                     {.name = fmt::format("n{}", i), .created_at = fmt::format("2026-01-01T00:00:{:02}.000000Z", i)});
  }
  auto first = list_folder_files_page(context, "F1", 1, std::nullopt);
  ASSERT_TRUE(first) << sync_error_message(first.error());
  ASSERT_EQ(first->data.size(), 50u);
  EXPECT_EQ(first->data.front().name, "n52");
  EXPECT_EQ(first->meta->pagination->total, 53u);
  EXPECT_EQ(first->meta->pagination->last_page, 2u);
  ASSERT_TRUE(first->data.front().creation);
  EXPECT_EQ(first->data.front().creation->status, "completed");

  auto second = list_folder_files_page(context, "F1", 2, std::nullopt);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->data.size(), 3u);
  EXPECT_EQ(second->data.back().name, "n0");

  // The watermark is inclusive: from second 50 on there are n50, n51 and n52, hence 3 files.
  auto watermarked = list_folder_files_page(context, "F1", 1, "2026-01-01T00:00:50.000000Z");
  ASSERT_TRUE(watermarked);
  EXPECT_EQ(watermarked->data.size(), 3u);

  // Without a watermark the query has no creation_date_start at all; with one, its colons are sent
  // as %3A.
  EXPECT_THAT(
      queries_to("/projects/folders/F1/files"),
      ElementsAre("per_page=50&order_by=created_at&page=1", "per_page=50&order_by=created_at&page=2",
                  "per_page=50&order_by=created_at&page=1&creation_date_start=2026-01-01T00%3A00%3A50.000000Z"));
}

TEST_F(ApiListingsTest, FilePageQueryEncodingAndOddReferences) {
  // The script is registered under the decoded path, while the recorded target further down shows
  // the encoded form.
  product.script("GET", "/projects/folders/a/b?#../files", Reply::json(200, R"({"data":[]})"));
  // 4294967295 is the largest 32-bit unsigned value and must not turn negative on its way into the
  // query. The dots at the end of the reference are fine because they are part of a longer
  // segment.
  auto odd = list_folder_files_page(context, "a/b?#..", 4294967295U, "a+b c");
  ASSERT_TRUE(odd) << sync_error_message(odd.error());
  const auto requests = product.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Path and query are encoded differently. In the query a space becomes "+", so a real plus has
  // to be sent as %2B: "a+b c" turns into "a%2Bb+c".
  EXPECT_EQ(requests[0].target,
            "/app/api/projects/folders/a%2Fb%3F%23../files"
            "?per_page=50&order_by=created_at&page=4294967295&creation_date_start=a%2Bb+c");

  // An empty string is still a given watermark, so the parameter is sent with no value;
  // std::nullopt is what leaves it out.
  auto empty_watermark = list_folder_files_page(context, "F1", 1, std::string());
  ASSERT_TRUE(empty_watermark);
  EXPECT_EQ(queries_to("/projects/folders/F1/files").back(),
            "per_page=50&order_by=created_at&page=1&creation_date_start=");

  for (const char* reference : {"", ".", ".."}) {
    auto refused = list_folder_files_page(context, reference, 1, std::nullopt);
    ASSERT_FALSE(refused) << reference;
    EXPECT_THAT(refused.error().text(), StartsWith("invalid API URL ("));
  }
  EXPECT_EQ(product.requests().size(), 2u);  // the refused ones sent nothing
}

TEST_F(ApiListingsTest, FilePageErrors) {
  // Four replies queue up on one path and are used in this order by the calls below, so adding or
  // moving a call shifts which fault it meets.
  product.script("GET", "/projects/folders/F1/files", Reply::json(200, R"({"data":null})"));
  product.script("GET", "/projects/folders/F1/files", Reply::json(200, "not json"));
  product.script("GET", "/projects/folders/F1/files", Reply::too_many_requests("5"));
  product.script("GET", "/projects/folders/F1/files",
                 Reply::json(200, R"({"data":[{"name":"a"},{"name":"b"}]})").truncated_after(12));
  auto null_data = list_folder_files_page(context, "F1", 1, std::nullopt);
  // A null `data` is an error; reading it as an empty page would make a full folder look empty.
  EXPECT_THAT(null_data.error().text(), StartsWith("could not parse API response: invalid type: null"));
  auto not_json = list_folder_files_page(context, "F1", 1, std::nullopt);
  EXPECT_THAT(not_json.error().text(), StartsWith("could not parse API response: "));
  EXPECT_EQ(list_folder_files_page(context, "F1", 1, std::nullopt).error(), SyncError::rate_limited());
  auto cut = list_folder_files_page(context, "F1", 1, std::nullopt);
  // The body breaks off after 12 bytes, and the failed read is reported before any parsing.
  EXPECT_THAT(cut.error().text(), StartsWith("could not read response body: "));
  // Nothing is scripted for this folder and the tree does not have it, so the 404 is the server's
  // own answer.
  EXPECT_THAT(list_folder_files_page(context, "nope", 1, std::nullopt).error().text(), StartsWith("HTTP 404: "));
}

// A page holds what was asked for and what its records honestly take: more records than
// the page size, or more values than its records need, fail it; a reference longer than a
// reference can be leaves its record out, as a name too long does.
TEST_F(ApiListingsTest, FilePagesHoldWhatWasAskedFor) {
  // The item text is a fmt pattern: doubled braces stand for literal ones and a single pair takes
  // the index. page_of(2, "{{}}") gives {"data":[{},{}]}. fmt::runtime is needed because the
  // pattern is not a compile-time constant.
  const auto page_of = [](std::size_t count, const std::string& item) {
    std::string body = R"({"data":[)";
    for (std::size_t i = 0; i < count; ++i) body += (i == 0 ? "" : ",") + fmt::format(fmt::runtime(item), i);
    return body + "]}";
  };
  // One record whose `reactions` list holds exactly kMaxFilesPageValues zeros: one to begin with
  // and the rest from the loop. The values around the list push the answer over the limit,
  // although it has just a single record.
  const std::string reactions = [] {
    std::string list = "0";
    for (std::size_t i = 1; i < kMaxFilesPageValues; ++i) list += ",0";
    return R"({"data":[{"reference":"r","reactions":[)" + list + "]}]}";
  }();
  struct Case {
    std::string body;
    std::string error;  // empty: read
    std::size_t kept = 0;
    std::size_t refused = 0;
  };
  // 50 records pass and 51 fail, and two million empty ones fail with the same message. Records
  // written as empty lists still count and are kept. In the last two rows the index adds one
  // digit: with 255 letters the reference has 256 bytes and is kept, with 256 letters it has 257
  // and its record is refused.
  const std::vector<Case> cases = {
      {page_of(50, R"({{"reference":"r{}"}})"), "", 50, 0},
      {page_of(51, R"({{"reference":"r{}"}})"), "the server sent more than 50 files on a page of 50 at line 1 column "},
      {page_of(2'000'000, "{{}}"), "the server sent more than 50 files on a page of 50 at line 1 column "},
      {page_of(50, "[]"), "", 50, 0},
      {reactions, "too many values (at most 50000 are read) at line 1 column "},
      {page_of(2, R"({{"reference":"{})" + std::string(kMaxRecordReferenceBytes - 1, 'r') + R"("}})"), "", 2, 0},
      {page_of(2, R"({{"reference":"{})" + std::string(kMaxRecordReferenceBytes, 'r') + R"(","name":"n"}})"), "", 0, 2},
  };
  for (const Case& c : cases) {
    product.script("GET", "/projects/folders/F1/files", Reply::json(200, c.body));
    auto page = list_folder_files_page(context, "F1", 1, std::nullopt);
    // Some bodies run to megabytes, so failure messages show just the first 80 characters.
    const std::string shown = c.body.substr(0, 80);
    if (!c.error.empty()) {
      ASSERT_FALSE(page) << shown;
      EXPECT_THAT(page.error().text(), StartsWith("could not parse API response: " + c.error)) << shown;
      continue;
    }
    ASSERT_TRUE(page) << shown << ": " << sync_error_message(page.error());
    EXPECT_EQ(page->data.size(), c.kept) << shown;
    ASSERT_EQ(page->refused.size(), c.refused) << shown;
    // A refused record does not carry the overlong reference along; its name and the reason are
    // what is left to tell which file was skipped.
    for (const RefusedFileItem& refused : page->refused) {
      EXPECT_FALSE(refused.reference) << shown;
      EXPECT_EQ(refused.name, "n");
      EXPECT_EQ(refused.reason, "the server sent a reference of 257 bytes (at most 256 are read)");
    }
  }
}

// A walk ends within what is known of the folder: the snapshot's count when there is one,
// else the server's total, and never past FilesPager::kMaxFiles files, whatever is claimed.
TEST(FilesPager, AWalkEndsWithinWhatIsKnownOfTheFolder) {
  // Builds a page that is always full, with references no other page has, so neither a short page
  // nor a repeat can end the walk. What remains to stop it is the pager's own limit. Without a
  // total the page gets no meta.
  const auto page_of = [](std::uint32_t page, std::optional<std::uint64_t> total) {
    FilesPage listed;
    for (std::uint32_t i = 0; i < kFilesPageSize; ++i) {
      FileItem item;
      item.reference = fmt::format("p{}-{}", page, i);
      listed.data.push_back(std::move(item));
    }
    if (total) listed.meta = FilesPageMeta{FilesPagePagination{total, std::nullopt}};
    return listed;
  };
  // 2 to the power of 53 is 9007199254740992, the number the first row expects in the message.
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 53;
  struct Case {
    std::optional<std::uint64_t> known;
    std::optional<std::uint64_t> total;
    std::uint32_t pages;  // asked for before the walk fails
    std::string error;
  };
  // With 50 files a page, the rows fit a cap of the pages needed plus two: 100 files need 2 and
  // stop at 4, 10 need 1 and stop at 3, 120 need 3 and stop at 5. When both counts are known the
  // smaller one decides, so a huge claimed total cannot stretch the walk. With no known count,
  // that total is refused on page 1.
  const std::vector<Case> cases = {
      {std::nullopt, kHuge, 1, "claims 9007199254740992 files in one folder, more than the 1000000"},
      {100, kHuge, 4, "went on past page 4"},
      {1000, 10, 3, "went on past page 3"},
      {100, std::nullopt, 4, "went on past page 4"},
      {std::nullopt, 120, 5, "went on past page 5"},
  };
  for (const Case& c : cases) {
    FilesPager pager = c.known ? FilesPager(*c.known) : FilesPager();
    std::uint32_t page = 1;
    // The pager answers true to ask for another page, false when the walk is done, and an error
    // when it gives up.
    SyncResult<bool> next = true;
    // The bound of 100 is there so that a pager that does not stop fails the test instead of
    // looping on.
    for (; page <= 100; ++page) {
      next = pager.after_page(page, page_of(page, c.total));
      if (!next || !*next) break;
    }
    ASSERT_FALSE(next) << c.error;
    EXPECT_EQ(page, c.pages) << c.error;
    EXPECT_THAT(next.error().text(), ::testing::HasSubstr(c.error));
  }
  // A full page without a single reference gives no way to tell one page from the next, so the
  // walk must fail at once and not ask for more.
  FilesPage nameless;
  nameless.data.resize(kFilesPageSize);
  auto stopped = FilesPager().after_page(1, nameless);
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().text(), ::testing::HasSubstr("page 1 listed no file by its reference"));
  FilesPager largest;
  // A claimed total of exactly kMaxFiles is still accepted; the refusal starts above it.
  ASSERT_TRUE(largest.after_page(1, page_of(1, FilesPager::kMaxFiles)));
  EXPECT_EQ(largest.page_cap(), FilesPager::kMaxPages);
}

// A 100 KB answer nested 50,000 deep is refused before any reader walks or copies it.
TEST_F(ApiListingsTest, AnswersNestedTooDeeplyAreRefused) {
  const std::string deep = std::string(50'000, '[') + std::string(50'000, ']');
  const std::string body = R"({"data":[)" + deep + "]}";
  // Three endpoints get the same body because their answers pass through different readers, each
  // of which has to refuse it.
  for (const char* path : {"/projects/folders/F1/files", "/projects/folders/projects", "/creations/fam-1"}) {
    product.script("GET", path, Reply::json(200, body));
  }
  // The records reader reads text with a depth limit of its own and stops early.
  auto files = list_folder_files_page(context, "F1", 1, std::nullopt);
  ASSERT_FALSE(files);
  EXPECT_THAT(files.error().text(), StartsWith("could not parse API response: "));
  auto projects = list_remote_projects(context);
  ASSERT_FALSE(projects);
  EXPECT_EQ(projects.error().text(), "could not parse API response: recursion limit exceeded");
  auto family = find_family_creations(context, "fam-1");
  ASSERT_FALSE(family);
  EXPECT_EQ(family.error().text(), "could not parse API response: recursion limit exceeded");

  // 256 levels are still read.
  const std::string fine = std::string(253, '[') + std::string(253, ']');
  product.script("GET", "/projects/folders/projects",
                 Reply::json(200, R"({"data":[{"reference":"r1","name":"A","extra":)" + fine + "}]}"));
  auto read = list_remote_projects(context);
  ASSERT_TRUE(read) << sync_error_message(read.error());
  EXPECT_EQ(read->data.size(), 1u);
}

// A body that stops arriving is a read error of the body: "request failed" would tell
// the sync that the server cannot be reached.
TEST_F(ApiListingsTest, BodyThatTimesOutWhileArrivingIsABodyReadError) {
  // Pauses of 60 seconds outlast the client's own time limit, so it gives up while the body is
  // still arriving.
  product.script("GET", "/projects/folders/F1/files",
                 Reply::json(200, R"({"data":[{"name":"a"},{"name":"b"}]})").slowly(4, std::chrono::seconds(60)));
  auto stalled = list_folder_files_page(context, "F1", 1, std::nullopt);
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().text(), StartsWith("could not read response body: timeout error: "));
}

TEST_F(ApiListingsTest, ExpiredSessionComesBackAsSessionExpired) {
  product.require_session_cookie("good");
  EXPECT_EQ(list_folder_files_page(context, "F1", 1, std::nullopt).error(), SyncError::session_expired());
  // The same context works once it has a cookie reader. Until then the server's demand for a
  // cookie ends as an expired session.
  context.cookie_header = [](const Url&) -> Result<std::string> { return std::string("QX_REFRESH=good"); };
  EXPECT_TRUE(list_folder_files_page(context, "F1", 1, std::nullopt));
}

TEST_F(ApiListingsTest, FamilyLookup) {
  product.add_file("F1", {.name = "first", .family = "fam-1"});
  product.add_file("F1", {.name = "second", .family = "fam-1"});
  auto found = find_family_creations(context, "fam-1");
  ASSERT_TRUE(found) << sync_error_message(found.error());
  ASSERT_TRUE(*found);
  // Two files share the family but one creation is returned, and this pins which: that of the last
  // file in the server's list for F1.
  EXPECT_EQ((*found)->identifier, product.folder_files("F1").back()["creation"]["identifier"]);
  // An unknown family is a successful call with an empty optional inside, so the outer dereference
  // is valid and the inner value is what gets tested.
  EXPECT_FALSE(*find_family_creations(context, "fam-unknown"));

  struct Case {
    const char* body;
    bool ok;
  };
  // A missing `data`, an empty list or a body that is itself a list all mean that no creation was
  // found. A null `data`, or a list with a record that cannot be read, fails the whole answer.
  for (const Case& c : {Case{R"({"data":[]})", true}, Case{"{}", true}, Case{"[1,2]", true},
                        Case{R"({"data":null})", false}, Case{R"({"data":[{"id":1},{"user_tags":null}]})", false}}) {
    product.script("GET", "/creations/fam-2", Reply::json(200, c.body));
    auto result = find_family_creations(context, "fam-2");
    EXPECT_EQ(result.has_value(), c.ok) << c.body;
    if (result) {
      EXPECT_FALSE(*result) << c.body;
    } else {
      EXPECT_THAT(result.error().text(), StartsWith("could not parse family response: ")) << c.body;
    }
  }
  // An expired session and a rate limit keep their own kinds and are not wrapped in the "could not
  // parse family response" text.
  product.script("GET", "/creations/fam-2", Reply::json(401, "{}"));
  EXPECT_EQ(find_family_creations(context, "fam-2").error(), SyncError::session_expired());
  product.script("GET", "/creations/fam-2", Reply::too_many_requests(std::nullopt));
  EXPECT_EQ(find_family_creations(context, "fam-2").error(), SyncError::rate_limited());

  product.script("GET", "/creations/a/b?c", Reply::json(200, "{}"));
  ASSERT_TRUE(find_family_creations(context, "a/b?c"));
  EXPECT_EQ(product.requests().back().target, "/app/api/creations/a%2Fb%3Fc");
}

TEST_F(ApiListingsTest, FetchAllPagesFollowsLastPageOrPageSize) {
  // Each row gives the paging data and the number of items that every page repeats, plus the
  // number of requests the walk should take.
  struct Case {
    std::string meta;  // the "meta" member of every page, or empty for none
    int per_page_items;
    std::size_t expected_requests;
  };
  // A readable last_page decides, as a number or as text: 3, "3" and "+3" lead to three requests
  // though each page holds one item, and 0 or 1 stops after a full page. 2.5 and "three" are no
  // page numbers, so the page size decides: full pages of 50 run on to the limit of 20. Without
  // meta, a page of 49 is short and therefore the last.
  const std::vector<Case> cases = {
      {R"({"pagination":{"last_page":3}})", 1, 3},         {R"({"pagination":{"last_page":"3"}})", 1, 3},
      {R"({"pagination":{"last_page":"+3"}})", 1, 3},      {R"({"pagination":{"last_page":0}})", 50, 1},
      {R"({"pagination":{"last_page":1}})", 50, 1},        {R"({"pagination":{"last_page":-1}})", 49, 1},
      {R"({"pagination":{"last_page":2.5}})", 50, 20},     {R"({"pagination":{"last_page":""}})", 49, 1},
      {R"({"pagination":{"last_page":"three"}})", 50, 20}, {"", 49, 1},
  };
  // Runs on through all rows, so no reference comes back; a page with nothing but known keys would
  // end the walk early.
  int next = 0;
  for (const Case& c : cases) {
    // The request count is compared per row, so what earlier rows sent has to go first.
    product.http().clear_requests();
    product.http().route("GET", "/app/api/projects/folders/projects", [&](const tessaran::testing::RecordedRequest&) {
      json body = {{"data", items(next, c.per_page_items)}};
      next += c.per_page_items;
      if (!c.meta.empty()) body["meta"] = json::parse(c.meta);
      return Reply::json(200, body.dump());
    });
    auto list = list_remote_projects(context);
    ASSERT_TRUE(list) << sync_error_message(list.error());
    EXPECT_EQ(product.requests().size(), c.expected_requests) << c.meta << " " << c.per_page_items;
    EXPECT_EQ(list->data.size(), c.expected_requests * static_cast<std::size_t>(c.per_page_items)) << c.meta;
    // The rows with 20 requests are those cut off by the page limit, and they must not be reported
    // as complete.
    EXPECT_EQ(list->complete, c.expected_requests < 20) << c.meta;
  }
  EXPECT_EQ(queries_to("/projects/folders/projects").front(), "per_page=50&page=1");
}

TEST_F(ApiListingsTest, FetchAllPagesDeduplicatesAndReportsACutShortWalkAsIncomplete) {
  // Page 2 repeats page 1's keys (7 and "7" are one key): the listing stops.
  product.script("GET", "/projects/folders/projects",
                 Reply::json(200, R"({"data":[{"id":7},{"reference":"","uuid":"u1"},{"name":"keyless"}],
                                     "meta":{"pagination":{"last_page":5}}})"));
  // This page is a bare list without the `data` wrapper, a form the listing also reads.
  product.script("GET", "/projects/folders/projects", Reply::json(200, R"([{"id":"7"},{"uuid":"u1"}])"));
  auto list = list_remote_projects(context);
  ASSERT_TRUE(list);
  // All three items come from page 1. The empty reference is passed over in favour of the uuid,
  // and the item without a key is kept although it cannot be compared. Page 2 adds nothing new,
  // which ends the walk as complete even though last_page says 5.
  EXPECT_EQ(list->data.size(), 3u);
  EXPECT_TRUE(list->complete);
  EXPECT_EQ(list->pages, 2u);

  // A server that always has 50 more: 20 requests, 1000 items, and the walk is not complete.
  log::LogCapture capture;
  int next = 0;
  product.http().route("GET", "/app/api/projects/folders/projects", [&](const tessaran::testing::RecordedRequest&) {
    // The items sit in `data` inside `data`, one more form the listing has to unwrap.
    json body = {{"data", {{"data", items(next, 50)}}}};
    next += 50;
    return Reply::json(200, body.dump());
  });
  // Drops the two requests of the first listing, so that the 20 counted below belong to this walk.
  product.http().clear_requests();
  auto endless = list_remote_projects(context);
  ASSERT_TRUE(endless);
  EXPECT_EQ(product.requests().size(), 20u);
  EXPECT_EQ(endless->data.size(), 1000u);
  EXPECT_FALSE(endless->complete);
  EXPECT_THAT(capture.messages(),
              Contains("sync: stopped paginating /projects/folders/projects at 20 pages (1000 items so far)"));
  EXPECT_EQ(endless->to_json()["data"].size(), 1000u);
}

TEST_F(ApiListingsTest, FetchAllPagesFailsWholeOnAnyBadPage) {
  product.add_folder("F2", "Rocks", "P1");
  // A full page without meta makes the listing ask for page 2, whose body then breaks off. The 50
  // items already read are not returned, as a partial list could be taken for the whole.
  product.script("GET", "/projects/folders/projects", Reply::json(200, json{{"data", items(0, 50)}}.dump()));
  product.script("GET", "/projects/folders/projects", Reply::json(200, "{broken").truncated_after(3));
  auto list = list_remote_projects(context);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().text(), StartsWith("could not read response body: "));

  auto children = list_remote_subfolders(context, "P1");
  ASSERT_TRUE(children) << sync_error_message(children.error());
  ASSERT_EQ(children->data.size(), 2u);
  // With an empty first argument the path in the entry is just the folder's name, with no slash
  // before it.
  EXPECT_EQ(remote_folder_entry("", children->data[0]), (RemoteFolderEntry{"F1", "Beach", "Beach"}));

  product.script("GET", "/projects/folders/a/b#c/folders", Reply::json(200, "[]"));
  ASSERT_TRUE(list_remote_subfolders(context, "a/b#c"));
  EXPECT_EQ(product.requests().back().target, "/app/api/projects/folders/a%2Fb%23c/folders?per_page=50&page=1");
  // A reference of ".." is refused here by the same rule as for file pages.
  EXPECT_FALSE(list_remote_subfolders(context, ".."));
}

TEST_F(ApiListingsTest, RecursiveSnapshotsOfTheStandInTree) {
  // F2 sits in F1 and F3 in F2, and F3 holds no files.
  product.add_folder("F2", "Rocks", "F1");
  product.add_folder("F3", "Empty", "F2");
  const std::string top = product.add_file("F1", {.name = "top"});
  const std::string deep = product.add_file("F2", {.name = "deep"});

  auto snapshot = fetch_recursive_snapshot(context, "F1");
  ASSERT_TRUE(snapshot) << sync_error_message(snapshot.error());
  ASSERT_TRUE(*snapshot);
  // Paths are relative to the folder asked for: the file directly in F1 has none and the one in F2
  // has "Rocks". F3 appears as an entry that is not a file, since otherwise an empty folder would
  // be lost.
  EXPECT_THAT(**snapshot, ElementsAre(SnapshotEntry{top, std::nullopt, true}, SnapshotEntry{deep, "Rocks", true},
                                      SnapshotEntry{std::nullopt, "Rocks/Empty", false}));

  auto external = fetch_external_id_snapshot(context, {"F2", "F1"});
  ASSERT_TRUE(external && *external);
  // The two trees overlap and are not merged: F2 gives its file and the empty folder, F1 gives
  // both files and the empty folder again, 2 + 3 = 5.
  EXPECT_EQ((*external)->size(), 5u);
  // %5B%5D is "[]", repeated for each reference in the order the caller gave them.
  EXPECT_EQ(product.requests().back().target,
            "/app/api/projects/bulk/folders/files/external-ids/recursive"
            "?folder_references%5B%5D=F2&folder_references%5B%5D=F1");

  // Too big a tree is refused: none, with a warning, never an empty folder.
  log::LogCapture capture;
  // F1's tree has three entries, so a limit of 2 makes the server answer 422.
  product.set_snapshot_limit(2);
  auto refused = fetch_recursive_snapshot(context, "F1");
  ASSERT_TRUE(refused);
  // The call succeeds but holds no snapshot, which a caller must tell apart from a snapshot with
  // no entries.
  EXPECT_FALSE(refused->has_value());
  EXPECT_THAT(capture.messages(),
              Contains(StartsWith("sync: the recursive snapshot refused this folder tree: API error: HTTP 422: ")));
}

TEST_F(ApiListingsTest, SnapshotAnswerShapes) {
  const std::string ids = "/projects/bulk/folders/files/identifiers/recursive";
  const std::string externals = "/projects/bulk/folders/files/external-ids/recursive";
  // Each body goes through both snapshot readers, so a row has an expected outcome for each of
  // them.
  struct Case {
    const char* body;
    std::string identifiers_error;  // empty: reads
    std::size_t identifiers_count;
    std::string externals_error;
    std::size_t externals_files;
  };
  // The readers differ on a missing `data` and on a bare list: the identifier reader refuses both,
  // the external id reader accepts them. In the fourth row there are three entries by identifier
  // but one file by external id, because a null external_id makes an item a folder there, while a
  // missing identifier leaves it a file.
  const std::vector<Case> cases = {
      {R"({"data":[]})", "", 0, "", 0},
      {"{}", "the recursive snapshot response has no `data` field; refusing to read it as an empty folder", 0, "", 0},
      {R"([{"external_id":1}])",
       "the recursive snapshot response is not a JSON object; refusing to read it as an empty folder", 0, "", 1},
      {R"({"data":[{"identifier":"a","empty_folder":true,"external_id":1,"relative_path":"E"},
                   {"identifier":"","external_id":null,"relative_path":"A"},
                   {"identifier":null,"relative_path":null,"other":5},["b",2,false,"X/Y"],{"empty_folder":true}]})",
       "", 3, "", 1},
      {R"({"data":[{"identifier":5}]})",
       "could not parse snapshot response: invalid type: integer `5`, expected a string", 0,
       "could not parse snapshot response: invalid type: integer `5`, expected a string", 0},
      {R"({"data":{"x":1}})", "could not parse snapshot response: ", 0, "could not parse snapshot response: ", 0},
  };
  for (const Case& c : cases) {
    product.script("GET", ids, Reply::json(200, c.body));
    product.script("GET", externals, Reply::json(200, c.body));
    auto by_ids = fetch_recursive_snapshot(context, "F1");
    auto by_externals = fetch_external_id_snapshot(context, {"F1"});
    if (c.identifiers_error.empty()) {
      ASSERT_TRUE(by_ids && *by_ids) << c.body;
      EXPECT_EQ((*by_ids)->size(), c.identifiers_count) << c.body;
    } else {
      ASSERT_FALSE(by_ids) << c.body;
      EXPECT_THAT(by_ids.error().text(), StartsWith(c.identifiers_error)) << c.body;
    }
    if (c.externals_error.empty()) {
      ASSERT_TRUE(by_externals && *by_externals) << c.body;
      std::size_t files = 0;
      // Counts files alone, because folder entries are part of the external id snapshot too.
      for (const auto& entry : **by_externals) files += entry.is_file ? 1 : 0;
      EXPECT_EQ(files, c.externals_files) << c.body;
    } else {
      ASSERT_FALSE(by_externals) << c.body;
      EXPECT_THAT(by_externals.error().text(), StartsWith(c.externals_error)) << c.body;
    }
  }
  // The item rules on one answer: a marker has no identifier, an empty identifier is still a file,
  // and an item that names neither a file nor a folder of the tree is no entry.
  product.script("GET", ids, Reply::json(200, cases[3].body));
  auto entries = **fetch_recursive_snapshot(context, "F1");
  EXPECT_THAT(entries, ElementsAre(SnapshotEntry{std::nullopt, "E", false}, SnapshotEntry{std::nullopt, "A", true},
                                   SnapshotEntry{"b", "X/Y", true}));

  product.script("GET", ids, Reply::json(500, "boom"));
  // A 500 is a real error, unlike the 422 for a tree that is too big, which gives an empty
  // optional.
  EXPECT_EQ(fetch_recursive_snapshot(context, "F1").error(), SyncError::api("HTTP 500: boom"));
  product.script("GET", ids, Reply::json(401, "{}"));
  EXPECT_EQ(fetch_recursive_snapshot(context, "F1").error(), SyncError::session_expired());
}

// Answers are read within the cap of their endpoint, and a snapshot's texts within theirs: an
// identifier within a creation identifier's, a path within a path's.
TEST_F(ApiListingsTest, AnswersAreReadWithinTheirCaps) {
  json big = {{"data", json::array()}};
  const std::string filler(1 << 20, 'x');
  // Nine names of 1 MiB come to 9,437,184 bytes, above the cap of 8,388,608, while nine records
  // are well within the page size. Size alone is what fails here.
  for (int i = 0; i < 9; ++i) big["data"].push_back({{"reference", fmt::format("r{}", i)}, {"name", filler}});
  product.script("GET", "/projects/folders/F1/files", Reply::json(200, big.dump()));
  auto page = list_folder_files_page(context, "F1", 1, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_THAT(sync_error_message(page.error()), ::testing::HasSubstr("larger than 8388608 bytes"));

  const std::string ids = "/projects/bulk/folders/files/identifiers/recursive";
  // Both texts are one byte over their limits of 64 and 4096.
  for (const auto& [item, error] : std::vector<std::pair<json, std::string>>{
           {{{"identifier", std::string(65, 'a')}}, "a text of 65 bytes where at most 64 are read"},
           {{{"relative_path", std::string(4097, 'p')}}, "a text of 4097 bytes where at most 4096 are read"},
       }) {
    product.script("GET", ids, Reply::json(200, json{{"data", {item}}}.dump()));
    auto snapshot = fetch_recursive_snapshot(context, "F1");
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().text(), "could not parse snapshot response: " + error);
  }
  // At exactly the limits both texts are read, and they come back whole.
  const std::string longest_id(kMaxSnapshotIdentifierBytes, 'a');
  const std::string longest_path(kMaxSnapshotTextBytes, 'p');
  product.script(
      "GET", ids,
      Reply::json(200, json{{"data", {{{"identifier", longest_id}, {"relative_path", longest_path}}}}}.dump()));
  auto snapshot = fetch_recursive_snapshot(context, "F1");
  ASSERT_TRUE(snapshot && *snapshot);
  EXPECT_THAT(**snapshot, ElementsAre(SnapshotEntry{longest_id, longest_path, true}));
}

// The snapshot reader walks the text once: other members, nested values, the list form
// and the errors of a parsed value's reader.
TEST(SnapshotReader, ReadsAsItParses) {
  // The `data` inside `meta` and the one inside `after` are not the top-level member and must be
  // skipped, as must nested values in members the reader does not use. In the list form the first
  // place is the identifier and the fourth the path.
  const auto entries = read_snapshot_entries(
      R"({"meta":{"data":[1,2,{"x":[[]]}]},"data":[["a",null,false,"P"],{"relative_path":"Q","x":{"y":[1]}},
          {"identifier":"b","external_id":{"k":[1]},"empty_folder":null}],"after":[{"data":5}]})",
      SnapshotBodyForm::Identifiers);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_THAT(*entries, ElementsAre(SnapshotEntry{"a", "P", true}, SnapshotEntry{std::nullopt, "Q", true},
                                    SnapshotEntry{"b", std::nullopt, true}));
  // Here the top level is the list itself. The item with a null external_id and no path names
  // nothing, so three items give two entries.
  const auto externals = read_snapshot_entries(R"([{"external_id":{"k":1}},{"external_id":null},[null,7,true,"E"]])",
                                               SnapshotBodyForm::ExternalIds);
  ASSERT_TRUE(externals) << externals.error();
  EXPECT_THAT(*externals,
              ElementsAre(SnapshotEntry{std::nullopt, std::nullopt, true}, SnapshotEntry{std::nullopt, "E", false}));
  // Faults are met in reading order: [1,2,3,4,5] already fails on its first value, while five
  // values that start with the right types fail on the length. A later duplicate with a wrong type
  // counts as well, and 300 levels are over the nesting limit.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data":[5]})", "invalid type: integer `5`, expected struct SnapshotItem"},
           {R"({"data":[{"identifier":"a"}],"data":5})", "invalid type: integer `5`, expected a sequence"},
           {R"({"data":[{"identifier":"a","identifier":7}]})", "invalid type: integer `7`, expected a string"},
           {R"({"data":[{"empty_folder":"yes"}]})", "invalid type: string \"yes\", expected a boolean"},
           {R"({"data":[{"relative_path":[]}]})", "invalid type: sequence, expected a string"},
           {R"({"data":[[1,2,3,4,5]]})", "invalid type: integer `1`, expected a string"},
           {R"({"data":[["a",1,true,"p",5]]})", "invalid length 5"},
           {R"({"data":[)", "could not parse API response: "},
           {R"({"data":[]} x)", "could not parse API response: "},
           {std::string(300, '[') + std::string(300, ']'), "recursion limit exceeded"},
       }) {
    auto read = read_snapshot_entries(body, SnapshotBodyForm::Identifiers);
    ASSERT_FALSE(read) << body;
    EXPECT_THAT(read.error(), ::testing::HasSubstr(error)) << body;
  }
}

// A member given twice counts with its last value, as in a parsed value: a null after a
// text leaves it absent, a wrong type or a text too long given first is forgotten, and a
// later `data` replaces the earlier one with whatever fault it held.
TEST(SnapshotReader, AMemberGivenTwiceTakesItsLastValue) {
  // One byte over the limit, so this path would fail the answer if no later value replaced it.
  const std::string long_path(kMaxSnapshotTextBytes + 1, 'p');
  // Because a later member can replace an earlier one, a wrong type or an overlong text cannot be
  // reported on sight: it has to wait until the object it is in has ended. For `data` that is the
  // top-level object, and an empty second list drops the entries already collected.
  const std::vector<std::pair<std::string, std::vector<SnapshotEntry>>> cases = {
      {R"({"data":[{"identifier":"a","identifier":"b"}]})", {{"b", std::nullopt, true}}},
      {R"({"data":[{"identifier":5,"identifier":"b","relative_path":"P"}]})", {{"b", "P", true}}},
      {R"({"data":[{"identifier":"a","identifier":null,"relative_path":"P"}]})", {{std::nullopt, "P", true}}},
      {R"({"data":[{"empty_folder":true,"identifier":"c","empty_folder":false}]})", {{"c", std::nullopt, true}}},
      {R"({"data":[{"relative_path":")" + long_path + R"(","identifier":"d","relative_path":"Q"}]})",
       {{"d", "Q", true}}},
      {R"({"data":[{"identifier":"a"}],"data":[]})", {}},
      {R"({"data":[{"identifier":5}],"x":1,"data":[{"identifier":"e"}]})", {{"e", std::nullopt, true}}},
      {R"({"data":{"x":1},"data":[{"identifier":"f"}]})", {{"f", std::nullopt, true}}},
  };
  for (const auto& [body, expected] : cases) {
    auto read = read_snapshot_entries(body, SnapshotBodyForm::Identifiers);
    ASSERT_TRUE(read) << body << ": " << read.error();
    EXPECT_EQ(*read, expected) << body;
  }
  // The first item ends with a null external_id and so becomes the folder A. The second ends with
  // [1], and a value of any shape other than null makes it a file.
  auto externals = read_snapshot_entries(R"({"data":[{"external_id":1,"external_id":null,"relative_path":"A"},
                                                      {"external_id":null,"external_id":[1]}]})",
                                         SnapshotBodyForm::ExternalIds);
  ASSERT_TRUE(externals) << externals.error();
  EXPECT_THAT(*externals,
              ElementsAre(SnapshotEntry{std::nullopt, "A", false}, SnapshotEntry{std::nullopt, std::nullopt, true}));
}

// An answer never gives more entries than its size honestly holds, and items that name
// nothing cost nothing: a million `{}` read as an empty tree.
TEST(SnapshotReader, EntriesAreBoundedByTheAnswersSize) {
  std::string nothing = R"({"data":[{})";
  // Starts at 1 because the text already holds the first {}, which makes exactly a million.
  for (int i = 1; i < 1'000'000; ++i) nothing += ",{}";
  nothing += "]}";
  auto empty = read_snapshot_entries(nothing, SnapshotBodyForm::Identifiers);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  // Each ["a"] takes 6 bytes with its comma, against 18 for {"external_id":0}, the shortest item
  // counted as honest. A hundred of them are more entries than 610 bytes may hold, so the answer
  // is refused though each item is readable.
  std::string letters = R"({"data":[["a"])";
  for (int i = 1; i < 100; ++i) letters += R"(,["a"])";
  letters += "]}";
  auto refused = read_snapshot_entries(letters, SnapshotBodyForm::Identifiers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), fmt::format("could not parse snapshot response: more items than an answer of {} bytes "
                                         "can hold; refusing to read it",
                                         letters.size()));
  // The shortest honest items are read however many there are.
  std::string shortest = R"({"data":[{"external_id":0})";
  // A thousand items of the shortest form come to 18,010 bytes. They sit right at the allowed
  // density, so a stricter bound would wrongly refuse them.
  for (int i = 1; i < 1000; ++i) shortest += R"(,{"external_id":0})";
  shortest += "]}";
  auto files = read_snapshot_entries(shortest, SnapshotBodyForm::ExternalIds);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->size(), 1000u);
}

}  // namespace
}  // namespace tessaran::product_api
