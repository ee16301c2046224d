/*
 * Pins down how the sync decides whether and from where a listed item is downloaded, along with
 * the parsers for links, timestamps, ids and locales. The fixture sets a test CDN host before each
 * of its tests, clears it afterwards, and hands out one finished image that the tests bend in a
 * field or two. Plans are flattened to a line of text, so a table row states both the outcome and
 * the reason for a skip. The current time is passed in as a fixed number, so ages and link expiry
 * are checked to the second.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "product_api/api_records.h"
#include "sync/local/civil_date.h"
#include "sync/sync.h"

namespace tessaran::sync {
namespace {

using product_api::Creation;
using product_api::FileItem;
using Json = nlohmann::ordered_json;

// Unix seconds for 2026-05-28T20:26:40Z. Ages and expiry times count from here, so the tests do
// not depend on the clock.
constexpr std::int64_t kNow = 1'780'000'000;

// Splits the moment into whole days, which become the date, and the seconds left in that day:
// stamp(7200) gives 2026-05-28T18:26:40.000000Z. A negative argument gives a time after kNow. The
// moment must not lie before 1970, because division and remainder round toward zero and the time
// of day would turn negative.
std::string stamp(std::int64_t seconds_ago) {
  const std::int64_t t = kNow - seconds_ago;
  const std::int64_t days = t / 86'400;
  const CivilDate date = civil_date_from_days(days);
  const std::int64_t s = t % 86'400;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.000000Z", date.year, date.month, date.day, s / 3600,
                     s / 60 % 60, s % 60);
}

class MediaKindsTest : public ::testing::Test {
 protected:
  void SetUp() override { set_video_cdn_host_for_test("video.tessaran.test"); }
  // The host override outlives the fixture object, so it is cleared here to keep it from leaking
  // into tests that run later.
  void TearDown() override { set_video_cdn_host_for_test(std::nullopt); }

  // The baseline passes the default filters. It is two hours old, well past the 30-minute window
  // for fresh items, so a test that needs a fresh item must set created_at itself.
  static FileItem item(std::string type = "image") {
    FileItem file;
    file.reference = "file-1";
    file.tool_file_type = std::move(type);
    Creation creation;
    creation.identifier = "k3J9";
    creation.tool = "image-generator";
    creation.status = "completed";
    creation.created_at = stamp(7200);
    creation.url = "https://video.tessaran.test/media/k3J9.png";
    file.creation = creation;
    return file;
  }
  // Drops the ordinary url, leaving the glb link in the metadata as the only address the item
  // carries.
  static FileItem model_item(std::string glb_url, std::string tool = "image-to-3d") {
    FileItem file = item("3d");
    file.creation->tool = std::move(tool);
    file.creation->url.reset();
    file.creation->metadata = Json{{"model_glb_url", std::move(glb_url)}};
    return file;
  }
};

// An error becomes "skip: " plus its reason, so the tables also fix the exact wording of the
// reasons. A plan that is not a DirectModel must hold CreationMedia, or std::get throws and the
// test fails.
std::string plan_text(const Result<ItemDownloadPlan>& plan) {
  if (!plan) return "skip: " + plan.error();
  if (const auto* direct = std::get_if<DirectModel>(&*plan)) return "direct: " + direct->url + " " + direct->format;
  return "media: " + std::get<CreationMedia>(*plan).identifier;
}

TEST_F(MediaKindsTest, PlansFollowTheFiltersInOrder) {
  SyncFilters defaults;
  SyncFilters no_video;
  no_video.video = false;
  SyncFilters no_images;
  no_images.images = false;
  SyncFilters restricted;
  restricted.restrict_statuses = true;
  SyncFilters tagged;
  tagged.tag_ids = {7};
  SyncFilters liked;
  liked.liked_only = true;
  SyncFilters no_uploads;
  no_uploads.exclude_uploads = true;
  SyncFilters no_models;
  no_models.models = false;

  FileItem plain = item();
  FileItem video = item("Video");
  FileItem board = item();
  board.creation.reset();
  FileItem upload = item();
  upload.creation->tool = "Photo-UPLOAD";
  FileItem temp = item();
  temp.creation->identifier = "  temp-identifier-42 ";
  FileItem loading = item();
  loading.creation->identifier = "x-placeholder-loading-1";
  FileItem placeholder2 = item();
  placeholder2.creation->identifier = "placeholder-creation-2";
  FileItem svg = item();
  svg.creation->tool = "svg";
  FileItem creation_tags = item();
  product_api::UserTag tag;
  tag.id = 7;
  creation_tags.creation->user_tags = {tag};
  FileItem no_url_done = item();
  no_url_done.creation->url.reset();
  // Copied after the url was removed, so this item and no_url_old below both lack one. They differ
  // only in age.
  FileItem no_url_young = no_url_done;
  no_url_young.creation->status = "processing";
  no_url_young.creation->created_at = stamp(600);
  FileItem no_url_old = no_url_young;
  no_url_old.creation->created_at = stamp(1800);

  // The file and filters are references. The temporary from model_item() in the last row lives as
  // long as the array, because brace initialization of an aggregate extends its lifetime.
  struct Case {
    const char* name;
    const FileItem& file;
    const SyncFilters& filters;
    std::string out;
  };
  // Type and tool words match in any letter case, and spaces around an identifier do not hide its
  // temp prefix. An item without a url counts as not ready only while it is processing and under
  // 1800 seconds old; at exactly 1800 it is treated as a board. Turning images off leaves the plan
  // unchanged, and a restricted but empty status list matches nothing.
  const Case cases[] = {
      {"plain", plain, defaults, "media: k3J9"},
      {"video off", video, no_video, "skip: video is turned off for this folder"},
      {"images off is not the plan's", plain, no_images, "media: k3J9"},
      {"empty status list", plain, restricted, "skip: does not match the selected status or tags"},
      {"tags of the creation", creation_tags, tagged, "media: k3J9"},
      {"tags missing", plain, tagged, "skip: does not match the selected status or tags"},
      {"likes", plain, liked, "skip: does not match the selected likes filter"},
      {"board", board, defaults, "skip: this item is a board, not a file"},
      {"uploads", upload, no_uploads, "skip: does not match the selected uploads filter"},
      {"temp identifier", temp, defaults, "skip: this item is a board, not a file"},
      {"loading", loading, defaults, "skip: this item is a board, not a file"},
      {"placeholder-creation-2", placeholder2, defaults, "media: placeholder-creation-2"},
      {"vector", svg, defaults, "skip: v1 only syncs image/video/audio/3D/design files"},
      {"no url, completed", no_url_done, defaults, "skip: this item is a board, not a file"},
      {"no url, 10 minutes", no_url_young, defaults, "skip: this file is not ready to download yet"},
      {"no url, 30 minutes", no_url_old, defaults, "skip: this item is a board, not a file"},
      {"model off", model_item("https://video.tessaran.test/m.glb"), no_models,
       "skip: 3D models are turned off for this folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan_text(plan_item_download(c.file, c.filters, kNow)), c.out) << c.name;

  // A true result goes with an item still being made, not with one that can be fetched: the
  // finished image gives false. At 60 seconds old the status alone decides, since young_done keeps
  // its url in both checks.
  EXPECT_FALSE(file_item_download_readiness(plain, no_images, kNow));
  EXPECT_TRUE(file_item_download_readiness(no_url_young, defaults, kNow));
  EXPECT_FALSE(file_item_download_readiness(no_url_old, defaults, kNow));
  FileItem young_done = item();
  young_done.creation->created_at = stamp(60);
  EXPECT_FALSE(file_item_download_readiness(young_done, defaults, kNow));
  young_done.creation->status = "processing";
  EXPECT_TRUE(file_item_download_readiness(young_done, defaults, kNow));
  EXPECT_FALSE(file_item_download_readiness(board, defaults, kNow));
}

TEST_F(MediaKindsTest, ModelLinksExpireOnTheSecond) {
  const SyncFilters filters;
  // The link is still good in the very second it names and stops working one second later.
  const std::string link = "https://video.tessaran.test/m.glb?Expires=" + std::to_string(kNow);
  EXPECT_EQ(plan_text(plan_item_download(model_item(link), filters, kNow)), "direct: " + link + " glb");
  // Expired: the media request is asked instead.
  EXPECT_EQ(plan_text(plan_item_download(model_item(link), filters, kNow + 1)), "media: k3J9");
  // Off the CDN: never usable, and an image-to-3d with a glb link has no other file.
  const FileItem off_host = model_item("https://elsewhere.test/m.glb");
  EXPECT_EQ(plan_text(plan_item_download(off_host, filters, kNow)), "skip: this 3D model has no downloadable file yet");

  struct Case {
    std::string url;
    std::int64_t now;
    bool usable;
  };
  // The expiry is read from Expires after ? or &, or from exp after a ~ inside a token. The name
  // must match whole and in that letter case, so xexp and expires are ignored and the link stays
  // usable. A number too large for 64 bits counts as no expiry. Plain http or an explicit other
  // port is refused whatever the time.
  const Case cases[] = {
      {"https://video.tessaran.test/m?token=a~exp=17", 17, true},
      {"https://video.tessaran.test/m?token=a~exp=17", 18, false},
      {"https://video.tessaran.test/m?xexp=17", 18, true},
      {"https://video.tessaran.test/m?expires=17", 18, true},
      {"https://video.tessaran.test/m?a=1&Expires=17", 18, false},
      {"https://video.tessaran.test:444/m", 0, false},
      {"http://video.tessaran.test/m", 0, false},
      {"https://video.tessaran.test/m?exp=99999999999999999999", 18, true},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_model_url(c.url, c.now).has_value(), c.usable) << c.url;

  // The query is cut off and the ending lowercased before the comparison, which must match in
  // full, so glbx is not taken for glb.
  EXPECT_EQ(url_3d_extension("https://x/a.GLB?x"), "glb");
  EXPECT_EQ(url_3d_extension("https://x/a.glbx"), std::nullopt);
  // Feeding the result back in makes the two texts alternate: nothing gives the expired text, that
  // gives the no-file text, and that gives the expired text again.
  EXPECT_EQ(expired_model_link_reason(std::nullopt), kModelLinkExpiredText);
  EXPECT_EQ(expired_model_link_reason(std::string(kModelLinkExpiredText)), kModelNoFileText);
  EXPECT_EQ(expired_model_link_reason(std::string(kModelNoFileText)), kModelLinkExpiredText);
}

TEST_F(MediaKindsTest, KindsOfExtensionsAndTypeWords) {
  // A design extension overrides the type word, but png does not override Audio. Without a type
  // word the extension decides alone.
  EXPECT_EQ(media_kind_of(std::string_view("video"), "DESIGN").value(), MediaKind::Design);
  EXPECT_EQ(media_kind_of(std::string_view("Audio"), "png").value(), MediaKind::Audio);
  EXPECT_EQ(media_kind_of(std::nullopt, "JPEG").value(), MediaKind::Image);
  EXPECT_EQ(media_kind_from_extension("3mf").value(), MediaKind::Model);
  EXPECT_EQ(media_kind_from_extension("svg").error(), kUnsupportedKindText);
  EXPECT_EQ(media_kind_from_extension("").error(), kUnsupportedKindText);
  // Only an empty extension is filled in, so png survives even for a video. An unknown type word
  // leaves it empty.
  EXPECT_EQ(default_extension_for_type({"u", ""}, "VIDEO").extension, "mp4");
  EXPECT_EQ(default_extension_for_type({"u", ""}, "designer").extension, "design");
  EXPECT_EQ(default_extension_for_type({"u", "png"}, "video").extension, "png");
  EXPECT_EQ(default_extension_for_type({"u", ""}, "other").extension, "");
}

TEST_F(MediaKindsTest, ApiTimestamps) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  // Day 20484 times 86400 plus 29109 seconds gives 1769846709. Fractions are dropped, missing
  // seconds count as zero and outer spaces are trimmed, but the T and the final Z are required and
  // offsets are refused. The last two rows would overflow 64 bits and must give no value instead
  // of a wrapped one.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-31T08:05:09.000000Z", 1'769'846'709},
      {" 2026-01-31T08:05:09.5Z ", 1'769'846'709},
      {"2026-01-31T08:05Z", 1'769'846'700},
      {"1969-12-31T23:59:59Z", -1},
      {"+2026-+01-31T08:05:09Z", 1'769'846'709},
      {"2026-01-31 08:05:09", std::nullopt},
      {"2026-01-31T08:05:09+01:00", std::nullopt},
      {"2026-01-31-1T08:05:09Z", std::nullopt},
      {"2026-13-01T00:00:00Z", 1'798'761'600},  // months run on into the next year
      {"9223372036854775807-01-01T00:00:00Z", std::nullopt},
      {"2026-01-01T99999999999999999:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_api_timestamp(c.text), c.value) << c.text;
  // 2000-01-01 is day 10957; 31 days of January and 29 of February make 11017, so the leap day is
  // counted.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);

  FileItem file = item();
  // The window is open at its far end: 1799 seconds is recent, 1800 is not. A time in the future,
  // as when clocks disagree, still counts as recent.
  file.creation->created_at = stamp(1799);
  EXPECT_TRUE(recently_created(file, &*file.creation, kNow));
  file.creation->created_at = stamp(1800);
  EXPECT_FALSE(recently_created(file, &*file.creation, kNow));
  file.creation->created_at = stamp(-60);
  EXPECT_TRUE(recently_created(file, &*file.creation, kNow));
}

TEST(MediaKindsIds, JsonValuesAsI64) {
  struct Case {
    Json value;
    std::optional<std::int64_t> out;
  };
  // A string may hold one sign and then digits only, with no spaces or decimal point. Floats are
  // refused even when whole, and so are numbers above the signed 64-bit maximum, which the last
  // digit of 9223372036854775808 exceeds by one.
  const Case cases[] = {
      {Json(42), 42},
      {Json("+42"), 42},
      {Json("-7"), -7},
      {Json(" 1"), std::nullopt},
      {Json("4.0"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("-"), std::nullopt},
      {Json("+-5"), std::nullopt},
      {Json(42.0), std::nullopt},
      {Json(18446744073709551615ULL), std::nullopt},
      {Json("9223372036854775808"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json(true), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value_as_i64(c.value), c.out) << c.value.dump();
}

TEST(MediaKindsRegistration, LanguageAndBody) {
  struct Case {
    std::string locale;
    std::optional<std::string> code;
  };
  // The part before _ or - must be exactly two letters, so fil and e1 give no code.
  const Case cases[] = {{"en_US", "en"},          {"pt-BR", "pt"},      {"EN", "en"},        {"de", "de"},
                        {"fil_PH", std::nullopt}, {"_x", std::nullopt}, {"e1", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(language_iso_code(c.locale), c.code) << c.locale;
  // The dump is compared as text, so key order matters too. Without a locale the language key is
  // left out, not sent as null.
  EXPECT_EQ(
      download_registration_body(42, "png", "image-generator", std::string("pt-BR")).dump(),
      R"({"creations":[42],"download_source":"desktop_sync","extension":"png","language_iso_code":"pt","tool":"image-generator"})");
  EXPECT_EQ(download_registration_body(42, "png", "t", std::nullopt).dump(),
            R"({"creations":[42],"download_source":"desktop_sync","extension":"png","tool":"t"})");
  EXPECT_EQ(media_url_extension("https://video.tessaran.test/media/x?download=Photo.JPEG"), "jpeg");
  EXPECT_EQ(media_url_extension("https://video.tessaran.test/media/x?FILENAME=a.webm&download=b"), "webm");
  // Decodes to attachment; filename="clip.MOV"; so the quotes and the trailing semicolon must be
  // stripped before the ending is read. Names given in the query are matched in any letter case,
  // and the path supplies the ending in the last check.
  EXPECT_EQ(
      media_url_extension("https://v.test/x?response-content-disposition=attachment%3B%20filename%3D%22clip.MOV%22%3B"),
      "mov");
  EXPECT_EQ(media_url_extension("https://video.tessaran.test/media/abc"), "");
  EXPECT_EQ(media_url_extension("https://video.tessaran.test/media/abc.gif?x=1"), "gif");
}

}  // namespace
}  // namespace tessaran::sync
