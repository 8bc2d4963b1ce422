/*
 * Tests the legacy formatters from outside. Each refusal must leave a prepared folder untouched,
 * and two spellings of one file must fail at creation and leave nothing behind. Formatted members
 * of every version must carry matching header copies with their index, size and manifest, and a
 * zeroed block after the headers. format_pool for version 3 must give the same refusals and
 * results as the v3 format.
 */
#include "lib/layout/legacy_format.h"

#include <gtest/gtest.h>

#include <functional>

#include "lib/layout/member_header.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using Paths = std::vector<std::filesystem::path>;
using testing::error_of;
using testing::ThrownError;

constexpr std::uint64_t MiB = 1 << 20;

// Sorted file names directly inside `dir`, so that two listings compare equal whatever order the
// iteration yields.
std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(LegacyFormat, RefusalsCreateNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> format;
    ThrownError expected;
  };
  const ThrownError size{ErrorCode::Unsupported, "unsupported member image size"};
  const ThrownError pair{ErrorCode::Unsupported, "format requires two new, distinct image paths"};
  const ThrownError geometry{ErrorCode::Unsupported, "unsupported v3 image geometry"};
  const ThrownError v3_new{ErrorCode::Unsupported, "v3 format requires new image paths"};
  const ThrownError v3_distinct{ErrorCode::Unsupported, "v3 image paths must be distinct"};
  // A multiple of 4096 below 2^63, so each member size passes on its own. Three members add three
  // data areas of nearly 2^63 each, which overflows the 64-bit capacity sum; two would not.
  const std::uint64_t huge = (1ULL << 63) - 4096;
  const Case cases[] = {
      {"v1 below 8 MiB", [](auto d) { format_v1_images(d / "a", d / "b", 8 * MiB - 1); }, size},
      {"v2 below 256 MiB", [](auto d) { format_v2_images(d / "a", d / "b", 255 * MiB); }, size},
      {"v2 not whole blocks", [](auto d) { format_v2_images(d / "a", d / "b", 256 * MiB + 1); }, size},
      {"v1 at 2^63", [](auto d) { format_v1_images(d / "a", d / "b", 1ULL << 63); }, size},
      {"v1 same path twice", [](auto d) { format_v1_images(d / "a", d / "a", 8 * MiB); }, pair},
      {"v2 existing path", [](auto d) { format_v2_images(d / "a", d / "old", 256 * MiB); }, pair},
      {"v3 one member", [](auto d) { format_v3_images(Paths{d / "a"}, 256 * MiB); }, geometry},
      {"v3 seventeen members", [](auto d) { format_v3_images(Paths(17, d / "a"), 256 * MiB); }, geometry},
      {"v3 below 256 MiB",
       [](auto d) {
         // 255 MiB is one MiB below the v3 minimum, so the second member alone makes the geometry
         // unsupported.
         format_v3_images({{d / "a", 256 * MiB}, {d / "b", 255 * MiB}});
       },
       geometry},
      {"v3 not whole blocks",
       [](auto d) {
         format_v3_images({{d / "a", 256 * MiB}, {d / "b", 300 * MiB + 512}});
       },
       geometry},
      {"v3 capacity beyond 64 bits",
       [&](auto d) {
         format_v3_images(Paths{d / "a", d / "b", d / "c"}, huge);
       },
       geometry},
      {"v3 existing path",
       [](auto d) {
         format_v3_images(Paths{d / "a", d / "old"}, 256 * MiB);
       },
       v3_new},
      {"v3 empty path",
       [](auto d) {
         format_v3_images(Paths{d / "a", ""}, 256 * MiB);
       },
       v3_new},
      {"v3 same file twice",
       [](auto d) {
         // Goes into the folder `x` made for each case and back out, so it names the same file as
         // d / "a". The v3 check catches this, unlike the v1/v2 comparison of paths as given.
         format_v3_images(Paths{d / "a", d / "x" / ".." / "a"}, 256 * MiB);
       },
       v3_distinct},
  };
  // Each case runs in a fresh folder holding a three-byte "old" file and a subfolder "x".
  // Afterwards exactly these must remain, with "old" unchanged, showing that the refusal created
  // and overwrote nothing.
  for (const Case& c : cases) {
    testing::TempDir dir;
    testing::write_whole(dir / "old", Bytes{1, 2, 3});
    std::filesystem::create_directory(dir / "x");
    EXPECT_EQ(error_of([&] { c.format(dir.path()); }), c.expected) << c.what;
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"old", "x"})) << c.what;
    EXPECT_EQ(testing::read_whole(dir / "old"), (Bytes{1, 2, 3})) << c.what;
  }
}

