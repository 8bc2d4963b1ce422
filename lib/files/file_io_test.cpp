/*
 * Tests read_file and write_file on pools that format_pool creates and that are reopened from
 * their member images, so the checks also cover what reached disk. The pool's next_sequence counts
 * the journal records a write commits. FailingDevice swaps in members whose writes fail, and
 * UnlockedImage damages the images directly behind the open pool. Covered are holes and the end of
 * file in v4 to v6, the move of a rewritten block to new space, 4 MiB chunking, partial writes
 * when space runs out, the read-only state after a failed write, the order of refusals, and how
 * damage is named.
 */
#include "lib/files/file_io.h"

#include <gtest/gtest.h>

#include "lib/core/disk_image.h"
#include "lib/core/error.h"
#include <functional>
#include "lib/files/data_checksums.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "lib/files/scrub.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "tests/driver/pattern.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"
#include "tests/support/unlocked_image.h"

namespace teskar {
namespace {

constexpr std::uint64_t MiB = 1 << 20;

// A member device whose writes start failing after a set number; reads and
// everything else go to a second handle on the same image.
class FailingDevice final : public MemberDevice {
 public:
  // A writes_left of 0 makes the very first write throw.
  FailingDevice(const std::filesystem::path& path, std::uint64_t writes_left)
      : image_(path), writes_left_(writes_left) {}
  std::uint64_t size() override { return image_.size(); }
  std::uint64_t read(std::uint64_t o, void* b, std::uint64_t n) override { return image_.read(o, b, n); }
  std::uint64_t write(std::uint64_t o, const void* b, std::uint64_t n) override {
    // Once the allowance is spent, every write throws IoFailure without touching the image.
    if (writes_left_ == 0) throw Error(ErrorCode::IoFailure, "member image write failed");
    --writes_left_;
    return image_.write(o, b, n);
  }
  void flush() override { image_.flush(); }

