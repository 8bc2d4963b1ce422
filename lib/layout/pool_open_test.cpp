/*
 * Tests opening v4 to v6 pools from freshly formatted images: placement by index, refusals made
 * from paths alone, and member sets that are not one pool. It also covers damage to the header
 * copies and the locks that read-write and exclusive opens take. Outcomes are compared by message
 * text, with open_failure choosing the open for a version, and an empty message means the open
 * succeeded. rewrite_header damages a header on disk but keeps its checksum valid, so the intended
 * check rejects it and not the checksum.
 */
#include "lib/layout/pool_open.h"

#include <gtest/gtest.h>

#include "tests/support/thrown_error.h"

#include <cerrno>
#include <fstream>

#include "lib/core/checksum.h"
#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include "lib/core/random_id.h"
#include "lib/layout/format.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/member_header.h"
#include "platform/base/system_error.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

namespace hf = header_format;
using Paths = std::vector<std::filesystem::path>;

constexpr std::uint64_t kMemberSize = 512ull << 20;  // valid for v4 to v6

// A freshly formatted pool's member images.
Paths make_member_images(const std::filesystem::path& dir, std::uint32_t version, std::size_t count,
                         const std::string& prefix = "m") {
  Paths paths;
  // Names m0.img, m1.img and so on; the prefix keeps a second pool in the same directory from
  // clashing.
  for (std::size_t i = 0; i < count; ++i) paths.push_back(dir / (prefix + std::to_string(i) + ".img"));
  format_pool(version, paths, kMemberSize);
  return paths;
}

using testing::read_bytes;
using testing::write_bytes;

// Rewrites both header copies of a member with `change` applied and the
// checksum made right again.
template <typename F>
void rewrite_header(const std::filesystem::path& path, F&& change, bool both = true) {
  // Reads copy 0, which starts at byte 0; copy 1 starts at 4096.
  Bytes copy = read_bytes(path, 0, 4096);
  change(copy);
  // The checksum field is zeroed before hashing, so the checksum covers the header with its own
  // field as zero.
  store_u32(copy, hf::kChecksum, 0);
  store_u32(copy, hf::kChecksum, fnv1a32(copy));
  write_bytes(path, 4096, copy);
  // With both false only copy 1 changes, leaving two valid copies that differ.
  if (both) write_bytes(path, 0, copy);
}

// A copy of a member image (its headers; the rest is still all zeros).
void copy_member_sparsely(const std::filesystem::path& from, const std::filesystem::path& to) {
  // CreateNew and then resize, so everything past the two 4096-byte header copies taken from the
  // source stays zero.
  DiskImage copy(to, ImageMode::CreateNew);
  copy.resize(kMemberSize);
  const Bytes headers = read_bytes(from, 0, 8192);
  copy.write(0, headers.data(), headers.size());
}

using testing::message_of;

std::string open_failure(std::uint32_t version, const Paths& paths) {
  return message_of([&] {
    if (version == 4) {
      open_v4_images(paths);
    } else if (version == 5) {
      open_v5_images(paths, PoolAccess::ReadWrite);
    } else {
      open_v6_images(paths, PoolAccess::ReadWrite);
    }
  });
}

TEST(PoolOpen, MembersInAnyOrderArePlacedByIndex) {
  testing::TempDir dir;
  const Paths paths = make_member_images(dir.path(), 6, 3);
  // Given in the order 2, 0, 1; slot i must still hold the member whose header index is i.
  const auto pool = open_v6_images({paths[2], paths[0], paths[1]}, PoolAccess::ReadWrite);
  ASSERT_EQ(pool->member_count(), 3u);
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ(pool->members[i]->index, i);
  EXPECT_TRUE(pool->writable);
  EXPECT_TRUE(pool->members[0]->hooks_enabled());
}

