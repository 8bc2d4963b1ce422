// Version 7 pools end to end in the library: operations staged and committed
// as one record, what a reopen finds after every kind of ending, and the
// checks that keep a record all-or-none.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "lib/core/checksum.h"
#include "lib/core/error.h"
#include "lib/core/member_device.h"
#include "lib/files/file_io.h"
#include "lib/files/namespace_operations.h"
#include "lib/files/queries.h"
#include "lib/journal/commit.h"
#include "lib/journal/group_commit.h"
#include "lib/journal/group_record.h"
#include "lib/journal/group_scan.h"
#include "lib/journal/operations.h"
#include "lib/layout/format.h"
#include "lib/layout/format_pool.h"
#include "lib/layout/pool_open.h"
#include "tests/support/pool_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using Paths = std::vector<std::filesystem::path>;
using testing::error_of;
using testing::read_bytes;
using testing::ThrownError;
using testing::write_bytes;

constexpr std::uint64_t kMemberSize = 384ull << 20;
constexpr std::uint64_t kAreaStart = 0x2000;
constexpr std::uint32_t kNormal = 0x80;
constexpr std::uint32_t kFolder = 0x10;

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) paths_.push_back(dir_.path() / ("m" + std::to_string(i) + ".img"));
    format_pool(7, paths_, kMemberSize);
  }

  std::unique_ptr<Pool> open(PoolAccess access = PoolAccess::ReadWrite) { return open_v7_images(paths_, access); }

  GroupScan scan(std::size_t member, std::uint64_t first_sequence = 1) {
    auto pool = open(PoolAccess::ExclusiveReadOnly);
    return scan_group_journal(*pool->members[member], kAreaStart, 32ull << 20, first_sequence);
  }

  static std::string content(Pool& pool, const std::string& path) {
    std::string text(size_of(pool, path), '\0');
    read_file(pool, path, 0, ByteSpan(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    return text;
  }

  static std::uint64_t size_of(Pool& pool, const std::string& path) {
    std::lock_guard guard(pool.lock);
    return pool.files.at(path).size;
  }

  static void write_text(Pool& pool, const std::string& path, const std::string& text) {
    write_file(pool, path, 0, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  testing::TempDir dir_;
  Paths paths_;
};

Bytes create_payload(const std::string& path, std::uint8_t kind = 0) {
  CreateOperation op{path, kPlacementAnyMember, kind, kind == 1 ? kFolder : kNormal, 132000000000000000ull};
  return encode_create_operation(op, 7);
}

TEST_F(GroupCommit, FormatsAndReopensAVersion7Pool) {
  EXPECT_TRUE(ascii_equals(read_bytes(paths_[0], 0, 8), 0, "TESKAR07"));
  EXPECT_EQ(load_u64(read_bytes(paths_[1], 4096, 4096), header_format::kFeatures), 0u);
  {
    auto pool = open();
    create_directory(*pool, "docs", kFolder);
    create_file(*pool, "docs/a.txt", kNormal);
    write_text(*pool, "docs/a.txt", "old");
    create_file(*pool, "docs/a.txt.tmp", kNormal);
    write_text(*pool, "docs/a.txt.tmp", std::string(10000, 'n'));
    replace_entry(*pool, "docs/a.txt.tmp", "docs/a.txt");
  }
  {
    auto pool = open();
    EXPECT_TRUE(pool->writable);
    EXPECT_FALSE(pool->files.contains("docs/a.txt.tmp"));
    EXPECT_EQ(content(*pool, "docs/a.txt"), std::string(10000, 'n'));
  }
  for (std::size_t m = 0; m < 3; ++m) {
    const GroupScan s = scan(m);
    EXPECT_EQ(s.records.size(), 6u);
    EXPECT_EQ(s.end, GroupScan::End::EndMarker);
  }
}

TEST_F(GroupCommit, StagedOperationsBecomeOneRecordOrNothing) {
  {
    auto pool = open();
    std::lock_guard guard(pool->lock);
    stage_operation(*pool, create_payload("d", 1));
    stage_operation(*pool, create_payload("d/x"));
    stage_operation(*pool, create_payload("y"));
    EXPECT_TRUE(pool->files.contains("d/x"));  // applied at once
    commit_staged(*pool);
    stage_operation(*pool, create_payload("never"));  // closed before its commit
  }
  const GroupScan s = scan(2);
  ASSERT_EQ(s.records.size(), 1u);
  EXPECT_EQ(s.records[0].operations.size(), 3u);
  EXPECT_EQ(s.end, GroupScan::End::EndMarker);
  auto pool = open();
  EXPECT_TRUE(pool->writable);
  EXPECT_TRUE(pool->files.contains("d/x"));
  EXPECT_TRUE(pool->files.contains("y"));
  EXPECT_FALSE(pool->files.contains("never"));
}

TEST_F(GroupCommit, ARecordThatCannotApplyInOrderIsDamage) {
  const Bytes twice = encode_group_record(1, std::vector<Bytes>{create_payload("a"), create_payload("a")});
  const Bytes unit = [&] {
    Bytes u = twice;
    const Bytes marker = encode_end_marker(2);
    u.insert(u.end(), marker.begin(), marker.end());
    return u;
  }();
  for (const auto& path : paths_) write_bytes(path, kAreaStart, unit);
  EXPECT_EQ(error_of([&] { open(); }),
            (ThrownError{ErrorCode::Corrupted,
                         "journal contains a damaged record: record 1, operation 2: invalid create journal entry"}));
}

TEST_F(GroupCommit, ReplacingRenameRefusesWhatItCannotReplace) {
  auto pool = open();
  create_directory(*pool, "full", kFolder);
  create_file(*pool, "full/f", kNormal);
  create_directory(*pool, "empty", kFolder);
  create_directory(*pool, "other", kFolder);
  create_file(*pool, "file", kNormal);
  create_file(*pool, "ro", 0x01);
  struct Case {
    const char* source;
    const char* destination;
    ThrownError error;
  } cases[] = {
      {"file", "empty", {ErrorCode::AlreadyExists, "destination is a folder"}},
      {"other", "file", {ErrorCode::AlreadyExists, "destination is not a folder"}},
      {"other", "full", {ErrorCode::Unsupported, "directory is not empty"}},
      {"file", "ro", {ErrorCode::AccessDenied, "destination is read-only"}},
      {"full", "full/g", {ErrorCode::Unsupported, "cannot move directory into itself"}},
      {"missing", "file", {ErrorCode::NotFound, "file not found: missing"}},
  };
  const std::uint64_t position = pool->journal_position;
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { replace_entry(*pool, c.source, c.destination); }), c.error) << c.source;
  }
  EXPECT_EQ(pool->journal_position, position);
  replace_entry(*pool, "other", "empty");
  EXPECT_FALSE(pool->files.contains("other"));
  EXPECT_TRUE(pool->files.contains("empty"));
}

