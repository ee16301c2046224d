/*
 * Follows a file from being opened to being handed to the page. open_local_media checks name, size
 * and contents, then registers, queues and announces the file, or reports a refusal as a notice;
 * the tests watch this through image_events, design_events and taken_notices. Refusals are held
 * until the first take_pending_local_image_opens and shown at once after it, so the order of calls
 * matters. Design files go through open_local_designs, which works from the file name.
 * offer_local_files and the picker are tested on top of these two routes.
 */
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>

#include "local_media/local_designs.h"
#include "local_media/local_images.h"
#include "local_media/local_media.h"
#include "local_media_fixture.h"

namespace tessaran::local_media::testing {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

class Opening : public LocalMediaTest {};

TEST_F(Opening, AcceptedFilesAreRegisteredQueuedAndAnnouncedUnderFreshIds) {
  // The extension is matched without regard to case, and variants are normalised: .JPEG is
  // registered as jpg, and .m4v is announced as video.mp4.
  auto photo = write("Holiday.JPEG", jpeg_bytes());
  auto clip = write("clip.m4v", mp4_bytes());

  auto first = open_local_media(*app, photo);
  // Opening the same file again makes a second registration with its own id; it doesn't reuse the
  // first.
  auto second = open_local_media(*app, photo);
  auto video = open_local_media(*app, clip);
  EXPECT_TRUE(first.opened && second.opened && video.opened);
  EXPECT_FALSE(first.reported);

  ASSERT_EQ(image_events.size(), 3u);
  const auto& event = image_events[0];
  const std::string id = event["id"];
  // The whole text is compared, so a picture's event may carry nothing besides id and imageUrl;
  // mediaKind appears on the video.
  EXPECT_EQ(event.dump(), R"({"id":")" + id + R"(","imageUrl":"tessaran-local://localhost/)" + id + R"(/image.jpg"})");
  EXPECT_NE(image_events[1]["id"], event["id"]);
  EXPECT_THAT(image_events[2]["imageUrl"].get<std::string>(), EndsWith("/video.mp4"));
  EXPECT_EQ(image_events[2]["mediaKind"], "video");
  EXPECT_EQ(id.size(), 36u);

  auto entry = find_local_image(images(), id);
  ASSERT_TRUE(entry);
  // The entry keeps the resolved path, so the expected one must be resolved as well, in case the
  // temporary directory is reached through a link.
  EXPECT_EQ(entry->path, std::filesystem::canonical(photo));
  EXPECT_EQ(entry->mime_type, "image/jpeg");
  EXPECT_EQ(entry->extension, "jpg");
  // The right length for an id, but never registered.
  EXPECT_FALSE(find_local_image(images(), std::string(id.size(), 'a')));

  auto taken = take_pending_local_image_opens(*app, images());
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0], image_events[0]);
  // Taking empties the queue, and an empty queue is still an array, not null.
  EXPECT_EQ(take_pending_local_image_opens(*app, images()).dump(), "[]");
}

