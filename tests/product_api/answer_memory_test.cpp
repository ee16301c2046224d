// What reading an answer costs in memory is bounded by the answer, whatever it holds:
// hostile bodies from a seeded generator go through the real readers while this program
// counts every byte operator new hands out on the reading thread.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "product_api/api_listings.h"
#include "product_api/api_records.h"
#include "product_api/snapshots.h"

// GCC at -O2 takes the std::free below, inlined into the replaced operator delete, for a
// mismatch with operator new, which these replacements make from malloc too.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

// The heap in use on one thread, counted from when the meter was started.
struct Meter {
  std::int64_t current = 0;
  std::int64_t peak = 0;
};
thread_local Meter* t_meter = nullptr;

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  if (Meter* meter = t_meter) {
    meter->current += static_cast<std::int64_t>(malloc_usable_size(block));
    meter->peak = std::max(meter->peak, meter->current);
  }
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (Meter* meter = t_meter) meter->current -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}

void* aligned(std::size_t size, std::align_val_t align) {
  void* block = nullptr;
  const auto alignment = std::max(sizeof(void*), static_cast<std::size_t>(align));
  if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) block = nullptr;
  return counted(block);
}

}  // namespace

void* operator new(std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new[](std::size_t size) { return counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr && t_meter != nullptr) (void)counted(block);
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void* operator new(std::size_t size, std::align_val_t align) { return aligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return aligned(size, align); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace tessaran::product_api {
namespace {

// The peak heap, above what was in use before, while `read` runs (its result dropped inside).
template <class Read>
std::int64_t peak_of(Read&& read) {
  Meter meter;
  t_meter = &meter;
  read();
  t_meter = nullptr;
  return meter.peak;
}

// What reading an answer may take: a small multiple of the body, plus a constant: for a
// files page its tokens up to the page's value limit, for a snapshot the parser's own.
constexpr std::int64_t kTimesBody = 5;
constexpr std::int64_t kFilesPageConstant = 12 << 20;
constexpr std::int64_t kSnapshotConstant = 1 << 20;

// Hostile bodies, each made of a list of `count` copies of a piece (with a counter in
// some), inside the answer's frame.
struct Hostile {
  std::string name;
  std::string body;
};

std::string repeated(std::string_view head, std::string_view piece, std::size_t bytes, std::string_view tail) {
  std::string out(head);
  out.reserve(bytes + tail.size() + piece.size() + 1);
  while (out.size() + piece.size() + tail.size() < bytes) {
    if (out.size() > head.size()) out.push_back(',');
    out.append(piece);
  }
  out.append(tail);
  return out;
}

// One hostile body of about `bytes` bytes, its shape drawn from `random`.
Hostile files_page_body(std::mt19937_64& random, std::size_t bytes) {
  const std::string huge(bytes, 'x');
  switch (random() % 8) {
    case 0:
      return {"files page of {}", repeated(R"({"data":[)", "{}", bytes, "]}")};
    case 1:
      return {"files page of [] records", repeated(R"({"data":[)", "[]", bytes, "]}")};
    case 2:
      return {"one record with a huge name", R"({"data":[{"reference":"r","name":")" + huge + R"("}]})"};
    case 3:
      return {"one record with a huge reference", R"({"data":[{"reference":")" + huge + R"("}]})"};
    case 4:
      return {"metadata of zeros",
              repeated(R"({"data":[{"reference":"r","creation":{"metadata":[)", "0", bytes, "]}}]}")};
    case 5:
      return {"reactions of objects", repeated(R"({"data":[{"reactions":[)", R"({"a":{}})", bytes, "]}]}")};
    case 6:
      return {"tags of short arrays", repeated(R"({"data":[{"user_tags":[)", "[1]", bytes, "]}]}")};
    default: {
      std::string deep = R"({"data":[{"creation":{"metadata":)";
      for (int i = 0; i < 120; ++i) deep += "[";
      deep += "0";
      for (int i = 0; i < 120; ++i) deep += "]";
      return {"metadata nested to the limit, many times",
              repeated(R"({"data":[{"reactions":[)", deep.substr(deep.find('[', 30)), bytes, "]}]}")};
    }
  }
}

Hostile snapshot_body(std::mt19937_64& random, std::size_t bytes) {
  switch (random() % 8) {
    case 0:
      return {"snapshot of {}", repeated(R"({"data":[)", "{}", bytes, "]}")};
    case 1:
      return {"snapshot of one-letter lists", repeated(R"({"data":[)", R"(["a"])", bytes, "]}")};
    case 2:
      return {"snapshot of the shortest files", repeated(R"({"data":[)", R"({"external_id":0})", bytes, "]}")};
    case 3:
      return {"snapshot of short paths", repeated(R"({"data":[)", R"({"relative_path":"p"})", bytes, "]}")};
    case 4:
      return {"snapshot with a huge path", R"({"data":[{"relative_path":")" + std::string(bytes, 'p') + R"("}]})"};
    case 5:
      return {"one item giving a member again and again",
              repeated(R"({"data":[{)", R"("relative_path":"abcdefghijklmnopqrstuvwxyz")", bytes, "}]}")};
    case 6:
      return {"snapshot of external ids as big lists", repeated(R"({"data":[{"external_id":[)", "0", bytes, "]}]}")};
    default:
      return {"data given again and again", repeated("{", R"("data":[["a"],["b"]])", bytes, "}")};
  }
}

void expect_bounded(const Hostile& hostile, std::int64_t peak, std::int64_t constant, std::uint64_t seed) {
  const auto body = static_cast<std::int64_t>(hostile.body.size());
  EXPECT_LE(peak, kTimesBody * body + constant)
      << hostile.name << " (seed " << seed << ", " << body << " bytes): peak " << peak << " bytes";
}

TEST(AnswerMemory, HostileFilesPagesStayWithinAMultipleOfTheirBody) {
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    std::mt19937_64 random(seed);
    // Up to the longest page read.
    const std::size_t bytes = 1024 + random() % kMaxFilesPageBodyBytes;
    const Hostile hostile = files_page_body(random, bytes);
    const std::int64_t peak = peak_of([&] { (void)read_files_page(hostile.body); });
    expect_bounded(hostile, peak, kFilesPageConstant, seed);
  }
}

// ThreadSanitizer runs the reader some twenty times slower: smaller bodies keep the case
// inside its time limit there, with the same shapes and the same bound.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kSnapshotBodyRange = 1 << 19;
#else
constexpr std::size_t kSnapshotBodyRange = 3 << 20;
#endif

TEST(AnswerMemory, HostileSnapshotsStayWithinAMultipleOfTheirBody) {
  for (const auto form : {SnapshotBodyForm::Identifiers, SnapshotBodyForm::ExternalIds}) {
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
      std::mt19937_64 random(seed);
      // Small enough to be quick: the constant is small too, so the multiple is what counts.
      const std::size_t bytes = 1024 + random() % kSnapshotBodyRange;
      const Hostile hostile = snapshot_body(random, bytes);
      const std::int64_t peak = peak_of([&] { (void)read_snapshot_entries(hostile.body, form); });
      expect_bounded(hostile, peak, kSnapshotConstant, seed);
    }
  }
}

// A walk of many pages keeps what tells its files apart in a fixed size, not the names:
// 2,000 pages of fifty fresh references at their longest.
TEST(AnswerMemory, AWalkKeepsAFixedDigestOfWhatItListed) {
  FilesPager pager;
  FilesPage listed;
  listed.data.resize(kFilesPageSize);
  // Counted only while the pager looks at a page, over the whole walk.
  Meter walk;
  for (std::uint32_t page = 1; page <= 2000; ++page) {
    for (std::size_t i = 0; i < listed.data.size(); ++i) {
      std::string reference = fmt::format("{}-{}-", page, i);
      reference.resize(kMaxRecordReferenceBytes, 'r');
      listed.data[i].reference = std::move(reference);
    }
    t_meter = &walk;
    auto next = pager.after_page(page, listed);
    t_meter = nullptr;
    ASSERT_TRUE(next && *next) << "page " << page;
  }
  EXPECT_LE(walk.peak, 4 << 20);
}

}  // namespace
}  // namespace tessaran::product_api
