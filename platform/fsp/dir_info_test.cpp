/*
 * Round-trips records through add_dir_info and read_dir_buffer. Each test fills a buffer with
 * records from the helper, reads back only the filled prefix, and checks the entries, their order
 * and the end flag, including a buffer too small for another record.
 */
#include "platform/fsp/dir_info.h"

#include <gtest/gtest.h>

namespace teskar::fsp {
namespace {

DirInfo record(std::u16string name, std::uint64_t index) {
  DirInfo info;
  // The size comes from the name, so add_dir_info's size requirement holds.
  info.size = static_cast<std::uint16_t>(dir_info_size(name.size()));
  info.file_info.file_attributes = 0x20;
  info.file_info.allocation_size = 8192;
  info.file_info.file_size = 5000;
  info.file_info.creation_time = 1;
  info.file_info.last_access_time = 2;
  info.file_info.last_write_time = 3;
  info.file_info.change_time = 0xFFFFFFFFFFFFFFFFULL;
  info.file_info.index_number = index;
  info.file_name = std::move(name);
  return info;
}

void expect_same(const DirInfo& a, const DirInfo& b) {
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.file_info, b.file_info);
  EXPECT_EQ(a.file_name, b.file_name);
}

TEST(DirInfo, RecordsAndEndMarkerReadBackInOrder) {
  // b's 13-unit name gives 104 + 26 = 130 bytes, padded to 136, so the second record's size is not
  // already a multiple of 8.
  const DirInfo a = record(u"a", 7), b = record(u"longer name \u00E9", 8);
  std::vector<std::uint8_t> buffer(1024);
  std::uint32_t filled = 0;
  ASSERT_TRUE(add_dir_info(&a, buffer, filled));
  EXPECT_EQ(filled, 112u);  // 104 + 2, rounded up to 8
  ASSERT_TRUE(add_dir_info(&b, buffer, filled));
  ASSERT_TRUE(add_dir_info(nullptr, buffer, filled));
  const DirListing listing = read_dir_buffer(std::span(buffer).first(filled));
  ASSERT_EQ(listing.entries.size(), 2u);
  expect_same(listing.entries[0], a);
  expect_same(listing.entries[1], b);
  EXPECT_TRUE(listing.ended);
}

TEST(DirInfo, AFullBufferRefusesARecordAndKeepsWhatItHas) {
  const DirInfo a = record(u"abcd", 1);  // 112 bytes
  // 227 bytes hold two 112-byte records (224) and leave 3: too few for a third record, but enough
  // for one 2-byte end marker.
  std::vector<std::uint8_t> buffer(227);
  std::uint32_t filled = 0;
  ASSERT_TRUE(add_dir_info(&a, buffer, filled));
  ASSERT_TRUE(add_dir_info(&a, buffer, filled));
  EXPECT_FALSE(add_dir_info(&a, buffer, filled));
  EXPECT_EQ(filled, 224u);
  EXPECT_TRUE(add_dir_info(nullptr, buffer, filled));   // two bytes still fit
  EXPECT_FALSE(add_dir_info(nullptr, buffer, filled));  // no more
  const DirListing listing = read_dir_buffer(std::span(buffer).first(filled));
  EXPECT_EQ(listing.entries.size(), 2u);
  EXPECT_TRUE(listing.ended);
}

TEST(DirInfo, ABufferWithoutEndMarkerIsNotEnded) {
  const DirInfo a = record(u"x", 1);
  std::vector<std::uint8_t> buffer(200);
  std::uint32_t filled = 0;
  ASSERT_TRUE(add_dir_info(&a, buffer, filled));
  const DirListing listing = read_dir_buffer(std::span(buffer).first(filled));
  EXPECT_EQ(listing.entries.size(), 1u);
  EXPECT_FALSE(listing.ended);
  // An empty span has fewer than two bytes, so the reading loop never runs.
  EXPECT_TRUE(read_dir_buffer({}).entries.empty());
}

}  // namespace
}  // namespace teskar::fsp
