#include "lib/raw/raw_pool.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <functional>

#include "tests/support/loop_disks.h"
#include "tests/support/thrown_error.h"

namespace teskar {
namespace {

using testing::error_of;
using testing::LoopDisk;
using testing::LoopDisks;
using testing::ThrownError;

const std::vector<std::string> one_member = {"-n", "1:1M:+280M", "-t", "1:0700"};
const std::vector<std::string> two_members = {"-n", "1:1M:+280M", "-t", "1:0700", "-n", "2:0:+280M", "-t", "2:0700"};

RawMemberSpecification member_of(const LoopDisk& disk, int index = 0) {
  return {disk.partitions.at(index).by_partuuid(), disk.guid, disk.partitions.at(index).guid};
}

RawMemberSpecification v2_member_of(const LoopDisk& disk) { return {disk.partitions.at(0).by_partuuid(), disk.guid, ""}; }

// The CRC-32 of a whole image: equal before and after means no byte changed.
std::uint32_t image_crc(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  std::vector<char> chunk(1 << 20);
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(in.gcount()));
  }
  return static_cast<std::uint32_t>(crc);
}

// Writes one nonzero byte `at` bytes into partition 1 of `disk`.
void plant_byte(const LoopDisk& disk, std::uint64_t at) {
  std::fstream image(disk.image, std::ios::in | std::ios::out | std::ios::binary);
  image.seekp(static_cast<std::streamoff>((1 << 20) + at));
  image.put('\x5A');
}

class RawPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { TESKAR_REQUIRE_LOOP_DISKS(); }
};

TEST_F(RawPoolTest, V3OverThreePartitionsOfTwoDisksFormatsAndOpensInAnyOrder) {
  LoopDisks disks;
  const LoopDisk& a = disks.add(600, two_members);
  const LoopDisk& b = disks.add(300, one_member);
  format_raw_v3({member_of(a, 0), member_of(b), member_of(a, 1)});
  const auto pool = open_raw_v3({member_of(a, 1), member_of(a, 0), member_of(b)});
  EXPECT_EQ(pool->member_count(), 3u);
  EXPECT_TRUE(pool->writable);
  EXPECT_FALSE(pool->incomplete_final_commit);
}

TEST_F(RawPoolTest, V2OverTwoDisksFormatsAndOpens) {
  LoopDisks disks;
  const LoopDisk& a = disks.add(300, one_member);
  const LoopDisk& b = disks.add(300, one_member);
  format_raw_v2(v2_member_of(a), v2_member_of(b));
  const auto pool = open_raw_v2(v2_member_of(b), v2_member_of(a));
  EXPECT_EQ(pool->member_count(), 2u);
  EXPECT_TRUE(pool->writable);
}

// Every refusal comes before the first write: no byte of any disk changes.
TEST_F(RawPoolTest, FormatRefusalsWriteNothing) {
  const struct {
    const char* what;
    std::function<void(LoopDisks&, std::vector<LoopDisk*>&)> build;
    std::function<void(const std::vector<LoopDisk*>&)> format;
    ThrownError expected;
  } cases[] = {
      {"v3 with one member",
       [](LoopDisks& d, auto& out) { out = {&d.add(300, one_member)}; },
       [](const auto& in) { format_raw_v3({member_of(*in[0])}); },
       {ErrorCode::Unsupported, "v3 requires 2 to 16 members"}},
      {"v3 member without its partition GUID",
       [](LoopDisks& d, auto& out) { out = {&d.add(600, two_members)}; },
       [](const auto& in) { format_raw_v3({member_of(*in[0], 0), v2_member_of(*in[0])}); },
       {ErrorCode::Unsupported, "v3 requires each expected partition GUID"}},
      {"v3 naming one partition twice in different letter case",
       [](LoopDisks& d, auto& out) { out = {&d.add(600, two_members)}; },
       [](const auto& in) {
         RawMemberSpecification lower = member_of(*in[0], 0);
         for (char& c : lower.expected_partition_guid) c = static_cast<char>(std::tolower(c));
         format_raw_v3({member_of(*in[0], 0), member_of(*in[0], 1), lower});
       },
       {ErrorCode::Unsupported, "v3 members have duplicate partition GUIDs"}},
      {"v3 member below 256 MiB",
       [](LoopDisks& d, auto& out) { out = {&d.add(600, {"-n", "1:1M:+280M", "-t", "1:0700", "-n", "2:0:+271M", "-t", "2:0700"})}; },
       [](const auto& in) { format_raw_v3({member_of(*in[0], 0), member_of(*in[0], 1)}); },
       {ErrorCode::Unsupported, "v3 raw member has invalid geometry"}},
      {"v3 member with data deep in its metadata region",
       [](LoopDisks& d, auto& out) {
         out = {&d.add(300, one_member), &d.add(300, one_member)};
         plant_byte(*out[1], (128 << 20) - 1);
       },
       [](const auto& in) { format_raw_v3({member_of(*in[0]), member_of(*in[1])}); },
       {ErrorCode::Unsupported, "raw member metadata region contains data; refusing to overwrite it"}},
      {"v2 member with a file system's first structure 64 KiB in",
       [](LoopDisks& d, auto& out) {
         out = {&d.add(300, one_member), &d.add(300, one_member)};
         plant_byte(*out[1], 64 << 10);
       },
       [](const auto& in) { format_raw_v2(v2_member_of(*in[0]), v2_member_of(*in[1])); },
       {ErrorCode::Unsupported, "raw member starts with nonzero data; refusing to overwrite it"}},
      {"v2 member with data in its first block",
       [](LoopDisks& d, auto& out) {
         out = {&d.add(300, one_member), &d.add(300, one_member)};
         plant_byte(*out[0], 0);
       },
       [](const auto& in) { format_raw_v2(v2_member_of(*in[0]), v2_member_of(*in[1])); },
       {ErrorCode::Unsupported, "raw member starts with nonzero data; refusing to overwrite it"}},
      {"v2 member below 256 MiB",
       [](LoopDisks& d, auto& out) { out = {&d.add(300, one_member), &d.add(300, {"-n", "1:1M:+271M", "-t", "1:0700"})}; },
       [](const auto& in) { format_raw_v2(v2_member_of(*in[0]), v2_member_of(*in[1])); },
       {ErrorCode::Unsupported, "raw member size is unsupported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopDisks disks;
    std::vector<LoopDisk*> in;
    c.build(disks, in);
    std::vector<std::uint32_t> before;
    for (const LoopDisk* d : in) before.push_back(image_crc(d->image));
    EXPECT_EQ(error_of([&] { c.format(in); }), c.expected);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(image_crc(in[i]->image), before[i]) << "disk " << i;
  }
}

TEST_F(RawPoolTest, FormattedMemberIsNotFormattedAgain) {
  LoopDisks disks;
  const LoopDisk& a = disks.add(300, one_member);
  const LoopDisk& b = disks.add(300, one_member);
  format_raw_v3({member_of(a), member_of(b)});
  const std::uint32_t before = image_crc(a.image);
  EXPECT_EQ(error_of([&] { format_raw_v3({member_of(a), member_of(b)}); }),
            (ThrownError{ErrorCode::Unsupported, "raw member metadata region contains data; refusing to overwrite it"}));
  EXPECT_EQ(image_crc(a.image), before);
}

}  // namespace
}  // namespace teskar
