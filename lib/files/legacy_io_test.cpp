// Reading and writing file bytes in pools of versions 1 to 3.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "lib/core/disk_image.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "lib/journal/testing/legacy_images.h"
#include "lib/layout/pool.h"
#include "tests/driver/pattern.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::LegacyImages;
using testing::ThrownError;

// The value fits in int, so the shift is done in int and then widened.
constexpr std::uint64_t MiB = 1 << 20;

// The buffer is sized from the reported size, so a short read or a wrong size shows up as a failed
// expectation.
Bytes read_all(Pool& pool, const std::string& path) {
  Bytes b(file_info(pool, path).size);
  EXPECT_EQ(read_file(pool, path, 0, b), b.size());
  return b;
}

// Writes through the library and into `model` alike.
void write_both(Pool& pool, Bytes& model, const std::string& path, std::uint64_t offset, const Bytes& data) {
  // ASSERT in a void helper returns only from the helper, so the model is left alone when the
  // library write fails.
  ASSERT_EQ(write_file(pool, path, offset, data), data.size());
  // The model grows with zeros, matching how a hole between writes reads back.
  if (model.size() < offset + data.size()) model.resize(offset + data.size(), 0);
  std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(offset));
}

// The number of members the test images are built with for each version; the v3 images get three.
struct Shape {
  std::uint32_t version;
  std::size_t members;
};
constexpr Shape kShapes[] = {{1, 2}, {2, 2}, {3, 3}};

TEST(LegacyIo, NamespaceOperationsKeepTheLegacyRulesAndReleaseNothing) {
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(shape.version);
    const LegacyImages images(shape.version, shape.members);
    std::uint64_t free_before_delete = 0;
    {
      // The first open makes the changes and notes the free space. The second open replays them,
      // so each check after it proves the change was made durable.
      const auto pool = images.open();
      create_file(*pool, "a", 0);
      ASSERT_EQ(write_file(*pool, "a", 0, Bytes(5000, 1)), 5000u);
      create_file(*pool, "b", 0);  // v1, v2: on the member with more room
      // "a" already holds 5000 bytes on member 0, so on v1 and v2 member 1 has more room and takes
      // "b". v3 places no file on a member.
      EXPECT_EQ(file_info(*pool, "b").placement, shape.version < 3 ? 1 : kPlacementAnyMember);
      ASSERT_EQ(write_file(*pool, "b", 0, Bytes(300, 2)), 300u);
      rename_entry(*pool, "b", "c");
      EXPECT_EQ(error_of([&] { rename_entry(*pool, "a", "c"); }),
                (ThrownError{ErrorCode::AlreadyExists, "destination already exists"}));
      // Legacy pools accept only flat names, so a '/' makes the name invalid rather than naming a
      // missing parent.
      EXPECT_EQ(error_of([&] { create_file(*pool, "d/e", 0); }),
                (ThrownError{ErrorCode::InvalidName, "invalid file name"}));
      EXPECT_EQ(error_of([&] { create_directory(*pool, "d", 0); }),
                (ThrownError{ErrorCode::Unsupported, "directories require v6"}));
      EXPECT_EQ(error_of([&] { overwrite_file(*pool, "a", 0, AttributeUpdate::Replace); }),
                (ThrownError{ErrorCode::Unsupported, "atomic overwrite requires v6"}));
      free_before_delete = free_bytes(*pool);
      delete_entry(*pool, "a");
      EXPECT_EQ(free_bytes(*pool), free_before_delete);  // appended space is never given back
    }
    const auto pool = images.open();
    EXPECT_TRUE(pool->writable);
    ASSERT_EQ(list_files(*pool).size(), 1u);
    const FileInfo c = file_info(*pool, "c");
    EXPECT_EQ(c.size, 300u);
    // Attributes and creation time read back as zero because legacy records carry neither.
    EXPECT_EQ((std::vector{c.attributes, static_cast<std::uint32_t>(c.creation_time)}),
              (std::vector<std::uint32_t>{0, 0}));
    EXPECT_EQ(read_all(*pool, "c"), Bytes(300, 2));
    EXPECT_EQ(free_bytes(*pool), free_before_delete);
  }
}

