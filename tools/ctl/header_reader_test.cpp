/*
 * Tests the header reader against headers built by the pool library's own encoder. sample_header
 * makes a three-member header, and encode turns it into bytes for a given version. fix_checksum
 * reseals the bytes after a deliberate change, and write_image places two copies in a sparse
 * image. The tests cover the hash, each field rule of is_current_member_header in isolation, how
 * read_discovered_header chooses between copies, and paths that are not regular files.
 */
#include "tools/ctl/header_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "lib/core/checksum.h"
#include "lib/core/disk_image.h"
#include "lib/core/random_id.h"
#include "lib/layout/format.h"
#include "lib/layout/geometry.h"
#include "lib/layout/member_header.h"
#include "tests/support/temp_dir.h"

namespace teskar::ctl {
namespace {

namespace hf = header_format;
using testing::TempDir;

// 384 MiB equals kMinV6MemberSize, so the sample meets the size rules with no margin below.
constexpr std::uint64_t kSize = 384ull << 20;

// A three-member v6 header for member 1, every member `size` bytes.
MemberHeader sample_header(std::uint64_t size = kSize) {
  MemberHeader h;
  h.pool_id = make_random_id();
  h.identity = make_random_id();
  h.index = 1;
  h.count = 3;
  h.size = size;
  // Entry 1 carries h.identity, so the own-entry rule holds for the unchanged header; the other
  // two entries get fresh random IDs.
  for (std::uint8_t i = 0; i < 3; ++i) h.manifest.push_back({i == 1 ? h.identity : make_random_id(), size});
  return h;
}

Bytes encode(const MemberHeader& h, std::uint32_t version = 6) {
  return encode_member_header(h, geometry_for_version(version));
}

// Recomputes the checksum after a deliberate change, so that only the change is judged.
void fix_checksum(Bytes& copy) {
  // The field is zeroed before hashing, as checksum_matches does, so the old checksum never enters
  // the new one.
  store_u32(copy, hf::kChecksum, 0);
  store_u32(copy, hf::kChecksum, fnv1a32(copy));
}

// A sparse image of `length` bytes holding the two header copies.
void write_image(const std::filesystem::path& path, std::uint64_t length, const Bytes& copy0, const Bytes& copy1) {
  DiskImage image(path, ImageMode::CreateNew);
  image.resize(length);
  image.write(0, copy0.data(), copy0.size());
  // Copy 1 goes at offset 4096, where read_discovered_header reads it.
  image.write(4096, copy1.data(), copy1.size());
}

TEST(HeaderReader, ChecksumIsFnv1a32) {
  const Bytes text = {'T', 'E', 'S', 'K', 'A', 'R'};
  EXPECT_EQ(header_fnv1a32({}), 0x811C9DC5u);
  EXPECT_EQ(header_fnv1a32(text), fnv1a32(text));
}

TEST(HeaderReader, EveryFieldRuleIsApplied) {
  struct Case {
    const char* name;
    std::function<void(MemberHeader&)> change_header;
    std::function<void(Bytes&)> change_bytes;  // followed by a checksum fix
    std::uint64_t file_length;
    bool valid;
  };
  // A generic lambda, so one no-op fits both std::function types.
  const auto none = [](auto&) {};
  // Each case changes one thing from the valid sample. The file length is given separately, so a
  // size mismatch needs no byte change, and "larger member" shows that sizes above the minimum
  // pass when header, own entry and length agree.
  const Case cases[] = {
      {"unchanged", none, none, kSize, true},
      {"member size other than the file length", none, none, kSize + 4096, false},
      {"earlier layout revision", none, [](Bytes& b) { b[hf::kLayoutRevision] = 0; }, kSize, false},
      {"version 5", none, [](Bytes& b) { store_u32(b, hf::kVersion, 5); }, kSize, false},
      {"count 17", none, [](Bytes& b) { b[hf::kMemberCount] = 17; }, kSize, false},
      {"count 1", none, [](Bytes& b) { b[hf::kMemberCount] = 1; }, kSize, false},
      {"index equal to count", none, [](Bytes& b) { b[hf::kMemberIndex] = 3; }, kSize, false},
      {"manifest entry below 384 MiB", [](MemberHeader& h) { h.manifest[2].size = kSize - 4096; }, none, kSize,
       false},
      {"manifest entry not a multiple of 4096", [](MemberHeader& h) { h.manifest[0].size = kSize + 512; }, none,
       kSize, false},
      {"repeated member ID", [](MemberHeader& h) { h.manifest[2].identity = h.manifest[0].identity; }, none, kSize,
       false},
      {"own entry names another member", [](MemberHeader& h) { h.manifest[1].identity = make_random_id(); }, none,
       kSize, false},
      {"own entry has another size", [](MemberHeader& h) { h.manifest[1].size = kSize + 4096; }, none, kSize, false},
      {"length not a multiple of 4096",
       [](MemberHeader& h) { h.size = h.manifest[1].size = kSize + 1; }, none, kSize + 1, false},
      {"larger member", [](MemberHeader& h) { h.size = h.manifest[1].size = 2 * kSize; }, none, 2 * kSize, true},
  };
  for (const Case& c : cases) {
    MemberHeader h = sample_header();
    c.change_header(h);
    Bytes copy = encode(h);
    c.change_bytes(copy);
    // Resealing after every change means a failure comes from the rule changed, not from the
    // checksum.
    fix_checksum(copy);
    EXPECT_EQ(is_current_member_header(copy, c.file_length), c.valid) << c.name;
  }
  Bytes copy = encode(sample_header());
  copy[100] ^= 1;  // reserved byte, covered by the checksum
  // No checksum fix is made here, so the checksum rule alone rejects this copy.
  EXPECT_FALSE(is_current_member_header(copy, kSize));
  // Only the version 6 and 7 magics are accepted, so the version 4 encoding is expected to fail
  // even at a valid 512 MiB length.
  EXPECT_FALSE(is_current_member_header(encode(sample_header(512ull << 20), 4), 512ull << 20));
}

TEST(HeaderReader, CopyZeroDecidesAndBothValidCopiesMustAgree) {
  TempDir dir;
  const MemberHeader h = sample_header();
  const Bytes good = encode(h);
  Bytes broken = good;
  broken[hf::kPoolId] ^= 1;  // checksum no longer matches
  // A valid header of a different pool: it passes on its own but differs from good.
  const Bytes other = encode(sample_header());

  struct Case {
    const char* name;
    const Bytes& copy0;
    const Bytes& copy1;
    bool valid;
  };
  const Case cases[] = {
      {"both good", good, good, true},
      {"copy 0 broken", broken, good, true},
      {"copy 1 broken", good, broken, true},
      {"both valid but different", good, other, false},
      {"both broken", broken, broken, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own file, since the image is created with CreateNew.
    const auto path = dir / ("m" + std::to_string(n++) + ".img");
    write_image(path, kSize, c.copy0, c.copy1);
    const DiscoveredHeader read = read_discovered_header(path);
    ASSERT_EQ(read.valid, c.valid) << c.name;
    // Fields of an invalid result mean nothing, so only valid results are compared.
    if (!c.valid) continue;
    // In every valid case the decoded fields are h's, whichever copy was used.
    EXPECT_EQ(read.pool_id, h.pool_id) << c.name;
    EXPECT_EQ(read.member_id, h.identity) << c.name;
    EXPECT_EQ(read.member_index, 1) << c.name;
    ASSERT_EQ(read.manifest.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(read.manifest[i], (DiscoveredManifestEntry{h.manifest[i].identity, h.manifest[i].size})) << c.name;
    }
  }
}

TEST(HeaderReader, FilesThatCannotBeMembersAreNotValid) {
  TempDir dir;
  const Bytes good = encode(sample_header());
  write_image(dir / "short.img", 8192, good, good);  // header of a 384 MiB member, but only 8 KiB long
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);  // opening it would wait for a writer
  EXPECT_FALSE(read_discovered_header(dir / "pipe").valid);
  EXPECT_FALSE(read_discovered_header(dir / "short.img").valid);
  // A folder and a missing path both fail the regular-file check before any open is tried.
  EXPECT_FALSE(read_discovered_header(dir / "folder").valid);
  EXPECT_FALSE(read_discovered_header(dir / "missing.img").valid);
}

}  // namespace
}  // namespace teskar::ctl