TEST_F(Opening, RefusalsTable) {
  // The names end in .png so that these entries pass the extension check and are refused for what
  // they are.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_directories(dir.path() / "shots.png");
  // A link is reported by the name the person opened, not its target's.
  std::filesystem::create_symlink(write("target-jpeg.png", jpeg_bytes()), dir.path() / "Opened.png");
  std::filesystem::create_symlink(write("target-empty.jpg", ""), dir.path() / "Holiday.jpg");
  struct Case {
    std::filesystem::path path;
    std::optional<std::string> body;  // none: nothing reported
  };
  const std::string unsupported = "Tessaran opens JPG, PNG and WebP images, and MP4, MOV and WebM video.";
  const std::string unreadable = "This file can't be read from disk.";
  const std::string mismatched = "This file's contents don't match its extension.";
  // The large files are one byte over: 25 * 1024 * 1024 is 26,214,400 and 500 * 1024 * 1024 is
  // 524,288,000. A missing path and a flag are passed over silently, since launch arguments
  // contain such things; an existing file with a wrong extension is reported.
  const Case cases[] = {
      {write("notes.txt", "hello"), unsupported},
      {write(".png", png_bytes()), unsupported},  // no extension at all
      {dir.path() / "missing.png", std::nullopt},
      {"--flag", std::nullopt},
      {dir.path() / "shots.png", unreadable},
      {write("a.png", ""), unreadable},
      {dir.path() / "pipe.png", unreadable},  // a FIFO is never opened, so never waited on
      {write("jpeg.png", jpeg_bytes()), mismatched},
      {dir.path() / "Opened.png", mismatched},
      {dir.path() / "Holiday.jpg", unreadable},
      {write("freebox.mp4", box("free", 100) + box("ftyp", 24)), mismatched},
      {sparse("big.png", png_bytes(), 26'214'401), "This file is over the 25 MB limit."},
      {sparse("big.webm", webm_bytes(), 524'288'001), "This file is over the 500 MB limit."},
  };
  for (const auto& c : cases) {
    // Notices pile up across rows, and the check below expects exactly one.
    notices.clear();
    (void)take_pending_local_image_opens(*app, images());  // refusals show at once from now on
    auto result = open_local_media(*app, c.path);
    EXPECT_FALSE(result.opened) << c.path;
    EXPECT_EQ(result.reported, c.body.has_value()) << c.path;
    auto shown = taken_notices();
    if (!c.body) {
      EXPECT_TRUE(shown.empty()) << c.path;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u) << c.path;
    EXPECT_EQ(shown[0]["body"], *c.body) << c.path;
    EXPECT_EQ(shown[0]["title"], "Couldn't open this file");
    // The notice shows the file name without its folder.
    EXPECT_EQ(shown[0]["subject"], c.path.filename().string());
  }
  // No row may have announced a file, whatever its notice said.
  EXPECT_TRUE(image_events.empty());
  const auto notice =
      local_import_notice(*app, LocalImportRejection{LocalImportRejectReason::TooLarge, 524'288'000, "big.webm"});
  // The notice is built directly here. The limit arrives in bytes and is shown in units of 1024 *
  // 1024, so 524,288,000 reads as 500 MB; the 3 is the id passed in.
  EXPECT_EQ(notifications::notice_to_json(3, notice),
            R"({"schema":1,"id":3,"kind":"import","status":"error","title":"Couldn't open this file",)"
            R"("subject":"big.webm","body":"This file is over the 500 MB limit.","group":"local-import",)"
            R"("actions":[],"timeoutMs":5000})");
}

TEST_F(Opening, ExactlyTheLimitIsAcceptedAndADesignIsLeftAlone) {
  // The limit itself is still allowed; the refusals above start one byte later.
  EXPECT_TRUE(open_local_media(*app, sparse("edge.png", png_bytes(), 26'214'400)).opened);
  auto design = write("Poster__a1b2c3.design", "x");
  auto result = open_local_media(*app, design);
  // Neither opened nor reported: a design belongs to the other route, and a notice here would call
  // a good file unsupported.
  EXPECT_FALSE(result.opened || result.reported);
  EXPECT_TRUE(taken_notices().empty());
}

