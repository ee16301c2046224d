// The stand-in product server's own endpoints that no client code of this
// folder calls yet (uploads, filing, media, registrations, naming), so that
// later work can rely on the shapes they answer with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "product_server.h"

namespace tessaran::testing {
namespace {

using json = nlohmann::json;

class ProductServerTest : public ::testing::Test {
 protected:
  ProductServerTest() {
    http::ClientConfig config;
    config.https_only = true;
    // Replaces the client that the member initializer built from default settings, before any
    // request is sent.
    client = *http::Client::build(config);
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
  }

  // A null body sends neither a body nor a Content-Type, while an empty object still goes out as
  // "{}". Error statuses such as 404 come back as normal responses; only a failed send counts as a
  // test failure here.
  http::Response call(const std::string& method, const std::string& url, const json& body = nullptr) {
    http::Request request{.method = method, .url = url};
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers.add("Content-Type", "application/json");
    }
    auto response = client.send(request);
    // A fatal ASSERT needs a function returning void, so the failure is recorded and a default
    // response is returned instead.
    EXPECT_TRUE(response) << response.error().describe();
    return response ? *response : http::Response{};
  }
  std::string api(const std::string& path) { return product.api_base() + path; }

  // Declared before the client, so it is built first and destroyed last.
  ProductServer product;
  http::Client client = *http::Client::build({});
};

TEST_F(ProductServerTest, PresignPutVerifyCreateAndFile) {
  const json presign = json::parse(call("POST", api("/temporal-upload-url"), {{"mime_type", "image/png"}}).body);
  const std::string upload_url = presign["upload_url"];
  const std::string path = presign["path"];
  // The path is handed out before any bytes exist, so verify says false and a creation naming it
  // gets 422.
  EXPECT_EQ(json::parse(call("POST", api("/temporal-upload-url/verify"), {{"path", path}}).body)["exists"], false);
  EXPECT_EQ(call("POST", api("/creations"), {{"temporal_path", path}}).status, 422);

  // Built by hand because call() would dump the body as JSON and label it application/json.
  http::Request put{.method = "PUT", .url = upload_url};
  put.headers.add("Content-Type", "image/png");
  put.body = std::string("PNGDATA");
  ASSERT_EQ(client.send(put)->status, 200);
  EXPECT_EQ(product.uploaded_bytes(path), "PNGDATA");
  EXPECT_EQ(json::parse(call("POST", api("/temporal-upload-url/verify"), {{"path", path}}).body)["exists"], true);

  const json creation = json::parse(
      call("POST", api("/creations"),
           {{"family", "fam-1"}, {"metadata", {{"name", "IMG_1"}}}, {"temporal_path", path}, {"tool", "upload"}})
          .body);
  ASSERT_TRUE(creation["id"].is_number_integer());
  ASSERT_TRUE(creation["identifier"].is_string());
  EXPECT_TRUE(product.folder_files("F1").empty());  // not filed yet

  EXPECT_EQ(call("PUT", api("/projects/bulk/folders/F1/move-to"), {{"files_external_ids", {creation["id"]}}}).status,
            200);
  ASSERT_EQ(product.folder_files("F1").size(), 1u);
  EXPECT_EQ(product.folder_files("F1")[0]["creation"]["identifier"], creation["identifier"]);
  EXPECT_EQ(json::parse(call("GET", api("/creations/fam-1")).body)["data"].size(), 1u);
  // An unknown file in a known folder gives 422, but an unknown folder gives 404 even with nothing
  // to move.
  EXPECT_EQ(call("PUT", api("/projects/bulk/folders/F1/move-to"), {{"files_external_ids", {999999}}}).status, 422);
  EXPECT_EQ(call("PUT", api("/projects/bulk/folders/nope/move-to"), {{"files_external_ids", json::array()}}).status,
            404);
}

TEST_F(ProductServerTest, VideoUploadsShowInTheirFamilyAfterSomeLookups) {
  const json presign = json::parse(call("POST", api("/temporal-upload-url"), json::object()).body);
  http::Request put{.method = "PUT", .url = presign["upload_url"].get<std::string>()};
  put.body = std::string("MP4");
  ASSERT_EQ(client.send(put)->status, 200);
  product.set_family_lookups_before_visible(2);
  ASSERT_EQ(call("POST", api("/video/upload/video"),
                 {{"family", "fam-v"},
                  {"original_name", "clip.mp4"},
                  {"preventCreation", "false"},
                  {"temporal_path", presign["path"]}})
                .status,
            200);
  // Every GET of the family counts as a lookup: with 2 set, the first two answer empty and the
  // third lists the video.
  EXPECT_TRUE(json::parse(call("GET", api("/creations/fam-v")).body)["data"].empty());
  EXPECT_TRUE(json::parse(call("GET", api("/creations/fam-v")).body)["data"].empty());
  EXPECT_EQ(json::parse(call("GET", api("/creations/fam-v")).body)["data"].size(), 1u);
}

TEST_F(ProductServerTest, MediaRegistrationsNamingAndSessions) {
  const std::string id = product.add_file("F1", {.name = "Wave", .extension = "jpg", .content = "JPEGBYTES"});
  const json media =
      json::parse(call("GET", api("/creations/" + id + "/media?redirect=1&format=original&download=1")).body);
  const std::string url = media["url"];
  // The download name joins the file's name and extension, "Wave" and "jpg"; the value after exp=
  // is left open.
  EXPECT_THAT(url, ::testing::StartsWith("https://video.tessaran.test/media/" + id + ".jpg?download=Wave.jpg&exp="));
  EXPECT_EQ(call("GET", url).body, "JPEGBYTES");
  EXPECT_EQ(call("GET", api("/creations/unknown/media")).status, 404);

  call("POST", api("/creations/download"), {{"creations", {1001}}, {"download_source", "desktop_sync"}});
  ASSERT_EQ(product.download_registrations().size(), 1u);
  EXPECT_EQ(product.download_registrations()[0]["download_source"], "desktop_sync");

  product.set_naming_convention("P1", {{"template", "{date}"}, {"separator", "-"}});
  EXPECT_EQ(json::parse(call("GET", api("/projects/P1/naming-convention/effective"))
                            .body)["data"]["naming_convention"]["config"]["separator"],
            "-");

  // Comes last because call() sends no cookie, so the earlier requests would be refused too.
  product.require_session_cookie("s3cret");
  EXPECT_EQ(call("GET", api("/projects/folders/projects")).status, 401);
  http::Request with_cookie{.method = "GET", .url = api("/projects/folders/projects")};
  with_cookie.headers.add("Cookie", "QX_TOKEN=x; QX_REFRESH=s3cret");
  EXPECT_EQ(client.send(with_cookie)->status, 200);
}

}  // namespace
}  // namespace tessaran::testing
