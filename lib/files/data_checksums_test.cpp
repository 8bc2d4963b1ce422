/*
 * Exercises the v5 and v6 data checksum code and the pool scrubs on a hand-built pool of two
 * sparse member images that has no format or journal. Tests write data blocks and v6 checksum
 * pages themselves and record each page's slot and CRC in the member's checksum roots, as a commit
 * would. They then read through verify_v5_blocks or verify_v6_blocks, or run scrub_pool or a
 * SlicedScrub over file entries that they insert into the file table. Damage is made by
 * overwriting single bytes of blocks or pages. SlicedScrubPool adds a mounted pool that changes
 * between slices, or between a slice's read and its check.
 */
#include "lib/files/data_checksums.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <utility>

#include "lib/core/checksum.h"
#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include "lib/files/scrub.h"
#include "lib/files/sliced_scrub.h"
#include "lib/layout/pool.h"
#include "tests/support/temp_dir.h"

namespace teskar {
namespace {

constexpr std::uint64_t kMemberSize = 384ull << 20;
// Physical byte offset of data block 0 on each member: tests name blocks by index and place block
// i at D + i * kBlockSize.
constexpr std::uint64_t D = 0x10000000;

// A pool of two sparse image members with no metadata: tests place blocks,
// pages and roots by hand.
class ChecksumPool : public ::testing::Test {
 protected:
  // Builds a fresh pool of the given version and replaces any earlier one; image names carry the
  // version, so calls with different versions in one test create distinct files.
  void make_pool(std::uint32_t version) {
    pool = std::make_unique<Pool>(geometry_for_version(version));
    for (std::uint8_t i = 0; i < 2; ++i) {
      const std::string name = "v" + std::to_string(version) + "-m" + std::to_string(i);
      auto image = std::make_unique<DiskImage>(dir / name, ImageMode::CreateNew);
      image->resize(kMemberSize);
      auto member = std::make_unique<PoolMember>(std::move(image), Hooks::Disabled);
      member->index = i;
      member->size = kMemberSize;
      pool->members.push_back(std::move(member));
    }
    // One default MemberSpace per member: its checksum roots start empty, so a group reads as
    // having no page until write_v6_blocks records one.
    pool->space.assign(2, MemberSpace{});
  }

  static Bytes block_of(std::uint8_t fill) { return Bytes(kBlockSize, fill); }

  void write(std::uint8_t member, std::uint64_t offset, ConstByteSpan bytes) {
    pool->members[member]->device().write(offset, bytes.data(), bytes.size());
  }

  // Writes data blocks at consecutive block indexes starting at `first` and a
  // committed v6 page for their group(s), as a write would.
  void write_v6_blocks(std::uint8_t member, std::uint64_t first, std::uint64_t count, std::uint8_t fill) {
    const Bytes data(count * kBlockSize, fill);
    const Extent extent{0, D + first * kBlockSize, static_cast<std::uint32_t>(data.size()), member};
    write(member, extent.physical_offset, data);
    // build_v6_pages returns one page per group the extent touches; each page is written at its
    // slot's offset and then becomes that group's root.
    for (const PageUpdate& p : build_v6_pages(*pool, {extent}, data, 0)) {
      write(p.member, v6_page_offset(*pool, p.member, p.group, p.slot), p.page);
      pool->space[p.member].checksum_roots[p.group] = {p.slot, p.page_crc};
    }
  }