TEST(LegacyIo, ManyPiecesOverSeveralMembersReadBackByteForByte) {
  // The lengths sit just below, at and just above 4096, plus larger and odd sizes, so pieces end
  // both inside blocks and on their edges.
  const LegacyImages images(3, 3);
  Bytes f, g;
  {
    const auto pool = images.open();
    create_file(*pool, "f", 0);
    create_file(*pool, "g", 0);
    std::uint64_t seed = 1;
    for (std::uint64_t length : {1ull, 4095ull, 4096ull, 4097ull, 300000ull, 17ull, 65536ull, 8191ull, 123457ull}) {
      write_both(*pool, f, "f", f.size(), testing::pattern_bytes(seed++, f.size(), length));
      // "g" is written at half its current size, so each write overlaps older bytes and may also
      // extend the file.
      write_both(*pool, g, "g", g.size() / 2, testing::pattern_bytes(seed++, g.size() / 2, length));
    }
    std::set<std::uint8_t> members;
    // v3 sends each write to the member with the most room, so after several writes every one of
    // the three members holds some piece of "f".
    for (const Extent& e : pool->files.at("f").write_log) members.insert(e.member);
    EXPECT_EQ(members.size(), 3u);
    EXPECT_EQ(read_all(*pool, "f"), f);
    EXPECT_EQ(read_all(*pool, "g"), g);
  }
  const auto reopened = images.open();
  EXPECT_EQ(read_all(*reopened, "f"), f);
  EXPECT_EQ(read_all(*reopened, "g"), g);
}

TEST(LegacyIo, NewerBytesShadowOlderOnesAndHolesReadAsZeros) {
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(shape.version);
    const LegacyImages images(shape.version, shape.members);
    Bytes model;
    {
      const auto pool = images.open();
      create_file(*pool, "f", 0);
      write_both(*pool, model, "f", 0, testing::pattern_bytes(1, 0, 20000));
      write_both(*pool, model, "f", 3000, testing::pattern_bytes(2, 3000, 2000));
      write_both(*pool, model, "f", 4000, testing::pattern_bytes(3, 4000, 8000));
      // The gap from 20000 to 30000 has no write log entry and must read as zeros.
      write_both(*pool, model, "f", 30000, testing::pattern_bytes(4, 30000, 10));  // a hole from 20000
      EXPECT_EQ(read_all(*pool, "f"), model);
      // 0xEE fills the buffer, so the check proves that the read wrote all 5000 bytes. From 19000
      // to 24000 that is 1000 written bytes followed by 4000 bytes of hole.
      Bytes middle(5000, 0xEE);
      EXPECT_EQ(read_file(*pool, "f", 19000, middle), 5000u);
      EXPECT_EQ(middle, Bytes(model.begin() + 19000, model.begin() + 24000));
      // A read that starts exactly at the size returns 0 and leaves the buffer untouched.
      EXPECT_EQ(read_file(*pool, "f", model.size(), middle), 0u);
    }
    const auto reopened = images.open();
    EXPECT_EQ(read_all(*reopened, "f"), model);
  }
}

