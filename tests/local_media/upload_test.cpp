/*
 * Uploads opened local images through the product API and checks the outcome from two sides: the
 * error text the caller gets and the requests the server recorded. A test writes a file, opens it
 * to obtain an id, then uploads by that id. A full run asks for an upload URL, sends the bytes,
 * verifies them, makes a creation and moves it into the folder. The server's request log grows
 * through a test, so counts are running totals, and an empty log for a later step shows where a
 * run stopped.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>

#include "base/log/log_capture.h"
#include "local_media/local_images.h"
#include "local_media/local_upload.h"
#include "local_media_fixture.h"
#include "product_api/api_client.h"
#include "product_server.h"

namespace tessaran::local_media::testing {
namespace {

using tessaran::testing::ProductServer;
using tessaran::testing::Reply;
using ::testing::Contains;
using ::testing::StartsWith;

class Upload : public LocalMediaTest {
 protected:
  void SetUp() override {
    LocalMediaTest::SetUp();
    // The base URL override is not tied to this object, so TearDown has to clear it while the
    // server member still exists.
    product_api::set_api_base_for_test(product.api_base());
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
  }
  void TearDown() override { product_api::set_api_base_for_test(std::nullopt); }

  // Takes the id from the newest image event, so it must be read right after the open. The check
  // is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
  std::string opened(const std::filesystem::path& path) {
    EXPECT_TRUE(open_local_media(*app, path).opened) << path;
    return image_events.back()["id"];
  }
  Result<void> upload(const std::string& id, const std::string& folder = "F1") {
    return upload_local_image_to_project(images(), api, id, folder);
  }
  std::size_t requests_made() { return product.requests().size(); }

  ProductServer product;
  product_api::ApiContext api;
};

TEST_F(Upload, AnOpenedImageBecomesACreationInTheFolder) {
  const std::string id = opened(write("cat.png", png_bytes(500)));
  auto done = upload(id);
  ASSERT_TRUE(done) << done.error();
  auto presigns = product.requests_to("/temporal-upload-url");
  ASSERT_EQ(presigns.size(), 1u);
  EXPECT_EQ(presigns[0].body, R"({"mime_type":"image/png"})");
  auto creations = product.requests_to("/creations");
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].header("X-Folder-Reference"), "F1");
  const auto body = nlohmann::ordered_json::parse(creations[0].body);
  EXPECT_EQ(body["metadata"]["name"], "cat.png");
  EXPECT_EQ(body["tool"], "upload");
  EXPECT_EQ(body["family"].get<std::string>().size(), 36u);
  // The creation names the temporary path, and the bytes stored under that path must equal the
  // file's. This needs png_bytes to give the same bytes for the same size.
  EXPECT_EQ(product.uploaded_bytes(body["temporal_path"]), png_bytes(500));
  EXPECT_EQ(product.requests_to("/projects/bulk/folders/F1/move-to").size(), 1u);

  // The entry stays: a second run makes a second creation.
  ASSERT_TRUE(upload(id));
  EXPECT_EQ(product.requests_to("/creations").size(), 2u);
}

TEST_F(Upload, NothingIsSentForAnUnknownIdOrAFileThatCannotBeRead) {
  // No open handed out this id, so the run ends at the lookup.
  EXPECT_EQ(upload(std::string(36, 'a')).error(), "This image is no longer available to upload");
  auto path = write("p.png", png_bytes());
  const std::string id = opened(path);
  // The file is replaced after it was opened, so the read at upload time has to notice. 26'214'401
  // is 25 * 1024 * 1024 + 1.
  sparse("p.png", png_bytes(), 26'214'401);
  EXPECT_THAT(upload(id).error(), StartsWith("Could not read the file: "));
  std::filesystem::remove(path);
  EXPECT_EQ(upload(id).error(), "Could not read the file: No such file or directory");
  // mkfifo needs a free name, hence the removal above. Opening a FIFO for reading normally blocks
  // until a writer appears.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_THAT(upload(id).error(), StartsWith("Could not read the file: "));  // never waits on the FIFO
  EXPECT_EQ(requests_made(), 0u);
}

TEST_F(Upload, AnswersOfTheApiEndTheRun) {
  const std::string id = opened(write("p.png", png_bytes()));

  // A scripted reply answers one request and is then used up; the runs below get past this step
  // without scripting it again.
  product.script("POST", "/temporal-upload-url", Reply::json(401, "{}"));
  EXPECT_EQ(upload(id).error(), "the Tessaran session has expired");
  EXPECT_TRUE(product.requests_to("/creations").empty());

  // None of these bodies holds the JSON boolean true under "exists": a string, false, a missing
  // key and an array all count as not verified.
  for (const char* verify : {R"({"exists":"true"})", R"({"exists":false})", "{}", "[true]"}) {
    product.script("POST", "/temporal-upload-url/verify", Reply::json(200, verify));
    EXPECT_EQ(upload(id).error(), "The upload could not be verified") << verify;
  }
  EXPECT_TRUE(product.requests_to("/creations").empty());

  // The move comes after the creation, so its failure cannot keep the creation from being made.
  product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(500, R"({"message":"down"})"));
  EXPECT_THAT(upload(id).error(), StartsWith("API error: HTTP 500"));
  EXPECT_EQ(product.requests_to("/creations").size(), 1u);  // the creation was made all the same
}

// An id is usable as an integer or as a string that is wholly a signed integer, with a leading
// plus allowed. 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, so it is
// refused.
TEST_F(Upload, TheCreationIdTable) {
  const std::string id = opened(write("p.png", png_bytes()));
  const std::pair<std::string, bool> cases[] = {
      {"42", true},      {R"("42")", true}, {R"("+42")", true},
      {R"("-7")", true}, {"4.2", false},    {R"("42a")", false},
      {R"("")", false},  {"null", false},   {"9223372036854775808", false},
  };
  for (const auto& [value, usable] : cases) {
    product.script("POST", "/creations", Reply::json(200, R"({"id":)" + value + "}"));
    // An unusable id ends the run before the move, so a reply scripted for it would be left over
    // for a later case.
    if (usable) product.script("PUT", "/projects/bulk/folders/F1/move-to", Reply::json(200, "{}"));
    auto done = upload(id);
    if (usable) {
      EXPECT_TRUE(done) << value << ": " << done.error();
    } else {
      EXPECT_EQ(done.error(), "The uploaded creation has no id") << value;
    }
  }
  product.script("POST", "/creations", Reply::json(200, "{}"));
  EXPECT_EQ(upload(id).error(), "The uploaded creation has no id");

  // The warning shows the whole record the answer gave, not only its id.
  tessaran::log::LogCapture capture;
  // The id "x1" is kept as text in the record although it is not a number, which is why the
  // warning can show it.
  product.script("POST", "/creations", Reply::json(200, R"({"id":"x1","identifier":"c1","tool":"upload"})"));
  EXPECT_EQ(upload(id).error(), "The uploaded creation has no id");
  EXPECT_THAT(capture.messages(),
              Contains("local_upload: created creation has no numeric id: Creation { id: Some(\"x1\"), identifier: "
                       "Some(\"c1\"), tool: Some(\"upload\"), status: None, created_at: None, web_url: None, url: "
                       "None, metadata: None, user_tags: [] }"));
}

TEST_F(Upload, DestinationListings) {
  // With P1 from SetUp there are 1051 projects. Twenty requests returning 1000 rows means 50 a
  // page and a stop after page 20, so the last 51 are left out without an error.
  for (int i = 0; i < 21 * 50; ++i) product.add_project(fmt::format("X{:04}", i), "p");
  auto projects = list_upload_projects(api);
  ASSERT_TRUE(projects) << projects.error();
  EXPECT_EQ(product.requests_to("/projects/folders/projects").size(), 20u);
  EXPECT_EQ((*projects)["data"].size(), 1000u);

  product.add_folder("F2", "Rocks", "F1");
  auto folders = list_upload_folders(api, "F1");
  ASSERT_TRUE(folders) << folders.error();
  ASSERT_EQ((*folders)["data"].size(), 1u);
  EXPECT_EQ((*folders)["data"][0]["reference"], "F2");

  const auto before = requests_made();
  EXPECT_THAT(list_upload_folders(api, "").error(), StartsWith("API error: invalid API URL"));
  EXPECT_EQ(requests_made(), before);  // an empty reference is refused before sending
  // The scripted path is the decoded form. It matches only if the slash, question mark, hash and
  // percent sign reach the server as part of the reference, not as separators.
  product.script("GET", "/projects/folders/a/b?c#d%/folders", Reply::json(200, "[]"));
  auto odd = list_upload_folders(api, "a/b?c#d%");
  ASSERT_TRUE(odd) << odd.error();
  // A bare array in the answer is wrapped, so callers find the rows under "data" either way.
  EXPECT_EQ(odd->dump(), R"({"data":[]})");

  // Two replies for one path are served in order: page one announces three pages, then page two
  // fails. The whole listing fails, and the row already received is not returned.
  product.script("GET", "/projects/folders/projects",
                 Reply::json(200, R"({"data":[{"reference":"a1"}],)"
                                  R"("meta":{"pagination":{"last_page":3}}})"));
  product.script("GET", "/projects/folders/projects", Reply::json(401, "{}"));
  EXPECT_EQ(list_upload_projects(api).error(), "the Tessaran session has expired");
}

}  // namespace
}  // namespace tessaran::local_media::testing