TEST(PoolOpen, RefusalsBeforeAnyMemberIsRead) {
  testing::TempDir dir;
  const Paths paths = make_member_images(dir.path(), 6, 2);
  // Seventeen copies of one path: the count is checked before repeated images, so the count is
  // what is reported.
  Paths seventeen(17, paths[0]);
  EXPECT_EQ(open_failure(6, seventeen), "v6 requires 2 to 16 members");
  EXPECT_EQ(open_failure(5, {paths[0]}), "v5 requires 2 to 16 members");

  // An entry with the sidecar name refuses the open whatever its content.
  std::ofstream(paths[1].string() + ".teskar-check-undo") << "x";
  EXPECT_EQ(open_failure(6, paths), "member has a pending repair sidecar");
  // The sidecar is found however the member's path is spelled, before the
  // missing first member is even opened.
  const auto roundabout = dir.path() / "sub" / ".." / paths[1].filename();
  EXPECT_EQ(open_failure(6, {dir / "missing.img", roundabout}), "member has a pending repair sidecar");

  const Paths v4 = make_member_images(dir.path(), 4, 2, "v4-");
  // An empty sidecar still refuses, and version 4 gets its own message.
  std::ofstream(v4[0].string() + ".teskar-check-undo") << "";
  EXPECT_EQ(open_failure(4, v4), "v4 repair is incomplete; run teskar-check offline before mounting");
}

TEST(PoolOpen, MembersThatDoNotFormOnePool) {
  testing::TempDir dir;
  const Paths pool = make_member_images(dir.path(), 6, 3);
  const Paths other = make_member_images(dir.path(), 6, 2, "other");
  // copy0.img carries pool[0]'s headers, so it claims the same index as pool[0].
  copy_member_sparsely(pool[0], dir / "copy0.img");
  // sub must exist so that "sub/.." reaches dir when the image named twice is looked at.
  std::filesystem::create_directory(dir / "sub");
  struct Case {
    const char* what;
    Paths paths;
    std::string message;
  };
  // Apart from the missing image, each list names existing images that are not exactly the three
  // members of pool. The missing image is reported by the open itself, with the system's ENOENT
  // text.
  const Case cases[] = {
      {"two of three members", {pool[0], pool[1]}, "members do not match pool manifest"},
      {"member of another pool", {pool[0], pool[1], other[1]}, "members do not match pool manifest"},
      {"two members with one index", {pool[0], dir / "copy0.img", pool[2]}, "members do not match pool manifest"},
      {"one image named twice", {pool[0], pool[1], dir / "sub" / ".." / pool[0].filename()},
       "members do not match pool manifest: " + (dir / "sub" / ".." / pool[0].filename()).string() +
           " is the same image as " + pool[0].string()},
      {"missing image", {pool[0], dir / "none.img", pool[2]}, "cannot open member image: " + (dir / "none.img").string() +
                                                            platform::system_error_suffix(ENOENT)},
  };
  for (const Case& c : cases) EXPECT_EQ(open_failure(6, c.paths), c.message) << c.what;
}

