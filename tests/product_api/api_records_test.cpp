/*
 * Checks how JSON answers are turned into records: pages of files, single creations given as text
 * or as parsed values, and presigned upload addresses. Failures come at two levels. A wrong type,
 * a duplicate key or broken JSON fails the whole read with an error naming the fault, whereas an
 * identifier or name that breaks its own rule moves just that record from the page's data to its
 * refused list. A creation read alone has no such list, so a bad identifier fails it outright.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "product_api/api_records.h"
#include "product_api/uploads.h"

namespace tessaran::product_api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Pastes the file in as raw text, so duplicate keys and wrong shapes reach the reader unchanged;
// building the page as a JSON value would already drop a repeated key.
std::string page_with_file(const std::string& file) { return R"({"data":[)" + file + "]}"; }

TEST(ApiRecordsTest, EmptyPagesAndPaginationForms) {
  struct Case {
    const char* body;
    bool has_pagination;
  };
  // A missing or null meta, and a null pagination, all read as absent. "[]" passes too, because a
  // record may be written as an array of its fields, and here all of them take their defaults.
  for (const Case& c :
       {Case{R"({"data":[],"meta":{"pagination":{"total":0,"last_page":1}}})", true}, Case{R"({"data":[]})", false},
        Case{R"({"data":[],"meta":null})", false}, Case{R"({"data":[],"meta":{"pagination":null}})", false},
        Case{R"({"meta":{}})", false}, Case{"{}", false}, Case{"[]", false}, Case{" \r\n\t[] \n", false}}) {
    auto page = read_files_page(c.body);
    ASSERT_TRUE(page) << c.body << ": " << page.error();
    EXPECT_TRUE(page->data.empty()) << c.body;
    const bool has_pagination = page->meta && page->meta->pagination;
    EXPECT_EQ(has_pagination, c.has_pagination) << c.body;
  }
  // Both numbers are the largest their types hold, 2^64-1 and 2^32-1. Reading the total through a
  // double would round it up to 2^64, so this also shows it stays an integer throughout.
  auto page =
      read_files_page(R"({"data":[],"meta":{"pagination":{"total":18446744073709551615,"last_page":4294967295}}})");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->meta->pagination->total, 18446744073709551615ULL);
  EXPECT_EQ(page->meta->pagination->last_page, 4294967295U);
}

TEST(ApiRecordsTest, AFullFileItemReadsEveryField) {
  // Unknown keys such as "unlisted" are skipped however deep they nest, and camelCase spellings
  // such as isDefault and webUrl fill the same fields as the snake_case ones.
  auto page = read_files_page(R"({"data":[{
      "reference":"file-1","name":"wave","created_at":"2026-01-02T10:00:00Z","download_url":null,
      "url":"https://video.tessaran.test/a.png","tool_file_type":"","unlisted":{"deep":[{"x":[1,{"y":null}]}]},
      "user_tags":[{"id":7},{"id":-9,"name":"fav","color":"red","isDefault":true,"projectReference":"P1"}],
      "reactions":[null,{"emoji":"+1"}],
      "creation":{"id":15,"identifier":"cr15x","tool":"gen","status":"completed","created_at":"2026",
                  "webUrl":"https://w","url":"https://u","metadata":{"b":1,"a":[2]},"user_tags":[]}}]})");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->data.size(), 1u);
  const FileItem& item = page->data[0];
  EXPECT_EQ(item.reference, "file-1");
  EXPECT_EQ(item.name, "wave");
  EXPECT_FALSE(item.download_url.has_value());
  EXPECT_EQ(item.tool_file_type, "");  // present and empty, unlike a missing one
  ASSERT_EQ(item.user_tags.size(), 2u);
  // Only the id was sent; the other fields of a tag fall back to empty strings and false.
  EXPECT_EQ(item.user_tags[0], (UserTag{7, "", "", false, ""}));
  EXPECT_EQ(item.user_tags[1], (UserTag{-9, "fav", "red", true, "P1"}));
  ASSERT_EQ(item.reactions.size(), 2u);
  // Reactions are kept as plain JSON values, so a null stays an element of the list instead of
  // being dropped.
  EXPECT_TRUE(item.reactions[0].is_null());
  ASSERT_TRUE(item.creation);
  EXPECT_EQ(item.creation->id, nlohmann::ordered_json(15));
  EXPECT_EQ(item.creation->identifier, "cr15x");
  EXPECT_EQ(item.creation->web_url, "https://w");
  // The key order b, a survives; a plain nlohmann::json would sort the keys and dump a first.
  EXPECT_EQ(item.creation->metadata->dump(), R"({"b":1,"a":[2]})");  // kept as read
}

// The id may be a number or a string and is not converted, so 15 and "15" stay different values. A
// null id, like a null creation, reads as absent.
TEST(ApiRecordsTest, CreationIdKeepsItsKind) {
  EXPECT_EQ(read_creation(R"({"id":15})")->id, nlohmann::ordered_json(15));
  EXPECT_EQ(read_creation(R"({"id":"15"})")->id, nlohmann::ordered_json("15"));
  EXPECT_FALSE(read_creation(R"({"id":null})")->id.has_value());
  EXPECT_FALSE(read_files_page(page_with_file(R"({"creation":null})"))->data[0].creation.has_value());
}

TEST(ApiRecordsTest, ArrayFormTakesFieldsInOrderAndDefaultsTheRest) {
  // From the outside in, the brackets are the page, its data, one file, and then that file's tags
  // as its second field. Values are matched by position, so the order of the fields is part of the
  // format: in [7,"tag"] the 7 is the id and "tag" the name.
  auto page = read_files_page(R"([[["ref-1",[[7,"tag"]]]]])");
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0].reference, "ref-1");
  EXPECT_EQ(page->data[0].user_tags[0], (UserTag{7, "tag", "", false, ""}));
  EXPECT_FALSE(page->data[0].name.has_value());

  // An empty array fails because the id has no default, although later fields may be left out.
  // Five elements is the most a tag takes, so the sixth below is refused as well.
  auto short_tag = read_files_page(page_with_file(R"({"user_tags":[[]]})"));
  ASSERT_FALSE(short_tag);
  EXPECT_THAT(short_tag.error(), StartsWith("invalid length 0, expected struct UserTag with 5 elements"));
  auto long_tag = read_files_page(page_with_file(R"({"user_tags":[[1,"a","b",true,"p","extra"]]})"));
  EXPECT_FALSE(long_tag);
}

TEST(ApiRecordsTest, UnreadableAnswersNameTheFirstFault) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first row pins the position: in {"data":null} the null fills columns 9 to 12, and the
  // error points at its last character. Lists such as user_tags and reactions refuse null, unlike
  // optional fields. A key and its alias count as one field, so sending both is a duplicate,
  // reported under the snake_case name. The large numbers sit one past the limit:
  // 9223372036854775808 is 2^63 for a signed 64-bit id, and 4294967296 is 2^32 for last_page.
  const std::vector<Case> cases = {
      {R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {page_with_file(R"({"user_tags":null})"), "invalid type: null, expected a sequence"},
      {page_with_file(R"({"reactions":null})"), "invalid type: null, expected a sequence"},
      {page_with_file(R"({"creation":{"user_tags":null}})"), "invalid type: null, expected a sequence"},
      {page_with_file(R"({"user_tags":[{"id":"7"}]})"), "invalid type: string \"7\", expected i64"},
      {page_with_file(R"({"user_tags":[{"name":"x"}]})"), "missing field `id`"},
      {page_with_file(R"({"user_tags":[{"id":1,"color":null}]})"), "invalid type: null, expected a string"},
      {page_with_file(R"({"user_tags":[{"id":1,"isDefault":true,"is_default":false}]})"),
       "duplicate field `is_default`"},
      {page_with_file(R"({"user_tags":[{"id":1,"isDefault":true,"isDefault":false}]})"),
       "duplicate field `is_default`"},
      {page_with_file(R"({"user_tags":[{"id":1,"projectReference":"a","project_reference":"b"}]})"),
       "duplicate field `project_reference`"},
      {page_with_file(R"({"name":"a","name":"b"})"), "duplicate field `name`"},
      {page_with_file(R"({"name":5})"), "invalid type: integer `5`, expected a string"},
      {page_with_file(R"({"user_tags":[{"id":1,"is_default":1}]})"), "invalid type: integer `1`, expected a boolean"},
      {page_with_file(R"({"user_tags":[{"id":9223372036854775808}]})"), "invalid value"},
      {page_with_file(R"({"user_tags":[{"id":1.0}]})"), "invalid type"},
      {page_with_file(R"({"creation":"x"})"), "expected struct Creation"},
      {page_with_file("7"), "expected struct FileItem"},
      {R"({"meta":{"pagination":{"last_page":4294967296}}})", "invalid value"},
      {R"({"meta":{"pagination":{"last_page":-1}}})", "invalid value"},
      {R"({"meta":{"pagination":{"total":1.5}}})", "invalid type"},
      {R"({"meta":{"pagination":{"total":"3"}}})", "invalid type"},
      {R"({"meta":5})", "expected struct FilesPageMeta"},
      {"5", "expected struct FilesPage"},
      {R"({"data":[]} {})", "trailing characters"},
      {R"({"data":[]}x)", "trailing characters"},
      {"\xEF\xBB\xBF{}", ""},
      {"", "EOF while parsing"},
      {R"({"data":[{"name":"a")", "EOF while parsing"},
  };
  for (const Case& c : cases) {
    auto page = read_files_page(c.body);
    ASSERT_FALSE(page) << c.body;
    EXPECT_THAT(page.error(), HasSubstr(c.error)) << c.body;
    // Errors from reading text carry a position; those from an already parsed value do not.
    EXPECT_THAT(page.error(), HasSubstr(" at line ")) << c.body;
  }
}

// An identifier names files on disk: what could be a path, a hidden or a reversed name is
// refused where it arrives, in the page and in a creation read alone.
TEST(ApiRecordsTest, CreationIdentifiersThatCouldNameAPathAreRefused) {
  const std::string longest(kMaxCreationIdentifierBytes, 'a');
  // The list holds C strings, hence c_str(). An identifier of exactly the maximum length is still
  // accepted; the last entry of the refused list is one byte longer.
  for (const std::string identifier : {"cr1001x", "aB_c-9", "c", longest.c_str()}) {
    auto page = read_files_page(page_with_file(nlohmann::json{{"creation", {{"identifier", identifier}}}}.dump()));
    ASSERT_TRUE(page) << identifier << ": " << page.error();
    EXPECT_EQ(page->data.at(0).creation->identifier, identifier);
  }
  // A dot is refused anywhere, even in "cr1.png", while letters, digits, "-" and "_" pass. The
  // entry with a zero byte gives its length, since the literal would otherwise end after "a".
  const std::vector<std::string> refused = {
      "q/../../outside/victim", "../x", "..",      "/etc/passwd", "a\\b", ".hidden", "\xE2\x80\xAEgnp.exe", "",
      std::string("a\0b", 3),   "a b",  "cr1.png", longest + "a"};
  for (const std::string& identifier : refused) {
    const std::string creation = nlohmann::json{{"identifier", identifier}}.dump();
    // In a page, the one record is left out and the rest kept.
    const std::string good = nlohmann::json{{"reference", "good"}, {"creation", {{"identifier", "ok1"}}}}.dump();
    // The bad record sits between two good ones, which shows that reading carries on after it. Its
    // reference and name are kept in the refused entry, so the record can still be told apart.
    auto page = read_files_page(R"({"data":[)" + good + R"(,{"reference":"bad","name":"n","creation":)" + creation +
                                "}," + good + "]}");
    ASSERT_TRUE(page) << identifier << ": " << page.error();
    ASSERT_EQ(page->data.size(), 2u) << identifier;
    EXPECT_EQ(page->data[1].creation->identifier, "ok1");
    ASSERT_EQ(page->refused.size(), 1u) << identifier;
    EXPECT_EQ(page->refused[0].reference, "bad");
    EXPECT_EQ(page->refused[0].name, "n");
    EXPECT_EQ(page->refused[0].reason, kUnusableIdentifierText);
    EXPECT_FALSE(read_creation(creation)) << identifier;
    EXPECT_FALSE(read_creation_value(nlohmann::json::parse(creation))) << identifier;
    // In array form the identifier is the second element, after the id, and the same rule holds
    // there.
    EXPECT_FALSE(read_creation(nlohmann::json::array({nullptr, identifier}).dump())) << identifier;
  }
}

TEST(ApiRecordsTest, ParsedValuesSeeEachKeyOnceButStillRefuseKeyAndAlias) {
  // The parser keeps the last of two equal keys, so the reader only ever sees "b" and has no
  // duplicate to report.
  auto value = nlohmann::json::parse(R"({"identifier":"a","identifier":"b","user_tags":[{"id":1}]})");
  auto creation = read_creation_value(value);
  ASSERT_TRUE(creation) << creation.error();
  EXPECT_EQ(creation->identifier, "b");

  // The two spellings are different keys to the parser, so both survive it, and the reader refuses
  // the pair even though the values agree.
  auto both =
      read_creation_value(nlohmann::json::parse(R"({"user_tags":[{"id":1,"isDefault":true,"is_default":true}]})"));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "duplicate field `is_default`");  // no position for a parsed value
}

// A name too long to be one is refused with its record; the others of the page stay.
TEST(ApiRecordsTest, ANameTooLongRefusesItsRecordOnly) {
  const std::string longest(kMaxRecordNameBytes, 'n');
  // Record b has a usable identifier, so its name, one byte over the limit, is the only reason to
  // refuse it.
  const nlohmann::json body = {{"data",
                                {{{"reference", "a"}, {"name", longest}},
                                 {{"reference", "b"}, {"name", longest + "n"}, {"creation", {{"identifier", "cr1"}}}},
                                 {{"reference", "c"}, {"name", "short"}}}}};
  auto page = read_files_page(body.dump());
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->data.size(), 2u);
  EXPECT_EQ(page->data[0].name, longest);
  EXPECT_EQ(page->data[1].reference, "c");
  ASSERT_EQ(page->refused.size(), 1u);
  EXPECT_EQ(page->refused[0].reference, "b");
  EXPECT_EQ(page->refused[0].reason, "the server sent a name of 4097 bytes (at most 4096 are read)");
}

// A presigned address's signature is masked in every log line once the answer is read.
TEST(ApiRecordsTest, PresignedSignaturesAreMaskedByValue) {
  auto presign = read_presign(
      R"({"upload_url":"https://up.example/p?X-Amz-Credential=AKID%2F1&X-Amz-Signature=5ig0f7he0b1ec7deadbeef","path":"t/1"})");
  ASSERT_TRUE(presign) << presign.error();
  // Reading the presign is what registers the signature for masking, so it must happen before the
  // text is redacted. The line has no X-Amz-Signature key in it, which shows the match is on the
  // value itself.
  EXPECT_EQ(redact_credentials("PUT refused, signature 5ig0f7he0b1ec7deadbeef"), "PUT refused, signature [redacted]");
}

}  // namespace
}  // namespace tessaran::product_api