TEST_F(Opening, SignatureBoxWalk) {
  // An MP4 box starts with a four-byte big-endian size and a four-byte type. A size of 1 means
  // that the real size follows the type in eight bytes, so this 16-byte box is all header and the
  // next one starts at 16.
  std::string big_size = box("free", 16);
  // The length is given because a plain literal would end at its first zero byte.
  big_size.replace(0, 4, std::string("\0\0\0\1", 4));
  big_size.replace(8, 8, std::string("\0\0\0\0\0\0\0\x10", 8));  // 64-bit size 16
  // The walk steps over free and skip boxes and accepts at ftyp, moov or mdat. An unknown type
  // stops it, and so does a size that is 0 or less than 8, which could not move it past the
  // header.
  const std::pair<std::string, bool> cases[] = {
      {box("ftyp", 24), true},
      {box("moov", 8), true},
      {box("skip", 8) + box("mdat", 8), true},
      {big_size + box("ftyp", 8), true},
      {std::string("\0\0\0\1free", 8), false},                   // 64-bit size cut off
      {std::string("\0\0\0\0free", 8) + box("ftyp", 8), false},  // size 0
      {std::string("\0\0\0\4free", 8) + box("ftyp", 8), false},  // smaller than its header
      {box("free", 100), false},                                 // walks past the bytes given
      {box("abcd", 8) + box("ftyp", 8), false},
      {"", false},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(media_signature_matches(bytes, "video/mp4"), expected) << ::testing::PrintToString(bytes);
    // MP4 and QuickTime share the box layout, so they must agree on each row.
    EXPECT_EQ(media_signature_matches(bytes, "video/quicktime"), expected);
  }
  EXPECT_TRUE(media_signature_matches("RIFF\0\0\0\0WEBP", "image/webp") == false);  // 11 bytes: too short
  // Four bytes of RIFF, four of size and WEBP make twelve; the extra x shows that what follows is
  // not looked at.
  EXPECT_TRUE(media_signature_matches(std::string("RIFF\0\0\0\0WEBPx", 13), "image/webp"));
  EXPECT_FALSE(media_signature_matches(png_bytes(), "image/gif"));
}

TEST_F(Opening, QueuesKeepTheNewestAndHeldRefusalsShowAtTheFirstTake) {
  auto photo = write("p.png", png_bytes());
  std::vector<std::string> ids;
  // One more than the 16 the queue keeps, so the first id is dropped and the taken list starts at
  // ids[1].
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(open_local_media(*app, photo).opened);
    ids.push_back(image_events.back()["id"]);
  }
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(open_local_media(*app, write("n" + std::to_string(i) + ".txt", "x")).reported);
  // Ten refusals were reported, but nothing is shown before the first take.
  EXPECT_TRUE(taken_notices().empty());

  // This call also releases the held refusals. Eight are kept, so n0 and n1 are gone and n2 comes
  // first.
  auto taken = take_pending_local_image_opens(*app, images());
  ASSERT_EQ(taken.size(), 16u);
  EXPECT_EQ(taken[0]["id"], ids[1]);
  EXPECT_EQ(taken[15]["id"], ids[16]);
  auto shown = taken_notices();
  ASSERT_EQ(shown.size(), 8u);
  EXPECT_EQ(shown[0]["subject"], "n2.txt");
  EXPECT_EQ(shown[7]["subject"], "n9.txt");

  EXPECT_TRUE(open_local_media(*app, write("late.txt", "x")).reported);
  // The eight from before plus this one, which was shown without another take.
  EXPECT_EQ(taken_notices().size(), 9u);
}

TEST_F(Opening, RegistrationsEndAfterThirtyMinutesHoweverOftenUsed) {
  ASSERT_TRUE(open_local_media(*app, write("p.png", png_bytes())).opened);
  const std::string id = image_events.back()["id"];
  // One second before the end. The successful lookup must not extend the registration, which the
  // next second proves.
  clock.advance(std::chrono::seconds(1799));
  EXPECT_TRUE(find_local_image(images(), id));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(find_local_image(images(), id));
  // The expired entry has been removed, not merely hidden from the lookup.
  EXPECT_TRUE((*images().files.lock())->empty());
}