// Shrinking to 5000 cuts the first extent to 5000 bytes and drops the one at 7000 whole. Growing
// back to 10000 adds no extent, so the bytes from 5000 up read as zeros.
TEST(LegacyIo, ResizeCutsTheWriteLog) {
  for (const Shape shape : kShapes) {
    SCOPED_TRACE(shape.version);
    const LegacyImages images(shape.version, shape.members);
    Bytes expected = testing::pattern_bytes(1, 0, 10000);
    std::fill(expected.begin() + 5000, expected.end(), 0);
    {
      const auto pool = images.open();
      create_file(*pool, "f", 0);
      ASSERT_EQ(write_file(*pool, "f", 0, testing::pattern_bytes(1, 0, 10000)), 10000u);
      ASSERT_EQ(write_file(*pool, "f", 7000, testing::pattern_bytes(1, 7000, 1000)), 1000u);
      resize_file(*pool, "f", 5000);
      resize_file(*pool, "f", 10000);
      EXPECT_EQ(pool->files.at("f").write_log.size(), 1u);
      EXPECT_EQ(pool->files.at("f").write_log[0].length, 5000u);
      EXPECT_EQ(read_all(*pool, "f"), expected);
    }
    const auto reopened = images.open();
    EXPECT_EQ(read_all(*reopened, "f"), expected);
  }
}

// v1 advances the tail by exactly the bytes written, while v2 rounds each write up to a 4096-byte
// block.
TEST(LegacyIo, SmallWritesAdvanceTheTailByTheirUnit) {
  struct Case {
    std::uint32_t version;
    std::uint64_t advance;  // of a 3-byte write
  };
  for (const Case c : {Case{1, 3}, Case{2, 4096}}) {
    SCOPED_TRACE(c.version);
    const LegacyImages images(c.version, 2);
    auto pool = images.open();
    create_file(*pool, "f", 0);
    const std::uint64_t start = pool->geometry->data_start;
    ASSERT_EQ(write_file(*pool, "f", 0, Bytes{1, 2, 3}), 3u);
    EXPECT_EQ(pool->space[0].data_tail, start + c.advance);
    ASSERT_EQ(write_file(*pool, "f", 3, Bytes{4, 5}), 2u);
    // The second write starts at the tail the first one left, so v1 packs the five bytes together
    // and v2 leaves a padded block between them.
    EXPECT_EQ(pool->files.at("f").write_log[1].physical_offset, start + c.advance);
    EXPECT_EQ(read_all(*pool, "f"), (Bytes{1, 2, 3, 4, 5}));
    pool.reset();
    // v1 keeps exactly the bytes; v2 pads each write with zeros to a block.
    const Bytes on_disk = testing::read_bytes(images.paths[0], start, 8);
    EXPECT_EQ(on_disk, c.version == 1 ? (Bytes{1, 2, 3, 4, 5, 0, 0, 0}) : (Bytes{1, 2, 3, 0, 0, 0, 0, 0}));
    // On reopen the tail is rebuilt from the write log. v1 adds 3 + 2 = 5, which is 2 * 3 - 1. v2
    // counts two whole blocks.
    EXPECT_EQ(images.open()->space[0].data_tail, start + 2 * c.advance - (c.version == 1 ? 1 : 0));
  }
}

TEST(LegacyIo, AFullMemberRefusesItsFilesAndKeepsTheirBytes) {
  const LegacyImages images(1, 2);  // 4 MiB of data per member
  auto pool = images.open();
  create_file(*pool, "f", 0);
  // v1 writes exactly these bytes, so one byte of the member's room is left.
  const Bytes data = testing::pattern_bytes(1, 0, 4 * MiB - 1);
  ASSERT_EQ(write_file(*pool, "f", 0, data), data.size());
  // A 2-byte write needs two bytes of room and finds one. It is refused before anything is
  // written, so the pool stays writable.
  EXPECT_EQ(error_of([&] { write_file(*pool, "f", 0, Bytes(2, 7)); }),
            (ThrownError{ErrorCode::NoDataSpace, "member is out of data space"}));
  EXPECT_TRUE(pool->writable);
  ASSERT_EQ(write_file(*pool, "f", 10, Bytes{9}), 1u);  // the last byte of room
  // Member 0 now has no room left, so the new file goes to member 1.
  create_file(*pool, "g", 0);                           // placed on the member with more room
  EXPECT_EQ(pool->files.at("g").placement, 1);
  ASSERT_EQ(write_file(*pool, "g", 0, Bytes(1000, 5)), 1000u);
  Bytes expected = data;
  expected[10] = 9;
  EXPECT_EQ(read_all(*pool, "f"), expected);
  pool.reset();
  EXPECT_EQ(read_all(*images.open(), "f"), expected);
}