TEST(PoolOpen, HeaderDamage) {
  struct Case {
    const char* what;
    void (*damage)(const Paths&);
    std::string message;  // "" = opens
  };
  // Each case damages a fresh two-member pool. Offsets 100 and 4096 + 100 fall in copy 0 and copy
  // 1 of member 1's header, so one bad copy still opens and two leave no valid header.
  const Case cases[] = {
      {"copy 0 damaged", [](const Paths& p) { write_bytes(p[1], 100, Bytes{1}); }, ""},
      {"both copies damaged",
       [](const Paths& p) {
         write_bytes(p[1], 100, Bytes{1});
         write_bytes(p[1], 4096 + 100, Bytes{1});
       },
       "member has no valid pool header"},
      {"copies disagree", [](const Paths& p) { rewrite_header(p[0], [](Bytes& b) { b[60] = 1; }, false); },
       "member header copies disagree"},
      {"earlier v6 layout", [](const Paths& p) { rewrite_header(p[0], [](Bytes& b) { b[hf::kLayoutRevision] = 1; }); },
       "unsupported earlier v6 member layout"},
      {"own manifest entry changed",
       [](const Paths& p) { rewrite_header(p[0], [](Bytes& b) { b[hf::kManifest] ^= 1; }); },
       "member does not match manifest"},
      {"other manifest entry changed",
       [](const Paths& p) { rewrite_header(p[0], [](Bytes& b) { b[hf::kManifest + 24] ^= 1; }); },
       "members do not match pool manifest"},
      {"manifest size not a block multiple",
       [](const Paths& p) { rewrite_header(p[0], [](Bytes& b) { b[hf::kManifest + 24 + 16] = 1; }); },
       "invalid member size in manifest"},
      {"duplicate identity in manifest",
       [](const Paths& p) {
         // Copies the first 16 bytes of one manifest entry over the next entry, 24 bytes on, so
         // two entries share an identity; the size case above writes byte 16 of that same entry.
         rewrite_header(p[0], [](Bytes& b) {
           std::copy_n(b.begin() + hf::kManifest, 16, b.begin() + hf::kManifest + 24);
         });
       },
       "duplicate member identity in manifest"},
      {"image grown by one block", [](const Paths& p) { std::filesystem::resize_file(p[1], kMemberSize + 4096); },
       "member size does not match header: @1 (the header says " + std::to_string(kMemberSize) +
           " bytes, the member has " + std::to_string(kMemberSize + 4096) + ")"},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so each kind of damage starts from an untouched pool.
    testing::TempDir dir;
    const Paths paths = make_member_images(dir.path(), 6, 2);
    c.damage(paths);
    std::string expected = c.message;
    // "@1" in a message stands for member 1's path, which is known only once the case's images
    // exist.
    if (const auto at = expected.find("@1"); at != std::string::npos) expected.replace(at, 2, paths[1].string());
    EXPECT_EQ(open_failure(6, paths), expected) << c.what;
  }
}

TEST(PoolOpen, ExclusiveReadOnlyKeepsEveryOtherOpenOut) {
  testing::TempDir dir;
  const Paths paths = make_member_images(dir.path(), 6, 2);
  const auto pool = open_v6_images(paths, PoolAccess::ExclusiveReadOnly);
  EXPECT_FALSE(pool->writable);
  EXPECT_FALSE(pool->members[0]->hooks_enabled());
  // EWOULDBLOCK: the images are locked, not missing.
  const std::string in_use = platform::system_error_suffix(EWOULDBLOCK);
  // A read-write open against the exclusive lock stops at the first member with the plain open
  // message. A second exclusive open stops there with the scrub wording.
  EXPECT_EQ(open_failure(6, paths), "cannot open member image: " + paths[0].string() + in_use);
  EXPECT_EQ(message_of([&] { open_v6_images(paths, PoolAccess::ExclusiveReadOnly); }),
            "cannot open member image exclusively for scrub: " + paths[0].string() + in_use);
}

TEST(PoolOpen, ReadWriteOpenKeepsASecondReadWriteOpenOut) {
  testing::TempDir dir;
  const Paths paths = make_member_images(dir.path(), 6, 2);
  // pool stays open for the rest of the test, so its locks are held while the second open runs.
  const auto pool = open_v6_images(paths, PoolAccess::ReadWrite);
  EXPECT_EQ(open_failure(6, paths),
            "cannot open member image: " + paths[0].string() + platform::system_error_suffix(EWOULDBLOCK));
}

TEST(PoolOpen, VersionMustMatchTheImages) {
  testing::TempDir dir;
  const Paths v5 = make_member_images(dir.path(), 5, 2);
  // v5 images opened as v6 are refused at the header, since the count and sidecars are in order.
  EXPECT_EQ(open_failure(6, v5), "member has no valid pool header");
  // An empty message means the open threw nothing.
  EXPECT_EQ(open_failure(5, v5), "");
}

}  // namespace
}  // namespace teskar