TEST_F(Opening, ReadLocalImageAnswersADataUrlOrItsErrorTexts) {
  auto photo = write("p.png", png_bytes(20));
  auto clip = write("v.webm", webm_bytes());
  ASSERT_TRUE(open_local_media(*app, photo).opened);
  const std::string id = image_events.back()["id"];
  ASSERT_TRUE(open_local_media(*app, clip).opened);
  const std::string video_id = image_events.back()["id"];
  // The refusal for a video comes from its registration, so the missing file must not change the
  // error text.
  std::filesystem::remove(clip);  // not touched for a video

  auto url = read_local_image(images(), id);
  ASSERT_TRUE(url) << url.error();
  // Twenty bytes become 28 base64 characters, the last of them padding.
  EXPECT_EQ(*url, "data:image/png;base64,iVBORw0KGgpwcHBwcHBwcHBwcHA=");

  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Braces, the urn prefix and upper case are all read as a UUID, hence "not found" and not
  // "invalid"; but the lookup wants the id as it was issued.
  const std::pair<std::string, std::string> errors[] = {
      {"not-a-uuid", "Invalid local image id"},
      {"{" + upper + "}", "Local image not found"},
      {"urn:uuid:" + id, "Local image not found"},
      {upper, "Local image not found"},
      {video_id, "Local video cannot be read as a data URL"},
  };
  for (const auto& [text, error] : errors) {
    auto answer = read_local_image(images(), text);
    ASSERT_FALSE(answer) << text;
    EXPECT_EQ(answer.error(), error) << text;
  }

  // Changed after opening: other bytes, grown past the limit, replaced by a FIFO, gone.
  write("p.png", jpeg_bytes());
  EXPECT_EQ(read_local_image(images(), id).error(), "Local image unavailable");
  sparse("p.png", png_bytes(), 26'214'401);
  EXPECT_EQ(read_local_image(images(), id).error(), "Local image unavailable");
  // mkfifo fails on a name that exists, so the file has to go first.
  std::filesystem::remove(photo);
  ASSERT_EQ(::mkfifo(photo.c_str(), 0600), 0);
  EXPECT_EQ(read_local_image(images(), id).error(), "Local image unavailable");
  std::filesystem::remove(photo);
  EXPECT_EQ(read_local_image(images(), id).error(), "Local image unavailable");
}

TEST_F(Opening, DesignNamesTable) {
  // The part after "__" is taken if it is long enough, with a copy suffix such as " (2)" ignored
  // and its case kept. "abc" is too short, so that row falls back to the first word of the name.
  // Digits alone are refused, and 32 characters are the most allowed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Poster__a1b2c3", "a1b2c3"},
      {"Poster__a1b2c3 (2)", "a1b2c3"},
      {"Poster__A1B2C3", "A1B2C3"},
      {"Poster (2)__a1b2c3", "a1b2c3"},
      {"Poster__abc", "Poster"},
      {"Spring promo 2024", "Spring"},
      {"123456", std::nullopt},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), std::nullopt},
      {" (1)", std::nullopt},
  };
  for (const auto& [stem, expected] : cases) EXPECT_EQ(recover_creation_identifier(stem), expected) << stem;
  EXPECT_TRUE(has_design_extension("x/Poster.DESIGN"));
  // A name that is just a dot and a word has no extension.
  EXPECT_FALSE(has_design_extension(".design"));
  EXPECT_FALSE(has_design_extension("notes.txt"));
}

TEST_F(Opening, DesignFilesAreQueuedAndAnnouncedNeverRead) {
  auto design = write("Poster__A1B2C3 (2).DESIGN", "");
  ::chmod(design.c_str(), 0);  // never read
  std::filesystem::create_directories(dir.path() / "x__abcdef.design");
  EXPECT_TRUE(open_local_designs(*app, design));
  // A fitting name is not enough: a folder and a missing file are refused, and so is a file whose
  // name holds no identifier.
  EXPECT_FALSE(open_local_designs(*app, dir.path() / "x__abcdef.design"));
  EXPECT_FALSE(open_local_designs(*app, dir.path() / "missing__abcdef.design"));
  EXPECT_FALSE(open_local_designs(*app, write("123456.design", "")));
  ASSERT_EQ(design_events.size(), 1u);
  const std::string id = design_events[0]["id"];
  EXPECT_EQ(design_events[0].dump(), R"({"id":")" + id + R"(","creationIdentifier":"A1B2C3"})");

  // With the one above this makes 17, one more than the queue keeps.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(open_local_designs(*app, design));
  auto taken = take_pending_local_design_opens(designs());
  ASSERT_EQ(taken.size(), 16u);
  EXPECT_NE(taken[0]["id"], id);  // the first was dropped
  EXPECT_EQ(take_pending_local_design_opens(designs()).dump(), "[]");
}