  // Returns the verifier's error text, or an empty string when every block of the range checks;
  // the pool's version picks the v5 or v6 verifier.
  std::string read_failure(std::uint8_t member, std::uint64_t block, std::uint64_t count) {
    Bytes target(count * kBlockSize);
    try {
      if (pool->version() == 6) {
        verify_v6_blocks(*pool, member, D + block * kBlockSize, target);
      } else {
        verify_v5_blocks(*pool, member, D + block * kBlockSize, target);
      }
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  testing::TempDir dir;
  std::unique_ptr<Pool> pool;
};

TEST_F(ChecksumPool, V6ReadAcrossGroupsVerifiesBothPages) {
  make_pool(6);
  // Blocks 510 to 513 straddle a group boundary, which the two recorded roots below confirm.
  write_v6_blocks(1, 510, 4, 0xAB);
  Bytes target(4 * kBlockSize);
  verify_v6_blocks(*pool, 1, D + 510 * kBlockSize, target);
  EXPECT_EQ(target, Bytes(4 * kBlockSize, 0xAB));
  EXPECT_EQ(pool->space[1].checksum_roots.size(), 2u);
  // Member 0 has no root for group 0, so even an unwritten block is refused for lack of a page.
  EXPECT_EQ(read_failure(0, 0, 1), "v6 checksum page is missing or damaged on member 0 group 0");
  EXPECT_EQ(read_failure(1, 510, 3), "");
}

TEST_F(ChecksumPool, V6DamageIsReportedOrCollected) {
  make_pool(6);
  write_v6_blocks(0, 0, 3, 0x11);
  // Block 1 was filled with 0x11; writing 0x12 at byte 17 changes it, so only block 1's stored
  // checksum stops matching.
  write(0, D + kBlockSize + 17, Bytes{0x12});  // flip bits in block 1
  EXPECT_EQ(read_failure(0, 0, 3),
            "v6 data checksum mismatch on member 0 at physical offset " + std::to_string(D + kBlockSize));
  Bytes target(3 * kBlockSize);
  std::vector<std::uint64_t> issues;
  // With an issue list the verifier does not throw and records the damaged blocks instead, here
  // only block 1.
  verify_v6_blocks(*pool, 0, D, target, &issues);
  EXPECT_EQ(issues, std::vector<std::uint64_t>{1});

  // A damaged active page: every block of the group is reported.
  const ChecksumRoot root = pool->space[0].checksum_roots.at(0);
  // Changing byte 4000 of the active page breaks its CRC against the root, so none of the group's
  // entries can be trusted.
  write(0, v6_page_offset(*pool, 0, 0, root.slot) + 4000, Bytes{0xFF});
  issues.clear();
  verify_v6_blocks(*pool, 0, D, target, &issues);
  EXPECT_EQ(issues, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(read_failure(0, 0, 3), "v6 checksum page is missing or damaged on member 0 group 0");
}

TEST_F(ChecksumPool, V6PagesAlternateAndCarryEarlierEntries) {
  make_pool(6);
  // Group 0's first page lands in slot 0 and the next write's page in slot 1.
  write_v6_blocks(0, 5, 1, 0x01);
  EXPECT_EQ(pool->space[0].checksum_roots.at(0).slot, 0);
  write_v6_blocks(0, 6, 1, 0x02);
  EXPECT_EQ(pool->space[0].checksum_roots.at(0).slot, 1);
  // The second page kept block 5's entry from the first.
  EXPECT_EQ(read_failure(0, 5, 2), "");
}

TEST_F(ChecksumPool, V6DamagedActivePageBlocksWritesOnlyWhileTheGroupHoldsData) {
  make_pool(6);
  write_v6_blocks(0, 0, 1, 0x01);
  write(0, v6_page_offset(*pool, 0, 0, 0), Bytes{0xEE});
  // The file maps block 0 of group 0, so the group holds live data whose entries a new page would
  // have to carry from the damaged one.
  FileEntry file;
  file.path = "f";
  file.size = kBlockSize;
  file.extents[0] = Extent{0, D, kBlockSize, 0};
  pool->files["f"] = file;
  const Bytes data = block_of(7);
  const std::vector<Extent> next = {{0, D + 2 * kBlockSize, kBlockSize, 0}};
  try {
    build_v6_pages(*pool, next, data, 0);
    FAIL() << "built a page over a damaged one";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "v6 active checksum page is damaged on member 0 group 0");
    EXPECT_EQ(e.code(), ErrorCode::Corrupted);
  }
  // With no file left in the group, nothing needs carrying, and the page is rebuilt instead of
  // refused.
  pool->files.clear();
  const auto pages = build_v6_pages(*pool, next, data, 0);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].slot, 1);
  // Entries sit 8 bytes per block of the group: block 0's entry at byte 0 is now zero, and block
  // 2's entry is at byte 16 = 2 * 8.
  EXPECT_EQ(load_u64(pages[0].page, 0), 0u);  // rebuilt from zeros
  EXPECT_EQ(load_u64(pages[0].page, 16), crc64_xz(data));
}

TEST_F(ChecksumPool, V6WriteTouchingTooManyGroupsIsRefused) {
  make_pool(6);
  std::vector<Extent> extents;
  // One block at the start of each of 256 groups, alternating between members 0 and 1, so each
  // extent needs a page of its own.
  for (std::uint64_t g = 0; g < 256; ++g) {
    extents.push_back({g * kBlockSize, D + g * kBlocksPerGroup * kBlockSize, kBlockSize, static_cast<std::uint8_t>(g % 2)});
  }
  const Bytes data(256 * kBlockSize, 3);
  // 255 groups are accepted with one page each; putting the 256th group back makes the write
  // refused with MetadataFull.
  extents.pop_back();
  EXPECT_EQ(build_v6_pages(*pool, extents, data, 0).size(), 255u);
  extents.push_back({255 * kBlockSize, D + 255 * kBlocksPerGroup * kBlockSize, kBlockSize, 1});
  try {
    build_v6_pages(*pool, extents, data, 0);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "v6 write touches too many checksum groups");
    EXPECT_EQ(e.code(), ErrorCode::MetadataFull);
  }
}

TEST_F(ChecksumPool, V5TableEntries) {
  make_pool(5);
  const Bytes data = block_of(0x5A);
  write(1, D + 3 * kBlockSize, data);
  Bytes entry(8);
  store_u64(entry, 0, crc64_xz(data));
  // v5 keeps one 8-byte CRC-64 entry per block at v5_entry_offset; block 3 gets its data and entry
  // by hand.
  write(1, v5_entry_offset(*pool, 1, D + 3 * kBlockSize), entry);
  EXPECT_EQ(read_failure(1, 3, 1), "");
  // Block 4 has neither data nor entry written, so the two-block read fails at block 4.
  EXPECT_EQ(read_failure(1, 3, 2), "v5 data checksum mismatch on member 1 at physical offset " +
                                       std::to_string(D + 4 * kBlockSize));
  // 100 bytes is not a whole number of blocks, so the read length itself is refused.
  Bytes odd(100);
  try {
    verify_v5_blocks(*pool, 1, D, odd);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "invalid v5 checksum read length");
    EXPECT_EQ(e.code(), ErrorCode::Unsupported);
  }
}