TEST_F(GroupCommit, StagedWritesLeaveTheDurableStateWhole) {
  {
    auto pool = open();
    create_file(*pool, "kept", kNormal);
    write_text(*pool, "kept", std::string(8192, 'k'));
    pool->defer_commits = true;
    // Appends land beside the file's last blocks, in the same checksum
    // group, whose page each staged write rewrites; a rewrite releases
    // blocks. None of it may touch what the durable state uses.
    const std::string a(4096, 'a'), b(4096, 'b'), x(4096, 'x');
    write_file(*pool, "kept", 8192, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()));
    write_file(*pool, "kept", 12288, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
    write_file(*pool, "kept", 0, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(x.data()), x.size()));
    create_file(*pool, "other", kNormal);
    write_text(*pool, "other", std::string(12288, 'o'));
    EXPECT_EQ(content(*pool, "kept"), x + std::string(4096, 'k') + a + b);
    EXPECT_EQ(pool->staged.size(), 5u);
  }
  auto pool = open();
  EXPECT_TRUE(pool->writable);
  EXPECT_EQ(content(*pool, "kept"), std::string(8192, 'k'));
  EXPECT_FALSE(pool->files.contains("other"));
}

// A file rewritten in place, each rewrite committed alone (as a database
// does): its checksum group's page alternates between the two slots, and
// once a durable record has moved the group off the page the checkpoint
// selects, that slot is taken again without a checkpoint first.
TEST_F(GroupCommit, RewritesOfOneGroupNeedNoCheckpoint) {
  {
    auto pool = open();
    create_file(*pool, "db", kNormal);
    // Writes go to the members in turn: each gets a page the checkpoint selects.
    for (char c = '0'; c <= '2'; ++c) write_text(*pool, "db", std::string(4096, c));
    {
      std::lock_guard guard(pool->lock);
      write_checkpoint(*pool);
    }
    const std::uint64_t generation = pool->generation;
    for (char c = 'a'; c <= 'h'; ++c) write_text(*pool, "db", std::string(4096, c));
    EXPECT_EQ(pool->generation, generation);
  }
  auto pool = open();
  EXPECT_EQ(content(*pool, "db"), std::string(4096, 'h'));
}