TEST(LegacyIo, V3SplitsAWriteOverTheRoomiestMembersUntilNoneIsLeft) {
  // The filler writes are whole blocks and alternate: a tie goes to member 0, and then member 1
  // has more room. Seven writes land on each member, using 112 MiB and leaving 16 MiB on each.
  const LegacyImages images(3, 2);  // 128 MiB of data per member
  auto pool = images.open();
  create_file(*pool, "filler", 0);
  const Bytes block16 = testing::pattern_bytes(9, 0, 16 * MiB);
  for (int i = 0; i < 14; ++i) ASSERT_EQ(write_file(*pool, "filler", i * 16 * MiB, block16), 16 * MiB);
  create_file(*pool, "f", 0);
  const Bytes data = testing::pattern_bytes(1, 0, 24 * MiB);
  ASSERT_EQ(write_file(*pool, "f", 0, data), data.size());
  const std::vector<Extent>& log = pool->files.at("f").write_log;
  ASSERT_EQ(log.size(), 2u);
  // The 24 MiB write takes all 16 MiB of member 0 and the first 8 MiB of member 1, one piece per
  // member.
  EXPECT_EQ((std::pair{log[0].member, log[0].length}), (std::pair{std::uint8_t{0}, std::uint32_t(16 * MiB)}));
  EXPECT_EQ((std::pair{log[1].member, log[1].length}), (std::pair{std::uint8_t{1}, std::uint32_t(8 * MiB)}));
  const ThrownError full{ErrorCode::NoDataSpace, "pool is out of data space"};
  // Only 8 MiB is left, all on member 1, so a request one byte larger fails while being planned
  // and writes nothing.
  EXPECT_EQ(error_of([&] { write_file(*pool, "f", 0, Bytes(8 * MiB + 1, 1)); }), full);
  ASSERT_EQ(write_file(*pool, "f", 24 * MiB, Bytes(8 * MiB, 2)), 8 * MiB);
  // The exact 8 MiB write used the last room, so even a single byte is refused.
  EXPECT_EQ(error_of([&] { write_file(*pool, "f", 0, Bytes{1}); }), full);
  EXPECT_EQ(free_bytes(*pool), 0u);
  // Every refusal came before the data phase, so none of them made the pool read-only.
  EXPECT_TRUE(pool->writable);
  Bytes expected = data;
  expected.resize(32 * MiB, 2);
  EXPECT_EQ(read_all(*pool, "f"), expected);
  pool.reset();
  EXPECT_EQ(read_all(*images.open(), "f"), expected);
}