TEST_F(ChecksumPool, ScrubReportsEachDamagedBlockOfLiveExtents) {
  make_pool(6);
  // With no files the scrub reads nothing, returns 0 and never calls the callback.
  EXPECT_EQ(scrub_pool(*pool, [](const ScrubIssue&) { FAIL() << "no files, no calls"; }), 0u);
  write_v6_blocks(0, 0, 3, 0x21);
  FileEntry file;
  file.path = "dir/f";
  file.size = 2 * kBlockSize + 100;  // last extent cut by a resize: its block is still whole
  file.extents[0] = Extent{0, D, static_cast<std::uint32_t>(file.size), 0};
  pool->files[file.path] = file;
  EXPECT_EQ(scrub_pool(*pool, {}), 0u);
  // Byte 4000 of block 2 lies past the size of 2 * kBlockSize + 100, yet the scrub checks the
  // whole block and reports it at the block's logical and physical start.
  write(0, D + 2 * kBlockSize + 4000, Bytes{0});  // past the size, inside the last block
  std::vector<ScrubIssue> found;
  EXPECT_EQ(scrub_pool(*pool, [&](const ScrubIssue& i) { found.push_back(i); }), 1u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "dir/f");
  EXPECT_EQ(found[0].logical, 2 * kBlockSize);
  EXPECT_EQ(found[0].physical, D + 2 * kBlockSize);

  // A pool whose last journal commit did not finish is refused.
  pool->incomplete_final_commit = true;
  try {
    scrub_pool(*pool, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "members have an incomplete final journal commit");
  }
  make_pool(4);
  try {
    scrub_pool(*pool, {});
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "scrub requires a v5 or v6 pool");
  }
}