 private:
  testing::UnlockedImage image_;  // the pool still holds the image when this device replaces its member
  std::uint64_t writes_left_;
};

using testing::expect_error;

class FileIo : public ::testing::Test {
 protected:
  // Formats two new member images of the given version and size, then opens them.
  void open(std::uint32_t version = 6, std::uint64_t size = 384 * MiB) {
    paths = {dir / "m0.img", dir / "m1.img"};
    format_pool(version, paths, size);
    reopen(version);
  }
  void reopen(std::uint32_t version = 6) {
    pool.reset();
    // Any version other than 5 or 6 opens as v4, whose open takes no access mode.
    pool = version == 6 ? open_v6_images(paths, PoolAccess::ReadWrite)
                        : (version == 5 ? open_v5_images(paths, PoolAccess::ReadWrite) : open_v4_images(paths));
  }
  Bytes read_all(const std::string& path) {
    // The buffer is sized from the file's size, so a short read fails the expectation.
    Bytes b(file_info(*pool, path).size);
    EXPECT_EQ(read_file(*pool, path, 0, b), b.size());
    return b;
  }
  testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
  std::unique_ptr<Pool> pool;
};

TEST_F(FileIo, HolesEndsAndRoundTripsInEveryVersion) {
  for (std::uint32_t version : {4u, 5u, 6u}) {
    paths.clear();
    // The previous version's images are removed before formatting again.
    std::filesystem::remove_all(dir.path() / "m0.img");
    std::filesystem::remove_all(dir.path() / "m1.img");
    open(version, version == 4 ? 512 * MiB : 384 * MiB);
    create_file(*pool, "f", 0);
    const Bytes data = testing::pattern_bytes(1, 10000, 5000);
    // Writing 5000 bytes at offset 10000 makes the size 15000, with a 10000-byte hole before the
    // data.
    EXPECT_EQ(write_file(*pool, "f", 10000, data), 5000u);  // past the end: a hole before it
    reopen(version);
    const Bytes all = read_all("f");
    ASSERT_EQ(all.size(), 15000u) << version;
    EXPECT_EQ(Bytes(all.begin(), all.begin() + 10000), Bytes(10000, 0)) << version;
    EXPECT_EQ(Bytes(all.begin() + 10000, all.end()), data) << version;
    Bytes buffer(10, 0xEE);
    // A read at the size returns 0; at 14995 only 5 of the 10 bytes asked for exist.
    EXPECT_EQ(read_file(*pool, "f", 15000, buffer), 0u);
    EXPECT_EQ(read_file(*pool, "f", 14995, buffer), 5u);
  }
}

TEST_F(FileIo, SmallWriteRewritesOneBlockInOneRecord) {
  open();
  create_file(*pool, "f", 0);
  write_file(*pool, "f", 0, testing::pattern_bytes(1, 0, 3 * 4096));
  const std::uint64_t sequence = pool->next_sequence;
  const Extent before = pool->files.at("f").extents.begin()->second;
  const Bytes one = {0x5A};
  // Byte 5000 lies in block 1 (bytes 4096 to 8191), so only that block is rewritten, in one
  // record.
  EXPECT_EQ(write_file(*pool, "f", 5000, one), 1u);
  EXPECT_EQ(pool->next_sequence, sequence + 1);
  const auto& extents = pool->files.at("f").extents;
  const Extent& middle = extents.at(4096);
  EXPECT_EQ(middle.length, 4096u);
  // The rewritten block moves to new space, and the extent at 4096 now points there.
  EXPECT_NE(middle.physical_offset, before.physical_offset + 4096);  // a new place
  Bytes expected = testing::pattern_bytes(1, 0, 3 * 4096);
  // The rest of block 1 was read back and kept, so only byte 5000 differs.
  expected[5000] = 0x5A;
  EXPECT_EQ(read_all("f"), expected);
}

TEST_F(FileIo, LargeWriteIsCommittedInFourMebibyteChunks) {
  open();
  create_file(*pool, "f", 0);
  const std::uint64_t sequence = pool->next_sequence;
  const Bytes data = testing::pattern_bytes(2, 0, 10 * MiB);
  EXPECT_EQ(write_file(*pool, "f", 0, data), 10 * MiB);
  // 10 MiB splits into chunks of 4, 4 and 2 MiB, with one record each.
  EXPECT_EQ(pool->next_sequence, sequence + 3);
  reopen();
  EXPECT_EQ(read_all("f"), data);
}

TEST_F(FileIo, OutOfSpaceReturnsTheCommittedChunks) {
  open();
  create_file(*pool, "filler", 0);
  create_file(*pool, "f", 0);
  // Fill all but 8 MiB of the pool.
  const std::uint64_t room = free_bytes(*pool) - 8 * MiB;
  const Bytes zeros(64 * MiB, 0);
  for (std::uint64_t done = 0; done < room;) {
    // Each call writes at most 64 MiB and never past room, and the loop advances by the bytes
    // write_file reports.
    done += write_file(*pool, "filler", done, ConstByteSpan(zeros).first(std::min<std::uint64_t>(zeros.size(), room - done)));
  }
  ASSERT_EQ(free_bytes(*pool), 8 * MiB);
  const Bytes data = testing::pattern_bytes(3, 0, 10 * MiB);
  // The first two 4 MiB chunks fit and are committed; the third finds no space, so the call
  // returns 8 MiB instead of throwing.
  EXPECT_EQ(write_file(*pool, "f", 0, data), 8 * MiB);
  // The lack of space is found before any data is written, so the pool stays writable.
  EXPECT_TRUE(pool->writable);
  EXPECT_EQ(read_all("f"), Bytes(data.begin(), data.begin() + 8 * MiB));
  // With no space left even the first chunk fails, so the error is thrown.
  const Error e = expect_error([&] { write_file(*pool, "f", 8 * MiB, data); });
  EXPECT_STREQ(e.what(), "pool is out of data space");
  EXPECT_EQ(e.code(), ErrorCode::NoDataSpace);
}

TEST_F(FileIo, FailedDataWriteLeavesThePoolReadOnlyButReadable) {
  open();
  create_file(*pool, "f", 0);
  const Bytes data = testing::pattern_bytes(4, 0, 8192);
  write_file(*pool, "f", 0, data);
  for (std::size_t k = 0; k < pool->member_count(); ++k) {
    PoolMember& old = *pool->members[k];
    // Each member becomes a device that fails its first write; the old member's identity fields
    // are copied so that the pool still sees the same members.
    auto replacement = std::make_unique<PoolMember>(std::make_unique<FailingDevice>(paths[k], 0), Hooks::Disabled);
    replacement->pool_id = old.pool_id;
    replacement->identity = old.identity;
    replacement->index = old.index;
    replacement->size = old.size;
    replacement->count = old.count;
    replacement->manifest = old.manifest;
    pool->members[k] = std::move(replacement);
  }
  // The device's own error passes through, and the failed data write turns the pool read-only.
  EXPECT_STREQ(expect_error([&] { write_file(*pool, "f", 0, data); }).what(), "member image write failed");
  EXPECT_FALSE(pool->writable);
  const Error again = expect_error([&] { write_file(*pool, "f", 0, data); });
  EXPECT_STREQ(again.what(), "pool is read-only after a failed write");
  EXPECT_EQ(again.code(), ErrorCode::PoolReadOnly);
  // The failed write never committed, so reads still return the first data.
  EXPECT_EQ(read_all("f"), data);
}

TEST_F(FileIo, RefusalsBeforeAnythingIsWritten) {
  open();
  create_directory(*pool, "d", 0);
  create_file(*pool, "ro", 0x01);
  const Bytes one(1);
  struct Case {
    std::function<void()> call;
    const char* message;
    ErrorCode code;
  };
  // The 2^32-byte write is refused before any lookup, so even a missing file gets "too large"; the
  // empty write near the top offset on "ro" shows that the read-only check runs before the offset
  // check.
  const Case cases[] = {
      {[&] { write_file(*pool, "missing", 0, ConstByteSpan(one.data(), 1ULL << 32)); }, "write is too large",
       ErrorCode::Unsupported},
      {[&] { write_file(*pool, "ro", ~0ULL, one); }, "write is too large", ErrorCode::Unsupported},
      {[&] { write_file(*pool, "missing", 0, one); }, "file not found: missing", ErrorCode::NotFound},
      {[&] { write_file(*pool, "d", 0, one); }, "cannot write a directory", ErrorCode::Unsupported},
      {[&] { write_file(*pool, "ro", 0, one); }, "file is read-only", ErrorCode::AccessDenied},
      {[&] { write_file(*pool, "ro", ~0ULL - 4096, ConstByteSpan()); }, "file is read-only", ErrorCode::AccessDenied},
      {[&] {
         Bytes b(1);
         read_file(*pool, "d", 0, b);
       },
       "cannot read a directory", ErrorCode::Unsupported},
  };
  const std::uint64_t sequence = pool->next_sequence;
  for (const Case& c : cases) {
    const Error e = expect_error(c.call);
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.code(), c.code) << c.message;
  }
  // The sequence is unchanged, so no refused call committed a record.
  EXPECT_EQ(pool->next_sequence, sequence);
}

TEST_F(FileIo, DamageIsNamedByFileMemberAndOffset) {
  open();
  create_file(*pool, "f", 0);
  const Bytes data = testing::pattern_bytes(5, 0, 3 * 4096);
  write_file(*pool, "f", 0, data);
  const Extent x = pool->files.at("f").extents.begin()->second;
  {
    testing::UnlockedImage image(paths[x.member]);
    std::uint8_t b = 0x77;
    // Changes the second byte of block 1 of the file's first extent through a second handle on the
    // image.
    image.write(x.physical_offset + 4096 + 1, &b, 1);
  }
  Bytes buffer(data.size());
  const Error e = expect_error([&] { read_file(*pool, "f", 0, buffer); });
  EXPECT_EQ(std::string(e.what()), "file f: v6 data checksum mismatch on member " + std::to_string(x.member) +
                                        " at physical offset " + std::to_string(x.physical_offset + 4096));
  EXPECT_EQ(e.code(), ErrorCode::Corrupted);
  EXPECT_EQ(scrub_pool(*pool, {}), 1u);

  // A damaged active page: every block of its group is lost.
  const std::uint64_t group = (x.physical_offset - 0x10000000) / (512 * 4096);
  const ChecksumRoot root = pool->space[x.member].checksum_roots.at(group);
  {
    testing::UnlockedImage image(paths[x.member]);
    std::uint8_t b = 0x01;
    image.write(v6_page_offset(*pool, x.member, group, root.slot) + 9, &b, 1);
  }
  // With its page damaged, all three of the file's blocks count as damaged.
  EXPECT_EQ(scrub_pool(*pool, {}), 3u);
  EXPECT_STREQ(expect_error([&] { read_file(*pool, "f", 0, buffer); }).what(),
               ("file f: v6 checksum page is missing or damaged on member " + std::to_string(x.member) + " group " +
                std::to_string(group))
                   .c_str());
}

}  // namespace
}  // namespace teskar