// Many writes to a few files while commits wait, with checkpoints between
// (as epoch switches make them, and as a write makes one when the slot it
// needs is the checkpoint's): files share checksum groups, so a write meets
// groups that the batch already switched next to groups that need a
// checkpoint first. The pool stays writable, and a reopen holds the files
// as the last commit left them.
TEST_F(GroupCommit, DeferredWritesAcrossCheckpointsKeepThePoolWhole) {
  std::mt19937 random(7);
  std::map<std::string, std::string> model, committed;
  {
    auto pool = open();
    for (const char* name : {"a", "b", "c"}) create_file(*pool, name, kNormal);
    for (const char* name : {"a", "b", "c"}) model[name] = committed[name] = "";
    pool->defer_commits = true;
    for (int step = 0; step < 300; ++step) {
      const std::string name(1, static_cast<char>('a' + random() % 3));
      std::string& text = model[name];
      const std::size_t offset = random() % (text.size() + 1);
      const std::string bytes(4096 * (1 + random() % 300) - random() % 100, static_cast<char>('A' + step % 26));
      write_file(*pool, name, offset, ConstByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      if (text.size() < offset + bytes.size()) text.resize(offset + bytes.size());
      text.replace(offset, bytes.size(), bytes);
      ASSERT_TRUE(pool->writable) << "step " << step;
      if (step % 7 == 6) {
        flush(*pool);
        committed = model;
      }
      if (step % 23 == 22) {
        std::lock_guard guard(pool->lock);
        write_checkpoint(*pool);
        committed = model;
      }
    }
  }
  auto pool = open();
  EXPECT_TRUE(pool->writable);
  for (const auto& [name, text] : committed) EXPECT_EQ(content(*pool, name), text) << name;
}

TEST_F(GroupCommit, UnknownFeatureIsRefused) {
  for (const auto& path : paths_) {
    for (std::uint64_t offset : {0ull, 4096ull}) {
      Bytes copy = read_bytes(path, offset, 4096);
      store_u64(copy, header_format::kFeatures, 1ull << 5 | 1ull << 9);
      testing::fix_header_checksum(copy);
      write_bytes(path, offset, copy);
    }
  }
  EXPECT_EQ(error_of([&] { open(); }),
            (ThrownError{ErrorCode::Unsupported, "pool uses feature 5 that this build does not support"}));
}

TEST_F(GroupCommit, TornAndDamagedRecords) {
  {
    auto pool = open();
    for (const char* name : {"a", "b", "c"}) create_file(*pool, name, kNormal);
  }
  const GroupScan s = scan(0);
  ASSERT_EQ(s.records.size(), 3u);
  // The last record torn on one member: the interrupted final commit.
  Bytes last = read_bytes(paths_[1], s.offsets[2], 4096);
  last[100] ^= 1;
  write_bytes(paths_[1], s.offsets[2], last);
  {
    auto pool = open();
    EXPECT_FALSE(pool->writable);
    EXPECT_TRUE(pool->incomplete_final_commit);
    EXPECT_TRUE(pool->files.contains("b"));
    EXPECT_FALSE(pool->files.contains("c"));
  }
  // A record in the middle zeroed on every member, with the records after it.
  for (const auto& path : paths_) write_bytes(path, s.offsets[1], Bytes(4096, 0));
  EXPECT_EQ(error_of([&] { open(); }), (ThrownError{ErrorCode::Corrupted, "journal contains a damaged record"}));
}

// A member in memory whose flush takes a while, as a disk's does: long
// enough that callers arriving during a round find it in flight.
class SlowFlushDevice final : public MemberDevice {
 public:
  std::uint64_t size() override { return kMemberSize; }
  std::uint64_t read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
    std::lock_guard guard(mutex_);
    std::fill_n(static_cast<std::uint8_t*>(buffer), length, 0);
    const std::uint64_t end = std::min<std::uint64_t>(offset + length, bytes_.size());
    if (offset < end) std::copy(bytes_.begin() + offset, bytes_.begin() + end, static_cast<std::uint8_t*>(buffer));
    return length;
  }
  std::uint64_t write(std::uint64_t offset, const void* buffer, std::uint64_t length) override {
    std::lock_guard guard(mutex_);
    if (bytes_.size() < offset + length) bytes_.resize(offset + length, 0);
    std::copy_n(static_cast<const std::uint8_t*>(buffer), length, bytes_.begin() + offset);
    return length;
  }
  void flush() override { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

 private:
  std::mutex mutex_;
  Bytes bytes_;
};

// Callers that each stage a change and wait for it share rounds: fewer
// records than changes, every change durable, in the order staged.
TEST(GroupCommitRounds, ConcurrentCallersShareRounds) {
  const PoolGeometry& g = geometry_for_version(7);
  Pool pool(g);
  for (std::uint8_t i = 0; i < 2; ++i) {
    auto member = std::make_unique<PoolMember>(std::make_unique<SlowFlushDevice>(), Hooks::Disabled);
    member->index = i;
    member->size = kMemberSize;
    member->count = 2;
    pool.members.push_back(std::move(member));
    pool.space.emplace_back().data_tail = g.data_start;
  }
  pool.journal_position = kAreaStart;
  pool.defer_commits = true;
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, t] {
      for (int k = 0; k < kEach; ++k) {
        create_file(pool, "f" + std::to_string(t) + "-" + std::to_string(k), kNormal);
        wait_for_own_changes(pool);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pool.durable_count, std::uint64_t{kThreads * kEach});
  const GroupScan scan = scan_group_journal(*pool.members[1], kAreaStart, 32ull << 20, 1);
  std::size_t operations = 0;
  for (const GroupRecord& record : scan.records) operations += record.operations.size();
  EXPECT_EQ(operations, std::size_t{kThreads * kEach});
  EXPECT_EQ(scan.end, GroupScan::End::EndMarker);
  EXPECT_LT(scan.records.size(), std::size_t{kThreads * kEach / 2}) << "rounds were not shared";
}

}  // namespace
}  // namespace teskar