TEST_F(ChecksumPool, ScrubProgressCountsWholeBlocksOfEveryRunAndTheDamageSoFar) {
  make_pool(6);
  write_v6_blocks(0, 0, 301, 0x33);
  const auto add_file = [&](const std::string& path, std::uint64_t physical, std::uint32_t length) {
    FileEntry file;
    file.path = path;
    file.size = length;
    file.extents[0] = Extent{0, physical, length, 0};
    pool->files[path] = file;
  };
  // With "b" in block 300, all 301 written blocks are covered.
  add_file("a", D, 300 * kBlockSize);          // two runs: 256 blocks, then 44
  add_file("b", D + 300 * kBlockSize, 100);    // one block, read whole
  write(0, D + 5 * kBlockSize + 9, Bytes{0});  // damages block 5 of "a"
  std::vector<std::array<std::uint64_t, 3>> seen;
  // The callback fires once before any read and after each run: "a" in 256 and 44 blocks, then
  // "b", each time with the damage found so far.
  const std::uint64_t damaged = scrub_pool(*pool, {}, [&](const ScrubProgress& p) {
    seen.push_back({p.verified_bytes, p.total_bytes, p.damaged_blocks});
  });
  EXPECT_EQ(damaged, 1u);
  // "b" holds 100 bytes but counts as a whole block, so the total is 301 blocks.
  const std::uint64_t total = 301 * kBlockSize;
  const std::vector<std::array<std::uint64_t, 3>> expected = {
      {0, total, 0}, {256 * kBlockSize, total, 1}, {300 * kBlockSize, total, 1}, {total, total, 1}};
  EXPECT_EQ(seen, expected);
}

// The scrub of a mounted pool, slice by slice, between the mount's own
// operations.
class SlicedScrubPool : public ChecksumPool {
 protected:
  void add_file(const std::string& path, std::uint64_t physical, std::uint32_t length) {
    FileEntry file;
    file.path = path;
    file.size = length;
    file.extents[0] = Extent{0, physical, length, 0};
    pool->files[path] = file;
  }

  // Two files over 301 blocks: "a" 300 blocks (two slices), "b" one block.
  void make_two_files() {
    make_pool(6);
    write_v6_blocks(0, 0, 301, 0x33);
    add_file("a", D, 300 * kBlockSize);
    add_file("b", D + 300 * kBlockSize, 100);
    FileEntry folder;
    folder.path = "dir";
    // A directory, which file_count leaves out.
    folder.kind = EntryKind::Directory;
    pool->files["dir"] = folder;
  }
};

TEST_F(SlicedScrubPool, FindsWhatTheWholeScrubFindsSliceBySlice) {
  make_two_files();
  // One damaged block in each slice: 5 and 270 in the two runs of "a", and 300 in "b".
  for (std::uint64_t block : {5, 270, 300}) write(0, D + block * kBlockSize + 9, Bytes{0});
  std::vector<ScrubIssue> whole;
  const std::uint64_t damaged = scrub_pool(*pool, [&](const ScrubIssue& i) { whole.push_back(i); });
  SlicedScrub scrub(*pool);
  EXPECT_EQ(scrub.file_count(), 2u);
  std::vector<ScrubIssue> sliced;
  int steps = 0;
  while (scrub.step([&](const ScrubIssue& i) { sliced.push_back(i); })) ++steps;
  EXPECT_EQ(steps, 3);  // 256 blocks, 44 blocks, 1 block
  ASSERT_EQ(sliced.size(), whole.size());
  EXPECT_EQ(damaged, 3u);
  for (std::size_t k = 0; k < whole.size(); ++k) {
    EXPECT_EQ(sliced[k].file, whole[k].file);
    EXPECT_EQ(sliced[k].member, whole[k].member);
    EXPECT_EQ(sliced[k].logical, whole[k].logical);
    EXPECT_EQ(sliced[k].physical, whole[k].physical);
  }
  EXPECT_EQ(scrub.verified_blocks(), 301u);
  EXPECT_EQ(scrub.progress().verified_bytes, scrub.progress().total_bytes);
  EXPECT_EQ(scrub.progress().damaged_blocks, 3u);
  // A finished scrub keeps returning false.
  EXPECT_FALSE(scrub.step({}));
}