TEST(LegacyIo, AFullJournalRefusesChangesAndTheDataStaysReadable) {
  const LegacyImages images(3, 2);
  const Bytes kept = testing::pattern_bytes(1, 0, 10000);
  std::uint64_t position = 0, sequence = 0;
  {
    const auto pool = images.open();
    create_file(*pool, "kept", 0);
    ASSERT_EQ(write_file(*pool, "kept", 0, kept), kept.size());
    position = pool->journal_position;
    sequence = pool->next_sequence;
  }
  // Records up to two blocks before the area's end: room for one more
  // record and its end marker.
  const std::uint64_t room = (8192 + 64 * MiB - position) / 4096 - 2;
  std::vector<Bytes> churn;
  for (std::uint64_t i = 0; i < room; ++i)
    churn.push_back(i % 2 == 0 ? images.create_payload("x") : images.delete_payload("x"));
  const Bytes records = images.records(sequence, churn);
  // The records are written at the saved journal position on every member, so the next open
  // replays them as committed history.
  for (const auto& path : images.paths) testing::write_bytes(path, position, records);
  auto pool = images.open();
  // This create uses the single record of room that is left.
  create_file(*pool, "a", 0);
  const ThrownError full{ErrorCode::MetadataFull, "metadata journal is full"};
  // v3 checks the journal's room before writing any data, so this refusal leaves the pool
  // writable.
  EXPECT_EQ(error_of([&] { write_file(*pool, "a", 0, Bytes(100, 1)); }), full);
  EXPECT_TRUE(pool->writable);  // refused before anything was written
  // create_file meets the full journal inside its commit, and that failure turns the pool
  // read-only.
  EXPECT_EQ(error_of([&] { create_file(*pool, "b", 0); }), full);
  EXPECT_FALSE(pool->writable);
  // Every later change is refused as the full journal it meets (a full
  // disk to programs), not as a failed write.
  EXPECT_EQ(error_of([&] { delete_entry(*pool, "a"); }), full);
  EXPECT_EQ(error_of([&] { rename_entry(*pool, "a", "c"); }), full);
  EXPECT_EQ(error_of([&] { write_file(*pool, "a", 0, Bytes(100, 1)); }), full);
  EXPECT_EQ(read_all(*pool, "kept"), kept);
  pool.reset();
  const auto reopened = images.open();
  // The read-only state does not survive a reopen, and the committed create of "a" is found again.
  EXPECT_TRUE(reopened->writable);
  EXPECT_EQ(read_all(*reopened, "kept"), kept);
  EXPECT_TRUE(reopened->files.contains("a"));
}

// A member image whose writes fail once a set number have succeeded.
class FailingImage final : public MemberDevice {
 public:
  FailingImage(const std::filesystem::path& path, int writes_left)
      : image_(path, ImageMode::ReadWrite), writes_left_(writes_left) {}
  std::uint64_t size() override { return image_.size(); }
  std::uint64_t read(std::uint64_t o, void* b, std::uint64_t n) override { return image_.read(o, b, n); }
  std::uint64_t write(std::uint64_t o, const void* b, std::uint64_t n) override {
    // The post-decrement lets exactly `writes_left` writes through; every later write throws.
    if (writes_left_-- <= 0) throw Error(ErrorCode::IoFailure, "member image write failed");
    return image_.write(o, b, n);
  }
  void flush() override { image_.flush(); }

 private:
  DiskImage image_;
  int writes_left_;
};

TEST(LegacyIo, AFailedDataWriteLeavesThePoolReadOnlyAndReadable) {
  const LegacyImages images(3, 2);
  std::vector<std::unique_ptr<MemberDevice>> devices;
  devices.push_back(std::make_unique<DiskImage>(images.paths[0], ImageMode::ReadWrite));
  devices.push_back(std::make_unique<FailingImage>(images.paths[1], 4));  // two commits
  const auto pool = open_legacy_pool(3, std::move(devices));
  create_file(*pool, "f", 0);
  // The 5000 bytes go to member 0, which wins the tie for the most room. Member 0 then has less
  // room, so the next write goes to member 1.
  ASSERT_EQ(write_file(*pool, "f", 0, Bytes(5000, 1)), 5000u);           // data on member 0
  EXPECT_EQ(error_of([&] { write_file(*pool, "f", 0, Bytes(10, 2)); }),  // data on member 1
            (ThrownError{ErrorCode::IoFailure, "member image write failed"}));
  // The failure came during the data phase, which marks the pool read-only before the error is
  // passed on.
  EXPECT_FALSE(pool->writable);
  // Later writes are refused up front with PoolReadOnly and do not reach the device.
  EXPECT_EQ(error_of([&] { write_file(*pool, "f", 0, Bytes(10, 2)); }),
            (ThrownError{ErrorCode::PoolReadOnly, "pool is read-only after journal divergence or a failed write"}));
  // The failed write was never committed, so reads still return the old bytes.
  EXPECT_EQ(read_all(*pool, "f"), Bytes(5000, 1));
}

}  // namespace
}  // namespace teskar