TEST(LegacyFormat, TwoNamesOfOneFilePassThePathTestAndFailAtCreation) {
  testing::TempDir dir;
  const auto first = dir / "a.img";
  // The "." makes this path unequal to `first` as compared, though both name one file.
  const auto second = dir.path() / "." / "a.img";
  const Error e = testing::expect_error([&] { format_v1_images(first, second, 8 * MiB); });
  EXPECT_EQ(e.code(), ErrorCode::IoFailure);
  // Creating the second name fails because the first creation already made that file. The message
  // names the path as the second spelling gives it.
  EXPECT_TRUE(std::string(e.what()).starts_with("cannot create new member image: " + second.string())) << e.what();
  EXPECT_TRUE(folder_entries(dir.path()).empty());  // the first image is removed again
}

// A formatted member: its length, two identical valid headers of its
// version, and the journal's first unit all zero.
void expect_member(const std::filesystem::path& path, std::uint32_t version, std::uint8_t index, std::uint64_t size,
                   std::uint8_t count) {
  const PoolGeometry& g = geometry_for_version(version);
  EXPECT_EQ(std::filesystem::file_size(path), size) << path;
  const Bytes headers = testing::read_bytes(path, 0, 8192);
  const ConstByteSpan copy0 = ConstByteSpan(headers).first(4096);
  EXPECT_TRUE(std::equal(copy0.begin(), copy0.end(), headers.begin() + 4096)) << path;
  ASSERT_TRUE(check_header_copy(copy0, g)) << path;
  const MemberHeader h = decode_member_header(copy0, g);
  EXPECT_EQ(h.index, index);
  EXPECT_EQ(h.size, size);
  // Versions 1 and 2 record count 0 and an empty manifest, so callers pass 0 for them.
  EXPECT_EQ(h.count, count);
  EXPECT_EQ(h.manifest.size(), count);
  // Version 1 writes nothing here, so for it this holds only because a new sparse image reads as
  // zeros.
  EXPECT_EQ(testing::read_bytes(path, 8192, 4096), Bytes(4096, 0)) << path;
}

TEST(LegacyFormat, MembersOfEveryVersion) {
  testing::TempDir dir;
  format_v1_images(dir / "v1a", dir / "v1b", 8 * MiB);
  expect_member(dir / "v1a", 1, 0, 8 * MiB, 0);
  expect_member(dir / "v1b", 1, 1, 8 * MiB, 0);
  format_v2_images(dir / "v2a", dir / "v2b", 256 * MiB);
  expect_member(dir / "v2a", 2, 0, 256 * MiB, 0);
  expect_member(dir / "v2b", 2, 1, 256 * MiB, 0);
  // Three different sizes in one v3 pool; each member's position in the list becomes its index,
  // and the count is 3.
  format_v3_images({{dir / "v3a", 300 * MiB}, {dir / "v3b", 256 * MiB}, {dir / "v3c", 512 * MiB}});
  expect_member(dir / "v3a", 3, 0, 300 * MiB, 3);
  expect_member(dir / "v3b", 3, 1, 256 * MiB, 3);
  expect_member(dir / "v3c", 3, 2, 512 * MiB, 3);
  const PoolGeometry& v3 = geometry_for_version(3);
  const MemberHeader h = decode_member_header(testing::read_bytes(dir / "v3b", 0, 4096), v3);
  // Any one member's header carries the whole manifest: v3b, member 1, records member 2's size.
  EXPECT_EQ(h.manifest[2].size, 512 * MiB);
  EXPECT_NE(h.manifest[0].identity, h.manifest[1].identity);
}

TEST(LegacyFormat, FormatPoolOfVersionThreeIsTheV3Format) {
  testing::TempDir dir;
  EXPECT_EQ(error_of([&] {
              format_pool(3, Paths{dir / "a", dir / "b"}, 255 * MiB);
            }),
            (ThrownError{ErrorCode::Unsupported, "unsupported v3 image geometry"}));
  // The refused call above created nothing, so the same two paths are still new here.
  format_pool(3, Paths{dir / "a", dir / "b"}, 256 * MiB);
  expect_member(dir / "a", 3, 0, 256 * MiB, 2);
}

}  // namespace
}  // namespace teskar