TEST_F(SlicedScrubPool, SkipsBlocksThatAFileNoLongerMapsWhenItsSliceComes) {
  make_two_files();
  SlicedScrub scrub(*pool);
  ASSERT_TRUE(scrub.step({}));  // "a": blocks 0 to 255
  // Between slices the mount rewrites the tail of "a" elsewhere (its old
  // blocks are then free and may hold anything) and deletes "b".
  write(0, D + 280 * kBlockSize, Bytes{1, 2, 3});
  // The first extent is cut to the 256 blocks already scrubbed, and the tail moves to member 1 at
  // block 400, so the old blocks 256 to 299, block 280 among them, are no longer mapped.
  pool->files["a"].extents[0].length = 256 * kBlockSize;
  pool->files["a"].extents[256 * kBlockSize] = Extent{256 * kBlockSize, D + 400 * kBlockSize, 44 * kBlockSize, 1};
  write_v6_blocks(1, 400, 44, 0x44);
  pool->files.erase("b");
  std::vector<ScrubIssue> found;
  while (scrub.step([&](const ScrubIssue& i) { found.push_back(i); })) {
  }
  EXPECT_TRUE(found.empty()) << found.front().file << " " << found.front().physical;
  // The count stays at the first slice's 256 blocks: the old tail is skipped, "b" no longer
  // exists, and the tail's new place is not counted.
  EXPECT_EQ(scrub.verified_blocks(), 256u);
}

// An image member whose next read of more than one block runs `after_read`
// once it has read: a write that the mount makes between the scrub's early
// read and its check.
class RacingDevice final : public MemberDevice {
 public:
  explicit RacingDevice(std::unique_ptr<MemberDevice> inner) : inner_(std::move(inner)) {}
  std::uint64_t size() override { return inner_->size(); }
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    const std::uint64_t n = inner_->read(offset, buffer, length);
    // Runs the hook only after a multi-block read and only once: std::exchange empties after_read
    // before the call, so reads made by the hook itself do not run it again.
    if (length > kBlockSize && after_read) std::exchange(after_read, {})();
    return n;
  }
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    return inner_->write(offset, buffer, length);
  }
  void flush() override { inner_->flush(); }
  bool reads_concurrently() const override { return true; }

  std::function<void()> after_read;

 private:
  std::unique_ptr<MemberDevice> inner_;
};

TEST_F(SlicedScrubPool, BlocksRewrittenAfterTheEarlyReadAreReadAgainNotReported) {
  make_two_files();
  // The same image behind a device that lets the test act after the read.
  pool->members[0].reset();  // closes the image first: it is opened exclusively
  auto racing = std::make_unique<RacingDevice>(std::make_unique<DiskImage>(dir / "v6-m0", ImageMode::ReadWrite));
  RacingDevice& device = *racing;
  pool->members[0] = std::make_unique<PoolMember>(std::move(racing), Hooks::Disabled);
  pool->members[0]->size = kMemberSize;
  SlicedScrub scrub(*pool);
  // The blocks of "a" get new contents and checksums (freed and reused in
  // place) once the scrub has read them, before it checks them.
  device.after_read = [&] { write_v6_blocks(0, 0, 300, 0x55); };
  std::vector<ScrubIssue> found;
  while (scrub.step([&](const ScrubIssue& i) { found.push_back(i); })) {
  }
  EXPECT_TRUE(found.empty()) << found.size() << " block(s) reported, first at " << found.front().physical;
  EXPECT_EQ(scrub.verified_blocks(), 301u);
  // The whole scrub run afterwards finds the new contents consistent too.
  EXPECT_EQ(scrub_pool(*pool, {}), 0u);
}

TEST_F(SlicedScrubPool, RefusesWhatTheWholeScrubRefuses) {
  struct Case {
    std::uint32_t version;
    bool incomplete;
    const char* message;
  };
  // A v4 pool, and a v6 pool with an unfinished last commit, are refused by the constructor with
  // the messages scrub_pool gives.
  const Case cases[] = {{4, false, "scrub requires a v5 or v6 pool"},
                        {6, true, "members have an incomplete final journal commit"}};
  for (const Case& c : cases) {
    make_pool(c.version);
    pool->incomplete_final_commit = c.incomplete;
    try {
      SlicedScrub scrub(*pool);
      // Reached only when construction did not throw.
      ADD_FAILURE() << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace teskar