TEST_F(Opening, LaunchArgumentsGoThroughBothPasses) {
  auto photo = write("p.png", png_bytes());
  auto design = write("Poster__a1b2c3.design", "");
  // Flags, links and missing files count as nothing to open, so the caller learns that no argument
  // was meant for it.
  EXPECT_FALSE(offer_local_files(*app, {"--hidden", "tessaran://open", (dir.path() / "missing.png").string()}));
  EXPECT_TRUE(offer_local_files(*app, {"--hidden", design.string()}));
  EXPECT_TRUE(offer_local_files(*app, {write("notes.txt", "x").string()}));  // reported counts
  // One list may mix both kinds; each pass picks out its own.
  EXPECT_TRUE(offer_local_files(*app, {photo.string(), design.string()}));
  EXPECT_EQ(image_events.size(), 1u);
  // One from the design given alone and one from the mixed list.
  EXPECT_EQ(design_events.size(), 2u);
}

TEST_F(Opening, PickerShowsItsDialogOnTheMainThreadAndOpensTheChoice) {
  auto pick = [&](std::optional<std::filesystem::path> choice) {
    // With no pick pushed, the dialog comes back as cancelled.
    if (choice) desktop.push_files_pick({*choice});
    std::atomic<bool> done{false};
    bool opened = false;
    // The call returns after the dialog is answered, so it runs on a worker while this thread
    // stays free for the dialog. `opened` needs no lock, as it is read after the join.
    std::thread worker([&] {
      opened = pick_and_queue_local_media(*app, std::string("main"));
      done = true;
    });
    EXPECT_TRUE(desktop.wait_until([&] { return done.load(); }));
    worker.join();
    return opened;
  };
  EXPECT_FALSE(pick(std::nullopt));  // cancelled
  EXPECT_TRUE(pick(write("p.png", png_bytes())));
  EXPECT_FALSE(pick(write("Poster__a1b2c3.design", "")));
  EXPECT_FALSE(pick(sparse("big.mov", mp4_bytes(), 524'288'001)));
  EXPECT_EQ(image_events.size(), 1u);
  // The picker takes media only: the chosen design was refused and must not have slipped into the
  // design queue either.
  EXPECT_TRUE(take_pending_local_design_opens(designs()).empty());

  auto picks = desktop.file_picks();
  // The cancelled and refused choices showed their dialog too.
  ASSERT_EQ(picks.size(), 4u);
  EXPECT_EQ(picks[0].parent_label, "main");
  EXPECT_EQ(picks[0].title, "Open image or video");
  EXPECT_FALSE(picks[0].multiple);
  ASSERT_EQ(picks[0].filters.size(), 3u);
  EXPECT_EQ(picks[0].filters[0].name, "Media");
  EXPECT_EQ(picks[0].filters[0].extensions,
            (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "mp4", "mov", "webm", "m4v"}));
  EXPECT_EQ(picks[0].filters[1].name, "Images");
  EXPECT_EQ(picks[0].filters[1].extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "webp"}));
  EXPECT_EQ(picks[0].filters[2].name, "Videos");
  EXPECT_EQ(picks[0].filters[2].extensions, (std::vector<std::string>{"mp4", "mov", "webm", "m4v"}));
}

}  // namespace
}  // namespace tessaran::local_media::testing
